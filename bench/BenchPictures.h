// Pictures for the benchmarks, drawn with fixed seeds so that every run
// measures the same bytes, and the few file and host helpers around them.
#ifndef PCX_BENCH_PICTURES_H
#define PCX_BENCH_PICTURES_H

#include <cstdint>
#include <string>
#include <vector>

#include "pcxflt.h"

namespace bench {

using Bytes = std::vector<uint8_t>;

// A packed picture: rows of stride bytes, leftmost pixel in the top bits;
// 24-bit pixels are 3 bytes each.
struct Picture {
    int32_t width = 0;
    int32_t height = 0;
    int32_t depth = 0;   // 1, 4, 8 or 24
    int32_t stride = 0;  // bytes of one row, padded to 4 bytes as a host does
    Bytes pixels;
    std::vector<PaletteEntry> palette;  // 2, 16 or 256 entries; empty at 24 bits
    const uint8_t* row(int32_t y) const { return pixels.data() + int64_t(y) * stride; }
    uint64_t bytes() const { return uint64_t(stride) * uint64_t(height); }
};

// A scanned document page: white paper, lines of text, a little speckle.
Picture scannedPage(int32_t width = 2480, int32_t height = 3508, uint32_t seed = 1);
// A screenshot: desktop, windows with title bars, flat panels, text; 256 colours.
Picture screenshotPage(int32_t width = 6000, int32_t height = 4000, uint32_t seed = 2);
// A photograph: smooth light and colour with sensor noise; 24 bits.
Picture photoPage(int32_t width = 6000, int32_t height = 4000, uint32_t seed = 3);
// A 16-colour poster: flat areas, dithered shading, outlines.
Picture posterPage(int32_t width = 6000, int32_t height = 4000, uint32_t seed = 4);

// Writes the picture as a PCX page of our own making (not through the
// filter), so that loading can be measured on its own. planes4 writes a
// 16-colour picture as four planes of one bit instead of one plane of four.
Bytes encodePage(const Picture& picture, bool planes4 = false);
void writeFile(const std::string& path, const Bytes& bytes);

// Loads page pageNumber of the file through fltLoad into a bitmap of the
// page's shape, with a row callback that only touches each row. Returns the
// result; rowBytes receives the bytes of the rows delivered.
ResultCode loadPage(const std::string& path, int32_t pageNumber, uint32_t readBufferSize,
                    uint64_t* rowBytes = nullptr);
// The delivered rows, copied, for checking a page once before it is timed.
ResultCode loadRows(const std::string& path, int32_t pageNumber, Bytes* rows, int32_t* stride);

// Saves the picture through fltSave at its own depth. pageNumber and
// pageFlags as in FileOptions; saveFlags as in SaveRequest.
ResultCode savePage(const std::string& path, const Picture& picture, int32_t pageNumber = 1,
                    uint32_t pageFlags = 0, uint32_t saveFlags = 0);

// A folder for the benchmark's files, removed at exit.
std::string scratchPath(const std::string& name);

}  // namespace bench

#endif  // PCX_BENCH_PICTURES_H
