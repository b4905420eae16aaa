// Deleting a page removes its entry from the DCX directory; the page's bytes
// stay in the file, unreferenced, and no other page moves.
#include "PageDelete.h"

#include "PcxFormat.h"
#include "PcxMemory.h"

namespace {

ResultCode deleteEntry(uint32_t* w, KernelHandle handle, int32_t pageNumber) {
    kernelSeek(handle, 0, KERNEL_SEEK_SET);
    kernelFill(w, 0, DCX_DIRECTORY_SIZE);
    int32_t got = kernelRead(handle, w, DCX_DIRECTORY_SIZE);
    if (w[0] != DCX_MAGIC) return RESULT_NOT_MULTIPAGE;

    int32_t count = 0;
    while (count < DCX_MAX_PAGES && w[count + 1] != 0) ++count;
    // A DCX file always keeps its last page; a full directory is never shortened.
    if (count <= 1) return RESULT_NOT_MULTIPAGE;
    if (count == DCX_MAX_PAGES) return RESULT_PAGE_OUT_OF_RANGE;

    if (pageNumber == -1) pageNumber = count;
    // Page 0 would move entry 1 onto the magic.
    if (pageNumber == 0 || uint32_t(pageNumber) > uint32_t(count)) return RESULT_PAGE_OUT_OF_RANGE;

    // A read that stopped short of what the file holds would leave entries
    // out of the list that is written back.
    int64_t size = kernelSeek(handle, 0, KERNEL_SEEK_END);
    int64_t expected = size < 0 ? 0 : size < DCX_DIRECTORY_SIZE ? size : DCX_DIRECTORY_SIZE;
    if ((got < 0 ? 0 : got) < expected) return RESULT_READ_FAILED;

    kernelMove(w + pageNumber, w + pageNumber + 1, uint64_t(count - pageNumber + 1) * 4);
    // The directory written anywhere but offset 0 would land on page data.
    if (kernelSeek(handle, 0, KERNEL_SEEK_SET) != 0) return RESULT_SEEK_FAILED;
    const int32_t bytes = count * 4 + 4;
    if (kernelWrite(handle, w, uint32_t(bytes)) != bytes) return RESULT_WRITE_FAILED;
    return RESULT_OK;
}

}  // namespace

ResultCode dcxDeletePage(DeletePageRequest*, KernelHandle handle, int32_t pageNumber) {
    auto* window = static_cast<uint32_t*>(PCX_ALLOC(DCX_DIRECTORY_SIZE));
    if (window == nullptr) return RESULT_OUT_OF_MEMORY;
    ResultCode result = deleteEntry(window, handle, pageNumber);
    PCX_FREE(window);
    return result;
}
