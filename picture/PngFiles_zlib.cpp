// PNG directly on zlib, for builds without libpng (the Windows cross build:
// Debian ships zlib for mingw-w64, not libpng). It reads every PNG kind with
// the same results as the libpng reader (16-bit samples scaled with rounding,
// grey of 1, 2 or 4 bits stretched to 8, transparency laid over white,
// palettes kept) and writes the same kinds of image as the libpng writer.
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ImageFilesInternal.h"
#include "PictureError.h"

namespace pcxhost::detail {
namespace {

// Turns PNG files into pictures of 8-bit samples or palette indices, and rows of pixels back into
// PNG files. Reading holds the whole file in memory: readPng collects the bytes, parseChunks
// checks the chunks and fills a PngImage, zlib inflates the joined image data in one go, and
// unfilter and storePixel turn each interlace pass into pixels. openPngRows puts that finished
// picture behind the row interface. Writing streams instead: the PngWriter constructor writes what
// precedes the image data, writeRow deflates one row at a time, and finish must follow the last
// row to flush zlib and add IEND.
const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

uint32_t bigEndian32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

void putBigEndian32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// A 16-bit sample as 8 bits, rounded to nearest (as libpng's scale_16).
uint8_t scale16(uint32_t v) { return uint8_t((v * 255u + 32767u) / 65535u); }

// What parseChunks gathers from the file and readPng turns into a picture. Samples, key and
// palette alpha stay as stored here; scaling and laying over white happen later.
struct PngImage {
    uint32_t width = 0, height = 0;
    int bitDepth = 0, colorType = 0, interlace = 0;
    std::vector<Rgb> palette;
    // May be shorter than the palette; readPng takes the entries without a value as opaque (255).
    std::vector<uint8_t> paletteAlpha;
    bool hasKey = false;  // tRNS of a grey or RGB image
    // Held at the image's own bit depth, as storePixel compares it with samples that are not yet
    // scaled. Grey uses key[0] only.
    uint16_t key[3] = {};
    bool hasResolution = false;
    uint32_t xPpm = 0, yPpm = 0;
    // The data of all IDAT chunks joined in file order, since one zlib stream runs through them
    // and may be split at any byte.
    std::vector<uint8_t> compressed;

    // Samples per pixel. The 0 for other colour types is not reached after parseChunks, because
    // validDepth refuses those types first.
    int channels() const {
        switch (colorType) {
            case 0: return 1;
            case 2: return 3;
            case 3: return 1;
            case 4: return 2;
            case 6: return 4;
        }
        return 0;
    }
    // Bytes of a row of w pixels without its filter byte, rounded up to whole bytes: 10 pixels of
    // 1 bit give (10 + 7) / 8 = 2. It takes a width because each interlace pass has its own.
    size_t rowBytes(uint32_t w) const { return (size_t(w) * size_t(channels()) * size_t(bitDepth) + 7) / 8; }
    // The distance back to the "left" byte in unfilter. RGB at 16 bits gives 6; depths below 8
    // would give 0, so the minimum of 1 makes the filters work on neighbouring bytes.
    size_t pixelBytes() const { return std::max<size_t>(1, size_t(channels()) * size_t(bitDepth) / 8); }
};

// Later code leans on this check: sampleAt assumes one channel below 8 bits, and to8 assumes a
// depth of 1, 2, 4, 8 or 16.
bool validDepth(int colorType, int bitDepth) {
    switch (colorType) {
        case 0: return bitDepth == 1 || bitDepth == 2 || bitDepth == 4 || bitDepth == 8 || bitDepth == 16;
        case 3: return bitDepth == 1 || bitDepth == 2 || bitDepth == 4 || bitDepth == 8;
        case 2:
        case 4:
        case 6: return bitDepth == 8 || bitDepth == 16;
    }
    return false;
}

[[noreturn]] void unreadable(const std::filesystem::path& name, const std::string& why) {
    throw PictureError::badPicture(name, withReason("not a readable PNG file", why, name));
}

[[noreturn]] void damaged(const std::filesystem::path& name, const std::string& why) {
    throw PictureError::badPicture(name, withReason("the PNG file is damaged", why, name));
}

// The chunks up to IEND; the header is checked before any pixel is looked at.
void parseChunks(const std::vector<uint8_t>& file, const std::filesystem::path& name, uint64_t maxPixels,
                 PngImage& image) {
    if (file.size() < 8 || std::memcmp(file.data(), kSignature, 8) != 0) unreadable(name, "no PNG signature");
    size_t at = 8;
    bool sawHeader = false, sawData = false, sawEnd = false;
    while (!sawEnd) {
        // A chunk takes at least 12 bytes: length, type and CRC of 4 each. at never passes the
        // file's size, so the subtraction cannot wrap. Until IHDR has been accepted the file is
        // reported as not being a readable PNG, afterwards as a damaged one.
        if (file.size() - at < 12) (sawHeader ? damaged : unreadable)(name, "the file ends inside a chunk");
        const uint32_t length = bigEndian32(&file[at]);
        const uint8_t* type = &file[at + 4];
        // The 12 bytes are taken off the remaining size, not added to length, so a huge length
        // cannot overflow the test. The 31-bit limit also keeps 4 + length within zlib's 32-bit
        // count.
        if (length > 0x7FFFFFFFu || file.size() - at - 12 < length)
            (sawHeader ? damaged : unreadable)(name, "the file ends inside a chunk");
        const uint8_t* data = &file[at + 8];
        for (int i = 0; i < 4; ++i)
            if (!((type[i] >= 'A' && type[i] <= 'Z') || (type[i] >= 'a' && type[i] <= 'z')))
                (sawHeader ? damaged : unreadable)(name, "invalid chunk type");
        // Bit 5 is the difference between upper and lower case in ASCII, and a capital first
        // letter marks a chunk that a reader must understand.
        const bool critical = (type[0] & 0x20) == 0;
        // The CRC covers the type and the data but not the length field, hence 4 + length bytes
        // from type.
        const uint32_t crc = uint32_t(crc32(crc32(0, nullptr, 0), type, 4 + length));
        // Moved on before the CRC is judged, so that dropping a damaged chunk below continues at
        // the next one. data still points into the current chunk.
        at += 12 + size_t(length);
        if (crc != bigEndian32(data + length)) {
            if (critical) (sawHeader ? damaged : unreadable)(name, "CRC error");
            continue;  // a damaged ancillary chunk is dropped
        }
        const std::string kind(reinterpret_cast<const char*>(type), 4);
        if (!sawHeader && kind != "IHDR") unreadable(name, "IHDR is not the first chunk");
        if (kind == "IHDR") {
            if (sawHeader || length != 13) unreadable(name, "bad IHDR");
            image.width = bigEndian32(data);
            image.height = bigEndian32(data + 4);
            image.bitDepth = data[8];
            image.colorType = data[9];
            image.interlace = data[12];
            // Both sizes must fit in 31 bits because the picture stores them as int32_t.
            if (image.width == 0 || image.height == 0 || image.width > 0x7FFFFFFFu ||
                image.height > 0x7FFFFFFFu)
                unreadable(name, "bad image size");
            if (!validDepth(image.colorType, image.bitDepth))
                unreadable(name, "bad colour type or bit depth");
            if (data[10] != 0 || data[11] != 0 || image.interlace > 1)
                unreadable(name, "unknown compression, filter or interlace method");
            checkPictureSize(name, image.width, image.height, maxPixels);
            sawHeader = true;
        } else if (kind == "PLTE") {
            // Three bytes a colour, and at most 256 colours because an index is one byte. For RGB
            // images the palette is only a suggestion and readPng does not use it; for grey ones
            // it is ignored.
            if (length % 3 != 0 || length == 0 || length / 3 > 256) damaged(name, "bad palette");
            if (image.colorType == 3 || image.colorType == 2 || image.colorType == 6) {
                image.palette.clear();
                for (uint32_t i = 0; i < length / 3; ++i)
                    image.palette.push_back(Rgb{data[3 * i], data[3 * i + 1], data[3 * i + 2]});
            }
        } else if (kind == "tRNS") {
            // The meaning depends on the colour type: alpha values in palette order, or one sample
            // value per channel that marks a pixel as fully transparent. Images with their own
            // alpha channel ignore the chunk.
            if (image.colorType == 3) {
                image.paletteAlpha.assign(data, data + std::min<uint32_t>(length, 256));
            } else if (image.colorType == 0 && length >= 2) {
                image.hasKey = true;
                image.key[0] = uint16_t(data[0] << 8 | data[1]);
            } else if (image.colorType == 2 && length >= 6) {
                image.hasKey = true;
                for (int c = 0; c < 3; ++c) image.key[c] = uint16_t(data[2 * c] << 8 | data[2 * c + 1]);
            }
        } else if (kind == "pHYs") {
            // Only unit 1, pixels per metre, gives a resolution. Any other unit states just an
            // aspect ratio, and the picture's DPI is left alone.
            if (length == 9 && data[8] == 1) {
                image.hasResolution = true;
                image.xPpm = bigEndian32(data);
                image.yPpm = bigEndian32(data + 4);
            }
        } else if (kind == "IDAT") {
            image.compressed.insert(image.compressed.end(), data, data + length);
            sawData = true;
        } else if (kind == "IEND") {
            sawEnd = true;
        } else if (critical) {
            // Unknown ancillary chunks fall through and are skipped, but an unknown critical one
            // means the pixels could be misread, so reading stops.
            damaged(name, "unknown critical chunk " + kind);
        }
    }
    if (!sawData) damaged(name, "no image data");
    if (image.colorType == 3 && image.palette.empty()) damaged(name, "no palette");
}

// The seven passes of Adam7 (start x, start y, step x, step y); one full pass when not interlaced.
struct Pass {
    uint32_t x0, y0, dx, dy;
};
const Pass kAdam7[7] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                        {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};

// How many of the positions start, start + step, ... lie below full. For a width of 10, start 4
// and step 8 give (10 - 4 + 7) / 8 = 1 column; a width of 3 gives 0, an empty pass.
uint32_t passSize(uint32_t full, uint32_t start, uint32_t step) {
    return full > start ? (full - start + step - 1) / step : 0;
}

// Predicts a byte from its left (a), upper (b) and upper left (c) neighbours by taking the one
// nearest to a + b - c. With a = 10, b = 20, c = 15 the estimate is 15, so c is returned. Ties
// must go to a, then b, in this order, or the decoded bytes differ from those encoded.
uint8_t paeth(uint8_t a, uint8_t b, uint8_t c) {
    const int p = int(a) + int(b) - int(c);
    const int pa = std::abs(p - int(a)), pb = std::abs(p - int(b)), pc = std::abs(p - int(c));
    if (pa <= pb && pa <= pc) return a;
    return pb <= pc ? b : c;
}

// Undoes the row filters of one pass in place: rows of 1 + rowBytes bytes.
bool unfilter(uint8_t* rows, uint32_t height, size_t rowBytes, size_t pixelBytes) {
    // The first row of a pass has no row above and reads zeros there. Each pass is unfiltered by
    // its own call, so rows of different passes never predict each other.
    const uint8_t* previous = nullptr;
    for (uint32_t y = 0; y < height; ++y) {
        uint8_t* row = rows + size_t(y) * (rowBytes + 1);
        const uint8_t filter = row[0];
        uint8_t* p = row + 1;
        const uint8_t* up = previous;
        for (size_t i = 0; i < rowBytes; ++i) {
            // a comes from bytes of this row already restored, so i must run upwards; b and c come
            // from the restored row above.
            const uint8_t a = i >= pixelBytes ? p[i - pixelBytes] : 0;
            const uint8_t b = up != nullptr ? up[i] : 0;
            const uint8_t c = up != nullptr && i >= pixelBytes ? up[i - pixelBytes] : 0;
            switch (filter) {
                case 0: break;
                case 1: p[i] = uint8_t(p[i] + a); break;
                case 2: p[i] = uint8_t(p[i] + b); break;
                // The sum is formed in unsigned, as the average needs its ninth bit: 200 and 100
                // give 150.
                case 3: p[i] = uint8_t(p[i] + ((unsigned(a) + unsigned(b)) >> 1)); break;
                case 4: p[i] = uint8_t(p[i] + paeth(a, b, c)); break;
                default: return false;
            }
        }
        previous = p;
    }
    return true;
}

// Sample s (channel c of pixel x) of a row at the image's bit depth.
uint32_t sampleAt(const uint8_t* row, uint32_t x, int channel, const PngImage& image) {
    const int channels = image.channels();
    if (image.bitDepth == 16) {
        // 16-bit samples are stored high byte first.
        const uint8_t* p = row + (size_t(x) * size_t(channels) + size_t(channel)) * 2;
        return uint32_t(p[0]) << 8 | p[1];
    }
    if (image.bitDepth == 8) return row[size_t(x) * size_t(channels) + size_t(channel)];
    const int bits = image.bitDepth;  // below 8: one channel
    const size_t bit = size_t(x) * size_t(bits);
    // Pixels are packed from the high bits down. At 2 bits, pixel 5 starts at bit 10: byte 1 is
    // shifted right by 8 - 2 - 2 = 4 and masked with 3.
    return (row[bit / 8] >> (8 - bits - int(bit % 8))) & ((1u << bits) - 1u);
}

// Below 8 bits the division is exact, as 255 is a multiple of 1, 3 and 15: a 4-bit 5 becomes 5 *
// 255 / 15 = 85. Only for grey and colour samples; palette indices must not pass through here.
uint8_t to8(uint32_t v, int bitDepth) {
    if (bitDepth == 16) return scale16(v);
    if (bitDepth == 8) return uint8_t(v);
    return uint8_t(v * 255u / ((1u << bitDepth) - 1u));
}

// Pixel x of a decoded row into the picture's pixel at (px, py).
void storePixel(const PngImage& image, const uint8_t* row, uint32_t x, Picture& picture, uint32_t px,
                uint32_t py) {
    uint8_t* dst = picture.row(int32_t(py));
    switch (image.colorType) {
        // The index is stored unscaled; readPng checks it against the palette once all passes are
        // in.
        case 3: dst[px] = uint8_t(sampleAt(row, x, 0, image)); return;
        case 0: {
            const uint32_t v = sampleAt(row, x, 0, image);
            // Compared before scaling: several 16-bit values share one 8-bit result, and only the
            // exact key value is transparent.
            const uint8_t alpha = image.hasKey && v == image.key[0] ? 0 : 255;
            dst[px] = overWhite(to8(v, image.bitDepth), alpha);
            return;
        }
        case 4:
            dst[px] = overWhite(to8(sampleAt(row, x, 0, image), image.bitDepth),
                                to8(sampleAt(row, x, 1, image), image.bitDepth));
            return;
        // Colour types 2 and 6. Only type 2 can have a key, and all three samples must match it
        // for the pixel to become white.
        default: {
            uint32_t v[3];
            for (int c = 0; c < 3; ++c) v[c] = sampleAt(row, x, c, image);
            uint8_t alpha = 255;
            if (image.colorType == 6)
                alpha = to8(sampleAt(row, x, 3, image), image.bitDepth);
            else if (image.hasKey && v[0] == image.key[0] && v[1] == image.key[1] && v[2] == image.key[2])
                alpha = 0;
            for (int c = 0; c < 3; ++c)
                dst[3 * size_t(px) + size_t(c)] = overWhite(to8(v[c], image.bitDepth), alpha);
            return;
        }
    }
}

}  // namespace

// Reads from the file's current position to its end and leaves the file open. Errors in the file's
// content or in reading it are thrown as PictureError.
Picture readPng(std::FILE* file, const std::filesystem::path& name, uint64_t maxPixels) {
    std::vector<uint8_t> bytes;
    uint8_t chunk[65536];
    for (size_t got; (got = std::fread(chunk, 1, sizeof chunk, file)) > 0;)
        bytes.insert(bytes.end(), chunk, chunk + got);
    if (std::ferror(file))
        throw PictureError::fileFailed(name, "cannot read the file: " + systemError() + ".");

    PngImage image;
    parseChunks(bytes, name, maxPixels, image);
    bytes = {};

    // The inflated size of every pass, each row with its filter byte.
    const int passes = image.interlace == 1 ? 7 : 1;
    const Pass whole{0, 0, 1, 1};
    uint64_t total = 0;
    for (int p = 0; p < passes; ++p) {
        const Pass& pass = image.interlace == 1 ? kAdam7[p] : whole;
        const uint32_t w = passSize(image.width, pass.x0, pass.dx),
                       h = passSize(image.height, pass.y0, pass.dy);
        // Empty passes have no bytes at all, not even filter bytes. This sum must follow the same
        // rule as the pass loop below, which walks raw by the same sizes.
        if (w != 0 && h != 0) total += uint64_t(h) * (image.rowBytes(w) + 1);
    }
    // Deflate codes at most 258 bytes in two bits: image data too short to
    // inflate to the rows the header claims is refused before they are
    // given memory.
    if (total / 1032 > image.compressed.size() + 64)
        damaged(name, "its image data is too short for " + std::to_string(image.width) + " x " +
                          std::to_string(image.height) + " pixels");
    std::vector<uint8_t> raw;
    raw.resize(size_t(total));
    z_stream z{};
    if (inflateInit(&z) != Z_OK) damaged(name, "zlib could not start");
    // In steps of at most 1 GiB each way, as zlib counts in 32 bits.
    size_t consumed = 0, produced = 0;
    int status = Z_OK;
    // Ends when every row is there, or when zlib reports the end of the stream or an error.
    // consumed and produced carry the position from one step to the next.
    while (produced < raw.size() && status == Z_OK) {
        const size_t in = std::min<size_t>(image.compressed.size() - consumed, size_t(1) << 30);
        const size_t out = std::min<size_t>(raw.size() - produced, size_t(1) << 30);
        z.next_in = image.compressed.data() + consumed;
        z.avail_in = uInt(in);
        z.next_out = raw.data() + produced;
        z.avail_out = uInt(out);
        status = inflate(&z, Z_NO_FLUSH);
        // zlib leaves in avail_in and avail_out what it did not use, so the differences are the
        // progress of this step.
        consumed += in - z.avail_in;
        produced += out - z.avail_out;
        if (status == Z_BUF_ERROR && in == 0) break;  // the data ends before the image does
        // A buffer error only means that this call could not go on, so with input left the loop
        // tries again.
        if (status == Z_BUF_ERROR) status = Z_OK;
    }
    inflateEnd(&z);
    // Data left over after the image is of no concern, as it is to libpng.
    if (produced < raw.size()) damaged(name, "the image data is cut short or corrupt");
    image.compressed = {};

    Picture picture;
    picture.width = int32_t(image.width);
    picture.height = int32_t(image.height);
    if (image.hasResolution) {
        // Pixels per metre to pixels per inch: 11811 * 0.0254 = 299.9994, rounded to 300.
        // Truncating would give 299.
        picture.xDpi = int32_t(std::lround(double(image.xPpm) * 0.0254));
        picture.yDpi = int32_t(std::lround(double(image.yPpm) * 0.0254));
    }
    if (image.colorType == 3) {
        picture.kind = PixelKind::Indexed;
        // Transparency goes into the palette colours themselves, so the pixels stay plain indices.
        for (size_t i = 0; i < image.palette.size(); ++i) {
            const uint8_t a = i < image.paletteAlpha.size() ? image.paletteAlpha[i] : 255;
            const Rgb c = image.palette[i];
            picture.palette.push_back(Rgb{overWhite(c.r, a), overWhite(c.g, a), overWhite(c.b, a)});
        }
        picture.sourceDepth = image.bitDepth;
    } else if (image.colorType == 0 || image.colorType == 4) {
        picture.kind = PixelKind::Grey;
        picture.sourceDepth = image.bitDepth;
    } else {
        picture.kind = PixelKind::Rgb;
        // RGB pixels are kept as three 8-bit samples whatever the file had, so 16-bit samples and
        // alpha do not show in the depth. Grey and palette pictures report the file's own bit
        // depth.
        picture.sourceDepth = 24;
    }
    picture.allocate();

    size_t offset = 0;
    for (int p = 0; p < passes; ++p) {
        // The passes lie one after another in raw, and offset is the start of the current one.
        // Without interlacing, whole makes the same loop copy the picture straight through.
        const Pass& pass = image.interlace == 1 ? kAdam7[p] : whole;
        const uint32_t w = passSize(image.width, pass.x0, pass.dx),
                       h = passSize(image.height, pass.y0, pass.dy);
        if (w == 0 || h == 0) continue;
        const size_t rowBytes = image.rowBytes(w);
        uint8_t* rows = raw.data() + offset;
        if (!unfilter(rows, h, rowBytes, image.pixelBytes())) damaged(name, "unknown row filter");
        for (uint32_t y = 0; y < h; ++y) {
            const uint8_t* row = rows + size_t(y) * (rowBytes + 1) + 1;
            // Spreads the pass over the full picture: in the second pass (start 4, 0, step 8, 8)
            // its pixel (1, 1) lands at (12, 8).
            for (uint32_t x = 0; x < w; ++x)
                storePixel(image, row, x, picture, pass.x0 + x * pass.dx, pass.y0 + y * pass.dy);
        }
        offset += size_t(h) * (rowBytes + 1);
    }
    // A palette may have fewer colours than the bit depth can number, such as 10 colours at 4
    // bits, so each stored index is checked before the picture is handed out.
    if (picture.kind == PixelKind::Indexed)
        for (int32_t y = 0; y < picture.height; ++y) {
            const uint8_t* row = picture.row(y);
            for (int32_t x = 0; x < picture.width; ++x)
                if (row[x] >= picture.palette.size())
                    throw PictureError::badPicture(name, "the PNG file has pixels beyond its palette.");
        }
    return picture;
}

namespace {

// A picture read whole, handed out as rows.
class HeldPng : public PictureRows {
   public:
    explicit HeldPng(Picture picture) : picture_(std::move(picture)) {}
    const Picture& shape() const override { return picture_; }
    // Rows may be asked for in any order and more than once, as the whole picture stays in memory.
    const uint8_t* row(int32_t y) override { return picture_.row(y); }

   private:
    Picture picture_;
};

}  // namespace

std::unique_ptr<PictureRows> openPngRows(std::FILE* file, const std::filesystem::path& name,
                                         uint64_t maxPixels) {
    // Takes over the file: it is closed both when readPng returns and when it throws. It can be
    // closed this early because HeldPng no longer needs it.
    struct Closer {
        std::FILE* f;
        ~Closer() { std::fclose(f); }
    } closer{file};
    return std::make_unique<HeldPng>(readPng(file, name, maxPixels));
}

namespace {

// Writes rows as they come: each row filtered with None and deflated into
// IDAT chunks of up to 64 KiB.
class PngWriter : public ImageRowWriter {
   public:
    // Writes the signature and all chunks that must come before the image data, so opening a
    // writer already puts bytes into the file and can fail.
    PngWriter(std::FILE* file, std::filesystem::path name, const OutputShape& shape)
        : file_(file), name_(std::move(name)), shape_(shape) {
        if (deflateInit(&z_, shape_.pngLevel >= 0 ? shape_.pngLevel : Z_DEFAULT_COMPRESSION) != Z_OK)
            throw PictureError::fileFailed(name_, "zlib could not start writing.");
        started_ = true;
        const int bitDepth = shape_.kind == OutputKind::Rgb ? 8 : shape_.bitDepth;
        const int colorType = shape_.kind == OutputKind::Rgb ? 2 : shape_.kind == OutputKind::Palette ? 3 : 0;
        const int channels = shape_.kind == OutputKind::Rgb ? 3 : 1;
        // The same rounding up as in PngImage::rowBytes; line_ has one byte more for the filter
        // type.
        rowBytes_ = (size_t(shape_.width) * size_t(channels) * size_t(bitDepth) + 7) / 8;
        line_.resize(rowBytes_ + 1);
        // One byte a pixel, the unpacked form that packIndices takes for depths below 8.
        levels_.resize(size_t(shape_.width));
        out_.resize(65536);

        put(kSignature, 8);
        uint8_t header[13];
        putBigEndian32(header, uint32_t(shape_.width));
        putBigEndian32(header + 4, uint32_t(shape_.height));
        header[8] = uint8_t(bitDepth);
        header[9] = uint8_t(colorType);
        header[10] = header[11] = header[12] = 0;
        chunk("IHDR", header, sizeof header);
        if (shape_.kind == OutputKind::Palette) {
            std::vector<uint8_t> colors;
            for (const Rgb& c : shape_.palette) colors.insert(colors.end(), {c.r, c.g, c.b});
            chunk("PLTE", colors.data(), colors.size());
        }
        if (shape_.xDpi > 0 && shape_.yDpi > 0) {
            uint8_t phys[9];
            // DPI to pixels per metre, the inverse of the reader's step: 300 / 0.0254 rounds to
            // 11811, which reads back as 300.
            putBigEndian32(phys, uint32_t(std::lround(double(shape_.xDpi) / 0.0254)));
            putBigEndian32(phys + 4, uint32_t(std::lround(double(shape_.yDpi) / 0.0254)));
            phys[8] = 1;
            chunk("pHYs", phys, sizeof phys);
        }
    }
    ~PngWriter() override {
        if (started_) deflateEnd(&z_);
    }

    // Takes one byte a pixel for grey and palette rows, three for RGB. The compressed bytes may
    // stay in out_ or inside zlib until a later row or finish.
    void writeRow(const uint8_t* row) override {
        line_[0] = 0;
        if (shape_.kind != OutputKind::Rgb && shape_.bitDepth < 8) {
            const uint32_t top = (1u << shape_.bitDepth) - 1u;
            for (int32_t x = 0; x < shape_.width; ++x)
                levels_[size_t(x)] =
                    shape_.kind == OutputKind::Grey ? uint8_t((row[x] * top + 127u) / 255u) : row[x];
            packIndices(levels_.data(), shape_.width, shape_.bitDepth, line_.data() + 1);
        } else {
            std::memcpy(line_.data() + 1, row, rowBytes_);
        }
        compress(line_.data(), line_.size(), Z_NO_FLUSH);
    }

    // Call it once, after the last row. The rest of the deflate stream must be in its IDAT chunk
    // before IEND, and the flush brings out write errors that buffering had held back. The file
    // stays open.
    void finish() override {
        compress(nullptr, 0, Z_FINISH);
        chunk("IEND", nullptr, 0);
        if (std::fflush(file_) != 0) fail(systemError());
    }

   private:
    // Feeds data to deflate and gathers the output in out_ behind the pending_ bytes left by
    // earlier calls, so that small rows share a chunk.
    void compress(const uint8_t* data, size_t size, int flush) {
        z_.next_in = const_cast<Bytef*>(data);
        z_.avail_in = uInt(size);
        for (;;) {
            z_.next_out = out_.data() + pending_;
            z_.avail_out = uInt(out_.size() - pending_);
            const int status = deflate(&z_, flush);
            // A buffer error is not a failure here: it comes when an extra round finds nothing
            // left to do.
            if (status == Z_STREAM_ERROR) fail("zlib failed");
            pending_ = out_.size() - z_.avail_out;
            // A chunk goes out when out_ is full or, at the end, with whatever is there. The test
            // for pending_ > 0 avoids an empty chunk.
            if (pending_ == out_.size() || (flush == Z_FINISH && pending_ > 0)) {
                chunk("IDAT", out_.data(), pending_);
                pending_ = 0;
            }
            // Room left in the output shows that deflate has handed over all it had ready; a full
            // buffer calls for another round even with no input left. When finishing, only the end
            // of the stream counts.
            if (flush == Z_FINISH ? status == Z_STREAM_END : z_.avail_in == 0 && z_.avail_out != 0) break;
        }
    }
    // Layout: length, type, data, CRC. The CRC runs over type and data, not the length, as
    // parseChunks checks it.
    void chunk(const char* type, const uint8_t* data, size_t size) {
        uint8_t head[8];
        putBigEndian32(head, uint32_t(size));
        std::memcpy(head + 4, type, 4);
        uLong crc = crc32(0, nullptr, 0);
        crc = crc32(crc, head + 4, 4);
        // An empty chunk must skip this call: given a null pointer, crc32 returns its starting
        // value and the CRC of the type would be lost.
        if (size > 0) crc = crc32(crc, data, uInt(size));
        uint8_t tail[4];
        putBigEndian32(tail, uint32_t(crc));
        put(head, 8);
        if (size > 0) put(data, size);
        put(tail, 4);
    }
    void put(const uint8_t* data, size_t size) {
        if (std::fwrite(data, 1, size, file_) != size) fail(systemError());
    }
    [[noreturn]] void fail(const std::string& why) {
        throw PictureError::fileFailed(name_, withReason("cannot write the PNG file", why, name_));
    }

    // Borrowed: the writer flushes it but does not close it.
    std::FILE* file_;
    std::filesystem::path name_;
    OutputShape shape_;
    // zlib's state points back to this struct, so a writer must stay where it was built;
    // openPngWriter makes it on the heap. Zeroed, it selects zlib's default allocator.
    z_stream z_{};
    bool started_ = false;
    size_t rowBytes_ = 0;
    // Bytes at the start of out_ that are not yet in a chunk, kept between calls of compress.
    size_t pending_ = 0;
    std::vector<uint8_t> line_, levels_, out_;
};

}  // namespace

std::unique_ptr<ImageRowWriter> openPngWriter(std::FILE* file, const std::filesystem::path& name,
                                              const OutputShape& shape) {
    return std::make_unique<PngWriter>(file, name, shape);
}

}  // namespace pcxhost::detail
