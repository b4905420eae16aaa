// Merging decoded plane lines into packed pixels.
#include <random>

#include "PlaneMerge.h"
#include "TestHost.h"

using testhost::Bytes;

namespace {

// Planes are kept apart here and joined by planeBuffer before the call. The size of merged fixes
// how much output is compared, so the 32-bit case, with four planes but three expected bytes,
// shows that the last plane adds nothing.
struct MergeCase {
    const char* name;
    int32_t pageDepth;
    std::vector<Bytes> planes;  // one line per plane, all of one length
    int32_t count;
    Bytes merged;
};

// In the first case plane 0 reads 00001111 and plane 1 reads 00110011 from the left. Plane 1
// weighs 2, so the pixels are 0 0 2 2 1 1 3 3, which pack at two bits each into 0x0A, 0x5F.
const MergeCase MERGE_CASES[] = {
    {"two planes, mixed", 2, {{0x0F}, {0x33}}, 1, {0x0A, 0x5F}},
    {"two planes, plane 0 only", 2, {{0xFF}, {0x00}}, 1, {0x55, 0x55}},
    {"two planes, plane 1 only", 2, {{0x00}, {0xFF}}, 1, {0xAA, 0xAA}},
    {"two planes, leftmost pixel", 2, {{0x80}, {0x80}}, 1, {0xC0, 0x00}},
    {"three planes, mixed", 3, {{0xF0}, {0xCC}, {0xAA}}, 1, {0x73, 0x51, 0x62, 0x40}},
    {"three planes, leftmost pixel of plane 0", 3, {{0x80}, {0}, {0}}, 1, {0x10, 0, 0, 0}},
    {"three planes, rightmost pixel of plane 2", 3, {{0}, {0}, {0x01}}, 1, {0, 0, 0, 0x04}},
    {"three planes, all set", 3, {{0xFF}, {0xFF}, {0xFF}}, 1, {0x77, 0x77, 0x77, 0x77}},
    {"four planes, one bit each", 4, {{0x01}, {0x02}, {0x04}, {0x08}}, 1, {0, 0, 0x84, 0x21}},
    {"four planes, leftmost pixel of plane 3", 4, {{0}, {0}, {0}, {0x80}}, 1, {0x80, 0, 0, 0}},
    {"four planes, all set", 4, {{0xFF}, {0xFF}, {0xFF}, {0xFF}}, 1, {0xFF, 0xFF, 0xFF, 0xFF}},
    {"three planes of 8 bits", 24, {{10, 11}, {20, 21}, {30, 31}}, 2, {10, 20, 30, 11, 21, 31}},
    {"four planes of 8 bits: the fourth is ignored", 32, {{1}, {2}, {3}, {4}}, 1, {1, 2, 3}},
    {"two source bytes of four planes",
     4,
     {{0x80, 0x01}, {0, 0}, {0, 0}, {0x01, 0x80}},
     2,
     {0x10, 0, 0, 0x08, 0x80, 0, 0, 0x01}},
    {"last plane cut short: only count bytes of each plane",
     3,
     {{0xFF, 0xFF, 0xFF}, {0, 0, 0}, {0, 0, 0}},
     1,
     {0x11, 0x11, 0x11, 0x11}},
};

// The lines lie back to back without gaps, so plane k starts at k times the line length.
Bytes planeBuffer(const std::vector<Bytes>& planes) {
    Bytes all;
    for (const auto& p : planes) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// One pixel at a time, bit by bit: the value of pixel x is bit (7 - x % 8) of
// byte x / 8 of plane k, weighted 2^k.
Bytes mergeBitByBit(const std::vector<Bytes>& planes, int32_t count, int32_t pageDepth) {
    // Three planes also take four bits a pixel; the top bit of each nibble then stays 0.
    int bitsPerPixel = pageDepth == 2 ? 2 : 4;
    Bytes out(size_t(count) * size_t(bitsPerPixel), 0);
    for (int32_t x = 0; x < count * 8; ++x) {
        uint32_t value = 0;
        for (size_t k = 0; k < planes.size(); ++k)
            value |= uint32_t((planes[k][size_t(x / 8)] >> (7 - x % 8)) & 1) << k;
        int32_t bit = x * bitsPerPixel;
        // With four bits a pixel, x = 5 gives bit 20, so byte 2 and shift 8 - 4 - 4 = 0, the low
        // nibble. Both 2 and 4 divide 8, so no pixel crosses a byte.
        out[size_t(bit / 8)] |= uint8_t(value << (8 - bit % 8 - bitsPerPixel));
    }
    return out;
}

}  // namespace

// Input 3 has bits 0 and 1 set; they move to bits 1 and 3 and give 2 + 8 = 10.
TEST(BitSpreadTable, PutsBitKOnBit2KPlus1) {
    EXPECT_EQ(bitSpreadTable[0], 0u);
    EXPECT_EQ(bitSpreadTable[1], 2u);
    EXPECT_EQ(bitSpreadTable[2], 8u);
    EXPECT_EQ(bitSpreadTable[3], 10u);
    EXPECT_EQ(bitSpreadTable[4], 32u);
    EXPECT_EQ(bitSpreadTable[128], 0x8000u);
    EXPECT_EQ(bitSpreadTable[255], 0xAAAAu);
    for (uint32_t x = 0; x < 256; ++x)
        for (uint32_t k = 0; k < 8; ++k) EXPECT_EQ((bitSpreadTable[x] >> (2 * k + 1)) & 1, (x >> k) & 1) << x;
}

TEST(PlaneMerge, MergesEveryRule) {
    for (const auto& c : MERGE_CASES) {
        SCOPED_TRACE(c.name);
        Bytes planes = planeBuffer(c.planes);
        // Eight bytes of 0xEE follow the expected output, and a write past its end would change
        // them.
        Bytes merged(c.merged.size() + 8, 0xEE);
        // The line length may exceed count: in the case cut short it is 3 against 1, and plane 1
        // still begins at byte 3.
        pcxMergePlanes(planes.data(), int32_t(c.planes[0].size()), c.count, c.pageDepth, merged.data());
        EXPECT_EQ(Bytes(merged.begin(), merged.begin() + ptrdiff_t(c.merged.size())), c.merged);
        EXPECT_EQ(Bytes(merged.end() - 8, merged.end()), Bytes(8, 0xEE)) << "bytes beyond the merged length";
    }
}

TEST(PlaneMerge, ACountOfZeroOrBelowLeavesTheMergeBufferAlone) {
    Bytes planes(12, 0xFF);
    for (int32_t depth : {2, 3, 4, 24}) {
        for (int32_t count : {0, -1}) {
            Bytes merged(16, 0x5A);
            pcxMergePlanes(planes.data(), 3, count, depth, merged.data());
            EXPECT_EQ(merged, Bytes(16, 0x5A)) << "depth " << depth << ", count " << count;
        }
    }
}

TEST(PlaneMerge, MatchesABitByBitMergeOnRandomLines) {
    // The fixed seed gives the same lines on each run, so a failure can be repeated.
    std::mt19937 random(77);
    for (int32_t depth : {2, 3, 4}) {
        int planeCount = depth;
        for (int32_t bytesPerLine : {1, 2, 3, 8, 15, 16, 17, 33, 47}) {
            // A count below the line length catches a merge that steps from plane to plane by
            // count.
            for (int32_t count = 1; count <= bytesPerLine; ++count) {
                std::vector<Bytes> planes(size_t(planeCount), Bytes(size_t(bytesPerLine), 0));
                for (auto& p : planes)
                    for (auto& b : p) b = uint8_t(random());
                Bytes buffer = planeBuffer(planes);
                Bytes want = mergeBitByBit(planes, count, depth);
                Bytes got(want.size(), 0);
                pcxMergePlanes(buffer.data(), bytesPerLine, count, depth, got.data());
                ASSERT_EQ(got, want) << "depth " << depth << ", bytesPerLine " << bytesPerLine << ", count "
                                     << count;
            }
        }
    }
}
