#ifndef PCX_PAGE_INFO_H
#define PCX_PAGE_INFO_H

#include "pcxflt.h"

// The body of fltInfo: describes one page of the file open behind the request's handle.
ResultCode pcxGetInfo(InfoRequest* request);

#endif  // PCX_PAGE_INFO_H
