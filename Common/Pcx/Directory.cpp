// Finding a page: a file whose first four bytes are the DCX magic lists its
// pages' offsets behind it; any other file is one PCX page at offset 0.
#include "Directory.h"

#include "PcxFormat.h"
#include "PcxMemory.h"

namespace {

// The file's size as a page end; a size of 2^32 - 1 or more is held as
// 0xFFFFFFFF, which the trailer lookup takes for the file's own end.
uint32_t fileEnd(KernelHandle handle) {
    const int64_t size = kernelSeek(handle, 0, KERNEL_SEEK_END);
    return size < 0 ? 0 : size >= int64_t(0xFFFFFFFF) ? 0xFFFFFFFFu : uint32_t(size);
}

}  // namespace

ResultCode dcxFindPage(KernelHandle handle, int32_t requestedPage, bool wantEnd, DcxPageLocation* location) {
    kernelSeek(handle, 0, KERNEL_SEEK_SET);
    auto* window = static_cast<DcxDirectory*>(PCX_ALLOC(DCX_DIRECTORY_SIZE));
    if (window == nullptr) return RESULT_OUT_OF_MEMORY;
    // Not examined: whatever a short file does not supply stays zero, so a
    // file of fewer than 4 bytes is simply not a DCX file.
    kernelFill(window, 0, DCX_DIRECTORY_SIZE);
    kernelRead(handle, window, DCX_DIRECTORY_SIZE);

    if (window->magic != DCX_MAGIC) {
        location->offset = 0;
        location->pageNumber = 1;
        location->pageCount = 1;
        if (wantEnd) location->end = fileEnd(handle);
        PCX_FREE(window);
        return RESULT_OK;
    }

    const uint32_t* entry = window->entries;  // entry[i - 1] is the offset of page i
    int32_t count = 0;
    while (count < DCX_MAX_PAGES && entry[count] != 0) ++count;

    int32_t wanted = requestedPage < 2 ? 1 : requestedPage > DCX_MAX_PAGES ? DCX_MAX_PAGES : requestedPage;
    int32_t found = wanted < count ? wanted : count;
    // An empty directory (entry 1 zero) yields offset 0, where the magic stands instead of a header.
    uint32_t offset = found > 0 ? entry[found - 1] : 0;

    if (wantEnd) {
        // The page ends at the nearest page start after it, whatever the directory's order.
        uint32_t end = fileEnd(handle);
        for (int32_t i = 0; i < count; ++i) {
            if (entry[i] > offset && entry[i] < end) end = entry[i];
        }
        location->end = end;
    }
    location->offset = offset;
    location->pageNumber = found;
    location->pageCount = count;
    PCX_FREE(window);
    return RESULT_OK;
}

ResultCode pcxReadHeader(KernelHandle handle, uint32_t pageOffset, PcxHeader* header) {
    // Page offsets are sought as signed 32-bit values; one the file cannot
    // reach gives no header rather than one read from wherever the handle stood.
    // An offset of 2^31 or more is never a page: 0xFFFFFFFF would otherwise
    // pass as a seek that "landed" on -1, the value of a failed seek.
    const int64_t at = int64_t(int32_t(pageOffset));
    if (at < 0 || kernelSeek(handle, at, KERNEL_SEEK_SET) != at) return RESULT_BAD_FORMAT;
    if (kernelRead(handle, header, PCX_HEADER_SIZE) != PCX_HEADER_SIZE) return RESULT_BAD_FORMAT;
    if (header->manufacturer != PCX_MANUFACTURER) return RESULT_BAD_FORMAT;
    return RESULT_OK;
}
