// The DCX directory on save: append, insert, replace, a plain PCX file turned
// into a DCX file, an empty file given its first directory, and the directory
// grown by moving the file's contents through one buffer from the back.
#include "DirectoryUpdate.h"

#include "PcxFormat.h"
#include "PcxMemory.h"

namespace {

constexpr uint32_t CHUNK_SIZE = 32768;
// Readers seek page offsets as signed 32-bit numbers.
constexpr int64_t PAGE_OFFSET_LIMIT = int64_t(1) << 31;

// A seek of the data move must land exactly where asked, the position taken
// as a signed 32-bit number.
bool seekExactly(KernelHandle handle, uint32_t position) {
    int64_t wanted = int64_t(int32_t(position));
    return kernelSeek(handle, wanted, KERNEL_SEEK_SET) == wanted;
}

ResultCode writeWindow(KernelHandle handle, const uint32_t* window, uint32_t bytes) {
    // A directory written anywhere but offset 0 would land on page data.
    if (kernelSeek(handle, 0, KERNEL_SEEK_SET) != 0) return RESULT_SEEK_FAILED;
    if (kernelWrite(handle, window, bytes) != int32_t(bytes)) return RESULT_WRITE_FAILED;
    return RESULT_OK;
}

ResultCode moveBack(KernelHandle handle, uint8_t* chunk, uint32_t offset, uint32_t gapSize, uint32_t size) {
    uint32_t source = size;
    uint32_t target = size + gapSize;
    // The file takes its new size first, by its last byte.
    const uint8_t zero = 0;
    if (!seekExactly(handle, target - 1)) return RESULT_SEEK_FAILED;
    if (kernelWrite(handle, &zero, 1) != 1) return RESULT_WRITE_FAILED;
    // Last chunk first, so that overlapping source and target ranges are safe.
    uint32_t remaining = size - offset;
    while (remaining > 0) {
        uint32_t n = remaining < CHUNK_SIZE ? remaining : CHUNK_SIZE;
        source -= n;
        target -= n;
        if (!seekExactly(handle, source)) return RESULT_SEEK_FAILED;
        if (kernelRead(handle, chunk, n) != int32_t(n)) return RESULT_READ_FAILED;
        if (!seekExactly(handle, target)) return RESULT_SEEK_FAILED;
        if (kernelWrite(handle, chunk, n) != int32_t(n)) return RESULT_WRITE_FAILED;
        remaining -= n;
    }
    return RESULT_OK;
}

ResultCode openGap(KernelHandle handle, uint8_t* chunk, uint32_t offset, uint32_t gapSize) {
    int64_t end = kernelSeek(handle, 0, KERNEL_SEEK_END);
    if (end < 0) return RESULT_SEEK_FAILED;
    uint32_t size = uint32_t(end);
    if (offset < size) {
        ResultCode moved = moveBack(handle, chunk, offset, gapSize, size);
        if (moved != RESULT_OK) return moved;
    } else {
        // Nothing to move: the zeros fill the file from its end up to offset + gapSize.
        gapSize += offset - size;
        offset = size;
    }
    if (!seekExactly(handle, offset)) return RESULT_SEEK_FAILED;
    kernelFill(chunk, 0, CHUNK_SIZE);
    while (gapSize > 0) {
        uint32_t n = gapSize < CHUNK_SIZE ? gapSize : CHUNK_SIZE;
        if (kernelWrite(handle, chunk, n) != int32_t(n)) return RESULT_WRITE_FAILED;
        gapSize -= n;
    }
    return RESULT_OK;
}

}  // namespace

ResultCode dcxOpenGap(SaveRequest*, KernelHandle handle, uint32_t offset, uint32_t gapSize) {
    if (gapSize == 0) return RESULT_OK;
    auto* chunk = static_cast<uint8_t*>(PCX_ALLOC(CHUNK_SIZE));
    if (chunk == nullptr) return RESULT_OUT_OF_MEMORY;
    ResultCode result = openGap(handle, chunk, offset, gapSize);
    PCX_FREE(chunk);
    return result;
}

ResultCode dcxReserveDirectory(SaveRequest* request, KernelHandle handle, FileOptions* options,
                               DcxDirectoryPlan* plan) {
    plan->window = nullptr;
    if (options->pageNumber < 1) options->pageNumber = 1;

    auto* w = static_cast<uint32_t*>(PCX_ALLOC(DCX_DIRECTORY_SIZE));
    if (w == nullptr) return RESULT_OUT_OF_MEMORY;
    kernelSeek(handle, 0, KERNEL_SEEK_SET);
    kernelFill(w, 0, DCX_DIRECTORY_SIZE);
    int32_t got = kernelRead(handle, w, DCX_DIRECTORY_SIZE);
    const int64_t endPosition = kernelSeek(handle, 0, KERNEL_SEEK_END);

    // A short file leaves the rest of the window zero; a read that delivers
    // less than the file holds would drop pages from the list, or take a DCX
    // file for a plain one.
    int64_t expected = endPosition < 0                    ? 0
                       : endPosition < DCX_DIRECTORY_SIZE ? endPosition
                                                          : DCX_DIRECTORY_SIZE;
    if ((got < 0 ? 0 : got) < expected) {
        PCX_FREE(w);
        return RESULT_READ_FAILED;
    }
    // No page can start at 2^31 or beyond: refuse before touching the file.
    if (endPosition >= int64_t(0x80000000)) {
        PCX_FREE(w);
        return RESULT_WRITE_FAILED;
    }
    const uint32_t end = uint32_t(endPosition);

    int32_t count = 0;
    uint32_t first = 0;
    if (w[0] == DCX_MAGIC) {
        first = 8;  // no pages: the magic and the closing zero
        while (count < DCX_MAX_PAGES && w[count + 1] != 0) ++count;
        if (count > 0) {
            first = w[1];
            for (int32_t i = 2; i <= count; ++i)
                if (w[i] < first) first = w[i];
        }
        if (first >= DCX_DIRECTORY_SIZE) first = DCX_DIRECTORY_SIZE;
    } else {
        // The old contents of a plain PCX file become page 1; an empty file has no page.
        kernelFill(w, 0, DCX_DIRECTORY_SIZE);
        count = end != 0 ? 1 : 0;
        first = 0;
    }

    if (options->pageNumber > count) options->flags &= ~(PAGE_MODE_REPLACE | PAGE_MODE_INSERT);
    uint32_t mode = 0;
    if (options->flags & PAGE_MODE_REPLACE) {
        mode = PAGE_MODE_REPLACE;
    } else if (options->flags & PAGE_MODE_INSERT) {
        mode = PAGE_MODE_INSERT;
    }
    // A full directory accepts only a replacement.
    if (count == DCX_MAX_PAGES && mode != PAGE_MODE_REPLACE) {
        PCX_FREE(w);
        return RESULT_WRITE_FAILED;
    }
    const uint32_t needed = uint32_t(count) * 4 + (mode == PAGE_MODE_REPLACE ? 8 : 12);
    const uint32_t gap = needed > first ? DCX_DIRECTORY_SIZE - first : 0;

    // The page goes where the file ends once room is made: after a move that
    // is at least 4100, even when the pages listed lay beyond the old end;
    // without a move, never under the directory bytes still to be written.
    int64_t pageOffset;
    if (gap != 0) {
        pageOffset = int64_t(end > first ? end : first) + gap;
    } else {
        pageOffset = end > needed ? end : needed;
    }
    if (endPosition < 0 || pageOffset >= PAGE_OFFSET_LIMIT) {
        PCX_FREE(w);
        return RESULT_WRITE_FAILED;
    }

    ResultCode result = RESULT_OK;
    if (gap != 0) {
        result = dcxOpenGap(request, handle, first, gap);
        if (result == RESULT_OK) {
            // An offset of 2^31 or more is never a page (readers seek it as a
            // negative number) and keeps its value: moved on, it could wrap to
            // 0 and close the list before the pages that follow it.
            for (int32_t i = 1; i <= count; ++i)
                if (w[i] < 0x80000000u) w[i] += gap;
            w[0] = DCX_MAGIC;
            // The pages are listed where they now lie while the new page is written.
            result = writeWindow(handle, w, uint32_t(count) * 4 + 8);
        }
    } else if (end < needed) {
        result = dcxOpenGap(request, handle, end, needed - end);
    }
    if (result != RESULT_OK) {
        PCX_FREE(w);
        return result;
    }

    plan->window = w;
    plan->count = count;
    plan->pageNumber = options->pageNumber;
    plan->mode = mode;
    plan->needed = needed;
    plan->pageOffset = uint32_t(pageOffset);
    return RESULT_OK;
}

ResultCode dcxWriteDirectory(KernelHandle handle, DcxDirectoryPlan* plan) {
    uint32_t* w = plan->window;
    const int32_t count = plan->count;
    const int32_t p = plan->pageNumber;
    w[0] = DCX_MAGIC;
    if (plan->mode == PAGE_MODE_REPLACE) {
        w[p] = plan->pageOffset;
    } else if (plan->mode == PAGE_MODE_INSERT) {
        for (int32_t k = count; k >= p; --k) w[k + 1] = w[k];
        w[p] = plan->pageOffset;
        w[count + 2] = 0;
    } else {
        w[count + 1] = plan->pageOffset;
        w[count + 2] = 0;
    }
    return writeWindow(handle, w, plan->needed);
}

void dcxReleaseDirectory(DcxDirectoryPlan* plan) {
    if (plan->window != nullptr) PCX_FREE(plan->window);
    plan->window = nullptr;
}

ResultCode dcxUpdateDirectory(SaveRequest* request, KernelHandle handle, FileOptions* options) {
    DcxDirectoryPlan plan;
    ResultCode result = dcxReserveDirectory(request, handle, options, &plan);
    if (result != RESULT_OK) return result;
    result = dcxWriteDirectory(handle, &plan);
    dcxReleaseDirectory(&plan);
    return result;
}
