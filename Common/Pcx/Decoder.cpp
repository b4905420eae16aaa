// Run-length decoding. Runs are stored with memset and stretches of plain
// bytes (below 0xC0) with memcpy, straight from the read buffer; the state
// is touched once per unit rather than once per byte.
#include "Decoder.h"

#include <bit>
#include <cstring>

namespace {

constexpr uint8_t COUNT_MARK = 0xC0;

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

// The number of leading bytes below 0xC0 among the first limit bytes, tested
// eight at a time: a byte is a count byte when both its top bits are set.
uint32_t plainStretch(const uint8_t* bytes, uint32_t limit) {
    uint32_t plain = 0;
    while (limit - plain >= 8) {
        uint64_t word;
        std::memcpy(&word, bytes + plain, 8);
        uint64_t marks = word & (word << 1) & 0x8080808080808080ull;
        if (marks != 0) return plain + uint32_t(std::countr_zero(marks)) / 8;
        plain += 8;
    }
    while (plain < limit && bytes[plain] < COUNT_MARK) ++plain;
    return plain;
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
    std::memset(line, 0, total);

    uint32_t stored = 0;
    if (state->pending > 0) {
        uint32_t owed = uint32_t(state->pending) < total ? uint32_t(state->pending) : total;
        std::memset(line, state->value, owed);
        stored = owed;
        state->pending -= int32_t(owed);
    }

    while (stored < total) {
        if (state->position >= state->fill && !refill(handle, state)) break;
        const uint8_t* next = state->buffer + state->position;
        uint64_t available = state->fill - state->position;
        uint32_t room = total - stored;
        uint32_t limit = available < room ? uint32_t(available) : room;

        uint32_t plain = plainStretch(next, limit);
        if (plain > 0) {
            std::memcpy(line + stored, next, plain);
            stored += plain;
            state->position += plain;
            state->value = next[plain - 1];
            state->pending = 0;
            continue;
        }

        // A count byte: its value is the next byte, which may lie in the next block.
        state->pending = next[0] & 0x3F;
        state->value = next[0];
        state->position += 1;
        if (state->position >= state->fill && !refill(handle, state)) break;
        state->value = state->buffer[state->position];
        state->position += 1;

        uint32_t run = uint32_t(state->pending) < total - stored ? uint32_t(state->pending) : total - stored;
        std::memset(line + stored, state->value, run);
        stored += run;
        state->pending -= int32_t(run);
    }
    return int32_t(stored);
}
