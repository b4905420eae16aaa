// The conversion path into PDF (PdfWriter.cpp): pages made from the input's
// bytes (size, kind, palette, pixels, resolution; or G4 and JPEG data taken
// as they are) written through openPageWriter, and the file read back with
// the PDF reader: as many pages as were written, each picture page of its
// size and pixels, each G4 or JPEG page of its size or refused (the bytes
// were arbitrary; the JPEG module is not built into the target).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "PageFilesInternal.h"
#include "PictureFuzz.h"

namespace {

using namespace pcxhost;

// The input read a field at a time; past its end every field is 0.
class Bytes {
   public:
    Bytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    uint16_t word() { return uint16_t(byte() << 8 | byte()); }
    std::vector<uint8_t> take(size_t n) {
        n = std::min(n, size_ - at_);
        std::vector<uint8_t> out(data_ + at_, data_ + at_ + n);
        at_ += n;
        return out;
    }
    size_t left() const { return size_ - at_; }

   private:
    const uint8_t* data_;
    size_t size_, at_ = 0;
};

struct Written {
    int kind;  // 0 picture, 1 G4 data, 2 JPEG data
    Picture picture;
};

Picture makePicture(Bytes& in) {
    Picture p;
    p.width = 1 + in.byte() % 96;
    p.height = 1 + in.byte() % 96;
    const uint8_t how = in.byte();
    p.kind = how % 3 == 0 ? PixelKind::Grey : how % 3 == 1 ? PixelKind::Rgb : PixelKind::Indexed;
    const bool bilevel = (how >> 2) % 4 == 0;
    p.xDpi = in.word() % 2401;
    p.yDpi = (how & 0x80) ? p.xDpi : in.word() % 2401;
    if (p.kind == PixelKind::Indexed) {
        const size_t colours = 1 + in.byte();
        for (size_t i = 0; i < colours; ++i) p.palette.push_back(Rgb{in.byte(), in.byte(), in.byte()});
    }
    p.allocate();
    // The pixels come from the input, over again as needed.
    const std::vector<uint8_t> source = in.take(std::min(in.left(), p.pixels.size()));
    for (size_t i = 0; i < p.pixels.size(); ++i) {
        uint8_t v = source.empty() ? uint8_t(i * 37) : source[i % source.size()];
        if (bilevel && p.kind != PixelKind::Indexed) v = (v & 1) ? 255 : 0;
        if (p.kind == PixelKind::Indexed) v = uint8_t(v % p.palette.size());
        p.pixels[i] = v;
    }
    return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Bytes in(data, size);
    const std::filesystem::path file = picturefuzz::scratchPath(".topdf.pdf");
    std::vector<Written> pages;
    bool written = false;
    picturefuzz::refusalsAllowed([&] {
        auto writer = openPageWriter(file, FileFormat::Pdf);
        const int count = 1 + in.byte() % 4;
        for (int i = 0; i < count; ++i) {
            const uint8_t kind = in.byte() % 8;
            if (kind == 6) {
                G4Page g4;
                g4.width = 1 + in.word() % 512;
                g4.height = 1 + in.word() % 512;
                g4.xDpi = in.word() % 1201;
                g4.yDpi = in.word() % 1201;
                g4.blackIs1 = in.byte() & 1;
                g4.data = in.take(in.word() % 4096);
                Picture facts;
                facts.width = g4.width;
                facts.height = g4.height;
                const bool empty = g4.data.empty();
                // Empty data is no G4 page, and the writer says so.
                picturefuzz::check(writer->addG4(g4) != empty,
                                   "the PDF writer took empty G4 data or refused G4 data");
                if (!empty) pages.push_back({1, facts});
            } else if (kind == 7) {
                Picture facts;
                facts.width = 1 + in.word() % 4096;
                facts.height = 1 + in.word() % 4096;
                facts.kind = in.byte() & 1 ? PixelKind::Rgb : PixelKind::Grey;
                facts.xDpi = in.word() % 1201;
                facts.yDpi = in.word() % 1201;
                const std::vector<uint8_t> jpeg = in.take(in.word() % 4096);
                picturefuzz::check(writer->addJpeg(jpeg, facts) != jpeg.empty(),
                                   "the PDF writer took empty JPEG data or refused JPEG data");
                if (!jpeg.empty()) pages.push_back({2, facts});
            } else {
                Picture p = makePicture(in);
                writer->add(p);
                pages.push_back({0, std::move(p)});
            }
        }
        if (pages.empty()) return;  // a file of no page is refused, and that is tested elsewhere
        writer->finish();
        written = true;
    });
    if (written) {
        // What the writer made must be a PDF file that reads back page for page.
        std::unique_ptr<PageReader> reader;
        try {
            reader = detail::openPdfReader(file, picturefuzz::MAX_PIXELS);
        } catch (const PictureError& error) {
            std::fprintf(stderr, "%s\n", error.what());
            picturefuzz::fail("the PDF writer's file does not open");
        }
        picturefuzz::check(reader->pageCount() == int32_t(pages.size()), "pages lost or added");
        for (size_t i = 0; i < pages.size(); ++i) {
            const Written& w = pages[i];
            const int32_t page = int32_t(i) + 1;
            if (w.kind != 0) {
                // Arbitrary G4 or JPEG bytes may not decode; when they do, the picture has the page's size.
                picturefuzz::refusalsAllowed([&] {
                    const PageFacts facts = reader->describe(page);
                    picturefuzz::check(facts.width == w.picture.width && facts.height == w.picture.height,
                                       "a G4 or JPEG page described at another size");
                    if (w.kind == 1) {
                        const Picture back = reader->read(page);
                        picturefuzz::checkPicture(back);
                        picturefuzz::check(back.width == w.picture.width && back.height == w.picture.height,
                                           "a G4 page read back at another size");
                    }
                });
                continue;
            }
            Picture back;
            try {
                back = reader->read(page);
            } catch (const PictureError& error) {
                std::fprintf(stderr, "%s\n", error.what());
                picturefuzz::fail("a page the PDF writer wrote does not read back");
            }
            picturefuzz::checkPicture(back);
            picturefuzz::check(back.width == w.picture.width && back.height == w.picture.height,
                               "a page read back at another size");
            const Picture a = toRgb(w.picture), b = toRgb(back);
            picturefuzz::check(a.pixels == b.pixels, "a page read back with other pixels");
        }
    }
    std::error_code error;
    std::filesystem::remove(file, error);
    return 0;
}
