#ifndef PCX_PAGE_LOAD_H
#define PCX_PAGE_LOAD_H

#include "pcxflt.h"

// The body of fltLoad: decodes one page into the host's bitmap, row by row.
ResultCode pcxLoadPage(LoadRequest* request);

#endif  // PCX_PAGE_LOAD_H
