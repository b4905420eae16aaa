// How far the data of a PCX or DCX file's pages reaches: on the structure
// PcxStructure.h reads (where each page starts and ends, its header), each
// page's run-length data walked count byte by count byte without decoding
// pixels; and copies of page bytes. The host uses it to compact files and to
// read what a header says.
#ifndef PCXHOST_PAGE_BYTES_H
#define PCXHOST_PAGE_BYTES_H

#include <cstdint>
#include <filesystem>
#include <vector>

#include "PcxStructure.h"

namespace pcxhost {

// The pages of a PCX or DCX file, as listPages has checked them.
using PageList = DcxListing;

// One page's bytes. The filter's decoder reads on from the page's data to
// the file's end as long as rows need data, so data "runs out" only where
// the file ends.
struct PageBytes {
    uint64_t offset = 0;     // of its header
    uint64_t end = 0;        // where the next page in the file starts, or the file's end
    bool reachable = false;  // false: the entry points past the file's end (or at 2^31 or beyond)
    uint8_t encoding = 1;    // the header's: 1 run-length, 0 said to be stored raw
    bool storedRaw = false;  // isStoredRaw (PcxStructure.h): its rows are read as they are
    PcxHeaderFields header;
    int32_t height = 0;
    uint64_t dataBytes = 0;    // encoded bytes after the header that every row's data takes
    bool dataRunsOut = false;  // the file ends before the last row's data
    int32_t rowsComplete = 0;  // rows whose data is all there
    bool eightBitTrailerPage =
        false;             // 8 bits a pixel (planes x bits): its colours are looked for in a trailer
    bool trailer = false;  // that trailer is there, at end - 769
};

// Page `page` (from 1) of the list (listPages, in PcxStructure.h). Throws
// HostError (RESULT_OPEN_FAILED, RESULT_READ_FAILED, RESULT_PAGE_OUT_OF_RANGE).
// Without walkData only its place and header are read (dataBytes 0). The data
// of a page stored raw is its rows' bytes, all there.
PageBytes scanPage(const std::filesystem::path& file, const PageList& list, int32_t page,
                   bool walkData = true);
// The same through a reader of the file already open.
PageBytes scanPage(PcxFileReader& reader, const PageList& list, int32_t page, bool walkData = true);
// What a load needs to know of page `page` besides what the filter describes:
// its header's encoding byte and, for a page of encoding 0, its place and
// header as scanPage gives them without walkData. A page of another encoding
// (most pages) is told by a read or two, its other fields left as they are.
// For a page the filter has described: its directory is not checked again.
PageBytes pageStorage(PcxFileReader& reader, int32_t page);

// The rows of a page stored raw (PageBytes::storedRaw), top row first, as the
// filter hands a page's rows to the host: a row of one plane as the file
// holds it, the plane lines of others merged as the filter merges them (two
// one-bit planes into 2-bit pixels, three or four into 4-bit pixels, any
// other count as the bytes of the first three planes side by side; two planes
// of more than one bit, which the filter does not load, give zeros). Each
// row holds at least rowBytes bytes, those past the merged pixels zero; the
// bytes of a file cut short since it was scanned read as zeros. HostError
// when a read fails.
class RawRows {
   public:
    RawRows(const std::filesystem::path& file, const PageBytes& page, size_t rowBytes);
    // The next row; valid until the next call.
    const uint8_t* next();

   private:
    PcxFileReader reader_;
    PcxHeaderFields header_;
    uint64_t at_;    // the file position of the rows not yet in block_
    uint64_t left_;  // the bytes of rows not yet read from the file
    std::vector<uint8_t> block_;
    size_t blockRows_ = 0, blockNext_ = 0;
    std::vector<uint8_t> row_;
};

// A new file made of bytes of its own and ranges of bytes of a source file,
// in the order given; HostError (with the operating system's reason) when
// a read or write fails.
class PageCopier {
   public:
    PageCopier(const std::filesystem::path& source, const std::filesystem::path& target);
    ~PageCopier();
    PageCopier(const PageCopier&) = delete;
    PageCopier& operator=(const PageCopier&) = delete;

    void put(const void* bytes, uint64_t size);
    void copy(uint64_t offset, uint64_t size);
    // Closes the new file; it is complete only when this returns.
    void finish();

   private:
    std::filesystem::path source_, target_;
    int64_t in_, out_;
    std::vector<uint8_t> buffer_;
};

}  // namespace pcxhost

#endif  // PCXHOST_PAGE_BYTES_H
