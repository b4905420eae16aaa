// The page check: what a page header describes, decided from the header
// alone. It reads no file and allocates nothing, so a test can hand it any
// header; describing, loading and saving take their page arithmetic from here.
#ifndef PCX_PAGE_CHECK_H
#define PCX_PAGE_CHECK_H

#include <cstdint>

#include "PcxFormat.h"

struct PcxPageShape {
    int32_t width;           // xMax - xMin + 1
    int32_t height;          // yMax - yMin + 1
    int32_t planes;          // 0 .. 255
    int32_t pageDepth;       // bitsPerPlane x planes
    int32_t deliveredDepth;  // the bitmap depth the load delivers the page in; 0 when none
    int32_t lineBytes;       // bytesPerLine; 0 for a header that gives 0 or fewer
    uint64_t imageSize;      // rows padded to 4 bytes, times the height

    // Description refuses a version above 5, which loading accepts.
    bool versionDescribed;
    // Description knows only the depths of its table; loading goes by the host bitmap's depth.
    bool depthDescribed;
    // Loading refuses what its planes cannot be merged from: no planes at all,
    // or two planes that are not one bit each.
    bool loadable;
};

PcxPageShape pcxCheckPage(const PcxHeader& header);

// The load's working buffers for a page, in bytes; PCX_SIZE_REFUSED for one
// that no allocation can hold.
struct PcxLoadBuffers {
    // One-plane pages: the longer of the bitmap's and the page's line (times
    // the planes) plus 20 bytes of margin, the margin the host has always been
    // handed with each row. The decoder never writes into the margin.
    uint64_t line;
    // Pages of several planes: every plane line of a row, plane k at k x
    // lineBytes, plus a margin of 8 bytes that nothing reads or writes.
    uint64_t plane;
    // Pages of several planes: the merged row, 4 bytes a plane byte for three
    // and four one-bit planes, 2 for two, 3 otherwise (within lineBytes x
    // planes); plus the 20-byte margin of the line buffer, and never shorter
    // than the bitmap's line.
    uint64_t merge;
};

PcxLoadBuffers pcxLoadBuffers(const PcxPageShape& shape, int32_t bitmapBytesPerLine);

// Bytes of a row that hold width pixels at a saved depth of 1, 4 or 8 bits
// (and of each plane of a 24-bit page).
int32_t pcxPixelBytes(int32_t width, int32_t targetDepth);

// Bytes of one plane line as saved: the pixel bytes rounded up to an even count.
int32_t pcxLineLength(int32_t width, int32_t targetDepth);

// The header stores xMax, yMax and bytesPerLine as signed 16-bit numbers, and
// a page needs at least one column: false for a bitmap that cannot be saved
// as a page readers take for one of its own size.
bool pcxFitsHeader(int32_t width, int32_t height, int32_t lineLength);

#endif  // PCX_PAGE_CHECK_H
