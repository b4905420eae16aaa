#include "Host.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_set>

#include "DepthConversion.h"
#include "ResultCodes.h"
#include "kernel_control.h"

namespace pcxhost {
namespace {

// ---------------------------------------------------------------------------
// Bitmaps: a descriptor and its pixel storage. The kernel may free a bitmap
// on a failed load; its hook releases the storage of the host's bitmap.

class HostBitmap;

struct BitmapRegistry {
    std::mutex lock;
    std::unordered_set<HostBitmap*> live;
};

BitmapRegistry& registry() {
    static BitmapRegistry instance;
    return instance;
}

class HostBitmap {
   public:
    HostBitmap() {
        std::memset(&descriptor, 0, sizeof descriptor);
        installHook();
        std::lock_guard<std::mutex> guard(registry().lock);
        registry().live.insert(this);
    }
    ~HostBitmap() {
        {
            std::lock_guard<std::mutex> guard(registry().lock);
            registry().live.erase(this);
        }
        kernelForgetBitmap(&descriptor);
    }
    HostBitmap(const HostBitmap&) = delete;
    HostBitmap& operator=(const HostBitmap&) = delete;

    // Sets the shape and sizes the storage (rows padded to 4 bytes).
    void shape(int32_t width, int32_t height, int32_t bitsPerPixel, bool withStorage) {
        descriptor.width = width;
        descriptor.height = height;
        descriptor.bitsPerPixel = bitsPerPixel;
        descriptor.bytesPerLine = RowLayout{width, bitsPerPixel, {}}.strideBytes();
        descriptor.rowOrigin = ROW_ORIGIN_TOP;
        descriptor.colorOrder = 0;
        if (withStorage) pixels.assign(size_t(descriptor.bytesPerLine) * size_t(std::max(height, 0)), 0);
    }

    std::vector<PaletteEntry> kernelPalette() const {
        PaletteEntry entries[256];
        int32_t count = kernelGetPalette(&descriptor, entries, 256);
        if (count <= 0) return {};
        return std::vector<PaletteEntry>(entries, entries + std::min(count, 256));
    }

    BitmapDescriptor descriptor;
    std::vector<uint8_t> pixels;
    bool freedByKernel = false;

   private:
    static void onFreeBitmap(BitmapDescriptor* bitmap, void*) {
        std::lock_guard<std::mutex> guard(registry().lock);
        for (HostBitmap* owner : registry().live) {
            if (&owner->descriptor != bitmap) continue;
            owner->pixels.clear();
            owner->pixels.shrink_to_fit();
            owner->freedByKernel = true;
        }
    }
    static void installHook() {
        static std::once_flag once;
        std::call_once(once, [] { kernelSetFreeBitmapHook(&HostBitmap::onFreeBitmap, nullptr); });
    }
};

std::vector<Rgb> toRgbPalette(const std::vector<PaletteEntry>& entries) {
    std::vector<Rgb> palette;
    for (const PaletteEntry& e : entries) palette.push_back(Rgb{e.red, e.green, e.blue});
    return palette;
}

std::vector<Rgb> greyRamp(int32_t bitsPerPixel) {
    std::vector<Rgb> ramp;
    const int n = 1 << bitsPerPixel;
    for (int i = 0; i < n; ++i) {
        uint8_t v = uint8_t(255 * i / (n - 1));
        ramp.push_back(Rgb{v, v, v});
    }
    return ramp;
}

std::string narrow(const uint16_t* text, size_t capacity) {
    std::string out;
    for (size_t i = 0; i < capacity && text[i] != 0; ++i) out += text[i] < 128 ? char(text[i]) : '?';
    return out;
}

// ---------------------------------------------------------------------------
// Loading

struct LoadContext {
    const PageInfo* page;
    RowSink* sink;
    HostBitmap* bitmap;
    RowLayout layout;
    int32_t nextRow = 0;
    std::exception_ptr error;
};

ResultCode onRow(uint64_t hostLoadContext, BitmapDescriptor*, uint8_t* row, uint32_t flags, int32_t rowIndex,
                 int32_t rowCount, uint64_t) {
    auto* context = reinterpret_cast<LoadContext*>(hostLoadContext);
    try {
        if (flags & ROW_FLAG_FIRST) {
            // The filter has handed the bitmap its palette by now.
            context->layout.width = context->page->width;
            context->layout.bitsPerPixel = context->page->bitsPerPixel;
            if (context->layout.bitsPerPixel <= 8) {
                context->layout.palette = toRgbPalette(context->bitmap->kernelPalette());
                if (context->layout.palette.empty())
                    context->layout.palette = greyRamp(context->layout.bitsPerPixel);
            }
            context->sink->begin(*context->page, context->layout);
        }
        if (rowIndex != context->nextRow || rowCount != 1)
            throw HostError(HOST_CALLBACK_FAILED, {}, 0,
                            "the filter delivered row " + std::to_string(rowIndex) + " where row " +
                                std::to_string(context->nextRow) + " was due.");
        context->sink->row(rowIndex, row);
        ++context->nextRow;
        return RESULT_OK;
    } catch (...) {
        context->error = std::current_exception();
        return HOST_CALLBACK_FAILED;
    }
}

// Collects a page into a picture: one index per pixel up to 8 bits, RGB at 24.
class PictureSink : public RowSink {
   public:
    explicit PictureSink(Picture& picture) : picture_(picture) {}
    void begin(const PageInfo& page, const RowLayout& layout) override {
        picture_.width = page.width;
        picture_.height = page.height;
        picture_.kind = layout.bitsPerPixel == 24 ? PixelKind::Rgb : PixelKind::Indexed;
        picture_.palette = layout.palette;
        picture_.sourceDepth = page.bitsPerPixel;
        picture_.xDpi = page.xDpi;
        picture_.yDpi = page.yDpi;
        picture_.allocate();
        bitsPerPixel_ = layout.bitsPerPixel;
    }
    void row(int32_t y, const uint8_t* pixels) override {
        if (bitsPerPixel_ == 24)
            std::memcpy(picture_.row(y), pixels, picture_.rowBytes());
        else
            unpackIndices(pixels, picture_.width, bitsPerPixel_, picture_.row(y));
    }

   private:
    Picture& picture_;
    int32_t bitsPerPixel_ = 0;
};

// ---------------------------------------------------------------------------
// Saving. releaseBitmap and describeFile carry no host value, so the save in
// progress on this thread is found through a thread-local pointer.

struct SaveContext {
    const FilterLibrary* filter;
    PictureRows* rows;
    const Picture* picture;         // the rows' shape
    const PictureSummary* summary;  // null when the depth needs none
    bool dither;
    HostBitmap prepared;
    std::unique_ptr<DepthConverter> converter;
    std::vector<uint8_t> rowBuffer;
    std::vector<uint8_t> paletteBlock;
    std::exception_ptr error;
    int32_t releaseCalls = 0;
};

thread_local SaveContext* currentSave = nullptr;

constexpr size_t PALETTE_BLOCK_OFFSET = 8;

ResultCode onDescribeFile(const PcxPathChar* fileName, FileInfo* info, int32_t, int32_t, uint64_t) {
    SaveContext* context = currentSave;
    if (context == nullptr) return HOST_CALLBACK_FAILED;
    KernelHandle handle = kernelOpen(fileName, KERNEL_MODE_READ, KERNEL_PERMISSION_READ);
    if (handle == KERNEL_INVALID_HANDLE) return RESULT_OPEN_FAILED;
    FileOptions options;
    std::memset(&options, 0, sizeof options);
    options.pageNumber = 1;
    InfoRequest request;
    std::memset(&request, 0, sizeof request);
    request.fileHandle = handle;
    request.info = info;
    request.options = &options;
    ResultCode result = context->filter->info(&request);
    kernelClose(handle);
    return result;
}

ResultCode onPrepareBitmap(BitmapDescriptor*, BitmapDescriptor** prepared, int32_t target, uint32_t*,
                           uint8_t** rowBuffer, int32_t, uint64_t callbackArg1, uint64_t,
                           uint8_t** paletteBlock) {
    auto* context = reinterpret_cast<SaveContext*>(callbackArg1);
    try {
        const Picture& picture = *context->picture;
        context->converter =
            std::make_unique<DepthConverter>(*context->rows, context->summary, target, context->dither);
        HostBitmap& bitmap = context->prepared;
        bitmap.shape(picture.width, picture.height, target, false);
        bitmap.descriptor.xResolution = picture.xDpi;
        bitmap.descriptor.yResolution = picture.yDpi;
        const std::vector<Rgb>& palette = context->converter->palette();
        bitmap.descriptor.paletteSize = int32_t(palette.size());

        // Room for the stored row, for the even line the filter encodes, and
        // for three bytes a pixel; the bytes past the pixels stay zero.
        size_t even = (RowLayout{picture.width, target, {}}.packedBytes() + 1) & ~size_t(1);
        size_t bytes =
            std::max({size_t(bitmap.descriptor.bytesPerLine), even, size_t(picture.width) * 3}) + 8;
        context->rowBuffer.assign(bytes, 0);

        context->paletteBlock.assign(PALETTE_BLOCK_OFFSET + 256 * sizeof(PaletteEntry), 0);
        auto* entries = reinterpret_cast<PaletteEntry*>(context->paletteBlock.data() + PALETTE_BLOCK_OFFSET);
        for (size_t i = 0; i < palette.size() && i < 256; ++i)
            entries[i] = PaletteEntry{palette[i].b, palette[i].g, palette[i].r, 0};

        *prepared = &bitmap.descriptor;
        *rowBuffer = context->rowBuffer.data();
        *paletteBlock = context->paletteBlock.data();
        return RESULT_OK;
    } catch (...) {
        context->error = std::current_exception();
        return HOST_CALLBACK_FAILED;
    }
}

ResultCode onGetRow(BitmapDescriptor*, BitmapDescriptor*, uint8_t* rowBuffer, int32_t rowIndex, int32_t,
                    uint32_t, uint64_t callbackArg1, uint64_t, uint8_t*) {
    auto* context = reinterpret_cast<SaveContext*>(callbackArg1);
    try {
        if (rowIndex < 0 || rowIndex >= context->picture->height || rowBuffer != context->rowBuffer.data())
            throw HostError(
                HOST_CALLBACK_FAILED, {}, 0,
                "the filter asked for row " + std::to_string(rowIndex) + ", which the picture lacks.");
        context->converter->row(rowIndex, rowBuffer);
        return RESULT_OK;
    } catch (...) {
        context->error = std::current_exception();
        return HOST_CALLBACK_FAILED;
    }
}

ResultCode onReleaseBitmap(BitmapDescriptor*, BitmapDescriptor** prepared, uint32_t*, uint8_t** rowBuffer,
                           uint8_t** paletteBlock) {
    SaveContext* context = currentSave;
    if (context != nullptr) {
        ++context->releaseCalls;
        context->converter.reset();
        context->rowBuffer = {};
        context->paletteBlock = {};
    }
    if (prepared != nullptr) *prepared = nullptr;
    if (rowBuffer != nullptr) *rowBuffer = nullptr;
    if (paletteBlock != nullptr) *paletteBlock = nullptr;
    return RESULT_OK;
}

class CurrentSave {
   public:
    explicit CurrentSave(SaveContext* context) : previous_(currentSave) { currentSave = context; }
    ~CurrentSave() { currentSave = previous_; }

   private:
    SaveContext* previous_;
};

}  // namespace

PcxHost::PcxHost(const FilterLibrary& filter, HostOptions options) : filter_(filter), options_(options) {}

PageInfo PcxHost::describe(const std::filesystem::path& file, int32_t page) const {
    if (page < 1) throw HostError(RESULT_PAGE_OUT_OF_RANGE, file, page, "page numbers start at 1.");
    KernelHandle handle = kernelOpen(file.c_str(), KERNEL_MODE_READ, KERNEL_PERMISSION_READ);
    if (handle == KERNEL_INVALID_HANDLE) throw HostError(RESULT_OPEN_FAILED, file, 0);
    try {
        PageInfo described = describeOpen(handle, file, page);
        kernelClose(handle);
        return described;
    } catch (...) {
        kernelClose(handle);
        throw;
    }
}

// fltInfo on a file the caller opened and keeps.
PageInfo PcxHost::describeOpen(int64_t handle, const std::filesystem::path& file, int32_t page) const {
    FileInfo info;
    std::memset(&info, 0, sizeof info);
    info.structSize = FILE_INFO_SIZE;
    FileOptions options;
    std::memset(&options, 0, sizeof options);
    options.pageNumber = page;
    InfoRequest request;
    std::memset(&request, 0, sizeof request);
    request.fileHandle = handle;
    request.info = &info;
    request.options = &options;
    ResultCode result = filter_.info(&request);
    if (result != RESULT_OK) throw HostError(result, file, page);
    if (info.pageNumber != page)
        throw HostError(
            RESULT_PAGE_OUT_OF_RANGE, file, page,
            "the file has " + std::to_string(info.pageCount) + (info.pageCount == 1 ? " page." : " pages."));
    PageInfo out;
    out.pageNumber = info.pageNumber;
    out.pageCount = info.pageCount;
    out.width = info.width;
    out.height = info.height;
    out.bitsPerPixel = info.bitsPerPixel;
    out.xDpi = info.xResolution;
    out.yDpi = info.yResolution;
    out.imageSize = info.imageSize;
    out.compression = narrow(info.compression, 20);
    return out;
}

std::vector<PageInfo> PcxHost::describeAll(const std::filesystem::path& file) const {
    // One handle for every page, so that a file of many pages is opened once.
    KernelHandle handle = kernelOpen(file.c_str(), KERNEL_MODE_READ, KERNEL_PERMISSION_READ);
    if (handle == KERNEL_INVALID_HANDLE) throw HostError(RESULT_OPEN_FAILED, file, 0);
    try {
        std::vector<PageInfo> pages{describeOpen(handle, file, 1)};
        for (int32_t page = 2; page <= pages.front().pageCount; ++page)
            pages.push_back(describeOpen(handle, file, page));
        kernelClose(handle);
        return pages;
    } catch (...) {
        kernelClose(handle);
        throw;
    }
}

void PcxHost::checkPageSize(const std::filesystem::path& file, int32_t page, int64_t width,
                            int64_t height) const {
    if (width <= 0 || height <= 0)
        throw HostError(HOST_EMPTY_PAGE, file, page,
                        "the page's header gives it " + std::to_string(width) + " x " +
                            std::to_string(height) + " pixels, so there is nothing to show.");
    if (uint64_t(width) * uint64_t(height) > options_.maxPixels)
        throw HostError(HOST_PIXEL_LIMIT, file, page,
                        "the page claims " + std::to_string(width) + " x " + std::to_string(height) +
                            " pixels, more than the limit of " + std::to_string(options_.maxPixels) +
                            "; --max-pixels raises it.");
}

void PcxHost::loadPage(const std::filesystem::path& file, int32_t page, RowSink& sink) const {
    const PageInfo info = describe(file, page);
    checkPageSize(file, page, info.width, info.height);

    HostBitmap bitmap;
    bitmap.shape(info.width, info.height, info.bitsPerPixel, false);
    LoadContext context{&info, &sink, &bitmap, {}, 0, nullptr};
    FileOptions options;
    std::memset(&options, 0, sizeof options);
    options.pageNumber = info.pageNumber;
    LoadRequest request;
    std::memset(&request, 0, sizeof request);
    request.fileName = file.c_str();
    request.bitmap = &bitmap.descriptor;
    request.rowCallback = &onRow;
    request.rowCallbackData = 0;
    request.readBufferSize = options_.readBufferSize;
    request.hostLoadContext = reinterpret_cast<uint64_t>(&context);
    request.options = &options;
    ResultCode result = filter_.load(&request);
    if (context.error) {
        try {
            std::rethrow_exception(context.error);
        } catch (const HostError& error) {
            throw HostError(error.code(), error.file().empty() ? file : error.file(),
                            error.page() > 0 ? error.page() : page, error.detail());
        } catch (const PictureError& error) {
            throw HostError(error, page).withFile(error.file().empty() ? file : error.file());
        }
    }
    if (result != RESULT_OK) throw HostError(result, file, page);
    if (context.nextRow != info.height)
        throw HostError(HOST_CALLBACK_FAILED, file, page,
                        "the filter delivered " + std::to_string(context.nextRow) + " of " +
                            std::to_string(info.height) + " rows.");
    sink.end();
}

Picture PcxHost::loadPicture(const std::filesystem::path& file, int32_t page) const {
    Picture picture;
    PictureSink sink(picture);
    loadPage(file, page, sink);
    return picture;
}

int32_t PcxHost::savePage(const std::filesystem::path& file, const Picture& picture,
                          const SaveOptions& options) const {
    PictureInMemory rows(picture);
    return savePage(file, rows, options);
}

int32_t PcxHost::savePage(const std::filesystem::path& file, PictureRows& rows,
                          const SaveOptions& options) const {
    const Picture& picture = rows.shape();
    checkPageSize(file, 0, picture.width, picture.height);
    std::optional<PictureSummary> summary;
    int32_t depth = options.depth;
    if (depth == 0 && rows.onlyBlackAndWhite() && picture.sourceDepth == 1) {
        depth = 1;  // a PBM: no need to look at its pixels first
    } else if (depth == 0) {
        summary = summarize(rows);
        depth = naturalDepth(picture, *summary);
    }
    if (depth != 1 && depth != 4 && depth != 8 && depth != 24)
        throw HostError(
            RESULT_BAD_BITS_PER_PIXEL, file, 0,
            "pages are saved at 1, 4, 8 or 24 bits per pixel, not " + std::to_string(depth) + ".");

    std::error_code error;
    if (options.placement == Placement::NewDcx) {
        // In page mode the filter adds to a file that exists: make sure none does.
        std::filesystem::remove(file, error);
    } else if (options.placement != Placement::NewPcx && std::filesystem::exists(file, error) &&
               std::filesystem::file_size(file, error) > 0) {
        // A file the filter cannot describe would be created anew, losing its
        // pages: refuse it with the reason instead.
        describe(file, 1);
    }

    // The source bitmap, as the filter sees it: 24 bits for colour, else 8.
    HostBitmap source;
    source.shape(picture.width, picture.height, picture.kind == PixelKind::Rgb ? 24 : 8, false);
    source.descriptor.xResolution = picture.xDpi;
    source.descriptor.yResolution = picture.yDpi;

    SaveContext context;
    context.filter = &filter_;
    context.rows = &rows;
    context.picture = &picture;
    context.summary = summary ? &*summary : nullptr;
    context.dither = options.dither;

    FileOptions fileOptions;
    std::memset(&fileOptions, 0, sizeof fileOptions);
    SaveRequest request;
    std::memset(&request, 0, sizeof request);
    switch (options.placement) {
        case Placement::NewPcx: fileOptions.pageNumber = 1; break;
        case Placement::NewDcx:
        case Placement::Append:
            fileOptions.pageNumber = 1;
            request.flags = SAVE_FLAG_ADD_PAGE;
            break;
        case Placement::Insert:
            fileOptions.pageNumber = options.page;
            fileOptions.flags = PAGE_MODE_INSERT;
            break;
        case Placement::Replace:
            fileOptions.pageNumber = options.page;
            fileOptions.flags = PAGE_MODE_REPLACE;
            break;
    }
    request.fileName = file.c_str();
    request.bitmap = &source.descriptor;
    request.targetBitsPerPixel = depth;
    request.callbackArg1 = reinterpret_cast<uint64_t>(&context);
    request.options = &fileOptions;
    request.describeFile = &onDescribeFile;
    request.prepareBitmap = &onPrepareBitmap;
    request.releaseBitmap = &onReleaseBitmap;
    request.getRow = &onGetRow;

    ResultCode result;
    {
        CurrentSave current(&context);
        result = filter_.save(&request);
    }
    const int32_t page =
        options.placement == Placement::Insert || options.placement == Placement::Replace ? options.page : 0;
    if (context.error) {
        try {
            std::rethrow_exception(context.error);
        } catch (const HostError& error) {
            // An error of the picture read names the picture.
            throw HostError(error.code(), error.file().empty() ? file : error.file(), page, error.detail());
        }
    }
    if (result != RESULT_OK) throw HostError(result, file, page);
    return depth;
}

void PcxHost::deletePage(const std::filesystem::path& file, int32_t page) const {
    DeletePageRequest request;
    std::memset(&request, 0, sizeof request);
    request.fileName = file.c_str();
    request.pageNumber = page;
    ResultCode result = filter_.deletePage(&request);
    if (result != RESULT_OK) throw HostError(result, file, page);
}

}  // namespace pcxhost
