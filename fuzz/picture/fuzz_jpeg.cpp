// The JPEG reader on any bytes, and the same bytes decoded as a PDF's DCT
// data: every picture handed out must be sound, and the JPEG bytes a reader
// offers for a PDF page must be the file's own.
#include "PageFilesInternal.h"
#include "PictureFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace picturefuzz;
    const std::filesystem::path file = writeScratch(data, size, ".jpg");
    refusalsAllowed([&] {
        std::unique_ptr<pcxhost::PageReader> reader = pcxhost::detail::openJpegReader(file, MAX_PIXELS);
        readEveryPage(*reader);
        refusalsAllowed([&] {
            const std::vector<uint8_t> own = reader->jpegData(1);
            check(own.empty() || (own.size() == size && std::equal(own.begin(), own.end(), data)),
                  "JPEG data other than the file's");
        });
    });
    refusalsAllowed([&] { checkPicture(pcxhost::detail::decodeJpeg("dct", data, size, MAX_PIXELS)); });
    std::filesystem::remove(file);
    return 0;
}
