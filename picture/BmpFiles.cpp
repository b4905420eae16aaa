// BMP by hand: no library on Debian reads RLE4 and RLE8 bitmaps and writes
// 1-, 4- and 8-bit palette bitmaps (stb_image reads no RLE, stb_image_write
// writes 24 and 32 bits only). Read: core and Windows info headers of every
// version, 1, 4, 8, 16, 24 and 32 bits, RLE4, RLE8 and bit fields, bottom-up
// and top-down. Written: palette bitmaps of 1, 4 or 8 bits, or 24-bit colour.
#include <cmath>
#include <cstring>

#include "ImageFilesInternal.h"
#include "PageFilesInternal.h"

namespace pcxhost::detail {
namespace {

// The bytes are joined by hand, so p needs no alignment and the host's byte order does not matter.
// The caller has to know that the bytes are there; nothing is checked here.
uint32_t le16(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }
uint32_t le32(const uint8_t* p) { return le16(p) | le16(p + 2) << 16; }

// A colour channel under a bit-field mask, scaled to 0..255.
uint8_t channel(uint32_t value, uint32_t mask) {
    // An empty mask has no set bit for the loop below to stop at.
    if (mask == 0) return 0;
    int shift = 0;
    while (((mask >> shift) & 1) == 0) ++shift;
    // For the green mask 0x03E0 the shift is 5 and top is 31, so the field is handed on as 0..31
    // together with its largest value.
    const uint32_t top = mask >> shift;
    return scaleSample((value & mask) >> shift, top);
}

// Once the low zeros are shifted out, a solid run of ones plus one shares no bit with itself: 0111
// & 1000 is 0, while 101 & 110 leaves 100. An empty mask passes, as a channel that is absent.
bool contiguous(uint32_t mask) {
    if (mask == 0) return true;
    while ((mask & 1) == 0) mask >>= 1;
    return (mask & (mask + 1)) == 0;
}

// After parse() width and height are positive; a negative height in the file survives only as
// topDown. The resolutions stay 0 unless the file gives both as positive numbers.
struct BmpHeader {
    int32_t width = 0, height = 0;
    bool topDown = false;
    uint32_t bits = 0, compression = 0, offset = 0, headerSize = 0;
    uint32_t masks[4] = {};  // red, green, blue, alpha
    int32_t xDpi = 0, yDpi = 0;
    std::vector<Rgb> palette;
};

// Loads the whole file and parses its header on construction, so a bad header is reported before
// any page is asked for. Damage in the pixel data shows up only in read(), which checks bounds as
// it goes.
class BmpReader : public PageReader {
   public:
    // The data is read through the member file_, as the parameter has been moved from by then;
    // file_ therefore has to stay declared before data_.
    BmpReader(std::filesystem::path file, uint64_t maxPixels)
        : file_(std::move(file)), maxPixels_(maxPixels), data_(readWholeFile(file_)) {
        parse();
    }
    FileFormat format() const override { return FileFormat::Bmp; }
    int32_t pageCount() const override { return 1; }
    PageFacts describe(int32_t) override {
        PageFacts facts;
        facts.width = h_.width;
        facts.height = h_.height;
        facts.bitsPerPixel = int32_t(h_.bits);
        facts.xDpi = h_.xDpi;
        facts.yDpi = h_.yDpi;
        facts.compression = h_.compression == 1   ? "RLE8"
                            : h_.compression == 2 ? "RLE4"
                            : h_.compression == 0 ? "None"
                                                  : "Bit fields";
        return facts;
    }
    Picture read(int32_t) override {
        // Comes before allocate(), because the header alone decides the size: parse() limits each
        // side to 31 bits but not their product.
        checkPictureSize(file_, uint64_t(h_.width), uint64_t(h_.height), maxPixels_);
        Picture picture;
        picture.width = h_.width;
        picture.height = h_.height;
        picture.xDpi = h_.xDpi;
        picture.yDpi = h_.yDpi;
        if (h_.bits <= 8) {
            picture.kind = PixelKind::Indexed;
            picture.palette = h_.palette;
            picture.sourceDepth = int32_t(h_.bits);
            picture.allocate();
            if (h_.compression == 1 || h_.compression == 2)
                readRle(picture);
            else
                readIndexed(picture);
            // A palette may be shorter than the depth allows. With 10 entries at 4 bits, a stored
            // 12 would point outside it and becomes 0, an entry that exists because parse()
            // refuses an empty palette.
            for (uint8_t& v : picture.pixels)
                if (v >= picture.palette.size()) v = 0;
            return picture;
        }
        picture.kind = PixelKind::Rgb;
        picture.allocate();
        readColour(picture);
        return picture;
    }

   private:
    [[noreturn]] void bad(const std::string& what) const {
        badPicture(file_, "not a readable BMP file: " + what + ".");
    }

    // Fills h_ from the front of the file. Each length check stands before the reads that depend
    // on it, so new fields must be read after a check that covers them.
    void parse() {
        const std::vector<uint8_t>& d = data_;
        // 26 bytes are the 14-byte file header and the smallest info header of 12, enough for the
        // reads of the core header below.
        if (d.size() < 26 || d[0] != 'B' || d[1] != 'M') bad("it is too short");
        h_.offset = le32(&d[10]);
        h_.headerSize = le32(&d[14]);
        const uint32_t hs = h_.headerSize;
        // From 40 bytes on, the header holds the fields up to p + 28; sizes between 13 and 39
        // would leave some of them outside it.
        if (hs != 12 && hs < 40) bad("its header is of an unknown size");
        if (d.size() < 14 + size_t(hs)) bad("its header is cut short");
        const uint8_t* p = &d[18];
        // 64 bits wide, so that a height of -2147483648 can be negated below without overflow; the
        // result, 2147483648, is then refused as too large.
        int64_t width = 0, height = 0;
        size_t entrySize = 4;
        uint32_t colorsUsed = 0, planes = 1;
        // The core header has 16-bit sizes, no compression or resolution fields, and palette
        // entries of three bytes instead of four.
        if (hs == 12) {
            width = le16(p);
            height = int16_t(le16(p + 2));
            planes = le16(p + 4);
            h_.bits = le16(p + 6);
            entrySize = 3;
        } else {
            width = int32_t(le32(p));
            height = int32_t(le32(p + 4));
            planes = le16(p + 8);
            h_.bits = le16(p + 10);
            h_.compression = le32(p + 12);
            const int32_t xPpm = int32_t(le32(p + 20)), yPpm = int32_t(le32(p + 24));
            if (xPpm > 0 && yPpm > 0) {
                // Pixels per metre times 0.0254 metres per inch: 2835 gives 72.009, rounded to 72.
                h_.xDpi = int32_t(std::lround(xPpm * 0.0254));
                h_.yDpi = int32_t(std::lround(yPpm * 0.0254));
            }
            colorsUsed = le32(p + 28);
        }
        if (planes != 1) bad("it has " + std::to_string(planes) + " planes");
        if (height < 0) {
            h_.topDown = true;
            height = -height;
        }
        if (width <= 0 || height <= 0) bad("it has no pixels");
        if (width > 0x7FFFFFFF || height > 0x7FFFFFFF) bad("it is too large");
        h_.width = int32_t(width);
        h_.height = int32_t(height);
        const uint32_t b = h_.bits;
        if (b != 1 && b != 2 && b != 4 && b != 8 && b != 16 && b != 24 && b != 32)
            bad(std::to_string(b) + " bits per pixel are not a BMP depth");
        switch (h_.compression) {
            case 0: break;
            case 1:
                if (b != 8) bad("RLE8 needs 8 bits per pixel");
                break;
            case 2:
                if (b != 4) bad("RLE4 needs 4 bits per pixel");
                break;
            case 3:
            case 6:
                if (b != 16 && b != 32) bad("bit fields need 16 or 32 bits per pixel");
                break;
            default: bad("compression " + std::to_string(h_.compression) + " is not read");
        }
        // readRle() starts at the bottom row and moves up without looking at topDown.
        if ((h_.compression == 1 || h_.compression == 2) && h_.topDown)
            bad("a run-length bitmap cannot run top-down");
        // Five bits per channel, the layout of 16-bit pixels without masks of their own. Bit
        // fields overwrite these values below.
        if (b == 16) h_.masks[0] = 0x7C00, h_.masks[1] = 0x03E0, h_.masks[2] = 0x001F;
        // The alpha mask stays 0 here, so the fourth byte of a plain 32-bit pixel is ignored and
        // the pixel counts as opaque.
        if (b == 24 || b == 32) h_.masks[0] = 0xFF0000, h_.masks[1] = 0xFF00, h_.masks[2] = 0xFF;
        if (h_.compression == 3 || h_.compression == 6) {
            // The masks sit in the header from version 2 on, else right after it.
            const size_t at = 14 + 40;
            // Compression 6 or a header of 56 bytes or more brings a fourth mask, for alpha.
            // Otherwise only three are read, as the bytes that follow are not a mask.
            const size_t count = h_.compression == 6 || hs >= 56 ? 4 : 3;
            // After a 40-byte header the masks lie beyond the part whose length was checked above,
            // hence a check of their own.
            if (d.size() < at + 4 * count) bad("its bit fields are cut short");
            for (size_t i = 0; i < count; ++i) h_.masks[i] = le32(&d[at + 4 * i]);
            if (hs < 56 && h_.compression == 3) h_.masks[3] = 0;
            for (uint32_t mask : h_.masks)
                if (!contiguous(mask)) bad("a bit field is not contiguous");
        }
        if (b <= 8) {
            // A count of 0 stands for the full palette, 16 entries at 4 bits. More than 256 are
            // cut off, since an index is one byte.
            size_t entries = colorsUsed != 0 ? colorsUsed : size_t(1) << b;
            entries = std::min(entries, size_t(256));
            size_t at = 14 + size_t(hs) + (h_.compression == 3 && hs == 40 ? 12 : 0);
            if (at + entries * entrySize > d.size()) bad("its palette is cut short");
            for (size_t i = 0; i < entries; ++i, at += entrySize)
                h_.palette.push_back(Rgb{d[at + 2], d[at + 1], d[at]});
            if (h_.palette.empty()) bad("its palette is empty");
        }
        // Only the start of the pixel data is checked here; rowData() and readRle() check the rest
        // as they reach it.
        if (h_.offset >= d.size()) bad("its pixel data is missing");
    }

    // Rows are padded to whole 32-bit words: 3 pixels of 24 bits are 72 bits, which take 3 words
    // or 12 bytes.
    size_t stride() const { return ((size_t(h_.width) * h_.bits + 31) / 32) * 4; }

    // y counts from the top of the picture. In a bottom-up file of 5 rows, y = 0 is the file's row
    // 4. The whole padded row has to lie inside the file, so callers may read it without further
    // checks.
    const uint8_t* rowData(int32_t y) const {
        const size_t fileRow = h_.topDown ? size_t(y) : size_t(h_.height - 1 - y);
        const size_t at = size_t(h_.offset) + fileRow * stride();
        if (at + stride() > data_.size()) bad("its pixel data ends early");
        return data_.data() + at;
    }

    void readIndexed(Picture& picture) const {
        for (int32_t y = 0; y < h_.height; ++y)
            unpackIndices(rowData(y), h_.width, int32_t(h_.bits), picture.row(y));
    }

    void readColour(Picture& picture) const {
        // Without an alpha mask every pixel gets 255, whatever its unused bits hold.
        const bool alpha = h_.masks[3] != 0;
        for (int32_t y = 0; y < h_.height; ++y) {
            const uint8_t* src = rowData(y);
            uint8_t* dst = picture.row(y);
            for (int32_t x = 0; x < h_.width; ++x) {
                if (h_.bits == 24) {
                    const uint8_t* p = src + 3 * size_t(x);
                    // The file stores blue, green, red; the picture wants red first.
                    dst[3 * x] = p[2], dst[3 * x + 1] = p[1], dst[3 * x + 2] = p[0];
                    continue;
                }
                const uint32_t v = h_.bits == 16 ? le16(src + 2 * size_t(x)) : le32(src + 4 * size_t(x));
                const uint8_t a = alpha ? channel(v, h_.masks[3]) : 255;
                for (int c = 0; c < 3; ++c) dst[3 * x + c] = overWhite(channel(v, h_.masks[c]), a);
            }
        }
    }

    // RLE8 and RLE4, from the bottom row up; pixels the runs skip keep index 0.
    void readRle(Picture& picture) const {
        const bool four = h_.compression == 2;
        size_t at = h_.offset;
        int32_t x = 0, y = h_.height - 1;
        // Pixels past the right edge are dropped, but x still advances, so that a later move
        // starts from where the codes say it is.
        auto put = [&](uint8_t v) {
            if (x < h_.width && y >= 0) picture.row(y)[x] = v;
            ++x;
        };
        auto byte = [&]() -> uint8_t {
            if (at >= data_.size()) bad("its run-length data ends early");
            return data_[at++];
        };
        // Ends at the end-of-bitmap code or once y has passed the top row, so data that stops
        // after the last row's end-of-line code is accepted without the closing code.
        while (y >= 0) {
            // The two declarators are evaluated in order, so count takes the first byte and value
            // the second. Count 0 marks an escape, with its kind in value.
            const uint8_t count = byte(), value = byte();
            if (count > 0) {
                // An RLE4 run alternates the two halves of value, high half first: count 5 with
                // 0x37 gives 3, 7, 3, 7, 3.
                for (uint32_t i = 0; i < count; ++i)
                    put(four ? uint8_t(i % 2 ? value & 15 : value >> 4) : value);
                continue;
            }
            if (value == 0) {  // end of line
                x = 0;
                --y;
            } else if (value == 1) {  // end of bitmap
                break;
            } else if (value == 2) {  // move right and up
                // Both distances are unsigned bytes, right first and then up, so a move never goes
                // back left or down.
                x += byte();
                y -= byte();
            } else {  // value pixels stored as they are, padded to a 16-bit word
                // Two RLE4 pixels share a byte: 5 pixels take 3 bytes, and one byte of padding
                // follows.
                const size_t bytes = four ? (size_t(value) + 1) / 2 : value;
                for (uint32_t i = 0; i < value; ++i) {
                    if (four) {
                        const uint8_t b = at + i / 2 < data_.size() ? data_[at + i / 2] : 0;
                        put(i % 2 ? b & 15 : b >> 4);
                    } else {
                        put(at + i < data_.size() ? data_[at + i] : 0);
                    }
                }
                // The loop above takes 0 for bytes beyond the end; the shortage is reported here.
                // The padding byte alone may be missing at the end of the file, as byte() tests
                // the position again before it reads.
                if (at + bytes > data_.size()) bad("its run-length data ends early");
                at += bytes + (bytes & 1);
            }
        }
    }

    std::filesystem::path file_;
    uint64_t maxPixels_;
    std::vector<uint8_t> data_;
    BmpHeader h_;
};

// Low byte first, whatever the host's order; bits above the lowest 16 are dropped.
void put16(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(uint8_t(v));
    out.push_back(uint8_t(v >> 8));
}
void put32(std::vector<uint8_t>& out, uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

// add() builds the complete file in memory and writes it in one go; finish() only makes sure that
// a page came.
class BmpWriter : public PageWriter {
   public:
    explicit BmpWriter(std::filesystem::path file) : file_(std::move(file)) {}
    bool multiPage() const override { return false; }
    void add(const Picture& page) override {
        if (written_) cannotHold(file_, "a BMP file holds one page only.");
        // Palette pictures keep their palette; black and white goes to 1 bit,
        // grey to an 8-bit grey palette, colour to 24 bits.
        Picture p = page;
        if (p.kind == PixelKind::Grey) {
            // Asked while the pixels are still grey values, before the kind changes to palette
            // indices.
            const bool bilevel = isBlackAndWhite(p);
            p.kind = PixelKind::Indexed;
            for (int i = 0; i < 256; ++i) p.palette.push_back(Rgb{uint8_t(i), uint8_t(i), uint8_t(i)});
            if (bilevel) {
                // Replaces the grey ramp just built; the pixels become indices into these two
                // entries, with 1 as white.
                p.palette = {Rgb{0, 0, 0}, Rgb{255, 255, 255}};
                for (uint8_t& v : p.pixels) v = v >= 128 ? 1 : 0;
            }
        }
        // No palette depth can hold more than 256 entries, so such a picture is written as 24-bit
        // colour.
        if (p.kind == PixelKind::Indexed && p.palette.size() > 256) p = toRgb(p);
        const bool indexed = p.kind == PixelKind::Indexed;
        // The smallest depth that holds the palette: 2 entries take 1 bit, 5 take 4 bits, 17 take
        // 8.
        const uint32_t bits = !indexed ? 24 : p.palette.size() <= 2 ? 1 : p.palette.size() <= 16 ? 4 : 8;
        const size_t stride = ((size_t(p.width) * bits + 31) / 32) * 4;
        // The palette is written at its full length for the depth: one of 5 colours is filled up
        // to 16 with default entries.
        const size_t entries = indexed ? size_t(1) << bits : 0;
        const uint64_t offset = 14 + 40 + 4 * entries;
        // Added up in 64 bits, so that a size beyond the header's 32-bit fields is noticed before
        // the casts below could cut it.
        const uint64_t size = offset + uint64_t(stride) * uint64_t(p.height);
        if (size > 0xFFFFFFFFu) cannotHold(file_, "the picture is too large for a BMP file.");
        std::vector<uint8_t> out;
        out.reserve(size_t(size));
        out.push_back('B');
        out.push_back('M');
        put32(out, uint32_t(size));
        put32(out, 0);
        put32(out, uint32_t(offset));
        put32(out, 40);
        put32(out, uint32_t(p.width));
        // A positive height means bottom-up, which the row loop below has to match.
        put32(out, uint32_t(p.height));
        put16(out, 1);
        put16(out, bits);
        put32(out, 0);
        put32(out, uint32_t(stride * size_t(p.height)));
        // Back to pixels per metre: 96 dpi gives 3779.5, stored as 3780, which the reader turns
        // into 96 again.
        put32(out, uint32_t(std::lround(p.xDpi / 0.0254)));
        put32(out, uint32_t(std::lround(p.yDpi / 0.0254)));
        put32(out, uint32_t(entries));
        put32(out, 0);
        for (size_t i = 0; i < entries; ++i) {
            const Rgb c = i < p.palette.size() ? p.palette[i] : Rgb{};
            out.push_back(c.b), out.push_back(c.g), out.push_back(c.r), out.push_back(0);
        }
        std::vector<uint8_t> row(stride + 4, 0);
        for (int32_t y = p.height - 1; y >= 0; --y) {
            // Clears what the last row left, so that the padding bytes are zero.
            std::fill(row.begin(), row.end(), uint8_t(0));
            if (indexed) {
                packIndices(p.row(y), p.width, int32_t(bits), row.data());
            } else {
                const uint8_t* src = p.row(y);
                for (int32_t x = 0; x < p.width; ++x)
                    row[3 * size_t(x)] = src[3 * x + 2], row[3 * size_t(x) + 1] = src[3 * x + 1],
                            row[3 * size_t(x) + 2] = src[3 * x];
            }
            out.insert(out.end(), row.begin(), row.begin() + std::ptrdiff_t(stride));
        }
        writeWholeFile(file_, out.data(), out.size());
        // Set only after the write has returned, so finish() does not take a page that was never
        // written for a success.
        written_ = true;
    }
    void finish() override {
        if (!written_) cannotHold(file_, "there was no page to write.");
    }

   private:
    std::filesystem::path file_;
    bool written_ = false;
};

}  // namespace

// The header is parsed in here, so an unreadable file fails on opening; maxPixels is applied only
// when the page is read.
std::unique_ptr<PageReader> openBmpReader(const std::filesystem::path& file, uint64_t maxPixels) {
    return std::make_unique<BmpReader>(file, maxPixels);
}

// Nothing is written to the disk until add() is called.
std::unique_ptr<PageWriter> openBmpWriter(const std::filesystem::path& file) {
    return std::make_unique<BmpWriter>(file);
}

}  // namespace pcxhost::detail
