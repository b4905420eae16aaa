// The PNG reader, whole and by rows, as pcxtool reads a file.
#include "RowsFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    picturefuzz::readPageAndRows(data, size, ".png");
    return 0;
}
