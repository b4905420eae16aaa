#ifndef PCX_PAGE_DELETE_H
#define PCX_PAGE_DELETE_H

#include "kernel.h"
#include "pcxflt.h"

// The body of fltDeletePage: removes one entry from the DCX directory.
ResultCode dcxDeletePage(KernelHandle handle, int32_t pageNumber);

#endif  // PCX_PAGE_DELETE_H
