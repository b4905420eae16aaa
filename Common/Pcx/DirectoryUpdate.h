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

#include "Directory.h"
#include "kernel.h"
#include "pcxflt.h"

struct DcxDirectoryPlan {
    DcxWindow window;
    int32_t count;          // pages listed before the save
    int32_t pageNumber;     // the new page's place in the list (1-based): the host's, raised to 1
    bool pageFlagsCleared;  // the page number lies beyond the count: the page goes last
    uint32_t mode;          // PAGE_MODE_REPLACE, PAGE_MODE_INSERT, or 0 to append
    uint32_t needed;        // bytes of the directory once it names the new page
    int64_t pageOffset;     // where the new page starts: the file's end once the directory is reserved
};

// Reads the directory strictly and plans the update for a page asked for at
// pageNumber with the host's page-mode flags (PAGE_MODE_REPLACE governs when
// both are set), then makes room for the grown directory. The page must start
// below 2^31: a file that ends there or beyond, or whose end cannot be found,
// is refused with RESULT_WRITE_FAILED before anything is written, as is a
// full directory asked for anything but a replacement. On RESULT_OK the plan
// holds the window, which dcxReleaseDirectory gives back; on failure nothing
// is held, and the plan's page number and flags are still those decided.
ResultCode dcxReserveDirectory(KernelHandle handle, int32_t pageNumber, uint32_t pageFlags,
                               DcxDirectoryPlan* plan);

// Writes the directory that names plan->pageOffset for the new page. When it
// fails, the directory lists what it listed before.
ResultCode dcxWriteDirectory(KernelHandle handle, DcxDirectoryPlan* plan);

void dcxReleaseDirectory(DcxDirectoryPlan* plan);

// The plan's changes to the host's options: the page number raised to 1, the
// page-mode flags cleared when the page goes last after all.
void dcxRecordPlan(const DcxDirectoryPlan& plan, FileOptions* options);

// For the tests: the whole update before the page is written, the host's
// options changed as a save changes them. On RESULT_OK the directory names,
// for the new page, the offset at which the file now ends.
ResultCode dcxUpdateDirectory(KernelHandle handle, FileOptions* options);

// Puts gapSize zero bytes at offset, moving everything from offset to the end
// of the file gapSize bytes further from the start; an offset at or beyond
// the end extends the file with zeros up to offset + gapSize.
ResultCode dcxOpenGap(KernelHandle handle, uint32_t offset, uint32_t gapSize);

#endif  // PCX_DIRECTORY_UPDATE_H
