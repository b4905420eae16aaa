// The page check: a header to a page shape and its two verdicts. Each row of
// the table is also run through fltInfo and fltLoad on a file, so that the
// verdicts are the entry points' own and the places where describing and
// loading part ways stay in view.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>

#include "PageCheck.h"
#include "PcxMemory.h"
#include "TestHost.h"

using namespace testhost;

namespace {

// One row of the table: the header fields written to the file, the shape expected back and the two
// verdicts. Where deliveredDepth is 0 the expected imageSize is 0 too. Elsewhere it is width *
// deliveredDepth bits, rounded up to 4 bytes, times height: 10 pixels at 1 bit need 2 bytes,
// padded to 4, and 10 lines make 40.
struct CheckCase {
    const char* name;
    HeaderFields fields;
    int32_t width, height, pageDepth, deliveredDepth, lineBytes;
    uint64_t imageSize;
    bool describable, loadable;
};

// The maxima are inclusive, so an xMax of 9 gives a page 10 wide as long as xMin keeps its
// default.
HeaderFields fields(uint8_t bitsPerPlane, uint8_t planes, int16_t xMax, int16_t yMax, int16_t bytesPerLine,
                    uint8_t version = 5) {
    HeaderFields f;
    f.bitsPerPlane = bitsPerPlane;
    f.planes = planes;
    f.xMax = xMax;
    f.yMax = yMax;
    f.bytesPerLine = bytesPerLine;
    f.version = version;
    return f;
}

HeaderFields shifted(HeaderFields f, int16_t xMin) {
    f.xMin = xMin;
    return f;
}

// The text before the first colon becomes the test's name, so that part has to differ from row to
// row.
const CheckCase CASES[] = {
    {"one bit, 10 x 10", fields(1, 1, 9, 9, 2), 10, 10, 1, 1, 2, 40, true, true},
    {"24 bits, 3 x 2", fields(8, 3, 2, 1, 4), 3, 2, 24, 24, 4, 24, true, true},
    {"three one-bit planes are delivered at 4 bits", fields(1, 3, 7, 0, 2, 4), 8, 1, 3, 4, 2, 4, true, true},
    {"two one-bit planes", fields(1, 2, 7, 0, 2), 8, 1, 2, 2, 2, 4, true, true},
    {"one plane of 2 bits", fields(2, 1, 7, 0, 2), 8, 1, 2, 2, 2, 4, true, true},
    // Where the two part ways:
    {"version 6: loaded, not described", fields(8, 1, 3, 0, 4, 6), 4, 1, 8, 8, 4, 4, false, true},
    {"one plane of 16 bits: loaded as the bitmap says, not described", fields(16, 1, 3, 0, 8), 4, 1, 16, 0, 8,
     0, false, true},
    {"four planes of 8 bits: loaded, not described", fields(8, 4, 3, 0, 4), 4, 1, 32, 0, 4, 0, false, true},
    {"two planes of 4 bits: described, no merge to load them by", fields(4, 2, 3, 0, 2), 4, 1, 8, 8, 2, 4,
     true, false},
    {"two planes of 8 bits: neither", fields(8, 2, 3, 0, 4), 4, 1, 16, 0, 4, 0, false, false},
    {"no planes: neither", fields(8, 0, 3, 0, 4), 4, 1, 0, 0, 4, 0, false, false},
    {"xMin past xMax: width 0", shifted(fields(8, 1, 9, 1, 2), 10), 0, 2, 8, 8, 2, 0, true, true},
    {"a negative line length counts as 0", fields(8, 1, 3, 0, -4), 4, 1, 8, 8, 0, 4, true, true},
};

class PageCheck : public LeakCheckedTest, public ::testing::WithParamInterface<CheckCase> {
   protected:
    // GoogleTest builds a new fixture for each row, so each row writes its page.pcx through a
    // TempDir of its own.
    TempDir dir_;
};

TEST_P(PageCheck, ShapeAndVerdictsMatchTheEntryPoints) {
    const CheckCase& c = GetParam();
    // 0x11 is below 0xC0, so PCX decoding takes each data byte as a literal and not as a run
    // count. The largest page here needs 24 bytes (4 a line, 3 planes, 2 lines), so 64 cover every
    // row.
    Bytes bytes = makePage(c.fields, Bytes(64, 0x11));
    PcxHeader header;
    std::memcpy(&header, bytes.data(), sizeof header);
    const PcxPageShape shape = pcxCheckPage(header);
    EXPECT_EQ(shape.width, c.width);
    EXPECT_EQ(shape.height, c.height);
    EXPECT_EQ(shape.pageDepth, c.pageDepth);
    EXPECT_EQ(shape.deliveredDepth, c.deliveredDepth);
    EXPECT_EQ(shape.lineBytes, c.lineBytes);
    // Describing needs both flags, while loading has one of its own: the version 6 row expects
    // false here and true for loadable.
    EXPECT_EQ(shape.versionDescribed && shape.depthDescribed, c.describable);
    EXPECT_EQ(shape.loadable, c.loadable);
    EXPECT_EQ(shape.imageSize, c.imageSize);

    const std::string path = dir_.path("page.pcx");
    writeFile(path, bytes);
    FileInfo info{};
    EXPECT_EQ(describe(path, 1, &info), c.describable ? RESULT_OK : RESULT_BAD_FORMAT);
    if (c.describable) {
        EXPECT_EQ(info.width, c.width);
        EXPECT_EQ(info.bitsPerPixel, c.deliveredDepth);
        const uint64_t imageSize = info.imageSize;  // a packed field: copied, not bound
        EXPECT_EQ(imageSize, c.imageSize);
    }
    // The same target is used for every row, so a difference in the result comes from the header
    // alone.
    LoadResult loaded = load(path, 4, 1, 8, 4);
    EXPECT_EQ(loaded.result, c.loadable ? RESULT_OK : RESULT_BAD_FORMAT);
}

INSTANTIATE_TEST_SUITE_P(Table, PageCheck, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<CheckCase>& info) {
                             // GoogleTest accepts only letters, digits and underscores in a
                             // parameter name, so "version 6: loaded, not described" becomes
                             // "version6".
                             std::string name;
                             for (const char* p = info.param.name; *p != '\0' && *p != ':'; ++p)
                                 if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
                             return name;
                         });

// The load's buffers, each with the margin it has always had.
TEST(PageCheckBuffers, SizesFromThePageAndTheBitmap) {
    // The fields not set here stay zero, so the expected sizes rest on the three that are.
    PcxPageShape onePlane{};
    onePlane.planes = 1;
    onePlane.pageDepth = 1;
    onePlane.lineBytes = 2;
    EXPECT_EQ(pcxLoadBuffers(onePlane, 4).line, 24u) << "the bitmap's line of 4, plus 20";
    EXPECT_EQ(pcxLoadBuffers(onePlane, 1).line, 22u) << "the page's line of 2, plus 20";

    PcxPageShape threePlanes{};
    threePlanes.planes = 3;
    threePlanes.pageDepth = 3;
    threePlanes.lineBytes = 2;
    EXPECT_EQ(pcxLoadBuffers(threePlanes, 4).plane, 14u);
    EXPECT_EQ(pcxLoadBuffers(threePlanes, 4).merge, 28u) << "4 bytes a plane byte, plus 20";
    // The margin of 20 belongs to the merged planes, not to the bitmap's line: the larger of 2 * 4
    // + 20 = 28 and 100 is taken, not 120.
    EXPECT_EQ(pcxLoadBuffers(threePlanes, 100).merge, 100u) << "never shorter than the bitmap's line";

    // The merge size stays at 28 with two planes: it follows the bytes of one plane, not the
    // number of planes.
    PcxPageShape twoPlanes = threePlanes;
    twoPlanes.planes = 2;
    twoPlanes.pageDepth = 2;
    EXPECT_EQ(pcxLoadBuffers(twoPlanes, 0).merge, 2u * 4 + 20);
}

TEST(PageCheckBuffers, BlockSizesRefuseWhatNoAllocationHolds) {
    EXPECT_EQ(pcxBlockSize(3, 4, 5), 17u);
    // A count of zero is a valid size of 0, however large the other factor is.
    EXPECT_EQ(pcxBlockSize(0, INT64_MAX), 0u);
    EXPECT_EQ(pcxBlockSize(-1, 4), PCX_SIZE_REFUSED);
    // The product of 16 is fine by itself; adding -20 takes the total to -4, which is refused.
    EXPECT_EQ(pcxBlockSize(4, 4, -20), PCX_SIZE_REFUSED);
    EXPECT_EQ(pcxBlockSize(INT64_MAX / 2 + 1, 2), PCX_SIZE_REFUSED) << "the product wraps";
    EXPECT_EQ(pcxBlockSize(INT64_MAX, 1, 1), PCX_SIZE_REFUSED) << "the sum wraps";
    // Where ptrdiff_t has 64 bits this equals the product above; where it has 32, 2^30 * 2 fits in
    // 64 bits and has to be refused by the allocation limit instead.
    EXPECT_EQ(pcxBlockSize(uint64_t(PTRDIFF_MAX) / 2 + 1, 2), PCX_SIZE_REFUSED);
}

// The line a save writes, for every saved depth: the pixel bytes rounded up to even.
TEST(PageCheckLines, LineLengthAndFitInTheHeader) {
    EXPECT_EQ(pcxPixelBytes(17, 1), 3);
    EXPECT_EQ(pcxLineLength(17, 1), 4);
    EXPECT_EQ(pcxPixelBytes(5, 4), 3);
    EXPECT_EQ(pcxLineLength(5, 4), 4);
    EXPECT_EQ(pcxLineLength(7, 8), 8);
    // A 24-bit line is counted per plane: 7 pixels give 7 bytes in each of three planes, rounded
    // up to 8, not 21 bytes rounded up to 22.
    EXPECT_EQ(pcxLineLength(7, 24), 8);
    // The largest page that fits: 32768 pixels put the inclusive maximum at 32767, the top of a
    // signed 16-bit field, and 32766 is the largest even line length below that limit.
    EXPECT_TRUE(pcxFitsHeader(32768, 32768, 32766));
    EXPECT_FALSE(pcxFitsHeader(0, 1, 0));
    EXPECT_FALSE(pcxFitsHeader(32769, 1, 2));
    EXPECT_FALSE(pcxFitsHeader(32768, 1, 32768)) << "bytesPerLine is a signed 16-bit field";
    EXPECT_FALSE(pcxFitsHeader(10, -1, 10));
    EXPECT_FALSE(pcxFitsHeader(10, 32769, 10));
}

}  // namespace
