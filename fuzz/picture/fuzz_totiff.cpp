// The conversion path into TIFF: pictures made from the input (their size,
// kind, palette, resolution and pixels) written as a TIFF file, each page as
// pcxtool writes it (black and white as CCITT G4, palettes at 4 or 8 bits,
// grey and colour Deflate), and read back: the same pages, sizes,
// resolution and pixels (every TIFF page is written losslessly), and the G4
// data of each black and white page decoding to its pixels.
//
// Input: byte 0 the page count (1 to 3), then for each page 8 bytes
//   0     kind: low 2 bits indexed, grey, colour, black and white; bit 2 a
//         wide page of few rows; bit 3 a grey palette (written as grey)
//   1..2  width - 1 (of at most 256 pixels, or 4096 when wide)
//   3     height - 1 (of at most 64 rows, or 4 when wide)
//   4     palette size - 1
//   5, 6  x and y resolution / 3 (0: none)
//   7     a seed of the pixels
// and the rest, the bytes the palette and pixels are drawn from.
#include <vector>

#include "PageFilesInternal.h"
#include "PictureFuzz.h"

namespace {

using pcxhost::Picture;
using pcxhost::PixelKind;
using pcxhost::Rgb;

struct Bytes {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    uint8_t seed = 0;
    uint8_t next() {
        if (size == 0) return seed++;
        const uint8_t b = uint8_t(data[at % size] + seed);
        if (++at % size == 0) seed = uint8_t(seed * 5 + 17);
        return b;
    }
};

Picture makePage(const uint8_t* head, Bytes& pool) {
    Picture p;
    const bool wide = (head[0] & 4) != 0;
    const uint32_t width = uint32_t(head[1]) | uint32_t(head[2]) << 8;
    p.width = int32_t(1 + width % (wide ? 4096 : 256));
    p.height = int32_t(1 + head[3] % (wide ? 4 : 64));
    p.xDpi = head[5] * 3;
    p.yDpi = head[6] * 3;
    pool.seed = head[7];
    switch (head[0] & 3) {
        case 0: {
            p.kind = PixelKind::Indexed;
            p.sourceDepth = 8;
            const size_t colours = size_t(head[4]) + 1;
            for (size_t i = 0; i < colours; ++i) {
                const uint8_t r = pool.next();
                p.palette.push_back((head[0] & 8) != 0 ? Rgb{r, r, r} : Rgb{r, pool.next(), pool.next()});
            }
            p.allocate();
            for (uint8_t& v : p.pixels) v = uint8_t(pool.next() % colours);
            break;
        }
        case 1:
        case 3:
            p.kind = PixelKind::Grey;
            p.sourceDepth = (head[0] & 3) == 3 ? 1 : 8;
            p.allocate();
            for (uint8_t& v : p.pixels)
                v = (head[0] & 3) == 3 ? ((pool.next() & 1) != 0 ? 255 : 0) : pool.next();
            break;
        default:
            p.kind = PixelKind::Rgb;
            p.allocate();
            for (uint8_t& v : p.pixels) v = pool.next();
            break;
    }
    return p;
}

bool samePixels(const Picture& a, const Picture& b) {
    for (int32_t y = 0; y < a.height; ++y)
        for (int32_t x = 0; x < a.width; ++x)
            if (!(a.colorAt(x, y) == b.colorAt(x, y))) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace picturefuzz;
    if (size < 1) return 0;
    const int32_t count = 1 + data[0] % 3;
    if (size < 1 + 8 * size_t(count)) return 0;
    Bytes pool{data + 1 + 8 * count, size - 1 - 8 * size_t(count)};
    std::vector<Picture> pages;
    for (int32_t i = 0; i < count; ++i) pages.push_back(makePage(data + 1 + 8 * i, pool));

    const std::filesystem::path file = scratchPath(".tif");
    {
        std::unique_ptr<pcxhost::PageWriter> writer = pcxhost::detail::openTiffWriter(file);
        for (const Picture& page : pages) writer->add(page);
        writer->finish();
    }
    std::unique_ptr<pcxhost::PageReader> reader = pcxhost::detail::openTiffReader(file, MAX_PIXELS);
    check(reader->pageCount() == count, "the TIFF file holds another count of pages");
    for (int32_t i = 0; i < count; ++i) {
        const Picture& want = pages[size_t(i)];
        const pcxhost::PageFacts facts = reader->describe(i + 1);
        check(facts.width == want.width && facts.height == want.height, "a page described at another size");
        const Picture got = reader->read(i + 1);
        checkPicture(got);
        check(got.width == want.width && got.height == want.height, "a page read back at another size");
        const bool dpi = want.xDpi > 0 && want.yDpi > 0;
        check(got.xDpi == (dpi ? want.xDpi : 0) && got.yDpi == (dpi ? want.yDpi : 0),
              "a page read back at another resolution");
        check(samePixels(got, want), "a page read back with other pixels");
        const pcxhost::G4Page g4 = reader->g4Data(i + 1);
        check(g4.data.empty() == !pcxhost::isBlackAndWhite(want), "G4 data for a page not black and white");
        if (!g4.data.empty()) {
            const Picture decoded = pcxhost::detail::decodeG4("g4", g4.data.data(), g4.data.size(), g4.width,
                                                              g4.height, g4.blackIs1);
            check(samePixels(decoded, want), "G4 data that decodes to other pixels");
        }
    }
    reader.reset();
    std::filesystem::remove(file);
    return 0;
}
