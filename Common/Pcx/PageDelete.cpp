// Deleting a page removes its entry from the DCX directory; the page's bytes
// stay in the file, unreferenced, and no other page moves. Only the directory
// is read, so a page whose entry points anywhere at all can be deleted.
#include "PageDelete.h"

#include "Directory.h"
#include "PcxFormat.h"

namespace {

ResultCode deleteEntry(KernelHandle handle, DcxWindow& window, int32_t pageNumber) {
    // The strict read tells a short directory from a short file only where the file's end is known.
    if (window.fileEnd < 0) return RESULT_SEEK_FAILED;
    if (!window.isDcx) return RESULT_NOT_MULTIPAGE;
    const int32_t count = window.count;
    // A DCX file always keeps its last page; a full directory is never shortened.
    if (count <= 1) return RESULT_NOT_MULTIPAGE;
    if (count == DCX_MAX_PAGES) return RESULT_PAGE_OUT_OF_RANGE;

    if (pageNumber == -1) pageNumber = count;
    // Page 0 would move entry 1 onto the magic.
    if (pageNumber == 0 || uint32_t(pageNumber) > uint32_t(count)) return RESULT_PAGE_OUT_OF_RANGE;

    uint32_t* w = window.words;
    kernelMove(w + pageNumber, w + pageNumber + 1, uint64_t(count - pageNumber + 1) * 4);
    return dcxWriteWindow(handle, &window, uint32_t(count) * 4 + 4);
}

}  // namespace

ResultCode dcxDeletePage(KernelHandle handle, int32_t pageNumber) {
    DcxWindow window;
    ResultCode result = dcxReadWindow(handle, DcxReadRule::Strict, &window);
    if (result != RESULT_OK) return result;
    result = deleteEntry(handle, window, pageNumber);
    dcxReleaseWindow(&window);
    return result;
}
