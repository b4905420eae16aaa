// Animations of many frames, as their makers compose them: every page of a
// GIF that ImageMagick assembles (every disposal, transparent parts, frames
// of part of the screen) is libvips's page of that frame laid over white
// (ImageMagick's -coalesce gives the same pages up to the first frame without
// a transparent colour disposed to the background, which it clears where
// libvips and Pillow restore the background colour), and every page of an animated WebP (lossless and lossy
// frames, transparent parts) what Pillow's decoder composes, laid over white. Pages read in any order through
// the library are the pages read in order.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "ImageFiles.h"
#include "PageFiles.h"
#include "TestHost.h"
#include "ToolRunner.h"

namespace {

using pcxhost::Picture;
using toolrunner::pcxtool;
using toolrunner::runProgram;

const std::string PYTHON = "/usr/bin/python3";
const std::string IMAGEMAGICK = "/usr/bin/convert";
const std::string VIPS = "/usr/bin/vips";
constexpr int FRAMES = 60;

// Frames of moving, overlapping shapes in a few colours on a transparent
// ground, with the disposal of each frame taken in turn.
const char* const MAKE_ANIMATIONS = R"(
import random, subprocess, sys
from PIL import Image, ImageDraw
folder, count = sys.argv[1], int(sys.argv[2])
random.seed(20)
colours = [(200, 30, 40), (20, 160, 60), (30, 60, 220), (250, 210, 0), (0, 0, 0)]
frames, magick = [], ['/usr/bin/convert', '-loop', '0', '-delay', '4']
for i in range(count):
    im = Image.new('RGBA', (61, 43), (0, 0, 0, 0))
    d = ImageDraw.Draw(im)
    for _ in range(1 + i % 3):
        x, y = random.randrange(50), random.randrange(34)
        d.rectangle([x, y, x + random.randrange(4, 20), y + random.randrange(3, 12)], fill=random.choice(colours) + (255,))
    if i % 7 == 0:
        d.rectangle([0, 0, 60, 42], fill=random.choice(colours) + (255,))
    frames.append(im)
    # The GIF frame: a part of the picture at its place on the screen; the
    # first covers it (ImageMagick fills what no frame drew with the GIF's
    # background colour, the reader with white).
    left, top = random.randrange(20), random.randrange(15)
    right, bottom = left + random.randrange(20, 62 - left), top + random.randrange(12, 44 - top)
    if i == 0:
        left, top, right, bottom = 0, 0, 61, 43
    part = im.crop((left, top, right, bottom))
    part.save(folder + '/part-%d.png' % i)
    magick += ['-dispose', ['None', 'Background', 'Previous', 'Undefined'][i % 4],
               '-page', '61x43+%d+%d' % (left, top), folder + '/part-%d.png' % i]
subprocess.run(magick + [folder + '/anim.gif'], check=True)
frames[0].save(folder + '/anim.webp', save_all=True, append_images=frames[1:], duration=40,
               lossless=True, allow_mixed=True, minimize_size=False)
# What Pillow composes, laid over white (the shapes are opaque, the ground
# clear, so no rounding of alpha enters).
webp = Image.open(folder + '/anim.webp')
for i in range(webp.n_frames):
    webp.seek(i)
    frame = webp.convert('RGBA')
    white = Image.new('RGB', frame.size, (255, 255, 255))
    white.paste(frame, mask=frame.split()[3])
    white.save(folder + '/pillow-%d.ppm' % (i + 1))
)";

// The animations and the peers' pages, made once for every test.
class AnimationPeers : public ::testing::Test {
   protected:
    static void SetUpTestSuite() {
        if (!toolrunner::havePeer(PYTHON) || !toolrunner::havePeer(IMAGEMAGICK) ||
            !toolrunner::havePeer(VIPS))
            return;
        dir = new testhost::TempDir;
        made = runProgram(PYTHON, {"-c", MAKE_ANIMATIONS, folder(), std::to_string(FRAMES)});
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

    static testhost::TempDir* dir;
    static toolrunner::RunResult made;
};
testhost::TempDir* AnimationPeers::dir = nullptr;
toolrunner::RunResult AnimationPeers::made;

// The pages of pcxtool's --all against the peer's pages named stem-N.ppm
// (N from first), each laid out as RGB.
void expectPagesMatch(const std::string& ours, const std::string& theirs, int first) {
    for (int i = 0; i < FRAMES; ++i) {
        SCOPED_TRACE("frame " + std::to_string(i + 1));
        const Picture got =
            pcxhost::toRgb(pcxhost::readPicture(ours + "-" + std::to_string(i + 1) + ".ppm", 1 << 24));
        const Picture want =
            pcxhost::toRgb(pcxhost::readPicture(theirs + "-" + std::to_string(i + first) + ".ppm", 1 << 24));
        ASSERT_EQ(got.width, want.width);
        ASSERT_EQ(got.height, want.height);
        size_t differ = 0;
        for (size_t k = 0; k < got.pixels.size(); ++k) differ += got.pixels[k] != want.pixels[k];
        EXPECT_EQ(differ, 0u) << "bytes that differ";
    }
}

TEST_F(AnimationPeers, EveryGifPageIsLibvipsPageOverWhite) {
    // libvips's pages one below the other, laid over white by the PNG reader,
    // cut into a file per page.
    auto composed = runProgram(VIPS, {"copy", path("anim.gif") + "[n=-1]", path("vips.png")});
    ASSERT_EQ(composed.exitCode, 0) << composed.err;
    const Picture pages = pcxhost::toRgb(pcxhost::readPicture(path("vips.png"), 1 << 24));
    ASSERT_EQ(pages.height % FRAMES, 0);
    for (int i = 0; i < FRAMES; ++i) {
        Picture page = pages;
        page.height = pages.height / FRAMES;
        const size_t bytes = page.rowBytes() * size_t(page.height);
        page.pixels.assign(pages.pixels.begin() + ptrdiff_t(bytes * size_t(i)),
                           pages.pixels.begin() + ptrdiff_t(bytes * size_t(i + 1)));
        pcxhost::writePicture(path("vips-" + std::to_string(i + 1) + ".ppm"), pcxhost::FileFormat::Ppm, page);
    }
    auto converted = pcxtool({"convert", path("anim.gif"), path("gif-%d.ppm"), "--all"});
    ASSERT_EQ(converted.exitCode, 0) << converted.err;
    ASSERT_TRUE(std::filesystem::exists(path("gif-" + std::to_string(FRAMES) + ".ppm")));
    ASSERT_FALSE(std::filesystem::exists(path("gif-" + std::to_string(FRAMES + 1) + ".ppm")));
    expectPagesMatch(path("gif"), path("vips"), 1);
}

TEST_F(AnimationPeers, EveryWebpPageIsPillowsComposedFrameOverWhite) {
    auto converted = pcxtool({"convert", path("anim.webp"), path("webp-%d.ppm"), "--all"});
    ASSERT_EQ(converted.exitCode, 0) << converted.err;
    ASSERT_FALSE(std::filesystem::exists(path("webp-" + std::to_string(FRAMES + 1) + ".ppm")));
    expectPagesMatch(path("webp"), path("pillow"), 1);
}

// The reader keeps what it composed between pages: pages asked for backwards,
// shuffled and twice over are the pages read in order.
TEST_F(AnimationPeers, PagesReadInAnyOrderAreThePagesReadInOrder) {
    for (const char* name : {"anim.gif", "anim.webp"}) {
        SCOPED_TRACE(name);
        std::vector<Picture> inOrder;
        {
            auto reader = pcxhost::openPageReader(path(name), 1 << 24);
            ASSERT_EQ(reader->pageCount(), FRAMES);
            for (int page = 1; page <= FRAMES; ++page) inOrder.push_back(reader->read(page));
        }
        std::vector<int> order(FRAMES);
        std::iota(order.begin(), order.end(), 1);
        std::vector<int> asked(order.rbegin(), order.rend());
        std::shuffle(order.begin(), order.end(), std::mt19937(5));
        asked.insert(asked.end(), order.begin(), order.end());
        for (int page : {3, 3, 1, 1, FRAMES, FRAMES}) asked.push_back(page);
        auto reader = pcxhost::openPageReader(path(name), 1 << 24);
        for (int page : asked) {
            const Picture got = reader->read(page);
            const Picture& want = inOrder[size_t(page - 1)];
            EXPECT_TRUE(got.kind == want.kind && got.pixels == want.pixels && got.palette == want.palette)
                << "page " << page;
        }
    }
}

}  // namespace
