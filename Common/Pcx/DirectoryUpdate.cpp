// The DCX directory on save: append, insert, replace, a plain PCX file turned
// into a DCX file, an empty file given its first directory, and the directory
// grown by moving the file's contents through one buffer from the back.
#include "DirectoryUpdate.h"

#include "PcxFile.h"
#include "PcxFormat.h"
#include "PcxMemory.h"

namespace {

constexpr uint32_t CHUNK_SIZE = 32768;
ResultCode moveBack(KernelHandle handle, uint8_t* chunk, int64_t offset, int64_t gapSize, int64_t size) {
    int64_t source = size;
    int64_t target = size + gapSize;
    // The file takes its new size first, by its last byte.
    const uint8_t zero = 0;
    if (!pcxSeekPage(handle, target - 1)) return RESULT_SEEK_FAILED;
    if (pcxWriteAll(handle, &zero, 1) != RESULT_OK) return RESULT_WRITE_FAILED;
    // Last chunk first, so that overlapping source and target ranges are safe.
    int64_t remaining = size - offset;
    while (remaining > 0) {
        const uint32_t n = remaining < CHUNK_SIZE ? uint32_t(remaining) : CHUNK_SIZE;
        source -= n;
        target -= n;
        if (!pcxSeekPage(handle, source)) return RESULT_SEEK_FAILED;
        if (pcxReadExactly(handle, chunk, n, RESULT_READ_FAILED) != RESULT_OK) return RESULT_READ_FAILED;
        if (!pcxSeekPage(handle, target)) return RESULT_SEEK_FAILED;
        if (pcxWriteAll(handle, chunk, n) != RESULT_OK) return RESULT_WRITE_FAILED;
        remaining -= n;
    }
    return RESULT_OK;
}

ResultCode openGap(KernelHandle handle, uint8_t* chunk, int64_t offset, int64_t gapSize) {
    const int64_t size = pcxFileEnd(handle);
    if (size < 0) return RESULT_SEEK_FAILED;
    if (offset < size) {
        ResultCode moved = moveBack(handle, chunk, offset, gapSize, size);
        if (moved != RESULT_OK) return moved;
    } else {
        // Nothing to move: the zeros fill the file from its end up to offset + gapSize.
        gapSize += offset - size;
        offset = size;
    }
    if (!pcxSeekPage(handle, offset)) return RESULT_SEEK_FAILED;
    kernelFill(chunk, 0, CHUNK_SIZE);
    while (gapSize > 0) {
        const uint32_t n = gapSize < CHUNK_SIZE ? uint32_t(gapSize) : CHUNK_SIZE;
        if (pcxWriteAll(handle, chunk, n) != RESULT_OK) return RESULT_WRITE_FAILED;
        gapSize -= n;
    }
    return RESULT_OK;
}

// How far the directory may reach without moving anything: the smallest page
// offset, at most 4100; 8 (the magic and the closing zero) when none is
// listed; 0 for a plain file, whose old contents become page 1.
uint32_t firstPage(const DcxWindow& window) {
    if (!window.isDcx) return 0;
    if (window.count == 0) return 8;
    uint32_t first = window.words[1];
    for (int32_t i = 2; i <= window.count; ++i)
        if (window.words[i] < first) first = window.words[i];
    return first < DCX_DIRECTORY_SIZE ? first : DCX_DIRECTORY_SIZE;
}

}  // namespace

ResultCode dcxOpenGap(KernelHandle handle, uint32_t offset, uint32_t gapSize) {
    if (gapSize == 0) return RESULT_OK;
    auto* chunk = static_cast<uint8_t*>(PCX_ALLOC(CHUNK_SIZE));
    if (chunk == nullptr) return RESULT_OUT_OF_MEMORY;
    ResultCode result = openGap(handle, chunk, offset, gapSize);
    PCX_FREE(chunk);
    return result;
}

ResultCode dcxReserveDirectory(KernelHandle handle, int32_t pageNumber, uint32_t pageFlags,
                               DcxDirectoryPlan* plan) {
    plan->window.words = nullptr;
    plan->pageNumber = pageNumber < 1 ? 1 : pageNumber;
    plan->pageFlagsCleared = false;

    ResultCode result = dcxReadWindow(handle, DcxReadRule::Strict, &plan->window);
    if (result != RESULT_OK) return result;
    DcxWindow& window = plan->window;
    const int64_t end = window.fileEnd;
    const uint32_t first = firstPage(window);
    int32_t count = window.count;
    if (!window.isDcx) {
        // The old contents of a plain PCX file become page 1; an empty file has no page.
        kernelFill(window.words, 0, DCX_DIRECTORY_SIZE);
        count = end > 0 ? 1 : 0;
    }

    if (plan->pageNumber > count) {
        plan->pageFlagsCleared = true;
        pageFlags &= ~PCX_PAGE_MODE_FLAGS;
    }
    const uint32_t mode = pageFlags & PAGE_MODE_REPLACE ? PAGE_MODE_REPLACE : pageFlags & PAGE_MODE_INSERT;
    const uint32_t needed = uint32_t(count) * 4 + (mode == PAGE_MODE_REPLACE ? 8 : 12);
    const uint32_t gap = needed > first ? DCX_DIRECTORY_SIZE - first : 0;

    // The page goes where the file ends once room is made: after a move that
    // is at least 4100, even when the pages listed lay beyond the old end;
    // without a move, never under the directory bytes still to be written.
    // No page can start at 2^31 or beyond, so neither can a file that ends
    // there take one; and a full directory accepts only a replacement.
    int64_t pageOffset;
    if (gap != 0) {
        pageOffset = (end > first ? end : int64_t(first)) + gap;
    } else {
        pageOffset = end > needed ? end : int64_t(needed);
    }
    if ((count == DCX_MAX_PAGES && mode != PAGE_MODE_REPLACE) || end < 0 || !pcxBelowPageLimit(pageOffset)) {
        dcxReleaseWindow(&window);
        return RESULT_WRITE_FAILED;
    }

    if (gap != 0) {
        result = dcxOpenGap(handle, first, gap);
        if (result == RESULT_OK) {
            kernelFill(reinterpret_cast<uint8_t*>(window.onDisk) + first, 0, gap);
            window.held = DCX_DIRECTORY_SIZE;
            // An offset of 2^31 or more is never a page and keeps its value:
            // moved on, it could wrap to 0 and close the list before the pages
            // that follow it.
            for (int32_t i = 1; i <= count; ++i)
                if (pcxBelowPageLimit(window.words[i])) window.words[i] += gap;
            window.words[0] = DCX_MAGIC;
            // The pages are listed where they now lie while the new page is written.
            result = dcxWriteWindow(handle, &window, uint32_t(count) * 4 + 8);
        }
    } else if (end < needed) {
        result = dcxOpenGap(handle, uint32_t(end), uint32_t(needed - end));
        window.held = needed;
    }
    if (result != RESULT_OK) {
        dcxReleaseWindow(&window);
        return result;
    }

    plan->count = count;
    plan->mode = mode;
    plan->needed = needed;
    plan->pageOffset = pageOffset;
    return RESULT_OK;
}

ResultCode dcxWriteDirectory(KernelHandle handle, DcxDirectoryPlan* plan) {
    uint32_t* w = plan->window.words;
    const int32_t count = plan->count;
    const int32_t p = plan->pageNumber;
    const auto offset = uint32_t(plan->pageOffset);
    w[0] = DCX_MAGIC;
    if (plan->mode == PAGE_MODE_REPLACE) {
        w[p] = offset;
    } else if (plan->mode == PAGE_MODE_INSERT) {
        for (int32_t k = count; k >= p; --k) w[k + 1] = w[k];
        w[p] = offset;
        w[count + 2] = 0;
    } else {
        w[count + 1] = offset;
        w[count + 2] = 0;
    }
    return dcxWriteWindow(handle, &plan->window, plan->needed);
}

void dcxReleaseDirectory(DcxDirectoryPlan* plan) { dcxReleaseWindow(&plan->window); }

void dcxRecordPlan(const DcxDirectoryPlan& plan, FileOptions* options) {
    options->pageNumber = plan.pageNumber;
    if (plan.pageFlagsCleared) options->flags &= ~PCX_PAGE_MODE_FLAGS;
}

ResultCode dcxUpdateDirectory(KernelHandle handle, FileOptions* options) {
    DcxDirectoryPlan plan;
    ResultCode result = dcxReserveDirectory(handle, options->pageNumber, options->flags, &plan);
    dcxRecordPlan(plan, options);
    if (result != RESULT_OK) return result;
    result = dcxWriteDirectory(handle, &plan);
    dcxReleaseDirectory(&plan);
    return result;
}
