// pcxtool on PCX and DCX files as other writers make them
// (tests/fixtures/pcx-writers): pages GraphicsMagick stores uncompressed,
// read as their raw rows; a page whose encoding byte is neither 0 nor 1,
// which every command takes for the PCX it is; and RGBA pages of 4 planes of
// 8 bits, refused in words.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ImageFiles.h"
#include "PictureColours.h"
#include "TestHost.h"
#include "ToolRunner.h"

namespace {

namespace fs = std::filesystem;
using toolrunner::describe;
using toolrunner::pcxtool;
using toolrunner::RunResult;

const fs::path FIXTURES = fs::path(PCX_SOURCE_DIR) / "tests" / "fixtures" / "pcx-writers";

std::string fixture(const std::string& name) { return (FIXTURES / name).string(); }

std::vector<pcxhost::Rgb> coloursOf(const std::string& file) {
    return testhost::colorsOf(pcxhost::readPicture(file, uint64_t(1) << 24));
}

class PcxWriters : public ::testing::Test {
   protected:
    std::string path(const std::string& name) const { return dir.path(name); }
    testhost::TempDir dir;
};

// A page of each file GraphicsMagick wrote uncompressed, and the picture it
// was given: the page converts to that picture's pixels without a note, at
// 1, 8 and 24 bits, in PCX files and in a DCX file whose pages end where the
// directory's next entry starts. Their rows hold bytes of 0xC0 and above,
// which decoded as run-length data give another picture.
TEST_F(PcxWriters, PagesStoredUncompressedAreReadAsTheirRawRows) {
    struct Case {
        const char* file;
        int page;
        const char* picture;  // what gm convert was given
    };
    const Case cases[] = {
        {"gm-raw-1bit.pcx", 1, "gm-raw-1bit.pbm"},   {"gm-raw-8bit.pcx", 1, "gm-raw-8bit.ppm"},
        {"gm-raw-24bit.pcx", 1, "gm-raw-24bit.ppm"}, {"gm-raw-book.dcx", 1, "gm-raw-8bit.ppm"},
        {"gm-raw-book.dcx", 2, "gm-raw-24bit.ppm"},  {"gm-raw-book.dcx", 3, "gm-raw-1bit.pbm"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " page " + std::to_string(c.page));
        const std::string out = path("page.ppm");
        const RunResult r = pcxtool({"convert", fixture(c.file), out, "--page", std::to_string(c.page)});
        ASSERT_EQ(r.exitCode, 0) << describe(r);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(coloursOf(out), coloursOf(fixture(c.picture)));
        // ImageMagick reads them so too, but for the 1-bit page, which it inverts.
        if (std::string(c.picture).find("1bit") == std::string::npos && toolrunner::havePeer("convert")) {
            const std::string theirs = path("theirs.ppm");
            const RunResult im = toolrunner::runProgram(
                "convert", {fixture(c.file) + "[" + std::to_string(c.page - 1) + "]", theirs});
            ASSERT_EQ(im.exitCode, 0) << describe(im);
            EXPECT_EQ(coloursOf(theirs), coloursOf(out));
        }
    }
}

// info names each such page's compression "stored uncompressed", as table and
// as JSON; check names each page so and counts it sound. An encoding-0 page
// one byte longer than its raw rows and trailer is none: it keeps the note
// that it is decoded as run-length data, and check counts it damaged.
TEST_F(PcxWriters, InfoAndCheckSayAPageIsStoredUncompressed) {
    RunResult r = pcxtool({"info", fixture("gm-raw-book.dcx"), fixture("gm-raw-8bit.pcx")});
    ASSERT_EQ(r.exitCode, 0) << describe(r);
    for (const char* page : {"1 of 3", "2 of 3", "3 of 3", "1 of 1"}) {
        const size_t at = r.out.find(page);
        ASSERT_NE(at, std::string::npos) << page << "\n" << r.out;
        const std::string line = r.out.substr(at, r.out.find('\n', at) - at);
        EXPECT_NE(line.find("stored uncompressed"), std::string::npos) << line;
        EXPECT_EQ(line.find("Run Length"), std::string::npos) << line;
    }
    r = pcxtool({"info", "--json", fixture("gm-raw-24bit.pcx")});
    ASSERT_EQ(r.exitCode, 0) << describe(r);
    EXPECT_NE(r.out.find("\"compression\": \"stored uncompressed\""), std::string::npos) << r.out;

    r = pcxtool({"check", fixture("gm-raw-book.dcx"), fixture("gm-raw-24bit.pcx")});
    EXPECT_EQ(r.exitCode, 0) << describe(r);
    for (const std::string& line :
         {fixture("gm-raw-book.dcx") + ": page 2: stored uncompressed; its rows are read as they are.",
          fixture("gm-raw-book.dcx") + ": 3 pages, none damaged.",
          fixture("gm-raw-24bit.pcx") + ": page 1: stored uncompressed; its rows are read as they are.",
          fixture("gm-raw-24bit.pcx") + ": 1 page, none damaged."})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    EXPECT_EQ(r.out.find("decoded as run-length"), std::string::npos) << r.out;

    testhost::Bytes longer = testhost::readFile(fixture("gm-raw-24bit.pcx"));
    longer.push_back(0);
    testhost::writeFile(path("longer.pcx"), longer);
    r = pcxtool({"check", path("longer.pcx")});
    EXPECT_EQ(r.exitCode, 1) << describe(r);
    EXPECT_NE(r.out.find(path("longer.pcx") + ": page 1: the header says the data is stored uncompressed "
                                              "(encoding 0); it is decoded as run-length data"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(path("longer.pcx") + ": 1 page, 1 damaged."), std::string::npos) << r.out;
    r = pcxtool({"info", path("longer.pcx")});
    EXPECT_NE(r.out.find("Run Length"), std::string::npos) << r.out;
    r = pcxtool({"convert", path("longer.pcx"), path("longer.ppm")});
    EXPECT_EQ(r.exitCode, 0) << describe(r);
    EXPECT_NE(r.err.find("decoded as run-length data"), std::string::npos) << r.err;
    EXPECT_NE(coloursOf(path("longer.ppm")), coloursOf(fixture("gm-raw-24bit.ppm")));
}

// A DCX file of pages stored raw keeps them so through the edits that move
// page bytes: compact after a delete copies each page whole, trailer and all,
// and a page copied into another file by split is read as before.
TEST_F(PcxWriters, EditsKeepPagesStoredUncompressed) {
    const std::string book = path("book.dcx");
    fs::copy_file(fixture("gm-raw-book.dcx"), book);
    ASSERT_EQ(pcxtool({"delete", book, "1"}).exitCode, 0);
    RunResult r = pcxtool({"compact", book});
    ASSERT_EQ(r.exitCode, 0) << describe(r);
    ASSERT_LT(fs::file_size(book), fs::file_size(fixture("gm-raw-book.dcx")));
    r = pcxtool({"check", book});
    EXPECT_EQ(r.exitCode, 0) << describe(r);
    EXPECT_NE(r.out.find("page 2: stored uncompressed"), std::string::npos) << r.out;
    const struct {
        int page;
        const char* picture;
    } pages[] = {{1, "gm-raw-24bit.ppm"}, {2, "gm-raw-1bit.pbm"}};
    for (const auto& p : pages) {
        SCOPED_TRACE(p.page);
        ASSERT_EQ(pcxtool({"convert", book, path("page.ppm"), "--page", std::to_string(p.page)}).exitCode, 0);
        EXPECT_EQ(coloursOf(path("page.ppm")), coloursOf(fixture(p.picture)));
    }
    r = pcxtool({"split", fixture("gm-raw-book.dcx"), path("split-%d.pcx")});
    ASSERT_EQ(r.exitCode, 0) << describe(r);
    ASSERT_EQ(pcxtool({"convert", path("split-2.pcx"), path("split.ppm")}).exitCode, 0);
    EXPECT_EQ(coloursOf(path("split.ppm")), coloursOf(fixture("gm-raw-24bit.ppm")));
}

// GraphicsMagick's run-length page with its encoding byte made 2: check
// accepts it, and so does every other command, as the PCX it is.
TEST_F(PcxWriters, APageWhoseEncodingByteIsTwoIsAPcxForEveryCommand) {
    const std::string file = fixture("encoding-2.pcx");
    const std::vector<std::vector<std::string>> runs = {
        {"check", file},
        {"info", file},
        {"info", "--json", file},
        {"convert", file, path("out.ppm")},
        {"convert", file, path("out.dcx")},
        {"sheet", file, path("sheet.png")},
        {"merge", path("merged.dcx"), file, fixture("gm-raw-8bit.pcx")},
        {"add", path("merged.dcx"), file},
        {"split", file, path("split-%d.png")},
    };
    for (const std::vector<std::string>& args : runs) {
        SCOPED_TRACE(args.front() + " " + args[1]);
        const RunResult r = pcxtool(args);
        EXPECT_EQ(r.exitCode, 0) << describe(r);
    }
    EXPECT_EQ(coloursOf(path("out.ppm")), coloursOf(fixture("gm-raw-24bit.ppm")));
    const RunResult info = pcxtool({"info", file});
    EXPECT_NE(info.out.find("PCX     1 of 1  13 × 7  24 bits"), std::string::npos) << info.out;
}

// A page of 4 planes of 8 bits (RGBA, as KDE's image plug-ins write it) is
// refused by every command that reads it, saying so, with the file and page.
TEST_F(PcxWriters, RgbaPagesAreRefusedInWords) {
    const std::string rgba = fixture("kde-rgba-4-planes-of-8-bits.pcx");
    testhost::writeFile(path("book.dcx"), testhost::makeDcx({testhost::readFile(fixture("gm-raw-24bit.pcx")),
                                                             testhost::readFile(rgba)}));
    const std::string words =
        "RESULT_BAD_FORMAT (-9): 4 planes of 8 bits: RGBA PCX is not a depth the filter reads.";
    struct Case {
        std::vector<std::string> args;
        std::string named;  // the message's start
        bool inOut;         // check writes it on standard output
    };
    const Case cases[] = {
        {{"info", rgba}, rgba + ": page 1: ", false},
        {{"convert", rgba, path("out.png")}, rgba + ": page 1: ", false},
        {{"check", rgba}, rgba + ": page 1: ", true},
        {{"convert", path("book.dcx"), path("page.png"), "--page", "2"},
         path("book.dcx") + ": page 2: ",
         false},
        {{"check", path("book.dcx")}, path("book.dcx") + ": page 2: ", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front() + " " + c.args[1]);
        const RunResult r = pcxtool(c.args);
        EXPECT_EQ(r.exitCode, 1) << describe(r);
        EXPECT_NE((c.inOut ? r.out : r.err).find(c.named + words), std::string::npos) << describe(r);
    }
    EXPECT_FALSE(fs::exists(path("out.png")));
}

}  // namespace
