// GIF through giflib: every frame a page, shown as it would be over the
// frames before it (disposal and transparency honoured, what stays
// transparent laid over white); written one full frame per page, each with
// its own colour table, restored to the background after it.
//
// The frames are composed as ImageMagick's -coalesce, libvips and Pillow
// compose them where they agree; where they do not, as two of the three, or
// where all three differ as the one named:
// - the canvas is the logical screen, grown to hold the first frame where
//   that frame reaches past it (libvips and Pillow; ImageMagick cuts it);
//   later frames are cut at the canvas's borders;
// - before the first frame the canvas is the background colour (the global
//   table's entry at the screen's background index) when the first frame has
//   no transparent colour, else transparent; transparent too when the file
//   has no global table or the index is past its end (ImageMagick; Pillow
//   takes index 0's colour whatever the background index, so agrees for the
//   usual background of 0; libvips starts from black);
// - a frame disposed to the background leaves the background colour where
//   it has no transparent colour and transparent where it has one (libvips;
//   Pillow gives the colour in the first case, ImageMagick transparent in the
//   second);
// - a frame disposed to the previous leaves the canvas as it was before it,
//   the first frame's the canvas before any frame (ImageMagick and libvips;
//   Pillow keeps the first frame);
// - a frame with no colour table, nor a global one, reads its indices as
//   grey levels, index i as (i, i, i) (Pillow; ImageMagick and
//   GraphicsMagick give black for every index, libvips black and white for
//   0 and 1 and black after them).
//
// Opening a file walks its records once without decoding a pixel (the LZW
// data of each frame skipped block by block), for the page count and what
// describe tells. Pages are then composed frame after frame on one canvas
// that the reader keeps: reading the pages in order decodes every frame
// once, and a page costs only the frames up to it. Rows are decoded one at a
// time into the canvas, which grows as rows arrive, so memory follows the
// data the file holds, never a frame's or the screen's claimed size.
#include <gif_lib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "ImageFilesInternal.h"
#include "PageFilesInternal.h"

namespace pcxhost::detail {
namespace {

// A sentence for any giflib error code: GifErrorString has none for some
// (0 among them, which giflib leaves when it fails without saying why).
std::string gifErrorText(int code) {
    const char* text = GifErrorString(code);
    if (text != nullptr && *text != 0) return text;
    return code == 0 ? "giflib gave no reason" : "giflib error " + std::to_string(code);
}

// giflib keeps this object's address in UserData, so it has to live until DGifSlurp is done.
// position never passes the end of data, which keeps the subtraction in readMemory from wrapping
// around.
struct MemoryInput {
    const std::vector<uint8_t>* data;
    size_t position = 0;
};

int readMemory(GifFileType* gif, GifByteType* buffer, int size) {
    auto* in = static_cast<MemoryInput*>(gif->UserData);
    if (size <= 0) return 0;
    const size_t n = std::min(size_t(size), in->data->size() - in->position);
    if (n == 0) return 0;  // an empty file's data() may be null
    std::memcpy(buffer, in->data->data() + in->position, n);
    in->position += n;
    return int(n);
}

// The file a GIF is written to, and the reason of the first write that failed.
struct FileOutput {
    std::FILE* file;
    int error = 0;
};

int writeFile(GifFileType* gif, const GifByteType* data, int size) {
    auto* out = static_cast<FileOutput*>(gif->UserData);
    const size_t n = std::fwrite(data, 1, size_t(size), out->file);
    if (n != size_t(size) && out->error == 0) out->error = errno != 0 ? errno : EIO;
    return int(n);
}

// What a frame's records say, before its pixels are decoded.
struct FrameFacts {
    int32_t bitsPerPixel = 8;  // of the colour table it uses; 8 when there is none
    bool hasTable = true;      // false when neither the frame nor the file has a colour table
    int32_t left = 0, top = 0, width = 0, height = 0;
    GraphicsControlBlock control{DISPOSAL_UNSPECIFIED, false, 0, NO_TRANSPARENT_COLOR};
};

// The colours of a frame that neither has a colour table nor finds one in
// the file: index i is the grey (i, i, i), as Pillow reads it.
const ColorMapObject* greyLevels() {
    static const std::vector<GifColorType> levels = [] {
        std::vector<GifColorType> c(256);
        for (int i = 0; i < 256; ++i)
            c[size_t(i)] = GifColorType{GifByteType(i), GifByteType(i), GifByteType(i)};
        return c;
    }();
    static const ColorMapObject map{256, 8, false, const_cast<GifColorType*>(levels.data())};
    return &map;
}

// Sets count RGB pixels from p on to the colour c.
void fillRgb(uint8_t* p, size_t count, Rgb c) {
    if (c == Rgb{255, 255, 255}) {
        std::memset(p, 255, 3 * count);
        return;
    }
    for (size_t i = 0; i < count; ++i, p += 3) p[0] = c.r, p[1] = c.g, p[2] = c.b;
}

class GifReader : public PageReader {
   public:
    GifReader(std::filesystem::path file, uint64_t maxPixels)
        : file_(std::move(file)), maxPixels_(maxPixels), data_(readWholeFile(file_)) {
        MemoryInput input{&data_};
        int error = 0;
        GifFileType* gif = DGifOpen(&input, readMemory, &error);
        if (gif == nullptr)
            badPicture(file_, withReason("not a readable GIF file", gifErrorText(error), file_));
        std::string damage;
        try {
            damage = scan(gif);
        } catch (...) {
            DGifCloseFile(gif, &error);
            throw;
        }
        DGifCloseFile(gif, &error);
        if (!damage.empty()) badPicture(file_, damage);
    }
    ~GifReader() override { closeDecoder(); }
    FileFormat format() const override { return FileFormat::Gif; }
    int32_t pageCount() const override { return int32_t(frames_.size()); }
    PageFacts describe(int32_t page) override {
        PageFacts facts;
        facts.width = width_;
        facts.height = height_;
        const FrameFacts& frame = frames_[index(page)];
        facts.bitsPerPixel = frame.bitsPerPixel;
        facts.compression = frame.hasTable ? "LZW" : "LZW, no colour table: indices read as grey levels";
        return facts;
    }
    Picture read(int32_t page) override {
        const size_t wanted = index(page);
        checkPictureSize(file_, uint64_t(width_), uint64_t(height_), maxPixels_);
        // Page `wanted` shows once its frame is drawn (the same page again
        // needs nothing more); an earlier page starts over from the top.
        if (decoder_ == nullptr || composed_ > wanted + 1) restart();
        try {
            while (composed_ <= wanted) composeNext(composed_ == wanted);
        } catch (...) {
            closeDecoder();
            throw;
        }
        if (!indices_.pixels.empty()) return indices_;
        // The canvas in RGB, white where nothing was drawn.
        Picture picture;
        picture.width = width_;
        picture.height = height_;
        picture.kind = PixelKind::Rgb;
        picture.sourceDepth = 8;
        picture.pixels.reserve(canvas_.rowBytes() * size_t(height_));
        picture.pixels = canvas_.pixels;
        const size_t held = picture.pixels.size();
        picture.pixels.resize(canvas_.rowBytes() * size_t(height_));
        fillRgb(picture.pixels.data() + held, (picture.pixels.size() - held) / 3, start_);
        return picture;
    }

   private:
    // The frames' facts, or what is wrong with the file's records.
    std::string scan(GifFileType* gif) {
        width_ = gif->SWidth;
        height_ = gif->SHeight;
        // The background colour, when the file's global table holds it.
        const ColorMapObject* global = gif->SColorMap;
        const bool haveBackground = global != nullptr && gif->SBackGroundColor < global->ColorCount;
        if (haveBackground) {
            const GifColorType c = global->Colors[gif->SBackGroundColor];
            background_ = Rgb{c.Red, c.Green, c.Blue};
        }
        // The first graphic control extension since the last frame is the
        // next frame's; one of another length than 4 gives the defaults.
        GraphicsControlBlock control{DISPOSAL_UNSPECIFIED, false, 0, NO_TRANSPARENT_COLOR};
        bool haveControl = false;
        for (;;) {
            GifRecordType type = UNDEFINED_RECORD_TYPE;
            if (DGifGetRecordType(gif, &type) != GIF_OK) return damaged(gif);
            if (type == TERMINATE_RECORD_TYPE) break;
            if (type == EXTENSION_RECORD_TYPE) {
                int code = 0;
                GifByteType* block = nullptr;
                if (DGifGetExtension(gif, &code, &block) != GIF_OK) return damaged(gif);
                if (code == GRAPHICS_EXT_FUNC_CODE && block != nullptr && !haveControl) {
                    haveControl = true;
                    DGifExtensionToGCB(block[0], block + 1, &control);
                }
                while (block != nullptr)
                    if (DGifGetExtensionNext(gif, &block) != GIF_OK) return damaged(gif);
            } else if (type == IMAGE_DESC_RECORD_TYPE) {
                if (DGifGetImageDesc(gif) != GIF_OK) return damaged(gif);
                const GifImageDesc& desc = gif->Image;
                if (desc.Width <= 0 || desc.Height <= 0)
                    return "the GIF file is damaged: a frame has no pixels.";
                const ColorMapObject* map = desc.ColorMap != nullptr ? desc.ColorMap : gif->SColorMap;
                FrameFacts facts;
                facts.bitsPerPixel = map != nullptr ? map->BitsPerPixel : 8;
                facts.hasTable = map != nullptr;
                if (frames_.empty()) {
                    // The canvas holds the whole first frame; what it leaves
                    // shows the background unless the frame is transparent.
                    width_ = std::max(width_, desc.Left + desc.Width);
                    height_ = std::max(height_, desc.Top + desc.Height);
                    if (haveBackground && control.TransparentColor == NO_TRANSPARENT_COLOR)
                        start_ = background_;
                }
                facts.left = desc.Left, facts.top = desc.Top, facts.width = desc.Width,
                facts.height = desc.Height;
                facts.control = control;
                frames_.push_back(facts);
                control = GraphicsControlBlock{DISPOSAL_UNSPECIFIED, false, 0, NO_TRANSPARENT_COLOR};
                haveControl = false;
                int codeSize = 0;
                GifByteType* block = nullptr;
                if (DGifGetCode(gif, &codeSize, &block) != GIF_OK) return damaged(gif);
                while (block != nullptr)
                    if (DGifGetCodeNext(gif, &block) != GIF_OK) return damaged(gif);
            }
        }
        if (frames_.empty()) return "the GIF file holds no frame.";
        return {};
    }
    // What giflib's failure says; a read that failed at the end of the file is
    // data that ends early.
    static std::string damaged(GifFileType* gif) {
        const auto* in = static_cast<const MemoryInput*>(gif->UserData);
        if ((gif->Error == D_GIF_ERR_READ_FAILED || gif->Error == 0) && in->position >= in->data->size())
            return "the GIF file is damaged: its data ends early.";
        return withReason("the GIF file is damaged", gifErrorText(gif->Error));
    }

    void closeDecoder() {
        if (decoder_ == nullptr) return;
        int error = 0;
        DGifCloseFile(decoder_, &error);
        decoder_ = nullptr;
    }
    // A fresh decoder at the first frame, and a canvas that nothing was drawn on.
    void restart() {
        closeDecoder();
        input_ = MemoryInput{&data_};
        int error = 0;
        decoder_ = DGifOpen(&input_, readMemory, &error);
        if (decoder_ == nullptr)
            badPicture(file_, withReason("not a readable GIF file", gifErrorText(error), file_));
        composed_ = 0;
        canvas_ = Picture{};
        canvas_.width = width_;
        canvas_.height = height_;
        canvas_.kind = PixelKind::Rgb;
        indices_ = Picture{};
        saved_.clear();
        savedRows_.clear();
    }
    // Rows 0 .. rows-1 of the canvas held, those new as the canvas starts.
    void growCanvas(int32_t rows) {
        const size_t before = canvas_.pixels.size();
        canvas_.growRows(rows);
        fillRgb(canvas_.pixels.data() + before, (canvas_.pixels.size() - before) / 3, start_);
    }
    int32_t canvasRows() const { return int32_t(canvas_.pixels.size() / canvas_.rowBytes()); }

    // What the frame last drawn leaves for the next: the background or the
    // canvas as it was before it.
    void dispose() {
        const FrameFacts& f = frames_[composed_ - 1];
        const int32_t x0 = std::clamp(f.left, 0, width_), x1 = std::clamp(f.left + f.width, 0, width_);
        if (f.control.DisposalMode == DISPOSE_BACKGROUND) {
            const int32_t y0 = std::clamp(f.top, 0, canvasRows()),
                          y1 = std::clamp(f.top + f.height, 0, canvasRows());
            const Rgb fill = f.control.TransparentColor == NO_TRANSPARENT_COLOR ? background_ : WHITE;
            for (int32_t y = y0; y < y1 && x0 < x1; ++y)
                fillRgb(canvas_.row(y) + 3 * size_t(x0), size_t(x1 - x0), fill);
        } else if (f.control.DisposalMode == DISPOSE_PREVIOUS) {
            const size_t bytes = 3 * size_t(x1 - x0);
            for (size_t i = 0; i < savedRows_.size(); ++i)
                std::memcpy(canvas_.row(savedRows_[i]) + 3 * size_t(x0), saved_.data() + i * bytes, bytes);
        }
        saved_.clear();
        savedRows_.clear();
    }

    // Decodes the next frame onto the canvas, row by row; with keep, also
    // its indices when it is a page of its own (it covers the screen and has
    // no transparent colour).
    void composeNext(bool keep) {
        if (composed_ > 0) dispose();
        indices_ = Picture{};
        GifFileType* gif = decoder_;
        for (;;) {
            GifRecordType type = UNDEFINED_RECORD_TYPE;
            if (DGifGetRecordType(gif, &type) != GIF_OK) badPicture(file_, damaged(gif));
            if (type == IMAGE_DESC_RECORD_TYPE) break;
            if (type == TERMINATE_RECORD_TYPE)
                badPicture(file_, "the GIF file is damaged: a frame is missing.");
            if (type == EXTENSION_RECORD_TYPE) {
                int code = 0;
                GifByteType* block = nullptr;
                if (DGifGetExtension(gif, &code, &block) != GIF_OK) badPicture(file_, damaged(gif));
                while (block != nullptr)
                    if (DGifGetExtensionNext(gif, &block) != GIF_OK) badPicture(file_, damaged(gif));
            }
        }
        if (DGifGetImageDesc(gif) != GIF_OK) badPicture(file_, damaged(gif));
        const GifImageDesc desc = gif->Image;
        const ColorMapObject* map = desc.ColorMap != nullptr ? desc.ColorMap : gif->SColorMap;
        if (map == nullptr) map = greyLevels();
        checkPictureSize(file_, uint64_t(std::max(desc.Width, 0)), uint64_t(std::max(desc.Height, 0)),
                         maxPixels_);
        const GraphicsControlBlock control = frames_[composed_].control;
        const int transparent = control.TransparentColor;
        std::vector<GifColorType> colors(256, GifColorType{0, 0, 0});
        std::copy_n(map->Colors, std::clamp(map->ColorCount, 0, 256), colors.begin());
        const bool own = keep && transparent == NO_TRANSPARENT_COLOR && desc.Left == 0 && desc.Top == 0 &&
                         desc.Width == width_ && desc.Height == height_;
        if (own) {
            indices_.width = width_;
            indices_.height = height_;
            indices_.kind = PixelKind::Indexed;
            indices_.sourceDepth = map->BitsPerPixel;
            for (int i = 0; i < map->ColorCount; ++i)
                indices_.palette.push_back(
                    Rgb{map->Colors[i].Red, map->Colors[i].Green, map->Colors[i].Blue});
        }
        const int32_t x0 = std::clamp(desc.Left, 0, width_),
                      x1 = std::clamp(desc.Left + desc.Width, 0, width_);
        const bool save = control.DisposalMode == DISPOSE_PREVIOUS;
        std::vector<GifPixelType> line(size_t(desc.Width));
        static constexpr int32_t interlacedStart[] = {0, 4, 2, 1}, interlacedStep[] = {8, 8, 4, 2};
        const int passes = desc.Interlace ? 4 : 1;
        for (int pass = 0; pass < passes; ++pass) {
            const int32_t start = desc.Interlace ? interlacedStart[pass] : 0;
            const int32_t step = desc.Interlace ? interlacedStep[pass] : 1;
            for (int32_t y = start; y < desc.Height; y += step) {
                if (DGifGetLine(gif, line.data(), desc.Width) != GIF_OK) badPicture(file_, damaged(gif));
                const int32_t cy = desc.Top + y;
                if (cy < 0 || cy >= height_ || x0 >= x1) continue;
                if (cy >= canvasRows()) growCanvas(cy + 1);
                uint8_t* row = canvas_.row(cy);
                if (save) {
                    saved_.insert(saved_.end(), row + 3 * size_t(x0), row + 3 * size_t(x1));
                    savedRows_.push_back(cy);
                }
                for (int32_t cx = x0; cx < x1; ++cx) {
                    const int v = line[size_t(cx - desc.Left)];
                    if (v == transparent) continue;
                    const GifColorType c = v < map->ColorCount ? colors[size_t(v)] : GifColorType{0, 0, 0};
                    uint8_t* p = row + 3 * size_t(cx);
                    p[0] = c.Red, p[1] = c.Green, p[2] = c.Blue;
                }
                if (own) {
                    if (y >= int32_t(indices_.pixels.size() / size_t(width_))) indices_.growRows(y + 1);
                    uint8_t* out = indices_.row(y);
                    for (int32_t x = 0; x < width_; ++x)
                        out[x] = line[size_t(x)] < map->ColorCount ? line[size_t(x)] : 0;
                }
            }
        }
        ++composed_;
    }

    size_t index(int32_t page) const {
        if (page < 1 || size_t(page) > frames_.size()) badPicture(file_, "the GIF file has no such frame.");
        return size_t(page - 1);
    }
    std::filesystem::path file_;
    uint64_t maxPixels_;
    std::vector<uint8_t> data_;
    static constexpr Rgb WHITE{255, 255, 255};
    int32_t width_ = 0, height_ = 0;
    Rgb background_ = WHITE;  // the global table's colour at the background index; white without one
    Rgb start_ = WHITE;       // the canvas before the first frame
    std::vector<FrameFacts> frames_;
    // The frames composed so far, on the canvas (rows past those held are white).
    GifFileType* decoder_ = nullptr;
    MemoryInput input_{&data_};
    size_t composed_ = 0;
    Picture canvas_;
    Picture indices_;             // the last frame's own indices when it is a page of its own
    std::vector<uint8_t> saved_;  // the canvas under the last frame, for its disposal to the previous
    std::vector<int32_t> savedRows_;
};

// One page waiting for finish: an index byte per pixel, rows one after another without padding.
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
        FileOutput output{out};
        GifFileType* gif = EGifOpen(&output, writeFile, &error);
        if (gif == nullptr) {
            std::fclose(out);
            cannotWrite(file_, withReason("cannot create the GIF file", gifErrorText(error), file_));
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
        // giflib writes the trailer without looking whether it went: the
        // stream and its closing tell.
        int closeError = 0;
        const bool closed = EGifCloseFile(gif, &closeError) == GIF_OK;
        if (std::fflush(out) != 0 && output.error == 0) output.error = errno != 0 ? errno : EIO;
        if (std::ferror(out) != 0 && output.error == 0) output.error = EIO;
        if (std::fclose(out) != 0 && output.error == 0) output.error = errno != 0 ? errno : EIO;
        if (output.error != 0) {
            errno = output.error;
            cannotWrite(file_, "cannot write the GIF file: " + systemError() + ".");
        }
        if (!ok || !closed)
            cannotWrite(
                file_, withReason("cannot write the GIF file", gifErrorText(ok ? closeError : error), file_));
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
