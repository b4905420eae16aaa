// The reference host: describes, loads, saves and deletes PCX and DCX pages
// through the filter's four entry points, as an imaging toolkit does.
#ifndef PCXHOST_HOST_H
#define PCXHOST_HOST_H

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "FilterLibrary.h"
#include "HostError.h"
#include "Picture.h"
#include "RowSink.h"

namespace pcxhost {

struct HostOptions {
    // Pages with more pixels are refused before they are loaded, so that a
    // damaged header claiming 65535 x 65535 pixels over a few bytes does not
    // turn into gigabytes of output. 2^30 admits every page whose header
    // coordinates start at 0 (at most 32768 x 32768).
    uint64_t maxPixels = uint64_t(1) << 30;
    // The buffer through which the filter reads encoded data.
    uint32_t readBufferSize = 256 * 1024;
};

enum class Placement {
    NewPcx,   // the file is created as a single-page PCX file
    NewDcx,   // the file is created as a DCX file of one page
    Append,   // the page goes after the last page (a plain PCX file becomes a DCX file)
    Insert,   // the page becomes page `page`; that page and those after it move down
    Replace,  // the page takes the place of page `page`
};

struct SaveOptions {
    int32_t depth = 0;  // 1, 4, 8 or 24; 0 picks the picture's natural depth
    bool dither = false;
    Placement placement = Placement::NewPcx;
    int32_t page = 0;  // Insert and Replace
};

class PcxHost {
   public:
    explicit PcxHost(const FilterLibrary& filter, HostOptions options = {});

    const HostOptions& options() const { return options_; }

    // One page; page numbers start at 1. Asking for a page beyond the file's
    // last page is an error (the filter alone would describe the last page).
    PageInfo describe(const std::filesystem::path& file, int32_t page) const;
    std::vector<PageInfo> describeAll(const std::filesystem::path& file) const;

    // Streams the page into the sink as the filter delivers it. Throws
    // HostError (the sink's own exceptions pass through unchanged).
    void loadPage(const std::filesystem::path& file, int32_t page, RowSink& sink) const;
    // The whole page in memory: indexed with its palette, or RGB at 24 bits.
    Picture loadPicture(const std::filesystem::path& file, int32_t page) const;

    // Saves the picture as one page; returns the depth it was saved at.
    int32_t savePage(const std::filesystem::path& file, const Picture& picture,
                     const SaveOptions& options) const;
    // The same for a picture read row by row: its rows are read once to
    // choose the depth and palette (unless options.depth decides them alone)
    // and once more as the filter asks for them.
    int32_t savePage(const std::filesystem::path& file, PictureRows& rows, const SaveOptions& options) const;

    void deletePage(const std::filesystem::path& file, int32_t page) const;

    // Refuses a page of no pixels or of more pixels than the limit allows.
    void checkPageSize(const std::filesystem::path& file, int32_t page, int64_t width, int64_t height) const;

   private:
    // describe on a file already open for reading (a kernel handle).
    PageInfo describeOpen(int64_t handle, const std::filesystem::path& file, int32_t page) const;

    const FilterLibrary& filter_;
    HostOptions options_;
};

}  // namespace pcxhost

#endif  // PCXHOST_HOST_H
