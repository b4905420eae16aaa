// Run-length decoding of plane lines, streamed from the file through the
// host-sized read buffer.
#ifndef PCX_DECODER_H
#define PCX_DECODER_H

#include <cstdint>

#include "kernel.h"

// Owned by the caller for one page; one state runs through every plane line
// of every image line, so a run may continue from one line into the next.
struct PcxDecoderState {
    uint8_t* buffer;      // bufferSize bytes
    uint32_t bufferSize;  // readBufferSize
    uint32_t fill;        // bytes the most recent read delivered; 0 once the data has ended
    // Index of the next byte to take. 64 bits wide so that the start value,
    // one beyond a buffer of up to 2^32 - 1 bytes, cannot wrap into the buffer.
    uint64_t position;
    uint8_t value;    // the byte taken most recently, or the value still owed
    int32_t pending;  // repeats of value announced and not yet stored
};

// Sets the start-of-page values: fill = size, position = size + 1, pending 0,
// so that the first byte needed triggers a read of a whole buffer.
void pcxStartDecoder(PcxDecoderState* state, uint8_t* buffer, uint32_t bufferSize);

// Clears and decodes one plane line of length bytes into line; returns the
// bytes stored (0 to length). When the data ends, the rest of the line stays
// 0; a run cut by the end of the line stays pending for the next call.
int32_t pcxDecodeLine(uint8_t* line, KernelHandle handle, int32_t length, PcxDecoderState* state);

#endif  // PCX_DECODER_H
