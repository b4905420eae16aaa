// The one-page readers of our own making (BMP, PNM, PNG) as pcxtool drives
// them: the page through openPageReader (described, then read whole), and
// its rows through openPageRows, every row, then the first rows again. The
// two must agree: where the whole picture reads, every row reads, and to the
// same bytes.
#ifndef PCX_ROWS_FUZZ_H
#define PCX_ROWS_FUZZ_H

#include <cstring>
#include <memory>
#include <optional>

#include "PictureFuzz.h"

namespace picturefuzz {

// Pictures of up to 2^18 pixels: enough for every path of these readers,
// few enough that a header's claim costs a run little time.
constexpr uint64_t ROWS_MAX_PIXELS = uint64_t(1) << 18;

inline void checkShape(const pcxhost::Picture& shape) {
    check(shape.width > 0 && shape.height > 0, "rows of no pixels");
    check(uint64_t(shape.width) * uint64_t(shape.height) <= ROWS_MAX_PIXELS, "rows over the pixel limit");
    if (shape.kind == pcxhost::PixelKind::Indexed)
        check(!shape.palette.empty() && shape.palette.size() <= 256, "indexed rows' palette");
}

// Every byte of the row, so that the sanitizer sees a row too short; indices within the palette.
inline void checkRow(const pcxhost::Picture& shape, const uint8_t* row) {
    check(row != nullptr, "a row of no bytes");
    unsigned sum = 0;
    for (size_t i = 0; i < shape.rowBytes(); ++i) sum += row[i];
    if (shape.kind == pcxhost::PixelKind::Indexed)
        for (size_t i = 0; i < shape.rowBytes(); ++i)
            check(row[i] < shape.palette.size(), "an index past the palette");
    (void)sum;
}

inline void readPageAndRows(const uint8_t* data, size_t size, const char* extension) {
    const std::filesystem::path file = writeScratch(data, size, extension);
    std::optional<pcxhost::Picture> whole;
    refusalsAllowed([&] {
        std::unique_ptr<pcxhost::PageReader> reader = pcxhost::openPageReader(file, ROWS_MAX_PIXELS);
        check(reader->pageCount() == 1, "a one-page format of more pages");
        const pcxhost::PageFacts facts = reader->describe(1);
        pcxhost::Picture picture = reader->read(1);
        checkPicture(picture);
        check(facts.width == picture.width && facts.height == picture.height,
              "described and read sizes differ");
        whole = std::move(picture);
    });
    std::unique_ptr<pcxhost::PictureRows> rows;
    refusalsAllowed([&] { rows = pcxhost::openPageRows(file, ROWS_MAX_PIXELS); });
    if (rows == nullptr) {
        check(!whole, "the rows refused where the whole picture read");
        return;
    }
    const pcxhost::Picture& shape = rows->shape();
    checkShape(shape);
    if (whole)
        check(whole->width == shape.width && whole->height == shape.height && whole->kind == shape.kind &&
                  whole->palette == shape.palette,
              "rows of another shape than the whole picture");
    int32_t read = 0;
    refusalsAllowed([&] {
        for (int32_t y = 0; y < shape.height; ++y) {
            const uint8_t* row = rows->row(y);
            checkRow(shape, row);
            if (whole)
                check(std::memcmp(row, whole->row(y), shape.rowBytes()) == 0,
                      "a row unlike the whole picture's");
            if (rows->onlyBlackAndWhite()) rows->blackBits(y);
            read = y + 1;
        }
    });
    check(!whole || read == shape.height, "a row refused where the whole picture read");
    // From the top again, as a save reads the rows a second time.
    refusalsAllowed([&] {
        for (int32_t y = 0; y < std::min(read, 3); ++y) checkRow(shape, rows->row(y));
    });
}

}  // namespace picturefuzz

#endif  // PCX_ROWS_FUZZ_H
