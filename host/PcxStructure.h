// The structure of a PCX or DCX file as the filter reads it, read by the host
// in this one place: the DCX directory (the magic, then the page offsets
// before the first zero entry, at most 1023), where each page starts and
// where it ends, its header's fields, the 256-colour trailer at its end, and
// the limits a file is held to. Every host and tool reader of the structure
// goes through here; positions are 64-bit, read through the kernel's handles.
#ifndef PCXHOST_PCX_STRUCTURE_H
#define PCXHOST_PCX_STRUCTURE_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "kernel.h"

namespace pcxhost {

constexpr uint32_t DCX_MAGIC_NUMBER = 0x3ADE68B1u;
constexpr uint32_t DCX_DIRECTORY_BYTES = 4100;  // the magic, 1023 entries and the closing zero
// The most pages a DCX directory lists.
constexpr int32_t MAX_DCX_PAGES = 1023;
constexpr uint64_t PAGE_OFFSET_LIMIT = uint64_t(1) << 31;  // no page starts here or beyond
constexpr uint64_t PCX_HEADER_BYTES = 128;
constexpr uint64_t PCX_TRAILER_BYTES = 769;  // marker 12 and 256 colours

// True for a position at which a page can start: below 2^31.
constexpr bool canStartAPage(uint64_t offset) { return offset < PAGE_OFFSET_LIMIT; }

// The pages a file lists: DCX directory entries in order, or the one page
// at 0 of a plain file (none when the file is empty).
struct DcxListing {
    bool dcx = false;
    uint64_t fileSize = 0;
    std::vector<uint32_t> offsets;
};

// False when the file cannot be opened, sized or read. The handle is left
// anywhere.
bool readDcxListing(KernelHandle handle, DcxListing* listing);
bool readDcxListing(const std::filesystem::path& file, DcxListing* listing);

// True for a file that opens and starts with the DCX magic.
bool hasDcxMagic(const std::filesystem::path& file);

// True when the page's entry (from 1) points where no page can be: past the
// file's end (no room for a header) or at 2^31 or beyond.
bool pointsPastEnd(const DcxListing& listing, int32_t page);

// Where the filter takes the page at `offset` to end: the nearest of the
// starts after it (in the file, whatever their order) that can begin a page
// and lies before the file's end, or the file's end.
uint64_t pageEnd(const std::vector<uint32_t>& starts, uint64_t offset, uint64_t fileEnd);

// Where page `page` (from 1) of the listing lies.
struct PageExtent {
    uint64_t offset = 0;   // of its header
    uint64_t end = 0;      // pageEnd over every listed start
    bool pastEnd = false;  // pointsPastEnd: no page can be there
};
PageExtent pageExtent(const DcxListing& listing, int32_t page);

// The 4100 bytes of a DCX directory that lists the offsets (at most 1023).
std::array<uint8_t, DCX_DIRECTORY_BYTES> dcxDirectory(const std::vector<uint32_t>& offsets);

// A file open for reading through the kernel, closed on every way out; a
// failure to open or read throws HostError (RESULT_OPEN_FAILED with the
// operating system's reason, RESULT_READ_FAILED).
class PcxFileReader {
   public:
    explicit PcxFileReader(const std::filesystem::path& file);
    // Reads through a handle the caller opened and closes.
    PcxFileReader(KernelHandle handle, const std::filesystem::path& file);
    ~PcxFileReader();
    PcxFileReader(const PcxFileReader&) = delete;
    PcxFileReader& operator=(const PcxFileReader&) = delete;

    KernelHandle handle() const { return handle_; }
    uint64_t size();
    // Up to size bytes from offset; fewer only at the file's end.
    uint32_t read(uint64_t offset, void* buffer, uint32_t size);

   private:
    std::filesystem::path file_;
    KernelHandle handle_;
    bool owned_ = true;
};

// A page header's fields, as the file holds them.
struct PcxHeaderFields {
    uint8_t manufacturer = 0;  // 10 for a PCX page
    uint8_t version = 0;
    uint8_t encoding = 0;  // 1 run-length, 0 said to be stored raw
    uint8_t bitsPerPlane = 0;
    int16_t xMin = 0, yMin = 0, xMax = 0, yMax = 0;
    uint8_t palette16[48] = {};  // 16 x red, green, blue
    uint8_t planes = 0;
    uint16_t bytesPerLine = 0;
    uint16_t paletteInfo = 0;

    // yMax - yMin + 1, and 0 for a header that gives less.
    int32_t height() const;
    // Encoded bytes of a row: planes x bytesPerLine.
    uint64_t rowBytes() const { return uint64_t(planes) * bytesPerLine; }
};

// The 128 bytes at offset; false when the file holds fewer there.
bool readPcxHeader(PcxFileReader& reader, uint64_t offset, PcxHeaderFields* header);

// True for a page stored uncompressed, whose rows the host reads as they are:
// its header says encoding 0 and the page, from its header to where it ends
// (PageExtent::end: in a DCX file the next page's start), is exactly the
// header and height x planes x bytesPerLine bytes of rows, or those and a
// 256-colour trailer, as GraphicsMagick writes them. The filter decodes every
// page as run-length data, which is right for any other encoding-0 page.
bool isStoredRaw(PcxFileReader& reader, const PageExtent& extent, const PcxHeaderFields& header);

// The trailer the filter looks for before a 256-colour page's end: the marker
// 12 at end - 769 and the 768 bytes of colours after it (red, green, blue),
// copied into colours when given. False when the page ends too early in the
// file to hold one, or the marker is not there.
bool readTrailer(PcxFileReader& reader, uint64_t end, uint8_t* colours = nullptr);

// The listing, checked: HostError (RESULT_OPEN_FAILED, RESULT_READ_FAILED,
// RESULT_BAD_FORMAT) unless a DCX file lists a page or a plain one starts
// with a PCX header.
DcxListing listPages(const std::filesystem::path& file);

}  // namespace pcxhost

#endif  // PCXHOST_PCX_STRUCTURE_H
