// Conversion of pictures to the depths a PCX page is saved at: exact palettes
// when the colours fit, grey ramps, quantization, thresholds and dithering.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <set>

#include "DepthConversion.h"
#include "Picture.h"
#include "Quantize.h"

namespace {

using pcxhost::DepthConverter;
using pcxhost::Picture;
using pcxhost::PixelKind;
using pcxhost::Rgb;

// Callers get a picture whose buffer fits its size and kind: those fields are set before
// allocate(), which takes no arguments and can go only by them. The palette stays empty, so a test
// that asks for Indexed has to push its own colours before converting.
Picture makePicture(int32_t width, int32_t height, PixelKind kind, int32_t sourceDepth = 8) {
    Picture p;
    p.width = width;
    p.height = height;
    p.kind = kind;
    p.sourceDepth = sourceDepth;
    p.allocate();
    return p;
}

// Every row of the converter, turned back into colours through its palette.
std::vector<Rgb> convertedColors(DepthConverter& converter, const Picture& source) {
    // Going back through the palette lets a test compare colours without knowing which index the
    // converter gave each one, which matters once a palette has been compacted or quantized.
    std::vector<Rgb> colors;
    pcxhost::RowLayout layout{source.width, converter.depth(), converter.palette()};
    // Three bytes a pixel is what a 24-bit row takes, the deepest one used here, so the same
    // buffer also holds the packed rows of 1, 4 and 8 bits. It is reused from row to row, and
    // rowToRgb must therefore run before the next row is fetched.
    std::vector<uint8_t> row(size_t(source.width) * 3 + 8), rgb(size_t(source.width) * 3);
    for (int32_t y = 0; y < source.height; ++y) {
        converter.row(y, row.data());
        pcxhost::rowToRgb(layout, row.data(), rgb.data());
        for (int32_t x = 0; x < source.width; ++x)
            colors.push_back(Rgb{rgb[3 * size_t(x)], rgb[3 * size_t(x) + 1], rgb[3 * size_t(x) + 2]});
    }
    return colors;
}

// Goes row by row from the left, the same order as convertedColors, so the two vectors can be
// compared element by element.
std::vector<Rgb> sourceColors(const Picture& p) {
    std::vector<Rgb> colors;
    for (int32_t y = 0; y < p.height; ++y)
        for (int32_t x = 0; x < p.width; ++x) colors.push_back(p.colorAt(x, y));
    return colors;
}

TEST(DepthConversion, KeepsAnIndexedPicturesPaletteAndIndicesWhenTheyFit) {
    Picture p = makePicture(7, 3, PixelKind::Indexed);
    for (int i = 0; i < 16; ++i) p.palette.push_back(Rgb{uint8_t(i * 3), uint8_t(255 - i), uint8_t(i * 16)});
    // Stepping by 5 through 16 values uses all of them, and makes the rows differ. Row 1 begins at
    // pixel 7, where 35 % 16 gives 3, and goes on 8, 13, 2, 7, 12, 1.
    for (size_t i = 0; i < p.pixels.size(); ++i) p.pixels[i] = uint8_t((i * 5) % 16);
    DepthConverter converter(p, 4, false);
    EXPECT_TRUE(converter.exact());
    EXPECT_EQ(converter.palette(), p.palette);
    std::vector<uint8_t> row(8), indices(7);
    // Here the raw indices are compared, not the colours: a palette that fits has to be kept in
    // its order, and a converter that renumbered it would still show the right colours. Row 1 is
    // taken because it differs from row 0, so a wrong row offset shows.
    converter.row(1, row.data());
    pcxhost::unpackIndices(row.data(), 7, 4, indices.data());
    for (int x = 0; x < 7; ++x) EXPECT_EQ(indices[size_t(x)], p.row(1)[x]) << x;
}

TEST(DepthConversion, CompactsAPaletteWhoseUsedColoursFit) {
    Picture p = makePicture(20, 2, PixelKind::Indexed);
    for (int i = 0; i < 256; ++i) p.palette.push_back(Rgb{uint8_t(i), uint8_t(i ^ 0x55), uint8_t(255 - i)});
    // Only entries 200 to 211 are used. None of these indices fits in 4 bits, so the converter
    // must renumber them; the palette it makes has 12 entries, neither 16 nor 256.
    for (size_t i = 0; i < p.pixels.size(); ++i) p.pixels[i] = uint8_t(200 + i % 12);
    DepthConverter converter(p, 4, false);
    EXPECT_TRUE(converter.exact());
    EXPECT_EQ(converter.palette().size(), 12u);
    EXPECT_EQ(convertedColors(converter, p), sourceColors(p));
}

TEST(DepthConversion, GivesColourPicturesThatFitAnExactPalette) {
    for (int32_t depth : {4, 8}) {
        const int colors = 1 << depth;
        Picture p = makePicture(40, 10, PixelKind::Rgb, 24);
        for (size_t i = 0; i < 400; ++i) {
            // 7 has no factor in common with 16 or 256, so 400 pixels reach every value of c at
            // both depths. The products with 13 and 29 wrap in a byte, but blue holds c itself,
            // which keeps the colours distinct: exactly 16 or 256, the most the palette can hold.
            int c = int(i * 7) % colors;
            p.pixels[3 * i] = uint8_t(c * 13), p.pixels[3 * i + 1] = uint8_t(c * 29),
                         p.pixels[3 * i + 2] = uint8_t(c);
        }
        DepthConverter converter(p, depth, false);
        EXPECT_TRUE(converter.exact()) << depth;
        EXPECT_EQ(converter.palette().size(), size_t(colors)) << depth;
        EXPECT_EQ(convertedColors(converter, p), sourceColors(p)) << depth;
    }
}

TEST(DepthConversion, QuantizesMoreColoursThanThePaletteHolds) {
    // A smooth colour field of 64 x 64 x 4 colours.
    Picture p = makePicture(256, 64, PixelKind::Rgb, 24);
    for (int32_t y = 0; y < 64; ++y)
        for (int32_t x = 0; x < 256; ++x) {
            // Each pair of x and y gives its own red and green, so no two of the 16,384 pixels
            // share a colour and neither depth can be exact.
            uint8_t* px = p.row(y) + 3 * size_t(x);
            px[0] = uint8_t(x), px[1] = uint8_t(y * 4), px[2] = uint8_t((x + y) / 2);
        }
    for (int32_t depth : {4, 8}) {
        DepthConverter converter(p, depth, false);
        EXPECT_FALSE(converter.exact());
        EXPECT_LE(converter.palette().size(), size_t(1) << depth);
        std::vector<Rgb> got = convertedColors(converter, p), want = sourceColors(p);
        // The root is taken for each pixel before adding, so this is a mean of distances and not a
        // root of a mean; a few bad pixels weigh less than they would in squares.
        double total = 0;
        for (size_t i = 0; i < got.size(); ++i)
            total += std::sqrt(double(pcxhost::colorDistance(got[i], want[i])) / 9.0);
        // The mean error per pixel: a few levels at 256 colours, more at 16.
        EXPECT_LT(total / double(got.size()), depth == 8 ? 6.0 : 24.0) << depth;
    }
}

TEST(DepthConversion, GivesGreyPicturesGreyPalettes) {
    Picture p = makePicture(256, 1, PixelKind::Grey);
    for (int x = 0; x < 256; ++x) p.pixels[size_t(x)] = uint8_t(x);
    // All 256 levels occur, which is just what 8 bits can hold, so this conversion must lose
    // nothing.
    DepthConverter eight(p, 8, false);
    EXPECT_TRUE(eight.exact());
    EXPECT_EQ(convertedColors(eight, p), sourceColors(p));

    DepthConverter four(p, 4, false);
    EXPECT_FALSE(four.exact());
    ASSERT_EQ(four.palette().size(), 16u);
    // The 16 levels are spread evenly from 0 to 255 in steps of 17, with black and white at the
    // ends.
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(four.palette()[size_t(i)], (Rgb{uint8_t(17 * i), uint8_t(17 * i), uint8_t(17 * i)}));
    std::vector<Rgb> got = convertedColors(four, p);
    // With steps of 17 the nearest level is at most 8 away: 8 goes down to 0 and 9 goes up to 17,
    // both 8 off. A larger error means that a pixel did not get its nearest level.
    for (int x = 0; x < 256; ++x) {
        EXPECT_TRUE(pcxhost::isGrey(got[size_t(x)]));
        EXPECT_LE(std::abs(int(got[size_t(x)].r) - x), 8) << x;
    }

    // Sixteen grey levels or fewer fit exactly.
    for (int x = 0; x < 256; ++x) p.pixels[size_t(x)] = uint8_t((x % 5) * 60);
    // The levels are now 0, 60, 120, 180 and 240. The even ramp has no 60, only 51 and 68 around
    // it, so an exact result needs a palette made from the levels in use.
    DepthConverter few(p, 4, false);
    EXPECT_TRUE(few.exact());
    EXPECT_EQ(convertedColors(few, p), sourceColors(p));
}

TEST(DepthConversion, OneBitIsBlackAndWhiteByThresholdOrDithering) {
    Picture p = makePicture(64, 64, PixelKind::Rgb, 24);
    // The palette at one bit is fixed, black at index 0 and white at index 1, whatever colours the
    // picture has.
    DepthConverter blank(p, 1, false);
    EXPECT_EQ(blank.palette(), (std::vector<Rgb>{{0, 0, 0}, {255, 255, 255}}));

    // The two greys pin the threshold between 127 and 128. Pure red and pure green have the same
    // average and the same brightest channel, yet must fall on different sides, so the brightness
    // has to weigh the channels differently.
    struct Case {
        Rgb color;
        bool white;
    } cases[] = {
        {{128, 128, 128}, true}, {{127, 127, 127}, false}, {{255, 0, 0}, false}, {{0, 255, 0}, true}};
    for (const Case& c : cases) {
        for (size_t i = 0; i < 64 * 64; ++i)
            p.pixels[3 * i] = c.color.r, p.pixels[3 * i + 1] = c.color.g, p.pixels[3 * i + 2] = c.color.b;
        DepthConverter threshold(p, 1, false);
        for (Rgb got : convertedColors(threshold, p)) ASSERT_EQ(got.r, c.white ? 255 : 0);
    }

    // Dithering a flat 25% grey gives about a quarter of the pixels white.
    for (size_t i = 0; i < 64 * 64 * 3; ++i) p.pixels[i] = 64;
    // A threshold would turn this grey wholly black. Dithered, 64 / 255 of the 4,096 pixels, about
    // 1,028, should be white, and the tolerance of 0.02 lets that count be off by some 81.
    DepthConverter dithered(p, 1, true);
    size_t white = 0;
    for (Rgb got : convertedColors(dithered, p)) white += got.r == 255;
    EXPECT_NEAR(double(white) / (64 * 64), 64.0 / 255.0, 0.02);
}

TEST(DepthConversion, DitheredRowsDoNotDependOnTheOrderTheyAreFetched) {
    Picture p = makePicture(33, 9, PixelKind::Rgb, 24);
    for (size_t i = 0; i < p.pixels.size(); ++i) p.pixels[i] = uint8_t((i * 37) % 251);
    // Two converters are used so that nothing one of them keeps between calls can help the other.
    // Dithering that carried its error from the last row fetched would give different bytes when
    // row 8 is asked for first.
    DepthConverter inOrder(p, 4, true), backwards(p, 4, true);
    // A row of 33 pixels at 4 bits takes 17 bytes. Both sets start as zeros, so the spare bytes
    // compare equal as long as neither converter writes there.
    std::vector<std::vector<uint8_t>> forward(9, std::vector<uint8_t>(24)),
        reverse(9, std::vector<uint8_t>(24));
    for (int32_t y = 0; y < 9; ++y) inOrder.row(y, forward[size_t(y)].data());
    for (int32_t y = 8; y >= 0; --y) backwards.row(y, reverse[size_t(y)].data());
    EXPECT_EQ(forward, reverse);
}

TEST(DepthConversion, TwentyFourBitsAreRedGreenBluePerPixel) {
    Picture p = makePicture(2, 1, PixelKind::Indexed);
    p.palette = {{10, 20, 30}, {40, 50, 60}};
    // The indices are in reverse order, so palette entry 1 must come out first; copying the
    // palette straight through would give the wrong bytes.
    p.pixels = {1, 0};
    DepthConverter converter(p, 24, false);
    std::vector<uint8_t> row(6);
    converter.row(0, row.data());
    EXPECT_EQ(row, (std::vector<uint8_t>{40, 50, 60, 10, 20, 30}));
}

TEST(PixelPacking, PacksTheLeftmostPixelIntoTheTopBitsAndClearsThePadding) {
    const uint8_t indices[10] = {1, 0, 1, 1, 0, 0, 0, 1, 1, 1};
    // Starting from 0xFF shows whether the padding is really cleared. The first eight indices make
    // 10110001, or 0xB1; the last two make 11 followed by six zeros, or 0xC0.
    uint8_t row[2] = {0xFF, 0xFF};
    pcxhost::packIndices(indices, 10, 1, row);
    EXPECT_EQ(row[0], 0xB1);
    EXPECT_EQ(row[1], 0xC0);
    const uint8_t nibbles[3] = {0xA, 0x3, 0xF};
    uint8_t four[2] = {0xFF, 0xFF};
    pcxhost::packIndices(nibbles, 3, 4, four);
    // A and 3 share the first byte, the left one in the high half; F stands alone, and the low
    // half after it must become 0.
    EXPECT_EQ(four[0], 0xA3);
    EXPECT_EQ(four[1], 0xF0);
    uint8_t back[3];
    pcxhost::unpackIndices(four, 3, 4, back);
    EXPECT_EQ(std::vector<uint8_t>(back, back + 3), std::vector<uint8_t>(nibbles, nibbles + 3));
    const uint8_t twoBits[1] = {0x1B};  // 00 01 10 11
    uint8_t pairs[4];
    pcxhost::unpackIndices(twoBits, 4, 2, pairs);
    EXPECT_EQ(std::vector<uint8_t>(pairs, pairs + 4), (std::vector<uint8_t>{0, 1, 2, 3}));
}

TEST(NaturalDepth, FollowsTheColoursAndTheDepthThePictureCameWith) {
    struct Case {
        const char* what;
        PixelKind kind;
        // The depth of the source counts beside the number of colours: 16 indexed colours give 4
        // when they came from 4 bits but 8 when they came from 8.
        int32_t sourceDepth;
        int colors;
        bool blackAndWhite;
        int32_t depth;
    } cases[] = {
        {"black and white picture", PixelKind::Grey, 1, 2, true, 1},
        {"two grey levels of an 8-bit picture", PixelKind::Grey, 8, 2, false, 8},
        {"16 colours of a 4-bit palette", PixelKind::Indexed, 4, 16, false, 4},
        {"4 colours of a 2-bit page", PixelKind::Indexed, 2, 4, false, 4},
        {"16 colours of an 8-bit palette", PixelKind::Indexed, 8, 16, false, 8},
        {"200 colours of RGB", PixelKind::Rgb, 24, 200, false, 24},
        {"grey of 16 bits", PixelKind::Grey, 16, 200, false, 8},
    };
    for (const Case& c : cases) {
        Picture p = makePicture(c.colors, 1, c.kind, c.sourceDepth);
        for (int i = 0; i < c.colors; ++i) {
            // Counting from 1 keeps the two-level grey case at 1 and 2, away from black and white,
            // so it must stay at 8 bits. The largest count, 200, still fits in a byte, so the
            // colours stay distinct.
            uint8_t v = c.blackAndWhite ? uint8_t(i ? 255 : 0) : uint8_t(i + 1);
            if (c.kind == PixelKind::Indexed) {
                p.palette.push_back(Rgb{v, uint8_t(v / 2), 0});
                p.pixels[size_t(i)] = uint8_t(i);
            } else if (c.kind == PixelKind::Grey) {
                p.pixels[size_t(i)] = v;
            } else {
                p.pixels[3 * size_t(i)] = v;
            }
        }
        EXPECT_EQ(pcxhost::naturalDepth(p), c.depth) << c.what;
    }
}

// Rows of indices to colours, at every width up to past two of the 16-pixel
// blocks, against each index looked up alone: a short palette leaves the
// indices beyond it black, and nothing is written past the row.
TEST(RowColours, EveryIndexGivesItsPaletteColourAtEveryWidth) {
    // A fixed seed gives the same palettes and rows on each run, so a failure can be repeated.
    std::mt19937 random(11);
    for (int32_t bits : {1, 2, 4, 8}) {
        std::vector<Rgb> palette;
        // The palette stops one short, leaving the highest index without a colour: index 1 at 1
        // bit, index 255 at 8. Random rows then mix known and missing entries.
        for (int i = 0; i < (1 << bits) - 1; ++i)
            palette.push_back(Rgb{uint8_t(random()), uint8_t(random()), uint8_t(random())});
        for (int32_t width = 1; width <= 70; ++width) {
            pcxhost::RowLayout layout{width, bits, palette};
            std::vector<uint8_t> row(layout.packedBytes());
            for (auto& b : row) b = uint8_t(random());
            std::vector<uint8_t> indices(static_cast<size_t>(width)),
                rgb(static_cast<size_t>(width) * 3 + 16, 0xAB);
            pcxhost::unpackIndices(row.data(), width, bits, indices.data());
            pcxhost::rowToRgb(layout, row.data(), rgb.data());
            for (int32_t x = 0; x < width; ++x) {
                const uint8_t i = indices[size_t(x)];
                const Rgb want = i < palette.size() ? palette[i] : Rgb{};
                const Rgb got{rgb[3 * size_t(x)], rgb[3 * size_t(x) + 1], rgb[3 * size_t(x) + 2]};
                ASSERT_EQ(got, want) << bits << "-bit, width " << width << ", pixel " << x;
            }
            // The 16 bytes after the row were filled with 0xAB and must still hold it. For width 1
            // those are bytes 3 to 18, which a conversion working in whole blocks would overwrite.
            for (size_t k = size_t(width) * 3; k < rgb.size(); ++k)
                ASSERT_EQ(rgb[k], 0xAB) << bits << "-bit, width " << width << ": written past the row";
        }
    }
}

}  // namespace
