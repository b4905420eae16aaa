// PNG through libpng. libpng reports errors by longjmp: every call into it
// sits in a function whose own frame holds nothing that needs destroying.
#include <png.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Executor.h"
#include "ImageFilesInternal.h"
#include "ParallelDeflate.h"
#include "PictureError.h"

namespace pcxhost::detail {
namespace {

// Outlives the jump out of a failed libpng call: the handler fills it, and the code that then
// throws reads it. It stays an empty string until something fails.
struct PngErrorState {
    char message[256] = {};
};

// libpng requires that an error handler does not return, so this one jumps to the latest setjmp.
// The function that made it must still be running. The message is copied first, cut to 255
// characters if longer.
void onPngError(png_structp png, png_const_charp message) {
    auto* state = static_cast<PngErrorState*>(png_get_error_ptr(png));
    if (state != nullptr) std::snprintf(state->message, sizeof state->message, "%s", message);
    png_longjmp(png, 1);
}

void onPngWarning(png_structp, png_const_charp) {}

// libpng's own writer says only "Write Error": keep the operating system's reason.
void onPngWrite(png_structp png, png_bytep data, size_t size) {
    auto* file = static_cast<std::FILE*>(png_get_io_ptr(png));
    errno = 0;
    if (std::fwrite(data, 1, size, file) != size)
        png_error(png, errno != 0 ? std::strerror(errno) : "the operating system gave no reason");
}

void onPngFlush(png_structp png) { std::fflush(static_cast<std::FILE*>(png_get_io_ptr(png))); }

// An inch is 0.0254 metres: 3780 pixels a metre gives 96.012, rounded to 96. The other way, 96
// gives 3779.5, rounded to 3780, so 96 survives a save and a load.
int32_t dpiFromPixelsPerMeter(png_uint_32 ppm) { return int32_t(std::lround(double(ppm) * 0.0254)); }

png_uint_32 pixelsPerMeterFromDpi(int32_t dpi) { return png_uint_32(std::lround(double(dpi) / 0.0254)); }

// Everything a read needs, on the heap, so that a longjmp skips no destructor.
struct PngReadState {
    PngErrorState error;
    png_structp png = nullptr;
    png_infop info = nullptr;
    Picture picture;  // the shape; pixels only for a whole read
    std::vector<uint8_t> raw;
    std::vector<png_bytep> rows;
    int channels = 0;  // of the raw rows after the transformations
    bool alpha = false;
    bool limitExceeded = false;
    bool tooShort = false;  // for the rows the header claims
    std::optional<uint64_t> fileBytes;
    bool interlaced = false;
    png_uint_32 width = 0, height = 0;
    int fileChannels = 0;  // as stored
    uint64_t maxPixels = 0;
};

// Reads the header and chooses the transformations; false when libpng failed.
bool readPngHeader(PngReadState* s) {
    if (setjmp(png_jmpbuf(s->png))) return false;
    png_set_user_limits(s->png, 0x7FFFFFFF, 0x7FFFFFFF);
    png_read_info(s->png, s->info);
    int bitDepth = 0, colorType = 0, interlace = 0;
    png_get_IHDR(s->png, s->info, &s->width, &s->height, &bitDepth, &colorType, &interlace, nullptr, nullptr);
    s->fileChannels = png_get_channels(s->png, s->info);
    s->interlaced = interlace != PNG_INTERLACE_NONE;
    if (uint64_t(s->width) * uint64_t(s->height) > s->maxPixels) {
        s->limitExceeded = true;
        return true;
    }
    // Deflate codes at most 258 bytes in two bits: a file too short to hold
    // the rows its header claims, however well they compress, is refused
    // before anything (libpng's row buffers included) is taken for them.
    const uint64_t bitsPerPixel = uint64_t(bitDepth) * uint64_t(s->fileChannels);
    const std::optional<uint64_t> least =
        multiplied(uint64_t(s->width) * uint64_t(s->height) / 8, bitsPerPixel);
    if (s->fileBytes && (!least || (*least + s->height) / 1032 > *s->fileBytes)) {
        s->tooShort = true;
        return true;
    }
    png_uint_32 xPpm = 0, yPpm = 0;
    int unit = 0;
    if (png_get_pHYs(s->png, s->info, &xPpm, &yPpm, &unit) && unit == PNG_RESOLUTION_METER) {
        s->picture.xDpi = dpiFromPixelsPerMeter(xPpm);
        s->picture.yDpi = dpiFromPixelsPerMeter(yPpm);
    }
    Picture& picture = s->picture;
    picture.width = int32_t(s->width);
    picture.height = int32_t(s->height);
    if (bitDepth == 16) png_set_scale_16(s->png);
    if (colorType == PNG_COLOR_TYPE_PALETTE) {
        // Indices kept, one byte each; transparency blended into the palette.
        png_set_packing(s->png);
        png_colorp colors = nullptr;
        int count = 0;
        png_get_PLTE(s->png, s->info, &colors, &count);
        png_bytep alphas = nullptr;
        int alphaCount = 0;
        png_get_tRNS(s->png, s->info, &alphas, &alphaCount, nullptr);
        for (int i = 0; i < count; ++i) {
            uint8_t a = i < alphaCount ? alphas[i] : 255;
            picture.palette.push_back(Rgb{overWhite(colors[i].red, a), overWhite(colors[i].green, a),
                                          overWhite(colors[i].blue, a)});
        }
        picture.kind = PixelKind::Indexed;
        picture.sourceDepth = bitDepth;
        s->channels = 1;
    } else {
        const bool grey = (colorType & PNG_COLOR_MASK_COLOR) == 0;
        if (grey && bitDepth < 8) png_set_expand_gray_1_2_4_to_8(s->png);
        if (png_get_valid(s->png, s->info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(s->png);
        s->alpha = (colorType & PNG_COLOR_MASK_ALPHA) != 0 || png_get_valid(s->png, s->info, PNG_INFO_tRNS);
        picture.kind = grey ? PixelKind::Grey : PixelKind::Rgb;
        picture.sourceDepth = grey ? bitDepth : 24;
        s->channels = (grey ? 1 : 3) + (s->alpha ? 1 : 0);
    }
    if (s->interlaced) png_set_interlace_handling(s->png);
    png_read_update_info(s->png, s->info);
    return true;
}

// Needs a setjmp of its own, because the one in readPngHeader ended with that function. Reading on
// to the end lets errors in the chunks after the pixels fail the read too.
bool readPngPixels(PngReadState* s) {
    if (setjmp(png_jmpbuf(s->png))) return false;
    png_read_image(s->png, s->rows.data());
    png_read_end(s->png, nullptr);
    return true;
}

bool readPngRow(PngReadState* s, uint8_t* row) {
    if (setjmp(png_jmpbuf(s->png))) return false;
    png_read_row(s->png, row, nullptr);
    return true;
}

bool readPngEnd(PngReadState* s) {
    if (setjmp(png_jmpbuf(s->png))) return false;
    png_read_end(s->png, nullptr);
    return true;
}

// A PNG file's header read, and its rows decoded one after another (all at
// once for an interlaced file, whose passes need the whole picture).
class PngDecoder {
   public:
    PngDecoder(std::FILE* file, const std::filesystem::path& name, uint64_t maxPixels)
        : name_(name), state_(std::make_unique<PngReadState>()) {
        PngReadState* s = state_.get();
        s->maxPixels = maxPixels;
        s->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &s->error, onPngError, onPngWarning);
        if (s->png == nullptr) throw PictureError::badPicture(name, "libpng could not start reading.");
        s->info = png_create_info_struct(s->png);
        if (s->info == nullptr) fail("libpng could not start reading.");
        s->fileBytes = bytesLeft(file);
        png_init_io(s->png, file);
        if (!readPngHeader(s)) fail(withReason("not a readable PNG file", s->error.message, name));
        try {
            checkPictureSize(name, s->width, s->height, s->limitExceeded ? 0 : maxPixels);
            if (s->tooShort)
                throw PictureError::badPicture(
                    name, "the PNG file is damaged: its image data is too short for " +
                              std::to_string(s->width) + " x " + std::to_string(s->height) + " pixels.");
        } catch (...) {
            png_destroy_read_struct(&s->png, &s->info, nullptr);
            throw;
        }
        rowBytes_ = png_get_rowbytes(s->png, s->info);
    }
    ~PngDecoder() { png_destroy_read_struct(&state_->png, &state_->info, nullptr); }
    PngDecoder(const PngDecoder&) = delete;
    PngDecoder& operator=(const PngDecoder&) = delete;

    const Picture& shape() const { return state_->picture; }
    bool interlaced() const { return state_->interlaced; }

    // The next row, in the shape's layout (not interlaced).
    void nextRow(uint8_t* dst) {
        PngReadState* s = state_.get();
        s->raw.resize(rowBytes_);
        if (!readPngRow(s, s->raw.data())) damaged();
        convert(s->raw.data(), dst);
        if (++rowsRead_ == s->height && !readPngEnd(s)) damaged();
    }

    // Every row (interlaced): the raw rows whole, then converted.
    void readAll(Picture& picture) {
        PngReadState* s = state_.get();
        s->raw.resize(rowBytes_ * s->height);
        s->rows.resize(s->height);
        for (png_uint_32 y = 0; y < s->height; ++y) s->rows[y] = s->raw.data() + size_t(y) * rowBytes_;
        if (!readPngPixels(s)) damaged();
        picture.allocate();
        for (png_uint_32 y = 0; y < s->height; ++y) convert(s->rows[y], picture.row(int32_t(y)));
        s->raw = {};
        s->rows = {};
    }

   private:
    [[noreturn]] void fail(const std::string& what) {
        png_destroy_read_struct(&state_->png, &state_->info, nullptr);
        throw PictureError::badPicture(name_, what);
    }
    [[noreturn]] void damaged() const {
        throw PictureError::badPicture(name_,
                                       withReason("the PNG file is damaged", state_->error.message, name_));
    }

    void convert(const uint8_t* src, uint8_t* dst) const {
        const PngReadState* s = state_.get();
        const Picture& picture = s->picture;
        const size_t width = s->width;
        if (picture.kind == PixelKind::Indexed) {
            std::memcpy(dst, src, width);
            for (size_t x = 0; x < width; ++x)
                if (dst[x] >= picture.palette.size())
                    throw PictureError::badPicture(name_, "the PNG file has pixels beyond its palette.");
        } else if (picture.kind == PixelKind::Grey) {
            for (size_t x = 0; x < width; ++x)
                dst[x] = s->alpha ? overWhite(src[2 * x], src[2 * x + 1]) : src[x];
        } else {
            const size_t step = size_t(s->channels);
            for (size_t x = 0; x < width; ++x) {
                const uint8_t* p = src + step * x;
                uint8_t a = s->alpha ? p[3] : 255;
                dst[3 * x] = overWhite(p[0], a);
                dst[3 * x + 1] = overWhite(p[1], a);
                dst[3 * x + 2] = overWhite(p[2], a);
            }
        }
    }

    const std::filesystem::path& name_;
    std::unique_ptr<PngReadState> state_;
    size_t rowBytes_ = 0;
    png_uint_32 rowsRead_ = 0;
};

// A PNG picture read a row at a time; asking for a row behind the last
// starts the file over. An interlaced picture is read whole at the first
// row asked for.
class PngRows : public PictureRows {
   public:
    PngRows(std::FILE* file, const std::filesystem::path& name, uint64_t maxPixels)
        : file_(file), name_(name), maxPixels_(maxPixels) {
        decoder_ = std::make_unique<PngDecoder>(file_, name_, maxPixels_);
        shape_ = decoder_->shape();
        interlaced_ = decoder_->interlaced();
    }
    ~PngRows() override {
        decoder_.reset();
        std::fclose(file_);
    }
    const Picture& shape() const override { return shape_; }
    const uint8_t* row(int32_t y) override {
        if (interlaced_) {
            if (whole_.pixels.empty()) {
                if (decoder_ == nullptr) {
                    std::rewind(file_);
                    decoder_ = std::make_unique<PngDecoder>(file_, name_, maxPixels_);
                }
                whole_ = shape_;
                try {
                    decoder_->readAll(whole_);
                } catch (...) {
                    decoder_.reset();
                    whole_.pixels = {};
                    throw;
                }
            }
            return whole_.row(y);
        }
        if (y < next_ || decoder_ == nullptr) {
            decoder_.reset();
            std::rewind(file_);
            decoder_ = std::make_unique<PngDecoder>(file_, name_, maxPixels_);
            next_ = 0;
        }
        row_.resize(shape_.rowBytes());
        try {
            while (next_ <= y) {
                decoder_->nextRow(row_.data());
                ++next_;
            }
        } catch (...) {
            // libpng cannot go on after an error: a row asked for again starts over.
            decoder_.reset();
            throw;
        }
        return row_.data();
    }

   private:
    std::FILE* file_;
    std::filesystem::path name_;
    uint64_t maxPixels_;
    std::unique_ptr<PngDecoder> decoder_;
    Picture shape_, whole_;
    bool interlaced_ = false;
    std::vector<uint8_t> row_;
    int32_t next_ = 0;
};

}  // namespace

Picture readPng(std::FILE* file, const std::filesystem::path& name, uint64_t maxPixels) {
    PngDecoder decoder(file, name, maxPixels);
    Picture picture = decoder.shape();
    if (decoder.interlaced()) {
        decoder.readAll(picture);
        return picture;
    }
    // The picture grows with the rows decoded, not with the header's claim.
    for (int32_t y = 0; y < picture.height; ++y) {
        picture.growRows(y + 1);
        decoder.nextRow(picture.row(y));
    }
    return picture;
}

std::unique_ptr<PictureRows> openPngRows(std::FILE* file, const std::filesystem::path& name,
                                         uint64_t maxPixels) {
    try {
        return std::make_unique<PngRows>(file, name, maxPixels);
    } catch (...) {
        std::fclose(file);
        throw;
    }
}

namespace {

// The filter of each row (the leading byte of every row in the image data).
enum PngFilter : uint8_t {
    FILTER_NONE = 0,
    FILTER_SUB = 1,
    FILTER_UP = 2,
    FILTER_AVERAGE = 3,
    FILTER_PAETH = 4
};

// Takes whichever of left (a), above (b) and above left (c) is nearest to a + b - c, ties going in
// that order as PNG lays down. For 50, 80 and 52, the sum is 78 with distances 28, 2 and 26, so
// the result is 80.
inline uint8_t paethPredictor(int a, int b, int c) {
    const int p = a + b - c;
    const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    return uint8_t(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

// Filters one row of n bytes (bpp bytes a pixel) against the row above.
void filterRow(uint8_t filter, const uint8_t* row, const uint8_t* prior, size_t n, size_t bpp, uint8_t* out) {
    const size_t lead = std::min(bpp, n);
    switch (filter) {
        case FILTER_NONE: std::memcpy(out, row, n); return;
        case FILTER_SUB:
            std::memcpy(out, row, lead);
            // Differences wrap modulo 256, which the reader's addition undoes: 5 after 250 is
            // stored as 11, and 250 + 11 is 261, or 5 again.
            for (size_t i = bpp; i < n; ++i) out[i] = uint8_t(row[i] - row[i - bpp]);
            return;
        case FILTER_UP:
            for (size_t i = 0; i < n; ++i) out[i] = uint8_t(row[i] - prior[i]);
            return;
        case FILTER_AVERAGE:
            for (size_t i = 0; i < lead; ++i) out[i] = uint8_t(row[i] - (prior[i] >> 1));
            for (size_t i = bpp; i < n; ++i) out[i] = uint8_t(row[i] - ((row[i - bpp] + prior[i]) >> 1));
            return;
        default:
            for (size_t i = 0; i < lead; ++i) out[i] = uint8_t(row[i] - prior[i]);
            for (size_t i = bpp; i < n; ++i)
                out[i] = uint8_t(row[i] - paethPredictor(row[i - bpp], prior[i], prior[i - bpp]));
            return;
    }
}

// The sum of the filtered bytes as signed values: the usual measure of how
// well a filtered row compresses.
uint64_t filteredCost(const uint8_t* bytes, size_t n) {
    uint64_t sum = 0;
    // 255 stands for -1 and counts 1; 128 counts 128.
    for (size_t i = 0; i < n; ++i) sum += uint8_t(bytes[i] < 128 ? bytes[i] : 256 - bytes[i]);
    return sum;
}

class PngWriter : public ImageRowWriter {
   public:
    PngWriter(std::FILE* file, std::filesystem::path name, const OutputShape& shape)
        : name_(std::move(name)), shape_(shape) {
        png_ = png_create_write_struct(PNG_LIBPNG_VER_STRING, &error_, onPngError, onPngWarning);
        if (png_ != nullptr) info_ = png_create_info_struct(png_);
        if (png_ == nullptr || info_ == nullptr) {
            png_destroy_write_struct(&png_, &info_);
            throw PictureError::fileFailed(name_, "libpng could not start writing.");
        }
        const int bitDepth = shape_.kind == OutputKind::Rgb ? 8 : shape_.bitDepth;
        bpp_ = shape_.kind == OutputKind::Rgb ? 3 : 1;
        rowBytes_ = (size_t(shape_.width) * bpp_ * size_t(bitDepth) + 7) / 8;
        packed_.resize(size_t(shape.width) * 3 + 8);
        // Palettes and pictures of fewer than 8 bits compress best unfiltered.
        filtered_ = shape_.kind != OutputKind::Palette && bitDepth == 8;

        DeflateSettings settings;
        settings.level = shape_.pngLevel >= 0 ? shape_.pngLevel : 6;
        settings.bestOfBoth = settings.level >= 9;
        const uint64_t total = uint64_t(rowBytes_ + 1) * uint64_t(shape_.height);
        // Stripes of 128 to 256 KiB, about four for each of eight threads
        // whatever the executor's cap, so that the file's bytes do not depend
        // on the machine or on --jobs; at most eight at once.
        constexpr int STRIPE_THREADS = 8;
        stripeBytes_ =
            size_t(std::clamp<uint64_t>(total / uint64_t(4 * STRIPE_THREADS), 128 * 1024, 256 * 1024));
        settings.threads = total > stripeBytes_ ? std::min(Executor::shared().threads(), STRIPE_THREADS) : 1;
        // Rows before a stripe that its compression is primed with, and the one above them.
        contextRows_ = (32768 + rowBytes_) / (rowBytes_ + 1) + 1;
        tail_.assign(rowBytes_, 0);  // the row above the first: zeros
        deflate_ = std::make_unique<ParallelDeflate>(
            settings,
            [this](const std::vector<uint8_t>& context, const std::vector<uint8_t>& input,
                   std::vector<uint8_t>& out,
                   std::vector<uint8_t>& dictionary) { return filterRows(context, input, out, dictionary); },
            [this](const uint8_t* data, size_t size) { idat(data, size); });
        stripe_.reserve(stripeBytes_ + rowBytes_);
        if (!start(file)) fail();
    }
    ~PngWriter() override {
        deflate_.reset();
        png_destroy_write_struct(&png_, &info_);
    }

    void writeRow(const uint8_t* row) override {
        const uint8_t* data = row;
        if (shape_.kind != OutputKind::Rgb && shape_.bitDepth < 8) {
            const int bits = shape_.bitDepth;
            if (shape_.kind == OutputKind::Grey) {
                // Rounds 0 to 255 to the nearest of the levels. With 4 bits, 200 gives (200 * 15 +
                // 127) / 255 = 12; with 1 bit, 127 gives 0 and 128 gives 1.
                const uint32_t top = (1u << bits) - 1u;
                levels_.resize(size_t(shape_.width));
                for (int32_t x = 0; x < shape_.width; ++x)
                    levels_[size_t(x)] = uint8_t((row[x] * top + 127u) / 255u);
                data = levels_.data();
            }
            packIndices(data, shape_.width, bits, packed_.data());
            data = packed_.data();
        }
        stripe_.insert(stripe_.end(), data, data + rowBytes_);
        if (stripe_.size() >= stripeBytes_) sendStripe(false);
    }

    bool writeBlackBits(const uint8_t* bits) override {
        // A 1-bit grey file is 1 for white: the inverse of the bits.
        if (shape_.kind != OutputKind::Grey || shape_.bitDepth != 1) return false;
        const size_t start = stripe_.size();
        stripe_.insert(stripe_.end(), bits, bits + rowBytes_);
        for (size_t i = start; i < stripe_.size(); ++i) stripe_[i] = uint8_t(~stripe_[i]);
        // The source leaves the bits past the last pixel undefined; here they become 0. With a
        // width of 10, 10 % 8 is 2 and the mask is 0xC0, which keeps the two pixels.
        if (shape_.width % 8 != 0) stripe_.back() &= uint8_t(0xFF << (8 - shape_.width % 8));
        if (stripe_.size() >= stripeBytes_) sendStripe(false);
        return true;
    }

    void finish() override {
        // The order is fixed by the format: remaining compressed data first, then IEND. Compressed
        // bytes below idat's threshold may still wait in pending_.
        sendStripe(true);
        if (!pending_.empty()) writeIdat(nullptr, 0);
        if (!end()) fail();
    }

   private:
    // The rows of a stripe, each behind its filter byte; the dictionary is
    // the same for the context rows (after the first, which is only the row
    // above them). A stripe whose filtered bytes stay far from zero on
    // average is noise to the compressor.
    StripeKind filterRows(const std::vector<uint8_t>& context, const std::vector<uint8_t>& input,
                          std::vector<uint8_t>& out, std::vector<uint8_t>& dictionary) const {
        const size_t n = rowBytes_;
        thread_local std::vector<uint8_t> trial;  // one a thread, kept from stripe to stripe
        trial.resize(filtered_ ? n : 0);
        uint64_t cost = 0;
        // prior moves along the unfiltered rows, because PNG predicts from original bytes, not
        // filtered ones.
        auto run = [&](const uint8_t* prior, const uint8_t* rows, size_t count, std::vector<uint8_t>& into) {
            into.resize(count * (n + 1));
            for (size_t r = 0; r < count; ++r) {
                const uint8_t* row = rows + r * n;
                uint8_t* line = into.data() + r * (n + 1);
                uint8_t filter = FILTER_NONE;
                if (filtered_) filter = chooseFilter(row, prior, trial, cost);
                line[0] = filter;
                filterRow(filter, row, prior, n, bpp_, line + 1);
                prior = row;
            }
        };
        dictionary.clear();
        // Context rows are filtered a second time rather than kept. chooseFilter depends on a row
        // and the one above alone, so they give the bytes they gave as input, and matches into the
        // stripe before are valid. A context of 34 rows gives 33 dictionary rows; one of a single
        // row gives none.
        if (context.size() > n) run(context.data(), context.data() + n, context.size() / n - 1, dictionary);
        cost = 0;
        run(context.size() >= n ? context.data() + context.size() - n : tail_.data(), input.data(),
            input.size() / n, out);
        return filtered_ ? StripeKind::Unknown : StripeKind::Matches;
    }

    // The filter whose bytes sum smallest as signed values: the usual guess
    // at which compresses best. Adds that sum to cost.
    uint8_t chooseFilter(const uint8_t* row, const uint8_t* prior, std::vector<uint8_t>& trial,
                         uint64_t& cost) const {
        uint8_t best = FILTER_NONE;
        uint64_t bestCost = filteredCost(row, rowBytes_);
        for (uint8_t filter : {FILTER_SUB, FILTER_UP, FILTER_AVERAGE, FILTER_PAETH}) {
            filterRow(filter, row, prior, rowBytes_, bpp_, trial.data());
            const uint64_t c = filteredCost(trial.data(), rowBytes_);
            // A tie keeps the earlier filter, so an all-zero row stays unfiltered.
            if (c < bestCost) bestCost = c, best = filter;
        }
        cost += bestCost;
        return best;
    }

    // Hands the gathered rows to the compressor with the rows before them.
    void sendStripe(bool last) {
        // Copied before tail_ moves on: this stripe needs the rows before it, the next one needs
        // the rows of this one.
        context_.assign(tail_.begin(), tail_.end());
        // The new tail: the last contextRows_ rows seen, the zero row above the first included.
        const size_t keep = contextRows_ * rowBytes_;
        if (stripe_.size() >= keep) {
            tail_.assign(stripe_.end() - ptrdiff_t(keep), stripe_.end());
        } else {
            // The stripe alone is too short, so older rows stay. With contextRows_ at 34, the zero
            // row and a stripe of 20 rows make 21; 20 more make 41, and the oldest 7 go.
            tail_.insert(tail_.end(), stripe_.begin(), stripe_.end());
            if (tail_.size() > keep) tail_.erase(tail_.begin(), tail_.end() - ptrdiff_t(keep));
        }
        // Failures from idat arrive as PictureError with the file named already, and running out
        // of memory stays what it is; other exceptions are turned into a PictureError. The narrow
        // types have to be caught before std::exception, their base.
        try {
            if (last)
                deflate_->finish(context_, stripe_);
            else
                deflate_->add(context_, stripe_);
        } catch (const PictureError&) {
            throw;
        } catch (const std::bad_alloc&) {
            throw;
        } catch (const std::exception& error) {
            std::snprintf(error_.message, sizeof error_.message, "%s", error.what());
            fail();
        }
        stripe_.reserve(stripeBytes_ + rowBytes_);
    }

    // The zlib stream into IDAT chunks of at least 64 KiB (the last may be smaller).
    void idat(const uint8_t* data, size_t size) {
        // With 40000 bytes waiting, 30000 more make 70000 and go out together as one chunk; 20000
        // more would just be kept.
        if (pending_.size() + size < 65536) {
            pending_.insert(pending_.end(), data, data + size);
            return;
        }
        writeIdat(data, size);
    }
    void writeIdat(const uint8_t* data, size_t size) {
        if (!chunk(pending_.data(), pending_.size(), data, size)) fail();
        pending_.clear();
    }

    bool start(std::FILE* file) {
        if (setjmp(png_jmpbuf(png_))) return false;
        png_set_write_fn(png_, file, onPngWrite, onPngFlush);
        int colorType = shape_.kind == OutputKind::Rgb       ? PNG_COLOR_TYPE_RGB
                        : shape_.kind == OutputKind::Palette ? PNG_COLOR_TYPE_PALETTE
                                                             : PNG_COLOR_TYPE_GRAY;
        int bitDepth = shape_.kind == OutputKind::Rgb ? 8 : shape_.bitDepth;
        png_set_IHDR(png_, info_, png_uint_32(shape_.width), png_uint_32(shape_.height), bitDepth, colorType,
                     PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        if (shape_.kind == OutputKind::Palette) {
            std::vector<png_color>& colors = colors_;
            for (const Rgb& c : shape_.palette) colors.push_back(png_color{c.r, c.g, c.b});
            png_set_PLTE(png_, info_, colors.data(), int(colors.size()));
        }
        if (shape_.xDpi > 0 && shape_.yDpi > 0)
            png_set_pHYs(png_, info_, pixelsPerMeterFromDpi(shape_.xDpi), pixelsPerMeterFromDpi(shape_.yDpi),
                         PNG_RESOLUTION_METER);
        png_write_info(png_, info_);
        return true;
    }
    // One IDAT chunk of two pieces; libpng adds the length and CRC.
    bool chunk(const uint8_t* a, size_t aSize, const uint8_t* b, size_t bSize) {
        if (setjmp(png_jmpbuf(png_))) return false;
        static const png_byte type[5] = "IDAT";
        png_write_chunk_start(png_, type, png_uint_32(aSize + bSize));
        if (aSize > 0) png_write_chunk_data(png_, a, aSize);
        if (bSize > 0) png_write_chunk_data(png_, b, bSize);
        png_write_chunk_end(png_);
        return true;
    }
    bool end() {
        if (setjmp(png_jmpbuf(png_))) return false;
        static const png_byte type[5] = "IEND";
        png_write_chunk(png_, type, nullptr, 0);
        png_write_flush(png_);
        return true;
    }
    [[noreturn]] void fail() {
        throw PictureError::fileFailed(name_, withReason("cannot write the PNG file", error_.message, name_));
    }

    std::filesystem::path name_;
    OutputShape shape_;
    PngErrorState error_;
    png_structp png_ = nullptr;
    png_infop info_ = nullptr;
    std::vector<png_color> colors_;
    size_t bpp_ = 1, rowBytes_ = 0, stripeBytes_ = 0, contextRows_ = 1;
    bool filtered_ = false;
    std::vector<uint8_t> packed_, levels_, stripe_, tail_, context_, pending_;
    std::unique_ptr<ParallelDeflate> deflate_;
};

}  // namespace

// The header is written before this returns, so file has to be open for writing already. The
// writer does not close it.
std::unique_ptr<ImageRowWriter> openPngWriter(std::FILE* file, const std::filesystem::path& name,
                                              const OutputShape& shape) {
    return std::make_unique<PngWriter>(file, name, shape);
}

}  // namespace pcxhost::detail
