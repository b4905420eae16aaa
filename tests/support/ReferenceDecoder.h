// A byte-at-a-time run-length decoder written as plainly as the coding reads:
// one fetch per byte, one store per byte. Tests compare the product's decoder
// with it on many streams and buffer sizes; the benchmark measures it as the
// baseline. Beside it, the encoder the product's encoder is compared with.
#ifndef PCX_REFERENCE_DECODER_H
#define PCX_REFERENCE_DECODER_H

#include <cstdint>

#include "Decoder.h"
#include "PcxHarness.h"
#include "kernel.h"

namespace reference {

// One byte from the read buffer, refilling it (asking for as many bytes as
// the previous read delivered) when it is used up. False when the data has ended.
inline bool fetch(KernelHandle handle, PcxDecoderState* state) {
    if (state->position < state->fill) {
        state->value = state->buffer[state->position++];
        return true;
    }
    int32_t got = kernelRead(handle, state->buffer, state->fill);
    state->fill = got > 0 ? uint32_t(got) : 0;
    if (state->fill == 0) return false;
    state->value = state->buffer[0];
    state->position = 1;
    return true;
}

inline int32_t decodeLine(uint8_t* line, KernelHandle handle, int32_t length, PcxDecoderState* state) {
    if (length <= 0) return 0;
    for (int32_t i = 0; i < length; ++i) line[i] = 0;
    int32_t stored = 0;
    while (state->pending != 0 && stored < length) {
        line[stored++] = state->value;
        --state->pending;
    }
    while (stored < length) {
        if (!fetch(handle, state)) return stored;
        if (state->value < 0xC0) {
            line[stored++] = state->value;
            state->pending = 0;
            continue;
        }
        state->pending = state->value & 0x3F;
        if (!fetch(handle, state)) return stored;
        while (state->pending != 0) {
            if (stored == length) return stored;
            line[stored++] = state->value;
            --state->pending;
        }
    }
    return stored;
}

// One plane line of length bytes as a saved line: an odd length takes one
// byte more, so that the line codes an even count; no run crosses its end.
inline std::vector<uint8_t> encodeLine(const std::vector<uint8_t>& source, int32_t length) {
    std::vector<uint8_t> out;
    pcxharness::encodeRuns(source.data(), size_t((length + 1) & ~1), out);
    return out;
}

}  // namespace reference

#endif  // PCX_REFERENCE_DECODER_H
