/*
 * Reads PNG and PNM pictures and writes rows out as such files. Both reading functions open the
 * file, copy it to a temporary one if it cannot seek, and pick a PNG or PNM reader by the leading
 * bytes. Writing is driven by a feeder, which calls begin once, row for each line from the top,
 * and end on a sink. ImageSink settles the kind of output in begin, which also opens the file and
 * builds the tables that row needs; row converts and passes on each line, and end reports writes
 * that failed late.
 */
#include "ImageFiles.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "DepthConversion.h"
#include "ImageFilesInternal.h"
#include "PictureError.h"

namespace pcxhost {

using detail::OutputKind;
using detail::OutputShape;

namespace detail {

// Reads errno as the failed call left it, so it has to be called before another library call can
// change the value.
std::string systemError() {
    // A failure whose call left no reason must not read "Success".
    return errno != 0 ? std::strerror(errno) : "the operating system gave no reason";
}

std::optional<uint64_t> parseDecimal(std::string_view text, uint64_t max) {
    // With nothing but digits let through, from_chars can fail only by overflow. For a max of 255,
    // "0255" gives 255, while "256", "+5" and "" give nothing.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value > max) return std::nullopt;
    return value;
}

#ifdef _WIN32
// A long has 32 bits on Windows, so plain fseek and ftell would stop at 2 GiB there.
static int seek64(std::FILE* file, int64_t offset, int whence) { return _fseeki64(file, offset, whence); }
static int64_t tell64(std::FILE* file) { return _ftelli64(file); }
#else
static int seek64(std::FILE* file, int64_t offset, int whence) { return fseeko(file, off_t(offset), whence); }
static int64_t tell64(std::FILE* file) { return int64_t(ftello(file)); }
#endif

bool seekTo(std::FILE* file, uint64_t offset) {
    // An offset above INT64_MAX would turn negative in the cast, so it is refused before the seek.
    return offset <= uint64_t(INT64_MAX) && seek64(file, int64_t(offset), SEEK_SET) == 0;
}

std::optional<uint64_t> filePosition(std::FILE* file) {
    const int64_t at = tell64(file);
    // The position is -1 when the stream has none to give, as with a pipe; cast unchecked, it
    // would become a huge offset.
    if (at < 0) return std::nullopt;
    return uint64_t(at);
}

std::optional<uint64_t> fileSize(std::FILE* file) {
    const std::optional<uint64_t> at = filePosition(file);
    if (!at || seek64(file, 0, SEEK_END) != 0) return std::nullopt;
    const std::optional<uint64_t> end = filePosition(file);
    // The caller's position is put back before the size is returned. If that fails the size is
    // withheld, since the caller would otherwise read on from the end.
    if (!seekTo(file, *at)) return std::nullopt;
    return end;
}

std::optional<uint64_t> bytesLeft(std::FILE* file) {
    const std::optional<uint64_t> at = filePosition(file);
    const std::optional<uint64_t> size = fileSize(file);
    if (!at || !size) return std::nullopt;
    // A position beyond the end counts as 0 bytes left; the plain subtraction would wrap round to
    // a huge number.
    return *size > *at ? *size - *at : 0;
}

void checkPictureSize(const std::filesystem::path& name, uint64_t width, uint64_t height,
                      uint64_t maxPixels) {
    if (width == 0 || height == 0) throw PictureError::badPicture(name, "the picture has no pixels.");
    // The sides are tested before the product: with both at most 2^31 - 1, the product stays below
    // 2^62 and cannot wrap round to pass the limit.
    if (width > 0x7FFFFFFF || height > 0x7FFFFFFF || width * height > maxPixels)
        throw PictureError::pixelLimit(name, "the picture claims " + std::to_string(width) + " x " +
                                                 std::to_string(height) + " pixels, more than the limit of " +
                                                 std::to_string(maxPixels) + "; --max-pixels raises it.");
}

}  // namespace detail

namespace {

// The rest of a stream, copied into an anonymous temporary file, at its
// start. Closes the stream.
std::FILE* spool(std::FILE* in, const std::filesystem::path& name) {
    // The system removes this file when it is closed, so no caller has to clean up.
    std::FILE* out = std::tmpfile();
    bool ok = out != nullptr;
    std::vector<char> block(1 << 20);
    size_t got;
    while (ok && (got = std::fread(block.data(), 1, block.size(), in)) > 0)
        ok = std::fwrite(block.data(), 1, got, out) == got;
    // A read of 0 bytes ends the loop at the end of the input and on an error alike; ferror tells
    // them apart, so that a cut-off copy is not taken for a whole one.
    ok = ok && std::ferror(in) == 0 && std::fflush(out) == 0 && std::fseek(out, 0, SEEK_SET) == 0;
    // Taken before the streams are closed, because fclose may change errno.
    const std::string why = detail::systemError();
    std::fclose(in);
    if (!ok) {
        if (out != nullptr) std::fclose(out);
        throw PictureError::fileFailed(name, "cannot make a temporary copy of it: " + why + ".");
    }
    return out;
}

}  // namespace

Picture readPicture(const std::filesystem::path& file, uint64_t maxPixels) {
    std::FILE* f = detail::openFile(file, "rb");
    if (f == nullptr)
        throw PictureError::fileFailed(file, "cannot open the file: " + detail::systemError() + ".");
    // A pipe's bytes go to a temporary file first, whose size bounds what
    // the readers take memory for.
    if (std::fseek(f, 0, SEEK_CUR) != 0) f = spool(f, file);
    struct Closer {
        std::FILE* f;
        ~Closer() { std::fclose(f); }
    } closer{f};
    unsigned char magic[8] = {};
    size_t got = std::fread(magic, 1, sizeof magic, f);
    // The reader starts at the file's first byte again. This also clears the end-of-file mark that
    // a file shorter than 8 bytes has just set.
    std::rewind(f);
    static const unsigned char pngMagic[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (got == 8 && std::memcmp(magic, pngMagic, 8) == 0) return detail::readPng(f, file, maxPixels);
    if (got >= 2 && magic[0] == 'P' && magic[1] >= '1' && magic[1] <= '7')
        return detail::readPnm(f, file, maxPixels);
    throw PictureError::badPicture(file, "the file is neither a PNG nor a PNM picture.");
}

std::unique_ptr<PictureRows> openPictureRows(const std::filesystem::path& file, uint64_t maxPixels) {
    std::FILE* f = detail::openFile(file, "rb");
    if (f == nullptr)
        throw PictureError::fileFailed(file, "cannot open the file: " + detail::systemError() + ".");
    // A pipe cannot be read twice: its bytes go to a temporary file first.
    if (std::fseek(f, 0, SEEK_CUR) != 0) f = spool(f, file);
    // Two bytes are enough to choose the opener: 'P' and a digit from 1 to 7 for PNM, 0x89 and 'P'
    // for PNG.
    unsigned char magic[2] = {};
    const size_t got = std::fread(magic, 1, sizeof magic, f);
    std::rewind(f);
    if (got < 2 || magic[0] != 'P' || magic[1] < '1' || magic[1] > '7') {
        static const unsigned char pngMagic[2] = {0x89, 'P'};
        if (got == 2 && std::memcmp(magic, pngMagic, 2) == 0) return detail::openPngRows(f, file, maxPixels);
        // The openers take the file over, so it is closed here only when neither gets it.
        std::fclose(f);
        throw PictureError::badPicture(file, "the file is neither a PNG nor a PNM picture.");
    }
    return detail::openPnmRows(f, file, maxPixels);
}

namespace {

// Evenly spaced greys from black to white, one for each index: 2 bits give 0, 85, 170, 255, and 4
// bits give steps of 17. The division by n - 1 makes the last entry exactly 255.
std::vector<Rgb> ramp(int32_t bits) {
    std::vector<Rgb> out;
    const int n = 1 << bits;
    for (int i = 0; i < n; ++i) {
        uint8_t v = uint8_t(255 * i / (n - 1));
        out.push_back(Rgb{v, v, v});
    }
    return out;
}

// The smallest depth whose indices reach every entry: 2 entries need 1 bit, 5 need 4, and 17 need
// 8.
int32_t bitsFor(size_t entries) {
    for (int32_t bits : {1, 2, 4}) {
        if (entries <= (size_t(1) << bits)) return bits;
    }
    return 8;
}

// Holds the open file from begin to end. The rows it is given are in the page's layout; the ones
// it passes on are in the shape that begin chose from that layout and the file format.
class ImageSink : public RowSink {
   public:
    ImageSink(std::filesystem::path file, FileFormat format, const ImageWriteOptions& options)
        : file_(std::move(file)), format_(format), options_(options) {}
    ~ImageSink() override {
        // The writer works on the open handle, so it goes first. The handle is still set here only
        // when end did not get as far as taking it, as after an exception.
        writer_.reset();
        if (handle_ != nullptr) std::fclose(handle_);
    }

    void begin(const PageInfo& page, const RowLayout& layout) override {
        layout_ = layout;
        OutputShape shape;
        shape.width = page.width;
        shape.height = page.height;
        shape.xDpi = page.xDpi;
        shape.yDpi = page.yDpi;
        shape.pngLevel = options_.pngLevel;
        if (layout.bitsPerPixel == 24) {
            shape.kind = OutputKind::Rgb;
        } else {
            std::vector<Rgb> palette = layout.palette;
            size_t entries = size_t(1) << layout.bitsPerPixel;
            // Entries that no index can reach are dropped, so they cannot influence the choice
            // between grey and colour or the depth: a 1-bit page with 16 colours is judged by its
            // first 2.
            if (palette.size() > entries) palette.resize(entries);
            if (palette.empty()) palette = ramp(layout.bitsPerPixel);
            layout_.palette = palette;
            const bool grey = std::all_of(palette.begin(), palette.end(), isGrey);
            int32_t bits = bitsFor(palette.size());
            if (grey) {
                shape.kind = OutputKind::Grey;
                // A low grey depth stores the index as the grey itself, so it fits only a palette
                // equal to the ramp. Greys 0, 85, 170, 255 give 2 bits. Greys 0, 85, 170 are
                // padded to 0, 85, 170, 170, which is no ramp, and give 8 bits, as does white
                // before black.
                std::vector<Rgb> padded = palette;
                padded.resize(size_t(1) << bits, padded.back());
                shape.bitDepth = padded == ramp(bits) ? bits : 8;
            } else {
                shape.kind = OutputKind::Palette;
                shape.bitDepth = bits;
                shape.palette = palette;
            }
        }
        // Kept before the switch below, which may set the kind to Grey for a coloured palette too;
        // those colours need their luma, not their red value.
        const bool paletteIsGrey = shape.kind == OutputKind::Grey;
        bool threshold = false;
        FileFormat format = format_;
        if (format == FileFormat::Pnm)
            format = shape.kind == OutputKind::Grey
                         ? (shape.bitDepth == 1 ? FileFormat::Pbm : FileFormat::Pgm)
                         : FileFormat::Ppm;
        // Fits the shape to what the format is to hold. PNG takes it as it is.
        switch (format) {
            case FileFormat::Ppm: shape.kind = OutputKind::Rgb; break;
            case FileFormat::Pam:
                if (shape.kind == OutputKind::Palette) shape.kind = OutputKind::Rgb;
                break;
            case FileFormat::Pgm:
                shape.kind = OutputKind::Grey;
                if (shape.bitDepth == 1) shape.bitDepth = 8;
                break;
            case FileFormat::Pbm:
                // Only a palette of exactly black and white is one-bit grey by now; everything
                // else is split at 128.
                threshold = !(shape.kind == OutputKind::Grey && shape.bitDepth == 1);
                shape.kind = OutputKind::Grey;
                shape.bitDepth = 1;
                break;
            default: break;
        }
        shape_ = shape;
        threshold_ = threshold;
        // The grey of every index: its own grey, or the luma of its colour.
        for (size_t i = 0; i < 256; ++i) {
            Rgb c = i < layout_.palette.size() ? layout_.palette[i] : Rgb{};
            uint8_t grey = paletteIsGrey ? c.r : luma(c);
            greyOf_[i] = threshold ? (grey >= 128 ? 255 : 0) : grey;
        }
        indices_.resize(size_t(page.width));
        rgb_.resize(size_t(page.width) * 3);
        out_.resize(size_t(page.width) * 3);

        // Opened after the shape is settled, since this empties an existing file and the writer
        // needs both.
        handle_ = detail::openFile(file_, "wb");
        if (handle_ == nullptr)
            throw PictureError::fileFailed(file_, "cannot create the file: " + detail::systemError() + ".");
        if (format == FileFormat::Png)
            writer_ = detail::openPngWriter(handle_, file_, shape_);
        else
            writer_ = detail::openPnmWriter(handle_, file_, format, shape_);
    }

    // Rows carry no position to the writer, which is given them in the order of the calls, so the
    // feeder must send them from the top down.
    void row(int32_t, const uint8_t* pixels) override {
        const size_t width = size_t(shape_.width);
        // Straight into the writer's buffer where it offers one.
        uint8_t* slot = writer_->rowSlot();
        uint8_t* out = slot != nullptr ? slot : out_.data();
        switch (shape_.kind) {
            case OutputKind::Rgb: rowToRgb(layout_, pixels, out); break;
            case OutputKind::Palette: unpackIndices(pixels, shape_.width, layout_.bitsPerPixel, out); break;
            case OutputKind::Grey:
                if (layout_.bitsPerPixel == 24) {
                    for (size_t x = 0; x < width; ++x)
                        out[x] = luma(Rgb{pixels[3 * x], pixels[3 * x + 1], pixels[3 * x + 2]});
                    if (threshold_)
                        for (size_t x = 0; x < width; ++x) out[x] = out[x] >= 128 ? 255 : 0;
                } else {
                    // One-bit rows into a one-bit file: the bits themselves,
                    // inverted when index 1 is the dark one.
                    if (layout_.bitsPerPixel == 1 && shape_.kind == OutputKind::Grey &&
                        shape_.bitDepth == 1) {
                        // Here 1 must mean black. If index 1 is the dark one, the row already says
                        // so and is copied; if index 0 is dark, it is inverted, so 10100000
                        // becomes 01011111. When both fall on the same side of 128, the row is all
                        // black or all white.
                        const bool black0 = greyOf_[0] < 128, black1 = greyOf_[1] < 128;
                        const size_t bytes = (width + 7) / 8;
                        // Packed into out_ rather than the writer's slot, which is laid out one
                        // value a pixel; 3 bytes a pixel leave ample room for one bit each.
                        uint8_t* bits = out_.data();
                        if (black0 == black1)
                            std::memset(bits, black0 ? 0xFF : 0, bytes);
                        else if (black1)
                            std::memcpy(bits, pixels, bytes);
                        else
                            for (size_t i = 0; i < bytes; ++i) bits[i] = uint8_t(~pixels[i]);
                        // A writer that declines the bits gets the row as one grey a pixel below.
                        // That is made from pixels again, so overwriting out_ does no harm.
                        if (writer_->writeBlackBits(bits)) return;
                    }
                    const uint8_t* index = pixels;
                    if (layout_.bitsPerPixel != 8) {
                        unpackIndices(pixels, shape_.width, layout_.bitsPerPixel, indices_.data());
                        index = indices_.data();
                    }
                    // The table already includes luma and threshold, so each pixel costs one
                    // lookup.
                    for (size_t x = 0; x < width; ++x) out[x] = greyOf_[index[x]];
                }
                break;
        }
        writer_->writeRow(out);
    }

    void end() override {
        writer_->finish();
        writer_.reset();
        std::FILE* handle = handle_;
        // The handle is out of the member before anything below can throw, so the destructor does
        // not close it a second time.
        handle_ = nullptr;
        // The reason of the first write that failed is gone by now; a flush
        // tries the buffered bytes again and gives it anew.
        errno = 0;
        bool failed = std::fflush(handle) != 0 || std::ferror(handle) != 0;
        int reason = errno;
        // The file is closed even after a failed flush, and a failure of the close itself counts
        // too. As fclose may change errno, the flush's reason is put back afterwards if it had
        // one.
        failed |= std::fclose(handle) != 0;
        if (reason != 0) errno = reason;
        if (failed)
            throw PictureError::fileFailed(file_, "cannot write the file: " + detail::systemError() + ".");
    }

   private:
    std::filesystem::path file_;
    FileFormat format_;
    ImageWriteOptions options_;
    // As given to begin, but with the palette cut to the depth, or filled with a grey ramp if it
    // was empty.
    RowLayout layout_;
    OutputShape shape_;
    // Read by row for 24-bit input only; for indexed input the split is already in greyOf_.
    bool threshold_ = false;
    uint8_t greyOf_[256] = {};
    std::FILE* handle_ = nullptr;
    std::unique_ptr<detail::ImageRowWriter> writer_;
    std::vector<uint8_t> indices_, rgb_, out_;
};

}  // namespace

std::unique_ptr<RowSink> makeImageWriter(const std::filesystem::path& file, FileFormat format,
                                         const ImageWriteOptions& options) {
    // Refused before a sink exists; the file itself is not created until begin.
    if (format != FileFormat::Png && !isPnmFormat(format))
        throw PictureError::badRequest(file, "only PNG and PNM pictures are written this way.");
    return std::make_unique<ImageSink>(file, format, options);
}

namespace {

// The one page a picture is fed as, with its rows' layout.
void describeFeed(const Picture& picture, int32_t bitsPerPixel, std::vector<Rgb> palette, PageInfo& page,
                  RowLayout& layout) {
    page.pageNumber = 1;
    page.pageCount = 1;
    page.width = picture.width;
    page.height = picture.height;
    page.xDpi = picture.xDpi;
    page.yDpi = picture.yDpi;
    // Stated in both structures, and the two must agree with the rows that follow.
    page.bitsPerPixel = bitsPerPixel;
    layout.width = picture.width;
    layout.bitsPerPixel = bitsPerPixel;
    layout.palette = std::move(palette);
}

}  // namespace

// At its own depth: indexed and grey pictures as 8-bit rows, colour as 24-bit rows.
void feedRows(PictureRows& rows, RowSink& sink) {
    const Picture& shape = rows.shape();
    PageInfo page;
    RowLayout layout;
    // Grey pictures get the full 8-bit ramp, in which each index is its own grey, so a sink can
    // treat them as indexed ones.
    describeFeed(shape, shape.kind == PixelKind::Rgb ? 24 : 8,
                 shape.kind == PixelKind::Indexed ? shape.palette
                 : shape.kind == PixelKind::Grey  ? ramp(8)
                                                  : std::vector<Rgb>{},
                 page, layout);
    sink.begin(page, layout);
    for (int32_t y = 0; y < shape.height; ++y) sink.row(y, rows.row(y));
    sink.end();
}

void feedPicture(const Picture& picture, RowSink& sink, int32_t depth, bool dither) {
    if (depth == 0) {
        PictureInMemory rows(picture);
        feedRows(rows, sink);
        return;
    }
    DepthConverter converter(picture, depth, dither);
    PageInfo page;
    RowLayout layout;
    describeFeed(picture, depth, converter.palette(), page, layout);
    sink.begin(page, layout);
    // One buffer serves all rows at any depth: 3 bytes a pixel for 24 bits, plus 8 spare, so 38
    // bytes for a width of 10. Each row overwrites the last, so a sink must be done with it when
    // row returns.
    std::vector<uint8_t> row(size_t(picture.width) * 3 + 8, 0);
    for (int32_t y = 0; y < picture.height; ++y) {
        converter.row(y, row.data());
        sink.row(y, row.data());
    }
    sink.end();
}

void writePicture(const std::filesystem::path& file, FileFormat format, const Picture& picture, int32_t depth,
                  bool dither, const ImageWriteOptions& options) {
    std::unique_ptr<RowSink> sink = makeImageWriter(file, format, options);
    // If feeding throws, the sink is destroyed on the way out and closes the file without the
    // checks that end makes.
    feedPicture(picture, *sink, depth, dither);
}

}  // namespace pcxhost
