// PNG files pcxtool writes, decoded by every PNG reader on the machine:
// libpng (through netpbm's pngtopnm), Pillow, ImageMagick and libvips. The
// pages are large enough to be compressed in several stripes on several
// threads, and mix noise with flat areas, so that both ways of compressing a
// stripe occur in one file; each decoder must give back the picture saved.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "ImageFiles.h"
#include "TestHost.h"
#include "ToolRunner.h"

namespace {

using pcxhost::Picture;
using pcxhost::Rgb;
using toolrunner::pcxtool;
using toolrunner::runProgram;
using toolrunner::RunResult;

const std::string imagemagick = "/usr/bin/convert";
const std::string python = "/usr/bin/python3";

std::vector<Rgb> colorsOf(const std::string& file) {
    Picture p = pcxhost::readPicture(file, 1 << 26);
    std::vector<Rgb> colors;
    colors.reserve(size_t(p.width) * size_t(p.height));
    for (int32_t y = 0; y < p.height; ++y)
        for (int32_t x = 0; x < p.width; ++x) colors.push_back(p.colorAt(x, y));
    return colors;
}

std::string difference(const std::vector<Rgb>& got, const std::vector<Rgb>& want) {
    if (got.size() != want.size())
        return std::to_string(got.size()) + " pixels where " + std::to_string(want.size()) + " were expected";
    size_t count = 0, first = 0;
    for (size_t i = 0; i < got.size(); ++i)
        if (!(got[i] == want[i]) && count++ == 0) first = i;
    return count == 0 ? "" : std::to_string(count) + " pixels differ, the first at " + std::to_string(first);
}

// Checks the file's structure with Python's zlib, independently of any PNG
// library: every chunk's CRC, one zlib stream over the IDAT chunks that ends
// with its Adler-32 and nothing after it, and exactly the bytes the rows need;
// then writes the pixels as PPM through Pillow.
const char* pillowDecode = R"(import struct, sys, zlib
from PIL import Image
data = open(sys.argv[1], 'rb').read()
assert data[:8] == b'\x89PNG\r\n\x1a\n', 'no PNG signature'
pos, idat, header = 8, b'', None
while pos < len(data):
    length, kind = struct.unpack('>I4s', data[pos:pos + 8])
    body = data[pos + 8:pos + 8 + length]
    crc, = struct.unpack('>I', data[pos + 8 + length:pos + 12 + length])
    assert zlib.crc32(kind + body) == crc, 'bad CRC in ' + kind.decode()
    if kind == b'IHDR': header = struct.unpack('>IIBBBBB', body)
    if kind == b'IDAT': idat += body
    pos += 12 + length
    if kind == b'IEND': break
assert pos == len(data), 'bytes after IEND'
width, height, depth, colour = header[:4]
samples = {0: 1, 2: 3, 3: 1}[colour]
stream = zlib.decompressobj()
rows = stream.decompress(idat)
assert stream.eof and stream.unused_data == b'', 'the zlib stream does not end where the data does'
assert len(rows) == height * (1 + (width * samples * depth + 7) // 8), 'wrong amount of image data'
Image.open(sys.argv[1]).convert('RGB').save(sys.argv[2])
)";

struct Decoder {
    const char* name;
    std::function<bool()> available;
    std::function<RunResult(const std::string& png, const std::string& pnm)> decode;
};

RunResult savedOutput(RunResult result, const std::string& file) {
    if (result.exitCode == 0)
        testhost::writeFile(file, testhost::Bytes(result.out.begin(), result.out.end()));
    return result;
}

const Decoder decoders[] = {
    {"libpng", [] { return toolrunner::havePeer("pngtopnm"); },
     [](const std::string& png, const std::string& pnm) {
         return savedOutput(runProgram("pngtopnm", {png}), pnm);
     }},
    {"Pillow",
     [] {
         return toolrunner::havePeer(python) && runProgram(python, {"-c", "import PIL"}).exitCode == 0;
     },
     [](const std::string& png, const std::string& pnm) {
         return runProgram(python, {"-c", pillowDecode, png, pnm});
     }},
    {"ImageMagick", [] { return toolrunner::havePeer(imagemagick); },
     [](const std::string& png, const std::string& pnm) {
         return runProgram(imagemagick, {png, "-depth", "8", "ppm:" + pnm});
     }},
    {"libvips", [] { return toolrunner::havePeer("vips"); },
     [](const std::string& png, const std::string& pnm) {
         return runProgram("vips", {"copy", png, pnm});
     }},
};

// The pages, drawn here with fixed seeds: each one a PNM source, the depth
// it is saved at as PCX, and the PNG levels it is written with.
struct Page {
    const char* name;
    std::function<std::string(std::mt19937&)> draw;  // the PNM file's bytes
    const char* depth;
    std::vector<std::string> levels;  // "" for the default
};

std::string pnmHeader(const char* magic, int width, int height, bool maxval) {
    return std::string(magic) + "\n" + std::to_string(width) + " " + std::to_string(height) + "\n" +
           (maxval ? "255\n" : "");
}

// A photo's noise in the top half, flat bands and a gradient below.
std::string drawPhoto(std::mt19937& random) {
    const int width = 1201, height = 500;
    std::string out = pnmHeader("P6", width, height, true);
    std::uniform_int_distribution<int> noise(-12, 12);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            int r = x * 255 / width, g = y * 255 / height, b = (x / 40 % 2) * 200;
            if (y < height / 2) r += noise(random), g += noise(random), b = 128 + noise(random) * 4;
            for (int v : {r, g, b}) out += char(std::clamp(v, 0, 255));
        }
    return out;
}

// 200 colours in flat boxes and lines of text-like dots, as a screenshot.
std::string drawScreen(std::mt19937& random) {
    const int width = 1603, height = 900;
    std::string out = pnmHeader("P6", width, height, true);
    std::vector<Rgb> colors;
    for (int i = 0; i < 200; ++i)
        colors.push_back(Rgb{uint8_t(random()), uint8_t(random()), uint8_t(random())});
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            size_t index = size_t((x / 97) * 7 + (y / 61) * 13) % 150;
            if (y % 12 < 8 && x % 9 < 5 && (x * 31 + y * 17) % 7 < 3) index = 150 + size_t(random() % 50);
            out += char(colors[index].r), out += char(colors[index].g), out += char(colors[index].b);
        }
    return out;
}

// A scanned page: black specks and lines of text on white, odd width.
std::string drawScan(std::mt19937& random) {
    const int width = 2001, height = 2800;
    std::string out = pnmHeader("P4", width, height, false);
    const size_t rowBytes = (width + 7) / 8;
    for (int y = 0; y < height; ++y) {
        std::string row(rowBytes, '\0');
        for (int x = 0; x < width; ++x) {
            const bool text = y % 40 < 22 && x % 14 < 9 && random() % 3 == 0;
            if (text || random() % 2000 == 0)
                row[size_t(x) / 8] = char(row[size_t(x) / 8] | (0x80 >> (x % 8)));
        }
        out += row;
    }
    return out;
}

// Sixteen colours in bands and circles, as a poster.
std::string drawPoster(std::mt19937& random) {
    const int width = 1999, height = 1100;
    std::string out = pnmHeader("P6", width, height, true);
    std::vector<Rgb> colors;
    for (int i = 0; i < 16; ++i)
        colors.push_back(Rgb{uint8_t(random()), uint8_t(random()), uint8_t(random())});
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const int dx = x - 1000, dy = y - 550;
            const size_t index = size_t((dx * dx + dy * dy) / 9000 + (x / 300)) % 16;
            out += char(colors[index].r), out += char(colors[index].g), out += char(colors[index].b);
        }
    return out;
}

std::string drawGrey(std::mt19937& random) {
    const int width = 1001, height = 700;
    std::string out = pnmHeader("P5", width, height, true);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) out += char((x + y) / 7 % 256 ^ (y > 350 ? int(random() % 8) : 0));
    return out;
}

const Page pages[] = {
    {"photo", drawPhoto, "24", {"", "0", "1", "9"}},
    {"screen", drawScreen, "8", {"", "9"}},
    {"scan", drawScan, "1", {"", "1"}},
    {"poster", drawPoster, "4", {""}},
    {"grey", drawGrey, "8", {""}},
};

class PngPeers : public ::testing::TestWithParam<Decoder> {
   protected:
    void SetUp() override {
        if (!GetParam().available()) GTEST_SKIP() << GetParam().name << " is not installed";
    }
    testhost::TempDir dir;
};

TEST_P(PngPeers, DecodeEveryPageToThePictureSaved) {
    std::mt19937 random(14);
    for (const Page& page : pages) {
        const std::string ext = std::string(page.depth) == "1"     ? ".pbm"
                                : page.name == std::string("grey") ? ".pgm"
                                                                   : ".ppm";
        const std::string source = dir.path(std::string(page.name) + ext);
        const std::string bytes = page.draw(random);
        testhost::writeFile(source, testhost::Bytes(bytes.begin(), bytes.end()));
        const std::string pcx = dir.path(std::string(page.name) + ".pcx");
        RunResult saved = pcxtool({"convert", source, pcx, "--depth", page.depth});
        ASSERT_EQ(saved.exitCode, 0) << saved.err;
        const std::vector<Rgb> want = colorsOf(source);
        for (const std::string& level : page.levels) {
            const std::string png = dir.path(std::string(page.name) + "-" + level + ".png");
            std::vector<std::string> args{"convert", pcx, png};
            if (!level.empty()) args.insert(args.end(), {"--png-level", level});
            RunResult written = pcxtool(args);
            ASSERT_EQ(written.exitCode, 0) << written.err;
            const std::string pnm = png + ".pnm";
            RunResult decoded = GetParam().decode(png, pnm);
            ASSERT_EQ(decoded.exitCode, 0) << GetParam().name << " cannot read " << page.name << " at level '"
                                           << level << "': " << decoded.err;
            EXPECT_EQ(difference(colorsOf(pnm), want), "")
                << GetParam().name << ", " << page.name << " at level '" << level << "'";
        }
    }
}

std::string decoderName(const ::testing::TestParamInfo<Decoder>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Decoders, PngPeers, ::testing::ValuesIn(decoders), decoderName);

}  // namespace
