/*
 * Shrinks pages to thumbnails and arranges them on a numbered sheet. ThumbnailSink works in three
 * stages: begin fixes the thumbnail's size and clears the sums, row adds each source pixel to the
 * thumbnail pixel it falls into, and end divides the sums into averages. The thumbnail is complete
 * only after end. composeSheet then derives its whole layout from the cell size and the column
 * count, and draws frame, picture and number for each cell.
 */
#include "Sheet.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "Font.h"

namespace pcxtool {

using pcxhost::Picture;
using pcxhost::PixelKind;
using pcxhost::Rgb;

void ThumbnailSink::begin(const pcxhost::PageInfo& page, const pcxhost::RowLayout& layout) {
    layout_ = layout;
    sourceWidth_ = page.width;
    sourceHeight_ = page.height;
    // The 1.0 keeps small pages from being enlarged. A page of 1700 by 2200 with size 160 gets the
    // scale 160/2200 and becomes 124 by 160; the lower bound of 1 below saves very narrow pages
    // from a side of zero.
    double scale = std::min({1.0, double(size_) / page.width, double(size_) / page.height});
    thumbnail_ = Picture{};
    thumbnail_.width = std::max(1, int32_t(std::lround(page.width * scale)));
    thumbnail_.height = std::max(1, int32_t(std::lround(page.height * scale)));
    thumbnail_.kind = PixelKind::Rgb;
    sums_.assign(size_t(thumbnail_.width) * size_t(thumbnail_.height) * 4, 0);
    rgb_.resize(size_t(page.width) * 3);
}

void ThumbnailSink::row(int32_t y, const uint8_t* pixels) {
    pcxhost::rowToRgb(layout_, pixels, rgb_.data());
    // Multiplied in 64 bits before dividing, so the product cannot overflow and the result stays
    // below the height: row 2199 of 2200 lands in row 159 of 160.
    const int64_t ty = int64_t(y) * thumbnail_.height / sourceHeight_;
    uint64_t* line = sums_.data() + size_t(ty) * size_t(thumbnail_.width) * 4;
    for (int32_t x = 0; x < sourceWidth_; ++x) {
        uint64_t* cell = line + size_t(int64_t(x) * thumbnail_.width / sourceWidth_) * 4;
        cell[0] += rgb_[3 * size_t(x)];
        cell[1] += rgb_[3 * size_t(x) + 1];
        cell[2] += rgb_[3 * size_t(x) + 2];
        cell[3] += 1;
    }
}

void ThumbnailSink::end() {
    thumbnail_.allocate();
    for (size_t i = 0; i < size_t(thumbnail_.width) * size_t(thumbnail_.height); ++i) {
        const uint64_t* cell = sums_.data() + i * 4;
        // The lower bound avoids a division by zero, and adding n / 2 rounds to nearest: a sum of
        // 5 over 2 pixels gives 3.
        uint64_t n = std::max<uint64_t>(cell[3], 1);
        for (size_t k = 0; k < 3; ++k) thumbnail_.pixels[i * 3 + k] = uint8_t((cell[k] + n / 2) / n);
    }
    sums_ = {};
}

Picture composeSheet(const std::vector<SheetCell>& cells, int32_t size, int32_t columns) {
    // An empty list counts as one cell, which avoids dividing by zero and gives a blank sheet.
    const int32_t count = int32_t(std::max<size_t>(cells.size(), 1));
    // Ten cells give 4 columns and, rounded up, 3 rows.
    if (columns <= 0) columns = int32_t(std::ceil(std::sqrt(double(count))));
    columns = std::min(columns, count);
    const int32_t rows = (count + columns - 1) / columns;
    const int scale = std::max(1, size / 80);
    const int32_t margin = std::max(8, size / 10);
    const int32_t label = GLYPH_HEIGHT * scale + margin / 2;
    const int32_t cellWidth = size + margin, cellHeight = size + label + margin;

    Picture sheet;
    sheet.kind = PixelKind::Rgb;
    // Each cell brings the margin to its right and below; the extra one is for the left and top
    // edges. Three columns of size 160 have a margin of 16 and take 3 * 176 + 16 = 544 pixels.
    sheet.width = columns * cellWidth + margin;
    sheet.height = rows * cellHeight + margin;
    sheet.allocate();
    std::fill(sheet.pixels.begin(), sheet.pixels.end(), uint8_t(255));
    auto put = [&](int32_t x, int32_t y, Rgb c) {
        // Clips, so that frames, crosses and labels may run over the edge without writing outside
        // the pixels.
        if (x < 0 || y < 0 || x >= sheet.width || y >= sheet.height) return;
        uint8_t* p = sheet.row(y) + 3 * size_t(x);
        p[0] = c.r;
        p[1] = c.g;
        p[2] = c.b;
    };

    for (size_t i = 0; i < cells.size(); ++i) {
        const SheetCell& cell = cells[i];
        const int32_t left = margin + int32_t(i % size_t(columns)) * cellWidth;
        const int32_t top = margin + int32_t(i / size_t(columns)) * cellHeight;
        const Picture& t = cell.thumbnail;
        // A page that could not be read has no size of its own, so its frame and cross fill the
        // whole square.
        const int32_t tw = t.width > 0 ? t.width : size, th = t.height > 0 ? t.height : size;
        const int32_t x0 = left + (size - tw) / 2, y0 = top + (size - th) / 2;
        // A grey frame around the thumbnail; a red cross where the page could not be read.
        for (int32_t x = x0 - 1; x <= x0 + tw; ++x)
            put(x, y0 - 1, {160, 160, 160}), put(x, y0 + th, {160, 160, 160});
        for (int32_t y = y0 - 1; y <= y0 + th; ++y)
            put(x0 - 1, y, {160, 160, 160}), put(x0 + tw, y, {160, 160, 160});
        if (t.width > 0) {
            for (int32_t y = 0; y < t.height; ++y)
                for (int32_t x = 0; x < t.width; ++x) put(x0 + x, y0 + y, t.colorAt(x, y));
        } else {
            for (int32_t k = 0; k < size; ++k)
                put(x0 + k, y0 + k, {200, 0, 0}), put(x0 + size - 1 - k, y0 + k, {200, 0, 0});
        }
        const std::string text = std::to_string(cell.pageNumber);
        const int32_t tx = left + (size - textWidth(text, scale)) / 2;
        drawText(text, tx, top + size + margin / 4, scale, [&](int x, int y) { put(x, y, {0, 0, 0}); });
    }
    return sheet;
}

}  // namespace pcxtool
