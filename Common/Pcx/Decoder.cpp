// Run-length decoding. Plain bytes (below 0xC0) are taken eight at a time:
// each word of the read buffer is stored whole into the line and the count
// advanced past its plain bytes only, so that a count byte stops it. Runs are
// stored with one fixed-size fill while the line has room for the longest
// run. Bytes stored beyond the count are overwritten by what follows, and a
// line cut short by the end of the data is cleared from its count on.
#include "Decoder.h"

#include <bit>
#include <cstring>

namespace {

constexpr uint8_t COUNT_MARK = 0xC0;
constexpr uint32_t LONGEST_RUN = 64;  // a run of 63, rounded to a whole fill
constexpr uint64_t COUNT_BITS = 0x8080808080808080ull;

// Reads as many bytes as the previous read delivered. A read that reports
// failure ends the data like one that delivers nothing. False when the data
// has ended.
bool refill(KernelHandle handle, PcxDecoderState* state) {
    int32_t got = kernelRead(handle, state->buffer, state->fill);
    uint32_t delivered = got > 0 ? uint32_t(got) : 0;
    if (delivered > state->fill) delivered = state->fill;
    state->fill = delivered;
    state->position = 0;
    return delivered != 0;
}

}  // namespace

void pcxStartDecoder(PcxDecoderState* state, uint8_t* buffer, uint32_t bufferSize) {
    state->buffer = buffer;
    state->bufferSize = bufferSize;
    state->fill = bufferSize;
    state->position = uint64_t(bufferSize) + 1;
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
            if (!refill(handle, state)) {
                ended = true;
                break;
            }
            position = 0;
            fill = state->fill;
        }

        while (fill - position >= 8 && total - stored >= 8) {
            uint64_t word;
            std::memcpy(&word, buffer + position, 8);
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
            if (!refill(handle, state)) {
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
