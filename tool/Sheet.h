// Contact sheets: a small picture of every page with its number beneath.
#ifndef PCXTOOL_SHEET_H
#define PCXTOOL_SHEET_H

#include <vector>

#include "Picture.h"
#include "RowSink.h"

namespace pcxtool {

// Shrinks a page into a thumbnail that fits in a square of `size` pixels,
// averaging the pixels that fall into each thumbnail pixel, as rows arrive.
class ThumbnailSink : public pcxhost::RowSink {
   public:
    explicit ThumbnailSink(int32_t size) : size_(size) {}
    void begin(const pcxhost::PageInfo& page, const pcxhost::RowLayout& layout) override;
    void row(int32_t y, const uint8_t* pixels) override;
    void end() override;
    const pcxhost::Picture& thumbnail() const { return thumbnail_; }

   private:
    int32_t size_;
    pcxhost::RowLayout layout_;
    int32_t sourceWidth_ = 0, sourceHeight_ = 0;
    std::vector<uint64_t> sums_;  // red, green, blue and count of each thumbnail pixel
    std::vector<uint8_t> rgb_;
    pcxhost::Picture thumbnail_;
};

struct SheetCell {
    int32_t pageNumber;
    pcxhost::Picture thumbnail;  // RGB; empty when the page could not be read
};

// Lays the cells out in a grid (columns 0: about as many as rows).
pcxhost::Picture composeSheet(const std::vector<SheetCell>& cells, int32_t size, int32_t columns);

}  // namespace pcxtool

#endif  // PCXTOOL_SHEET_H
