// The reference host: describes, loads, saves and deletes PCX and DCX pages
// through the filter's four entry points, as an imaging toolkit does.
#ifndef PCXHOST_HOST_H
#define PCXHOST_HOST_H

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "FilterLibrary.h"
#include "HostError.h"
#include "Picture.h"
#include "RowSink.h"

namespace pcxhost {

// The widest and tallest page a PCX header describes, and the most bytes it
// names for one plane line (an even count below 2^15): a picture past them is
// refused before anything is written, with that reason.
constexpr int32_t MAX_PAGE_SIDE = 32768;
constexpr int32_t MAX_LINE_BYTES = 32766;

// What a load found wrong with a page that loaded all the same.
struct PageDamage {
    enum Kind {
        DataRunsOut,  // the file ends before the last row's data: the rows from `row` on are made up
        StoredRaw,    // the header says encoding 0, but the page is not as long as its rows stored raw
                      // (isStoredRaw): it is decoded as run-length data
    };
    Kind kind = DataRunsOut;
    std::filesystem::path file;
    int32_t page = 0;
    int32_t row = 0;  // DataRunsOut: the row, from 1, in which the data ends
    int32_t height = 0;
};

// "page 3: the data ends at about row 120 of 480", and so on.
std::string describeDamage(const PageDamage& damage);

struct PageBytes;  // PageBytes.h

struct HostOptions {
    // Pages with more pixels are refused before they are loaded, so that a
    // damaged header claiming 65535 x 65535 pixels over a few bytes does not
    // turn into gigabytes of output. 2^30 admits every page whose header
    // coordinates start at 0 (at most 32768 x 32768).
    uint64_t maxPixels = uint64_t(1) << 30;
    // The buffer through which the filter reads encoded data.
    uint32_t readBufferSize = 256 * 1024;
    // Told of every row a load delivers or a save hands the filter: the
    // page's pixels up to the end of that row, and in all. Called on the
    // thread of the load or save; may be empty.
    std::function<void(int64_t pixelsDone, int64_t pixels)> onRows;
    // Called for each damage a load finds, once the filter has delivered
    // every row and before the sink's end(); a HostError it throws fails the
    // load. When empty, loads do not look for damage.
    std::function<void(const PageDamage&)> onDamage;
    // Told of each page a load read as stored raw (isStoredRaw, in
    // PcxStructure.h), no damage, once its rows are delivered and before the
    // sink's end(); may be empty.
    std::function<void(const std::filesystem::path& file, int32_t page)> onStoredRaw;
};

enum class Placement {
    NewPcx,   // the file is created as a single-page PCX file
    NewDcx,   // the file is created as a DCX file of one page
    Append,   // the page goes after the last page (a plain PCX file becomes a DCX file)
    Insert,   // the page becomes page `page`; that page and those after it move down
    Replace,  // the page takes the place of page `page`
};

// A page as the filter delivers it: rows packed at the page's own depth, and
// its palette. Saved at that depth when that keeps every pixel's colour, its
// rows go back to the filter as they are, with no conversion.
struct PackedPage {
    PageInfo info;
    RowLayout layout;           // width, depth and palette of the rows
    std::vector<uint8_t> rows;  // info.height rows of layout.packedBytes() bytes
    const uint8_t* row(int32_t y) const { return rows.data() + size_t(y) * layout.packedBytes(); }
};

// The picture loadPicture gives of the same page.
Picture unpackPage(const PackedPage& page);

struct SaveOptions {
    int32_t depth = 0;  // 1, 4, 8 or 24; 0 picks the picture's natural depth
    bool dither = false;
    Placement placement = Placement::NewPcx;
    int32_t page = 0;  // Insert and Replace
};

// The depths a save accepts (SaveOptions::depth): 1, 4, 8 and 24 bits per
// pixel, and 0 for the picture's natural depth. Every caller that takes a
// depth from the user checks it here.
bool isSaveDepth(int32_t depth);

class PcxHost {
   public:
    explicit PcxHost(const FilterLibrary& filter, HostOptions options = {});

    const HostOptions& options() const { return options_; }

    // One page; page numbers start at 1. Asking for a page beyond the file's
    // last page is an error (the filter alone would describe the last page).
    PageInfo describe(const std::filesystem::path& file, int32_t page) const;
    std::vector<PageInfo> describeAll(const std::filesystem::path& file) const;
    // The pages of a PCX or DCX file. A DCX file's directory counts them even
    // when page 1 cannot be described, so that a broken page does not block
    // its own repair; anything else is refused with the filter's reason.
    int32_t pageCount(const std::filesystem::path& file) const;

    // Streams the page into the sink as the filter delivers it. Throws
    // HostError (the sink's own exceptions pass through unchanged).
    void loadPage(const std::filesystem::path& file, int32_t page, RowSink& sink) const;
    // The whole page in memory: indexed with its palette, or RGB at 24 bits.
    Picture loadPicture(const std::filesystem::path& file, int32_t page) const;
    PackedPage loadPacked(const std::filesystem::path& file, int32_t page) const;

    // Saves the picture as one page; returns the depth it was saved at. A
    // save that fails while updating a file cuts off what it wrote after the
    // file's last page, so the pages listed read as before.
    int32_t savePage(const std::filesystem::path& file, const Picture& picture,
                     const SaveOptions& options) const;
    // The same for a picture read row by row: its rows are read once to
    // choose the depth and palette (unless options.depth decides them alone)
    // and once more as the filter asks for them.
    int32_t savePage(const std::filesystem::path& file, PictureRows& rows, const SaveOptions& options) const;

    // The same for a loaded page: the bytes saved are those savePage writes
    // of unpackPage(page), made faster where the depth stays the page's own.
    int32_t savePage(const std::filesystem::path& file, const PackedPage& page,
                     const SaveOptions& options) const;
    // Page `page` of one PCX or DCX file saved into another, as above.
    int32_t copyPage(const std::filesystem::path& from, int32_t page, const std::filesystem::path& file,
                     const SaveOptions& options) const;

    void deletePage(const std::filesystem::path& file, int32_t page) const;

    // Refuses a page of no pixels or of more pixels than the limit allows.
    void checkPageSize(const std::filesystem::path& file, int32_t page, int64_t width, int64_t height) const;

   private:
    // describe on a file already open for reading (a kernel handle).
    PageInfo describeOpen(int64_t handle, const std::filesystem::path& file, int32_t page) const;
    // describe, and where the page lies and what its header says, through one open of the file.
    PageInfo describe(const std::filesystem::path& file, int32_t page, PageBytes* place) const;

    const FilterLibrary& filter_;
    HostOptions options_;
};

}  // namespace pcxhost

#endif  // PCXHOST_HOST_H
