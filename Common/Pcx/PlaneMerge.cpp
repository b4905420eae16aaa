// Merging the plane lines of one row into packed pixels. Within every byte
// the leftmost pixel sits in the most significant bits.
#include "PlaneMerge.h"

#include <cstring>

namespace {

// Bit b of each byte lane (the low byte of every 32-bit half) moves to bit 4b
// of that half: one plane's contribution to eight 4-bit pixels per half.
inline uint64_t spreadToNibbles(uint64_t lanes) {
    lanes = (lanes | (lanes << 12)) & 0x000F000F000F000Full;
    lanes = (lanes | (lanes << 6)) & 0x0303030303030303ull;
    lanes = (lanes | (lanes << 3)) & 0x1111111111111111ull;
    return lanes;
}

// Source bytes i and i + 1 of a plane: byte i in the high half, so that the
// byte-swapped result stores pixel rows in order.
inline uint64_t pairOf(const uint8_t* plane, int32_t i) { return (uint64_t(plane[i]) << 32) | plane[i + 1]; }

inline void storeBigEndian64(uint8_t* out, uint64_t value) {
    value = __builtin_bswap64(value);
    std::memcpy(out, &value, 8);
}

inline void storeBigEndian32(uint8_t* out, uint32_t value) {
    value = __builtin_bswap32(value);
    std::memcpy(out, &value, 4);
}

// Three or four one-bit planes to 4-bit pixels: every source byte position
// gives four output bytes, bits 7 and 6 in the first, down to bits 1 and 0.
template <int PLANES>
void mergeToNibbles(const uint8_t* planes, int32_t bytesPerLine, int32_t count, uint8_t* merged) {
    const uint8_t* p[4] = {planes, planes + bytesPerLine, planes + 2 * int64_t(bytesPerLine),
                           PLANES == 4 ? planes + 3 * int64_t(bytesPerLine) : planes};
    int32_t i = 0;
    for (; i + 2 <= count; i += 2) {
        uint64_t w = spreadToNibbles(pairOf(p[0], i)) | spreadToNibbles(pairOf(p[1], i)) << 1 |
                     spreadToNibbles(pairOf(p[2], i)) << 2;
        if constexpr (PLANES == 4) w |= spreadToNibbles(pairOf(p[3], i)) << 3;
        storeBigEndian64(merged + 4 * int64_t(i), w);
    }
    if (i < count) {
        uint64_t w = spreadToNibbles(p[0][i]) | spreadToNibbles(p[1][i]) << 1 | spreadToNibbles(p[2][i]) << 2;
        if constexpr (PLANES == 4) w |= spreadToNibbles(p[3][i]) << 3;
        storeBigEndian32(merged + 4 * int64_t(i), uint32_t(w));
    }
}

}  // namespace

void pcxMergePlanes(const uint8_t* planes, int32_t bytesPerLine, int32_t count, int32_t pageDepth,
                    uint8_t* merged) {
    if (count <= 0) return;
    const uint8_t* p0 = planes;
    const uint8_t* p1 = planes + bytesPerLine;
    switch (pageDepth) {
        case 2:
            for (int32_t i = 0; i < count; ++i) {
                uint32_t w = (bitSpreadTable[p0[i]] >> 1) + bitSpreadTable[p1[i]];
                merged[2 * int64_t(i)] = uint8_t(w >> 8);
                merged[2 * int64_t(i) + 1] = uint8_t(w);
            }
            return;
        case 3: mergeToNibbles<3>(planes, bytesPerLine, count, merged); return;
        case 4: mergeToNibbles<4>(planes, bytesPerLine, count, merged); return;
        default: {
            const uint8_t* p2 = planes + 2 * int64_t(bytesPerLine);
            for (int32_t i = 0; i < count; ++i) {
                merged[3 * int64_t(i)] = p0[i];
                merged[3 * int64_t(i) + 1] = p1[i];
                merged[3 * int64_t(i) + 2] = p2[i];
            }
            return;
        }
    }
}
