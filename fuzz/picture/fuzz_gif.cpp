// The GIF reader (giflib) on any bytes, whatever their format: the records
// walked at open, every frame composed in order on the kept canvas; then an
// earlier page and the same page again, which must give the pixels they gave
// the first time.
#include <memory>

#include "PageFilesInternal.h"
#include "PictureFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::filesystem::path path = picturefuzz::writeScratch(data, size, ".gif");
    picturefuzz::refusalsAllowed([&] {
        std::unique_ptr<pcxhost::PageReader> reader =
            pcxhost::detail::openGifReader(path, picturefuzz::MAX_PIXELS);
        picturefuzz::readEveryPage(*reader);
        picturefuzz::rereadAgrees(*reader);
    });
    std::filesystem::remove(path);
    return 0;
}
