// Placeholder until the driver lands.
#include "PageDelete.h"

ResultCode dcxDeletePage(DeletePageRequest*, KernelHandle, int32_t) { return RESULT_BAD_FORMAT; }
