// The conversion path into DCX and PCX, as pcxtool takes it: pictures made
// from the input's bytes (size, kind, palette, pixels, resolution, and the
// depth asked for, dithered or not) are saved through the host into a scratch
// DCX file of one or more pages, written at once (convert) or page by page
// through edits (add, through a copy or in place), and as a single PCX file;
// then read back through the host. The page count and every page's size,
// depth and resolution must come back, and where the depth keeps every colour
// (24 bits; 8 and 4 bits of pictures of 256 and 16 colours at most; 1 bit of
// black and white; the picture's own depth) every pixel too. A save or load
// of such a picture has no reason to fail: any HostError is a finding.
//
// Input: a byte of flags (pages, how the DCX file is written, whether a PCX
// file is written too), then for each page 12 bytes of shape (width, height,
// kind, count of colours, depth and dither, resolution, source depth, raw
// colours), its palette or table of colours, and pixel bytes taken in turn
// from the rest of the input.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include "Document.h"
#include "FilterLibrary.h"
#include "Host.h"
#include "PictureFuzz.h"

namespace {

using namespace pcxhost;
namespace fs = std::filesystem;

// A small picture keeps a run fast (a quantized palette costs most of it);
// widths reach past the encoder's longest runs and every padding of a line.
constexpr int32_t MAX_WIDTH = 2048;
constexpr int64_t MAX_PAGE_PIXELS = int64_t(1) << 13;

class Bytes {
   public:
    Bytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    uint8_t next() { return at_ < size_ ? data_[at_++] : 0; }
    uint16_t next16() { return uint16_t(next() | next() << 8); }
    const uint8_t* rest() const { return data_ + at_; }
    size_t restSize() const { return size_ - std::min(at_, size_); }
    void skip(size_t n) { at_ += std::min(n, restSize()); }

   private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

struct Page {
    Picture picture;
    PageEncoding encoding;
};

Page makePage(Bytes& in) {
    Page page;
    Picture& p = page.picture;
    p.width = 1 + int32_t(in.next16() % MAX_WIDTH);
    p.height =
        int32_t(std::min<int64_t>(1 + in.next16() % 1024, std::max<int64_t>(1, MAX_PAGE_PIXELS / p.width)));
    const uint8_t kind = in.next();
    p.kind = kind % 3 == 0 ? PixelKind::Indexed : kind % 3 == 1 ? PixelKind::Grey : PixelKind::Rgb;
    const size_t colors = size_t(in.next()) + 1;
    static const int32_t depths[] = {0, 1, 4, 8, 24};
    const uint8_t encoding = in.next();
    page.encoding.depth = depths[(encoding & 0x7F) % 5];
    page.encoding.dither = (encoding & 0x80) != 0;
    p.xDpi = in.next16();
    p.yDpi = in.next16();
    static const int32_t sourceDepths[] = {1, 2, 4, 8, 24};
    p.sourceDepth = sourceDepths[in.next() % 5];
    // A colour picture takes its pixels from a table of `colors` colours,
    // or with this flag straight from the input (most often more colours
    // than a palette holds, which makes a save at 4 or 8 bits quantize).
    const bool rawColors = (in.next() & 1) != 0;
    std::vector<Rgb> table;
    if (p.kind == PixelKind::Indexed || (p.kind == PixelKind::Rgb && !rawColors)) {
        for (size_t i = 0; i < colors; ++i) {
            const uint8_t r = in.next(), g = in.next(), b = in.next();
            table.push_back(Rgb{r, g, b});
        }
    }
    if (p.kind == PixelKind::Indexed) p.palette = table;
    p.allocate();
    // The pixels: the rest of the input in turn, from its start again when
    // it runs out; a page of no bytes left is black.
    const uint8_t* source = in.rest();
    const size_t available = in.restSize();
    const size_t pixels = size_t(p.width) * size_t(p.height);
    const bool fromTable = p.kind == PixelKind::Rgb && !rawColors;
    const size_t taken = fromTable ? pixels : p.pixels.size();
    for (size_t i = 0; i < taken; ++i) {
        const uint8_t v = available > 0 ? source[i % available] : 0;
        if (fromTable) {
            const Rgb c = table[v % table.size()];
            p.pixels[3 * i] = c.r, p.pixels[3 * i + 1] = c.g, p.pixels[3 * i + 2] = c.b;
        } else {
            p.pixels[i] = p.kind == PixelKind::Indexed ? uint8_t(v % p.palette.size()) : v;
        }
    }
    in.skip(std::min(available, taken));
    return page;
}

// True when a save at the depth keeps every pixel's colour.
bool keepsColors(const Picture& rgb, int32_t depth) {
    if (depth == 0 || depth == 24) return true;
    std::vector<uint32_t> colors;
    for (size_t i = 0; i < rgb.pixels.size(); i += 3)
        colors.push_back(uint32_t(rgb.pixels[i]) << 16 | uint32_t(rgb.pixels[i + 1]) << 8 |
                         rgb.pixels[i + 2]);
    std::sort(colors.begin(), colors.end());
    colors.erase(std::unique(colors.begin(), colors.end()), colors.end());
    if (depth == 1)
        return std::all_of(colors.begin(), colors.end(), [](uint32_t c) { return c == 0 || c == 0xFFFFFF; });
    return colors.size() <= (depth == 4 ? 16u : 256u);
}

const PcxHost& host() {
    static FilterLibrary filter(findFilter());
    static HostOptions options = [] {
        HostOptions o;
        o.maxPixels = picturefuzz::MAX_PIXELS;
        o.readBufferSize = 4096;  // many refills of the filter's reading buffer on every page
        return o;
    }();
    static PcxHost instance(filter, options);
    return instance;
}

// A page read back: its size, depth and resolution, and its pixels where the
// depth kept them.
void checkPage(const fs::path& file, int32_t number, const Page& page) {
    const Picture& original = page.picture;
    const PageInfo info = host().describe(file, number);
    picturefuzz::check(info.width == original.width && info.height == original.height,
                       "a page read back at another size");
    if (page.encoding.depth != 0)
        picturefuzz::check(info.bitsPerPixel == page.encoding.depth, "a page read back at another depth");
    if (info.xDpi != original.xDpi || info.yDpi != original.yDpi) {
        std::fprintf(stderr, "saved at %d x %d dpi, read back at %d x %d\n", original.xDpi, original.yDpi,
                     info.xDpi, info.yDpi);
        picturefuzz::fail("a page read back at another resolution");
    }
    const Picture loaded = host().loadPicture(file, number);
    picturefuzz::check(loaded.width == original.width && loaded.height == original.height,
                       "a page loaded at another size");
    picturefuzz::checkPicture(loaded);
    const Picture before = toRgb(original);
    if (keepsColors(before, page.encoding.depth))
        picturefuzz::check(toRgb(loaded).pixels == before.pixels,
                           "a page whose depth keeps its colours lost some");
}

NewPage newPage(const Page& page) {
    return NewPage{[&page] { return page.picture; }, page.encoding, {}};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Bytes in(data, size);
    const uint8_t flags = in.next();
    const int32_t count = 1 + flags % 3;
    std::vector<Page> pages;
    for (int32_t i = 0; i < count; ++i) pages.push_back(makePage(in));

    const fs::path dcx = picturefuzz::scratchPath(".dcx");
    const fs::path pcx = picturefuzz::scratchPath(".pcx");
    std::error_code ignored;
    fs::remove(dcx, ignored);
    fs::remove(pcx, ignored);
    try {
        if ((flags & 0x10) == 0) {
            // convert: every page into a new DCX file at once.
            std::vector<NewPage> newPages;
            for (const Page& page : pages) newPages.push_back(newPage(page));
            writeDcx(host(), dcx, newPages);
        } else {
            // add: the file made by its first page, each page after it an edit.
            const EditMode mode = (flags & 0x20) != 0 ? EditMode::InPlace : EditMode::ThroughCopy;
            for (const Page& page : pages) {
                PcxDocument document = PcxDocument::openOrNew(host(), dcx, mode);
                document.appendPages({newPage(page)});
            }
        }
        picturefuzz::check(host().pageCount(dcx) == count, "a DCX file of another page count");
        for (int32_t i = 0; i < count; ++i) checkPage(dcx, i + 1, pages[size_t(i)]);

        if ((flags & 0x40) != 0) {
            // convert to one PCX file: the first page alone.
            SaveOptions options;
            options.depth = pages[0].encoding.depth;
            options.dither = pages[0].encoding.dither;
            options.placement = Placement::NewPcx;
            host().savePage(pcx, pages[0].picture, options);
            picturefuzz::check(host().pageCount(pcx) == 1, "a PCX file of another page count");
            checkPage(pcx, 1, pages[0]);
        }
    } catch (const HostError& error) {
        std::fprintf(stderr, "%s\n", error.what());
        picturefuzz::fail("the host refused a picture it can hold");
    }
    fs::remove(dcx, ignored);
    fs::remove(pcx, ignored);
    return 0;
}
