#ifndef PCX_PLANE_MERGE_H
#define PCX_PLANE_MERGE_H

#include <array>
#include <cstdint>

namespace pcxdetail {
constexpr std::array<uint32_t, 256> makeBitSpreadTable() {
    std::array<uint32_t, 256> table{};
    for (uint32_t x = 0; x < 256; ++x)
        for (uint32_t k = 0; k < 8; ++k)
            if (x & (1u << k)) table[x] |= 1u << (2 * k + 1);
    return table;
}
}  // namespace pcxdetail

// Entry x has bit 2k + 1 set for every bit k set in x; built at compile time.
inline constexpr std::array<uint32_t, 256> bitSpreadTable = pcxdetail::makeBitSpreadTable();

// Merges count bytes of each plane line (plane k at k * bytesPerLine) into
// packed pixels in merged: 2 bytes per source byte for pageDepth 2, 4 for 3
// and 4, and 3 (one byte of each of the first three planes) for any other
// depth. Nothing is done when count is 0 or below.
void pcxMergePlanes(const uint8_t* planes, int32_t bytesPerLine, int32_t count, int32_t pageDepth,
                    uint8_t* merged);

#endif  // PCX_PLANE_MERGE_H
