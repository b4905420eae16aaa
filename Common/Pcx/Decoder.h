// Run-length decoding of plane lines, streamed from the file through the
// host-sized read buffer.
#ifndef PCX_DECODER_H
#define PCX_DECODER_H

#include <cstdint>

#include "PcxFile.h"
#include "kernel.h"

// Owned by the caller for one page; one state runs through every plane line
// of every image line, so a run may continue from one line into the next.
// The read window's fill is 0 once the data has ended.
struct PcxDecoderState : PcxReadWindow {
    uint8_t value;    // the byte taken most recently, or the value still owed
    int32_t pending;  // repeats of value announced and not yet stored
};

// Opens the read window on the buffer (the first byte needed brings a read
// of all size bytes) with no run pending. The caller has sought to the page's data.
void pcxStartDecoder(PcxDecoderState* state, uint8_t* buffer, uint32_t bufferSize);

// Clears and decodes one plane line of length bytes into line; returns the
// bytes stored (0 to length). When the data ends, the rest of the line stays
// 0; a run cut by the end of the line stays pending for the next call.
int32_t pcxDecodeLine(uint8_t* line, KernelHandle handle, int32_t length, PcxDecoderState* state);

#endif  // PCX_DECODER_H
