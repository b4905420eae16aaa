// BMP bit fields of 16 and 32 bits, and WebP pictures with and without
// alpha, held against readers no one here wrote: netpbm's bmptopnm, Pillow,
// ImageMagick and libwebp's dwebp. Each file is read by the peers that read
// it right; they must agree with one another, and pcxtool must give their
// pixels exactly.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "ImageFiles.h"
#include "PictureColours.h"
#include "TestHost.h"
#include "ToolRunner.h"

namespace {

namespace fs = std::filesystem;
using pcxhost::Rgb;
using toolrunner::pcxtool;
using toolrunner::runProgram;
using toolrunner::RunResult;

const std::string imagemagick = "/usr/bin/convert";
const std::string python = "/usr/bin/python3";
const fs::path CRAFTED = fs::path(PCX_SOURCE_DIR) / "tests" / "fixtures" / "hostile-pictures";

// Pillow's pixels as a PPM file: a picture with alpha laid over white
// (alpha_composite, which rounds as pcxtool does), one without as it is.
const char* pillowOverWhite = R"(import sys
from PIL import Image
im = Image.open(sys.argv[1])
if 'A' in im.getbands():
    im = Image.alpha_composite(Image.new('RGBA', im.size, (255, 255, 255, 255)), im.convert('RGBA'))
im.convert('RGB').save(sys.argv[2], 'PPM')
)";

enum Peer { Netpbm = 1, Pillow = 2, ImageMagick = 4, Dwebp = 8 };

const char* peerName(Peer peer) {
    switch (peer) {
        case Netpbm: return "netpbm";
        case Pillow: return "Pillow";
        case ImageMagick: return "ImageMagick";
        case Dwebp: return "dwebp";
    }
    return "?";
}

// The peer's pixels of file, by way of a PPM file beside it.
std::vector<Rgb> peerPixels(Peer peer, const std::string& file) {
    const std::string ppm = file + "." + peerName(peer) + ".ppm";
    RunResult r;
    switch (peer) {
        case Netpbm:
            r = runProgram("bmptopnm", {file});
            if (r.exitCode == 0) testhost::writeFile(ppm, testhost::Bytes(r.out.begin(), r.out.end()));
            break;
        case Pillow: r = runProgram(python, {"-c", pillowOverWhite, file, ppm}); break;
        case ImageMagick: r = runProgram(imagemagick, {file + "[0]", "-depth", "8", "ppm:" + ppm}); break;
        case Dwebp: r = runProgram("dwebp", {"-quiet", file, "-ppm", "-o", ppm}); break;
    }
    EXPECT_EQ(r.exitCode, 0) << peerName(peer) << " on " << file << ": " << toolrunner::describe(r);
    if (r.exitCode != 0) return {};
    return testhost::colorsOf(pcxhost::readPicture(ppm, 1 << 26));
}

// pcxtool's pixels of file, converted to PPM.
std::vector<Rgb> ourPixels(const std::string& file) {
    const std::string ppm = file + ".pcxtool.ppm";
    const RunResult r = pcxtool({"convert", file, ppm});
    EXPECT_EQ(r.exitCode, 0) << file << ": " << toolrunner::describe(r);
    if (r.exitCode != 0) return {};
    return testhost::colorsOf(pcxhost::readPicture(ppm, 1 << 26));
}

// How the pixels differ, for a readable failure; empty when they do not.
std::string difference(const std::vector<Rgb>& got, const std::vector<Rgb>& want) {
    if (got.size() != want.size())
        return std::to_string(got.size()) + " pixels where " + std::to_string(want.size()) + " were expected";
    size_t count = 0, first = 0;
    for (size_t i = 0; i < got.size(); ++i)
        if (!(got[i] == want[i]) && count++ == 0) first = i;
    if (count == 0) return "";
    const Rgb g = got[first], w = want[first];
    return std::to_string(count) + " pixels differ, the first (" + std::to_string(first) + ") is " +
           std::to_string(g.r) + "," + std::to_string(g.g) + "," + std::to_string(g.b) + " where " +
           std::to_string(w.r) + "," + std::to_string(w.g) + "," + std::to_string(w.b) + " was expected";
}

// The peers named must agree with one another; then pcxtool gives their pixels.
void expectPeersPixels(const std::string& file, int peers) {
    std::vector<Rgb> agreed;
    Peer first = Netpbm;
    for (Peer peer : {Netpbm, Pillow, ImageMagick, Dwebp}) {
        if ((peers & peer) == 0) continue;
        const std::vector<Rgb> pixels = peerPixels(peer, file);
        ASSERT_FALSE(pixels.empty()) << peerName(peer) << " read nothing of " << file;
        if (agreed.empty()) {
            agreed = pixels;
            first = peer;
        } else {
            ASSERT_EQ(difference(pixels, agreed), "")
                << peerName(peer) << " and " << peerName(first) << " disagree on " << file;
        }
    }
    ASSERT_FALSE(agreed.empty());
    EXPECT_EQ(difference(ourPixels(file), agreed), "") << file;
}

bool havePeers(std::initializer_list<const char*> programs) {
    for (const char* p : programs)
        if (!toolrunner::havePeer(p)) return false;
    return runProgram(python, {"-c", "import PIL"}).exitCode == 0;
}

void put16(testhost::Bytes& b, uint32_t v) { b.insert(b.end(), {uint8_t(v), uint8_t(v >> 8)}); }
void put32(testhost::Bytes& b, uint32_t v) { put16(b, v & 0xFFFF), put16(b, v >> 16); }

// A BMP of 16 or 32 bits, 256 pixels wide, written byte by byte: an info
// header of headerSize bytes (40, or 108 for version 4), bit fields when
// masks (red, green, blue) are given, after a 40-byte header or inside a
// longer one, else none (BI_RGB); the pixels' stored values, bottom row first.
testhost::Bytes handMadeBmp(uint16_t bits, uint32_t headerSize, const std::vector<uint32_t>& masks,
                            const std::vector<uint32_t>& values) {
    const uint32_t width = 256, height = uint32_t(values.size()) / width;
    const uint32_t afterHeader = headerSize == 40 && !masks.empty() ? 12 : 0;
    const uint32_t offset = 14 + headerSize + afterHeader, size = offset + uint32_t(values.size()) * bits / 8;
    testhost::Bytes out = {'B', 'M'};
    put32(out, size), put32(out, 0), put32(out, offset);
    put32(out, headerSize), put32(out, width), put32(out, height), put16(out, 1), put16(out, bits);
    put32(out, masks.empty() ? 0 : 3), put32(out, size - offset);
    put32(out, 2835), put32(out, 2835), put32(out, 0), put32(out, 0);
    if (headerSize > 40 || !masks.empty())
        for (size_t i = 0; i < 3; ++i) put32(out, i < masks.size() ? masks[i] : 0);
    if (headerSize > 40) {
        put32(out, 0);  // no alpha
        out.resize(14 + headerSize, 0);
    }
    for (uint32_t v : values) bits == 16 ? put16(out, v) : put32(out, v);
    return out;
}

// Every 16-bit value once, shifted: every value of every field that a
// 16-bit pixel (or the same 16 bits of a 32-bit one) can hold.
std::vector<uint32_t> everyValue(int shift) {
    std::vector<uint32_t> values(65536);
    for (uint32_t v = 0; v < 65536; ++v) values[v] = v << shift;
    return values;
}

// Masks of 16 bits: red of n bits at the top, green of at most as many
// below it, blue of the rest.
std::vector<uint32_t> layout(int n) {
    const int green = std::min(n, 16 - n), blue = 16 - n - green;
    return {((1u << n) - 1) << (16 - n), ((1u << green) - 1) << blue, (1u << blue) - 1};
}

std::vector<uint32_t> shifted(std::vector<uint32_t> masks, int by) {
    for (uint32_t& m : masks) m <<= by;
    return masks;
}

class BmpWebpPeers : public ::testing::Test {
   protected:
    std::string path(const std::string& name) const { return dir.path(name); }
    testhost::TempDir dir;
};

// 16-bit bitmaps of 5-5-5 without bit fields and 5-6-5 with them, and bit
// fields of every width from 1 to 16 bits: a field of n bits scales as
// Pillow and netpbm scale it, value·255/(2^n−1) rounded down (a 5-bit 4 is
// 32, a 6-bit 16 is 64; ImageMagick repeats the bits, 33 and 65, and is
// alone). netpbm reads bit fields from a version-4 header only, Pillow
// only 5-5-5 and 5-6-5 (ImageMagick's own 16-bit bitmaps are version 5;
// its bmp3 ones of 16 bits lack their masks). The same fields in the top half of a 32-bit pixel,
// which netpbm reads as 8-8-8, give what netpbm gives for their 16-bit twin.
TEST_F(BmpWebpPeers, BitFieldsGiveThePixelsPillowAndNetpbmAgreeOn) {
    if (!havePeers({"bmptopnm", "/usr/bin/convert"})) GTEST_SKIP() << "netpbm, ImageMagick or Pillow missing";
    const std::vector<uint32_t> rgb565 = {0xF800, 0x07E0, 0x001F}, rgb555 = {0x7C00, 0x03E0, 0x001F};
    struct Case {
        std::string name;
        testhost::Bytes bytes;  // empty: made by ImageMagick with imArgs
        std::vector<std::string> imArgs;
        int peers;
    };
    std::vector<Case> cases = {
        {"555-without-bit-fields.bmp", handMadeBmp(16, 40, {}, everyValue(0)), {}, Netpbm | Pillow},
        {"565-after-a-40-byte-header.bmp", handMadeBmp(16, 40, rgb565, everyValue(0)), {}, Pillow},
        {"565-in-a-version-4-header.bmp", handMadeBmp(16, 108, rgb565, everyValue(0)), {}, Netpbm | Pillow},
        {"555-in-a-version-4-header.bmp", handMadeBmp(16, 108, rgb555, everyValue(0)), {}, Netpbm | Pillow},
        {"888-in-a-version-4-header.bmp",
         handMadeBmp(32, 108, {0xFF0000, 0xFF00, 0xFF}, everyValue(4)),
         {},
         Netpbm | Pillow},
        {"imagemagick-565.bmp", {}, {"-define", "bmp:subtype=RGB565"}, Netpbm | Pillow},
        {"imagemagick-555.bmp", {}, {"-define", "bmp:subtype=RGB555"}, Netpbm | Pillow},
    };
    for (int n = 1; n <= 16; ++n)
        cases.push_back({"fields-of-" + std::to_string(n) + "-bits.bmp",
                         handMadeBmp(16, 108, layout(n), everyValue(0)),
                         {},
                         Netpbm});
    const std::string colour = path("colour.ppm");
    ASSERT_EQ(
        runProgram(imagemagick, {"-seed", "7", "-size", "97x61", "plasma:fractal", "-depth", "8", colour})
            .exitCode,
        0);
    for (const Case& c : cases) {
        const std::string file = path(c.name);
        if (c.bytes.empty()) {
            std::vector<std::string> args = {colour};
            args.insert(args.end(), c.imArgs.begin(), c.imArgs.end());
            args.push_back(file);
            ASSERT_EQ(runProgram(imagemagick, args).exitCode, 0) << c.name;
        } else {
            testhost::writeFile(file, c.bytes);
        }
        SCOPED_TRACE(c.name);
        expectPeersPixels(file, c.peers);
    }
    for (int n = 1; n <= 16; ++n) {
        SCOPED_TRACE(std::to_string(n) + "-bit fields in 32 bits");
        const std::string twin = path("fields-of-" + std::to_string(n) + "-bits.bmp"),
                          file = path("fields-of-" + std::to_string(n) + "-bits-in-32.bmp");
        testhost::writeFile(file, handMadeBmp(32, 108, shifted(layout(n), 16), everyValue(16)));
        EXPECT_EQ(difference(ourPixels(file), peerPixels(Netpbm, twin)), "");
    }
}

// WebP files with and without alpha (libwebp's has_alpha): one without is
// its colours, whatever alpha libwebp decodes (a palette index past the
// palette's end, alpha 0 in a file that says it has none, an animation's
// bare canvas: libwebp's transparent black is black, as dwebp, ImageMagick
// and Pillow show it); one with alpha is laid over white as Pillow's
// alpha_composite lays it (ImageMagick's flatten rounds otherwise; dwebp's
// PPM drops alpha). The crafted files come from make_webp.py.
TEST_F(BmpWebpPeers, WebpWithAndWithoutAlphaGivesThePixelsThePeersAgreeOn) {
    if (!pcxhost::canRead(pcxhost::FileFormat::Webp)) GTEST_SKIP() << "no WebP in this build";
    if (!havePeers({"cwebp", "dwebp", "/usr/bin/convert"}))
        GTEST_SKIP() << "cwebp, dwebp, ImageMagick or Pillow missing";
    const std::string colour = path("colour.ppm"), alpha = path("alpha.png");
    ASSERT_EQ(
        runProgram(imagemagick, {"-seed", "3", "-size", "97x61", "plasma:fractal", "-depth", "8", colour})
            .exitCode,
        0);
    ASSERT_EQ(runProgram(imagemagick, {colour, "(", "-size", "97x61", "gradient:white-black", ")", "-alpha",
                                       "off", "-compose", "copyopacity", "-composite", alpha})
                  .exitCode,
              0);
    const int opaque = Dwebp | Pillow | ImageMagick;
    struct Case {
        const char* name;
        std::vector<std::string> cwebp;  // empty: a crafted file
        int peers;
    } cases[] = {
        {"lossless.webp", {"-lossless", colour}, opaque},
        {"lossy.webp", {"-q", "90", colour}, opaque},
        {"lossless-alpha.webp", {"-lossless", "-exact", alpha}, Pillow},
        {"lossy-alpha.webp", {"-q", "90", alpha}, Pillow},
        {"webp-vp8l-palette-index-out-of-range.webp", {}, opaque},
        {"webp-vp8l-alpha-0-without-alpha.webp", {}, opaque},
        {"webp-vp8l-alpha-0-with-alpha.webp", {}, Pillow},
        {"webp-animation-without-alpha-frame-short-of-canvas.webp", {}, Pillow | ImageMagick},
        {"webp-animation-with-alpha-frame-short-of-canvas.webp", {}, Pillow},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = path(c.name);
        if (c.cwebp.empty()) {
            fs::copy_file(CRAFTED / c.name, file);
        } else {
            std::vector<std::string> args = {"-quiet"};
            args.insert(args.end(), c.cwebp.begin(), c.cwebp.end());
            args.insert(args.end(), {"-o", file});
            ASSERT_EQ(runProgram("cwebp", args).exitCode, 0);
        }
        expectPeersPixels(file, c.peers);
    }
}

}  // namespace
