// Run-length encoding of one plane line. Each call stands alone: a run never
// crosses the end of the line, and the line ends with a complete unit. Where
// the processor has SSSE3, most of the line is encoded sixteen bytes at a
// time; the end of the line, and any line elsewhere, a unit at a time.
#include "Encoder.h"

#include <array>
#include <bit>
#include <cstring>

#include "PcxSimd.h"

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

#if defined(PCX_HAVE_SSSE3_PATH)
// For every mask of the bytes at or above 0xC0 among eight, the byte shuffle
// that writes the eight bytes with a gap before each marked one, and the
// 0xC1 count bytes that fill the gaps.
struct Expansion {
    std::array<std::array<int8_t, 16>, 256> shuffle;
    std::array<std::array<uint8_t, 16>, 256> counts;
    std::array<uint8_t, 256> marked;  // the number of marks
};

constexpr Expansion makeExpansion() {
    Expansion e{};
    for (uint32_t mask = 0; mask < 256; ++mask) {
        uint32_t at = 0;
        for (auto& b : e.shuffle[mask]) b = -1;
        for (uint32_t k = 0; k < 8; ++k) {
            if (mask & (1u << k)) e.counts[mask][at++] = 0xC1;
            e.shuffle[mask][at++] = int8_t(k);
        }
        e.marked[mask] = uint8_t(at - 8);
    }
    return e;
}
constexpr Expansion EXPANSION = makeExpansion();

// Eight single bytes at source into out: each as it is, 0xC1 before those at
// or above 0xC0. Stores 16 bytes; returns how many of them count.
__attribute__((target("ssse3"))) inline uint32_t expandSingles(const uint8_t* source, uint32_t marks,
                                                               uint8_t* out) {
    __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(source));
    __m128i shuffle = _mm_loadu_si128(reinterpret_cast<const __m128i*>(EXPANSION.shuffle[marks].data()));
    __m128i counts = _mm_loadu_si128(reinterpret_cast<const __m128i*>(EXPANSION.counts[marks].data()));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_or_si128(_mm_shuffle_epi8(bytes, shuffle), counts));
    return 8 + EXPANSION.marked[marks];
}

// Encodes from the start of the line while 17 bytes are left, sixteen source
// bytes at a time: one compare finds which bytes equal their successor (where
// a run starts or goes on) and one which need a count byte. The single bytes
// before the first run are written through expandSingles, the run after them
// as one unit. Returns the index reached, always the start of a unit; *out
// follows the bytes written. The destination has room for two bytes a source
// byte, which bounds every store.
__attribute__((target("ssse3"))) uint32_t encodeSixteens(const uint8_t* source, uint32_t end, uint8_t** out) {
    uint8_t* o = *out;
    uint32_t i = 0;
    const __m128i mark = _mm_set1_epi8(char(0xC0));
    while (end - i >= 17) {
        __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + i));
        __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + i + 1));
        const uint32_t equal = uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(here, next)));
        const uint32_t high = uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(here, mark), here)));
        // Bytes i .. i + singles - 1 differ from their successors: single units.
        const uint32_t singles = equal != 0 ? uint32_t(std::countr_zero(equal)) : 16;
        const uint32_t below = singles == 16 ? 0xFFFFu : (1u << singles) - 1;
        uint8_t* first = o;
        uint32_t half = expandSingles(source + i, high & 0xFF, first);
        expandSingles(source + i + 8, (high >> 8) & 0xFF, first + half);
        const uint32_t counted = high & below;
        o += singles + EXPANSION.marked[counted & 0xFF] + EXPANSION.marked[counted >> 8];
        i += singles;
        if (singles == 16) continue;
        // A run starts at i; it ends within the sixteen unless they all continue it.
        const uint8_t value = source[i];
        const uint32_t following = ~(equal >> singles) & (0xFFFFu >> singles);
        if (following != 0) {
            const uint32_t run = uint32_t(std::countr_zero(following)) + 1;  // 2 .. 16
            o[0] = uint8_t(0xC0 | run);
            o[1] = value;
            o += 2;
            i += run;
            continue;
        }
        uint32_t run = runEnd(source, i + 1, end, value) - i;
        i += run;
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
    }
    *out = o;
    return i;
}
#endif

}  // namespace

uint32_t pcxEncodeLine(const uint8_t* source, uint8_t* destination, int32_t length) {
    if (length <= 0) return 0;
    // An odd length takes one byte beyond it, so that the line encodes an even count.
    const uint32_t end = (uint32_t(length) + 1) & ~1u;
    uint8_t* out = destination;
    uint32_t i = 0;
#if defined(PCX_HAVE_SSSE3_PATH)
    if (__builtin_cpu_supports("ssse3")) i = encodeSixteens(source, end, &out);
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
        uint32_t run = runEnd(source, i + 1, end, value) - i;
        i += run;
        for (; run >= PCX_MAX_RUN; run -= PCX_MAX_RUN) {
            out[0] = uint8_t(0xC0 | PCX_MAX_RUN);
            out[1] = value;
            out += 2;
        }
        if (run == 1 && value < 0xC0) {
            *out++ = value;
        } else if (run != 0) {
            out[0] = uint8_t(0xC0 | run);
            out[1] = value;
            out += 2;
        }
    }
    return uint32_t(out - destination);
}
