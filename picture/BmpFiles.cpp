// BMP by hand: no library on Debian reads RLE4 and RLE8 bitmaps and writes
// 1-, 4- and 8-bit palette bitmaps (stb_image reads no RLE, stb_image_write
// writes 24 and 32 bits only). Read: core and Windows info headers of every
// version, 1, 4, 8, 16, 24 and 32 bits, RLE4, RLE8 and bit fields, bottom-up
// and top-down. Written: palette bitmaps of 1, 4 or 8 bits, or 24-bit colour.
#include <algorithm>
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

// A colour channel under a bit-field mask, scaled to 0..255 as Pillow and
// netpbm scale it: value·255/largest rounded down, whatever the field's
// width (a 5-bit 4 is 32, a 6-bit 16 is 64). Fields of up to 16 bits go by
// a table of their values.
class BitField {
   public:
    explicit BitField(uint32_t mask = 0) : mask_(mask) {
        if (mask == 0) {
            levels_.assign(1, 0);
            return;
        }
        while (((mask >> shift_) & 1) == 0) ++shift_;
        top_ = mask >> shift_;
        if (top_ > 0xFFFF) return;
        levels_.resize(size_t(top_) + 1);
        for (uint32_t v = 0; v <= top_; ++v) levels_[v] = uint8_t(v * 255 / top_);
    }
    uint8_t operator()(uint32_t pixel) const {
        const uint32_t v = (pixel & mask_) >> shift_;
        return !levels_.empty() ? levels_[v] : uint8_t(uint64_t(v) * 255 / top_);
    }

   private:
    uint32_t mask_;
    int shift_ = 0;
    uint32_t top_ = 0;
    std::vector<uint8_t> levels_;  // by value, for fields of up to 16 bits
};

// Once the low zeros are shifted out, a solid run of ones plus one shares no bit with itself: 0111
// & 1000 is 0, while 101 & 110 leaves 100. An empty mask passes, as a channel that is absent.
bool contiguous(uint32_t mask) {
    if (mask == 0) return true;
    while ((mask & 1) == 0) mask >>= 1;
    return (mask & (mask + 1)) == 0;
}

struct BmpHeader {
    int32_t width = 0, height = 0;
    bool topDown = false;
    uint32_t bits = 0, compression = 0, offset = 0, headerSize = 0;
    uint32_t masks[4] = {};  // red, green, blue, alpha
    BitField fields[4];      // the masks' channels, for 16 and 32 bits
    int32_t xDpi = 0, yDpi = 0;
    std::vector<Rgb> palette;
    uint64_t fileSize = 0;

    bool runLength() const { return compression == 1 || compression == 2; }
    // The bytes of a stored row, padded to 32 bits (at most 2^33 or so).
    uint64_t stride() const { return (uint64_t(width) * bits + 31) / 32 * 4; }
};

// A file opened for reading at any offset, closed on destruction.
class BmpFile {
   public:
    explicit BmpFile(const std::filesystem::path& name) : name_(name) {
        file_ = openFile(name, "rb");
        if (file_ == nullptr)
            throw PictureError::fileFailed(name, "cannot open the file: " + systemError() + ".");
        const std::optional<uint64_t> size = fileSize(file_);
        if (!size) {
            std::fclose(file_);
            throw PictureError::fileFailed(name, "cannot read the file: it is not a file that can seek.");
        }
        size_ = *size;
    }
    ~BmpFile() { std::fclose(file_); }
    BmpFile(const BmpFile&) = delete;
    BmpFile& operator=(const BmpFile&) = delete;

    uint64_t size() const { return size_; }
    std::FILE* handle() const { return file_; }
    // count bytes at offset at; false when the file does not hold them all.
    bool read(uint64_t at, uint8_t* into, size_t count) {
        if (at > size_ || count > size_ - at) return false;
        if (!seekTo(file_, at) || std::fread(into, 1, count, file_) != count) {
            if (std::ferror(file_))
                throw PictureError::fileFailed(name_, "cannot read the file: " + systemError() + ".");
            return false;
        }
        return true;
    }

   private:
    std::filesystem::path name_;
    std::FILE* file_ = nullptr;
    uint64_t size_ = 0;
};

[[noreturn]] void badBmp(const std::filesystem::path& name, const std::string& what) {
    badPicture(name, "not a readable BMP file: " + what + ".");
}

BmpHeader parseBmp(const std::filesystem::path& name, BmpFile& file) {
    BmpHeader h;
    auto bad = [&](const std::string& what) { badBmp(name, what); };
    h.fileSize = file.size();
    // The file header, and of the info header the fields read here (the
    // longest, version 5, is 124 bytes; more is passed over).
    std::vector<uint8_t> d(size_t(std::min<uint64_t>(file.size(), 14 + 124)));
    if (d.size() < 26 || !file.read(0, d.data(), d.size()) || d[0] != 'B' || d[1] != 'M')
        bad("it is too short");
    h.offset = le32(&d[10]);
    h.headerSize = le32(&d[14]);
    const uint32_t hs = h.headerSize;
    if (hs != 12 && hs < 40) bad("its header is of an unknown size");
    if (file.size() < 14 + uint64_t(hs)) bad("its header is cut short");
    const uint8_t* p = &d[18];
    int64_t width = 0, height = 0;
    size_t entrySize = 4;
    uint32_t colorsUsed = 0, planes = 1;
    if (hs == 12) {
        width = le16(p);
        height = int16_t(le16(p + 2));
        planes = le16(p + 4);
        h.bits = le16(p + 6);
        entrySize = 3;
    } else {
        width = int32_t(le32(p));
        height = int32_t(le32(p + 4));
        planes = le16(p + 8);
        h.bits = le16(p + 10);
        h.compression = le32(p + 12);
        const int32_t xPpm = int32_t(le32(p + 20)), yPpm = int32_t(le32(p + 24));
        if (xPpm > 0 && yPpm > 0) {
            h.xDpi = int32_t(std::lround(xPpm * 0.0254));
            h.yDpi = int32_t(std::lround(yPpm * 0.0254));
        }
        colorsUsed = le32(p + 28);
    }
    if (planes != 1) bad("it has " + std::to_string(planes) + " planes");
    if (height < 0) {
        h.topDown = true;
        height = -height;
    }
    if (width <= 0 || height <= 0) bad("it has no pixels");
    if (width > 0x7FFFFFFF || height > 0x7FFFFFFF) bad("it is too large");
    h.width = int32_t(width);
    h.height = int32_t(height);
    const uint32_t b = h.bits;
    if (b != 1 && b != 2 && b != 4 && b != 8 && b != 16 && b != 24 && b != 32)
        bad(std::to_string(b) + " bits per pixel are not a BMP depth");
    switch (h.compression) {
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
        default: bad("compression " + std::to_string(h.compression) + " is not read");
    }
    if (h.runLength() && h.topDown) bad("a run-length bitmap cannot run top-down");
    if (b == 16) h.masks[0] = 0x7C00, h.masks[1] = 0x03E0, h.masks[2] = 0x001F;
    if (b == 24 || b == 32) h.masks[0] = 0xFF0000, h.masks[1] = 0xFF00, h.masks[2] = 0xFF;
    if (h.compression == 3 || h.compression == 6) {
        // The masks sit in the header from version 2 on, else right after it.
        const size_t at = 14 + 40;
        const size_t count = h.compression == 6 || hs >= 56 ? 4 : 3;
        uint8_t masks[16];
        if (!file.read(at, masks, 4 * count)) bad("its bit fields are cut short");
        for (size_t i = 0; i < count; ++i) h.masks[i] = le32(&masks[4 * i]);
        if (hs < 56 && h.compression == 3) h.masks[3] = 0;
        for (uint32_t mask : h.masks)
            if (!contiguous(mask)) bad("a bit field is not contiguous");
    }
    if (b == 16 || b == 32)
        for (size_t i = 0; i < 4; ++i) h.fields[i] = BitField(h.masks[i]);
    if (b <= 8) {
        size_t entries = colorsUsed != 0 ? colorsUsed : size_t(1) << b;
        entries = std::min(entries, size_t(256));
        const uint64_t at = 14 + uint64_t(hs) + (h.compression == 3 && hs == 40 ? 12 : 0);
        std::vector<uint8_t> table(entries * entrySize);
        if (!file.read(at, table.data(), table.size())) bad("its palette is cut short");
        for (size_t i = 0; i < entries; ++i) {
            const uint8_t* e = &table[i * entrySize];
            h.palette.push_back(Rgb{e[2], e[1], e[0]});
        }
        if (h.palette.empty()) bad("its palette is empty");
    }
    if (h.offset >= file.size()) bad("its pixel data is missing");
    return h;
}

// The shape a bitmap reads into: palette indices up to 8 bits, else RGB.
Picture bmpShape(const BmpHeader& h) {
    Picture picture;
    picture.width = h.width;
    picture.height = h.height;
    picture.xDpi = h.xDpi;
    picture.yDpi = h.yDpi;
    if (h.bits <= 8) {
        picture.kind = PixelKind::Indexed;
        picture.palette = h.palette;
        picture.sourceDepth = int32_t(h.bits);
    } else {
        picture.kind = PixelKind::Rgb;
    }
    return picture;
}

// Stored rows must all be in the file before any memory is taken for them.
void checkStoredRows(const std::filesystem::path& name, const BmpHeader& h) {
    const std::optional<uint64_t> bytes = multiplied(h.stride(), uint64_t(h.height));
    if (!bytes || *bytes > h.fileSize - h.offset) badBmp(name, "its pixel data ends early");
}

// A run codes at most 255 pixels in two bytes: codes too short to fill one
// row so are refused before a row is given memory, whatever the width claimed.
void checkRunLengthRow(const std::filesystem::path& name, const BmpHeader& h) {
    const uint64_t least = (uint64_t(h.width) + 254) / 255 * 2;
    if (least > h.fileSize - h.offset)
        badBmp(name, "its run-length data is too short for a row of " + std::to_string(h.width) + " pixels");
}

// One stored row as the picture's row: indices, or RGB from 16, 24 or 32 bits.
void convertRow(const BmpHeader& h, const uint8_t* src, uint8_t* dst) {
    if (h.bits <= 8) {
        unpackIndices(src, h.width, int32_t(h.bits), dst);
        for (int32_t x = 0; x < h.width; ++x)
            if (dst[x] >= h.palette.size()) dst[x] = 0;
        return;
    }
    const bool alpha = h.masks[3] != 0;
    for (int32_t x = 0; x < h.width; ++x) {
        if (h.bits == 24) {
            const uint8_t* p = src + 3 * size_t(x);
            dst[3 * size_t(x)] = p[2], dst[3 * size_t(x) + 1] = p[1], dst[3 * size_t(x) + 2] = p[0];
            continue;
        }
        const uint32_t v = h.bits == 16 ? le16(src + 2 * size_t(x)) : le32(src + 4 * size_t(x));
        const uint8_t a = alpha ? h.fields[3](v) : 255;
        for (size_t c = 0; c < 3; ++c) dst[3 * size_t(x) + c] = overWhite(h.fields[c](v), a);
    }
}

// RLE8 and RLE4 codes, from the bottom row up. Positions count in 64 bits
// from the bottom row and the left edge, so no run or delta can carry them
// round; pixels past a row's end are dropped, rows past the top end the
// bitmap, and pixels the codes skip keep index 0.
class RleDecoder {
   public:
    struct State {
        uint64_t at = 0;   // the file offset of the next code
        uint64_t x = 0;    // the column the next pixel goes to
        uint64_t row = 0;  // counted from the bottom
        bool ended = false;
    };

    RleDecoder(const std::filesystem::path& name, const BmpHeader& h, std::FILE* file)
        : name_(name), h_(h), file_(file), four_(h.compression == 2) {}

    State start() const { return State{h_.offset, 0, 0, false}; }

    // Runs the codes from s until the row reaches stop (or the bitmap ends),
    // handing put(row, x, index) each pixel inside the picture.
    template <typename Put>
    void run(State& s, uint64_t stop, Put&& put) {
        if (s.ended || s.row >= stop) return;
        if (!seekTo(file_, s.at)) damaged();
        here_ = s.at;
        const uint64_t width = uint64_t(h_.width), height = uint64_t(h_.height);
        auto inside = [&](uint64_t n) { return s.x < width ? std::min<uint64_t>(n, width - s.x) : 0; };
        while (s.row < stop && s.row < height) {
            const uint8_t count = byte(), value = byte();
            if (count > 0) {
                const uint64_t n = inside(count);
                for (uint64_t i = 0; i < n; ++i)
                    put(s.row, s.x + i, fix(four_ ? uint8_t(i % 2 ? value & 15 : value >> 4) : value));
                s.x += count;
            } else if (value == 0) {  // end of line
                s.x = 0;
                ++s.row;
            } else if (value == 1) {  // end of bitmap
                s.ended = true;
                break;
            } else if (value == 2) {  // move right and up
                s.x += byte();
                s.row += byte();
            } else {  // value pixels stored as they are, padded to a 16-bit word
                const size_t bytes = four_ ? (size_t(value) + 1) / 2 : value;
                uint8_t stored[256];
                for (size_t i = 0; i < bytes + (bytes & 1); ++i) stored[i] = byte();
                const uint64_t n = inside(value);
                for (uint64_t i = 0; i < n; ++i)
                    put(s.row, s.x + i,
                        fix(four_ ? uint8_t(i % 2 ? stored[i / 2] & 15 : stored[i / 2] >> 4) : stored[i]));
                s.x += value;
            }
        }
        if (s.row >= height) s.ended = true;
        s.at = here_;
    }

   private:
    uint8_t byte() {
        const int c = std::getc(file_);
        if (c == EOF) damaged();
        ++here_;
        return uint8_t(c);
    }
    uint8_t fix(uint8_t index) const { return index < h_.palette.size() ? index : 0; }
    [[noreturn]] void damaged() const { badBmp(name_, "its run-length data ends early"); }

    const std::filesystem::path& name_;
    const BmpHeader& h_;
    std::FILE* file_;
    bool four_;
    uint64_t here_ = 0;
};

// The rows of a bitmap read as they are asked for, top first. Stored rows
// are read where they lie; run-length rows are decoded in blocks of rows
// (about a megabyte) from the bottom up, from the decoder's state at the
// start of each block, found by one pass over the codes when the rows are
// opened. Memory holds one block, whatever the picture's size.
class BmpRows : public PictureRows {
   public:
    BmpRows(const std::filesystem::path& name, uint64_t maxPixels) : name_(name), file_(name) {
        h_ = parseBmp(name_, file_);
        checkPictureSize(name_, uint64_t(h_.width), uint64_t(h_.height), maxPixels);
        shape_ = bmpShape(h_);
        if (!h_.runLength()) {
            checkStoredRows(name_, h_);
            return;
        }
        checkRunLengthRow(name_, h_);
        rowsPerBlock_ = std::max<uint64_t>(1, BLOCK / uint64_t(h_.width));
        const uint64_t height = uint64_t(h_.height);
        starts_.resize(size_t((height + rowsPerBlock_ - 1) / rowsPerBlock_));
        RleDecoder decoder(name_, h_, file_.handle());
        RleDecoder::State s = decoder.start();
        starts_[0] = s;
        for (size_t block = 1; block < starts_.size() && !s.ended; ++block) {
            decoder.run(s, block * rowsPerBlock_, [](uint64_t, uint64_t, uint8_t) {});
            // A delta may leap over whole blocks: those are blank.
            while (block < starts_.size() && s.row >= (block + 1) * rowsPerBlock_)
                starts_[block++] = RleDecoder::State{0, 0, 0, true};
            if (block < starts_.size()) starts_[block] = s;
            if (s.ended)
                while (++block < starts_.size()) starts_[block] = RleDecoder::State{0, 0, 0, true};
        }
        // The codes past the last block are checked too, as a whole read checks them.
        decoder.run(s, height, [](uint64_t, uint64_t, uint8_t) {});
    }

    const Picture& shape() const override { return shape_; }

    const uint8_t* row(int32_t y) override {
        const uint64_t fileRow = h_.topDown ? uint64_t(y) : uint64_t(h_.height) - 1 - uint64_t(y);
        if (!h_.runLength()) {
            raw_.resize(size_t(h_.stride()));
            out_.resize(shape_.rowBytes());
            if (!file_.read(h_.offset + fileRow * h_.stride(), raw_.data(), raw_.size()))
                badBmp(name_, "its pixel data ends early");
            convertRow(h_, raw_.data(), out_.data());
            return out_.data();
        }
        const size_t block = size_t(fileRow / rowsPerBlock_);
        if (block != block_) {
            const uint64_t first = block * rowsPerBlock_;
            const uint64_t rows = std::min<uint64_t>(rowsPerBlock_, uint64_t(h_.height) - first);
            const size_t width = size_t(h_.width);
            out_.assign(size_t(rows) * width, 0);
            RleDecoder decoder(name_, h_, file_.handle());
            RleDecoder::State s = starts_[block];
            decoder.run(s, first + rows, [&](uint64_t r, uint64_t x, uint8_t v) {
                if (r >= first) out_[size_t(r - first) * width + size_t(x)] = v;
            });
            block_ = block;
        }
        return out_.data() + size_t(fileRow - block * rowsPerBlock_) * size_t(h_.width);
    }

   private:
#ifdef PCXPICTURE_FUZZ_BLOCKS
    static constexpr uint64_t BLOCK = 512;  // so that the fuzzers' small pictures span many blocks
#else
    static constexpr uint64_t BLOCK = uint64_t(1) << 20;
#endif

    std::filesystem::path name_;
    BmpFile file_;
    BmpHeader h_;
    Picture shape_;
    std::vector<uint8_t> raw_, out_;
    uint64_t rowsPerBlock_ = 1;
    std::vector<RleDecoder::State> starts_;  // the decoder at the first row of each block
    size_t block_ = SIZE_MAX;                // the block in out_
};

class BmpReader : public PageReader {
   public:
    BmpReader(std::filesystem::path file, uint64_t maxPixels)
        : file_(std::move(file)), maxPixels_(maxPixels) {
        BmpFile f(file_);
        h_ = parseBmp(file_, f);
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
        checkPictureSize(file_, uint64_t(h_.width), uint64_t(h_.height), maxPixels_);
        BmpFile f(file_);
        Picture picture = bmpShape(h_);
        if (h_.runLength()) {
            checkRunLengthRow(file_, h_);
            readRle(picture, f);
            return picture;
        }
        checkStoredRows(file_, h_);
        picture.allocate();
        std::vector<uint8_t> raw(size_t(h_.stride()));
        // In the file's order, so that the reads run forwards.
        for (int32_t fileRow = 0; fileRow < h_.height; ++fileRow) {
            if (!f.read(h_.offset + uint64_t(fileRow) * h_.stride(), raw.data(), raw.size()))
                badBmp(file_, "its pixel data ends early");
            convertRow(h_, raw.data(), picture.row(h_.topDown ? fileRow : h_.height - 1 - fileRow));
        }
        return picture;
    }

   private:
    // The rows are held bottom first as the codes reach them, the picture
    // growing with them, and turned upright at the end.
    void readRle(Picture& picture, BmpFile& f) const {
        RleDecoder decoder(file_, h_, f.handle());
        RleDecoder::State s = decoder.start();
        int32_t rows = 0;
        decoder.run(s, uint64_t(h_.height), [&](uint64_t r, uint64_t x, uint8_t v) {
            if (r >= uint64_t(rows)) picture.growRows(rows = int32_t(r) + 1);
            picture.row(int32_t(r))[x] = v;
        });
        picture.growRows(picture.height);
        std::vector<uint8_t> swap(picture.rowBytes());
        for (int32_t top = 0, bottom = picture.height - 1; top < bottom; ++top, --bottom) {
            std::memcpy(swap.data(), picture.row(top), swap.size());
            std::memcpy(picture.row(top), picture.row(bottom), swap.size());
            std::memcpy(picture.row(bottom), swap.data(), swap.size());
        }
    }

    std::filesystem::path file_;
    uint64_t maxPixels_;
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

std::unique_ptr<PictureRows> openBmpRows(const std::filesystem::path& file, uint64_t maxPixels) {
    return std::make_unique<BmpRows>(file, maxPixels);
}

// Nothing is written to the disk until add() is called.
std::unique_ptr<PageWriter> openBmpWriter(const std::filesystem::path& file) {
    return std::make_unique<BmpWriter>(file);
}

}  // namespace pcxhost::detail
