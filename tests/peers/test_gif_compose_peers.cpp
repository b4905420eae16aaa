// GIF frames composed as the GIF readers of the field compose them: files of
// a few pixels written by tests/fixtures/gif-frames/make_gif.py (no colour
// table, frames of part of the screen, past its borders or outside it, every
// disposal, transparency, background indices 0 and 2), each page of
// pcxtool's --all against the pages of the peers that agree on the case:
// ImageMagick's -coalesce, Pillow's frames and libvips's pages, each laid over
// white. Where they disagree the reader follows two of the three, or where
// all three differ the one GifFiles.cpp names for the case.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ImageFiles.h"
#include "TestHost.h"
#include "ToolRunner.h"

namespace {

using pcxhost::Picture;
using toolrunner::pcxtool;
using toolrunner::runProgram;

const std::string PYTHON = "/usr/bin/python3";
const std::string IMAGEMAGICK = "/usr/bin/convert";
const std::string VIPS = "/usr/bin/vips";

// Every frame Pillow gives, laid over white, as PATTERN % frame (from 1).
const char* const PILLOW_FRAMES = R"(
import sys
from PIL import Image
im = Image.open(sys.argv[1])
for i in range(im.n_frames):
    im.seek(i)
    frame = im.convert('RGBA')
    white = Image.new('RGB', frame.size, (255, 255, 255))
    white.paste(frame, mask=frame.split()[3])
    white.save(sys.argv[2] % (i + 1))
)";

enum class Peer { ImageMagick, Pillow, Libvips };

const char* peerName(Peer peer) {
    switch (peer) {
        case Peer::ImageMagick: return "ImageMagick";
        case Peer::Pillow: return "Pillow";
        case Peer::Libvips: return "libvips";
    }
    return "?";
}

struct Case {
    const char* name;          // make_gif.py's, without .gif
    int pages;                 // the frames the file holds
    std::vector<Peer> agreed;  // the peers whose pages the reader's equal
};

// The peers that agree with each other and with the reader on each case,
// measured with ImageMagick 6.9, Pillow 9.4 and libvips 8.14.
const Case CASES[] = {
    // Pillow reads the indices as grey levels; ImageMagick and GraphicsMagick
    // give black for all, libvips black and white for 0 and 1 and black after.
    {"no-colour-table-2-bit", 1, {Peer::Pillow}},
    {"no-colour-table-8-bit", 1, {Peer::Pillow}},
    // The background of index 0: ImageMagick and Pillow (libvips, black).
    {"first-frame-part-background-0", 1, {Peer::ImageMagick, Peer::Pillow}},
    // Of index 2: ImageMagick's background colour (Pillow takes index 0's).
    {"first-frame-part-background-2", 1, {Peer::ImageMagick}},
    {"first-frame-part-transparent", 1, {Peer::ImageMagick, Peer::Pillow, Peer::Libvips}},
    {"first-frame-part-disposal-0", 2, {Peer::ImageMagick, Peer::Pillow}},
    {"first-frame-part-disposal-1", 2, {Peer::ImageMagick, Peer::Pillow}},
    // Disposed to the background colour (ImageMagick: transparent).
    {"first-frame-part-disposal-2", 2, {Peer::Pillow}},
    // Back to the canvas before it (Pillow keeps the frame).
    {"first-frame-part-disposal-3", 2, {Peer::ImageMagick}},
    {"disposal-2-opaque-background-2", 3, {Peer::Pillow, Peer::Libvips}},
    {"disposal-2-transparent-background-2", 3, {Peer::ImageMagick, Peer::Libvips}},
    {"first-frame-disposal-3-transparent", 2, {Peer::ImageMagick, Peer::Pillow, Peer::Libvips}},
    {"frame-crosses-right-and-bottom", 2, {Peer::ImageMagick, Peer::Pillow}},
    {"frame-touches-bottom-right", 2, {Peer::ImageMagick, Peer::Pillow}},
    {"frame-outside-the-screen", 2, {Peer::ImageMagick, Peer::Pillow}},
    // The canvas grows to the first frame (ImageMagick cuts the frame).
    {"first-frame-larger-than-the-screen", 1, {Peer::Pillow, Peer::Libvips}},
    // libvips fills what the frame leaves with black.
    {"first-frame-larger-and-further-in", 1, {Peer::Pillow}},
    {"screen-of-no-pixels", 1, {Peer::ImageMagick, Peer::Pillow, Peer::Libvips}},
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class GifComposePeers : public ::testing::TestWithParam<Case> {
   protected:
    static void SetUpTestSuite() {
        if (!toolrunner::havePeer(PYTHON) || !toolrunner::havePeer(IMAGEMAGICK) ||
            !toolrunner::havePeer(VIPS))
            return;
        dir = new testhost::TempDir;
        made = runProgram(PYTHON,
                          {std::string(PCX_SOURCE_DIR) + "/tests/fixtures/gif-frames/make_gif.py", folder()});
    }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }
    void SetUp() override {
        if (dir == nullptr) GTEST_SKIP() << "Pillow, ImageMagick or libvips missing";
        ASSERT_EQ(made.exitCode, 0) << made.err;
    }
    static std::string folder() { return std::filesystem::path(dir->path("x")).parent_path().string(); }
    static std::string path(const std::string& name) { return folder() + "/" + name; }

    // The peer's pages of the case's file, as files NAME-PEER-N (N from 1).
    static std::vector<std::string> peerPages(const Case& c, Peer peer) {
        const std::string gif = path(std::string(c.name) + ".gif");
        const std::string stem = path(std::string(c.name) + "-" + peerName(peer) + "-");
        std::vector<std::string> pages;
        for (int i = 1; i <= c.pages; ++i)
            pages.push_back(stem + std::to_string(i) + (peer == Peer::Libvips ? ".png" : ".ppm"));
        toolrunner::RunResult run;
        switch (peer) {
            case Peer::ImageMagick:
                run =
                    runProgram(IMAGEMAGICK, {gif, "-coalesce", "-background", "white", "-alpha", "remove",
                                             "-alpha", "off", "-depth", "8", "-scene", "1", stem + "%d.ppm"});
                break;
            case Peer::Pillow: run = runProgram(PYTHON, {"-c", PILLOW_FRAMES, gif, stem + "%d.ppm"}); break;
            case Peer::Libvips:
                for (int i = 0; i < c.pages && run.exitCode <= 0; ++i)
                    run = runProgram(VIPS,
                                     {"copy", gif + "[page=" + std::to_string(i) + "]", pages[size_t(i)]});
                break;
        }
        EXPECT_EQ(run.exitCode, 0) << toolrunner::describe(run);
        if (peer == Peer::Libvips) {
            const auto counted = runProgram(VIPS + "header", {"-f", "n-pages", gif});
            EXPECT_EQ(counted.out, std::to_string(c.pages) + "\n") << "libvips's pages";
        } else {
            EXPECT_FALSE(std::filesystem::exists(stem + std::to_string(c.pages + 1) + ".ppm"))
                << "more frames than " << c.pages;
        }
        return pages;
    }

    static testhost::TempDir* dir;
    static toolrunner::RunResult made;
};
testhost::TempDir* GifComposePeers::dir = nullptr;
toolrunner::RunResult GifComposePeers::made;

Picture rgbOf(const std::string& file) { return pcxhost::toRgb(pcxhost::readPicture(file, 1 << 24)); }

TEST_P(GifComposePeers, EveryPageIsTheAgreedPeersPage) {
    const Case& c = GetParam();
    const std::string ours = path(std::string(c.name) + "-pcxtool-");
    auto converted = pcxtool({"convert", path(std::string(c.name) + ".gif"), ours + "%d.ppm", "--all"});
    ASSERT_EQ(converted.exitCode, 0) << toolrunner::describe(converted);
    EXPECT_FALSE(std::filesystem::exists(ours + std::to_string(c.pages + 1) + ".ppm"));
    for (Peer peer : c.agreed) {
        const std::vector<std::string> theirs = peerPages(c, peer);
        for (int i = 0; i < c.pages; ++i) {
            SCOPED_TRACE(std::string(peerName(peer)) + ", page " + std::to_string(i + 1));
            const Picture got = rgbOf(ours + std::to_string(i + 1) + ".ppm");
            const Picture want = rgbOf(theirs[size_t(i)]);
            ASSERT_EQ(got.width, want.width);
            ASSERT_EQ(got.height, want.height);
            EXPECT_EQ(got.pixels, want.pixels);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, GifComposePeers, ::testing::ValuesIn(CASES), [](const auto& info) {
    std::string name = info.param.name;
    for (char& ch : name)
        if (ch == '-') ch = '_';
    return name;
});

}  // namespace
