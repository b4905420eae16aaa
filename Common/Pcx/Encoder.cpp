// Run-length encoding of one plane line. Each call stands alone: a run never
// crosses the end of the line, and the line ends with a complete unit. Where
// the processor has SSSE3, most of the line is encoded sixteen bytes at a
// time; the end of the line, and any line elsewhere, a unit at a time.
#include "Encoder.h"

#include <array>
#include <bit>
#include <cstring>

#include "PcxSimd.h"

#if defined(PCX_HAVE_SSSE3_PATH)
#include <immintrin.h>
#endif

namespace {

constexpr uint32_t PCX_MAX_RUN = 63;

// Index of the first byte at or after from that differs from value, or end.
// Compares eight bytes at a time while eight remain.
inline uint32_t runEnd(const uint8_t* source, uint32_t from, uint32_t end, uint8_t value) {
    const uint64_t pattern = uint64_t(value) * 0x0101010101010101ull;
    uint32_t i = from;
    while (end - i >= 8) {
        uint64_t differing = pcxLoadWord(source + i) ^ pattern;
        if (differing != 0) return i + uint32_t(std::countr_zero(differing)) / 8;
        i += 8;
    }
    while (i < end && source[i] == value) ++i;
    return i;
}

// Index of the first byte at or after from that equals the byte after it, or
// end - 1 when no two neighbours match (from < end). Every byte before it is a
// run of one.
inline uint32_t literalEnd(const uint8_t* source, uint32_t from, uint32_t end) {
    uint32_t i = from;
    while (end - i >= 9) {
        // Byte k of same is zero when byte i + k equals byte i + k + 1.
        uint64_t same = pcxLoadWord(source + i) ^ pcxLoadWord(source + i + 1);
        uint64_t zeroBytes = (same - 0x0101010101010101ull) & ~same & 0x8080808080808080ull;
        if (zeroBytes != 0) return i + uint32_t(std::countr_zero(zeroBytes)) / 8;
        i += 8;
    }
    while (i + 1 < end && source[i] != source[i + 1]) ++i;
    return i;
}

// A run of value, of any length, as units of at most 63 bytes; a last unit
// of one byte below 0xC0 as the byte alone. Returns the end of what it wrote.
inline uint8_t* writeRun(uint8_t* o, uint8_t value, uint32_t run) {
    for (; run >= PCX_MAX_RUN; run -= PCX_MAX_RUN) {
        o[0] = uint8_t(0xC0 | PCX_MAX_RUN);
        o[1] = value;
        o += 2;
    }
    if (run == 1 && value < 0xC0) {
        *o++ = value;
    } else if (run != 0) {
        o[0] = uint8_t(0xC0 | run);
        o[1] = value;
        o += 2;
    }
    return o;
}

#if defined(PCX_HAVE_SSSE3_PATH)
// For every mask of eight bytes, the byte shuffle that gathers the marked
// ones to the front, and how many they are.
struct Packing {
    std::array<uint64_t, 256> shuffle;
    std::array<uint8_t, 256> count;
};

constexpr Packing makePacking() {
    Packing p{};
    for (uint32_t mask = 0; mask < 256; ++mask) {
        uint32_t at = 0;
        for (uint32_t k = 0; k < 8; ++k)
            if (mask & (1u << k)) p.shuffle[mask] |= uint64_t(k) << (8 * at++);
        p.count[mask] = uint8_t(at);
    }
    return p;
}
constexpr Packing PACKING = makePacking();

// The bytes of v marked in mask (bit k for byte k) to out, in order. Stores
// eight bytes a half; returns the end of the bytes that count.
__attribute__((target("ssse3"))) inline uint8_t* pack(__m128i v, uint32_t mask, uint8_t* out) {
    const uint32_t low = mask & 0xFF, high = mask >> 8;
    __m128i first =
        _mm_shuffle_epi8(v, _mm_loadl_epi64(reinterpret_cast<const __m128i*>(&PACKING.shuffle[low])));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), first);
    out += PACKING.count[low];
    __m128i second = _mm_shuffle_epi8(
        _mm_srli_si128(v, 8), _mm_loadl_epi64(reinterpret_cast<const __m128i*>(&PACKING.shuffle[high])));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), second);
    return out + PACKING.count[high];
}

// Encodes from the start of the line while 17 bytes are left, in windows of
// sixteen bytes one after another. Every run that ends inside a window is
// encoded at once: a byte that differs from its successor ends a run; the
// run's length is the distance to the last run start at or before it, which
// for the window's first run may lie up to 15 bytes back, in the window
// before (carry counts those bytes). Each run gives two candidate bytes
// (count, value); the count is kept unless the run is a single byte below
// 0xC0. A window whose bytes all go on with the run after it starts a long
// run, measured and written a unit of 63 at a time. Returns the index
// reached, always the start of a run; *out follows the bytes written. The
// destination has room for two bytes a source byte, which bounds every
// store.
__attribute__((target("ssse3"))) inline uint32_t encodeSixteens(const uint8_t* source, uint32_t end,
                                                                uint8_t** out) {
    uint8_t* o = *out;
    uint32_t i = 0;
    uint32_t carry = 0;  // bytes before i that belong to the run going on at i
    const __m128i ones = _mm_set1_epi8(-1);
    const __m128i mark = _mm_set1_epi8(char(0xC0));
    const __m128i lanes = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    // Run starts as lane + 64, so that one carried from the window before stays above zero.
    const __m128i startAt = _mm_add_epi8(lanes, _mm_set1_epi8(64));
    // A run from start s (+ 64) to lane k has the count byte 0xC0 + k + 65 - s, modulo 256.
    const __m128i countBase = _mm_add_epi8(lanes, _mm_set1_epi8(1));
    while (end - i >= 17) {
        const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + i));
        const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + i + 1));
        const __m128i same = _mm_cmpeq_epi8(here, next);
        const uint32_t ends = uint32_t(_mm_movemask_epi8(same)) ^ 0xFFFFu;
        if (ends == 0) {
            const uint8_t value = source[i];
            const uint32_t run = runEnd(source, i + 17, end, value) - i;
            o = writeRun(o, value, run + carry);
            i += run;
            carry = 0;
            continue;
        }
        const __m128i ended = _mm_xor_si128(same, ones);
        // Every lane after one that ends a run starts one; lane 0 does when nothing is carried.
        __m128i starts = _mm_slli_si128(ended, 1);
        starts = _mm_or_si128(starts, _mm_cvtsi32_si128(carry == 0 ? 0xFF : 0));
        // The lane where each lane's run starts: the largest start at or before it.
        __m128i from = _mm_or_si128(_mm_and_si128(starts, startAt), _mm_cvtsi32_si128(int(64 - carry)));
        from = _mm_max_epu8(from, _mm_slli_si128(from, 1));
        from = _mm_max_epu8(from, _mm_slli_si128(from, 2));
        from = _mm_max_epu8(from, _mm_slli_si128(from, 4));
        from = _mm_max_epu8(from, _mm_slli_si128(from, 8));
        const __m128i counts = _mm_sub_epi8(countBase, from);
        const __m128i high = _mm_cmpeq_epi8(_mm_max_epu8(here, mark), here);
        // A run's count byte is kept unless the run is one byte (it starts where it ends) below 0xC0.
        const __m128i counted = _mm_andnot_si128(_mm_andnot_si128(high, starts), ended);
        const uint32_t keepLow = uint32_t(_mm_movemask_epi8(_mm_unpacklo_epi8(counted, ended)));
        const uint32_t keepHigh = uint32_t(_mm_movemask_epi8(_mm_unpackhi_epi8(counted, ended)));
        o = pack(_mm_unpacklo_epi8(counts, here), keepLow, o);
        o = pack(_mm_unpackhi_epi8(counts, here), keepHigh, o);
        // The bytes after the window's last run end go on into the next window.
        carry = uint32_t(std::countl_zero(ends)) - 16;
        i += 16;
    }
    *out = o;
    return i - carry;
}

__attribute__((target("ssse3"))) uint32_t encodeSsse3(const uint8_t* source, uint32_t end, uint8_t** out) {
    return encodeSixteens(source, end, out);
}

// The sixteen-byte windows' way with windows of 32 bytes, for processors
// with AVX2, while 33 bytes are left. A run start is found across the two
// halves of the window by carrying the largest start of the first half into
// the second; a run that ends in a window started at most 31 bytes before it.
__attribute__((target("avx2,bmi,popcnt"))) uint32_t encodeAvx2(const uint8_t* source, uint32_t end,
                                                               uint8_t** out) {
    uint8_t* o = *out;
    uint32_t i = 0;
    uint32_t carry = 0;  // bytes before i that belong to the run going on at i
    const __m256i ones = _mm256_set1_epi8(-1);
    const __m256i mark = _mm256_set1_epi8(char(0xC0));
    const __m256i lanes = _mm256_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18,
                                           19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31);
    const __m256i startAt = _mm256_add_epi8(lanes, _mm256_set1_epi8(64));
    const __m256i countBase = _mm256_add_epi8(lanes, _mm256_set1_epi8(1));
    const __m256i lastByte = _mm256_set1_epi8(15);
    while (end - i >= 33) {
        const __m256i here = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(source + i));
        const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(source + i + 1));
        const __m256i same = _mm256_cmpeq_epi8(here, next);
        const uint32_t ends = ~uint32_t(_mm256_movemask_epi8(same));
        if (ends == 0) {
            const uint8_t value = source[i];
            const uint32_t run = runEnd(source, i + 33, end, value) - i;
            o = writeRun(o, value, run + carry);
            i += run;
            carry = 0;
            continue;
        }
        const __m256i ended = _mm256_xor_si256(same, ones);
        // ended one byte up across the halves: the first half's last byte becomes the second half's first.
        __m256i starts = _mm256_alignr_epi8(ended, _mm256_permute2x128_si256(ended, ended, 0x08), 15);
        starts = _mm256_or_si256(starts, _mm256_setr_epi32(carry == 0 ? 0xFF : 0, 0, 0, 0, 0, 0, 0, 0));
        __m256i from = _mm256_or_si256(_mm256_and_si256(starts, startAt),
                                       _mm256_setr_epi32(int(64 - carry), 0, 0, 0, 0, 0, 0, 0));
        from = _mm256_max_epu8(from, _mm256_slli_si256(from, 1));
        from = _mm256_max_epu8(from, _mm256_slli_si256(from, 2));
        from = _mm256_max_epu8(from, _mm256_slli_si256(from, 4));
        from = _mm256_max_epu8(from, _mm256_slli_si256(from, 8));
        from =
            _mm256_max_epu8(from, _mm256_shuffle_epi8(_mm256_permute2x128_si256(from, from, 0x08), lastByte));
        const __m256i counts = _mm256_sub_epi8(countBase, from);
        const __m256i high = _mm256_cmpeq_epi8(_mm256_max_epu8(here, mark), here);
        const __m256i counted = _mm256_andnot_si256(_mm256_andnot_si256(high, starts), ended);
        // Within each half: the low unpack holds its first eight runs' candidates, the high its last eight.
        const uint32_t keepLow = uint32_t(_mm256_movemask_epi8(_mm256_unpacklo_epi8(counted, ended)));
        const uint32_t keepHigh = uint32_t(_mm256_movemask_epi8(_mm256_unpackhi_epi8(counted, ended)));
        const __m256i low = _mm256_unpacklo_epi8(counts, here);
        const __m256i high8 = _mm256_unpackhi_epi8(counts, here);
        o = pack(_mm256_castsi256_si128(low), keepLow & 0xFFFF, o);
        o = pack(_mm256_castsi256_si128(high8), keepHigh & 0xFFFF, o);
        o = pack(_mm256_extracti128_si256(low, 1), keepLow >> 16, o);
        o = pack(_mm256_extracti128_si256(high8, 1), keepHigh >> 16, o);
        carry = uint32_t(std::countl_zero(ends));
        i += 32;
    }
    *out = o;
    return i - carry;
}
#endif

}  // namespace

uint32_t pcxEncodeLine(const uint8_t* source, uint8_t* destination, int32_t length) {
    return pcxEncodeLineUpTo(PcxEncoderPath::Avx2, source, destination, length);
}

uint32_t pcxEncodeLineUpTo(PcxEncoderPath path, const uint8_t* source, uint8_t* destination, int32_t length) {
    if (length <= 0) return 0;
    // An odd length takes one byte beyond it, so that the line encodes an even count.
    const uint32_t end = (uint32_t(length) + 1) & ~1u;
    uint8_t* out = destination;
    uint32_t i = 0;
#if defined(PCX_HAVE_SSSE3_PATH)
    if (path == PcxEncoderPath::Avx2 && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
        __builtin_cpu_supports("popcnt"))
        i = encodeAvx2(source, end, &out);
    else if (path != PcxEncoderPath::Bytes && __builtin_cpu_supports("ssse3"))
        i = encodeSsse3(source, end, &out);
#else
    (void)path;
#endif
    while (i < end) {
        // Bytes that differ from their successor are single units: a value of
        // 0xC0 or above needs a count byte 0xC1 before it, which is written
        // always and kept only when needed, so no branch depends on the value.
        uint32_t singles = literalEnd(source, i, end);
        for (; i < singles; ++i) {
            uint8_t value = source[i];
            uint32_t marked = value >= 0xC0;
            out[0] = 0xC1;
            out[marked] = value;
            out += 1 + marked;
        }
        const uint8_t value = source[i];
        const uint32_t run = runEnd(source, i + 1, end, value) - i;
        i += run;
        out = writeRun(out, value, run);
    }
    return uint32_t(out - destination);
}
