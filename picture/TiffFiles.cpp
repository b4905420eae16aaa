// TIFF through libtiff: every directory a page. Bilevel, grey, palette and
// RGB pages of contiguous samples are read as they are stored (strips or
// tiles, any compression libtiff decodes, 16-bit samples reduced to 8); grey,
// RGB and CMYK pages with extra samples (alpha as ExtraSamples says) or in
// separate planes are read from their samples too; every other layout goes
// through libtiff's RGBA reader. The page is then turned upright as its
// Orientation says (1-bit pages at 1 bit). Pages are written 1-bit as CCITT
// G4, the rest Deflate.
#include <tiffio.h>

#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstring>

#include "ImageFilesInternal.h"
#include "PageFilesInternal.h"

namespace pcxhost::detail {
namespace {

// What libtiff may allocate in one piece: far more than any strip or tile
// of a real page needs, and far less than a crafted directory can ask for.
constexpr tmsize_t LIBTIFF_MAX_ALLOCATION = tmsize_t(256) << 20;

// libtiff's messages for one file: the first error is kept for the user, and
// a warning that the page's data ended early is noted (the fax and JPEG
// decoders go on with white or grey rows after it).
struct TiffMessages {
    std::string error;
    bool dataEnded = false;
    std::string refused;  // the operating system's reason, when the error is a refused write
};

void vformat(std::string* text, const char* format, va_list args) {
    char buffer[512];
    std::vsnprintf(buffer, sizeof buffer, format, args);
    *text = buffer;
}

int onTiffError(TIFF*, void* user, const char*, const char* format, va_list args) {
    const int code = errno;
    auto* messages = static_cast<TiffMessages*>(user);
    if (messages != nullptr && messages->error.empty()) {
        vformat(&messages->error, format, args);
        messages->refused = refusedWriteReason(code);
    }
    return 1;
}

int onTiffWarning(TIFF*, void* user, const char*, const char* format, va_list args) {
    auto* messages = static_cast<TiffMessages*>(user);
    if (messages == nullptr) return 1;
    std::string text;
    vformat(&text, format, args);
    // "Premature EOF at line ..." (CCITT), "Premature end of JPEG file" (libjpeg).
    if (text.find("Premature EOF") != std::string::npos || text.find("Premature end") != std::string::npos ||
        text.find("premature end") != std::string::npos) {
        messages->dataEnded = true;
        if (messages->error.empty()) messages->error = text;
    }
    return 1;
}

TIFFOpenOptions* tiffOptions(TiffMessages* messages) {
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    TIFFOpenOptionsSetErrorHandlerExtR(options, onTiffError, messages);
    TIFFOpenOptionsSetWarningHandlerExtR(options, onTiffWarning, messages);
    TIFFOpenOptionsSetMaxSingleMemAlloc(options, LIBTIFF_MAX_ALLOCATION);
    return options;
}

TIFF* openTiffFile(const std::filesystem::path& file, const char* mode, TiffMessages* messages) {
    TIFFOpenOptions* options = tiffOptions(messages);
    // Opened here, and handed to libtiff, which closes it; where the open
    // fails, libtiff's own says why in its words.
    const bool reading = std::strcmp(mode, "r") == 0;
    const int fd = openDescriptor(file, reading ? O_RDONLY : O_RDWR | O_CREAT | O_TRUNC, 0666);
    TIFF* tiff = nullptr;
    if (fd < 0) {
        tiff = TIFFOpenExt(file.string().c_str(), mode, options);
    } else {
        tiff = TIFFFdOpenExt(fd, file.string().c_str(), mode, options);
        if (tiff == nullptr) ::close(fd);
    }
    TIFFOpenOptionsFree(options);
    return tiff;
}

// A TIFF file held in memory, for the G4 data of PDF pages.
struct MemoryTiff {
    std::vector<uint8_t> data;
    // One position for reads and writes, as in a file. It keeps its value after TIFFClose, so it
    // has to be set back before the data is opened again.
    uint64_t position = 0;
};

// Copies what is left when fewer bytes remain than asked for: with 10 bytes held and position 8, a
// request for 4 returns 2. At or past the end it returns 0.
tmsize_t memoryRead(thandle_t handle, void* buffer, tmsize_t size) {
    auto* m = static_cast<MemoryTiff*>(handle);
    if (m->position >= m->data.size()) return 0;
    const size_t n = std::min<size_t>(size_t(size), m->data.size() - size_t(m->position));
    std::memcpy(buffer, m->data.data() + m->position, n);
    m->position += n;
    return tmsize_t(n);
}

// Overwrites bytes already there and grows the data when the write ends beyond them. A gap left by
// an earlier seek is filled with zeros: 8 bytes held, position 12 and 4 bytes written give 16
// bytes, with 8 to 11 zero.
tmsize_t memoryWrite(thandle_t handle, void* buffer, tmsize_t size) {
    auto* m = static_cast<MemoryTiff*>(handle);
    const size_t end = size_t(m->position) + size_t(size);
    if (end > m->data.size()) m->data.resize(end);
    std::memcpy(m->data.data() + m->position, buffer, size_t(size));
    m->position = end;
    return size;
}

// The offset is unsigned, so a negative step arrives wrapped and the addition wraps back to the
// right place. Seeking past the end is allowed; a later read then returns 0 and a later write
// grows the data.
toff_t memorySeek(thandle_t handle, toff_t offset, int whence) {
    auto* m = static_cast<MemoryTiff*>(handle);
    uint64_t base = whence == SEEK_CUR ? m->position : whence == SEEK_END ? m->data.size() : 0;
    m->position = base + offset;
    return m->position;
}

// Nothing is released here: the MemoryTiff belongs to the caller, and its data must outlast
// TIFFClose so that it can be opened again for reading.
int memoryClose(thandle_t) { return 0; }
toff_t memorySize(thandle_t handle) { return static_cast<MemoryTiff*>(handle)->data.size(); }
// 0 says that the data cannot be mapped, which makes libtiff fetch it through memoryRead.
int memoryMap(thandle_t, void**, toff_t*) { return 0; }
void memoryUnmap(thandle_t, void*, toff_t) {}

// The text "memory" merely names the file in libtiff's messages. Both memory and messages must
// outlive the returned handle.
TIFF* openMemoryTiff(MemoryTiff* memory, const char* mode, TiffMessages* messages) {
    TIFFOpenOptions* options = tiffOptions(messages);
    TIFF* tiff = TIFFClientOpenExt("memory", mode, memory, memoryRead, memoryWrite, memorySeek, memoryClose,
                                   memorySize, memoryMap, memoryUnmap, options);
    TIFFOpenOptionsFree(options);
    return tiff;
}

// 0 stands for an unknown resolution. The test is written as a negation so that NaN fails it too,
// and the upper limit keeps the rounded value within int32_t. 78.74 dots per centimetre become
// 199.9996 and so 200 dpi; a unit other than centimetres counts as inches.
int32_t dpiOf(float value, uint16_t unit) {
    if (!(value > 0) || value > 1e6f) return 0;
    if (unit == RESUNIT_CENTIMETER) value *= 2.54f;
    return int32_t(std::lround(value));
}

std::string compressionName(uint16_t compression) {
    switch (compression) {
        case COMPRESSION_NONE: return "None";
        case COMPRESSION_CCITTRLE: return "CCITT RLE";
        case COMPRESSION_CCITTFAX3: return "CCITT G3";
        case COMPRESSION_CCITTFAX4: return "CCITT G4";
        case COMPRESSION_LZW: return "LZW";
        case COMPRESSION_OJPEG:
        case COMPRESSION_JPEG: return "JPEG";
        case COMPRESSION_ADOBE_DEFLATE:
        case COMPRESSION_DEFLATE: return "Deflate";
        case COMPRESSION_PACKBITS: return "PackBits";
        case COMPRESSION_LZMA: return "LZMA";
        case COMPRESSION_ZSTD: return "Zstandard";
        case COMPRESSION_WEBP: return "WebP";
        // An unlisted scheme is still reported, by its tag number, so describing a page does not
        // depend on this table being complete.
        default: return "TIFF compression " + std::to_string(compression);
    }
}

struct Layout {
    uint32_t width = 0, height = 0;
    uint16_t bits = 1, samples = 1, photometric = PHOTOMETRIC_MINISWHITE, planar = PLANARCONFIG_CONTIG;
    uint16_t compression = COMPRESSION_NONE, orientation = ORIENTATION_TOPLEFT, extra = 0;
    uint16_t inkSet = INKSET_CMYK;
    float xRes = 0, yRes = 0;
    uint16_t unit = RESUNIT_INCH;
    // The first extra sample that is alpha (-1 when none), and whether it is
    // associated (the colours stored multiplied by it).
    int32_t alpha = -1;
    bool associated = false;
    // Orientations 5 to 8 store the page's columns as rows.
    bool turned() const { return orientation >= ORIENTATION_LEFTTOP && orientation <= ORIENTATION_LEFTBOT; }
};

Layout layoutOf(TIFF* tiff) {
    Layout l;
    TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &l.width);
    TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &l.height);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &l.bits);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &l.samples);
    if (!TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &l.photometric))
        l.photometric = l.samples >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISWHITE;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_PLANARCONFIG, &l.planar);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &l.compression);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_ORIENTATION, &l.orientation);
    uint16_t* types = nullptr;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_EXTRASAMPLES, &l.extra, &types);
    for (uint16_t i = 0; i < l.extra && types != nullptr; ++i)
        if (types[i] == EXTRASAMPLE_ASSOCALPHA || types[i] == EXTRASAMPLE_UNASSALPHA) {
            l.alpha = i;
            l.associated = types[i] == EXTRASAMPLE_ASSOCALPHA;
            break;
        }
    if (l.orientation < ORIENTATION_TOPLEFT || l.orientation > ORIENTATION_LEFTBOT)
        l.orientation = ORIENTATION_TOPLEFT;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_INKSET, &l.inkSet);
    TIFFGetField(tiff, TIFFTAG_XRESOLUTION, &l.xRes);
    TIFFGetField(tiff, TIFFTAG_YRESOLUTION, &l.yRes);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_RESOLUTIONUNIT, &l.unit);
    return l;
}

// Sample i of a stored row of samples `bits` wide (1..16), packed from the
// first bit of the first byte on; 16-bit samples are in the machine's order,
// as libtiff hands them out.
inline uint32_t sampleAt(const uint8_t* row, size_t index, uint32_t bits) {
    switch (bits) {
        case 8: return row[index];
        case 16: {
            uint16_t v;
            std::memcpy(&v, row + 2 * index, 2);
            return v;
        }
        default: {
            // Up to 16 bits from a bit offset of up to 7: three bytes at most,
            // and only those the sample touches.
            const size_t bit = index * bits;
            const uint8_t* p = row + bit / 8;
            const uint32_t shift = uint32_t(bit % 8), end = shift + bits;
            uint32_t v = uint32_t(p[0]) << 16;
            if (end > 8) v |= uint32_t(p[1]) << 8;
            if (end > 16) v |= p[2];
            return (v >> (24 - end)) & ((1u << bits) - 1u);
        }
    }
}

// The stored pixel that pixel (x, y) of the upright page shows, for a page
// stored `width` x `height` in Orientation o (1 to 8): 2 to 4 mirror it, 5
// to 8 store its columns as rows (the upright page is height x width).
struct StoredPixel {
    int32_t x, y;
};
inline StoredPixel storedPixel(uint16_t o, int32_t x, int32_t y, int32_t width, int32_t height) {
    const int32_t W = width - 1, H = height - 1;
    switch (o) {
        case ORIENTATION_TOPRIGHT: return {W - x, y};
        case ORIENTATION_BOTRIGHT: return {W - x, H - y};
        case ORIENTATION_BOTLEFT: return {x, H - y};
        case ORIENTATION_LEFTTOP: return {y, x};
        case ORIENTATION_RIGHTTOP: return {y, H - x};
        case ORIENTATION_RIGHTBOT: return {W - y, H - x};
        case ORIENTATION_LEFTBOT: return {W - y, x};
        default: return {x, y};
    }
}

// The shape of the upright page: for 5 to 8 its width is the stored height
// and its resolution across the stored one down.
void uprightShape(const Picture& stored, uint16_t o, Picture* out) {
    const bool turned = o >= ORIENTATION_LEFTTOP;
    out->kind = stored.kind;
    out->palette = stored.palette;
    out->sourceDepth = stored.sourceDepth;
    out->width = turned ? stored.height : stored.width;
    out->height = turned ? stored.width : stored.height;
    out->xDpi = turned ? stored.yDpi : stored.xDpi;
    out->yDpi = turned ? stored.xDpi : stored.yDpi;
}

// Where row y of the upright page starts in the stored page, and the step
// from one of its pixels to the next (a stored row's or column's).
struct StoredWalk {
    int64_t x, y, dx, dy;
};
inline StoredWalk storedWalk(uint16_t o, int32_t y, int32_t width, int32_t height) {
    const StoredPixel first = storedPixel(o, 0, y, width, height), next = storedPixel(o, 1, y, width, height);
    return {first.x, first.y, next.x - first.x, next.y - first.y};
}

// A page read as stored, turned upright.
Picture upright(Picture stored, uint16_t o) {
    if (o == ORIENTATION_TOPLEFT) return stored;
    Picture out;
    uprightShape(stored, o, &out);
    out.allocate();
    const size_t bpp = size_t(stored.bytesPerPixel());
    const int64_t rowBytes = int64_t(stored.rowBytes());
    for (int32_t y = 0; y < out.height; ++y) {
        const StoredWalk w = storedWalk(o, y, stored.width, stored.height);
        const uint8_t* src = stored.pixels.data();
        int64_t at = w.y * rowBytes + w.x * int64_t(bpp);
        const int64_t step = w.dy * rowBytes + w.dx * int64_t(bpp);
        uint8_t* dst = out.row(y);
        if (bpp == 1) {
            for (int32_t x = 0; x < out.width; ++x, at += step) dst[x] = src[at];
        } else {
            for (int32_t x = 0; x < out.width; ++x, at += step, dst += 3) std::memcpy(dst, src + at, 3);
        }
    }
    return out;
}

// A bilevel page held as its stored rows of bits (a picture of one byte
// for eight pixels, a set bit white), turned upright into a grey picture of
// black and white; `stored` gives the page's shape as stored.
void uprightBits(const Picture& bits, const Picture& stored, uint16_t o, Picture* out) {
    uprightShape(stored, o, out);
    out->allocate();
    const size_t rowBytes = bits.rowBytes();
    for (int32_t y = 0; y < out->height; ++y) {
        const StoredWalk w = storedWalk(o, y, stored.width, stored.height);
        uint8_t* dst = out->row(y);
        if (w.dy == 0) {
            // Along a stored row, forwards or backwards.
            const uint8_t* row = bits.pixels.data() + size_t(w.y) * rowBytes;
            int64_t sx = w.x;
            for (int32_t x = 0; x < out->width; ++x, sx += w.dx)
                dst[x] = uint8_t(-((row[sx / 8] >> (7 - sx % 8)) & 1));
        } else {
            // Down or up a stored column: one bit of every row.
            const uint8_t* column = bits.pixels.data() + size_t(w.x) / 8;
            const unsigned shift = unsigned(7 - w.x % 8);
            int64_t at = w.y * int64_t(rowBytes);
            const int64_t step = w.dy * int64_t(rowBytes);
            for (int32_t x = 0; x < out->width; ++x, at += step)
                dst[x] = uint8_t(-((column[at] >> shift) & 1));
        }
    }
}

// Pages decoded as stored: what they are and how a stored row becomes a row of the picture.
// Bits: a bilevel page kept as rows of bits, a set bit white, until it is turned.
enum class Native { No, Grey, Palette, PaletteRgb, Rgb, Bits };

// A strip or tile decoded whole, or a band of libtiff's RGBA rows, may take
// this much without more: beyond it, the file must hold the data that can
// decode to it (see mayExpandTo).
constexpr uint64_t BLOCK_BYTES = uint64_t(16) << 20;

// The most bytes of pixels that `coded` bytes of the compression can give:
// PackBits repeats a byte 128 times for two, Deflate reaches 1032 to 1, a
// TIFF LZW code of 9 to 12 bits stands for at most 4094 bytes, a fax row takes
// a bit at least. Others (JPEG, ...) are held to 1024 to 1, far beyond photographs.
uint64_t mayExpandTo(uint16_t compression, uint64_t coded, uint64_t rowBytes) {
    uint64_t factor = 1024;
    switch (compression) {
        case COMPRESSION_NONE: factor = 1; break;
        case COMPRESSION_PACKBITS: factor = 64; break;
        case COMPRESSION_ADOBE_DEFLATE:
        case COMPRESSION_DEFLATE: factor = 1032; break;
        case COMPRESSION_LZW: factor = 4096; break;
        case COMPRESSION_CCITTRLE:
        case COMPRESSION_CCITTRLEW:
        case COMPRESSION_CCITTFAX3:
        case COMPRESSION_CCITTFAX4: factor = 8 * std::max<uint64_t>(rowBytes, 1); break;
        default: break;
    }
    uint64_t most = 0;
    return __builtin_mul_overflow(coded, factor, &most) ? UINT64_MAX : most;
}

// A buffer left uninitialised: libtiff fills it, and memory not yet written
// is not yet taken.
struct Block {
    std::unique_ptr<uint8_t[]> bytes;
    size_t size = 0;
    void reserve(uint64_t n) {
        if (n > size) {
            bytes.reset(new uint8_t[size_t(n)]);
            size = size_t(n);
        }
    }
};

class TiffReader : public PageReader {
   public:
    TiffReader(std::filesystem::path file, uint64_t maxPixels)
        : file_(std::move(file)), maxPixels_(maxPixels) {
        tiff_ = openTiffFile(file_, "r", &messages_);
        if (tiff_ == nullptr)
            badPicture(file_, withReason("not a readable TIFF file", messages_.error, file_));
        count_ = int32_t(TIFFNumberOfDirectories(tiff_));
        if (count_ < 1) {
            TIFFClose(tiff_);
            badPicture(file_, "the TIFF file holds no page.");
        }
    }
    ~TiffReader() override { TIFFClose(tiff_); }

    FileFormat format() const override { return FileFormat::Tiff; }
    int32_t pageCount() const override { return count_; }

    PageFacts describe(int32_t page) override {
        const Layout l = select(page);
        PageFacts facts;
        // As the directory gives them, within the fields' range (65535
        // samples of 65535 bits a pixel pass 2^31 bits), turned upright.
        facts.width = int32_t(std::min<uint32_t>(l.turned() ? l.height : l.width, INT32_MAX));
        facts.height = int32_t(std::min<uint32_t>(l.turned() ? l.width : l.height, INT32_MAX));
        facts.bitsPerPixel = int32_t(std::min<int64_t>(int64_t(l.bits) * l.samples, INT32_MAX));
        facts.xDpi = dpiOf(l.turned() ? l.yRes : l.xRes, l.unit);
        facts.yDpi = dpiOf(l.turned() ? l.xRes : l.yRes, l.unit);
        facts.compression = compressionName(l.compression);
        return facts;
    }

    Picture read(int32_t page) override {
        const Layout l = select(page);
        checkPictureSize(file_, l.width, l.height, maxPixels_);
        Picture picture;
        picture.width = int32_t(l.width);
        picture.height = int32_t(l.height);
        picture.xDpi = dpiOf(l.xRes, l.unit);
        picture.yDpi = dpiOf(l.yRes, l.unit);
        const bool oneSample = l.samples == 1 && l.bits >= 1 && l.bits <= 16;
        const bool grey =
            (l.photometric == PHOTOMETRIC_MINISWHITE || l.photometric == PHOTOMETRIC_MINISBLACK) && oneSample;
        const bool palette = l.photometric == PHOTOMETRIC_PALETTE && oneSample;
        bool rgb = l.photometric == PHOTOMETRIC_RGB && l.samples == 3 && l.bits >= 1 && l.bits <= 16;
        if (l.photometric == PHOTOMETRIC_YCBCR && l.compression == COMPRESSION_JPEG && l.bits == 8 &&
            l.samples == 3) {
            // JPEG-in-TIFF: libjpeg turns YCbCr into RGB.
            TIFFSetField(tiff_, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
            rgb = true;
        }
        messages_ = TiffMessages{};  // what libtiff says of this page's pixels only
        if (colourSamples(l) > 0) return upright(readSamples(l, std::move(picture)), l.orientation);
        if (!(grey || palette || rgb) || (l.planar != PLANARCONFIG_CONTIG && l.samples > 1))
            return upright(readRgba(l, std::move(picture)), l.orientation);

        Native native = grey          ? Native::Grey
                        : rgb         ? Native::Rgb
                        : l.bits <= 8 ? Native::Palette
                                      : Native::PaletteRgb;
        picture.kind = native == Native::Grey      ? PixelKind::Grey
                       : native == Native::Palette ? PixelKind::Indexed
                                                   : PixelKind::Rgb;
        picture.sourceDepth = picture.kind == PixelKind::Rgb ? 24 : std::min<int32_t>(l.bits, 8);
        if (palette) {
            uint16_t *r = nullptr, *g = nullptr, *b = nullptr;
            if (!TIFFGetField(tiff_, TIFFTAG_COLORMAP, &r, &g, &b))
                badPicture(file_, "the TIFF palette page has no colour map.");
            const size_t entries = size_t(1) << l.bits;
            // Some writers store 8-bit colour maps; the values then never pass 255.
            bool eightBit = true;
            for (size_t i = 0; i < entries; ++i) eightBit &= r[i] < 256 && g[i] < 256 && b[i] < 256;
            colours_.clear();
            for (size_t i = 0; i < entries; ++i)
                colours_.push_back(eightBit ? Rgb{uint8_t(r[i]), uint8_t(g[i]), uint8_t(b[i])}
                                            : Rgb{scaleSample(r[i], 65535), scaleSample(g[i], 65535),
                                                  scaleSample(b[i], 65535)});
            if (native == Native::Palette) picture.palette = colours_;
        }
        // A bilevel page to be turned is held at a bit a pixel until it is.
        const bool bits = native == Native::Grey && l.bits == 1 && l.orientation != ORIENTATION_TOPLEFT;
        Picture held;
        if (bits) {
            held.kind = PixelKind::Grey;
            held.width = int32_t((l.width + 7) / 8);
            held.height = picture.height;
            native = Native::Bits;
        }
        RowConversion convert{native, l.bits, l.photometric == PHOTOMETRIC_MINISWHITE, colours_.data()};
        Picture& target = bits ? held : picture;
        if (TIFFIsTiled(tiff_))
            readTiles(l, convert, target);
        else
            readStrips(l, convert, target);
        if (!bits) return upright(std::move(picture), l.orientation);
        Picture out;
        uprightBits(held, picture, l.orientation, &out);
        return out;
    }

    G4Page g4Data(int32_t page) override {
        const Layout l = select(page);
        G4Page g4;
        const bool bilevel =
            l.compression == COMPRESSION_CCITTFAX4 && l.bits == 1 && l.samples == 1 &&
            (l.photometric == PHOTOMETRIC_MINISWHITE || l.photometric == PHOTOMETRIC_MINISBLACK) &&
            l.orientation == ORIENTATION_TOPLEFT;
        if (!bilevel) return g4;
        // Uncompressed mode is an extension that not every PDF reader decodes.
        uint32_t options = 0;
        if (TIFFGetField(tiff_, TIFFTAG_GROUP4OPTIONS, &options) && (options & GROUP4OPT_UNCOMPRESSED) != 0)
            return g4;
        checkPictureSize(file_, l.width, l.height, maxPixels_);
        const bool tiled = TIFFIsTiled(tiff_) != 0;
        if (tiled) {
            uint32_t tileWidth = 0, tileHeight = 0;
            TIFFGetField(tiff_, TIFFTAG_TILEWIDTH, &tileWidth);
            TIFFGetField(tiff_, TIFFTAG_TILELENGTH, &tileHeight);
            if (tileWidth != l.width || tileHeight != l.height) return g4;
        }
        if ((tiled ? TIFFNumberOfTiles(tiff_) : TIFFNumberOfStrips(tiff_)) != 1) return g4;
        // The bytes the directory claims, if the file holds them: a damaged
        // count is left to the decoder, which names the damage.
        uint64_t *offsets = nullptr, *counts = nullptr;
        const uint64_t fileSize = fileSize_ != 0 ? fileSize_ : sizeOfFile();
        if (!TIFFGetField(tiff_, tiled ? TIFFTAG_TILEOFFSETS : TIFFTAG_STRIPOFFSETS, &offsets) ||
            !TIFFGetField(tiff_, tiled ? TIFFTAG_TILEBYTECOUNTS : TIFFTAG_STRIPBYTECOUNTS, &counts) ||
            offsets == nullptr || counts == nullptr || counts[0] == 0 || offsets[0] > fileSize ||
            counts[0] > fileSize - offsets[0] || counts[0] > uint64_t(INT32_MAX))
            return g4;
        g4.data.resize(size_t(counts[0]));
        const tmsize_t got = tiled ? TIFFReadRawTile(tiff_, 0, g4.data.data(), tmsize_t(g4.data.size()))
                                   : TIFFReadRawStrip(tiff_, 0, g4.data.data(), tmsize_t(g4.data.size()));
        if (got != tmsize_t(g4.data.size())) return G4Page{};
        uint16_t fillOrder = FILLORDER_MSB2LSB;
        TIFFGetFieldDefaulted(tiff_, TIFFTAG_FILLORDER, &fillOrder);
        if (fillOrder == FILLORDER_LSB2MSB) TIFFReverseBits(g4.data.data(), tmsize_t(g4.data.size()));
        g4.width = int32_t(l.width);
        g4.height = int32_t(l.height);
        g4.xDpi = dpiOf(l.xRes, l.unit);
        g4.yDpi = dpiOf(l.yRes, l.unit);
        // libtiff's decoder sets the bits of black runs, which a min-is-black page shows white.
        g4.blackIs1 = l.photometric == PHOTOMETRIC_MINISBLACK;
        return g4;
    }

   private:
    // How a stored row (of grey, palette or RGB samples) becomes pixels.
    struct RowConversion {
        Native native;
        uint32_t bits;
        bool minIsWhite;
        const Rgb* colours;  // the colour map of a palette page

        // Where pixel x of a row lies in the row's bytes.
        size_t offset(uint32_t x, size_t bytesPerPixel) const {
            return native == Native::Bits ? x / 8 : bytesPerPixel * x;
        }

        void operator()(const uint8_t* src, uint32_t count, uint8_t* dst) const {
            const uint32_t top = (1u << bits) - 1u;
            switch (native) {
                case Native::Palette:
                    for (uint32_t x = 0; x < count; ++x) dst[x] = uint8_t(sampleAt(src, x, bits));
                    return;
                case Native::PaletteRgb:
                    for (uint32_t x = 0; x < count; ++x, dst += 3) {
                        const Rgb c = colours[sampleAt(src, x, bits)];
                        dst[0] = c.r, dst[1] = c.g, dst[2] = c.b;
                    }
                    return;
                case Native::Rgb:
                    if (bits == 8) {
                        std::memcpy(dst, src, 3 * size_t(count));
                    } else {
                        for (uint32_t i = 0; i < 3 * count; ++i)
                            dst[i] = scaleSample(sampleAt(src, i, bits), top);
                    }
                    return;
                case Native::Bits: {
                    const uint8_t flip = minIsWhite ? 0xFF : 0;
                    for (uint32_t i = 0; i < (count + 7) / 8; ++i) dst[i] = uint8_t(src[i] ^ flip);
                    return;
                }
                case Native::Grey: break;
                case Native::No: return;
            }
            const uint8_t flip = minIsWhite ? 0xFF : 0;
            if (bits == 1) {
                // Eight pixels a byte, a set bit white unless the page is min-is-white.
                uint32_t x = 0;
                for (; x + 8 <= count; x += 8) {
                    const unsigned byte = src[x / 8];
                    for (unsigned k = 0; k < 8; ++k)
                        dst[x + k] = uint8_t(uint8_t(-((byte >> (7 - k)) & 1u)) ^ flip);
                }
                for (; x < count; ++x) dst[x] = uint8_t(uint8_t(-((src[x / 8] >> (7 - x % 8)) & 1u)) ^ flip);
            } else if (bits == 8) {
                for (uint32_t x = 0; x < count; ++x) dst[x] = uint8_t(src[x] ^ flip);
            } else {
                for (uint32_t x = 0; x < count; ++x)
                    dst[x] = uint8_t(scaleSample(sampleAt(src, x, bits), top) ^ flip);
            }
        }
    };

    Layout select(int32_t page) {
        if (page < 1 || page > count_ || !TIFFSetDirectory(tiff_, tdir_t(page - 1)))
            badPicture(file_, withReason("the TIFF page cannot be read", messages_.error, file_));
        Layout l = layoutOf(tiff_);
        if (l.width == 0 || l.height == 0) badPicture(file_, "the TIFF page has no pixels.");
        return l;
    }

    [[noreturn]] void damaged() {
        badPicture(file_, withReason("the TIFF page is damaged", messages_.error, file_));
    }

    // After each strip, tile or band: the decoders of fax and JPEG data go
    // on past the end of their data with white or grey rows and only warn.
    void checkDecoded() {
        if (messages_.dataEnded) damaged();
    }

    uint64_t sizeOfFile() {
        fileSize_ = TIFFGetSizeProc(tiff_)(TIFFClientdata(tiff_));
        return fileSize_;
    }

    // The bytes of strip or tile `index` that the file really holds.
    uint64_t heldBytes(uint32_t index) {
        const uint64_t size = fileSize_ != 0 ? fileSize_ : sizeOfFile();
        int err = 0;
        const uint64_t offset = TIFFGetStrileOffsetWithErr(tiff_, index, &err);
        if (err != 0) return 0;
        const uint64_t count = TIFFGetStrileByteCountWithErr(tiff_, index, &err);
        if (err != 0 || offset >= size) return 0;
        return std::min(count, size - offset);
    }

    // Refuses a buffer of `allocation` bytes for a block of `pixels` that
    // the pixel limit or the file's data cannot back: within BLOCK_BYTES any
    // block is decoded (and refused when its data fails), beyond it only one
    // whose data (`blocks`, the strips or tiles it is decoded from, of
    // `decoded` bytes as stored, rows of `rowBytes`) can expand to it.
    void checkBuffer(const Layout& l, uint64_t pixels, uint64_t allocation, uint64_t decoded,
                     uint64_t rowBytes, const std::vector<uint32_t>& blocks) {
        if (pixels > maxPixels_)
            throw PictureError::pixelLimit(
                file_, "the TIFF page's strips or tiles claim " + std::to_string(pixels) +
                           " pixels each, more than the limit of " + std::to_string(maxPixels_) +
                           "; --max-pixels raises it.");
        if (allocation <= BLOCK_BYTES && decoded <= BLOCK_BYTES) return;
        uint64_t held = 0;
        for (uint32_t index : blocks) held += heldBytes(index);
        if (decoded > mayExpandTo(l.compression, held, rowBytes) || allocation > uint64_t(SIZE_MAX / 4))
            badPicture(file_, "the TIFF page is damaged: its strips or tiles of " + std::to_string(decoded) +
                                  " bytes have " + std::to_string(held) +
                                  " bytes of data, too few for them.");
    }

    // Strips, decoded a strip at a time, or a row at a time when a strip is large.
    void readStrips(const Layout& l, const RowConversion& convert, Picture& picture) {
        const uint64_t stride = uint64_t(TIFFScanlineSize64(tiff_));
        if (stride == 0) damaged();
        uint32_t rowsPerStrip = l.height;
        TIFFGetFieldDefaulted(tiff_, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
        if (rowsPerStrip == 0 || rowsPerStrip > l.height) rowsPerStrip = l.height;
        const uint32_t strips = TIFFNumberOfStrips(tiff_);
        Block buffer;
        if (stride * rowsPerStrip <= BLOCK_BYTES) {
            buffer.reserve(stride * rowsPerStrip);
            uint32_t y = 0;
            for (uint32_t s = 0; s < strips && y < l.height; ++s) {
                const uint32_t rows = std::min(rowsPerStrip, l.height - y);
                if (TIFFReadEncodedStrip(tiff_, s, buffer.bytes.get(), tmsize_t(stride * rows)) < 0)
                    damaged();
                checkDecoded();
                picture.growRows(int32_t(y + rows));
                for (uint32_t r = 0; r < rows; ++r, ++y)
                    convert(buffer.bytes.get() + r * stride, l.width, picture.row(int32_t(y)));
            }
            if (y < l.height) damaged();
            return;
        }
        // libtiff decodes a large strip row by row: memory follows the rows
        // the data really holds.
        buffer.reserve(stride);
        for (uint32_t y = 0; y < l.height; ++y) {
            if (TIFFReadScanline(tiff_, buffer.bytes.get(), y, 0) < 0) damaged();
            checkDecoded();
            picture.growRows(int32_t(y + 1));
            convert(buffer.bytes.get(), l.width, picture.row(int32_t(y)));
        }
    }

    // Tiles, a row of tiles at a time; the picture grows by the rows of each.
    void readTiles(const Layout& l, const RowConversion& convert, Picture& picture) {
        uint32_t tileWidth = 0, tileHeight = 0;
        TIFFGetField(tiff_, TIFFTAG_TILEWIDTH, &tileWidth);
        TIFFGetField(tiff_, TIFFTAG_TILELENGTH, &tileHeight);
        const uint64_t tileRow = uint64_t(TIFFTileRowSize64(tiff_)),
                       tileBytes = uint64_t(TIFFTileSize64(tiff_));
        if (tileWidth == 0 || tileHeight == 0 || tileRow == 0 || tileBytes < tileRow * tileHeight) damaged();
        if (convert.native == Native::Bits && tileWidth % 8 != 0) damaged();  // TIFF wants multiples of 16
        const size_t bpp = size_t(picture.bytesPerPixel());
        Block tile;
        for (uint32_t ty = 0; ty < l.height; ty += tileHeight) {
            const uint32_t rows = std::min(tileHeight, l.height - ty);
            for (uint32_t tx = 0; tx < l.width; tx += tileWidth) {
                if (tile.size == 0) {
                    checkBuffer(l, uint64_t(tileWidth) * tileHeight, tileBytes, tileBytes, tileRow,
                                {TIFFComputeTile(tiff_, tx, ty, 0, 0)});
                    tile.reserve(tileBytes);
                }
                if (TIFFReadTile(tiff_, tile.bytes.get(), tx, ty, 0, 0) < 0) damaged();
                checkDecoded();
                if (tx == 0) picture.growRows(int32_t(ty + rows));
                const uint32_t count = std::min(tileWidth, l.width - tx);
                for (uint32_t y = 0; y < rows; ++y)
                    convert(tile.bytes.get() + y * tileRow, count,
                            picture.row(int32_t(ty + y)) + convert.offset(tx, bpp));
            }
        }
    }

    // The colour samples of a page read from its samples (1 grey, 3 RGB, 4
    // CMYK), 0 for a page read otherwise: one with extra samples beside its
    // colours, in separate planes, or of CMYK inks.
    static uint16_t colourSamples(const Layout& l) {
        uint16_t colours = 0;
        if (l.photometric == PHOTOMETRIC_MINISWHITE || l.photometric == PHOTOMETRIC_MINISBLACK) colours = 1;
        if (l.photometric == PHOTOMETRIC_RGB) colours = 3;
        if (l.photometric == PHOTOMETRIC_SEPARATED && l.inkSet == INKSET_CMYK) colours = 4;
        if (colours == 0 || l.bits < 1 || l.bits > 16 || l.samples < colours) return 0;
        // The fax codings hold one sample of one bit: libtiff's RGBA reader
        // judges a directory that gives them more.
        const uint16_t c = l.compression;
        if (c == COMPRESSION_CCITTRLE || c == COMPRESSION_CCITTRLEW || c == COMPRESSION_CCITTFAX3 ||
            c == COMPRESSION_CCITTFAX4)
            return 0;
        const bool separate = l.planar == PLANARCONFIG_SEPARATE && l.samples > 1;
        return l.samples > colours || separate || colours == 4 ? colours : 0;
    }

    // The rows of one strip (the page's width across), or the rows and
    // columns of one tile, as the directory gives them; a size it does not
    // give stays the page's, and checking them is the caller's.
    struct Blocks {
        bool tiled;
        uint32_t rows, columns;
    };
    Blocks blocksOf(const Layout& l) const {
        Blocks blocks{TIFFIsTiled(tiff_) != 0, l.height, l.width};
        if (blocks.tiled) {
            TIFFGetField(tiff_, TIFFTAG_TILELENGTH, &blocks.rows);
            TIFFGetField(tiff_, TIFFTAG_TILEWIDTH, &blocks.columns);
        } else {
            TIFFGetFieldDefaulted(tiff_, TIFFTAG_ROWSPERSTRIP, &blocks.rows);
        }
        return blocks;
    }

    // Grey, RGB or CMYK samples, with extra samples beside them and in one
    // plane or a plane each, a band of rows (a strip's or a row of tiles') at
    // a time. The samples past the colours that ExtraSamples does not name
    // (or names as neither kind of alpha) are passed over; the first alpha
    // lays the colours over white: associated alpha (colours stored
    // multiplied by it) as c + 255 - a, unassociated as c·a/255 + 255 - a.
    // CMYK becomes RGB as (255 - ink)(255 - K)/255, rounded. Samples of other
    // than 8 bits are scaled to 8 first, rounded.
    Picture readSamples(const Layout& l, Picture picture) {
        const uint16_t colours = colourSamples(l);
        const bool greyPage = colours == 1;
        picture.kind = greyPage ? PixelKind::Grey : PixelKind::Rgb;
        picture.sourceDepth = greyPage ? std::min<int32_t>(l.bits, 8) : 24;
        const bool separate = l.planar == PLANARCONFIG_SEPARATE;
        const uint16_t planes = separate ? l.samples : 1;
        const uint32_t perPlane = separate ? 1 : l.samples;
        const Blocks blocks = blocksOf(l);
        const bool tiled = blocks.tiled;
        uint32_t band = blocks.rows, bandWidth = blocks.columns;
        if (band == 0 || (!tiled && band > l.height)) band = tiled ? 0 : l.height;
        if (band == 0 || bandWidth == 0 || (tiled && bandWidth % 8 != 0)) damaged();
        const uint64_t blockRow = uint64_t(tiled ? TIFFTileRowSize64(tiff_) : TIFFScanlineSize64(tiff_));
        const uint64_t blockBytes = uint64_t(tiled ? TIFFTileSize64(tiff_) : TIFFStripSize64(tiff_));
        const uint64_t planeRow = (uint64_t(l.width) * perPlane * l.bits + 7) / 8;
        const uint32_t bandRows = std::min(band, l.height);
        if (blockRow == 0 || blockBytes < blockRow * bandRows || (!tiled && blockRow != planeRow)) damaged();
        const uint32_t across = tiled ? (l.width - 1) / bandWidth + 1 : 1;
        // The band: every plane's rows, one plane after another.
        const uint64_t planeBytes = planeRow * bandRows;
        Block bandData, tile;
        const uint32_t top = (1u << l.bits) - 1u;
        // One lane of 8-bit values a pixel for each sample used (the colours,
        // then alpha), LANE pixels of a row at a time.
        const int32_t alphaSample = l.alpha >= 0 ? int32_t(l.samples) - l.extra + l.alpha : -1;
        const bool alpha = alphaSample >= colours && alphaSample < l.samples;
        const uint16_t lanes = colours + (alpha ? 1 : 0);
        std::vector<uint8_t> lane(size_t(LANE) * lanes);
        for (uint32_t first = 0; first < l.height; first += band) {
            const uint32_t rows = std::min(band, l.height - first);
            if (bandData.size == 0) {
                std::vector<uint32_t> blocks;
                for (uint16_t p = 0; p < planes && blocks.size() < 65536; ++p)
                    for (uint32_t t = 0; t < across && blocks.size() < 65536; ++t)
                        blocks.push_back(tiled ? TIFFComputeTile(tiff_, t * bandWidth, first, 0, p)
                                               : TIFFComputeStrip(tiff_, first, p));
                checkBuffer(l, uint64_t(bandWidth) * band, blockBytes, blockBytes, blockRow,
                            {blocks.front()});
                checkBuffer(l, uint64_t(l.width) * bandRows, planeBytes * planes,
                            blockBytes * uint64_t(planes) * across, blockRow, blocks);
                bandData.reserve(planeBytes * planes);
                if (tiled) tile.reserve(blockBytes);
            }
            for (uint16_t p = 0; p < planes; ++p) {
                uint8_t* plane = bandData.bytes.get() + planeBytes * p;
                if (!tiled) {
                    if (TIFFReadEncodedStrip(tiff_, TIFFComputeStrip(tiff_, first, p), plane,
                                             tmsize_t(planeRow * rows)) < 0)
                        damaged();
                    checkDecoded();
                    continue;
                }
                for (uint32_t t = 0; t < across; ++t) {
                    const uint32_t x = t * bandWidth;
                    if (TIFFReadTile(tiff_, tile.bytes.get(), x, first, 0, p) < 0) damaged();
                    checkDecoded();
                    const uint64_t at = uint64_t(x) * perPlane * l.bits / 8;
                    const size_t n = size_t(std::min(blockRow, planeRow - at));
                    for (uint32_t r = 0; r < rows; ++r)
                        std::memcpy(plane + r * planeRow + at, tile.bytes.get() + r * blockRow, n);
                }
            }
            picture.growRows(int32_t(first + rows));
            for (uint32_t r = 0; r < rows; ++r) {
                uint8_t* dst = picture.row(int32_t(first + r));
                for (uint32_t from = 0; from < l.width; from += LANE) {
                    const uint32_t count = std::min<uint32_t>(LANE, l.width - from);
                    // Sample s of each pixel into its lane.
                    for (uint16_t k = 0; k < lanes; ++k) {
                        const uint32_t s = k < colours ? k : uint32_t(alphaSample);
                        const uint8_t* row =
                            bandData.bytes.get() + planeBytes * (separate ? s : 0) + r * planeRow;
                        uint8_t* to = lane.data() + size_t(k) * LANE;
                        const size_t step = separate ? 1 : perPlane, start = (separate ? 0 : s) + step * from;
                        if (l.bits == 8) {
                            for (uint32_t x = 0; x < count; ++x) to[x] = row[start + step * x];
                        } else {
                            for (uint32_t x = 0; x < count; ++x)
                                to[x] = scaleSample(sampleAt(row, start + step * x, l.bits), top);
                        }
                    }
                    composeRun(l, colours, alpha, lane.data(), count,
                               dst + size_t(from) * (greyPage ? 1 : 3));
                }
            }
        }
        return picture;
    }

    // Pixels read at a time from a page's samples.
    static constexpr uint32_t LANE = 4096;

    // `count` pixels of lanes (colours, then alpha; LANE apart) as the picture's grey or RGB.
    static void composeRun(const Layout& l, uint16_t colours, bool hasAlpha, const uint8_t* lane,
                           uint32_t count, uint8_t* dst) {
        const size_t width = LANE;
        const uint8_t* alpha = hasAlpha ? lane + width * colours : nullptr;
        const auto over = [&](uint8_t c, size_t x) -> uint8_t {
            if (alpha == nullptr) return c;
            const uint8_t a = alpha[x];
            return l.associated ? uint8_t(std::min<uint32_t>(uint32_t(c) + 255u - a, 255u)) : overWhite(c, a);
        };
        if (colours == 1) {
            const uint8_t flip = l.photometric == PHOTOMETRIC_MINISWHITE ? 0xFF : 0;
            for (size_t x = 0; x < count; ++x) dst[x] = over(uint8_t(lane[x] ^ flip), x);
            return;
        }
        if (colours == 3) {
            for (size_t x = 0; x < count; ++x, dst += 3)
                for (size_t c = 0; c < 3; ++c) dst[c] = over(lane[c * width + x], x);
            return;
        }
        const uint8_t* black = lane + 3 * width;
        for (size_t x = 0; x < count; ++x, dst += 3) {
            const uint32_t k = 255u - black[x];
            for (size_t c = 0; c < 3; ++c)
                dst[c] = over(uint8_t(((255u - lane[c * width + x]) * k + 127u) / 255u), x);
        }
    }

    // Every other layout through libtiff's RGBA reader, a band of rows (a
    // strip's or a row of tiles') at a time, as stored: the caller turns the
    // page upright. libtiff hands out colours multiplied by alpha, whatever
    // ExtraSamples says, so they lie over white as c + 255 - a.
    Picture readRgba(const Layout& l, Picture picture) {
        const bool greyPage =
            (l.photometric == PHOTOMETRIC_MINISWHITE || l.photometric == PHOTOMETRIC_MINISBLACK) &&
            l.samples - l.extra == 1;
        picture.kind = greyPage ? PixelKind::Grey : PixelKind::Rgb;
        picture.sourceDepth = greyPage ? std::min<int32_t>(l.bits, 8) : 24;
        char message[1024] = {};
        TIFFRGBAImage image;
        if (!TIFFRGBAImageOK(tiff_, message) || !TIFFRGBAImageBegin(&image, tiff_, 1, message)) {
            if (messages_.error.empty()) messages_.error = message;
            damaged();
        }
        struct End {
            TIFFRGBAImage* image;
            ~End() { TIFFRGBAImageEnd(image); }
        } end{&image};
        // libtiff takes 5 to 8 for 1 to 4 (it turns no page a quarter): asked
        // for the page's own, it flips nothing.
        image.req_orientation = uint16_t(l.turned() ? l.orientation - 4 : l.orientation);
        const Blocks blocks = blocksOf(l);
        const bool tiled = blocks.tiled;
        uint32_t band = blocks.rows, bandWidth = blocks.columns;
        if (band == 0 || band > l.height) band = l.height;
        if (bandWidth == 0) damaged();
        const uint32_t bands = (l.height - 1) / band + 1;
        const uint64_t storedRowBytes = (uint64_t(bandWidth) * l.bits * l.samples + 7) / 8;
        std::vector<uint32_t> raster;
        for (uint32_t i = 0; i < bands; ++i) {
            const uint32_t first = i * band;
            const uint32_t rows = std::min(band, l.height - first);
            if (raster.empty()) {
                // Every block of a full band: the planes' strips, or a row of tiles.
                std::vector<uint32_t> blocks;
                const uint16_t planes = l.planar == PLANARCONFIG_SEPARATE ? l.samples : 1;
                for (uint16_t p = 0; p < planes && blocks.size() < 65536; ++p) {
                    if (tiled) {
                        for (uint32_t x = 0; x < l.width && blocks.size() < 65536; x += bandWidth)
                            blocks.push_back(TIFFComputeTile(tiff_, x, first, 0, p));
                    } else {
                        blocks.push_back(TIFFComputeStrip(tiff_, first, p));
                    }
                }
                const uint64_t block = uint64_t(tiled ? TIFFTileSize64(tiff_) : TIFFStripSize64(tiff_));
                if (block == 0) damaged();
                // libtiff decodes a block at a time into a buffer of its own.
                checkBuffer(l, uint64_t(bandWidth) * band, block, block, storedRowBytes, {blocks.front()});
                checkBuffer(l, uint64_t(l.width) * band, uint64_t(l.width) * band * 4, block * blocks.size(),
                            storedRowBytes, blocks);
                raster.resize(size_t(l.width) * band);
            }
            image.row_offset = int(first);
            image.col_offset = 0;
            if (!TIFFRGBAImageGet(&image, raster.data(), l.width, rows)) damaged();
            checkDecoded();
            picture.growRows(int32_t(first + rows));
            for (uint32_t r = 0; r < rows; ++r) {
                uint8_t* dst = picture.row(int32_t(first + r));
                const uint32_t* src = raster.data() + size_t(r) * l.width;
                for (uint32_t x = 0; x < l.width; ++x) {
                    const uint32_t p = src[x];
                    const uint32_t white = 255u - TIFFGetA(p);
                    const auto over = [white](uint32_t c) { return uint8_t(std::min(c + white, 255u)); };
                    if (greyPage) {
                        dst[x] = over(TIFFGetR(p));
                    } else {
                        dst[3 * x] = over(TIFFGetR(p));
                        dst[3 * x + 1] = over(TIFFGetG(p));
                        dst[3 * x + 2] = over(TIFFGetB(p));
                    }
                }
            }
        }
        return picture;
    }

    std::filesystem::path file_;
    uint64_t maxPixels_;
    TiffMessages messages_;
    TIFF* tiff_ = nullptr;
    int32_t count_ = 0;
    uint64_t fileSize_ = 0;  // asked once, not for every page
    std::vector<Rgb> colours_;
};

// Writes nothing unless both values are known. Without the tags, TiffReader reports 0 again.
void setResolution(TIFF* tiff, const Picture& page) {
    if (page.xDpi <= 0 || page.yDpi <= 0) return;
    TIFFSetField(tiff, TIFFTAG_XRESOLUTION, float(page.xDpi));
    TIFFSetField(tiff, TIFFTAG_YRESOLUTION, float(page.yDpi));
    TIFFSetField(tiff, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
}

// One page into the open file's current directory: black and white as 1-bit
// CCITT G4 in one strip (as fax software writes them), palettes of up to 256
// colours as palette pages, grey as grey, the rest RGB, all three Deflate.
bool writeTiffPage(TIFF* tiff, const Picture& page, int32_t number) {
    // Decides between the two halves of this function. The tags describing the samples come before
    // the rows, because libtiff sets up its encoder and row size from them at the first scanline.
    const bool bilevel = isBlackAndWhite(page);
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, uint32_t(page.width));
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, uint32_t(page.height));
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
    // Number 0 marks a page that stands alone, as encodeG4 passes it. Otherwise the tag counts
    // from 0, and its second value, the total, is 0 for unknown because pages arrive one at a
    // time.
    if (number > 0) {
        TIFFSetField(tiff, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
        TIFFSetField(tiff, TIFFTAG_PAGENUMBER, uint16_t(number - 1), uint16_t(0));
    }
    setResolution(tiff, page);
    std::vector<uint8_t> row;
    if (bilevel) {
        TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 1);
        TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
        // Set bits mean black.
        TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
        TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
        TIFFSetField(tiff, TIFFTAG_FILLORDER, FILLORDER_MSB2LSB);
        // One strip for the whole page: encodeG4 reads back strip 0 alone, and g4Data hands over
        // just such pages.
        TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, uint32_t(page.height));
        // Rounded up to whole bytes: 1728 pixels take 216, 1729 take 217.
        row.resize((size_t(page.width) + 7) / 8);
        for (int32_t y = 0; y < page.height; ++y) {
            blackBits(page, y, row.data());
            if (TIFFWriteScanline(tiff, row.data(), uint32_t(y), 0) < 0) return false;
        }
        return true;
    }
    // An indexed page whose colours are all grey is converted, so it needs no colour map. A width
    // of 0 in flat means that no conversion took place; p may refer to flat, which therefore has
    // to live to the end.
    const Picture flat = page.kind == PixelKind::Indexed && isGreyPicture(page) ? greyOrRgb(page) : Picture{};
    const Picture& p = flat.width > 0 ? flat : page;
    // Palettes of up to 16 colours at 4 bits a pixel, larger ones at 8.
    const int32_t bits = p.kind == PixelKind::Indexed && p.palette.size() <= 16 ? 4 : 8;
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, bits);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
    if (p.kind == PixelKind::Indexed) {
        TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
        TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_PALETTE);
        // libtiff copies 2^bits entries from each array, so they must have exactly that size
        // whatever the palette holds, and the bit depth must be set before the map. With 5 colours
        // at 4 bits, entries 5 to 15 stay black.
        std::vector<uint16_t> r(size_t(1) << bits), g(r.size()), b(r.size());
        for (size_t i = 0; i < p.palette.size() && i < r.size(); ++i) {
            // 257 spreads 8 bits evenly over 16: 255 becomes 65535 and 128 becomes 32896.
            r[i] = uint16_t(p.palette[i].r * 257);
            g[i] = uint16_t(p.palette[i].g * 257);
            b[i] = uint16_t(p.palette[i].b * 257);
        }
        TIFFSetField(tiff, TIFFTAG_COLORMAP, r.data(), g.data(), b.data());
    } else {
        const bool grey = p.kind == PixelKind::Grey;
        TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, grey ? 1 : 3);
        TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, grey ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);
        // The tag belongs to the Deflate codec, so it can be set only after the compression. It
        // stores differences between neighbouring samples, which suits smooth tones but not
        // palette indices.
        TIFFSetField(tiff, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
    }
    // Worked out from the scanline size, so width, depth and sample count must already be set.
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tiff, 0));
    // Rows go through this copy because the predictor changes the buffer it is given, and the page
    // is const. At 4 bits the packed row fills just the front part.
    row.resize(p.rowBytes());
    for (int32_t y = 0; y < p.height; ++y) {
        if (bits == 4)
            packIndices(p.row(y), p.width, 4, row.data());
        else
            std::memcpy(row.data(), p.row(y), row.size());
        if (TIFFWriteScanline(tiff, row.data(), uint32_t(y), 0) < 0) return false;
    }
    return true;
}

class TiffWriter : public PageWriter {
   public:
    explicit TiffWriter(std::filesystem::path file) : file_(std::move(file)) {
        tiff_ = openTiffFile(file_, "w", &messages_);
        if (tiff_ == nullptr)
            cannotWrite(file_,
                        withReason("cannot create the TIFF file",
                                   messages_.refused.empty() ? messages_.error : messages_.refused, file_));
    }
    ~TiffWriter() override {
        if (tiff_ != nullptr) TIFFClose(tiff_);
    }
    bool multiPage() const override { return true; }
    void add(const Picture& page) override {
        ++pages_;
        if (!writeTiffPage(tiff_, page, pages_) || !TIFFWriteDirectory(tiff_) || !messages_.error.empty())
            fail();
    }
    void finish() override {
        if (pages_ == 0) cannotHold(file_, "there was no page to write.");
        TIFF* tiff = tiff_;
        tiff_ = nullptr;
        TIFFClose(tiff);
        if (!messages_.error.empty()) fail();
    }

   private:
    [[noreturn]] void fail() {
        cannotWrite(file_,
                    withReason("cannot write the TIFF file",
                               messages_.refused.empty() ? messages_.error : messages_.refused, file_));
    }
    std::filesystem::path file_;
    TiffMessages messages_;
    TIFF* tiff_ = nullptr;
    int32_t pages_ = 0;
};

}  // namespace

// The file is opened in the constructor, so an unreadable one fails here and not at the first
// page.
std::unique_ptr<PageReader> openTiffReader(const std::filesystem::path& file, uint64_t maxPixels) {
    return std::make_unique<TiffReader>(file, maxPixels);
}

// Mode "w" creates the file, or empties an existing one, right away.
std::unique_ptr<PageWriter> openTiffWriter(const std::filesystem::path& file) {
    return std::make_unique<TiffWriter>(file);
}

// Writes the picture as a one-page TIFF in memory, then takes the strip out of it. The picture
// must be one that isBlackAndWhite accepts, since writeTiffPage uses G4 for those alone. Black
// runs are coded as set bits.
std::vector<uint8_t> encodeG4(const Picture& picture) {
    MemoryTiff memory;
    TiffMessages messages;
    TIFF* tiff = openMemoryTiff(&memory, "w", &messages);
    if (tiff == nullptr) cannotWrite("G4", "libtiff could not start: " + messages.error);
    const bool written = writeTiffPage(tiff, picture, 0) && TIFFWriteDirectory(tiff);
    // Closed before the result is judged, so the handle is released on failure too.
    TIFFClose(tiff);
    if (!written || !messages.error.empty())
        cannotWrite("G4", "libtiff could not encode the page: " + messages.error);
    // The one strip's bytes, read back out of the file just made.
    memory.position = 0;
    // Opening reads the header from the current position, which is why it was set back to 0.
    tiff = openMemoryTiff(&memory, "r", &messages);
    if (tiff == nullptr) cannotWrite("G4", "libtiff could not read its page back: " + messages.error);
    std::vector<uint8_t> data(size_t(TIFFRawStripSize64(tiff, 0)));
    const tmsize_t got = TIFFReadRawStrip(tiff, 0, data.data(), tmsize_t(data.size()));
    TIFFClose(tiff);
    if (got < 0) cannotWrite("G4", "libtiff could not read its page back: " + messages.error);
    // Keeps just the bytes that were really read.
    data.resize(size_t(got));
    return data;
}

Picture decodeG4(const std::filesystem::path& name, const uint8_t* data, size_t size, int32_t width,
                 int32_t height, bool blackIs1) {
    // The data becomes the one strip of a TIFF page, which libtiff decodes.
    MemoryTiff memory;
    TiffMessages messages;
    TIFF* tiff = openMemoryTiff(&memory, "w", &messages);
    if (tiff == nullptr) badPicture(name, "libtiff could not start: " + messages.error);
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, uint32_t(width));
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, uint32_t(height));
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, uint32_t(height));
    const bool written = TIFFWriteRawStrip(tiff, 0, const_cast<uint8_t*>(data), tmsize_t(size)) >= 0 &&
                         TIFFWriteDirectory(tiff);
    TIFFClose(tiff);
    if (!written) badPicture(name, "the page's G4 data cannot be taken: " + messages.error);
    memory.position = 0;
    tiff = openMemoryTiff(&memory, "r", &messages);
    if (tiff == nullptr) badPicture(name, "the page's G4 data cannot be read: " + messages.error);
    // Decoded a row at a time into a picture grown as rows arrive: a page
    // claims its size, its data shows how much of it is there, and data that
    // ends early is refused rather than filled with white rows.
    std::vector<uint8_t> row((size_t(width) + 7) / 8);
    Picture picture;
    picture.width = width;
    picture.height = height;
    picture.kind = PixelKind::Grey;
    picture.sourceDepth = 1;
    for (int32_t y = 0; y < height; ++y) {
        if (TIFFReadScanline(tiff, row.data(), uint32_t(y), 0) < 0 || messages.dataEnded ||
            !messages.error.empty()) {
            TIFFClose(tiff);
            badPicture(name, "the page's G4 data is damaged: " +
                                 (messages.error.empty() ? std::string("it ends early") : messages.error) +
                                 ".");
        }
        picture.growRows(y + 1);
        // libtiff sets the bits of black runs; a PDF shows them black unless BlackIs1.
        uint8_t* dst = picture.row(y);
        for (int32_t x = 0; x < width; ++x) {
            const bool set = (row[size_t(x) / 8] >> (7 - x % 8)) & 1;
            dst[x] = set != blackIs1 ? 0 : 255;
        }
    }
    TIFFClose(tiff);
    return picture;
}

}  // namespace pcxhost::detail
