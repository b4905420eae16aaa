// Two of the filter's entry points and not the others.
#include "pcxflt.h"

extern "C" {
PCXFLT_EXPORT ResultCode fltInfo(InfoRequest*) { return RESULT_BAD_FORMAT; }
PCXFLT_EXPORT ResultCode fltLoad(LoadRequest*) { return RESULT_BAD_FORMAT; }
}
