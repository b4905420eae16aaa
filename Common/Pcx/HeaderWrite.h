#ifndef PCX_HEADER_WRITE_H
#define PCX_HEADER_WRITE_H

#include <cstdint>

#include "kernel.h"
#include "pcxflt.h"

// Writes the 128-byte header of a page for the prepared bitmap at the target
// depth; sets invertRows (1 when every row must be inverted) before writing.
ResultCode pcxWriteHeader(KernelHandle handle, const BitmapDescriptor* prepared, int32_t targetDepth,
                          int32_t* invertRows, const uint8_t* paletteBlock);

// Writes the 769-byte 256-colour trailer.
ResultCode pcxWriteVgaPalette(KernelHandle handle, const uint8_t* paletteBlock);

#endif  // PCX_HEADER_WRITE_H
