/*
 * Reads the directory at the head of a file into a DcxListing and answers questions from it. The
 * path overload opens and closes the file around the handle overload, which does the reading, and
 * hasDcxMagic goes through both. pointsPastEnd works on a finished listing alone, without touching
 * the file.
 */
#include "DcxListing.h"

namespace pcxhost {

bool readDcxListing(KernelHandle handle, DcxListing* listing) {
    const int64_t size = kernelSeek(handle, 0, KERNEL_SEEK_END);
    if (size < 0 || kernelSeek(handle, 0, KERNEL_SEEK_SET) != 0) return false;
    uint8_t window[DCX_DIRECTORY_BYTES] = {};
    uint32_t held = 0;
    while (held < sizeof window) {
        int32_t got = kernelRead(handle, window + held, uint32_t(sizeof window - held));
        if (got < 0) return false;
        if (got == 0) break;
        held += uint32_t(got);
    }
    auto word = [&](size_t i) {
        const uint8_t* at = window + 4 * i;
        return uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24;
    };
    *listing = DcxListing{};
    listing->fileSize = uint64_t(size);
    listing->dcx = held >= 4 && word(0) == DCX_MAGIC_NUMBER;
    if (!listing->dcx) {
        if (held > 0) listing->offsets.push_back(0);
        return true;
    }
    // The list ends at a zero entry or at an entry the file's end cuts off.
    for (size_t i = 1; i <= DCX_MOST_PAGES && 4 * i + 4 <= held && word(i) != 0; ++i)
        listing->offsets.push_back(word(i));
    return true;
}

bool readDcxListing(const std::filesystem::path& file, DcxListing* listing) {
    KernelHandle handle = kernelOpen(file.c_str(), KERNEL_MODE_READ, KERNEL_PERMISSION_READ);
    if (handle == KERNEL_INVALID_HANDLE) return false;
    const bool read = readDcxListing(handle, listing);
    kernelClose(handle);
    return read;
}

bool hasDcxMagic(const std::filesystem::path& file) {
    DcxListing listing;
    return readDcxListing(file, &listing) && listing.dcx;
}

bool pointsPastEnd(const DcxListing& listing, int32_t page) {
    if (page < 1 || size_t(page) > listing.offsets.size()) return false;
    const uint64_t offset = listing.offsets[size_t(page) - 1];
    // In a file of 1000 bytes, offset 872 leaves room for the header and 873 does not. The sum is
    // 64-bit, so it cannot wrap.
    return offset >= PAGE_OFFSET_LIMIT || offset + PCX_HEADER_BYTES > listing.fileSize;
}

}  // namespace pcxhost
