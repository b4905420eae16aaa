// pcxtool with the formats beside PCX, as users drive it: in a real shell
// pipe, from a FIFO and /dev/stdin, with files whose names lie about their
// content, page lists, %d patterns, --dpi, damaged inputs of every format,
// and info's table and JSON with file names of any script.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <filesystem>
#include <set>

#include "BuiltHost.h"
#include "FilterLibrary.h"
#include "Host.h"
#include "ImageFiles.h"
#include "PageFiles.h"
#include "PictureColours.h"
#include "TestHost.h"
#include "ToolRunner.h"

namespace {

namespace fs = std::filesystem;
using pcxhost::Picture;
using pcxhost::Rgb;
using toolrunner::builtHost;
using toolrunner::pcxtool;
using toolrunner::runProgram;
using toolrunner::RunResult;

using testhost::colorsOf;

// Lists one level of the folder by bare name. The set makes the comparison independent of the
// order in which the directory is read.
std::set<std::string> filesIn(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

// A command line through /bin/sh, for pipes and redirections.
RunResult shell(const std::string& command) { return runProgram("/bin/sh", {"-c", command}); }

// Single quotes keep the shell from expanding anything in a path; the text itself must hold no
// single quote.
std::string inQuotes(const std::string& text) { return "'" + text + "'"; }

class PcxtoolFormats : public ::testing::Test {
   protected:
    void SetUp() override {
        charts = path("charts.dcx");
        RunResult r = pcxtool({"chart", charts, "--width", "64", "--height", "48"});
        ASSERT_EQ(r.exitCode, 0) << describe(r);
        tool = inQuotes(toolrunner::pcxtoolPath());
    }
    std::string path(const std::string& name) const { return dir.path(name); }
    std::vector<Rgb> page(const std::string& file, int32_t n) const {
        return colorsOf(builtHost().loadPicture(file, n));
    }
    testhost::TempDir dir;
    std::string charts, tool;
};

TEST_F(PcxtoolFormats, WorksInAPipeFromAFifoAndFromDevStdin) {
#ifdef _WIN32
    // The rest sits in the #else branch because mkfifo is not declared on Windows, so skipping at
    // run time would not be enough.
    GTEST_SKIP() << "shell pipes, FIFOs and /dev/stdin are POSIX's";
#else
    // DCX on standard input, page 3 as PNG on standard output, into a second
    // pcxtool that makes a PCX file of it.
    RunResult r = shell("cat " + inQuotes(charts) + " | " + tool + " convert - - --format png --page 3 | " +
                        tool + " convert - " + inQuotes(path("piped.pcx")));
    // A pipeline's exit code is that of its last command, so a failure of the first pcxtool shows
    // only through what the second makes of its input. The page comparison below covers that.
    ASSERT_EQ(r.exitCode, 0) << describe(r);
    EXPECT_EQ(page(path("piped.pcx"), 1), page(charts, 3));
    // info reads standard input too, and the output of a pipe can be any format.
    r = shell(tool + " convert " + inQuotes(charts) + " - --format tiff | " + tool + " info -");
    ASSERT_EQ(r.exitCode, 0) << describe(r);
    if (pcxhost::canWrite(pcxhost::FileFormat::Tiff)) {
        EXPECT_NE(r.out.find("TIFF    4 of 4"), std::string::npos) << r.out;
    }
    r = shell(tool + " info /dev/stdin < " + inQuotes(charts));
    ASSERT_EQ(r.exitCode, 0) << describe(r);
    EXPECT_NE(r.out.find("DCX     4 of 4  64 × 48"), std::string::npos) << r.out;

    const std::string fifo = path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Opening a FIFO waits for the other end, so cat must run in the background or the shell would
    // hang before pcxtool starts. The exit code is saved before wait, which would otherwise
    // replace it.
    r = shell("cat " + inQuotes(charts) + " > " + inQuotes(fifo) + " & " + tool + " convert " +
              inQuotes(fifo) + " " + inQuotes(path("from-fifo.dcx")) + "; status=$?; wait; exit $status");
    ASSERT_EQ(r.exitCode, 0) << describe(r);
    for (int32_t n = 1; n <= 4; ++n) EXPECT_EQ(page(path("from-fifo.dcx"), n), page(charts, n)) << n;
    // The copies of standard input are gone when pcxtool ends.
    EXPECT_EQ(filesIn(path("")), (std::set<std::string>{"charts.dcx", "piped.pcx", "fifo", "from-fifo.dcx"}));

    // Standard output without a format is a mistake in the command line.
    r = shell(tool + " convert " + inQuotes(charts) + " - > /dev/null");
    // Exit code 2 stands for a mistake in the command line, 1 for a failure while working on the
    // files; the tests below keep the two apart.
    EXPECT_EQ(r.exitCode, 2) << describe(r);
    EXPECT_NE(r.err.find("--format"), std::string::npos) << r.err;
#endif
}

TEST_F(PcxtoolFormats, ContentNotNameTellsTheFormatEverywhere) {
    const std::string png = path("really-a-png.pcx"), dcx = path("really-a-dcx.bin");
    ASSERT_EQ(pcxtool({"convert", charts, path("page2.png"), "--page", "2"}).exitCode, 0);
    fs::rename(path("page2.png"), png);
    fs::copy_file(charts, dcx);
    RunResult r = pcxtool({"info", png, dcx});
    ASSERT_EQ(r.exitCode, 0) << describe(r);
    EXPECT_NE(r.out.find("PNG     1 of 1  64 × 48"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("DCX     4 of 4  64 × 48"), std::string::npos) << r.out;
    r = pcxtool({"add", dcx, png});
    ASSERT_EQ(r.exitCode, 0) << describe(r);
    ASSERT_EQ(builtHost().describe(dcx, 1).pageCount, 5);
    EXPECT_EQ(page(dcx, 5), page(charts, 2));
    r = pcxtool({"merge", path("merged.dcx"), png, dcx, "--pages", "last"});
    ASSERT_EQ(r.exitCode, 0) << describe(r);
    EXPECT_EQ(builtHost().describe(path("merged.dcx"), 1).pageCount, 2);
    r = pcxtool({"sheet", dcx, path("sheet.png")});
    EXPECT_EQ(r.exitCode, 0) << describe(r);

    // A file of no picture format: one error that names the formats read.
    const std::string text = path("notes.png");
    testhost::writeFile(text, testhost::Bytes{'h', 'e', 'l', 'l', 'o', '\n'});
    for (const std::vector<std::string>& args : {std::vector<std::string>{"convert", text, path("out.dcx")},
                                                 {"info", text},
                                                 {"add", charts, text}}) {
        r = pcxtool(args);
        EXPECT_EQ(r.exitCode, 1) << describe(r);
        EXPECT_NE(
            r.err.find("notes.png: HOST_BAD_PICTURE (-1004): the file is not a picture this build reads (" +
                       pcxhost::readableFormats() + ")"),
            std::string::npos)
            << r.err;
    }
    EXPECT_FALSE(fs::exists(path("out.dcx")));
    EXPECT_EQ(builtHost().describe(charts, 1).pageCount, 4);
    // An output extension that names no format: exit 2, the formats written listed.
    r = pcxtool({"convert", charts, path("out.xyz")});
    EXPECT_EQ(r.exitCode, 2) << describe(r);
    EXPECT_NE(r.err.find(pcxhost::writableExtensions()), std::string::npos) << r.err;
}

TEST_F(PcxtoolFormats, PagesAreTakenAsUsersNameThem) {
    // A DCX file of six pages: the first three of the charts, twice.
    RunResult r = pcxtool({"merge", path("six.dcx"), charts, charts, "--pages", "1-3"});
    ASSERT_EQ(r.exitCode, 0) << describe(r);
    ASSERT_EQ(builtHost().describe(path("six.dcx"), 1).pageCount, 6);
    r = pcxtool({"convert", path("six.dcx"), path("picked.dcx"), "--pages", "1-3,5,last"});
    ASSERT_EQ(r.exitCode, 0) << describe(r);
    ASSERT_EQ(builtHost().describe(path("picked.dcx"), 1).pageCount, 5);
    const int32_t from[] = {1, 2, 3, 5, 6};
    for (int32_t i = 0; i < 5; ++i)
        EXPECT_EQ(page(path("picked.dcx"), i + 1), page(path("six.dcx"), from[i])) << i;

    // A %d pattern writes every page; a plain name page 1, saying so.
    r = pcxtool({"convert", charts, path("page-%d.png")});
    ASSERT_EQ(r.exitCode, 0) << describe(r);
    for (int32_t n = 1; n <= 4; ++n)
        EXPECT_EQ(colorsOf(pcxhost::readPicture(path("page-" + std::to_string(n) + ".png"), 1 << 20)),
                  page(charts, n));
    r = pcxtool({"convert", charts, path("first.png")});
    ASSERT_EQ(r.exitCode, 0) << describe(r);
    EXPECT_NE(r.err.find("wrote page 1 of 4"), std::string::npos) << r.err;
    r = pcxtool({"convert", charts, path("last.bmp"), "--pages", "last-"});
    ASSERT_EQ(r.exitCode, 0) << describe(r);
    EXPECT_EQ(r.err, "");
    r = pcxtool({"convert", path("last.bmp"), path("last.pcx")});
    ASSERT_EQ(r.exitCode, 0) << describe(r);
    EXPECT_EQ(page(path("last.pcx"), 1), page(charts, 4));
    r = pcxtool({"convert", charts, path("two.png"), "--pages", "2-3"});
    EXPECT_EQ(r.exitCode, 2) << describe(r);
    EXPECT_FALSE(fs::exists(path("two.png")));

    struct Mistake {
        const char* pages;
        int exitCode;
    } mistakes[] = {{"3-1", 2}, {"0", 2}, {"1,,2", 2}, {"x", 2}, {"9", 1}, {"2-9", 1}};
    for (const Mistake& m : mistakes) {
        r = pcxtool({"convert", charts, path("bad.dcx"), "--pages", m.pages});
        EXPECT_EQ(r.exitCode, m.exitCode) << m.pages << " " << describe(r);
        EXPECT_FALSE(fs::exists(path("bad.dcx"))) << m.pages;
    }
}

TEST_F(PcxtoolFormats, DpiSetsTheResolutionOfEveryFormat) {
    RunResult r = pcxtool({"convert", charts, path("dpi.dcx"), "--dpi", "204x196"});
    ASSERT_EQ(r.exitCode, 0) << describe(r);
    for (int32_t n = 1; n <= 4; ++n) {
        EXPECT_EQ(builtHost().describe(path("dpi.dcx"), n).xDpi, 204);
        EXPECT_EQ(builtHost().describe(path("dpi.dcx"), n).yDpi, 196);
    }
    for (const char* ext : {"png", "bmp", "tiff", "jpg", "pdf"}) {
        const std::string out = path(std::string("dpi.") + ext);
        if (!pcxhost::canWrite(pcxhost::formatOf(out))) continue;
        r = pcxtool({"convert", charts, out, "--dpi", "300", "--page", "2"});
        ASSERT_EQ(r.exitCode, 0) << describe(r);
        r = pcxtool({"info", out});
        EXPECT_NE(r.out.find("300 × 300 dpi"), std::string::npos) << ext << "\n" << r.out;
    }
    EXPECT_EQ(pcxtool({"convert", charts, path("x.dcx"), "--dpi", "0"}).exitCode, 2);
    EXPECT_EQ(pcxtool({"convert", charts, path("x.dcx"), "--dpi", "200x"}).exitCode, 2);
}

// The header's resolution is a 16-bit word: 32768 dpi and more come back as
// they were set, not as negative numbers.
TEST_F(PcxtoolFormats, ResolutionsPast32767DpiComeBackAsSet) {
    RunResult r = pcxtool({"convert", charts, path("fine.dcx"), "--dpi", "40000x65535"});
    ASSERT_EQ(r.exitCode, 0) << describe(r);
    EXPECT_EQ(builtHost().describe(path("fine.dcx"), 1).xDpi, 40000);
    EXPECT_EQ(builtHost().describe(path("fine.dcx"), 1).yDpi, 65535);
    r = pcxtool({"info", path("fine.dcx")});
    EXPECT_NE(r.out.find("40000 × 65535 dpi"), std::string::npos) << r.out;
    // Carried on into another format, and back into PCX.
    r = pcxtool({"convert", path("fine.dcx"), path("fine.png"), "--page", "1"});
    ASSERT_EQ(r.exitCode, 0) << describe(r);
    r = pcxtool({"convert", path("fine.png"), path("fine.pcx")});
    ASSERT_EQ(r.exitCode, 0) << describe(r);
    EXPECT_EQ(builtHost().describe(path("fine.pcx"), 1).xDpi, 40000);
    EXPECT_EQ(builtHost().describe(path("fine.pcx"), 1).yDpi, 65535);

    // A PNG of 100000 dpi (a microscope's) is refused rather than stored as
    // 34464 dpi; --dpi gives it one that a header holds.
    Picture fine = builtHost().loadPicture(charts, 4);
    fine.xDpi = fine.yDpi = 100000;
    pcxhost::writePicture(path("micro.png"), pcxhost::FileFormat::Png, fine);
    r = pcxtool({"convert", path("micro.png"), path("micro.pcx")});
    EXPECT_EQ(r.exitCode, 1) << describe(r);
    EXPECT_NE(r.err.find(
                  "a PCX header holds a resolution of up to 65535 dpi; the picture has 100000 × 100000 dpi."),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(path("micro.pcx")));
    r = pcxtool({"convert", path("micro.png"), path("micro.pcx"), "--dpi", "300"});
    ASSERT_EQ(r.exitCode, 0) << describe(r);
    EXPECT_EQ(builtHost().describe(path("micro.pcx"), 1).xDpi, 300);
}

// A PCX header names at most 32766 bytes a plane line and 32768 pixels a
// side: a picture past them is refused with that reason, before anything is
// written, not as a page the filter cannot read.
TEST_F(PcxtoolFormats, PicturesPastWhatAPcxHeaderNamesAreRefusedWithTheReason) {
    struct Case {
        const char* name;
        std::string header;
        size_t bytes;
        const char* reason;
    } cases[] = {
        {"long-lines.pgm", "P5\n32767 2\n255\n", 2 * 32767,
         "a line of 32767 pixels at 8 bits per pixel takes 32768 bytes, and a PCX header names at most "
         "32766"},
        {"wide.pbm", "P4\n40000 1\n", 5000,
         "a PCX page holds at most 32768 × 32768 pixels; the picture has 40000 × 1."},
    };
    for (const Case& c : cases) {
        testhost::Bytes bytes(c.header.begin(), c.header.end());
        bytes.resize(bytes.size() + c.bytes, 0x55);
        testhost::writeFile(path(c.name), bytes);
        for (const char* out : {"out.pcx", "out.dcx"}) {
            RunResult r = pcxtool({"convert", path(c.name), path(out)});
            EXPECT_EQ(r.exitCode, 1) << c.name << "\n" << describe(r);
            EXPECT_NE(r.err.find(c.reason), std::string::npos) << c.name << "\n" << r.err;
            EXPECT_EQ(r.err.find("not a PCX"), std::string::npos) << r.err;
            EXPECT_FALSE(fs::exists(path(out))) << c.name;
        }
    }
    // The widest lines a header names go through.
    testhost::Bytes bytes;
    const std::string header = "P5\n32766 1\n255\n";
    bytes.assign(header.begin(), header.end());
    bytes.resize(bytes.size() + 32766, 0x80);
    testhost::writeFile(path("widest.pgm"), bytes);
    RunResult r = pcxtool({"convert", path("widest.pgm"), path("widest.pcx")});
    ASSERT_EQ(r.exitCode, 0) << describe(r);
    EXPECT_EQ(builtHost().describe(path("widest.pcx"), 1).width, 32766);
}

TEST_F(PcxtoolFormats, DamagedInputOfEveryFormatIsRefusedAndWritesNothing) {
    for (const char* ext : {"tiff", "jpg", "webp", "gif", "bmp", "pdf", "png"}) {
        const std::string good = path(std::string("good.") + ext), bad = path(std::string("bad.") + ext);
        if (!pcxhost::canWrite(pcxhost::formatOf(good))) continue;
        ASSERT_EQ(pcxtool({"convert", charts, good, "--page", "4"}).exitCode, 0) << ext;
        testhost::Bytes bytes = testhost::readFile(good);
        // The first third keeps the signature at the start, so the file is still recognised by its
        // content and fails later, in decoding.
        bytes.resize(bytes.size() / 3);
        testhost::writeFile(bad, bytes);
        for (const char* out : {"out.dcx", "out.png", "out.pdf"}) {
            if (!pcxhost::canWrite(pcxhost::formatOf(out))) continue;
            RunResult r = pcxtool({"convert", bad, path(out)});
            EXPECT_EQ(r.exitCode, 1) << ext << " to " << out << " " << describe(r);
            EXPECT_NE(r.err.find(bad + ": "), std::string::npos) << r.err;
            // The message must name the damaged file and must not show an internal RESULT_ name.
            EXPECT_EQ(r.err.find("RESULT_"), std::string::npos) << r.err;
            EXPECT_FALSE(fs::exists(path(out))) << ext << " to " << out;
        }
        fs::remove(good);
        fs::remove(bad);
    }
    // The good and bad files were removed in the loop, so anything else found here would be a
    // leftover of a failed conversion, under whatever name.
    EXPECT_EQ(filesIn(path("")), std::set<std::string>{"charts.dcx"});
}

// Columns line up by the width characters take on a terminal: a CJK name
// takes two columns a character, an emoji two; JSON stays UTF-8 even for a
// name that is not.
TEST_F(PcxtoolFormats, InfoAlignsWideNamesAndKeepsJsonUtf8) {
#ifdef _WIN32
    GTEST_SKIP() << "runs through /bin/sh; Win32Tool tests the names under Windows";
#endif
    // The byte FF never occurs in valid UTF-8. The escape ends before the "n", which is no
    // hexadecimal digit.
    const std::string cjk = "日本語.pcx", emoji = "😀.pcx", plain = "abcdefgh.pcx", broken = "bad\xFFname.pcx";
    for (const std::string& name : {cjk, emoji, plain, broken})
        ASSERT_EQ(pcxtool({"convert", charts, path(name), "--page", "1"}).exitCode, 0) << name;
    // Running inside the folder lets the names be given, and so printed, without the path, whose
    // length would shift the columns.
    RunResult r = shell("cd " + inQuotes(path("")) + " && " + tool + " info " + inQuotes(cjk) + " " +
                        inQuotes(emoji) + " " + inQuotes(plain));
    ASSERT_EQ(r.exitCode, 0) << describe(r);
    // Display columns before "PCX": the name's width plus the padding.
    auto columnOfFormat = [&](const std::string& name, size_t nameWidth) -> size_t {
        const size_t line = r.out.find(name);
        if (line == std::string::npos) return 0;
        const size_t format = r.out.find("PCX", line + name.size());
        return nameWidth + (format - line - name.size());
    };
    const size_t plainColumn = columnOfFormat(plain, 12);
    // Twelve columns of the longest name plus two spaces. The CJK name then needs 4 spaces after
    // its 10 columns, the emoji name 8 after its 6.
    EXPECT_EQ(plainColumn, 14u) << r.out;
    EXPECT_EQ(columnOfFormat(cjk, 3 * 2 + 4), plainColumn) << r.out;
    EXPECT_EQ(columnOfFormat(emoji, 2 + 4), plainColumn) << r.out;

    r = shell("cd " + inQuotes(path("")) + " && " + tool + " info --json " + inQuotes(broken) + " " +
              inQuotes(cjk) + " > " + inQuotes(path("info.json")));
    ASSERT_EQ(r.exitCode, 0) << describe(r);
    // Python serves as an independent JSON reader where it is installed. It opens the file as
    // strict UTF-8, so a stray byte makes it exit with an error.
    if (toolrunner::havePeer("/usr/bin/python3")) {
        RunResult parsed =
            runProgram("/usr/bin/python3",
                       {"-c",
                        "import json, sys\nfiles = json.load(open(sys.argv[1], encoding='utf-8'))\n"
                        "print(files[0]['file'], files[1]['file'], files[1]['pages'][0]['pcx']['planes'])\n",
                        path("info.json")});
        EXPECT_EQ(parsed.exitCode, 0) << describe(parsed);
        // The byte FF comes back as U+FFFD, encoded EF BF BD, while the valid CJK name passes
        // unchanged.
        EXPECT_EQ(parsed.out, "bad\xEF\xBF\xBDname.pcx " + cjk + " 1\n") << parsed.out;
    }
}

}  // namespace
