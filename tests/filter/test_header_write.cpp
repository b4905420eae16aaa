// The header and the 256-colour trailer of a saved page, byte for byte.
#include <gtest/gtest.h>

#include <cstring>

#include "HeaderWrite.h"
#include "PcxFormat.h"
#include "TestHost.h"

namespace {

using testhost::Bytes;

// Checks the bytes that pcxWriteHeader and pcxWriteVgaPalette leave in a real file in a temporary
// directory. A test builds a palette block and a bitmap descriptor, then hands them to header(),
// which goes through written() to write the file, read it back and return it as a PcxHeader for
// field checks. The trailer and failure tests call written() directly, because they need the raw
// bytes or an expected error code. Colours are held red first here but blue first in the block, so
// a channel written in the wrong order shows.
struct Colour {
    uint8_t red, green, blue;
};

// A palette block as the host hands it over: 8 bytes, then the entries.
Bytes paletteBlock(const std::vector<Colour>& colours) {
    // The non-zero fill covers the leading 8 bytes and every entry not given, so bytes copied from
    // there cannot pass for the zeros a test expects.
    Bytes block(8 + 4 * 256, 0x5A);
    for (size_t i = 0; i < colours.size(); ++i) {
        block[8 + 4 * i] = colours[i].blue;
        block[9 + 4 * i] = colours[i].green;
        block[10 + 4 * i] = colours[i].red;
        // The fourth byte of an entry must never reach the file; a distinct value exposes a writer
        // that copies it.
        block[11 + 4 * i] = 0xEE;
    }
    return block;
}

BitmapDescriptor bitmap(int32_t width, int32_t height, int32_t bitsPerPixel) {
    BitmapDescriptor b{};
    b.width = width;
    b.height = height;
    b.bitsPerPixel = bitsPerPixel;
    // The two resolutions differ so that swapping them would show.
    b.xResolution = 300;
    b.yResolution = 200;
    return b;
}

class HeaderWrite : public testhost::LeakCheckedTest {
   protected:
    // Runs write on a fresh file and gives back what reached the disk.
    template <typename Write>
    Bytes written(Write write, ResultCode expected = RESULT_OK) {
        std::string path = dir_.path("page.pcx");
        KernelHandle handle = kernelOpen(path.c_str(), KERNEL_MODE_CREATE, KERNEL_PERMISSION_WRITE);
        EXPECT_NE(handle, KERNEL_INVALID_HANDLE);
        // EXPECT rather than ASSERT: a fatal assertion cannot be used in a function that returns a
        // value, and the handle must be closed even when the result is wrong.
        EXPECT_EQ(write(handle), expected);
        kernelClose(handle);
        return testhost::readFile(path);
    }

    // The optional invert receives the row inversion answer as 0 or 1. The target depth is passed
    // separately from the descriptor because the two may differ.
    PcxHeader header(const BitmapDescriptor& prepared, int32_t target, const Bytes& palette,
                     int32_t* invert = nullptr) {
        // Written twice, from either answer, so that an answer left unset shows.
        bool invertRows = false, fromTrue = true;
        written(
            [&](KernelHandle h) { return pcxWriteHeader(h, &prepared, target, &fromTrue, palette.data()); });
        Bytes bytes = written([&](KernelHandle h) {
            return pcxWriteHeader(h, &prepared, target, &invertRows, palette.data());
        });
        // An answer never assigned would keep its starting values, true from the first run and
        // false from the second, and fail here.
        EXPECT_EQ(invertRows, fromTrue);
        PcxHeader h;
        // If the file has the wrong size the copy below is skipped, and the fields then hold this
        // fixed pattern instead of indeterminate values.
        std::memset(&h, 0xCD, sizeof h);
        EXPECT_EQ(bytes.size(), size_t(PCX_HEADER_SIZE));
        if (bytes.size() == sizeof h) std::memcpy(&h, bytes.data(), sizeof h);
        if (invert) *invert = invertRows;
        return h;
    }

    testhost::TempDir dir_;
};

struct LineCase {
    int32_t target;
    int32_t width;
    int32_t bytesPerLine;
};

class LineLength : public ::testing::TestWithParam<LineCase> {};

TEST_P(LineLength, RoundsThePixelBytesUpToEven) {
    EXPECT_EQ(pcxLineLength(GetParam().width, GetParam().target), GetParam().bytesPerLine);
}

// The length is that of one plane. At 1 bit, 17 pixels need 3 bytes, rounded up to 4; at 24 bits,
// 3 pixels give 3 bytes per plane, hence 4 and not 9 or 10.
INSTANTIATE_TEST_SUITE_P(EveryDepth, LineLength,
                         ::testing::Values(LineCase{1, 0, 0}, LineCase{1, 1, 2}, LineCase{1, 10, 2},
                                           LineCase{1, 16, 2}, LineCase{1, 17, 4}, LineCase{4, 3, 2},
                                           LineCase{4, 4, 2}, LineCase{4, 5, 4}, LineCase{8, 1, 2},
                                           LineCase{8, 2, 2}, LineCase{8, 3, 4}, LineCase{8, 7, 8},
                                           LineCase{24, 3, 4}, LineCase{24, 640, 640}));

TEST_F(HeaderWrite, FixedFieldsAndSizes) {
    Bytes palette = paletteBlock({});
    PcxHeader h = header(bitmap(640, 480, 8), 8, palette);
    EXPECT_EQ(h.manufacturer, 10);
    EXPECT_EQ(h.version, 5);
    EXPECT_EQ(h.encoding, 1);
    EXPECT_EQ(h.bitsPerPlane, 8);
    EXPECT_EQ(h.planes, 1);
    EXPECT_EQ(h.xMin, 0);
    EXPECT_EQ(h.yMin, 0);
    // The maxima are inclusive, so 640 pixels starting at 0 end at 639.
    EXPECT_EQ(h.xMax, 639);
    EXPECT_EQ(h.yMax, 479);
    EXPECT_EQ(h.hDpi, 300);
    EXPECT_EQ(h.vDpi, 200);
    EXPECT_EQ(h.bytesPerLine, 640);
    EXPECT_EQ(h.paletteInfo, 1);
    // Every byte no rule sets is zero: the colour map of an 8-bit page, reserved, filler.
    EXPECT_EQ(Bytes(h.palette16, h.palette16 + 48), Bytes(48, 0));
    EXPECT_EQ(h.reserved, 0);
    EXPECT_EQ(Bytes(h.filler, h.filler + 58), Bytes(58, 0));
}

TEST_F(HeaderWrite, TwentyFourBitsAreThreePlanesOfEight) {
    // A colour is supplied, yet the colour map must stay zero at 24 bits.
    Bytes palette = paletteBlock({{9, 9, 9}});
    PcxHeader h = header(bitmap(3, 2, 24), 24, palette);
    EXPECT_EQ(h.bitsPerPlane, 8);
    EXPECT_EQ(h.planes, 3);
    EXPECT_EQ(h.bytesPerLine, 4);
    EXPECT_EQ(Bytes(h.palette16, h.palette16 + 48), Bytes(48, 0));
}

TEST_F(HeaderWrite, OnlyTheLowSixteenBitsOfTheResolution) {
    BitmapDescriptor b = bitmap(8, 8, 8);
    // 300 + 65536 keeps 300 in its low 16 bits; -1 keeps 0xFFFF, which reads back as -1 in the
    // signed field.
    b.xResolution = 300 + (1 << 16);
    b.yResolution = -1;
    PcxHeader h = header(b, 8, paletteBlock({}));
    EXPECT_EQ(h.hDpi, 300);
    EXPECT_EQ(h.vDpi, -1);
}

struct TwoColourCase {
    const char* name;
    Colour c0, c1;
    Colour written0, written1;
    int32_t invert;
};

// HeaderWrite already brings the gtest base class, so only the parameter interface is added;
// TestWithParam would bring a second one.
class TwoColours : public HeaderWrite, public ::testing::WithParamInterface<TwoColourCase> {};

TEST_P(TwoColours, SwapsOnlyWhiteThenBlack) {
    const TwoColourCase& c = GetParam();
    // The third colour must not be written: the expected map is zero from byte 6 on.
    Bytes palette = paletteBlock({c.c0, c.c1, {50, 60, 70}});
    int32_t invert = -1;
    PcxHeader h = header(bitmap(10, 1, 1), 1, palette, &invert);
    EXPECT_EQ(invert, c.invert);
    Bytes expected(48, 0);
    expected[0] = c.written0.red, expected[1] = c.written0.green, expected[2] = c.written0.blue;
    expected[3] = c.written1.red, expected[4] = c.written1.green, expected[5] = c.written1.blue;
    EXPECT_EQ(Bytes(h.palette16, h.palette16 + 48), expected);
    EXPECT_EQ(h.bytesPerLine, 2);
    EXPECT_EQ(h.bitsPerPlane, 1);
}

// The swap needs exact white followed by exact black. One channel off by one, as in {0, 0, 1} or
// {255, 254, 255}, keeps the order and gives 0.
INSTANTIATE_TEST_SUITE_P(
    Palettes, TwoColours,
    ::testing::Values(
        TwoColourCase{"WhiteThenBlack", {255, 255, 255}, {0, 0, 0}, {0, 0, 0}, {255, 255, 255}, 1},
        TwoColourCase{"BlackThenWhite", {0, 0, 0}, {255, 255, 255}, {0, 0, 0}, {255, 255, 255}, 0},
        TwoColourCase{"WhiteThenNearlyBlack", {255, 255, 255}, {0, 0, 1}, {255, 255, 255}, {0, 0, 1}, 0},
        TwoColourCase{"NearlyWhiteThenBlack", {255, 254, 255}, {0, 0, 0}, {255, 254, 255}, {0, 0, 0}, 0},
        TwoColourCase{"RedThenBlue", {200, 10, 20}, {5, 6, 250}, {200, 10, 20}, {5, 6, 250}, 0}),
    [](const ::testing::TestParamInfo<TwoColourCase>& info) { return std::string(info.param.name); });

// A 1-bit bitmap takes two colours whatever the target; a 1-bit target whatever the bitmap.
TEST_F(HeaderWrite, TwoColoursFromEitherDepth) {
    Bytes palette = paletteBlock({{10, 20, 30}, {40, 50, 60}, {70, 80, 90}});
    for (auto [bitmapDepth, target] : {std::pair{1, 4}, std::pair{1, 8}, std::pair{8, 1}}) {
        PcxHeader h = header(bitmap(4, 4, bitmapDepth), target, palette);
        EXPECT_EQ((Bytes(h.palette16, h.palette16 + 9)), (Bytes{10, 20, 30, 40, 50, 60, 0, 0, 0}))
            << bitmapDepth << " to " << target;
    }
}

TEST_F(HeaderWrite, SixteenColoursFromThePalette) {
    std::vector<Colour> colours;
    Bytes expected;
    for (uint8_t i = 0; i < 16; ++i) {
        // The three channels follow different formulas, so a mixed-up order shows: entry 15 is
        // {45, 115, 235}.
        colours.push_back({uint8_t(i * 3), uint8_t(100 + i), uint8_t(250 - i)});
        expected.insert(expected.end(), {uint8_t(i * 3), uint8_t(100 + i), uint8_t(250 - i)});
    }
    Bytes palette = paletteBlock(colours);
    PcxHeader h = header(bitmap(5, 1, 4), 4, palette);
    EXPECT_EQ(Bytes(h.palette16, h.palette16 + 48), expected);
    EXPECT_EQ(h.bytesPerLine, 4);
    EXPECT_EQ(h.bitsPerPlane, 4);
    EXPECT_EQ(h.planes, 1);
}

TEST_F(HeaderWrite, SixteenGreyLevelsForAnEightBitBitmap) {
    Bytes expected;
    // Steps of 17 spread 16 levels over the full range, from 0 to 17 * 15 = 255.
    for (uint8_t i = 0; i < 16; ++i)
        expected.insert(expected.end(), {uint8_t(17 * i), uint8_t(17 * i), uint8_t(17 * i)});
    // The palette block is not read: a null one would crash if it were.
    PcxHeader h = header(bitmap(5, 1, 8), 4, Bytes{});
    EXPECT_EQ(Bytes(h.palette16, h.palette16 + 48), expected);
}

TEST_F(HeaderWrite, TrailerIsTheMarkerAndTheColoursRedFirst) {
    std::vector<Colour> colours(256);
    // The blue value wraps at 256: entry 40 gives 280, stored as 24.
    for (size_t i = 0; i < 256; ++i) colours[i] = {uint8_t(i), uint8_t(255 - i), uint8_t(i * 7)};
    colours[0] = {3, 2, 1};
    Bytes palette = paletteBlock(colours);
    Bytes bytes = written([&](KernelHandle h) { return pcxWriteVgaPalette(h, palette.data()); });
    // One marker byte and 256 colours of 3 bytes; entry i starts at 1 + 3 * i, so the last one
    // fills bytes 766 to 768.
    ASSERT_EQ(bytes.size(), 769u);
    EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 4), (Bytes{12, 3, 2, 1}));
    for (size_t i = 1; i < 256; ++i) {
        ASSERT_EQ(bytes[1 + 3 * i], colours[i].red);
        ASSERT_EQ(bytes[2 + 3 * i], colours[i].green);
        ASSERT_EQ(bytes[3 + 3 * i], colours[i].blue);
    }
}

TEST_F(HeaderWrite, ShortHeaderWriteFailsWithInvertRowsSet) {
    // White then black is the palette that calls for inversion, so the answer must be true even
    // though the write fails.
    Bytes palette = paletteBlock({{255, 255, 255}, {0, 0, 0}});
    BitmapDescriptor b = bitmap(8, 1, 1);
    for (KernelFaultKind kind : {KERNEL_FAULT_FAIL, KERNEL_FAULT_SHORT}) {
        // Reset for each fault kind, or the second round would pass on the first round's answer.
        bool invert = false;
        written(
            [&](KernelHandle h) {
                kernelArmFault(KERNEL_OP_WRITE, 1, kind);
                return pcxWriteHeader(h, &b, 1, &invert, palette.data());
            },
            RESULT_WRITE_FAILED);
        EXPECT_EQ(invert, 1);
    }
}

TEST_F(HeaderWrite, TrailerFailures) {
    Bytes palette = paletteBlock({});
    // A marker that does not reach the file ends the trailer: the colours are not tried.
    Bytes bytes = written(
        [&](KernelHandle h) {
            // Clears earlier calls so that the count below covers the trailer alone.
            kernelResetCallCounts();
            kernelArmFault(KERNEL_OP_WRITE, 1, KERNEL_FAULT_FAIL);
            ResultCode r = pcxWriteVgaPalette(h, palette.data());
            EXPECT_EQ(kernelCallCount(KERNEL_OP_WRITE), 1u);
            return r;
        },
        RESULT_WRITE_FAILED);
    EXPECT_TRUE(bytes.empty());
    bytes = written(
        [&](KernelHandle h) {
            // The second write carries the 768 colour bytes; cut short, it leaves half of them,
            // 384, behind the marker, and the partial trailer stays in the file.
            kernelArmFault(KERNEL_OP_WRITE, 2, KERNEL_FAULT_SHORT);
            return pcxWriteVgaPalette(h, palette.data());
        },
        RESULT_WRITE_FAILED);
    EXPECT_EQ(bytes.size(), 1u + 384u);
}

}  // namespace
