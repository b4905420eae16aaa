#ifndef PCX_PLANE_MERGE_H
#define PCX_PLANE_MERGE_H

#include <cstdint>

// Entry x has bit 2k + 1 set for every bit k set in x.
extern const uint32_t bitSpreadTable[256];

// Merges count bytes of each plane line (plane k at k * bytesPerLine) into
// packed pixels in merged. Nothing is done when count is 0 or below.
void pcxMergePlanes(const uint8_t* planes, int32_t bytesPerLine, int32_t count, int32_t pageDepth,
                    uint8_t* merged);

#endif  // PCX_PLANE_MERGE_H
