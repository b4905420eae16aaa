// Placeholder until the driver lands.
#include "PageLoad.h"

ResultCode pcxLoadPage(LoadRequest*) { return RESULT_BAD_FORMAT; }
