// Merging the plane lines of one row into packed pixels. Within every byte
// the leftmost pixel sits in the most significant bits.
#include "PlaneMerge.h"

#include <array>
#include <bit>
#include <cstring>

#include "PcxSimd.h"

namespace {

// Entry x, stored little-endian, is the four output bytes that one plane byte
// x gives at the lowest bit of every nibble: output byte j holds bit 7 - 2j
// in its high nibble and bit 6 - 2j in its low nibble.
constexpr std::array<uint32_t, 256> makeNibbleSpreadTable() {
    std::array<uint32_t, 256> table{};
    for (uint32_t x = 0; x < 256; ++x)
        for (uint32_t j = 0; j < 4; ++j) {
            uint32_t byte = ((x >> (7 - 2 * j)) & 1) << 4 | ((x >> (6 - 2 * j)) & 1);
            table[x] |= byte << (8 * j);
        }
    return table;
}
constexpr std::array<uint32_t, 256> nibbleSpreadTable = makeNibbleSpreadTable();

inline void storeLittleEndian32(uint8_t* out, uint32_t value) {
    if constexpr (std::endian::native == std::endian::big) value = __builtin_bswap32(value);
    std::memcpy(out, &value, 4);
}

// Three or four one-bit planes to 4-bit pixels: every source byte position
// gives four output bytes, one table entry per plane shifted to its bit.
template <int PLANES>
void mergeToNibbles(const uint8_t* planes, int32_t bytesPerLine, int32_t count, uint8_t* merged) {
    const uint8_t* p0 = planes;
    const uint8_t* p1 = planes + bytesPerLine;
    const uint8_t* p2 = planes + 2 * int64_t(bytesPerLine);
    const uint8_t* p3 = PLANES == 4 ? planes + 3 * int64_t(bytesPerLine) : planes;
    for (int32_t i = 0; i < count; ++i) {
        uint32_t w = nibbleSpreadTable[p0[i]] | nibbleSpreadTable[p1[i]] << 1 | nibbleSpreadTable[p2[i]] << 2;
        if constexpr (PLANES == 4) w |= nibbleSpreadTable[p3[i]] << 3;
        storeLittleEndian32(merged + 4 * int64_t(i), w);
    }
}

// Three planes of bytes into 3-byte pixels: plane 0's byte first.
void interleaveThree(const uint8_t* p0, const uint8_t* p1, const uint8_t* p2, int32_t from, int32_t count,
                     uint8_t* merged) {
    for (int32_t i = from; i < count; ++i) {
        merged[3 * int64_t(i)] = p0[i];
        merged[3 * int64_t(i) + 1] = p1[i];
        merged[3 * int64_t(i) + 2] = p2[i];
    }
}

#if defined(PCX_HAVE_SSSE3_PATH)
// Sixteen pixels at a time: each of the three output blocks of 16 bytes is
// gathered from the three planes with one byte shuffle each.
__attribute__((target("ssse3"))) int32_t interleaveThreeSsse3(const uint8_t* p0, const uint8_t* p1,
                                                              const uint8_t* p2, int32_t count,
                                                              uint8_t* merged) {
    // Output byte j of block b takes plane (16b + j) % 3, pixel (16b + j) / 3; -1 leaves it 0.
    alignas(16) static constexpr int8_t SELECT[3][3][16] = {
        {{0, -1, -1, 1, -1, -1, 2, -1, -1, 3, -1, -1, 4, -1, -1, 5},
         {-1, 0, -1, -1, 1, -1, -1, 2, -1, -1, 3, -1, -1, 4, -1, -1},
         {-1, -1, 0, -1, -1, 1, -1, -1, 2, -1, -1, 3, -1, -1, 4, -1}},
        {{-1, -1, 6, -1, -1, 7, -1, -1, 8, -1, -1, 9, -1, -1, 10, -1},
         {5, -1, -1, 6, -1, -1, 7, -1, -1, 8, -1, -1, 9, -1, -1, 10},
         {-1, 5, -1, -1, 6, -1, -1, 7, -1, -1, 8, -1, -1, 9, -1, -1}},
        {{-1, 11, -1, -1, 12, -1, -1, 13, -1, -1, 14, -1, -1, 15, -1, -1},
         {-1, -1, 11, -1, -1, 12, -1, -1, 13, -1, -1, 14, -1, -1, 15, -1},
         {10, -1, -1, 11, -1, -1, 12, -1, -1, 13, -1, -1, 14, -1, -1, 15}}};
    __m128i select[3][3];
    for (int b = 0; b < 3; ++b)
        for (int k = 0; k < 3; ++k)
            select[b][k] = _mm_load_si128(reinterpret_cast<const __m128i*>(SELECT[b][k]));
    int32_t i = 0;
    for (; i + 16 <= count; i += 16) {
        __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p0 + i));
        __m128i g = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p1 + i));
        __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p2 + i));
        uint8_t* out = merged + 3 * int64_t(i);
        for (int b = 0; b < 3; ++b) {
            __m128i block = _mm_or_si128(
                _mm_or_si128(_mm_shuffle_epi8(a, select[b][0]), _mm_shuffle_epi8(g, select[b][1])),
                _mm_shuffle_epi8(c, select[b][2]));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * b), block);
        }
    }
    return i;
}
#endif

void mergeThreeBytes(const uint8_t* p0, const uint8_t* p1, const uint8_t* p2, int32_t count,
                     uint8_t* merged) {
    int32_t done = 0;
#if defined(PCX_HAVE_SSSE3_PATH)
    if (__builtin_cpu_supports("ssse3")) done = interleaveThreeSsse3(p0, p1, p2, count, merged);
#endif
    interleaveThree(p0, p1, p2, done, count, merged);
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
            mergeThreeBytes(p0, p1, planes + 2 * int64_t(bytesPerLine), count, merged);
            return;
        }
    }
}
