// The PDF reader (PdfFiles.cpp, through qpdf) on any bytes: the file opened,
// every page described and read. Pages of G4 data are decoded by the TIFF
// module's code, built in; pages of JPEG data ask for the JPEG module, which
// the target has not, and are refused like any page that cannot be read.
#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "PageFilesInternal.h"
#include "PictureFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::filesystem::path file = picturefuzz::writeScratch(data, size, ".pdf");
    picturefuzz::refusalsAllowed([&] {
        auto reader = pcxhost::detail::openPdfReader(file, picturefuzz::MAX_PIXELS);
        picturefuzz::readEveryPage(*reader);
    });
    std::error_code error;
    std::filesystem::remove(file, error);
    return 0;
}
