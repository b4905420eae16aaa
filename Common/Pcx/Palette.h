#ifndef PCX_PALETTE_H
#define PCX_PALETTE_H

#include <cstdint>

#include "PcxFormat.h"
#include "kernel.h"
#include "pcxflt.h"

// Fills the palette (256 entries, cleared by the caller) for the page and
// sets its size (0, 2, 4, 16 or 256). A 256-colour page looks for its trailer
// just before the page end (-1 when the end is not known); RESULT_SEEK_FAILED
// when the trailer's place cannot be reached, else RESULT_OK. The file
// position is left wherever the trailer search left it.
ResultCode pcxBuildPalette(KernelHandle handle, const PcxHeader& header, int32_t pageDepth, int64_t pageEnd,
                           PaletteEntry* palette, int32_t* size);

#endif  // PCX_PALETTE_H
