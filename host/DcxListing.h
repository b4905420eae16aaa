// The DCX directory as the filter reads it: the magic, then the page
// offsets before the first zero entry, at most 1023. Every host and tool
// reader of the directory goes through here.
#ifndef PCXHOST_DCX_LISTING_H
#define PCXHOST_DCX_LISTING_H

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "kernel.h"

namespace pcxhost {

constexpr uint32_t DCX_MAGIC_NUMBER = 0x3ADE68B1u;
constexpr uint32_t DCX_DIRECTORY_BYTES = 4100;  // the magic, 1023 entries and the closing zero
constexpr size_t DCX_MOST_PAGES = 1023;
constexpr uint64_t PAGE_OFFSET_LIMIT = uint64_t(1) << 31;  // no page starts here or beyond
constexpr uint64_t PCX_HEADER_BYTES = 128;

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

}  // namespace pcxhost

#endif  // PCXHOST_DCX_LISTING_H
