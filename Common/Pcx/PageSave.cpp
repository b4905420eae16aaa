// Placeholder until the driver lands.
#include "PageSave.h"

ResultCode pcxSavePage(SaveRequest*) { return RESULT_BAD_FORMAT; }
