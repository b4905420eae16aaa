// The same report as dcxpages.c, through the installed host library: every
// page described and loaded by pcxhost::PcxHost.
#include <Host.h>

#include <cinttypes>
#include <cstdio>

namespace {

// main gets the descriptions of all pages first, then loads the pages one by one, each into a
// fresh Checksum, so hash and row count start anew for every page. begin has to come before row,
// because it sets how many bytes of a row are hashed; with rowBytes still 0, row would count the
// row but leave the hash unchanged.
class Checksum : public pcxhost::RowSink {
   public:
    void begin(const pcxhost::PageInfo&, const pcxhost::RowLayout& layout) override {
        rowBytes = layout.packedBytes();
    }
    void row(int32_t, const uint8_t* pixels) override {
        for (size_t i = 0; i < rowBytes; ++i) value = (value ^ pixels[i]) * 1099511628211u;
        ++rows;
    }
    size_t rowBytes = 0;
    int32_t rows = 0;
    uint64_t value = 14695981039346656037u;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: dcxpages FILE\n");
        return 2;
    }
    try {
        pcxhost::FilterLibrary filter(FILTER_FILE);
        pcxhost::PcxHost host(filter);
        for (const pcxhost::PageInfo& page : host.describeAll(argv[1])) {
            Checksum rows;
            host.loadPage(argv[1], page.pageNumber, rows);
            std::printf("page %d of %d: %d x %d, %d bits, %d x %d dpi, %d rows, checksum %016" PRIx64 "\n",
                        page.pageNumber, page.pageCount, page.width, page.height, page.bitsPerPixel,
                        page.xDpi, page.yDpi, rows.rows, rows.value);
        }
    } catch (const pcxhost::HostError& error) {
        // Lines printed for earlier pages stay in the output; status 1 tells this failure from
        // wrong usage, which returns 2.
        std::fprintf(stderr, "dcxpages: %s\n", error.what());
        return 1;
    }
    return 0;
}
