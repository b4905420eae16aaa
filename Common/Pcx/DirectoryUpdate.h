// Keeping the DCX directory when a save puts its page into a multi-page file.
//
// The update runs in two steps around the page: dcxReserveDirectory reads the
// directory, decides where the page goes in the list and, when the directory
// must grow, moves the file's contents; the caller then writes the page at
// plan.pageOffset (the file's end); dcxWriteDirectory finally names the page.
// A save that fails while its page is written leaves every page listed before
// where it lies, and names no page that is missing.
#ifndef PCX_DIRECTORY_UPDATE_H
#define PCX_DIRECTORY_UPDATE_H

#include <cstdint>

#include "kernel.h"
#include "pcxflt.h"

struct DcxDirectoryPlan {
    uint32_t* window;     // the directory area as read, DCX_DIRECTORY_WORDS words; word 0 the magic
    int32_t count;        // pages listed before the save
    int32_t pageNumber;   // the new page's place in the list (1-based)
    uint32_t mode;        // PAGE_MODE_REPLACE, PAGE_MODE_INSERT, or 0 to append
    uint32_t needed;      // bytes of the directory once it names the new page
    uint32_t pageOffset;  // where the new page starts: the file's end once the directory is reserved
};

// Raises options->pageNumber to 1, clears the page-mode flags in
// options->flags when the page number lies beyond the page count, and makes
// room for the grown directory. On RESULT_OK the plan holds the window, which
// dcxReleaseDirectory gives back; on failure nothing is held.
ResultCode dcxReserveDirectory(SaveRequest* request, KernelHandle handle, FileOptions* options,
                               DcxDirectoryPlan* plan);

// Writes the directory that names plan->pageOffset for the new page.
ResultCode dcxWriteDirectory(KernelHandle handle, DcxDirectoryPlan* plan);

void dcxReleaseDirectory(DcxDirectoryPlan* plan);

// The whole update before the page is written: on RESULT_OK the directory
// names, for the new page, the offset at which the file now ends, and the
// file position is just after the directory bytes written.
ResultCode dcxUpdateDirectory(SaveRequest* request, KernelHandle handle, FileOptions* options);

// Puts gapSize zero bytes at offset, moving everything from offset to the end
// of the file gapSize bytes further from the start; an offset at or beyond
// the end extends the file with zeros up to offset + gapSize.
ResultCode dcxOpenGap(SaveRequest* request, KernelHandle handle, uint32_t offset, uint32_t gapSize);

#endif  // PCX_DIRECTORY_UPDATE_H
