// Which pages pcxtool writes and under which names, through the built
// binary: %d is the page's own number in its file, two pages of one name are
// refused before anything is written, a folder takes every page, a %d in the
// name of a format of many pages writes a file per page, delete takes the
// page lists --pages takes, chart writes the format its name says, and
// --keep-going keeps the pages of a DCX file cut short that can still be read.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "BuiltHost.h"
#include "FilterLibrary.h"
#include "Formats.h"
#include "Host.h"
#include "ImageFiles.h"
#include "PageFiles.h"
#include "PictureColours.h"
#include "TestHost.h"
#include "ToolRunner.h"

namespace {

namespace fs = std::filesystem;
using pcxhost::FileFormat;
using pcxhost::Picture;
using pcxhost::Rgb;
using toolrunner::builtHost;
using toolrunner::pcxtool;
using toolrunner::RunResult;

using testhost::colorsOf;

// Every page of a file of any format, as colours.
std::vector<std::vector<Rgb>> pagesOf(const std::string& file) {
    std::vector<std::vector<Rgb>> pages;
    const FileFormat format = pcxhost::sniffFile(file);
    if (format == FileFormat::Pcx || format == FileFormat::Dcx) {
        const int32_t count = builtHost().describe(file, 1).pageCount;
        for (int32_t n = 1; n <= count; ++n) pages.push_back(colorsOf(builtHost().loadPicture(file, n)));
        return pages;
    }
    std::unique_ptr<pcxhost::PageReader> reader = pcxhost::openPageReader(file, 1 << 26);
    for (int32_t n = 1; n <= reader->pageCount(); ++n) pages.push_back(colorsOf(reader->read(n)));
    return pages;
}

std::set<std::string> filesIn(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

std::string lastLine(std::string text) {
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text.substr(text.rfind('\n') + 1);
}

class PcxtoolPageFiles : public ::testing::Test {
   protected:
    void SetUp() override {
        charts = path("charts.dcx");
        RunResult r = pcxtool({"chart", charts, "--width", "64", "--height", "48"});
        ASSERT_EQ(r.exitCode, 0) << describe(r);
        chartPages = pagesOf(charts);
        ASSERT_EQ(chartPages.size(), 4u);
        // Forty pages: the four charts ten times over; page N is chart (N - 1) % 4 + 1.
        forty = path("forty.dcx");
        std::vector<std::string> merge = {"merge", forty};
        for (int i = 0; i < 10; ++i) merge.push_back(charts);
        r = pcxtool(merge);
        ASSERT_EQ(r.exitCode, 0) << describe(r);
    }
    std::string path(const std::string& name) const { return dir.path(name); }
    const std::vector<Rgb>& page(int32_t n) const { return chartPages[size_t((n - 1) % 4)]; }
    bool writes(const char* extension) const {
        return pcxhost::canWrite(pcxhost::formatOf(std::string("x.") + extension));
    }
    testhost::TempDir dir;
    std::string charts, forty;
    std::vector<std::vector<Rgb>> chartPages;
};

TEST_F(PcxtoolPageFiles, NamesCarryThePagesOwnNumbers) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        const char* folder;              // where the files go, in the test's folder
        std::vector<std::string> files;  // what the folder holds besides what was there
        std::vector<int32_t> pages;      // the page each file holds
    } cases[] = {
        {"convert %03d",
         {"convert", forty, path("a/page-%03d.png"), "--pages", "38-"},
         "a",
         {"page-038.png", "page-039.png", "page-040.png"},
         {38, 39, 40}},
        {"split %03d",
         {"split", forty, path("b/page-%03d.png"), "--pages", "38-"},
         "b",
         {"page-038.png", "page-039.png", "page-040.png"},
         {38, 39, 40}},
        {"split numbering, padded to the digits of 40",
         {"split", forty, path("c/q.pgm"), "--pages", "9,10"},
         "c",
         {"q-09.pgm", "q-10.pgm"},
         {9, 10}},
        {"convert into a folder",
         {"convert", forty, path("d/"), "--pages", "9,last"},
         "d",
         {"forty-09.png", "forty-40.png"},
         {9, 40}},
        {"pages counted from the last",
         {"convert", forty, path("e/p%d.pcx"), "--pages", "last-2-"},
         "e",
         {"p38.pcx", "p39.pcx", "p40.pcx"},
         {38, 39, 40}},
    };
    for (const Case& c : cases) {
        fs::create_directories(path(c.folder));
        RunResult r = pcxtool(c.args);
        ASSERT_EQ(r.exitCode, 0) << c.what << "\n" << describe(r);
        EXPECT_EQ(filesIn(path(c.folder)), std::set<std::string>(c.files.begin(), c.files.end())) << c.what;
        for (size_t i = 0; i < c.files.size() && fs::exists(path(c.folder) + "/" + c.files[i]); ++i) {
            const std::vector<std::vector<Rgb>> got = pagesOf(path(c.folder) + "/" + c.files[i]);
            ASSERT_EQ(got.size(), 1u) << c.what << " " << c.files[i];
            // PGM keeps the grey of colours only: compare the grey pages alone.
            if (c.files[i].find(".pgm") == std::string::npos || (c.pages[i] - 1) % 4 == 0) {
                EXPECT_EQ(got.front(), page(c.pages[i])) << c.what << " " << c.files[i];
            }
        }
    }
}

TEST_F(PcxtoolPageFiles, TwoPagesOfOneNameAreRefusedBeforeAnythingIsWritten) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {"a page taken twice", {"convert", charts, path("out/q%d.png"), "--pages", "1,2,1"}, "page 1 of '"},
        {"page 1 of two inputs",
         {"convert", charts, forty, path("out/q%d.tiff")},
         "would both be written to '"},
        {"split, a page taken twice", {"split", charts, path("out/s.png"), "--pages", "2,2"}, "page 2 of '"},
        {"a folder, a page taken twice",
         {"convert", charts, path("out/"), "--pages", "3-4,3"},
         "page 3 of '"},
        {"a pattern of no number",
         {"convert", charts, path("out/p%%.png")},
         "gives every page the same name"},
    };
    fs::create_directories(path("out"));
    for (const Case& c : cases) {
        if (std::string(c.args.back()).find(".tiff") != std::string::npos && !writes("tiff")) continue;
        RunResult r = pcxtool(c.args);
        EXPECT_EQ(r.exitCode, 2) << c.what << "\n" << describe(r);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << "\n" << r.err;
        EXPECT_TRUE(filesIn(path("out")).empty()) << c.what;
    }
}

TEST_F(PcxtoolPageFiles, AFolderTakesEveryPageOfAnInputOfSeveral) {
    // One-page formats: a file per page, as --all names them; no page is left
    // out without a word.
    RunResult r = pcxtool({"convert", charts, path("png/")});
    ASSERT_EQ(r.exitCode, 0) << describe(r);
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(filesIn(path("png")),
              (std::set<std::string>{"charts-1.png", "charts-2.png", "charts-3.png", "charts-4.png"}));
    for (int32_t n = 1; n <= 4; ++n)
        EXPECT_EQ(pagesOf(path("png/charts-" + std::to_string(n) + ".png")).front(), page(n)) << n;
    // --pages narrows it; a single page keeps the input's name.
    r = pcxtool({"convert", charts, path("two/"), "--pages", "2-3", "--format", "bmp"});
    ASSERT_EQ(r.exitCode, 0) << describe(r);
    EXPECT_EQ(filesIn(path("two")), (std::set<std::string>{"charts-2.bmp", "charts-3.bmp"}));
    r = pcxtool({"convert", charts, path("one/"), "--page", "3"});
    ASSERT_EQ(r.exitCode, 0) << describe(r);
    EXPECT_EQ(filesIn(path("one")), (std::set<std::string>{"charts.png"}));
    EXPECT_EQ(pagesOf(path("one/charts.png")).front(), page(3));
    // A format of many pages: one file of every page.
    for (const char* ext : {"tiff", "pdf", "dcx"}) {
        if (!writes(ext)) continue;
        const std::string folder = path(std::string("many-") + ext);
        r = pcxtool({"convert", charts, folder, "--format", ext});
        ASSERT_EQ(r.exitCode, 0) << ext << "\n" << describe(r);
        EXPECT_EQ(filesIn(folder), (std::set<std::string>{std::string("charts.") + ext})) << ext;
        EXPECT_EQ(pagesOf(folder + "/charts." + ext), chartPages) << ext;
    }
}

TEST_F(PcxtoolPageFiles, APageNumberInTheNameOfAManyPageFormatWritesAFilePerPage) {
    // Every format of many pages in the format table (DCX, TIFF, GIF, PDF).
    std::vector<std::string> many;
    for (const pcxhost::FormatEntry& entry : pcxhost::formatTable())
        if (entry.manyPages) many.emplace_back(entry.id);
    ASSERT_GE(many.size(), 4u);
    for (const std::string& ext : many) {
        if (!writes(ext.c_str())) continue;
        const std::string folder = path(ext);
        fs::create_directories(folder);
        RunResult r = pcxtool({"convert", charts, folder + "/p-%02d." + ext});
        ASSERT_EQ(r.exitCode, 0) << ext << "\n" << describe(r);
        std::set<std::string> expected;
        for (int n = 1; n <= 4; ++n) expected.insert("p-0" + std::to_string(n) + "." + ext);
        ASSERT_EQ(filesIn(folder), expected) << ext;
        for (int32_t n = 1; n <= 4; ++n) {
            const std::vector<std::vector<Rgb>> got =
                pagesOf(folder + "/p-0" + std::to_string(n) + "." + ext);
            ASSERT_EQ(got.size(), 1u) << ext << " " << n;
            // GIF reduces the 24-bit chart to 256 colours.
            if (std::string(ext) != "gif" || n != 4) {
                EXPECT_EQ(got.front(), page(n)) << ext << " " << n;
            }
        }
        // split takes such a name too.
        const std::string split = path(std::string("split-") + ext);
        fs::create_directories(split);
        r = pcxtool({"split", charts, split + "/s%03d." + ext, "--pages", "2-3"});
        ASSERT_EQ(r.exitCode, 0) << ext << "\n" << describe(r);
        EXPECT_EQ(filesIn(split),
                  (std::set<std::string>{std::string("s002.") + ext, std::string("s003.") + ext}));
    }
    // A % that is no page number leaves a name of many pages as it is.
    if (writes("tiff")) {
        RunResult r = pcxtool({"convert", charts, path("100%.tiff")});
        ASSERT_EQ(r.exitCode, 0) << describe(r);
        EXPECT_EQ(pagesOf(path("100%.tiff")), chartPages);
    }
}

TEST_F(PcxtoolPageFiles, SplitIntoAFolderNamesItsFilesInsideIt) {
    fs::create_directories(path("there"));
    for (const std::string& folder : {path("new/"), path("there")}) {
        RunResult r = pcxtool({"split", charts, folder});
        ASSERT_EQ(r.exitCode, 0) << folder << "\n" << describe(r);
        const std::string inside = folder.back() == '/' ? folder : folder + "/";
        EXPECT_EQ(filesIn(inside),
                  (std::set<std::string>{"charts-1.pcx", "charts-2.pcx", "charts-3.pcx", "charts-4.pcx"}))
            << folder;
        for (int32_t n = 1; n <= 4; ++n)
            EXPECT_EQ(pagesOf(inside + "charts-" + std::to_string(n) + ".pcx").front(), page(n)) << n;
    }
    // An input that cannot be read makes no folder.
    RunResult r = pcxtool({"split", path("missing.dcx"), path("none/")});
    EXPECT_EQ(r.exitCode, 1) << describe(r);
    EXPECT_FALSE(fs::exists(path("none")));
}

TEST_F(PcxtoolPageFiles, DeleteTakesThePageListsThatPagesTakes) {
    struct Case {
        std::vector<std::string> lists;
        std::vector<int32_t> kept;  // of forty.dcx's pages, in order
    } cases[] = {
        {{"2-4,7,last"}, {}},
        {{"1-30", "last-1"}, {31, 32, 33, 34, 35, 36, 37, 38, 40}},
        {{"-35", "last-2-"}, {36, 37}},
        {{"3-last"}, {1, 2}},
    };
    // The first case: every page but 2 to 4, 7 and 40.
    for (int32_t n = 1; n <= 40; ++n)
        if (!(n >= 2 && n <= 4) && n != 7 && n != 40) cases[0].kept.push_back(n);
    for (const Case& c : cases) {
        const std::string file = path("copy.dcx");
        // Removed first: MinGW's copy_file refuses to overwrite, whatever the options.
        fs::remove(file);
        fs::copy_file(forty, file);
        std::vector<std::string> args = {"delete", file};
        args.insert(args.end(), c.lists.begin(), c.lists.end());
        RunResult r = pcxtool(args);
        ASSERT_EQ(r.exitCode, 0) << c.lists.front() << "\n" << describe(r);
        const std::vector<std::vector<Rgb>> got = pagesOf(file);
        ASSERT_EQ(got.size(), c.kept.size()) << c.lists.front();
        for (size_t i = 0; i < got.size(); ++i)
            EXPECT_EQ(got[i], page(c.kept[i])) << c.lists.front() << " " << i;
    }

    // The same mistakes, with the same words, in delete and in --pages; the
    // file stays as it was.
    struct Mistake {
        const char* list;
        int exitCode;
        const char* message;
    } mistakes[] = {
        {"last-40", 1, "'last-40' counts back past page 1: the file has 40 pages."},
        {"last-2-5", 2, "the range 'last-2-5' starts from the last page and ends at a page number"},
        {"38-last-5", 1, "the range '38-last-5' runs backwards: the file has 40 pages."},
        {"last-x", 2, "'last-x' is not a list of pages such as 1-3,5,last"},
        {"41", 1, "page 41: RESULT_PAGE_OUT_OF_RANGE (-310): the file has 40 pages."},
    };
    const testhost::Bytes before = testhost::readFile(forty);
    for (const Mistake& m : mistakes) {
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"delete", forty, "1", m.list},
              std::vector<std::string>{"convert", forty, path("x.dcx"), "--pages", m.list}}) {
            RunResult r = pcxtool(args);
            EXPECT_EQ(r.exitCode, m.exitCode) << args[0] << " " << m.list << "\n" << describe(r);
            EXPECT_NE(r.err.find(m.message), std::string::npos) << args[0] << " " << m.list << "\n" << r.err;
        }
        EXPECT_EQ(testhost::readFile(forty), before) << m.list;
        EXPECT_FALSE(fs::exists(path("x.dcx"))) << m.list;
    }
    // --pages last-1 is the page before the last.
    RunResult r = pcxtool({"convert", charts, path("third.png"), "--pages", "last-1"});
    ASSERT_EQ(r.exitCode, 0) << describe(r);
    EXPECT_EQ(pagesOf(path("third.png")).front(), page(3));
}

TEST_F(PcxtoolPageFiles, ChartWritesTheFormatItsNameSays) {
    struct Case {
        const char* name;
        FileFormat format;
        size_t pages;
    } cases[] = {
        {"chart.png", FileFormat::Png, 1}, {"chart.pcx", FileFormat::Pcx, 1},
        {"chart.bmp", FileFormat::Bmp, 1}, {"chart.tiff", FileFormat::Tiff, 4},
        {"chart.pdf", FileFormat::Pdf, 4}, {"chart.gif", FileFormat::Gif, 4},
    };
    for (const Case& c : cases) {
        if (!pcxhost::canWrite(c.format)) continue;
        RunResult r = pcxtool({"chart", path(c.name), "--width", "64", "--height", "48"});
        ASSERT_EQ(r.exitCode, 0) << c.name << "\n" << describe(r);
        EXPECT_EQ(pcxhost::sniffFile(path(c.name)), c.format) << c.name;
        const std::vector<std::vector<Rgb>> got = pagesOf(path(c.name));
        ASSERT_EQ(got.size(), c.pages) << c.name;
        EXPECT_EQ(got.front(), page(1)) << c.name;
        // A one-page format takes the first chart, saying so once it is written.
        EXPECT_EQ(r.err.find("wrote page 1 of 4 into ") != std::string::npos, c.pages == 1)
            << c.name << r.err;
    }
    // A %d writes a file per chart, at the depth the chart is drawn for.
    RunResult r = pcxtool({"chart", path("c%d.png"), "--width", "64", "--height", "48"});
    ASSERT_EQ(r.exitCode, 0) << describe(r);
    for (int32_t n = 1; n <= 4; ++n) {
        const std::string file = path("c" + std::to_string(n) + ".png");
        EXPECT_EQ(pagesOf(file).front(), page(n)) << n;
        EXPECT_EQ(pcxhost::openPageReader(file, 1 << 26)->describe(1).bitsPerPixel,
                  builtHost().describe(charts, n).bitsPerPixel)
            << n;
    }
    // A name of no format written: the usage error names what is written.
    r = pcxtool({"chart", path("chart.xyz")});
    EXPECT_EQ(r.exitCode, 2) << describe(r);
    EXPECT_NE(r.err.find(pcxhost::writableExtensions()), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(path("chart.xyz")));
}

TEST_F(PcxtoolPageFiles, TheNoteOfPageOneComesOnlyOnceItIsWritten) {
    RunResult r = pcxtool({"convert", charts, path("no-folder/first.png")});
    EXPECT_EQ(r.exitCode, 1) << describe(r);
    EXPECT_EQ(r.err.find("wrote page 1"), std::string::npos) << r.err;
    r = pcxtool({"convert", charts, path("first.png")});
    ASSERT_EQ(r.exitCode, 0) << describe(r);
    EXPECT_NE(r.err.find("wrote page 1 of 4 into "), std::string::npos) << r.err;
}

// A DCX file of forty pages cut short in page 22: page 22 loads with rows
// made up, 23 to 40 point past the end.
class PcxtoolKeepGoing : public PcxtoolPageFiles {
   protected:
    void SetUp() override {
        PcxtoolPageFiles::SetUp();
        if (HasFatalFailure()) return;
        testhost::Bytes bytes = testhost::readFile(forty);
        const size_t entry = 4 + 4 * 21;
        const uint32_t offset = uint32_t(bytes[entry]) | uint32_t(bytes[entry + 1]) << 8 |
                                uint32_t(bytes[entry + 2]) << 16 | uint32_t(bytes[entry + 3]) << 24;
        bytes.resize(offset + 128 + 400);
        half = path("half.dcx");
        testhost::writeFile(half, bytes);
    }
    // The errors that name a page of half.dcx left out.
    static size_t pagesLeftOut(const std::string& err) { return count(err, "half.dcx: page "); }
    std::string half;
};

TEST_F(PcxtoolKeepGoing, EveryPageThatLoadsIsWrittenAndEveryOtherNamed) {
    const char* const exts[] = {"tiff", "dcx", "pdf", "gif"};
    for (const char* ext : exts) {
        if (!writes(ext)) continue;
        const std::string out = path(std::string("kept.") + ext);
        // Without --keep-going nothing is written.
        RunResult r = pcxtool({"convert", half, out});
        EXPECT_EQ(r.exitCode, 1) << ext << "\n" << describe(r);
        EXPECT_FALSE(fs::exists(out)) << ext;

        r = pcxtool({"convert", half, out, "--keep-going"});
        EXPECT_EQ(r.exitCode, 1) << ext << "\n" << describe(r);
        EXPECT_EQ(lastLine(r.err), "pcxtool: 22 converted, 18 failed") << ext << "\n" << r.err;
        // Page 22 is kept with its note; 23 to 40 have a line each.
        EXPECT_NE(r.err.find("half.dcx: page 22: the data ends at about row"), std::string::npos) << r.err;
        for (int32_t n = 23; n <= 40; ++n)
            EXPECT_EQ(count(r.err, "half.dcx: page " + std::to_string(n) + ": RESULT_"), 1u)
                << ext << " " << n;
        EXPECT_EQ(pagesLeftOut(r.err), 19u) << ext << "\n" << r.err;
        const std::vector<std::vector<Rgb>> got = pagesOf(out);
        ASSERT_EQ(got.size(), 22u) << ext;
        for (int32_t n = 1; n <= 21; ++n)
            if (std::string(ext) != "gif" || n % 4 != 0) {
                EXPECT_EQ(got[size_t(n - 1)], page(n)) << ext << " " << n;
            }
    }
    // Nothing of the temporary files is left.
    for (const std::string& name : filesIn(path("")))
        EXPECT_TRUE(name == "charts.dcx" || name == "forty.dcx" || name == "half.dcx" ||
                    name.rfind("kept.", 0) == 0)
            << name;
}

TEST_F(PcxtoolKeepGoing, MergeSplitAndFoldersKeepGoingToo) {
    // merge: an input that cannot be opened is named and left out too.
    RunResult r = pcxtool({"merge", path("m.dcx"), charts, half, path("missing.dcx"), "--keep-going"});
    EXPECT_EQ(r.exitCode, 1) << describe(r);
    EXPECT_EQ(lastLine(r.err), "pcxtool: 26 converted, 19 failed") << r.err;
    EXPECT_NE(r.err.find("missing.dcx: RESULT_OPEN_FAILED"), std::string::npos) << r.err;
    EXPECT_EQ(pagesOf(path("m.dcx")).size(), 26u);
    r = pcxtool({"merge", path("n.dcx"), charts, half});
    EXPECT_EQ(r.exitCode, 1) << describe(r);
    EXPECT_FALSE(fs::exists(path("n.dcx")));

    // split writes a file per page and goes on past a page that fails, with
    // --keep-going or without.
    for (const char* option : {"--keep-going", "--pages=1-"}) {
        const std::string folder = path(std::string("split") + option);
        r = pcxtool({"split", half, folder + "/", option});
        EXPECT_EQ(r.exitCode, 1) << option << "\n" << describe(r);
        EXPECT_EQ(lastLine(r.err), "pcxtool: 22 converted, 18 failed") << option << "\n" << r.err;
        EXPECT_EQ(filesIn(folder).size(), 22u) << option;
    }

    // Into a folder, a file of many pages per input.
    if (writes("tiff")) {
        r = pcxtool({"convert", half, charts, path("tiffs/"), "--format", "tiff", "--keep-going"});
        EXPECT_EQ(r.exitCode, 1) << describe(r);
        EXPECT_EQ(lastLine(r.err), "pcxtool: 1 converted, 1 failed") << r.err;
        EXPECT_EQ(pagesLeftOut(r.err), 19u) << r.err;
        EXPECT_EQ(pagesOf(path("tiffs/half.tiff")).size(), 22u);
        EXPECT_EQ(pagesOf(path("tiffs/charts.tiff")), chartPages);
    }

    // No page that loads: nothing is written, and the run still sums up.
    r = pcxtool({"convert", half, path("none.dcx"), "--pages", "23-", "--keep-going"});
    EXPECT_EQ(r.exitCode, 1) << describe(r);
    EXPECT_EQ(lastLine(r.err), "pcxtool: 0 converted, 18 failed") << r.err;
    EXPECT_FALSE(fs::exists(path("none.dcx")));

    // --strict refuses page 22, which is then left out as well.
    r = pcxtool({"convert", half, path("strict.dcx"), "--keep-going", "--strict"});
    EXPECT_EQ(r.exitCode, 1) << describe(r);
    EXPECT_EQ(lastLine(r.err), "pcxtool: 21 converted, 19 failed") << r.err;
    EXPECT_EQ(pagesOf(path("strict.dcx")).size(), 21u);
}

}  // namespace
