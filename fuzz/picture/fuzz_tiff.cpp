// The TIFF reader on any bytes: every page described and read, and its G4
// data (what a PDF page takes unchanged) asked for; what it hands out must
// be a sound picture, or G4 data of the page's size.
#include "PageFilesInternal.h"
#include "PictureFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace picturefuzz;
    const std::filesystem::path file = writeScratch(data, size, ".tif");
    refusalsAllowed([&] {
        std::unique_ptr<pcxhost::PageReader> reader = pcxhost::detail::openTiffReader(file, MAX_PIXELS);
        readEveryPage(*reader);
        for (int32_t page = 1; page <= reader->pageCount() && page <= MAX_PAGES; ++page) {
            refusalsAllowed([&] {
                const pcxhost::G4Page g4 = reader->g4Data(page);
                if (g4.data.empty()) return;
                check(g4.width > 0 && g4.height > 0, "G4 data of a page of no pixels");
                check(uint64_t(g4.width) * uint64_t(g4.height) <= MAX_PIXELS, "G4 data over the pixel limit");
                check(g4.data.size() <= size, "G4 data longer than the file");
            });
        }
    });
    std::filesystem::remove(file);
    return 0;
}
