// The header and the 256-colour trailer of a page being saved.
#ifndef PCX_HEADER_WRITE_H
#define PCX_HEADER_WRITE_H

#include <cstdint>

#include "PageCheck.h"
#include "kernel.h"
#include "pcxflt.h"

// Writes the 128-byte header of a page for the prepared bitmap at the target
// depth at the file's position; sets invertRows (every row must be inverted)
// before writing. bytesPerLine is pcxLineLength of the bitmap's width.
ResultCode pcxWriteHeader(KernelHandle handle, const BitmapDescriptor* prepared, int32_t targetDepth,
                          bool* invertRows, const uint8_t* paletteBlock);

// Writes the 769-byte 256-colour trailer.
ResultCode pcxWriteVgaPalette(KernelHandle handle, const uint8_t* paletteBlock);

#endif  // PCX_HEADER_WRITE_H
