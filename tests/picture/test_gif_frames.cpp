// What the GIF reader tells of the files of tests/fixtures/gif-frames (made
// by its make_gif.py, Python alone): a frame with no colour table anywhere is
// read, its page described with a note, its indices as grey levels; a first
// frame reaching past the logical screen grows the page. The pixels of every
// case against the peers are in tests/peers/test_gif_compose_peers.cpp.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "PageFiles.h"
#include "PictureColours.h"
#include "TestHost.h"
#include "ToolRunner.h"

namespace {

const std::string PYTHON = "/usr/bin/python3";

class GifFrames : public ::testing::Test {
   protected:
    static void SetUpTestSuite() {
        if (!toolrunner::havePeer(PYTHON)) return;
        dir = new testhost::TempDir;
        made = toolrunner::runProgram(
            PYTHON, {std::string(PCX_SOURCE_DIR) + "/tests/fixtures/gif-frames/make_gif.py", folder()});
    }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }
    void SetUp() override {
        if (dir == nullptr) GTEST_SKIP() << "python3 missing";
        ASSERT_EQ(made.exitCode, 0) << made.err;
    }
    static std::string folder() { return std::filesystem::path(dir->path("x")).parent_path().string(); }
    static std::string gif(const std::string& name) { return folder() + "/" + name + ".gif"; }

    static testhost::TempDir* dir;
    static toolrunner::RunResult made;
};
testhost::TempDir* GifFrames::dir = nullptr;
toolrunner::RunResult GifFrames::made;

TEST_F(GifFrames, AFrameWithoutAnyColourTableIsReadAsGreyLevelsWithANote) {
    struct Expected {
        const char* name;
        std::vector<uint8_t> levels;  // the page's one row, a grey a pixel
    };
    for (const Expected& e : {Expected{"no-colour-table-2-bit", {0, 1, 2, 3}},
                              Expected{"no-colour-table-8-bit", {0, 1, 128, 255}}}) {
        SCOPED_TRACE(e.name);
        auto reader = pcxhost::openPageReader(gif(e.name), 1 << 24);
        EXPECT_EQ(reader->describe(1).compression, "LZW, no colour table: indices read as grey levels");
        std::vector<pcxhost::Rgb> greys;
        for (uint8_t v : e.levels) greys.push_back(pcxhost::Rgb{v, v, v});
        EXPECT_EQ(testhost::colorsOf(reader->read(1)), greys);
    }
    // A frame with a colour table has no note.
    EXPECT_EQ(pcxhost::openPageReader(gif("frame-outside-the-screen"), 1 << 24)->describe(2).compression,
              "LZW");
}

TEST_F(GifFrames, AFirstFrameReachingPastTheScreenGrowsThePage) {
    struct Expected {
        const char* name;
        int32_t width, height;
    };
    for (const Expected& e : {Expected{"first-frame-larger-than-the-screen", 4, 3},
                              Expected{"first-frame-larger-and-further-in", 5, 4},
                              // A later frame past the borders is cut at them.
                              Expected{"frame-crosses-right-and-bottom", 4, 2}}) {
        SCOPED_TRACE(e.name);
        auto reader = pcxhost::openPageReader(gif(e.name), 1 << 24);
        for (int32_t page = 1; page <= reader->pageCount(); ++page) {
            EXPECT_EQ(reader->describe(page).width, e.width);
            EXPECT_EQ(reader->describe(page).height, e.height);
            const pcxhost::Picture picture = reader->read(page);
            EXPECT_EQ(picture.width, e.width);
            EXPECT_EQ(picture.height, e.height);
        }
    }
}

}  // namespace
