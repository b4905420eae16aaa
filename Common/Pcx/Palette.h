#ifndef PCX_PALETTE_H
#define PCX_PALETTE_H

#include <cstdint>

#include "PcxFormat.h"
#include "kernel.h"
#include "pcxflt.h"

// Fills the palette (256 entries, cleared by the caller) for the page and
// returns its size (0, 2, 4, 16 or 256), or RESULT_SEEK_FAILED when the seek
// to a 256-colour trailer fails. The file stands just after the header on
// entry and again on a successful return.
int32_t pcxBuildPalette(KernelHandle handle, const PcxHeader* header, int32_t pageDepth, uint32_t pageOffset,
                        uint32_t pageEnd, PaletteEntry* palette);

#endif  // PCX_PALETTE_H
