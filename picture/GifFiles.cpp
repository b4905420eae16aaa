// GIF through giflib: every frame a page, shown as it would be over the
// frames before it (disposal and transparency honoured, what stays
// transparent laid over white); written one full frame per page, each with
// its own colour table, restored to the background after it.
#include <gif_lib.h>

#include <algorithm>
#include <cstring>

#include "ImageFilesInternal.h"
#include "PageFilesInternal.h"

namespace pcxhost::detail {
namespace {

struct MemoryInput {
    const std::vector<uint8_t>* data;
    size_t position = 0;
};

int readMemory(GifFileType* gif, GifByteType* buffer, int size) {
    auto* in = static_cast<MemoryInput*>(gif->UserData);
    const size_t n = std::min(size_t(size), in->data->size() - in->position);
    std::memcpy(buffer, in->data->data() + in->position, n);
    in->position += n;
    return int(n);
}

// Why the last write on this thread fell short, for giflib names no reason.
thread_local int writeRefusal = 0;

int writeFile(GifFileType* gif, const GifByteType* data, int size) {
    const size_t wrote = std::fwrite(data, 1, size_t(size), static_cast<std::FILE*>(gif->UserData));
    if (wrote < size_t(size) && writeRefusal == 0) writeRefusal = errno;
    return int(wrote);
}

class GifReader : public PageReader {
   public:
    GifReader(std::filesystem::path file, uint64_t maxPixels)
        : file_(std::move(file)), maxPixels_(maxPixels), data_(readWholeFile(file_)) {
        MemoryInput input{&data_};
        int error = 0;
        gif_ = DGifOpen(&input, readMemory, &error);
        if (gif_ == nullptr)
            badPicture(file_, std::string("not a readable GIF file: ") + GifErrorString(error) + ".");
        std::string damage;
        if (DGifSlurp(gif_) != GIF_OK)
            damage = std::string("the GIF file is damaged: ") + GifErrorString(gif_->Error) + ".";
        else if (gif_->ImageCount < 1)
            damage = "the GIF file holds no frame.";
        else if (gif_->SWidth <= 0 || gif_->SHeight <= 0)
            damage = "the GIF file has no pixels.";
        if (!damage.empty()) {
            DGifCloseFile(gif_, &error);
            badPicture(file_, damage);
        }
    }
    ~GifReader() override {
        int error = 0;
        DGifCloseFile(gif_, &error);
    }
    FileFormat format() const override { return FileFormat::Gif; }
    int32_t pageCount() const override { return gif_->ImageCount; }
    PageFacts describe(int32_t page) override {
        const SavedImage& image = gif_->SavedImages[index(page)];
        const ColorMapObject* map =
            image.ImageDesc.ColorMap != nullptr ? image.ImageDesc.ColorMap : gif_->SColorMap;
        PageFacts facts;
        facts.width = gif_->SWidth;
        facts.height = gif_->SHeight;
        facts.bitsPerPixel = map != nullptr ? map->BitsPerPixel : 8;
        facts.compression = "LZW";
        return facts;
    }
    Picture read(int32_t page) override {
        const size_t wanted = index(page);
        const int32_t width = gif_->SWidth, height = gif_->SHeight;
        checkPictureSize(file_, uint64_t(width), uint64_t(height), maxPixels_);
        // The canvas in RGB, white where nothing was drawn.
        std::vector<uint8_t> canvas(size_t(width) * size_t(height) * 3, 255);
        std::vector<uint8_t> saved;
        int wantedTransparent = NO_TRANSPARENT_COLOR;
        for (size_t i = 0; i <= wanted; ++i) {
            const SavedImage& image = gif_->SavedImages[i];
            const GifImageDesc& desc = image.ImageDesc;
            const ColorMapObject* map = desc.ColorMap != nullptr ? desc.ColorMap : gif_->SColorMap;
            if (map == nullptr) badPicture(file_, "a GIF frame has no colour table.");
            GraphicsControlBlock control{DISPOSAL_UNSPECIFIED, false, 0, NO_TRANSPARENT_COLOR};
            DGifSavedExtensionToGCB(gif_, int(i), &control);
            if (control.DisposalMode == DISPOSE_PREVIOUS) saved = canvas;
            for (int y = 0; y < desc.Height; ++y) {
                const int cy = desc.Top + y;
                if (cy < 0 || cy >= height) continue;
                for (int x = 0; x < desc.Width; ++x) {
                    const int cx = desc.Left + x;
                    if (cx < 0 || cx >= width) continue;
                    const int v = image.RasterBits[size_t(y) * size_t(desc.Width) + size_t(x)];
                    if (v == control.TransparentColor) continue;
                    const GifColorType c = v < map->ColorCount ? map->Colors[v] : GifColorType{0, 0, 0};
                    uint8_t* p = canvas.data() + 3 * (size_t(cy) * size_t(width) + size_t(cx));
                    p[0] = c.Red, p[1] = c.Green, p[2] = c.Blue;
                }
            }
            if (i == wanted) {
                wantedTransparent = control.TransparentColor;
                break;
            }
            if (control.DisposalMode == DISPOSE_BACKGROUND) {
                for (int y = std::max(0, desc.Top); y < std::min(height, desc.Top + desc.Height); ++y)
                    for (int x = std::max(0, desc.Left); x < std::min(width, desc.Left + desc.Width); ++x)
                        std::memset(canvas.data() + 3 * (size_t(y) * size_t(width) + size_t(x)), 255, 3);
            } else if (control.DisposalMode == DISPOSE_PREVIOUS && !saved.empty()) {
                canvas = saved;
            }
        }
        Picture picture;
        picture.width = width;
        picture.height = height;
        picture.kind = PixelKind::Rgb;
        picture.sourceDepth = 8;
        picture.pixels = std::move(canvas);
        // A frame that covers the canvas with no transparent pixel: its own
        // indices and colour table.
        const SavedImage& image = gif_->SavedImages[wanted];
        const ColorMapObject* map =
            image.ImageDesc.ColorMap != nullptr ? image.ImageDesc.ColorMap : gif_->SColorMap;
        if (wantedTransparent == NO_TRANSPARENT_COLOR) {
            if (image.ImageDesc.Left == 0 && image.ImageDesc.Top == 0 && image.ImageDesc.Width == width &&
                image.ImageDesc.Height == height) {
                picture.kind = PixelKind::Indexed;
                picture.sourceDepth = map->BitsPerPixel;
                for (int i = 0; i < map->ColorCount; ++i)
                    picture.palette.push_back(
                        Rgb{map->Colors[i].Red, map->Colors[i].Green, map->Colors[i].Blue});
                picture.pixels.assign(image.RasterBits, image.RasterBits + size_t(width) * size_t(height));
                for (uint8_t& v : picture.pixels)
                    if (v >= picture.palette.size()) v = 0;
            }
        }
        return picture;
    }

   private:
    size_t index(int32_t page) const {
        if (page < 1 || page > gif_->ImageCount) badPicture(file_, "the GIF file has no such frame.");
        return size_t(page - 1);
    }
    std::filesystem::path file_;
    uint64_t maxPixels_;
    std::vector<uint8_t> data_;
    GifFileType* gif_ = nullptr;
};

struct Frame {
    int32_t width = 0, height = 0;
    std::vector<Rgb> palette;  // 2, 4, ..., 256 entries
    std::vector<uint8_t> indices;
};

class GifWriter : public PageWriter {
   public:
    explicit GifWriter(std::filesystem::path file) : file_(std::move(file)) {}
    bool multiPage() const override { return true; }
    void add(const Picture& page) override {
        if (page.width > 65535 || page.height > 65535)
            cannotHold(file_, "a GIF picture is at most 65535 pixels wide and high.");
        // Up to 256 colours as they are; more are reduced to 256 first.
        const Picture indexed = page.kind == PixelKind::Indexed && page.palette.size() <= 256
                                    ? page
                                    : reduceDepth(page, isBlackAndWhite(page) ? 1 : 8, false);
        Frame frame;
        frame.width = page.width;
        frame.height = page.height;
        frame.palette = indexed.palette;
        size_t entries = 2;
        while (entries < frame.palette.size()) entries *= 2;
        frame.palette.resize(entries);
        frame.indices = indexed.pixels;
        frames_.push_back(std::move(frame));
    }
    void finish() override {
        if (frames_.empty()) cannotHold(file_, "there was no page to write.");
        int error = 0;
        std::FILE* out = openFile(file_, "wb");
        if (out == nullptr) cannotWrite(file_, "cannot create the file: " + systemError() + ".");
        writeRefusal = 0;
        GifFileType* gif = EGifOpen(out, writeFile, &error);
        if (gif == nullptr) {
            std::fclose(out);
            cannotWrite(file_, std::string("cannot create the GIF file: ") + GifErrorString(error) + ".");
        }
        int32_t width = 0, height = 0;
        for (const Frame& f : frames_) width = std::max(width, f.width), height = std::max(height, f.height);
        EGifSetGifVersion(gif, frames_.size() > 1);
        bool ok = EGifPutScreenDesc(gif, width, height, 8, 0, nullptr) == GIF_OK;
        for (const Frame& f : frames_) {
            if (!ok) break;
            if (frames_.size() > 1) {
                GraphicsControlBlock control{DISPOSE_BACKGROUND, false, 0, NO_TRANSPARENT_COLOR};
                GifByteType extension[4];
                EGifGCBToExtension(&control, extension);
                ok = EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, extension) == GIF_OK;
            }
            int bits = 1;
            while ((1 << bits) < int(f.palette.size())) ++bits;
            std::vector<GifColorType> colors;
            for (const Rgb& c : f.palette) colors.push_back(GifColorType{c.r, c.g, c.b});
            ColorMapObject* map = GifMakeMapObject(int(colors.size()), colors.data());
            ok = ok && map != nullptr && EGifPutImageDesc(gif, 0, 0, f.width, f.height, false, map) == GIF_OK;
            GifFreeMapObject(map);
            for (int32_t y = 0; ok && y < f.height; ++y)
                ok = EGifPutLine(gif,
                                 const_cast<GifPixelType*>(f.indices.data() + size_t(y) * size_t(f.width)),
                                 f.width) == GIF_OK;
        }
        if (!ok) error = gif->Error;
        int closeError = 0;
        bool closed = EGifCloseFile(gif, &closeError) == GIF_OK;
        closed &= std::ferror(out) == 0;
        closed &= std::fclose(out) == 0;
        if (!closed && writeRefusal == 0) writeRefusal = errno;
        const std::string refused = refusedWriteReason(writeRefusal);
        if ((!ok || !closed) && !refused.empty())
            cannotWrite(file_, "cannot write the GIF file: " + refused + ".");
        if (!ok || !closed)
            cannotWrite(file_, std::string("cannot write the GIF file: ") +
                                   GifErrorString(ok ? closeError : error) + ".");
    }

   private:
    std::filesystem::path file_;
    std::vector<Frame> frames_;
};

}  // namespace

std::unique_ptr<PageReader> openGifReader(const std::filesystem::path& file, uint64_t maxPixels) {
    return std::make_unique<GifReader>(file, maxPixels);
}

std::unique_ptr<PageWriter> openGifWriter(const std::filesystem::path& file) {
    return std::make_unique<GifWriter>(file);
}

}  // namespace pcxhost::detail
