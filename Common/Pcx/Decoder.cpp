// Run-length decoding. Far from the ends of the line and of the read buffer,
// units are decoded in blocks of 64 encoded bytes: the count bytes of a block
// are told from the values that follow them at once, by the places of the
// bytes of 0xC0 and above, and the walk from one to the next works on that mask.
// Closer to the ends, plain bytes (below 0xC0) are taken eight at a time:
// each word of the read buffer is stored whole into the line and the count
// advanced past its plain bytes only, so that a count byte stops it. Runs are
// stored with one fixed-size fill while the line has room for the longest
// run. Bytes stored beyond the count are overwritten by what follows, and a
// line cut short by the end of the data is cleared from its count on.
#include "Decoder.h"

#include <bit>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "PcxSimd.h"

namespace {

constexpr uint8_t COUNT_MARK = 0xC0;
constexpr uint32_t LONGEST_RUN = 64;  // a run of 63, rounded to a whole fill
constexpr uint64_t COUNT_BITS = 0x8080808080808080ull;

// Bit i set when byte i of the 64 bytes at p is 0xC0 or above.
inline uint64_t countMarks64(const uint8_t* p) {
#if defined(__SSE2__)
    const __m128i mark = _mm_set1_epi8(char(COUNT_MARK));
    uint64_t marks = 0;
    for (int k = 0; k < 4; ++k) {
        __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
        __m128i high = _mm_cmpeq_epi8(_mm_max_epu8(bytes, mark), bytes);
        marks |= uint64_t(uint32_t(_mm_movemask_epi8(high))) << (16 * k);
    }
    return marks;
#else
    uint64_t marks = 0;
    for (int k = 0; k < 8; ++k) {
        uint64_t word = pcxLoadWord(p + 8 * k);
        uint64_t top = (word & (word << 1) & 0x8080808080808080ull) >> 7;
        marks |= ((top * 0x0102040810204080ull) >> 56) << (8 * k);
    }
    return marks;
#endif
}

inline void copy16(uint8_t* out, const uint8_t* in) {
#if defined(__SSE2__)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_loadu_si128(reinterpret_cast<const __m128i*>(in)));
#else
    std::memcpy(out, in, 16);
#endif
}

inline void copy64(uint8_t* out, const uint8_t* in) {
    copy16(out, in);
    copy16(out + 16, in + 16);
    copy16(out + 32, in + 32);
    copy16(out + 48, in + 48);
}

inline void fill16(uint8_t* out, uint8_t value) {
#if defined(__SSE2__)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_set1_epi8(char(value)));
#else
    std::memset(out, value, 16);
#endif
}

// The count bytes among the 64 bytes whose marks (bytes of 0xC0 and above)
// are given, the first byte starting a unit: in each run of consecutive
// marks the first is a count, the next its value, and so on alternately.
inline uint64_t countBytes(uint64_t marks) {
    constexpr uint64_t EVEN = 0x5555555555555555ull;
    const uint64_t starts = marks & ~(marks << 1);
    // Adding a run's start bit clears the run: the runs that start at even places.
    const uint64_t evenRuns = marks & ~(marks + (starts & EVEN));
    const uint64_t oddRuns = marks & ~evenRuns;
    return (evenRuns & EVEN) | (oddRuns & ~EVEN);
}

// Decodes whole units in blocks of 64 read-buffer bytes while at least 128 of
// them are left (plain bytes are copied sixteen at a time from anywhere in the
// block, and a count byte at its end has its value in reach) and at least 80
// bytes of the line (room for 64 plain bytes or a run of 63 stored sixteen
// bytes at a time). The count bytes of a block are found at once; the walk
// from one to the next takes the lowest bit of that mask each time, so no
// unit's place waits for the one before it. Stores may reach beyond the bytes
// decoded, never beyond the line. Returns the bytes of the line now stored.
uint32_t decodeBlocks(uint8_t* line, uint32_t stored, uint32_t total, const uint8_t* buffer,
                      uint64_t* position, uint64_t fill) {
    const uint8_t* in = buffer + *position;
    const uint8_t* const start = in;
    const uint8_t* const inEnd = buffer + fill;
    uint8_t* out = line + stored;
    uint8_t* const outEnd = line + total;
    constexpr int64_t ROOM = 80;
    // 32 runs of 63 at most, the last one stored up to 64 bytes on, and 64 plain bytes.
    constexpr int64_t WIDE_ROOM = 32 * 63 + 64 + 64;
    while (inEnd - in >= 128 && outEnd - out >= ROOM) {
        uint64_t counts = countBytes(countMarks64(in));
        uint32_t pos = 0;  // the next unit's first byte
        bool full = false;
        if (outEnd - out >= WIDE_ROOM) {
            // Room for the most a block can give: no unit needs to look.
            while (counts != 0) {
                const uint32_t at = uint32_t(std::countr_zero(counts));
                counts &= counts - 1;
                copy64(out, in + pos);
                out += at - pos;
                const uint32_t count = in[at] & 0x3F;
                const uint8_t value = in[at + 1];
                fill16(out, value);
                if (count > 16) {
                    fill16(out + 16, value);
                    fill16(out + 32, value);
                    fill16(out + 48, value);
                }
                out += count;
                pos = at + 2;
            }
        }
        while (counts != 0) {
            const uint32_t at = uint32_t(std::countr_zero(counts));
            counts &= counts - 1;
            // Plain bytes up to the count byte: 64 bytes copied whatever their
            // number, so that no branch depends on it.
            copy64(out, in + pos);
            out += at - pos;
            pos = at;
            // A run needs the room again; without it the count byte is left for later.
            if (outEnd - out < ROOM) {
                full = true;
                break;
            }
            const uint32_t count = in[at] & 0x3F;
            const uint8_t value = in[at + 1];
            fill16(out, value);
            if (count > 16) {
                fill16(out + 16, value);
                fill16(out + 32, value);
                fill16(out + 48, value);
            }
            out += count;
            pos = at + 2;
            if (outEnd - out < ROOM) {
                full = true;
                break;
            }
        }
        if (!full && pos < 64) {
            // Plain bytes to the end of the block.
            copy64(out, in + pos);
            out += 64 - pos;
            pos = 64;
        }
        in += pos;
        if (full) break;
    }
    *position += uint64_t(in - start);
    return uint32_t(out - line);
}

}  // namespace

void pcxStartDecoder(PcxDecoderState* state, uint8_t* buffer, uint32_t bufferSize) {
    pcxOpenWindow(state, buffer, bufferSize);
    state->value = 0;
    state->pending = 0;
}

int32_t pcxDecodeLine(uint8_t* line, KernelHandle handle, int32_t length, PcxDecoderState* state) {
    if (length <= 0) return 0;
    const uint32_t total = uint32_t(length);

    uint32_t stored = 0;
    if (state->pending > 0) {
        uint32_t owed = uint32_t(state->pending) < total ? uint32_t(state->pending) : total;
        std::memset(line, state->value, owed);
        stored = owed;
        state->pending -= int32_t(owed);
    }

    const uint8_t* buffer = state->buffer;
    uint64_t position = state->position;
    uint64_t fill = state->fill;
    bool ended = false;  // the state then holds what the last read left
    while (stored < total) {
        if (position >= fill) {
            if (!pcxRefillWindow(handle, state)) {
                ended = true;
                break;
            }
            position = 0;
            fill = state->fill;
        }

        stored = decodeBlocks(line, stored, total, buffer, &position, fill);
        while (fill - position >= 8 && total - stored >= 8) {
            const uint64_t word = pcxLoadWord(buffer + position);
            std::memcpy(line + stored, &word, 8);
            uint64_t marks = word & (word << 1) & COUNT_BITS;
            if (marks != 0) {
                uint32_t plain = uint32_t(std::countr_zero(marks)) / 8;
                position += plain;
                stored += plain;
                break;
            }
            position += 8;
            stored += 8;
        }
        if (stored >= total || position >= fill) continue;

        uint8_t byte = buffer[position++];
        if (byte < COUNT_MARK) {
            line[stored++] = byte;
            continue;
        }

        // A count byte: its value is the next byte, which may lie in the next block.
        uint32_t count = byte & 0x3Fu;
        if (position >= fill) {
            if (!pcxRefillWindow(handle, state)) {
                ended = true;
                state->pending = int32_t(count);
                state->value = byte;
                break;
            }
            position = 0;
            fill = state->fill;
        }
        uint8_t value = buffer[position++];
        uint32_t room = total - stored;
        if (room >= LONGEST_RUN) {
            std::memset(line + stored, value, LONGEST_RUN);
        } else {
            std::memset(line + stored, value, count < room ? count : room);
        }
        if (count > room) {
            stored = total;
            state->pending = int32_t(count - room);
            state->value = value;
        } else {
            stored += count;
        }
    }
    if (!ended) state->position = position;
    if (stored < total) std::memset(line + stored, 0, total - stored);
    return int32_t(stored);
}
