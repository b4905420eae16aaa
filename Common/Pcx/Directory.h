// Finding a page of a PCX or DCX file, shared by loading and description.
#ifndef PCX_DIRECTORY_H
#define PCX_DIRECTORY_H

#include <cstdint>

#include "kernel.h"
#include "pcxflt.h"

struct DcxPageLocation {
    uint32_t offset;     // where the page's header starts
    uint32_t end;        // the nearest page start after it, or the file size
    int32_t pageNumber;  // the page found (1-based)
    int32_t pageCount;   // pages in the file
};

// Reads the directory window at offset 0 and locates the requested page
// (clamped to 1..1023). The page end is computed only when wantEnd is set.
// RESULT_OUT_OF_MEMORY when the window cannot be allocated, else RESULT_OK.
ResultCode dcxFindPage(KernelHandle handle, int32_t requestedPage, bool wantEnd, DcxPageLocation* location);

// Seeks to the page offset and reads its header. RESULT_BAD_FORMAT when the
// seek cannot reach the offset, fewer than 128 bytes arrive or the marker is
// not 10; RESULT_OK otherwise.
struct PcxHeader;
ResultCode pcxReadHeader(KernelHandle handle, uint32_t pageOffset, PcxHeader* header);

#endif  // PCX_DIRECTORY_H
