/*
 * Opens, reads and writes picture files page by page, and holds the helpers the format code
 * shares. The open functions choose an implementation: readers and row sources by the file's
 * content, writers by the format the caller names. PNG and PNM are served here by wrappers around
 * the whole-picture functions; the other formats go to their own openers, most of them built in
 * only with PCXHOST_LIBRARY_FORMATS. Failures leave as PictureError, sorted into bad content,
 * failed file access and a request that cannot be met. Pixel helpers turn a decoded picture into
 * packed black bits, grey or RGB samples, or a lower depth.
 */
#include "PageFiles.h"

#include <cerrno>
#include <cstring>

#include "DepthConversion.h"
#include "ImageFilesInternal.h"
#include "PageFilesInternal.h"
#include "PictureError.h"

namespace pcxhost {

namespace detail {

void badPicture(const std::filesystem::path& name, const std::string& what) {
    throw PictureError::badPicture(name, what);
}

void cannotWrite(const std::filesystem::path& name, const std::string& what) {
    throw PictureError::fileFailed(name, what);
}

// A bad request rather than a failed file: WholePictureWriter raises it for a second page and for
// a finish with no page.
void cannotHold(const std::filesystem::path& name, const std::string& what) {
    throw PictureError::badRequest(name, what);
}

std::vector<uint8_t> readWholeFile(const std::filesystem::path& file) {
    std::FILE* f = openFile(file, "rb");
    if (f == nullptr) throw PictureError::fileFailed(file, "cannot open the file: " + systemError() + ".");
    std::vector<uint8_t> data;
    uint8_t block[1 << 16];
    // A count of 0 means either the end or an error, so ferror has to tell them apart before the
    // stream is closed. An empty file gives an empty vector.
    size_t got = 0;
    while ((got = std::fread(block, 1, sizeof block, f)) > 0) data.insert(data.end(), block, block + got);
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) throw PictureError::fileFailed(file, "cannot read the file: " + systemError() + ".");
    return data;
}

void writeWholeFile(const std::filesystem::path& file, const uint8_t* data, size_t size) {
    std::FILE* f = openFile(file, "wb");
    if (f == nullptr) cannotWrite(file, "cannot create the file: " + systemError() + ".");
    bool failed = std::fwrite(data, 1, size, f) != size;
    // Buffered bytes may reach the disk only at the close, so its result counts as much as the
    // write's. With |= the close runs even after a failed write.
    failed |= std::fclose(f) != 0;
    if (failed) cannotWrite(file, "cannot write the file: " + systemError() + ".");
}

// The buffer needs (width + 7) / 8 bytes: 2 for a width of 10. Clearing them first matters because
// the RGB loop and the tail loop only OR bits in, and it leaves the padding bits 0.
void blackBits(const Picture& picture, int32_t y, uint8_t* bits) {
    const size_t bytes = (size_t(picture.width) + 7) / 8;
    std::memset(bits, 0, bytes);
    const uint8_t* p = picture.row(y);
    if (picture.kind == PixelKind::Rgb) {
        for (int32_t x = 0; x < picture.width; ++x)
            if (luma(Rgb{p[3 * x], p[3 * x + 1], p[3 * x + 2]}) < 128)
                bits[size_t(x) / 8] |= uint8_t(0x80 >> (x % 8));
        return;
    }
    // One byte a pixel: which values are dark, once for the row.
    uint8_t dark[256];
    // Grey 127 is dark and 128 is not. An index past the palette's end takes a default Rgb, so a
    // short palette is never read out of bounds.
    for (int v = 0; v < 256; ++v)
        dark[v] = picture.kind == PixelKind::Grey
                      ? v < 128
                      : luma(size_t(v) < picture.palette.size() ? picture.palette[size_t(v)] : Rgb{}) < 128;
    // Eight pixels to a byte without a branch: a scanned page's noise defeats
    // the branch predictor.
    const size_t whole = size_t(picture.width) / 8;
    // Table entries are 0 or 1, so the shifts put the leftmost pixel in bit 7 without masking.
    for (size_t i = 0; i < whole; ++i) {
        const uint8_t* q = p + 8 * i;
        bits[i] = uint8_t(dark[q[0]] << 7 | dark[q[1]] << 6 | dark[q[2]] << 5 | dark[q[3]] << 4 |
                          dark[q[4]] << 3 | dark[q[5]] << 2 | dark[q[6]] << 1 | dark[q[7]]);
    }
    // The pixels left after the full bytes: for a width of 10, pixels 8 and 9 go to bits 7 and 6
    // of byte 1.
    for (int32_t x = int32_t(whole * 8); x < picture.width; ++x)
        bits[size_t(x) / 8] |= uint8_t(dark[p[x]] << (7 - x % 8));
}

// Pictures that are not indexed come back as they are. For a grey palette the red component alone
// stands for the colour, and the samples are replaced in place, since an index and a grey sample
// both take one byte. An index beyond the palette becomes 0.
Picture greyOrRgb(const Picture& picture) {
    if (picture.kind != PixelKind::Indexed) return picture;
    if (!isGreyPicture(picture)) return toRgb(picture);
    Picture out = picture;
    out.kind = PixelKind::Grey;
    out.palette.clear();
    for (uint8_t& v : out.pixels) v = v < picture.palette.size() ? picture.palette[v].r : 0;
    return out;
}

}  // namespace detail

namespace {

// PNG and PNM: one page, decoded when first asked for.
class WholePictureReader : public PageReader {
   public:
    WholePictureReader(std::filesystem::path file, FileFormat format, uint64_t maxPixels)
        : file_(std::move(file)), format_(format), maxPixels_(maxPixels) {}
    FileFormat format() const override { return format_; }
    int32_t pageCount() const override { return 1; }
    // Decodes the whole picture to learn its facts; the result is kept, so a read that follows
    // does not decode again.
    PageFacts describe(int32_t) override {
        const Picture& p = picture();
        PageFacts facts;
        facts.width = p.width;
        facts.height = p.height;
        // Pixels that are not RGB take one byte each once decoded, so the depth comes from
        // sourceDepth instead.
        facts.bitsPerPixel = p.kind == PixelKind::Rgb ? 24 : p.sourceDepth;
        facts.xDpi = p.xDpi;
        facts.yDpi = p.yDpi;
        facts.compression = format_ == FileFormat::Png ? "Deflate" : "None";
        return facts;
    }
    // The copy must be taken before the reset, which destroys the picture the reference points to.
    // Dropping it frees the memory, at the price of a fresh decode if the page is described or
    // read again.
    Picture read(int32_t) override {
        Picture out = picture();
        picture_.reset();
        return out;
    }

   private:
    const Picture& picture() {
        // If readPicture throws, picture_ stays empty and the next call tries again.
        if (!picture_) picture_ = std::make_unique<Picture>(readPicture(file_, maxPixels_));
        return *picture_;
    }
    std::filesystem::path file_;
    FileFormat format_;
    uint64_t maxPixels_;
    std::unique_ptr<Picture> picture_;
};

// PNG and PNM through the streaming writers of ImageFiles.
class WholePictureWriter : public PageWriter {
   public:
    WholePictureWriter(std::filesystem::path file, FileFormat format, const ImageWriteOptions& options)
        : file_(std::move(file)), format_(format), options_(options) {}
    bool multiPage() const override { return false; }
    void add(const Picture& page) override {
        if (written_) detail::cannotHold(file_, "the format holds one page only.");
        writePicture(file_, format_, page, 0, false, options_);
        // Set only once the write has succeeded, so after a failed add finish throws too.
        written_ = true;
    }
    void finish() override {
        if (!written_) detail::cannotHold(file_, "there was no page to write.");
    }

   private:
    std::filesystem::path file_;
    FileFormat format_;
    // Held by value: the options given to openPageWriter may be a default argument that is gone
    // before add runs.
    ImageWriteOptions options_;
    bool written_ = false;
};

[[noreturn]] void notReadable(const std::filesystem::path& file) {
    throw PictureError::badPicture(file,
                                   "the file is not a picture this build reads (" + readableFormats() + ").");
}

}  // namespace

std::unique_ptr<PageReader> openPageReader(const std::filesystem::path& file, uint64_t maxPixels) {
    std::FILE* f = detail::openFile(file, "rb");
    if (f == nullptr)
        throw PictureError::fileFailed(file, "cannot open the file: " + detail::systemError() + ".");
    // Opened only to report a missing or locked file with the system's reason, before its content
    // is judged.
    std::fclose(f);
    const FileFormat format = sniffFile(file);
    if (!canRead(format) || isPcxFormat(format)) notReadable(file);
    switch (format) {
        case FileFormat::Png:
        case FileFormat::Pnm: return std::make_unique<WholePictureReader>(file, format, maxPixels);
        case FileFormat::Bmp: return detail::openBmpReader(file, maxPixels);
#ifdef PCXHOST_LIBRARY_FORMATS
        case FileFormat::Tiff: return detail::openTiffReader(file, maxPixels);
        case FileFormat::Jpeg: return detail::openJpegReader(file, maxPixels);
        case FileFormat::Webp: return detail::openWebpReader(file, maxPixels);
        case FileFormat::Gif: return detail::openGifReader(file, maxPixels);
        case FileFormat::Pdf: return detail::openPdfReader(file, maxPixels);
#endif
        default: break;
    }
    // Reached by a format that passes canRead but has no case above.
    notReadable(file);
}

// Only BMP has its own row source here; any other content is left to openPictureRows to accept or
// refuse.
std::unique_ptr<PictureRows> openPageRows(const std::filesystem::path& file, uint64_t maxPixels) {
    if (sniffFile(file) == FileFormat::Bmp) return detail::openBmpRows(file, maxPixels);
    return openPictureRows(file, maxPixels);
}

std::unique_ptr<PageWriter> openPageWriter(const std::filesystem::path& file, FileFormat format,
                                           const WriteOptions& options) {
    if (format == FileFormat::Png || isPnmFormat(format))
        return std::make_unique<WholePictureWriter>(file, format, options.image);
    if (format == FileFormat::Bmp) return detail::openBmpWriter(file);
#ifdef PCXHOST_LIBRARY_FORMATS
    switch (format) {
        case FileFormat::Tiff: return detail::openTiffWriter(file);
        case FileFormat::Jpeg: return detail::openJpegWriter(file, options);
        case FileFormat::Webp: return detail::openWebpWriter(file, options);
        case FileFormat::Gif: return detail::openGifWriter(file);
        case FileFormat::Pdf: return detail::openPdfWriter(file);
        default: break;
    }
#else
    (void)options;
#endif
    throw PictureError::badRequest(file, "this build writes no " + formatName(format) + " files (it writes " +
                                             writableExtensions() + ").");
}

// Each row passes through the converter into a scratch buffer, then is copied for 24 bits or
// unpacked to one index a byte for lower depths.
Picture reduceDepth(Picture picture, int32_t depth, bool dither) {
    if (depth == 0) return picture;
    DepthConverter converter(picture, depth, dither);
    Picture out;
    out.width = picture.width;
    out.height = picture.height;
    out.xDpi = picture.xDpi;
    out.yDpi = picture.yDpi;
    out.sourceDepth = depth;
    out.kind = depth == 24 ? PixelKind::Rgb : PixelKind::Indexed;
    out.palette = converter.palette();
    // Takes no arguments, so the size and kind have to be set before it.
    out.allocate();
    // Sized for the widest case, three bytes a pixel; packed rows of lower depths use less of it.
    std::vector<uint8_t> row(size_t(picture.width) * 3 + 8, 0);
    for (int32_t y = 0; y < picture.height; ++y) {
        converter.row(y, row.data());
        if (depth == 24)
            std::memcpy(out.row(y), row.data(), out.rowBytes());
        else
            unpackIndices(row.data(), picture.width, depth, out.row(y));
    }
    // Fills the palette up to the depth's full count, so every index that fits has an entry: 5
    // colours at depth 4 become 16.
    if (depth != 24 && out.palette.size() < (size_t(1) << depth)) out.palette.resize(size_t(1) << depth);
    return out;
}

}  // namespace pcxhost
