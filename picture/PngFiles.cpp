// PNG through libpng. libpng reports errors by longjmp: every call into it
// sits in a function whose own frame holds nothing that needs destroying.
#include <png.h>

#include <cmath>
#include <csetjmp>
#include <cstring>

#include "ImageFilesInternal.h"
#include "PictureError.h"

namespace pcxhost::detail {
namespace {

struct PngErrorState {
    char message[256] = {};
};

void onPngError(png_structp png, png_const_charp message) {
    auto* state = static_cast<PngErrorState*>(png_get_error_ptr(png));
    if (state != nullptr) std::snprintf(state->message, sizeof state->message, "%s", message);
    png_longjmp(png, 1);
}

void onPngWarning(png_structp, png_const_charp) {}

int32_t dpiFromPixelsPerMeter(png_uint_32 ppm) { return int32_t(std::lround(double(ppm) * 0.0254)); }

png_uint_32 pixelsPerMeterFromDpi(int32_t dpi) { return png_uint_32(std::lround(double(dpi) / 0.0254)); }

// Everything a read needs, on the heap, so that a longjmp skips no destructor.
struct PngReadState {
    PngErrorState error;
    png_structp png = nullptr;
    png_infop info = nullptr;
    Picture picture;
    std::vector<uint8_t> raw;
    std::vector<png_bytep> rows;
    int channels = 0;  // of the raw rows after the transformations
    bool alpha = false;
    bool limitExceeded = false;
    png_uint_32 width = 0, height = 0;
    uint64_t maxPixels = 0;
};

// Reads the header and chooses the transformations; false when libpng failed.
bool readPngHeader(PngReadState* s) {
    if (setjmp(png_jmpbuf(s->png))) return false;
    png_set_user_limits(s->png, 0x7FFFFFFF, 0x7FFFFFFF);
    png_read_info(s->png, s->info);
    int bitDepth = 0, colorType = 0, interlace = 0;
    png_get_IHDR(s->png, s->info, &s->width, &s->height, &bitDepth, &colorType, &interlace, nullptr, nullptr);
    if (uint64_t(s->width) * uint64_t(s->height) > s->maxPixels) {
        s->limitExceeded = true;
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
    png_set_interlace_handling(s->png);
    png_read_update_info(s->png, s->info);
    return true;
}

bool readPngPixels(PngReadState* s) {
    if (setjmp(png_jmpbuf(s->png))) return false;
    png_read_image(s->png, s->rows.data());
    png_read_end(s->png, nullptr);
    return true;
}

}  // namespace

Picture readPng(std::FILE* file, const std::filesystem::path& name, uint64_t maxPixels) {
    auto state = std::make_unique<PngReadState>();
    PngReadState* s = state.get();
    s->maxPixels = maxPixels;
    s->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &s->error, onPngError, onPngWarning);
    if (s->png == nullptr) throw PictureError::badPicture(name, "libpng could not start reading.");
    s->info = png_create_info_struct(s->png);
    struct Destroyer {
        PngReadState* s;
        ~Destroyer() { png_destroy_read_struct(&s->png, &s->info, nullptr); }
    } destroyer{s};
    if (s->info == nullptr) throw PictureError::badPicture(name, "libpng could not start reading.");
    png_init_io(s->png, file);

    if (!readPngHeader(s))
        throw PictureError::badPicture(name,
                                       std::string("not a readable PNG file: ") + s->error.message + ".");
    checkPictureSize(name, s->width, s->height, s->limitExceeded ? 0 : maxPixels);

    const size_t rowBytes = png_get_rowbytes(s->png, s->info);
    s->raw.resize(rowBytes * s->height);
    s->rows.resize(s->height);
    for (png_uint_32 y = 0; y < s->height; ++y) s->rows[y] = s->raw.data() + size_t(y) * rowBytes;
    if (!readPngPixels(s))
        throw PictureError::badPicture(name,
                                       std::string("the PNG file is damaged: ") + s->error.message + ".");

    Picture& picture = s->picture;
    picture.allocate();
    const size_t width = s->width;
    for (png_uint_32 y = 0; y < s->height; ++y) {
        const uint8_t* src = s->rows[y];
        uint8_t* dst = picture.row(int32_t(y));
        if (picture.kind == PixelKind::Indexed) {
            std::memcpy(dst, src, width);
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
        if (picture.kind == PixelKind::Indexed)
            for (size_t x = 0; x < width; ++x)
                if (dst[x] >= picture.palette.size())
                    throw PictureError::badPicture(name, "the PNG file has pixels beyond its palette.");
    }
    s->raw = {};
    return std::move(picture);
}

namespace {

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
        packed_.resize(size_t(shape.width) * 3 + 8);
        if (!start(file)) fail();
    }
    ~PngWriter() override { png_destroy_write_struct(&png_, &info_); }

    void writeRow(const uint8_t* row) override {
        const uint8_t* data = row;
        if (shape_.kind != OutputKind::Rgb && shape_.bitDepth < 8) {
            const int bits = shape_.bitDepth;
            const uint32_t top = (1u << bits) - 1u;
            std::vector<uint8_t>& levels = levels_;
            levels.resize(size_t(shape_.width));
            for (int32_t x = 0; x < shape_.width; ++x)
                levels[size_t(x)] =
                    shape_.kind == OutputKind::Grey ? uint8_t((row[x] * top + 127u) / 255u) : row[x];
            packIndices(levels.data(), shape_.width, bits, packed_.data());
            data = packed_.data();
        }
        if (!put(data)) fail();
    }

    void finish() override {
        if (!end()) fail();
    }

   private:
    bool start(std::FILE* file) {
        if (setjmp(png_jmpbuf(png_))) return false;
        png_init_io(png_, file);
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
        // Palettes and pictures of fewer than 8 bits compress best unfiltered.
        if (shape_.kind == OutputKind::Palette || bitDepth < 8) png_set_filter(png_, 0, PNG_FILTER_NONE);
        if (shape_.xDpi > 0 && shape_.yDpi > 0)
            png_set_pHYs(png_, info_, pixelsPerMeterFromDpi(shape_.xDpi), pixelsPerMeterFromDpi(shape_.yDpi),
                         PNG_RESOLUTION_METER);
        png_write_info(png_, info_);
        return true;
    }
    bool put(const uint8_t* data) {
        if (setjmp(png_jmpbuf(png_))) return false;
        png_write_row(png_, data);
        return true;
    }
    bool end() {
        if (setjmp(png_jmpbuf(png_))) return false;
        png_write_end(png_, nullptr);
        return true;
    }
    [[noreturn]] void fail() {
        throw PictureError::fileFailed(name_,
                                       std::string("cannot write the PNG file: ") + error_.message + ".");
    }

    std::filesystem::path name_;
    OutputShape shape_;
    PngErrorState error_;
    png_structp png_ = nullptr;
    png_infop info_ = nullptr;
    std::vector<png_color> colors_;
    std::vector<uint8_t> packed_, levels_;
};

}  // namespace

std::unique_ptr<ImageRowWriter> openPngWriter(std::FILE* file, const std::filesystem::path& name,
                                              const OutputShape& shape) {
    return std::make_unique<PngWriter>(file, name, shape);
}

}  // namespace pcxhost::detail
