// WebP through libwebp: still pictures, and every frame of an animation as a
// page (through libwebpdemux); alpha laid over white where the file has it.
// Written lossless, or lossy at a chosen quality. WebP keeps no resolution
// of its own.
#include <webp/decode.h>
#include <webp/demux.h>
#include <webp/encode.h>

#include <cstring>
#include <memory>

#include "ImageFilesInternal.h"
#include "PageFilesInternal.h"

namespace pcxhost::detail {
namespace {

// Pixels of libwebp's, 4 bytes each with alpha or 3 without, as a picture.
// Alpha is laid over white only in a file that has alpha (libwebp's
// has_alpha): one that has none is its colours, as dwebp, ImageMagick and
// Pillow show it, whatever alpha libwebp hands back (a lossless palette
// index past the palette's end comes back transparent black).
Picture fromDecoded(const uint8_t* decoded, int width, int height, size_t stride, int channels,
                    bool hasAlpha) {
    Picture picture;
    picture.width = width;
    picture.height = height;
    picture.kind = PixelKind::Rgb;
    picture.allocate();
    for (int y = 0; y < height; ++y) {
        const uint8_t* src = decoded + size_t(y) * stride;
        uint8_t* dst = picture.row(y);
        if (channels == 3) {
            std::memcpy(dst, src, picture.rowBytes());
        } else if (!hasAlpha) {
            for (int x = 0; x < width; ++x)
                for (int c = 0; c < 3; ++c) dst[3 * x + c] = src[4 * x + c];
        } else {
            for (int x = 0; x < width; ++x)
                for (int c = 0; c < 3; ++c) dst[3 * x + c] = overWhite(src[4 * x + c], src[4 * x + 3]);
        }
    }
    return picture;
}

struct WebpFree {
    void operator()(uint8_t* pixels) const { WebPFree(pixels); }
};

class WebpReader : public PageReader {
   public:
    WebpReader(std::filesystem::path file, uint64_t maxPixels)
        : file_(std::move(file)), maxPixels_(maxPixels), data_(readWholeFile(file_)) {
        if (WebPGetFeatures(data_.data(), data_.size(), &features_) != VP8_STATUS_OK)
            badPicture(file_, "not a readable WebP file.");
        if (features_.has_animation) {
            WebPData data{data_.data(), data_.size()};
            WebPDemuxer* demux = WebPDemux(&data);
            if (demux == nullptr) badPicture(file_, "the WebP animation cannot be read.");
            frames_ = int32_t(WebPDemuxGetI(demux, WEBP_FF_FRAME_COUNT));
            WebPDemuxDelete(demux);
            if (frames_ < 1) badPicture(file_, "the WebP animation has no frame.");
        }
    }
    FileFormat format() const override { return FileFormat::Webp; }
    int32_t pageCount() const override { return frames_; }
    PageFacts describe(int32_t) override {
        PageFacts facts;
        facts.width = features_.width;
        facts.height = features_.height;
        facts.bitsPerPixel = features_.has_alpha ? 32 : 24;
        facts.compression = features_.format == 2   ? "WebP lossless"
                            : features_.format == 1 ? "WebP lossy"
                                                    : "WebP";
        return facts;
    }
    Picture read(int32_t page) override {
        checkPictureSize(file_, uint64_t(features_.width), uint64_t(features_.height), maxPixels_);
        if (features_.has_animation) return frame(page);
        // A picture without alpha is decoded as RGB, with alpha as RGBA.
        const bool alpha = features_.has_alpha != 0;
        const int channels = alpha ? 4 : 3;
        int width = 0, height = 0;
        const std::unique_ptr<uint8_t, WebpFree> decoded(
            alpha ? WebPDecodeRGBA(data_.data(), data_.size(), &width, &height)
                  : WebPDecodeRGB(data_.data(), data_.size(), &width, &height));
        if (decoded == nullptr) badPicture(file_, "the WebP picture is damaged.");
        return fromDecoded(decoded.get(), width, height, size_t(width) * size_t(channels), channels, alpha);
    }

   private:
    // Frame `page` of the animation as it shows, over the frames before it.
    // One decoder goes through the frames in order and is kept between
    // pages, so reading the pages in order decodes each frame once; an
    // earlier page starts it over.
    Picture frame(int32_t page) {
        if (page < 1 || page > frames_) badPicture(file_, "the WebP animation has no such frame.");
        if (decoder_ == nullptr || decoded_ > page) {
            decoder_.reset();
            WebPAnimDecoderOptions options;
            WebPAnimDecoderOptionsInit(&options);
            options.color_mode = MODE_RGBA;
            WebPData data{data_.data(), data_.size()};
            decoder_.reset(WebPAnimDecoderNew(&data, &options));
            if (decoder_ == nullptr) badPicture(file_, "the WebP animation cannot be read.");
            if (!WebPAnimDecoderGetInfo(decoder_.get(), &info_)) {
                decoder_.reset();
                badPicture(file_, "the WebP animation cannot be read.");
            }
            decoded_ = 0;
            pixels_ = nullptr;
        }
        while (decoded_ < page) {
            int timestamp = 0;
            if (!WebPAnimDecoderGetNext(decoder_.get(), &pixels_, &timestamp)) {
                decoder_.reset();
                badPicture(file_, "the WebP animation is damaged.");
            }
            ++decoded_;
        }
        // The canvas comes as RGBA whatever the file holds; where the frames
        // leave it bare it is transparent black.
        return fromDecoded(pixels_, int(info_.canvas_width), int(info_.canvas_height),
                           size_t(info_.canvas_width) * 4, 4, features_.has_alpha != 0);
    }

    struct DecoderDelete {
        void operator()(WebPAnimDecoder* decoder) const { WebPAnimDecoderDelete(decoder); }
    };
    std::filesystem::path file_;
    uint64_t maxPixels_;
    std::vector<uint8_t> data_;
    WebPBitstreamFeatures features_{};
    int32_t frames_ = 1;
    // The animation decoder, its canvas after `decoded_` frames.
    std::unique_ptr<WebPAnimDecoder, DecoderDelete> decoder_;
    WebPAnimInfo info_{};
    int32_t decoded_ = 0;
    uint8_t* pixels_ = nullptr;
};

class WebpWriter : public PageWriter {
   public:
    WebpWriter(std::filesystem::path file, int quality) : file_(std::move(file)), quality_(quality) {}
    bool multiPage() const override { return false; }
    void add(const Picture& page) override {
        if (written_) cannotHold(file_, "a WebP file holds one page only.");
        if (page.width > WEBP_MAX_DIMENSION || page.height > WEBP_MAX_DIMENSION)
            cannotHold(file_, "a WebP picture is at most 16383 pixels wide and high.");
        const Picture rgb = toRgb(page);
        uint8_t* out = nullptr;
        const int stride = int(rgb.rowBytes());
        // A quality above 0 is passed to the lossy encoder; 0 or below chooses lossless.
        const size_t size =
            quality_ > 0
                ? WebPEncodeRGB(rgb.pixels.data(), rgb.width, rgb.height, stride, float(quality_), &out)
                : WebPEncodeLosslessRGB(rgb.pixels.data(), rgb.width, rgb.height, stride, &out);
        if (size == 0 || out == nullptr) {
            WebPFree(out);
            cannotWrite(file_, "libwebp could not encode the picture.");
        }
        try {
            writeWholeFile(file_, out, size);
        } catch (...) {
            // writeWholeFile may throw, and the buffer from libwebp has no owner that would
            // release it, so it is freed here before the exception goes on.
            WebPFree(out);
            throw;
        }
        WebPFree(out);
        // Set only after the file is written, so after a failed add, finish() still reports that
        // there is no page.
        written_ = true;
    }
    void finish() override {
        if (!written_) cannotHold(file_, "there was no page to write.");
    }

   private:
    std::filesystem::path file_;
    int quality_;
    bool written_ = false;
};

}  // namespace

std::unique_ptr<PageReader> openWebpReader(const std::filesystem::path& file, uint64_t maxPixels) {
    return std::make_unique<WebpReader>(file, maxPixels);
}

std::unique_ptr<PageWriter> openWebpWriter(const std::filesystem::path& file, const WriteOptions& options) {
    return std::make_unique<WebpWriter>(file, options.quality);
}

}  // namespace pcxhost::detail
