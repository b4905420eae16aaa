// PNG and PNM pictures: every common kind reads as the colours it holds
// (alpha over white, samples scaled to 8 bits), and what the host writes
// reads back unchanged.
#include <gtest/gtest.h>
#include <png.h>

#include <cstdio>
#include <functional>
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

// Copies by the length of the string, not up to a zero byte: several binary cases have zeros among
// their samples.
void writeText(const std::string& path, const std::string& text) {
    testhost::writeFile(path, testhost::Bytes(text.begin(), text.end()));
}

using testhost::colorsOf;

// In the two-entry palettes below K stands at index 0 and W at index 1, the order on which the
// expected PBM bits rest.
const Rgb K{0, 0, 0}, W{255, 255, 255};

// In PBM a 1 is black, in PAM it is white, so the same bits must read as opposite colours. Samples
// are scaled by their maxval: 15 of 15 becomes 255, and 0x8000 of 65535 is 127.502, rounded to
// 128. Alpha is laid over white, so black at alpha 128 leaves 255 - 128 = 127, and a pixel of
// alpha 0 is white whatever its colour.
TEST(PnmInput, ReadsEveryKindPlainAndBinary) {
    testhost::TempDir dir;
    struct Case {
        const char* what;
        std::string bytes;
        std::vector<Rgb> colors;
        PixelKind kind;
        // This is the depth of the file and not of the pixels in memory: 16-bit grey keeps 16
        // although its samples are cut to 8 bits, and maxval 15 counts as 4. Alpha does not add to
        // it: grey with alpha is 8, RGB with alpha 24.
        int32_t sourceDepth;
    } cases[] = {
        {"plain PBM with a comment, digits run together",
         "P1\n# comment\n3 2\n101\n0 1 0\n",
         {K, W, K, W, K, W},
         PixelKind::Grey,
         1},
        {"binary PBM",
         std::string("P4 3 2\n") + char(0xA0) + char(0x40),
         {K, W, K, W, K, W},
         PixelKind::Grey,
         1},
        {"plain PGM of maxval 15", "P2 2 1 15 0 15\n", {K, W}, PixelKind::Grey, 4},
        {"binary PGM of 16 bits",
         std::string("P5 2 1 65535\n") + char(0x80) + char(0x00) + char(0xFF) + char(0xFF),
         {{128, 128, 128}, W},
         PixelKind::Grey,
         16},
        {"plain PPM", "P3 1 1 255 10 20 30\n", {{10, 20, 30}}, PixelKind::Rgb, 24},
        {"binary PPM",
         std::string("P6 1 1 255\n") + char(1) + char(2) + char(3),
         {{1, 2, 3}},
         PixelKind::Rgb,
         24},
        {"PAM grey with alpha, half transparent black",
         std::string("P7\nWIDTH 1\nHEIGHT 1\nDEPTH 2\nMAXVAL 255\nTUPLTYPE GRAYSCALE_ALPHA\nENDHDR\n") +
             char(0) + char(128),
         {{127, 127, 127}},
         PixelKind::Grey,
         8},
        {"PAM RGB with alpha, opaque and transparent",
         std::string("P7\nWIDTH 2\nHEIGHT 1\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n") + char(200) +
             char(100) + char(50) + char(255) + char(9) + char(9) + char(9) + char(0),
         {{200, 100, 50}, W},
         PixelKind::Rgb,
         24},
        {"PAM black and white, 1 is white",
         std::string("P7\nWIDTH 2\nHEIGHT 1\nDEPTH 1\nMAXVAL 1\nTUPLTYPE BLACKANDWHITE\nENDHDR\n") + char(1) +
             char(0),
         {W, K},
         PixelKind::Grey,
         1},
    };
    for (const Case& c : cases) {
        // The name is the same for P1 to P7, so the reader has to tell the kind from the first
        // bytes. Each case overwrites the file of the one before.
        const std::string file = dir.path("in.pnm");
        writeText(file, c.bytes);
        Picture p = pcxhost::readPicture(file, 1 << 20);
        EXPECT_EQ(colorsOf(p), c.colors) << c.what;
        EXPECT_EQ(p.kind, c.kind) << c.what;
        EXPECT_EQ(p.sourceDepth, c.sourceDepth) << c.what;
    }
}

TEST(PnmInput, RefusesDamagedFiles) {
    testhost::TempDir dir;
    struct Case {
        const char* what;
        std::string bytes;
        // The kind of error matters as much as the refusal. 65535 x 65535 is 4,294,836,225 pixels
        // against a limit of 1,048,576, and must be reported as PixelLimit and not as missing
        // data, so the size has to be checked before the pixels are read.
        pcxhost::PictureError::Kind kind;
    } cases[] = {
        {"pixel data cut short", "P6 2 2 255\nabc", pcxhost::PictureError::BadPicture},
        {"maxval 0", "P2 1 1 0 0", pcxhost::PictureError::BadPicture},
        {"a letter for a number", "P2 1 x 255 0", pcxhost::PictureError::BadPicture},
        {"no pixels", "P5 0 5 255\n", pcxhost::PictureError::BadPicture},
        {"a huge size over no data", "P5 65535 65535 255\n", pcxhost::PictureError::PixelLimit},
        {"a PAM of five samples", "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 5\nMAXVAL 255\nENDHDR\n12345",
         pcxhost::PictureError::BadPicture},
        {"neither PNG nor PNM", "GIF89a", pcxhost::PictureError::BadPicture},
    };
    for (const Case& c : cases) {
        const std::string file = dir.path("bad.ppm");
        writeText(file, c.bytes);
        // A picture that is read without an exception is recorded as a failure, and the loop goes
        // on to the other cases. Only PictureError is caught here; another exception type leaves
        // the loop and fails the test.
        try {
            pcxhost::readPicture(file, 1 << 20);
            ADD_FAILURE() << c.what << ": read";
        } catch (const pcxhost::PictureError& error) {
            EXPECT_EQ(error.kind(), c.kind) << c.what << ": " << error.what();
            // The error has to carry the path as it was passed in, so that a message can name the
            // file.
            EXPECT_EQ(error.file(), file);
        }
    }
}

// Writes a PNG with libpng: rows of samples as the given bit depth and colour type.
void writePng(const std::string& path, uint32_t width, uint32_t height, int bitDepth, int colorType,
              const std::vector<std::vector<uint8_t>>& rows, const std::vector<png_color>& palette = {},
              const std::vector<uint8_t>& paletteAlpha = {}, bool interlace = false) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    // A fatal assertion only returns from this helper, which is why it is void; the calling test
    // goes on.
    ASSERT_NE(f, nullptr);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // With no error handlers given, libpng reports a failure by jumping back to this point, where
    // setjmp then returns non-zero. It must therefore be set before the calls that write, and this
    // branch has to release the structures and close the file itself.
    if (setjmp(png_jmpbuf(png))) {
        ADD_FAILURE() << "libpng failed writing " << path;
        png_destroy_write_struct(&png, &info);
        std::fclose(f);
        return;
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, width, height, bitDepth, colorType,
                 interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    // The palette and its alpha have to be set before png_write_info, which writes the chunks that
    // come ahead of the pixels.
    if (!palette.empty()) png_set_PLTE(png, info, palette.data(), int(palette.size()));
    // The alpha list belongs to the palette, one byte an entry from index 0; the argument for a
    // single transparent colour is null because palette pictures do not use it.
    if (!paletteAlpha.empty())
        png_set_tRNS(png, info, paletteAlpha.data(), int(paletteAlpha.size()), nullptr);
    png_write_info(png, info);
    std::vector<png_bytep> pointers;
    // libpng takes pointers to rows that are not const, though writing only reads them. There must
    // be as many rows as the height given in the header, since that is how many pointers it
    // follows.
    for (const auto& row : rows) pointers.push_back(const_cast<png_bytep>(row.data()));
    // Writes the whole picture in one call, which also runs the seven passes of an interlaced
    // file; writing row by row would need a loop over the passes.
    png_write_image(png, pointers.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    // Closing flushes what stdio still holds, so the file is complete when the caller reads it
    // back.
    std::fclose(f);
}

TEST(PngInput, ReadsEveryCommonKind) {
    testhost::TempDir dir;
    const std::string file = dir.path("in.png");
    struct Case {
        const char* what;
        // The cases share one file name, so the writing is put off in a function and run just
        // before the reading; files written while the table was built would overwrite one another.
        std::function<void()> make;
        std::vector<Rgb> colors;
        PixelKind kind;
        int32_t sourceDepth;
    } cases[] = {
        {"grey of 1 bit",
         [&] { writePng(file, 3, 1, 1, PNG_COLOR_TYPE_GRAY, {{0xA0}}); },
         {W, K, W},
         PixelKind::Grey,
         1},
        {"grey of 2 bits",
         [&] { writePng(file, 4, 1, 2, PNG_COLOR_TYPE_GRAY, {{0x1B}}); },
         {K, {85, 85, 85}, {170, 170, 170}, W},
         PixelKind::Grey,
         2},
        {"grey of 4 bits",
         [&] { writePng(file, 2, 1, 4, PNG_COLOR_TYPE_GRAY, {{0x1F}}); },
         {{17, 17, 17}, W},
         PixelKind::Grey,
         4},
        {"grey of 16 bits",
         [&] {
             // PNG stores 16-bit samples with the high byte first. 0x8000 scales to 128, and
             // 0x0101 is 257, which is exactly 1 of 255.
             writePng(file, 2, 1, 16, PNG_COLOR_TYPE_GRAY, {{0x80, 0x00, 0x01, 0x01}});
         },
         {{128, 128, 128}, {1, 1, 1}},
         PixelKind::Grey,
         16},
        {"grey with alpha",
         [&] {
             // Sample and alpha alternate: a black pixel of alpha 0 turns white, and 100 of alpha
             // 255 stays as it is.
             writePng(file, 2, 1, 8, PNG_COLOR_TYPE_GRAY_ALPHA, {{0, 0, 100, 255}});
         },
         {W, {100, 100, 100}},
         PixelKind::Grey,
         8},
        {"palette of 2 bits",
         [&] {
             // 0x24 is 00 10 01 00: indices 0, 2 and 1, then two bits of padding. The order
             // differs from that of the palette, so a reader that ignored the indices would fail.
             writePng(file, 3, 1, 2, PNG_COLOR_TYPE_PALETTE, {{0x24}}, {{9, 8, 7}, {1, 2, 3}, {200, 100, 0}});
         },
         {{9, 8, 7}, {200, 100, 0}, {1, 2, 3}},
         PixelKind::Indexed,
         2},
        {"palette with transparency",
         [&] {
             // Entry 0 is fully transparent black and must read as white. The picture stays
             // Indexed, so the alpha goes into the palette colours and does not turn the pixels
             // into RGB.
             writePng(file, 2, 1, 8, PNG_COLOR_TYPE_PALETTE, {{0, 1}}, {{0, 0, 0}, {10, 20, 30}}, {0, 255});
         },
         {W, {10, 20, 30}},
         PixelKind::Indexed,
         8},
        {"RGB of 16 bits",
         [&] {
             // 0x1234 of 65535 comes to 18.1 of 255, hence 18. Unlike 16-bit grey, 16-bit RGB
             // reports a source depth of 24.
             writePng(file, 1, 1, 16, PNG_COLOR_TYPE_RGB, {{0xFF, 0xFF, 0x00, 0x00, 0x12, 0x34}});
         },
         {{255, 0, 18}},
         PixelKind::Rgb,
         24},
        {"RGBA",
         [&] {
             // Blue with alpha 0 must leave no trace of blue, while opaque red is unchanged.
             writePng(file, 2, 1, 8, PNG_COLOR_TYPE_RGBA, {{255, 0, 0, 255, 0, 0, 255, 0}});
         },
         {{255, 0, 0}, W},
         PixelKind::Rgb,
         24},
        {"interlaced RGB",
         [&] {
             // Interlacing works in tiles of 8 x 8, so a side of 9 leaves a partial tile at the
             // right and at the bottom. Red and green hold x and y, which makes each pixel unique
             // and shows one put in the wrong place.
             std::vector<std::vector<uint8_t>> rows;
             for (int y = 0; y < 9; ++y) {
                 std::vector<uint8_t> row;
                 for (int x = 0; x < 9; ++x) row.insert(row.end(), {uint8_t(x), uint8_t(y), uint8_t(x * y)});
                 rows.push_back(row);
             }
             writePng(file, 9, 9, 8, PNG_COLOR_TYPE_RGB, rows, {}, {}, true);
         },
         {},
         PixelKind::Rgb,
         24},
    };
    for (const Case& c : cases) {
        c.make();
        Picture p = pcxhost::readPicture(file, 1 << 20);
        std::vector<Rgb> want = c.colors;
        // An empty list marks the interlaced case, whose 81 colours are worked out here by the
        // formula that wrote them. A new case must list its colours, or it will be compared with
        // this pattern.
        if (want.empty())
            for (int y = 0; y < 9; ++y)
                for (int x = 0; x < 9; ++x) want.push_back(Rgb{uint8_t(x), uint8_t(y), uint8_t(x * y)});
        EXPECT_EQ(colorsOf(p), want) << c.what;
        EXPECT_EQ(p.kind, c.kind) << c.what;
        EXPECT_EQ(p.sourceDepth, c.sourceDepth) << c.what;
    }
}

TEST(PngInput, RefusesADamagedFile) {
    testhost::TempDir dir;
    const std::string file = dir.path("cut.png");
    // 192 bytes are 64 pixels of three samples. The 4,096 pixels are far below the limit, so a
    // refusal can only come from the damage.
    writePng(file, 64, 64, 8, PNG_COLOR_TYPE_RGB,
             std::vector<std::vector<uint8_t>>(64, std::vector<uint8_t>(192, 7)));
    testhost::Bytes bytes = testhost::readFile(file);
    // Half the file keeps its beginning and loses at least the closing IEND chunk.
    bytes.resize(bytes.size() / 2);
    testhost::writeFile(file, bytes);
    try {
        pcxhost::readPicture(file, 1 << 20);
        FAIL() << "a cut PNG was read";
    } catch (const pcxhost::PictureError& error) {
        EXPECT_EQ(error.kind(), pcxhost::PictureError::BadPicture);
    }
}

// Builds a small picture of the given kind with varied samples. As 29 is odd, i * 29 does not
// repeat within 256 steps, so the 65 samples of Grey or Indexed and the 195 of Rgb are all
// different. Indexed gets all 256 palette entries, so whatever index comes up has a colour.
Picture pictureOf(PixelKind kind) {
    Picture p;
    p.width = 13;
    p.height = 5;
    p.kind = kind;
    p.sourceDepth = kind == PixelKind::Rgb ? 24 : 8;
    p.allocate();
    for (size_t i = 0; i < p.pixels.size(); ++i) p.pixels[i] = uint8_t(i * 29);
    if (kind == PixelKind::Indexed) {
        for (int i = 0; i < 256; ++i) p.palette.push_back(Rgb{uint8_t(i), uint8_t(255 - i), uint8_t(i / 2)});
    }
    return p;
}

TEST(PictureOutput, WhatIsWrittenReadsBackUnchanged) {
    testhost::TempDir dir;
    struct Case {
        const char* name;
        PixelKind kind;
    } cases[] = {{"out.png", PixelKind::Rgb},     {"out.png", PixelKind::Grey},
                 {"out.png", PixelKind::Indexed}, {"out.ppm", PixelKind::Rgb},
                 {"out.ppm", PixelKind::Indexed}, {"out.pgm", PixelKind::Grey},
                 {"out.pam", PixelKind::Rgb},     {"out.pam", PixelKind::Grey},
                 {"out.pnm", PixelKind::Grey},    {"out.pnm", PixelKind::Indexed}};
    for (const Case& c : cases) {
        const std::string file = dir.path(c.name);
        Picture picture = pictureOf(c.kind);
        pcxhost::writePicture(file, pcxhost::formatOf(file), picture);
        // Only the colours are compared, not the kind: PPM has no palette, so an Indexed picture
        // written to it cannot come back as Indexed.
        EXPECT_EQ(colorsOf(pcxhost::readPicture(file, 1 << 20)), colorsOf(picture)) << c.name;
    }
}

// Pictures of several megabytes go to the file in blocks of a megabyte:
// rows that end anywhere in a block, rows longer than a block, and rows of
// bits all land in their places, byte for byte.
TEST(PictureOutput, PicturesOfManyBlocksAreWrittenByteForByte) {
    testhost::TempDir dir;
    struct Case {
        const char* name;
        PixelKind kind;
        // The sizes are chosen against a block of 1,048,576 bytes. Rows of 1001 x 3 = 3,003 or of
        // 4,099 bytes do not divide it evenly; a row of 400,000 pixels is 1,200,000 bytes, longer
        // than a block; 20,001 bits take 2,501 bytes with 7 bits of padding. Each file comes to
        // more than two megabytes.
        int32_t width, height;
        const char* magic;
    } cases[] = {{"rows.ppm", PixelKind::Rgb, 1001, 1200, "P6"},
                 {"grey.pgm", PixelKind::Grey, 4099, 700, "P5"},
                 {"long.ppm", PixelKind::Rgb, 400000, 4, "P6"},
                 {"bits.pbm", PixelKind::Indexed, 20001, 1100, "P4"}};
    std::mt19937 random(77);
    for (const Case& c : cases) {
        Picture picture;
        picture.width = c.width;
        picture.height = c.height;
        picture.kind = c.kind;
        picture.sourceDepth = c.kind == PixelKind::Rgb ? 24 : c.kind == PixelKind::Grey ? 8 : 1;
        if (c.kind == PixelKind::Indexed) picture.palette = {K, W};
        picture.allocate();
        // An index must stay below the size of the palette, which has two entries here; the other
        // kinds use the full byte.
        const uint32_t values = c.kind == PixelKind::Indexed ? 2 : 256;
        for (uint8_t& b : picture.pixels) b = uint8_t(random() % values);
        const bool bits = c.kind == PixelKind::Indexed;
        // The header is part of the byte comparison, so its line breaks and single space have to
        // match as well. PBM has no maxval line.
        const std::string header = std::string(c.magic) + "\n" + std::to_string(c.width) + " " +
                                   std::to_string(c.height) + "\n" + (bits ? "" : "255\n");
        testhost::Bytes want(header.begin(), header.end());
        if (bits) {
            // PBM: 1 for black (index 0), the leftmost pixel in the top bit.
            const size_t rowBytes = (size_t(c.width) + 7) / 8;
            for (int32_t y = 0; y < c.height; ++y) {
                // Marks where this row begins. The resize adds zeros, so only black pixels need to
                // set a bit and the padding stays 0. Pixel 9, for instance, is bit 0x40 of the
                // second byte of its row.
                const size_t at = want.size();
                want.resize(at + rowBytes, 0);
                for (int32_t x = 0; x < c.width; ++x)
                    if (picture.row(y)[x] == 0) want[at + size_t(x) / 8] |= uint8_t(0x80 >> (x % 8));
            }
        } else {
            // Grey and Rgb pixels already lie in memory as the file wants them, one or three bytes
            // each with no gap between rows.
            want.insert(want.end(), picture.pixels.begin(), picture.pixels.end());
        }
        const std::string file = dir.path(c.name);
        pcxhost::writePicture(file, pcxhost::formatOf(file), picture);
        const testhost::Bytes got = testhost::readFile(file);
        // The length comes first, so that a lost or repeated block shows as a byte count.
        ASSERT_EQ(got.size(), want.size()) << c.name;
        EXPECT_TRUE(got == want) << c.name;
    }
}

TEST(PictureOutput, BlackAndWhiteGoesToOneBitAndGreyPalettesToGrey) {
    testhost::TempDir dir;
    Picture bw;
    bw.width = 10;
    bw.height = 2;
    bw.kind = PixelKind::Indexed;
    bw.palette = {K, W};
    bw.allocate();
    // Each third pixel is white, so both colours occur and the two rows of 10 differ: white at 0,
    // 3, 6 and 9 in the first, at 2, 5 and 8 in the second.
    for (size_t i = 0; i < bw.pixels.size(); ++i) bw.pixels[i] = uint8_t(i % 3 == 0);
    // PNG: byte 24 is the bit depth, 25 the colour type.
    struct Case {
        const char* name;
        // The table shows that the content decides how a PNG is stored: the Indexed black and
        // white picture becomes 1-bit grey, while the one with 256 colours stays a palette.
        Picture picture;
        int bitDepth, colorType;
    } cases[] = {{"bw.png", bw, 1, PNG_COLOR_TYPE_GRAY},
                 {"grey.png", pictureOf(PixelKind::Grey), 8, PNG_COLOR_TYPE_GRAY},
                 {"palette.png", pictureOf(PixelKind::Indexed), 8, PNG_COLOR_TYPE_PALETTE},
                 {"rgb.png", pictureOf(PixelKind::Rgb), 8, PNG_COLOR_TYPE_RGB}};
    for (const Case& c : cases) {
        const std::string file = dir.path(c.name);
        pcxhost::writePicture(file, FileFormat::Png, c.picture);
        testhost::Bytes bytes = testhost::readFile(file);
        // Guards the two reads below. The signature takes 8 bytes, the length and type of the
        // first chunk 8 more, and width and height another 8, which puts the bit depth at 24.
        ASSERT_GT(bytes.size(), 26u);
        EXPECT_EQ(bytes[24], c.bitDepth) << c.name;
        EXPECT_EQ(bytes[25], c.colorType) << c.name;
        EXPECT_EQ(colorsOf(pcxhost::readPicture(file, 1 << 20)), colorsOf(c.picture)) << c.name;
    }
    // PBM keeps black and white; colours become black or white by their luma.
    const std::string pbm = dir.path("out.pbm");
    pcxhost::writePicture(pbm, FileFormat::Pbm, bw);
    EXPECT_EQ(colorsOf(pcxhost::readPicture(pbm, 1 << 20)), colorsOf(bw));
    Picture colors = pictureOf(PixelKind::Rgb);
    pcxhost::writePicture(pbm, FileFormat::Pbm, colors);
    std::vector<Rgb> got = colorsOf(pcxhost::readPicture(pbm, 1 << 20)), want = colorsOf(colors);
    // The same limit as in the one-bit conversion: a luma of 128 is white, 127 black. Red alone is
    // enough to compare, since the pixels of a PBM read as black or white.
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].r, pcxhost::luma(want[i]) >= 128 ? 255 : 0) << i;
}

TEST(FileFormats, FollowTheExtensionWhateverItsCase) {
    EXPECT_EQ(pcxhost::formatOf("a/b.PCX"), FileFormat::Pcx);
    EXPECT_EQ(pcxhost::formatOf("x.Dcx"), FileFormat::Dcx);
    EXPECT_EQ(pcxhost::formatOf("x.png"), FileFormat::Png);
    EXPECT_EQ(pcxhost::formatOf("x.pam"), FileFormat::Pam);
    EXPECT_EQ(pcxhost::formatOf("x.JPG"), FileFormat::Jpeg);
    EXPECT_EQ(pcxhost::formatOf("x.Tif"), FileFormat::Tiff);
    EXPECT_EQ(pcxhost::formatOf("x.xyz"), FileFormat::Unknown);
    // A name without a dot has no extension, even when the whole name spells one.
    EXPECT_EQ(pcxhost::formatOf("pcx"), FileFormat::Unknown);
}

}  // namespace
