#ifndef PCX_PAGE_SAVE_H
#define PCX_PAGE_SAVE_H

#include "pcxflt.h"

// The body of fltSave.
ResultCode pcxSavePage(SaveRequest* request);

#endif  // PCX_PAGE_SAVE_H
