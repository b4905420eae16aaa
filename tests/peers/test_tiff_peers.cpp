// TIFF pages with alpha and extra samples, CMYK pages (and CMYK JPEG) and
// pages of every Orientation, made by Pillow, ImageMagick, tiffcp, tiffset
// and libtiff (make_tiff_peer_files.py), read by pcxtool to the very pixels
// the peers agree on; turned pages keep their upright shape, resolution and
// single bit through info and convert.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "ImageFiles.h"
#include "PageFiles.h"
#include "TestHost.h"
#include "ToolRunner.h"

namespace {

using pcxhost::Picture;
using toolrunner::describe;
using toolrunner::pcxtool;
using toolrunner::runProgram;
using toolrunner::RunResult;

const std::string PYTHON = "/usr/bin/python3";
const std::string IMAGEMAGICK = "/usr/bin/convert";
const std::string SCRIPT = std::string(PCX_SOURCE_DIR) + "/tests/peers/make_tiff_peer_files.py";

// The sanitizer builds' allocator keeps memory of its own: there only the
// pixels of a conversion are checked, not its peak memory.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool CHECK_MEMORY = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool CHECK_MEMORY = false;
#else
constexpr bool CHECK_MEMORY = true;
#endif
#else
constexpr bool CHECK_MEMORY = true;
#endif

struct PeerCase {
    std::string family, name, input, expected;
};

// The peers' files, made once for every test.
class TiffPeers : public ::testing::Test {
   protected:
    static void SetUpTestSuite() {
        for (const char* peer : {"tiffcp", "tiffset"})
            if (!toolrunner::havePeer(peer)) return;
        if (!toolrunner::havePeer(PYTHON) || !toolrunner::havePeer(IMAGEMAGICK) ||
            !pcxhost::canRead(pcxhost::FileFormat::Tiff) ||
            runProgram(PYTHON,
                       {"-c", "import numpy, PIL.ImageCms; import ctypes; ctypes.CDLL('libtiff.so.6')"})
                    .exitCode != 0)
            return;
        dir = new testhost::TempDir;
        made = runProgram(PYTHON, {SCRIPT, folder(), toolrunner::pcxtoolPath()});
    }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }
    void SetUp() override {
        if (dir == nullptr) GTEST_SKIP() << "Pillow, numpy, ImageMagick, libtiff's tools or TIFF missing";
        ASSERT_EQ(made.exitCode, 0) << describe(made);
    }
    static std::string folder() { return std::filesystem::path(dir->path("x")).parent_path().string(); }
    static std::string path(const std::string& name) { return folder() + "/" + name; }
    static std::vector<PeerCase> cases() {
        std::vector<PeerCase> out;
        std::ifstream listing(path("cases.txt"));
        for (std::string line; std::getline(listing, line);) {
            std::istringstream fields(line);
            PeerCase c;
            if (fields >> c.family >> c.name >> c.input >> c.expected) out.push_back(c);
        }
        return out;
    }

    static testhost::TempDir* dir;
    static RunResult made;
};
testhost::TempDir* TiffPeers::dir = nullptr;
RunResult TiffPeers::made;

// How the picture differs from the one wanted, empty when it does not.
std::string difference(const Picture& got, const Picture& want) {
    if (got.width != want.width || got.height != want.height)
        return std::to_string(got.width) + " x " + std::to_string(got.height) + " where " +
               std::to_string(want.width) + " x " + std::to_string(want.height) + " was wanted";
    size_t differ = 0;
    std::string first;
    for (int32_t y = 0; y < got.height; ++y)
        for (int32_t x = 0; x < got.width; ++x) {
            const pcxhost::Rgb g = got.colorAt(x, y), w = want.colorAt(x, y);
            if (g == w) continue;
            if (differ++ == 0)
                first = " (first at " + std::to_string(x) + "," + std::to_string(y) + ": " +
                        std::to_string(g.r) + "," + std::to_string(g.g) + "," + std::to_string(g.b) +
                        " where " + std::to_string(w.r) + "," + std::to_string(w.g) + "," +
                        std::to_string(w.b) + ")";
        }
    return differ == 0 ? "" : std::to_string(differ) + " pixels differ" + first;
}

TEST_F(TiffPeers, EveryFileReadsAsThePeersAgree) {
    std::map<std::string, size_t> families;
    for (const PeerCase& c : cases()) {
        SCOPED_TRACE(c.name);
        ++families[c.family];
        const std::string out = path(c.name + ".pcxtool.ppm");
        const RunResult r = pcxtool({"convert", c.input, out});
        ASSERT_EQ(r.exitCode, 0) << describe(r);
        EXPECT_EQ(difference(pcxhost::readPicture(out, 1 << 24), pcxhost::readPicture(c.expected, 1 << 24)),
                  "");
    }
    // Every case the script makes: alpha of 8 and 16 bits, contiguous,
    // planar and tiled, LZW or none, grey and RGB, both kinds, extra samples;
    // CMYK of every compression, with and without a profile, and JPEG; eight
    // orientations of six pages.
    EXPECT_EQ(families["alpha"], 14u);
    EXPECT_EQ(families["cmyk"], 8u);
    EXPECT_EQ(families["orientation"], 48u);
}

// info tells a turned page as it will be written, and convert writes it so:
// 5 to 8 swap width and height and the resolutions with them, and a bilevel
// page stays one bit deep (G4 in TIFF).
TEST_F(TiffPeers, TurnedPagesShowAndWriteTheirUprightShape) {
    struct Turned {
        std::string file;
        std::string shape, dpi, bits;
    };
    const Turned table[] = {
        {"bilevel-g4-1.tif", "21 × 13", "204 × 98 dpi", "1 bit"},
        {"bilevel-g4-3.tif", "21 × 13", "204 × 98 dpi", "1 bit"},
        {"bilevel-g4-6.tif", "13 × 21", "98 × 204 dpi", "1 bit"},
        {"bilevel-g4-7.tif", "13 × 21", "98 × 204 dpi", "1 bit"},
        {"rgb-lzw-4.tif", "7 × 5", "100 × 300 dpi", "24 bits"},
        {"rgb-lzw-5.tif", "5 × 7", "300 × 100 dpi", "24 bits"},
        {"rgb-lzw-8.tif", "5 × 7", "300 × 100 dpi", "24 bits"},
    };
    for (const Turned& t : table) {
        SCOPED_TRACE(t.file);
        for (const std::string& file : {path(t.file), path(t.file + ".written.tif")}) {
            if (file != path(t.file)) {
                const RunResult r = pcxtool({"convert", path(t.file), file});
                ASSERT_EQ(r.exitCode, 0) << describe(r);
            }
            const RunResult info = pcxtool({"info", file});
            ASSERT_EQ(info.exitCode, 0) << describe(info);
            EXPECT_NE(info.out.find(t.shape), std::string::npos) << info.out;
            EXPECT_NE(info.out.find(t.dpi), std::string::npos) << info.out;
            EXPECT_NE(info.out.find(t.bits), std::string::npos) << info.out;
        }
    }
}

// A fax page turned a quarter is held at a bit a pixel until it is turned:
// a 6000 x 6000 G4 page in Orientation 6 takes little more than its 36 MB
// picture (libtiff's RGBA reader held four bytes a pixel besides it).
TEST_F(TiffPeers, AQuarterTurnedFaxPageTakesLittleMoreThanItsPicture) {
    const std::string pbm = path("big.pbm"), tiff = path("big-6.tif");
    Picture page;
    page.width = page.height = 6000;
    page.kind = pcxhost::PixelKind::Grey;
    page.allocate();
    for (int32_t y = 0; y < page.height; ++y)
        for (int32_t x = 0; x < page.width; ++x) page.row(y)[x] = (x / 50 + y / 70) % 2 != 0 ? 0 : 255;
    pcxhost::writePicture(pbm, pcxhost::FileFormat::Pbm, page);
    RunResult r = pcxtool({"convert", pbm, tiff});  // one strip of G4
    ASSERT_EQ(r.exitCode, 0) << describe(r);
    ASSERT_EQ(runProgram("tiffset", {"-s", "274", "6", tiff}).exitCode, 0);
    r = pcxtool({"convert", tiff, path("big-upright.pbm")});
    ASSERT_EQ(r.exitCode, 0) << describe(r);
    if (CHECK_MEMORY) {
        EXPECT_LT(r.maxRssKilobytes, 60 * 1024) << "peak RSS in KB";
    }
    const Picture upright = pcxhost::readPicture(path("big-upright.pbm"), 1 << 26);
    ASSERT_EQ(upright.width, 6000);
    // Pixel (x, y) of the upright page is the stored (y, 5999 - x).
    for (int32_t y = 0; y < 6000; y += 599)
        for (int32_t x = 0; x < 6000; x += 613)
            ASSERT_EQ(upright.row(y)[x], page.row(5999 - x)[y]) << x << "," << y;
}

}  // namespace
