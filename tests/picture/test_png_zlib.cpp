// The PNG code of the Windows build (PngFiles_zlib.cpp) held against libpng:
// libpng decodes what it writes to the same pixels, and it reads what libpng
// and ImageMagick write as libpng does (alpha over white, 16-bit samples
// scaled to 8 bits).
#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <cmath>
#include <cstdio>
#include <random>

#include "ImageFiles.h"
#include "PictureColours.h"
#include "PictureError.h"
#include "TestHost.h"

namespace {

using pcxhost::FileFormat;
using pcxhost::Picture;
using pcxhost::PixelKind;
using pcxhost::Rgb;

// Tests that need this program ask haveTool() for it first and are skipped without it.
const char* const IMAGEMAGICK = "/usr/bin/convert";

using testhost::colorsOf;

// What libpng decodes a file to, as RGB laid over white; the resolution in
// dots per inch when the file has one.
struct Decoded {
    uint32_t width = 0, height = 0;
    // As stored in the file, not as decoded: the colours below are 8-bit RGB whatever these say.
    int bitDepth = 0, colorType = 0;
    std::vector<Rgb> colors;
    // Both stay 0 when the file has no pHYs chunk or its unit is not the metre.
    int32_t xDpi = 0, yDpi = 0;
};

// Returns false when the file cannot be opened or libpng reports an error; out may then be partly
// filled and must not be used.
bool decodeWithLibpng(const std::string& path, Decoded& out) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // Declared ahead of setjmp so that a jump back from libpng does not skip the destructors of
    // vectors created after it.
    std::vector<uint8_t> pixels;
    std::vector<png_bytep> rows;
    // An error in any libpng call below lands here with a non-zero value, so this branch has to
    // give back both the libpng structs and the file.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        std::fclose(f);
        return false;
    }
    png_init_io(png, f);
    png_read_info(png, info);
    // Size, depth and colour type are taken before the conversions are applied, since
    // png_read_update_info makes info describe the converted rows instead.
    out.width = png_get_image_width(png, info);
    out.height = png_get_image_height(png, info);
    out.bitDepth = png_get_bit_depth(png, info);
    out.colorType = png_get_color_type(png, info);
    png_uint_32 xPpm = 0, yPpm = 0;
    int unit = 0;
    if (png_get_pHYs(png, info, &xPpm, &yPpm, &unit) && unit == PNG_RESOLUTION_METER) {
        // Pixels per metre times 0.0254 gives dots per inch: 11811 gives 299.9994, which rounds to
        // 300; cutting off the fraction would give 299.
        out.xDpi = int32_t(std::lround(xPpm * 0.0254));
        out.yDpi = int32_t(std::lround(yPpm * 0.0254));
    }
    // The conversions bring every kind of file to four bytes per pixel: palettes and low-depth
    // greys expand to 8 bits, a tRNS chunk becomes alpha, 16-bit samples are scaled down, grey is
    // tripled to RGB, and files without alpha get 0xFF. The buffer size and row pointers below
    // rely on that.
    png_set_expand(png);
    png_set_scale_16(png);
    png_set_gray_to_rgb(png);
    png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    pixels.resize(size_t(out.width) * out.height * 4);
    // The row pointers point into pixels, so it must keep its size from here until the image is
    // read.
    for (uint32_t y = 0; y < out.height; ++y) rows.push_back(pixels.data() + size_t(y) * out.width * 4);
    png_read_image(png, rows.data());
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(f);
    // Lays a sample over white: alpha 255 keeps it and alpha 0 gives 255. A value of 100 at alpha
    // 51 gives (5100 + 52020) / 255 = 224.
    auto over = [](int v, int a) { return uint8_t(std::lround((v * a + 255.0 * (255 - a)) / 255.0)); };
    for (size_t i = 0; i < pixels.size(); i += 4)
        out.colors.push_back(Rgb{over(pixels[i], pixels[i + 3]), over(pixels[i + 1], pixels[i + 3]),
                                 over(pixels[i + 2], pixels[i + 3])});
    return true;
}

// Writes a PNG with libpng; samples are given as 16-bit values for 16-bit files.
struct PngLayout {
    const char* what;
    uint32_t width, height;
    int bitDepth, colorType;
    bool interlaced;
    int paletteSize;  // palette files
    // For a palette file this writes an alpha table, for plain grey and RGB a single key colour;
    // the layouts with an alpha channel leave it false.
    bool transparency;
};

// The same layout and seed give the same samples. A failed ASSERT or FAIL leaves only this
// function, so the caller goes on to its next step.
void writeWithLibpng(const std::string& path, const PngLayout& layout, uint32_t seed) {
    std::mt19937 random(seed);
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(f);
        FAIL() << layout.what << ": libpng failed";
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, layout.width, layout.height, layout.bitDepth, layout.colorType,
                 layout.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    std::vector<png_color> palette;
    std::vector<png_byte> paletteAlpha;
    for (int i = 0; i < layout.paletteSize; ++i) {
        palette.push_back(png_color{png_byte(random()), png_byte(random()), png_byte(random())});
        // Entries 0, 3, 6 and so on get a random alpha, the others are opaque.
        paletteAlpha.push_back(png_byte(i % 3 == 0 ? random() : 255));
    }
    if (layout.colorType == PNG_COLOR_TYPE_PALETTE) {
        png_set_PLTE(png, info, palette.data(), int(palette.size()));
        if (layout.transparency)
            png_set_tRNS(png, info, paletteAlpha.data(), int(paletteAlpha.size()), nullptr);
    } else if (layout.transparency) {
        png_color_16 key{};
        // Grey files use the gray member and RGB files the three others. The sample loop below
        // writes these same values, so that some pixels do match the key.
        key.gray = 1;
        key.red = 1, key.green = 2, key.blue = 3;
        png_set_tRNS(png, info, nullptr, 0, &key);
    }
    png_set_pHYs(png, info, 11811, 7874, PNG_RESOLUTION_METER);  // 300 x 200 dpi
    png_write_info(png, info);
    const int channels = layout.colorType == PNG_COLOR_TYPE_RGB          ? 3
                         : layout.colorType == PNG_COLOR_TYPE_RGB_ALPHA  ? 4
                         : layout.colorType == PNG_COLOR_TYPE_GRAY_ALPHA ? 2
                                                                         : 1;
    // Rows are rounded up to whole bytes: 37 pixels of 1 bit take (37 + 7) / 8 = 5 bytes.
    const size_t rowBytes = (size_t(layout.width) * channels * layout.bitDepth + 7) / 8;
    std::vector<uint8_t> data(rowBytes * layout.height);
    // The largest sample allowed. Palette indices must stay inside the palette, so 11 colours at 4
    // bits stop at 10 and not at 15.
    const uint32_t top = layout.colorType == PNG_COLOR_TYPE_PALETTE ? uint32_t(layout.paletteSize - 1)
                                                                    : (1u << layout.bitDepth) - 1u;
    // Samples: random, with runs of the key colour and of zero alpha.
    size_t sample = 0;
    for (uint32_t y = 0; y < layout.height; ++y) {
        for (size_t s = 0; s < size_t(layout.width) * channels; ++s, ++sample) {
            uint32_t v = random() % (top + 1);
            // Rows 1, 5, 9 and so on hold one repeated value: 1, 2, 3 across the channels of an
            // RGB pixel, and 1 for other kinds. Random samples alone would hardly ever hit an RGB
            // key.
            if (layout.transparency && y % 4 == 1) v = layout.colorType == PNG_COLOR_TYPE_RGB ? 1 + s % 3 : 1;
            if (layout.bitDepth == 16) {
                // PNG stores 16-bit samples with the high byte first: 0x1234 becomes 0x12, 0x34.
                data[y * rowBytes + 2 * s] = uint8_t(v >> 8);
                data[y * rowBytes + 2 * s + 1] = uint8_t(v);
            } else if (layout.bitDepth == 8) {
                data[y * rowBytes + s] = uint8_t(v);
            } else {
                const size_t bit = s * size_t(layout.bitDepth);
                // Packed samples fill a byte from its high bits down. At 2 bits, sample 5 starts
                // at bit 10, so it goes to byte 1 shifted left by 8 - 2 - 2 = 4. The OR needs data
                // to start as zeros.
                data[y * rowBytes + bit / 8] |= uint8_t(v << (8 - layout.bitDepth - bit % 8));
            }
        }
    }
    std::vector<png_bytep> rows;
    for (uint32_t y = 0; y < layout.height; ++y) rows.push_back(data.data() + y * rowBytes);
    // Takes the whole image at once and goes through the interlace passes itself, so both kinds of
    // layout share this call.
    png_write_image(png, rows.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
}

// Compares size, resolution and colours of one file as readPicture and libpng see them; libpng's
// answer is the reference.
void expectReadAsLibpngDoes(const std::string& file, const std::string& what) {
    Decoded want;
    ASSERT_TRUE(decodeWithLibpng(file, want)) << what;
    Picture got = pcxhost::readPicture(file, 1 << 24);
    EXPECT_EQ(uint32_t(got.width), want.width) << what;
    EXPECT_EQ(uint32_t(got.height), want.height) << what;
    EXPECT_EQ(got.xDpi, want.xDpi) << what;
    EXPECT_EQ(got.yDpi, want.yDpi) << what;
    std::vector<Rgb> colors = colorsOf(got);
    // The loop below indexes both lists by one counter, so it may only run when their lengths
    // match.
    ASSERT_EQ(colors.size(), want.colors.size()) << what;
    // Reporting stops after five wrong pixels, so that one broken row does not flood the output.
    size_t wrong = 0;
    for (size_t i = 0; i < colors.size() && wrong < 5; ++i)
        if (!(colors[i] == want.colors[i])) {
            ++wrong;
            ADD_FAILURE() << what << ": pixel " << i << " is " << int(colors[i].r) << "," << int(colors[i].g)
                          << "," << int(colors[i].b) << ", libpng gives " << int(want.colors[i].r) << ","
                          << int(want.colors[i].g) << "," << int(want.colors[i].b);
        }
}

TEST(ZlibPng, ReadsEveryKindLibpngWritesAsLibpngDoes) {
    testhost::TempDir dir;
    // Many widths leave the last byte of a row partly filled, such as 37 at 1 bit or 19 at 2 bits.
    // The one-pixel and three by two images leave some interlace passes without any pixels, which
    // a reader has to step over.
    const PngLayout layouts[] = {
        {"grey 1 bit", 37, 9, 1, PNG_COLOR_TYPE_GRAY, false, 0, false},
        {"grey 2 bits, interlaced", 19, 11, 2, PNG_COLOR_TYPE_GRAY, true, 0, false},
        {"grey 4 bits", 13, 7, 4, PNG_COLOR_TYPE_GRAY, false, 0, false},
        {"grey 8 bits with a key", 33, 17, 8, PNG_COLOR_TYPE_GRAY, false, 0, true},
        {"grey 16 bits, interlaced", 29, 23, 16, PNG_COLOR_TYPE_GRAY, true, 0, false},
        {"grey and alpha 8 bits", 21, 8, 8, PNG_COLOR_TYPE_GRAY_ALPHA, false, 0, false},
        {"grey and alpha 16 bits", 21, 8, 16, PNG_COLOR_TYPE_GRAY_ALPHA, true, 0, false},
        {"palette 1 bit", 45, 5, 1, PNG_COLOR_TYPE_PALETTE, false, 2, false},
        {"palette 2 bits with alpha", 15, 6, 2, PNG_COLOR_TYPE_PALETTE, false, 4, true},
        {"palette 4 bits, interlaced", 17, 13, 4, PNG_COLOR_TYPE_PALETTE, true, 11, false},
        {"palette 8 bits with alpha", 64, 31, 8, PNG_COLOR_TYPE_PALETTE, false, 256, true},
        {"RGB 8 bits with a key", 67, 41, 8, PNG_COLOR_TYPE_RGB, false, 0, true},
        {"RGB 8 bits, interlaced", 9, 9, 8, PNG_COLOR_TYPE_RGB, true, 0, false},
        {"RGB 16 bits", 40, 12, 16, PNG_COLOR_TYPE_RGB, false, 0, false},
        {"RGBA 8 bits, interlaced", 31, 19, 8, PNG_COLOR_TYPE_RGB_ALPHA, true, 0, false},
        {"RGBA 16 bits", 25, 10, 16, PNG_COLOR_TYPE_RGB_ALPHA, false, 0, false},
        {"one pixel, interlaced", 1, 1, 8, PNG_COLOR_TYPE_RGB, true, 0, false},
        {"three by two, interlaced", 3, 2, 4, PNG_COLOR_TYPE_GRAY, true, 0, false},
    };
    uint32_t seed = 1;
    for (const PngLayout& layout : layouts) {
        // Each layout overwrites the same file, and its own seed gives it samples of its own that
        // repeat from run to run.
        const std::string file = dir.path("libpng.png");
        writeWithLibpng(file, layout, seed++);
        expectReadAsLibpngDoes(file, layout.what);
    }
}

TEST(ZlibPng, ScalesEverySixteenBitSampleAsLibpngDoes) {
    testhost::TempDir dir;
    const std::string file = dir.path("every.png");
    std::FILE* f = std::fopen(file.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(f);
        FAIL() << "libpng failed";
    }
    png_init_io(png, f);
    // 256 x 256 pixels are 65536, one for each value a 16-bit sample can have.
    png_set_IHDR(png, info, 256, 256, 16, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    std::vector<uint8_t> row(512);
    for (int y = 0; y < 256; ++y) {
        // The row number is the high byte and the column the low one, so pixel (x, y) has the
        // value 256 * y + x. Values such as 0x00FF tell scaling from cutting: scaled to 8 bits it
        // rounds to 1, while dropping the low byte gives 0.
        for (int x = 0; x < 256; ++x) row[2 * x] = uint8_t(y), row[2 * x + 1] = uint8_t(x);
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
    // No pHYs chunk was written, so this also checks that a file without a resolution reads as 0 x
    // 0 dpi.
    expectReadAsLibpngDoes(file, "every 16-bit grey");
}

// Makes a repeatable test picture. An Indexed one needs a palette that is not empty, since its
// size is the divisor that brings the random bytes into range.
Picture pictureOf(PixelKind kind, int32_t width, int32_t height, std::vector<Rgb> palette, uint32_t seed) {
    std::mt19937 random(seed);
    Picture p;
    p.width = width;
    p.height = height;
    p.kind = kind;
    p.palette = std::move(palette);
    p.xDpi = 150;
    p.yDpi = 75;
    // Has to come after the size and kind are set, as the room needed depends on them.
    p.allocate();
    // Random bytes go everywhere first; the upper height / 2 rows are then overwritten with a
    // ramp, or with index 0 for Indexed pictures. A picture of one row therefore stays random.
    for (uint8_t& v : p.pixels) v = uint8_t(random());
    if (kind == PixelKind::Indexed)
        for (uint8_t& v : p.pixels) v = uint8_t(v % p.palette.size());
    // Smooth rows too, where the row filters other than None pay.
    for (int32_t y = 0; y < height / 2; ++y)
        for (size_t i = 0; i < p.rowBytes(); ++i)
            p.row(y)[i] = uint8_t(kind == PixelKind::Indexed ? 0 : i + y);
    return p;
}

std::vector<Rgb> greyLevels(int count) {
    std::vector<Rgb> levels;
    for (int i = 0; i < count; ++i) {
        // Spreads the levels evenly from 0 to 255: four give 0, 85, 170, 255, and sixteen go up in
        // steps of 17. These are the values PNG gives 2-bit and 4-bit grey samples, so such a
        // palette can be stored as plain grey. A count below 2 would divide by zero.
        uint8_t v = uint8_t(255 * i / (count - 1));
        levels.push_back(Rgb{v, v, v});
    }
    return levels;
}

TEST(ZlibPng, WritesWhatLibpngDecodesToTheSamePixels) {
    testhost::TempDir dir;
    std::mt19937 random(7);
    std::vector<Rgb> colors;
    for (int i = 0; i < 256; ++i)
        colors.push_back(Rgb{uint8_t(random()), uint8_t(random()), uint8_t(random())});
    struct Case {
        const char* what;
        Picture picture;
        // The depth and type the writer has to choose: the smallest depth that holds the palette,
        // so 2 colours take 1 bit, 3 take 2 and 11 take 4, and grey instead of a palette when the
        // entries are even grey levels.
        int bitDepth, colorType;
    } cases[] = {
        {"black and white", pictureOf(PixelKind::Indexed, 37, 9, greyLevels(2), 1), 1, PNG_COLOR_TYPE_GRAY},
        {"four greys", pictureOf(PixelKind::Indexed, 19, 11, greyLevels(4), 2), 2, PNG_COLOR_TYPE_GRAY},
        {"sixteen greys", pictureOf(PixelKind::Indexed, 13, 7, greyLevels(16), 3), 4, PNG_COLOR_TYPE_GRAY},
        {"grey", pictureOf(PixelKind::Grey, 67, 41, {}, 4), 8, PNG_COLOR_TYPE_GRAY},
        {"two colours", pictureOf(PixelKind::Indexed, 45, 5, {colors.begin(), colors.begin() + 2}, 5), 1,
         PNG_COLOR_TYPE_PALETTE},
        {"three colours", pictureOf(PixelKind::Indexed, 15, 6, {colors.begin(), colors.begin() + 3}, 6), 2,
         PNG_COLOR_TYPE_PALETTE},
        {"eleven colours", pictureOf(PixelKind::Indexed, 17, 13, {colors.begin(), colors.begin() + 11}, 7), 4,
         PNG_COLOR_TYPE_PALETTE},
        {"256 colours", pictureOf(PixelKind::Indexed, 64, 31, colors, 8), 8, PNG_COLOR_TYPE_PALETTE},
        {"RGB", pictureOf(PixelKind::Rgb, 131, 57, {}, 9), 8, PNG_COLOR_TYPE_RGB},
        {"one RGB pixel", pictureOf(PixelKind::Rgb, 1, 1, {}, 10), 8, PNG_COLOR_TYPE_RGB},
    };
    for (const Case& c : cases) {
        const std::string file = dir.path("zlib.png");
        pcxhost::writePicture(file, FileFormat::Png, c.picture);
        Decoded got;
        // Stops the whole test at a file libpng rejects, since got would then hold nothing worth
        // comparing.
        ASSERT_TRUE(decodeWithLibpng(file, got)) << c.what << ": libpng cannot read it";
        EXPECT_EQ(got.bitDepth, c.bitDepth) << c.what;
        EXPECT_EQ(got.colorType, c.colorType) << c.what;
        // PNG keeps whole pixels per metre, so the value makes a round trip: 150 dpi is about
        // 5905.5 per metre, and either neighbour comes back as 150 after rounding.
        EXPECT_EQ(got.xDpi, 150) << c.what;
        EXPECT_EQ(got.yDpi, 75) << c.what;
        EXPECT_EQ(got.width, uint32_t(c.picture.width)) << c.what;
        EXPECT_EQ(got.height, uint32_t(c.picture.height)) << c.what;
        // Compares colours rather than stored bytes, so a palette picture written as grey still
        // has to match.
        EXPECT_EQ(got.colors, colorsOf(c.picture)) << c.what;
    }
}

TEST(ZlibPng, ReadsWhatImageMagickWritesAsLibpngDoes) {
    if (!testhost::haveTool(IMAGEMAGICK)) GTEST_SKIP() << "ImageMagick is not installed";
    testhost::TempDir dir;
    // A source with smooth gradients and noise, as PPM.
    const int width = 53, height = 29;
    std::mt19937 random(11);
    std::string ppm = "P6 " + std::to_string(width) + " " + std::to_string(height) + " 255\n";
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // The gradients stay within a byte: x * 4 reaches 208, y * 8 reaches 224, and (x + y)
            // * 2 reaches 130 in the upper half. Below that the third sample is noise.
            ppm += char(x * 4);
            ppm += char(y * 8);
            ppm += char(y < height / 2 ? (x + y) * 2 : int(random() % 256));
        }
    const std::string source = dir.path("source.ppm");
    testhost::writeFile(source, testhost::Bytes(ppm.begin(), ppm.end()));
    // Each case names the kind of file ImageMagick makes of it.
    const struct {
        const char* what;
        // The cases of 16 bits multiply by 1.001 because an 8-bit sample widened to 16 bits has
        // two equal bytes, which hides scaling errors. 200 widens to 0xC8C8 and becomes about
        // 0xC8FB.
        const char* options;
        int bitDepth, colorType;
    } cases[] = {
        {"RGB", "-define png:color-type=2", 8, PNG_COLOR_TYPE_RGB},
        {"RGB, 16 bits", "-evaluate multiply 1.001 -depth 16 -define png:color-type=2", 16,
         PNG_COLOR_TYPE_RGB},
        {"RGB, interlaced", "-interlace PNG -define png:color-type=2", 8, PNG_COLOR_TYPE_RGB},
        {"RGB with alpha", "-alpha set -channel A -fx 'i/w' +channel -define png:color-type=6", 8,
         PNG_COLOR_TYPE_RGB_ALPHA},
        {"RGB with alpha, 16 bits",
         "-evaluate multiply 1.001 -alpha set -channel A -fx 'j/h' +channel -depth 16 -define "
         "png:color-type=6",
         16, PNG_COLOR_TYPE_RGB_ALPHA},
        {"palette", "-colors 200 -define png:color-type=3", 8, PNG_COLOR_TYPE_PALETTE},
        {"palette of 3 colours", "-colors 3 -define png:color-type=3", 2, PNG_COLOR_TYPE_PALETTE},
        {"grey", "-colorspace Gray -define png:color-type=0", 8, PNG_COLOR_TYPE_GRAY},
        {"grey of 4 bits", "-colorspace Gray -depth 4 -define png:color-type=0 -define png:bit-depth=4", 4,
         PNG_COLOR_TYPE_GRAY},
        {"grey of 16 bits", "-colorspace Gray -evaluate multiply 1.001 -depth 16 -define png:color-type=0",
         16, PNG_COLOR_TYPE_GRAY},
        {"grey with alpha",
         "-colorspace Gray -alpha set -channel A -fx 'i/w' +channel -define png:color-type=4", 8,
         PNG_COLOR_TYPE_GRAY_ALPHA},
        {"black and white", "-monochrome", 1, PNG_COLOR_TYPE_GRAY},
    };
    for (const auto& c : cases) {
        const std::string file = dir.path("magick.png");
        // All cases share one output name, so going on after a failed run could check the file
        // left by the case before.
        ASSERT_EQ(testhost::run(std::string(IMAGEMAGICK) + " " + source + " " + c.options + " " + file), 0)
            << c.what;
        testhost::Bytes bytes = testhost::readFile(file);
        // The signature takes 8 bytes, the chunk length and type 8 more, and width and height
        // another 8, which puts the depth at 24 and the colour type at 25.
        ASSERT_GT(bytes.size(), 26u) << c.what;
        EXPECT_EQ(bytes[24], c.bitDepth) << c.what;  // IHDR: bit depth, then colour type
        EXPECT_EQ(bytes[25], c.colorType) << c.what;
        expectReadAsLibpngDoes(file, c.what);
    }
}

// A header that claims more rows than its image data can inflate to is
// refused before the rows take memory (deflate codes at most 258 bytes in
// two bits): once 128 MiB were taken for a file of a hundred bytes.
TEST(ZlibPng, AHeaderTooLargeForItsImageDataIsRefusedBeforeTheRowsTakeMemory) {
    testhost::TempDir dir;
    // Appends one PNG chunk: length, type, data and checksum. The length counts the data alone,
    // while the checksum covers the type and the data, hence the joined body.
    auto chunk = [](testhost::Bytes& out, const char* type, const testhost::Bytes& data) {
        // Writes the length high byte first: 13 becomes 0, 0, 0, 13.
        for (int k = 3; k >= 0; --k) out.push_back(uint8_t(data.size() >> (8 * k)));
        testhost::Bytes body(type, type + 4);
        body.insert(body.end(), data.begin(), data.end());
        out.insert(out.end(), body.begin(), body.end());
        // A correct checksum matters here: with a wrong one the file could be refused for that,
        // and the size check would go untested.
        const uint32_t crc = uint32_t(crc32(0, body.data(), uInt(body.size())));
        for (int k = 3; k >= 0; --k) out.push_back(uint8_t(crc >> (8 * k)));
    };
    testhost::Bytes file = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    // Each row needs 4096 * 8 bytes and a filter byte, 32769 in all, so the image claims 134221824
    // bytes. The 8 bytes of image data below are 64 bits, which at 258 bytes for two bits give at
    // most 8256.
    chunk(file, "IHDR", {0, 0, 0x10, 0, 0, 0, 0x10, 0, 16, 6, 0, 0, 0});  // 4096 x 4096, RGBA of 16 bits
    chunk(file, "IDAT", {0x78, 0x9C, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01});
    chunk(file, "IEND", {});
    const std::string path = dir.path("claims.png");
    testhost::writeFile(path, file);
    try {
        pcxhost::readPicture(path, 1 << 30);
        // Coming back from readPicture at all is a failure; an exception of another type is not
        // caught below and fails the test as well.
        ADD_FAILURE() << "read";
    } catch (const pcxhost::PictureError& error) {
        // The message is checked too, so that a refusal for some other reason does not pass.
        EXPECT_NE(std::string(error.what()).find("too short for 4096 x 4096"), std::string::npos)
            << error.what();
    }
}

}  // namespace
