// TIFF through libtiff: every directory a page. Bilevel, grey, palette and
// RGB pages of contiguous samples are read as they are stored (strips or
// tiles, any compression libtiff decodes, 16-bit samples reduced to 8); every
// other layout (CMYK, separate planes, alpha, rotated pages) goes through
// libtiff's RGBA reader. Pages are written 1-bit as CCITT G4, the rest Deflate.
#include <tiffio.h>

#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstring>

#include "ImageFilesInternal.h"
#include "PageFilesInternal.h"

namespace pcxhost::detail {
namespace {

// libtiff's messages for one file: the first error is kept for the user.
struct TiffMessages {
    std::string error;
    std::string refused;  // the operating system's reason, when the error is a refused write
};

int onTiffError(TIFF*, void* user, const char*, const char* format, va_list args) {
    const int code = errno;
    auto* messages = static_cast<TiffMessages*>(user);
    if (messages != nullptr && messages->error.empty()) {
        char text[512];
        std::vsnprintf(text, sizeof text, format, args);
        messages->error = text;
        messages->refused = refusedWriteReason(code);
    }
    return 1;
}

int onTiffWarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

TIFFOpenOptions* tiffOptions(TiffMessages* messages) {
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    TIFFOpenOptionsSetErrorHandlerExtR(options, onTiffError, messages);
    TIFFOpenOptionsSetWarningHandlerExtR(options, onTiffWarning, nullptr);
    return options;
}

TIFF* openTiffFile(const std::filesystem::path& file, const char* mode, TiffMessages* messages) {
    TIFFOpenOptions* options = tiffOptions(messages);
    TIFF* tiff = TIFFOpenExt(file.string().c_str(), mode, options);
    TIFFOpenOptionsFree(options);
    return tiff;
}

// A TIFF file held in memory, for the G4 data of PDF pages.
struct MemoryTiff {
    std::vector<uint8_t> data;
    uint64_t position = 0;
};

tmsize_t memoryRead(thandle_t handle, void* buffer, tmsize_t size) {
    auto* m = static_cast<MemoryTiff*>(handle);
    if (m->position >= m->data.size()) return 0;
    const size_t n = std::min<size_t>(size_t(size), m->data.size() - size_t(m->position));
    std::memcpy(buffer, m->data.data() + m->position, n);
    m->position += n;
    return tmsize_t(n);
}

tmsize_t memoryWrite(thandle_t handle, void* buffer, tmsize_t size) {
    auto* m = static_cast<MemoryTiff*>(handle);
    const size_t end = size_t(m->position) + size_t(size);
    if (end > m->data.size()) m->data.resize(end);
    std::memcpy(m->data.data() + m->position, buffer, size_t(size));
    m->position = end;
    return size;
}

toff_t memorySeek(thandle_t handle, toff_t offset, int whence) {
    auto* m = static_cast<MemoryTiff*>(handle);
    uint64_t base = whence == SEEK_CUR ? m->position : whence == SEEK_END ? m->data.size() : 0;
    m->position = base + offset;
    return m->position;
}

int memoryClose(thandle_t) { return 0; }
toff_t memorySize(thandle_t handle) { return static_cast<MemoryTiff*>(handle)->data.size(); }
int memoryMap(thandle_t, void**, toff_t*) { return 0; }
void memoryUnmap(thandle_t, void*, toff_t) {}

TIFF* openMemoryTiff(MemoryTiff* memory, const char* mode, TiffMessages* messages) {
    TIFFOpenOptions* options = tiffOptions(messages);
    TIFF* tiff = TIFFClientOpenExt("memory", mode, memory, memoryRead, memoryWrite, memorySeek, memoryClose,
                                   memorySize, memoryMap, memoryUnmap, options);
    TIFFOpenOptionsFree(options);
    return tiff;
}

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
        default: return "TIFF compression " + std::to_string(compression);
    }
}

struct Layout {
    uint32_t width = 0, height = 0;
    uint16_t bits = 1, samples = 1, photometric = PHOTOMETRIC_MINISWHITE, planar = PLANARCONFIG_CONTIG;
    uint16_t compression = COMPRESSION_NONE, orientation = ORIENTATION_TOPLEFT, extra = 0;
    float xRes = 0, yRes = 0;
    uint16_t unit = RESUNIT_INCH;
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
    TIFFGetField(tiff, TIFFTAG_XRESOLUTION, &l.xRes);
    TIFFGetField(tiff, TIFFTAG_YRESOLUTION, &l.yRes);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_RESOLUTIONUNIT, &l.unit);
    return l;
}

uint8_t sample(const uint8_t* row, uint32_t index, uint16_t bits) {
    switch (bits) {
        case 16: {
            uint16_t v;
            std::memcpy(&v, row + 2 * size_t(index), 2);
            return scaleSample(v, 65535);
        }
        case 8: return row[index];
        default: {
            const uint32_t bit = index * bits;
            const uint32_t v = (row[bit / 8] >> (8 - bits - bit % 8)) & ((1u << bits) - 1u);
            return uint8_t(v);
        }
    }
}

class TiffReader : public PageReader {
   public:
    TiffReader(std::filesystem::path file, uint64_t maxPixels)
        : file_(std::move(file)), maxPixels_(maxPixels) {
        tiff_ = openTiffFile(file_, "r", &messages_);
        if (tiff_ == nullptr) badPicture(file_, "not a readable TIFF file: " + messages_.error + ".");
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
        facts.width = int32_t(l.width);
        facts.height = int32_t(l.height);
        facts.bitsPerPixel = int32_t(l.bits) * int32_t(l.samples);
        facts.xDpi = dpiOf(l.xRes, l.unit);
        facts.yDpi = dpiOf(l.yRes, l.unit);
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
        const bool grey =
            (l.photometric == PHOTOMETRIC_MINISWHITE || l.photometric == PHOTOMETRIC_MINISBLACK) &&
            l.samples == 1 && (l.bits == 1 || l.bits == 2 || l.bits == 4 || l.bits == 8 || l.bits == 16);
        const bool palette = l.photometric == PHOTOMETRIC_PALETTE && l.samples == 1 && l.bits <= 8;
        bool rgb = l.photometric == PHOTOMETRIC_RGB && l.samples == 3 && (l.bits == 8 || l.bits == 16);
        if (l.photometric == PHOTOMETRIC_YCBCR && l.compression == COMPRESSION_JPEG && l.bits == 8 &&
            l.samples == 3) {
            // JPEG-in-TIFF: libjpeg turns YCbCr into RGB.
            TIFFSetField(tiff_, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
            rgb = true;
        }
        const bool native = (grey || palette || rgb) && l.planar == PLANARCONFIG_CONTIG &&
                            l.orientation == ORIENTATION_TOPLEFT;
        if (!native) return readRgba(l, std::move(picture));

        std::vector<uint8_t> raw = readSamples(l);
        const size_t stride = size_t(TIFFScanlineSize64(tiff_));
        picture.kind = palette ? PixelKind::Indexed : grey ? PixelKind::Grey : PixelKind::Rgb;
        picture.sourceDepth = rgb ? 24 : std::min<int32_t>(l.bits, 8);
        picture.allocate();
        if (palette) {
            uint16_t *r = nullptr, *g = nullptr, *b = nullptr;
            if (!TIFFGetField(tiff_, TIFFTAG_COLORMAP, &r, &g, &b))
                badPicture(file_, "the TIFF palette page has no colour map.");
            const size_t entries = size_t(1) << l.bits;
            // Some writers store 8-bit colour maps; the values then never pass 255.
            bool eightBit = true;
            for (size_t i = 0; i < entries; ++i) eightBit &= r[i] < 256 && g[i] < 256 && b[i] < 256;
            for (size_t i = 0; i < entries; ++i)
                picture.palette.push_back(eightBit ? Rgb{uint8_t(r[i]), uint8_t(g[i]), uint8_t(b[i])}
                                                   : Rgb{scaleSample(r[i], 65535), scaleSample(g[i], 65535),
                                                         scaleSample(b[i], 65535)});
        }
        const uint32_t top = (1u << std::min<uint16_t>(l.bits, 8)) - 1u;
        for (uint32_t y = 0; y < l.height; ++y) {
            const uint8_t* src = raw.data() + size_t(y) * stride;
            uint8_t* dst = picture.row(int32_t(y));
            if (rgb) {
                for (uint32_t i = 0; i < 3 * l.width; ++i) dst[i] = sample(src, i, l.bits);
            } else if (palette) {
                for (uint32_t x = 0; x < l.width; ++x) dst[x] = sample(src, x, l.bits);
            } else if (l.bits == 1) {
                // Eight pixels a byte, a set bit white unless the page is min-is-white.
                const uint8_t flip = l.photometric == PHOTOMETRIC_MINISWHITE ? 0xFF : 0;
                uint32_t x = 0;
                for (; x + 8 <= l.width; x += 8) {
                    const unsigned byte = src[x / 8];
                    for (unsigned k = 0; k < 8; ++k)
                        dst[x + k] = uint8_t(uint8_t(-((byte >> (7 - k)) & 1u)) ^ flip);
                }
                for (; x < l.width; ++x)
                    dst[x] = uint8_t(uint8_t(-((src[x / 8] >> (7 - x % 8)) & 1u)) ^ flip);
            } else {
                const bool invert = l.photometric == PHOTOMETRIC_MINISWHITE;
                for (uint32_t x = 0; x < l.width; ++x) {
                    uint8_t v = sample(src, x, l.bits);
                    if (l.bits < 8) v = uint8_t(v * 255u / top);
                    dst[x] = invert ? uint8_t(255 - v) : v;
                }
            }
        }
        return picture;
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
        if (fileSize_ == 0) fileSize_ = TIFFGetSizeProc(tiff_)(TIFFClientdata(tiff_));
        const uint64_t fileSize = fileSize_;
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
    Layout select(int32_t page) {
        if (page < 1 || page > count_ || !TIFFSetDirectory(tiff_, tdir_t(page - 1)))
            badPicture(file_, "the TIFF page cannot be read: " + messages_.error + ".");
        Layout l = layoutOf(tiff_);
        if (l.width == 0 || l.height == 0) badPicture(file_, "the TIFF page has no pixels.");
        return l;
    }

    [[noreturn]] void damaged() {
        badPicture(file_, "the TIFF page is damaged" +
                              (messages_.error.empty() ? "" : ": " + messages_.error) + ".");
    }

    // The page's samples as stored, one scanline after another.
    std::vector<uint8_t> readSamples(const Layout& l) {
        const size_t stride = size_t(TIFFScanlineSize64(tiff_));
        if (stride == 0) damaged();
        std::vector<uint8_t> raw(stride * l.height);
        if (TIFFIsTiled(tiff_)) {
            uint32_t tileWidth = 0, tileHeight = 0;
            TIFFGetField(tiff_, TIFFTAG_TILEWIDTH, &tileWidth);
            TIFFGetField(tiff_, TIFFTAG_TILELENGTH, &tileHeight);
            const size_t tileRow = size_t(TIFFTileRowSize64(tiff_));
            if (tileWidth == 0 || tileHeight == 0 || tileRow == 0) damaged();
            std::vector<uint8_t> tile(size_t(TIFFTileSize64(tiff_)));
            const size_t pixelBits = size_t(l.bits) * l.samples;
            for (uint32_t ty = 0; ty < l.height; ty += tileHeight)
                for (uint32_t tx = 0; tx < l.width; tx += tileWidth) {
                    if (TIFFReadTile(tiff_, tile.data(), tx, ty, 0, 0) < 0) damaged();
                    const size_t start = size_t(tx) * pixelBits / 8;
                    const size_t bytes = std::min(tileRow, stride - start);
                    for (uint32_t y = 0; y < tileHeight && ty + y < l.height; ++y)
                        std::memcpy(raw.data() + size_t(ty + y) * stride + start,
                                    tile.data() + size_t(y) * tileRow, bytes);
                }
            return raw;
        }
        uint32_t rowsPerStrip = l.height;
        TIFFGetFieldDefaulted(tiff_, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
        if (rowsPerStrip == 0 || rowsPerStrip > l.height) rowsPerStrip = l.height;
        const uint32_t strips = TIFFNumberOfStrips(tiff_);
        for (uint32_t s = 0; s < strips && size_t(s) * rowsPerStrip < l.height; ++s) {
            const size_t offset = size_t(s) * rowsPerStrip * stride;
            const size_t room = std::min(raw.size() - offset, size_t(rowsPerStrip) * stride);
            if (TIFFReadEncodedStrip(tiff_, s, raw.data() + offset, tmsize_t(room)) < 0) damaged();
        }
        return raw;
    }

    Picture readRgba(const Layout& l, Picture picture) {
        std::vector<uint32_t> raster(size_t(l.width) * l.height);
        if (!TIFFReadRGBAImageOriented(tiff_, l.width, l.height, raster.data(), ORIENTATION_TOPLEFT, 0))
            damaged();
        const bool grey =
            (l.photometric == PHOTOMETRIC_MINISWHITE || l.photometric == PHOTOMETRIC_MINISBLACK) &&
            l.samples - l.extra == 1;
        picture.kind = grey ? PixelKind::Grey : PixelKind::Rgb;
        picture.sourceDepth = grey ? std::min<int32_t>(l.bits, 8) : 24;
        picture.allocate();
        for (uint32_t y = 0; y < l.height; ++y) {
            uint8_t* dst = picture.row(int32_t(y));
            const uint32_t* src = raster.data() + size_t(y) * l.width;
            for (uint32_t x = 0; x < l.width; ++x) {
                const uint32_t p = src[x];
                const uint8_t a = uint8_t(TIFFGetA(p));
                if (grey) {
                    dst[x] = overWhite(uint8_t(TIFFGetR(p)), a);
                } else {
                    dst[3 * x] = overWhite(uint8_t(TIFFGetR(p)), a);
                    dst[3 * x + 1] = overWhite(uint8_t(TIFFGetG(p)), a);
                    dst[3 * x + 2] = overWhite(uint8_t(TIFFGetB(p)), a);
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
};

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
    const bool bilevel = isBlackAndWhite(page);
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, uint32_t(page.width));
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, uint32_t(page.height));
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
    if (number > 0) {
        TIFFSetField(tiff, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
        TIFFSetField(tiff, TIFFTAG_PAGENUMBER, uint16_t(number - 1), uint16_t(0));
    }
    setResolution(tiff, page);
    std::vector<uint8_t> row;
    if (bilevel) {
        TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 1);
        TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
        TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
        TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
        TIFFSetField(tiff, TIFFTAG_FILLORDER, FILLORDER_MSB2LSB);
        TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, uint32_t(page.height));
        row.resize((size_t(page.width) + 7) / 8);
        for (int32_t y = 0; y < page.height; ++y) {
            blackBits(page, y, row.data());
            if (TIFFWriteScanline(tiff, row.data(), uint32_t(y), 0) < 0) return false;
        }
        return true;
    }
    const Picture flat = page.kind == PixelKind::Indexed && isGreyPicture(page) ? greyOrRgb(page) : Picture{};
    const Picture& p = flat.width > 0 ? flat : page;
    // Palettes of up to 16 colours at 4 bits a pixel, larger ones at 8.
    const int32_t bits = p.kind == PixelKind::Indexed && p.palette.size() <= 16 ? 4 : 8;
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, bits);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
    if (p.kind == PixelKind::Indexed) {
        TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
        TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_PALETTE);
        std::vector<uint16_t> r(size_t(1) << bits), g(r.size()), b(r.size());
        for (size_t i = 0; i < p.palette.size() && i < r.size(); ++i) {
            r[i] = uint16_t(p.palette[i].r * 257);
            g[i] = uint16_t(p.palette[i].g * 257);
            b[i] = uint16_t(p.palette[i].b * 257);
        }
        TIFFSetField(tiff, TIFFTAG_COLORMAP, r.data(), g.data(), b.data());
    } else {
        const bool grey = p.kind == PixelKind::Grey;
        TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, grey ? 1 : 3);
        TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, grey ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);
        TIFFSetField(tiff, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
    }
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tiff, 0));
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
            cannotWrite(file_, "cannot create the TIFF file: " +
                                   (messages_.refused.empty() ? messages_.error : messages_.refused) + ".");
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
        cannotWrite(file_, "cannot write the TIFF file: " +
                               (messages_.refused.empty() ? messages_.error : messages_.refused) + ".");
    }
    std::filesystem::path file_;
    TiffMessages messages_;
    TIFF* tiff_ = nullptr;
    int32_t pages_ = 0;
};

}  // namespace

std::unique_ptr<PageReader> openTiffReader(const std::filesystem::path& file, uint64_t maxPixels) {
    return std::make_unique<TiffReader>(file, maxPixels);
}

std::unique_ptr<PageWriter> openTiffWriter(const std::filesystem::path& file) {
    return std::make_unique<TiffWriter>(file);
}

std::vector<uint8_t> encodeG4(const Picture& picture) {
    MemoryTiff memory;
    TiffMessages messages;
    TIFF* tiff = openMemoryTiff(&memory, "w", &messages);
    if (tiff == nullptr) cannotWrite("G4", "libtiff could not start: " + messages.error);
    const bool written = writeTiffPage(tiff, picture, 0) && TIFFWriteDirectory(tiff);
    TIFFClose(tiff);
    if (!written || !messages.error.empty())
        cannotWrite("G4", "libtiff could not encode the page: " + messages.error);
    // The one strip's bytes, read back out of the file just made.
    memory.position = 0;
    tiff = openMemoryTiff(&memory, "r", &messages);
    if (tiff == nullptr) cannotWrite("G4", "libtiff could not read its page back: " + messages.error);
    std::vector<uint8_t> data(size_t(TIFFRawStripSize64(tiff, 0)));
    const tmsize_t got = TIFFReadRawStrip(tiff, 0, data.data(), tmsize_t(data.size()));
    TIFFClose(tiff);
    if (got < 0) cannotWrite("G4", "libtiff could not read its page back: " + messages.error);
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
    const size_t stride = (size_t(width) + 7) / 8;
    std::vector<uint8_t> raw(stride * size_t(height));
    const tmsize_t got = TIFFReadEncodedStrip(tiff, 0, raw.data(), tmsize_t(raw.size()));
    TIFFClose(tiff);
    if (got < 0 || !messages.error.empty())
        badPicture(name, "the page's G4 data is damaged: " + messages.error + ".");
    Picture picture;
    picture.width = width;
    picture.height = height;
    picture.kind = PixelKind::Grey;
    picture.sourceDepth = 1;
    picture.allocate();
    // libtiff sets the bits of black runs; a PDF shows them black unless BlackIs1.
    for (int32_t y = 0; y < height; ++y) {
        const uint8_t* src = raw.data() + size_t(y) * stride;
        uint8_t* dst = picture.row(y);
        for (int32_t x = 0; x < width; ++x) {
            const bool set = (src[x / 8] >> (7 - x % 8)) & 1;
            dst[x] = set != blackIs1 ? 0 : 255;
        }
    }
    return picture;
}

}  // namespace pcxhost::detail
