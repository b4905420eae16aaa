// The host's own reading of a PCX or DCX file, on any bytes: the structure
// (PcxStructure.h), each page's data walked (PageBytes.h; a page stored raw
// holds its rows within its end), the palette the filter gives each page and
// its name (PagePalette.h), and compact on the file. What the structure gives must lie within the file, a
// palette's name must fit its colours, and after a compact that succeeds every page must load as before (a
// page whose rows read on past its end moved last, or refused): the same page count, and for each page the
// same failure or the same pixels, palette and resolution. A refusal (HostError) of listing or compacting is
// no finding.
//
// Input: the file's bytes.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "Document.h"
#include "FilterLibrary.h"
#include "Host.h"
#include "PageBytes.h"
#include "PagePalette.h"
#include "PcxStructure.h"
#include "PictureFuzz.h"

namespace {

using namespace pcxhost;
using picturefuzz::check;
namespace fs = std::filesystem;

// Pages loaded before and after a compact; a file of more is only read.
constexpr int32_t MAX_COMPACTED_PAGES = 16;

struct Loaded {
    std::optional<ResultCode> failure;
    Picture picture;
};

Loaded loadPage(const PcxHost& host, const fs::path& file, int32_t page) {
    Loaded loaded;
    try {
        loaded.picture = host.loadPicture(file, page);
    } catch (const HostError& error) {
        loaded.failure = error.code();
    }
    return loaded;
}

void checkStructure(const fs::path& file, const DcxListing& list) {
    check(!list.offsets.empty() && list.offsets.size() <= size_t(MAX_DCX_PAGES), "a listing's page count");
    for (int32_t page = 1; page <= int32_t(list.offsets.size()); ++page) {
        const PageExtent extent = pageExtent(list, page);
        check(extent.offset == list.offsets[size_t(page) - 1], "an extent's offset");
        check(extent.end <= list.fileSize, "a page ending past the file");
        check(extent.pastEnd || extent.offset < extent.end, "a page that ends where it starts");
        if (page > 8) continue;
        const PageBytes bytes = scanPage(file, list, page);
        check(!bytes.reachable || !extent.pastEnd, "a page past the end found reachable");
        check(!bytes.reachable || bytes.offset + PCX_HEADER_BYTES + bytes.dataBytes <= list.fileSize,
              "a page's data past the file's end");
        check(bytes.rowsComplete >= 0 && bytes.rowsComplete <= bytes.height, "a page's complete rows");
        check(!bytes.trailer || bytes.eightBitTrailerPage, "a trailer of a page that takes none");
        check(!bytes.storedRaw || (bytes.encoding == 0 && !bytes.dataRunsOut &&
                                   bytes.offset + PCX_HEADER_BYTES + bytes.dataBytes <= bytes.end),
              "a page stored raw past its end");
    }
}

void checkPalette(const FilterLibrary& filter, const fs::path& file, int32_t page) {
    const PagePalette palette = pagePalette(filter, file, page);
    check(palette.colours.size() <= 256, "a palette of more than 256 colours");
    check(!palette.kind.empty(), "a palette of no name");
    check(palette.colours.empty() == (palette.kind == "none"), "a palette named none that has colours");
    if (palette.kind == "256-colour trailer" || palette.kind == "grey ramp (no trailer)")
        check(palette.colours.size() == 256, "a 256-colour palette of another size");
    if (palette.kind == "fixed (8 colours)") check(palette.colours.size() == 16, "the eight fixed colours");
    if (palette.kind == "fixed (black and white)") check(palette.colours.size() == 2, "black and white");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static FilterLibrary filter(findFilter());
    static PcxHost host(filter, [] {
        HostOptions options;
        options.maxPixels = uint64_t(1) << 16;
        return options;
    }());
    const fs::path file = picturefuzz::writeScratch(data, size, ".dcx");
    DcxListing list;
    try {
        list = listPages(file);
    } catch (const HostError&) {
        std::error_code ignored;
        fs::remove(file, ignored);
        return 0;
    }
    checkStructure(file, list);
    const int32_t pages = int32_t(list.offsets.size());
    for (int32_t page = 1; page <= pages && page <= 8; ++page) checkPalette(filter, file, page);

    if (pages <= MAX_COMPACTED_PAGES) {
        std::vector<Loaded> before;
        for (int32_t page = 1; page <= pages; ++page) before.push_back(loadPage(host, file, page));
        bool compacted = false;
        try {
            PcxDocument document = PcxDocument::open(host, file);
            compacted = document.compact() > 0;
        } catch (const HostError&) {
        }
        if (compacted) {
            const DcxListing after = listPages(file);
            check(int32_t(after.offsets.size()) == pages, "compact changed the page count");
            checkStructure(file, after);
            for (int32_t page = 1; page <= pages; ++page) {
                const Loaded now = loadPage(host, file, page);
                const Loaded& was = before[size_t(page) - 1];
                check(now.failure == was.failure, "compact changed whether a page loads");
                if (was.failure) continue;
                const Picture& a = was.picture;
                const Picture& b = now.picture;
                check(a.width == b.width && a.height == b.height && a.kind == b.kind,
                      "compact changed a page's shape");
                check(a.palette == b.palette, "compact changed a page's palette");
                check(a.pixels == b.pixels, "compact changed a page's pixels");
                check(a.xDpi == b.xDpi && a.yDpi == b.yDpi, "compact changed a page's resolution");
            }
        }
    }
    std::error_code ignored;
    fs::remove(file, ignored);
    return 0;
}
