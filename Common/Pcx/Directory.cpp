// A file whose first four bytes are the DCX magic lists its pages' offsets
// behind it; any other file is one PCX page at offset 0.
#include "Directory.h"

#include "PcxFile.h"
#include "PcxFormat.h"
#include "PcxMemory.h"

ResultCode dcxReadWindow(KernelHandle handle, DcxReadRule rule, DcxWindow* window) {
    pcxRewind(handle);
    // One block: the window as read, then the copy of what the file holds.
    auto* words = static_cast<uint32_t*>(PCX_ALLOC(2 * uint64_t(DCX_DIRECTORY_SIZE)));
    window->words = nullptr;
    window->onDisk = nullptr;
    if (words == nullptr) return RESULT_OUT_OF_MEMORY;
    kernelFill(words, 0, 2 * uint64_t(DCX_DIRECTORY_SIZE));
    const uint32_t delivered = pcxReadSome(handle, words, DCX_DIRECTORY_SIZE);
    window->fileEnd = -1;
    if (rule == DcxReadRule::Strict) {
        window->fileEnd = pcxFileEnd(handle);
        const int64_t expected = window->fileEnd < DCX_DIRECTORY_SIZE ? window->fileEnd : DCX_DIRECTORY_SIZE;
        if (int64_t(delivered) < expected) {
            PCX_FREE(words);
            return RESULT_READ_FAILED;
        }
    }
    window->words = words;
    window->onDisk = words + DCX_DIRECTORY_WORDS;
    window->held = delivered;
    kernelMove(window->onDisk, words, DCX_DIRECTORY_SIZE);
    window->isDcx = words[0] == DCX_MAGIC;
    window->count = 0;
    if (window->isDcx)
        while (window->count < DCX_MAX_PAGES && words[window->count + 1] != 0) ++window->count;
    return RESULT_OK;
}

void dcxReleaseWindow(DcxWindow* window) {
    if (window->words != nullptr) PCX_FREE(window->words);
    window->words = nullptr;
    window->onDisk = nullptr;
}

DcxPageLocation dcxLocatePage(const DcxWindow& window, int32_t requestedPage) {
    if (!window.isDcx) return {0, 1, 1};
    const int32_t wanted = requestedPage < 2               ? 1
                           : requestedPage > DCX_MAX_PAGES ? DCX_MAX_PAGES
                                                           : requestedPage;
    const int32_t found = wanted < window.count ? wanted : window.count;
    return {found > 0 ? window.words[found] : 0, found, window.count};
}

int64_t dcxPageEnd(KernelHandle handle, const DcxWindow& window, uint32_t offset) {
    int64_t end = pcxFileEnd(handle);
    if (end < 0) return -1;
    // An entry of 2^31 or more starts no page, so it ends none either.
    for (int32_t i = 1; i <= window.count; ++i) {
        const int64_t start = window.words[i];
        if (start > int64_t(offset) && start < end && pcxBelowPageLimit(start)) end = start;
    }
    return end;
}

ResultCode dcxWriteWindow(KernelHandle handle, DcxWindow* window, uint32_t bytes) {
    // A directory written anywhere but offset 0 would land on page data.
    if (!pcxSeekTo(handle, 0)) return RESULT_SEEK_FAILED;
    if (pcxWriteFinishing(handle, window->words, bytes) == int64_t(bytes)) {
        kernelMove(window->onDisk, window->words, bytes);
        if (window->held < bytes) window->held = bytes;
        return RESULT_OK;
    }
    // What landed of a failed write is not known: all of it goes back, but
    // never more than the file held, so that a short file keeps its length.
    const uint32_t back = bytes < window->held ? bytes : window->held;
    if (pcxSeekTo(handle, 0)) pcxWriteFinishing(handle, window->onDisk, back);
    return RESULT_WRITE_FAILED;
}

ResultCode pcxReadHeader(KernelHandle handle, uint32_t pageOffset, PcxHeader* header) {
    // A page the file cannot reach gives no header rather than one read from
    // wherever the handle stood.
    if (!pcxSeekPage(handle, pageOffset)) return RESULT_BAD_FORMAT;
    if (pcxReadExactly(handle, header, PCX_HEADER_SIZE, RESULT_BAD_FORMAT) != RESULT_OK)
        return RESULT_BAD_FORMAT;
    if (header->manufacturer != PCX_MANUFACTURER) return RESULT_BAD_FORMAT;
    return RESULT_OK;
}
