// A page handed over row by row: what a loaded PCX page, a picture being fed
// out or a picture file being written all have in common.
#ifndef PCXHOST_ROW_SINK_H
#define PCXHOST_ROW_SINK_H

#include <cstdint>
#include <string>

#include "Picture.h"

namespace pcxhost {

// One page as its source describes it (for a PCX page, what fltInfo reports).
struct PageInfo {
    int32_t pageNumber = 0;
    int32_t pageCount = 0;
    int32_t width = 0;
    int32_t height = 0;
    int32_t bitsPerPixel = 0;
    int32_t xDpi = 0;
    int32_t yDpi = 0;
    uint64_t imageSize = 0;
    std::string compression;
};

// Receives a page row by row, top row first, in the page's own layout.
class RowSink {
   public:
    virtual ~RowSink() = default;
    // Called before the first row, once the page's palette is known.
    virtual void begin(const PageInfo& page, const RowLayout& layout) = 0;
    // The row's pixels: RowLayout::packedBytes bytes, valid during the call.
    virtual void row(int32_t y, const uint8_t* pixels) = 0;
    // Called after the last row.
    virtual void end() {}
};

}  // namespace pcxhost

#endif  // PCXHOST_ROW_SINK_H
