// Run-length decoding of plane lines, streamed from the file through the
// host-sized read buffer.
#ifndef PCX_DECODER_H
#define PCX_DECODER_H

#include <cstdint>

#include "kernel.h"

// Owned by the caller for one page; one state runs through every plane line
// of every image line, so a run may continue from one line into the next.
struct PcxDecoderState {
    uint8_t* buffer;       // readBufferSize bytes
    uint32_t bufferSize;   // readBufferSize
    uint32_t fill;         // bytes the most recent read delivered
    uint32_t position;     // index of the next byte to take
    uint8_t value;         // the byte taken most recently, or the value still owed
    int32_t pending;       // repeats of value announced and not yet stored
};

// Sets the start-of-page values: fill = size, position = size + 1, pending 0.
void pcxStartDecoder(PcxDecoderState* state, uint8_t* buffer, uint32_t bufferSize);

// Decodes one plane line of length bytes into line; returns the bytes stored.
int32_t pcxDecodeLine(uint8_t* line, KernelHandle handle, int32_t length, PcxDecoderState* state);

#endif  // PCX_DECODER_H
