// The on-disk structures shared by every reader and writer: the 128-byte PCX
// page header and the DCX page directory. All values are little-endian.
#ifndef PCX_FORMAT_H
#define PCX_FORMAT_H

#include <bit>
#include <cstddef>
#include <cstdint>

#include "pcxflt.h"

static_assert(std::endian::native == std::endian::little,
              "records and on-disk structures are read in place as little-endian values");

constexpr int32_t PCX_HEADER_SIZE = 128;
constexpr uint8_t PCX_MANUFACTURER = 10;
constexpr uint8_t PCX_VERSION_WRITTEN = 5;
constexpr uint8_t PCX_ENCODING_RLE = 1;
constexpr uint8_t PCX_VGA_PALETTE_MARKER = 12;
constexpr int32_t PCX_VGA_PALETTE_SIZE = 769;  // the marker byte and 256 red, green, blue triplets

// The host's page-mode flags of a save; PAGE_MODE_REPLACE governs when both are set.
constexpr uint32_t PCX_PAGE_MODE_FLAGS = PAGE_MODE_REPLACE | PAGE_MODE_INSERT;

constexpr uint32_t DCX_MAGIC = 987654321u;  // 0x3ADE68B1
constexpr int32_t DCX_MAX_PAGES = 1023;
constexpr uint32_t DCX_DIRECTORY_SIZE = 4100;  // the magic and 1024 entries
constexpr int32_t DCX_DIRECTORY_WORDS = 1025;

#pragma pack(push, 1)
struct PcxHeader {
    uint8_t manufacturer;   // 0
    uint8_t version;        // 1
    uint8_t encoding;       // 2
    uint8_t bitsPerPlane;   // 3
    int16_t xMin;           // 4
    int16_t yMin;           // 6
    int16_t xMax;           // 8
    int16_t yMax;           // 10
    int16_t hDpi;           // 12
    int16_t vDpi;           // 14
    uint8_t palette16[48];  // 16: 16 x red, green, blue
    uint8_t reserved;       // 64
    uint8_t planes;         // 65
    int16_t bytesPerLine;   // 66
    uint16_t paletteInfo;   // 68
    uint8_t filler[58];     // 70
};

struct DcxDirectory {
    uint32_t magic;          // 0
    uint32_t entries[1024];  // 4: entry i (1-based) at 4 * i; the first zero closes the list
};
#pragma pack(pop)

static_assert(sizeof(PcxHeader) == PCX_HEADER_SIZE);
static_assert(offsetof(PcxHeader, manufacturer) == 0);
static_assert(offsetof(PcxHeader, version) == 1);
static_assert(offsetof(PcxHeader, encoding) == 2);
static_assert(offsetof(PcxHeader, bitsPerPlane) == 3);
static_assert(offsetof(PcxHeader, xMin) == 4);
static_assert(offsetof(PcxHeader, yMin) == 6);
static_assert(offsetof(PcxHeader, xMax) == 8);
static_assert(offsetof(PcxHeader, yMax) == 10);
static_assert(offsetof(PcxHeader, hDpi) == 12);
static_assert(offsetof(PcxHeader, vDpi) == 14);
static_assert(offsetof(PcxHeader, palette16) == 16);
static_assert(offsetof(PcxHeader, reserved) == 64);
static_assert(offsetof(PcxHeader, planes) == 65);
static_assert(offsetof(PcxHeader, bytesPerLine) == 66);
static_assert(offsetof(PcxHeader, paletteInfo) == 68);
static_assert(offsetof(PcxHeader, filler) == 70);

static_assert(sizeof(DcxDirectory) == DCX_DIRECTORY_SIZE);
static_assert(offsetof(DcxDirectory, entries) == 4);

// bitsPerPlane x planes, both unsigned bytes.
inline int32_t pcxPageDepth(const PcxHeader& header) {
    return int32_t(header.bitsPerPlane) * int32_t(header.planes);
}

#endif  // PCX_FORMAT_H
