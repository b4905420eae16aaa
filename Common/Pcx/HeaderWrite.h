#ifndef PCX_HEADER_WRITE_H
#define PCX_HEADER_WRITE_H

#include <cstdint>

#include "kernel.h"
#include "pcxflt.h"

// Bytes of one plane line for a bitmap of width pixels at the target depth
// (1, 4, 8 or 24): the bytes that hold the pixels, rounded up to an even count.
int32_t pcxLineLength(int32_t width, int32_t targetDepth);

// Writes the 128-byte header of a page for the prepared bitmap at the target
// depth; sets invertRows (1 when every row must be inverted) before writing.
ResultCode pcxWriteHeader(KernelHandle handle, const BitmapDescriptor* prepared, int32_t targetDepth,
                          int32_t* invertRows, const uint8_t* paletteBlock);

// Writes the 769-byte 256-colour trailer.
ResultCode pcxWriteVgaPalette(KernelHandle handle, const uint8_t* paletteBlock);

#endif  // PCX_HEADER_WRITE_H
