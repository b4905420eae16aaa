#ifndef PCX_DIRECTORY_UPDATE_H
#define PCX_DIRECTORY_UPDATE_H

#include <cstdint>

#include "kernel.h"
#include "pcxflt.h"

// Records in the DCX directory the page that the caller writes at the file's end.
ResultCode dcxUpdateDirectory(SaveRequest* request, KernelHandle handle, FileOptions* options);

// Puts gapSize zero bytes at offset, moving the rest of the file back.
ResultCode dcxOpenGap(SaveRequest* request, KernelHandle handle, uint32_t offset, uint32_t gapSize);

#endif  // PCX_DIRECTORY_UPDATE_H
