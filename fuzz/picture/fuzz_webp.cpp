// The WebP reader (libwebp) on any bytes, whatever their format: stills, and
// every frame of an animation composed in order by the kept decoder; then an
// earlier page and the same page again, which must give the pixels they gave
// the first time.
#include <memory>

#include "PageFilesInternal.h"
#include "PictureFuzz.h"

namespace {

// Canvases of up to 256 x 256 pixels: the animation decoder clears and copies
// two whole canvases a frame, so larger ones cost a run far more time and
// reach no code that these do not.
constexpr uint64_t MAX_PIXELS = uint64_t(1) << 16;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::filesystem::path path = picturefuzz::writeScratch(data, size, ".webp");
    picturefuzz::refusalsAllowed([&] {
        std::unique_ptr<pcxhost::PageReader> reader = pcxhost::detail::openWebpReader(path, MAX_PIXELS);
        picturefuzz::readEveryPage(*reader);
        picturefuzz::rereadAgrees(*reader);
    });
    std::filesystem::remove(path);
    return 0;
}
