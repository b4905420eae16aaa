// Run-length encoding of one plane line. Each call stands alone: a run never
// crosses the end of the line, and the line ends with a complete unit.
#include "Encoder.h"

#include <bit>
#include <cstring>

namespace {

constexpr uint32_t PCX_MAX_RUN = 63;

inline uint64_t loadWord(const uint8_t* p) {
    uint64_t word;
    std::memcpy(&word, p, sizeof word);
    return word;
}

// Index of the first byte at or after from that differs from value, or end.
// Compares eight bytes at a time while eight remain.
inline uint32_t runEnd(const uint8_t* source, uint32_t from, uint32_t end, uint8_t value) {
    const uint64_t pattern = uint64_t(value) * 0x0101010101010101ull;
    uint32_t i = from;
    while (end - i >= 8) {
        uint64_t differing = loadWord(source + i) ^ pattern;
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
        uint64_t same = loadWord(source + i) ^ loadWord(source + i + 1);
        uint64_t zeroBytes = (same - 0x0101010101010101ull) & ~same & 0x8080808080808080ull;
        if (zeroBytes != 0) return i + uint32_t(std::countr_zero(zeroBytes)) / 8;
        i += 8;
    }
    while (i + 1 < end && source[i] != source[i + 1]) ++i;
    return i;
}

}  // namespace

uint32_t pcxEncodeLine(const uint8_t* source, uint8_t* destination, int32_t length) {
    if (length <= 0) return 0;
    // An odd length takes one byte beyond it, so that the line encodes an even count.
    const uint32_t end = (uint32_t(length) + 1) & ~1u;
    uint8_t* out = destination;
    uint32_t i = 0;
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
