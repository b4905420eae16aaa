#include "Host.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_set>

#include "DepthConversion.h"
#include "DisplayName.h"
#include "FileReason.h"
#include "PageBytes.h"
#include "PcxStructure.h"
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
    const HostOptions* options;
    RowSink* sink;
    HostBitmap* bitmap;
    RowLayout layout;
    int32_t nextRow = 0;
    std::exception_ptr error;
    bool watchDataEnd = false;
    int32_t dataEndRow = 0;  // from 1: the row in whose making the page's data ran out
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
        if (context->watchDataEnd && context->dataEndRow == 0) {
            // A read that found the file at its end: this row wanted data the file lacks.
            KernelReadEnd readEnd;
            kernelGetReadEnd(&readEnd);
            if (readEnd.emptyReads > 0) context->dataEndRow = rowIndex + 1;
        }
        context->sink->row(rowIndex, row);
        ++context->nextRow;
        if (context->options->onRows)
            context->options->onRows(int64_t(context->nextRow) * context->page->width,
                                     int64_t(context->page->height) * context->page->width);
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

// Collects a page as it is delivered.
class PackedSink : public RowSink {
   public:
    explicit PackedSink(PackedPage& page) : page_(page) {}
    void begin(const PageInfo& info, const RowLayout& layout) override {
        page_.info = info;
        page_.layout = layout;
        page_.rows.assign(layout.packedBytes() * size_t(std::max(info.height, 0)), 0);
    }
    void row(int32_t y, const uint8_t* pixels) override {
        std::memcpy(page_.rows.data() + size_t(y) * page_.layout.packedBytes(), pixels,
                    page_.layout.packedBytes());
    }

   private:
    PackedPage& page_;
};

// ---------------------------------------------------------------------------
// Saving. releaseBitmap and describeFile carry no host value, so the save in
// progress on this thread is found through a thread-local pointer.

// The rows a save hands the filter, at the depth it asks for.
class SaveRows {
   public:
    virtual ~SaveRows() = default;
    virtual const std::vector<Rgb>& palette() const = 0;
    // Row y, packed (RowLayout::packedBytes bytes, the bits past the last pixel zero).
    virtual void row(int32_t y, uint8_t* out) = 0;
};

class ConvertedRows : public SaveRows {
   public:
    ConvertedRows(PictureRows& rows, const PictureSummary* summary, int32_t depth, bool dither)
        : converter_(rows, summary, depth, dither) {}
    const std::vector<Rgb>& palette() const override { return converter_.palette(); }
    void row(int32_t y, uint8_t* out) override { converter_.row(y, out); }

   private:
    DepthConverter converter_;
};

// A loaded page's rows at its own depth: copied, the bits past the last pixel cleared.
class CopiedRows : public SaveRows {
   public:
    CopiedRows(const PackedPage& page, std::vector<Rgb> palette)
        : page_(page), palette_(std::move(palette)) {}
    const std::vector<Rgb>& palette() const override { return palette_; }
    void row(int32_t y, uint8_t* out) override {
        const size_t bytes = page_.layout.packedBytes();
        std::memcpy(out, page_.row(y), bytes);
        const int32_t used = int32_t((int64_t(page_.layout.width) * page_.layout.bitsPerPixel) % 8);
        if (used != 0) out[bytes - 1] &= uint8_t(0xFF << (8 - used));
    }

   private:
    const PackedPage& page_;
    std::vector<Rgb> palette_;
};

// What a save writes: the picture's shape, and its rows at the depth the filter asks for.
struct SaveSource {
    int32_t width = 0, height = 0, xDpi = 0, yDpi = 0;
    bool rgb = false;  // 24-bit colour rather than indices
    std::function<std::unique_ptr<SaveRows>(int32_t depth)> rows;
};

struct SaveContext {
    const FilterLibrary* filter;
    const HostOptions* options;
    const SaveSource* source;
    HostBitmap prepared;
    std::unique_ptr<SaveRows> rows;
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
    // A DCX file whose page 1 cannot be described is still one: told so, the
    // filter keeps its directory instead of creating the file anew.
    DcxListing listing;
    if (result != RESULT_OK && readDcxListing(handle, &listing) && listing.dcx) {
        info->format = FILE_FORMAT_PCX;
        info->pageCount = int32_t(listing.offsets.size());
        result = RESULT_OK;
    }
    kernelClose(handle);
    return result;
}

ResultCode onPrepareBitmap(BitmapDescriptor*, BitmapDescriptor** prepared, int32_t target, uint32_t*,
                           uint8_t** rowBuffer, int32_t, uint64_t callbackArg1, uint64_t,
                           uint8_t** paletteBlock) {
    auto* context = reinterpret_cast<SaveContext*>(callbackArg1);
    try {
        const SaveSource& source = *context->source;
        context->rows = source.rows(target);
        HostBitmap& bitmap = context->prepared;
        bitmap.shape(source.width, source.height, target, false);
        bitmap.descriptor.xResolution = source.xDpi;
        bitmap.descriptor.yResolution = source.yDpi;
        const std::vector<Rgb>& palette = context->rows->palette();
        bitmap.descriptor.paletteSize = int32_t(palette.size());

        // Room for the stored row, for the even line the filter encodes, and
        // for three bytes a pixel; the bytes past the pixels stay zero.
        size_t even = (RowLayout{source.width, target, {}}.packedBytes() + 1) & ~size_t(1);
        size_t bytes = std::max({size_t(bitmap.descriptor.bytesPerLine), even, size_t(source.width) * 3}) + 8;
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
        if (rowIndex < 0 || rowIndex >= context->source->height || !context->rows ||
            rowBuffer != context->rowBuffer.data())
            throw HostError(
                HOST_CALLBACK_FAILED, {}, 0,
                "the filter asked for row " + std::to_string(rowIndex) + ", which the picture lacks.");
        context->rows->row(rowIndex, rowBuffer);
        if (context->options->onRows) {
            const int64_t width = context->source->width;
            context->options->onRows((int64_t(rowIndex) + 1) * width,
                                     int64_t(context->source->height) * width);
        }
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
        context->rows.reset();
        context->rowBuffer = {};
        context->paletteBlock = {};
    }
    if (prepared != nullptr) *prepared = nullptr;
    if (rowBuffer != nullptr) *rowBuffer = nullptr;
    if (paletteBlock != nullptr) *paletteBlock = nullptr;
    return RESULT_OK;
}

// The end of a file that a page-mode save is about to update, so that what a
// failed save leaves behind the last page can be cut off again: bytes there,
// unlisted, would be taken for the end of the last page (an 8-bit page looks
// for its palette at the file's end).
struct FileEnd {
    uintmax_t length = 0;
    DcxListing listing;
    bool grows = false;  // the directory needs more room than the first page leaves: the pages move
};

FileEnd fileEnd(uintmax_t length, DcxListing listing, Placement placement, int32_t page) {
    FileEnd end{length, std::move(listing), false};
    const std::vector<uint32_t>& offsets = end.listing.offsets;
    uint32_t first = 0;  // a plain file's contents become page 1, after the directory
    if (end.listing.dcx) {
        first = offsets.empty()
                    ? 8
                    : std::min(*std::min_element(offsets.begin(), offsets.end()), DCX_DIRECTORY_BYTES);
    }
    const bool replace = placement == Placement::Replace && page <= int64_t(offsets.size());
    end.grows = offsets.size() * 4 + (replace ? 8 : 12) > first;
    return end;
}

// After a failed save: back to the old length, or, where the pages moved to
// make room for the directory and are listed where they now lie, to the old
// length plus the distance they moved. A move cut short is left as it is.
void cutBack(const std::filesystem::path& file, const FileEnd& before) {
    DcxListing after;
    if (!readDcxListing(file, &after)) return;
    const std::vector<uint32_t>& was = before.listing.offsets;
    if (after.offsets.size() != was.size() || (before.listing.dcx && !after.dcx)) return;
    int64_t moved = -1;
    for (size_t i = 0; i < was.size(); ++i) {
        // An offset of 2^31 or more is never a page and never moves.
        if (!canStartAPage(was[i])) {
            if (after.offsets[i] != was[i]) return;
            continue;
        }
        const int64_t distance = int64_t(after.offsets[i]) - int64_t(was[i]);
        if (distance < 0 || (moved >= 0 && distance != moved)) return;
        moved = distance;
    }
    if (moved < 0)
        moved = 0;  // no page lies in the file
    else if (before.grows == (moved == 0))
        return;
    const uintmax_t length = before.length + uintmax_t(moved);
    std::error_code error;
    if (std::filesystem::file_size(file, error) > length && !error)
        std::filesystem::resize_file(file, length, error);
}

class CurrentSave {
   public:
    explicit CurrentSave(SaveContext* context) : previous_(currentSave) { currentSave = context; }
    ~CurrentSave() { currentSave = previous_; }

   private:
    SaveContext* previous_;
};

// The filter writes every encoded plane line with a write of its own; during
// a save the kernel holds them and hands them to the disk a megabyte at a
// time. A refusal that the disk gives only then fails the save all the same,
// with the disk's reason.
class HeldSaveWrites {
   public:
    HeldSaveWrites() : previous_(kernelHoldWrites(1u << 20)), refusedBefore_(kernelRefusedHeldWrites()) {}
    ~HeldSaveWrites() { kernelHoldWrites(previous_); }
    HeldSaveWrites(const HeldSaveWrites&) = delete;
    HeldSaveWrites& operator=(const HeldSaveWrites&) = delete;
    bool refused() const { return kernelRefusedHeldWrites() != refusedBefore_; }

   private:
    uint32_t previous_;
    uint64_t refusedBefore_;
};

// The failure of a filter call or of a kernel operation of the host's own,
// with the operating system's reason where the code is a file's failure.
HostError failure(ResultCode code, const std::filesystem::path& file, int32_t page,
                  const std::string& cause = {}) {
    switch (code) {
        case RESULT_OPEN_FAILED:
        case RESULT_CREATE_FAILED:
        case RESULT_READ_FAILED:
        case RESULT_WRITE_FAILED:
        case RESULT_SEEK_FAILED: break;
        default: {
            // The filter may name the failure by what it left (a header it
            // could not read is a bad format); the user hears the cause too.
            KernelFileError error;
            if (kernelLastFileError(&error) < 0) return HostError(code, file, page);
            const char* what = error.operation == KERNEL_OP_OPEN    ? "Opening"
                               : error.operation == KERNEL_OP_WRITE ? "Writing"
                               : error.operation == KERNEL_OP_SEEK  ? "Moving in"
                                                                    : "Reading";
            std::string reason = fileReason(code, file);
            return HostError(code, file, page,
                             resultText(code) + " " + what + " the file failed" +
                                 (reason.empty() ? "" : ": " + reason) + ".");
        }
    }
    if (!cause.empty()) return HostError(code, file, page, resultSentence(code, cause));
    std::string reason = fileReason(code, file);
    if (!reason.empty()) return HostError(code, file, page, resultSentence(code, reason));
    return HostError(code, file, page);
}

}  // namespace

std::string describeDamage(const PageDamage& damage) {
    std::string text;
    if (!damage.file.empty()) text += displayName(damage.file) + ": ";
    if (damage.page > 0) text += "page " + std::to_string(damage.page) + ": ";
    switch (damage.kind) {
        case PageDamage::DataRunsOut:
            return text + "the data ends at about row " + std::to_string(damage.row) + " of " +
                   std::to_string(damage.height) + "; the rows after it are made up.";
        case PageDamage::StoredRaw:
            return text +
                   "the header says the data is stored uncompressed (encoding 0); it is decoded as "
                   "run-length "
                   "data, as most such files need, which gives a wrong picture if the bytes really are raw.";
    }
    return text;
}

PcxHost::PcxHost(const FilterLibrary& filter, HostOptions options) : filter_(filter), options_(options) {}

PageInfo PcxHost::describe(const std::filesystem::path& file, int32_t page) const {
    if (page < 1) throw HostError(RESULT_PAGE_OUT_OF_RANGE, file, page, "page numbers start at 1.");
    clearFileReason();
    KernelHandle handle = kernelOpen(file.c_str(), KERNEL_MODE_READ, KERNEL_PERMISSION_READ);
    if (handle == KERNEL_INVALID_HANDLE) throw failure(RESULT_OPEN_FAILED, file, 0);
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
    clearFileReason();
    ResultCode result = filter_.info(&request);
    if (result != RESULT_OK) throw failure(result, file, page);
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
    // The header's resolution is a 16-bit word, which the filter hands on
    // sign-extended: 40000 dpi comes as -25536.
    out.xDpi = int32_t(uint16_t(info.xResolution));
    out.yDpi = int32_t(uint16_t(info.yResolution));
    out.imageSize = info.imageSize;
    out.compression = narrow(info.compression, 20);
    return out;
}

std::vector<PageInfo> PcxHost::describeAll(const std::filesystem::path& file) const {
    // One handle for every page, so that a file of many pages is opened once.
    clearFileReason();
    KernelHandle handle = kernelOpen(file.c_str(), KERNEL_MODE_READ, KERNEL_PERMISSION_READ);
    if (handle == KERNEL_INVALID_HANDLE) throw failure(RESULT_OPEN_FAILED, file, 0);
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

int32_t PcxHost::pageCount(const std::filesystem::path& file) const {
    clearFileReason();
    KernelHandle handle = kernelOpen(file.c_str(), KERNEL_MODE_READ, KERNEL_PERMISSION_READ);
    if (handle == KERNEL_INVALID_HANDLE) throw failure(RESULT_OPEN_FAILED, file, 0);
    int32_t count = 0;
    std::exception_ptr failure;
    try {
        count = describeOpen(handle, file, 1).pageCount;
    } catch (const HostError&) {
        failure = std::current_exception();
    } catch (...) {
        kernelClose(handle);
        throw;
    }
    if (failure) {
        // A broken page 1 does not hide the pages a DCX directory lists.
        DcxListing listing;
        const bool dcx = readDcxListing(handle, &listing) && listing.dcx;
        if (!dcx) {
            kernelClose(handle);
            std::rethrow_exception(failure);
        }
        count = int32_t(listing.offsets.size());
    }
    kernelClose(handle);
    return count;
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
    LoadContext context{&info, &options_, &sink, &bitmap, {}, 0, nullptr};
    context.watchDataEnd = bool(options_.onDamage);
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
    clearFileReason();
    kernelClearReadEnd();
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
    if (result != RESULT_OK) throw failure(result, file, page);
    if (context.nextRow != info.height)
        throw HostError(HOST_CALLBACK_FAILED, file, page,
                        "the filter delivered " + std::to_string(context.nextRow) + " of " +
                            std::to_string(info.height) + " rows.");
    if (options_.onDamage) {
        // The filter decodes every page as run-length data, whatever its header says.
        if (scanPage(file, listPages(file), info.pageNumber, false).encoding == 0)
            options_.onDamage(PageDamage{PageDamage::StoredRaw, file, page, 0, info.height});
        if (context.dataEndRow > 0)
            options_.onDamage(
                PageDamage{PageDamage::DataRunsOut, file, page, context.dataEndRow, info.height});
    }
    sink.end();
}

Picture PcxHost::loadPicture(const std::filesystem::path& file, int32_t page) const {
    Picture picture;
    PictureSink sink(picture);
    loadPage(file, page, sink);
    return picture;
}

PackedPage PcxHost::loadPacked(const std::filesystem::path& file, int32_t page) const {
    PackedPage packed;
    PackedSink sink(packed);
    loadPage(file, page, sink);
    return packed;
}

Picture unpackPage(const PackedPage& page) {
    Picture picture;
    PictureSink sink(picture);
    sink.begin(page.info, page.layout);
    for (int32_t y = 0; y < page.info.height; ++y) sink.row(y, page.row(y));
    sink.end();
    return picture;
}

namespace {

// Hands the source to the filter as one page at `depth`, placed as the options say.
int32_t runSave(const PcxHost& host, const FilterLibrary& filter, const std::filesystem::path& file,
                const SaveSource& source, int32_t depth, const SaveOptions& options) {
    if (depth != 1 && depth != 4 && depth != 8 && depth != 24)
        throw HostError(
            RESULT_BAD_BITS_PER_PIXEL, file, 0,
            "pages are saved at 1, 4, 8 or 24 bits per pixel, not " + std::to_string(depth) + ".");
    // The header names a page's last column and row, and the bytes of each
    // plane line (the pixels' bytes rounded up to an even count), in signed
    // 16 bits. The filter refuses a page past them as one it cannot read;
    // the reason is the picture's size.
    if (source.width > MAX_PAGE_SIDE || source.height > MAX_PAGE_SIDE)
        throw HostError(HOST_BAD_PICTURE, file, 0,
                        "a PCX page holds at most " + std::to_string(MAX_PAGE_SIDE) + " × " +
                            std::to_string(MAX_PAGE_SIDE) + " pixels; the picture has " +
                            std::to_string(source.width) + " × " + std::to_string(source.height) + ".");
    // The resolution too is a 16-bit word: more would be stored as another.
    if (source.xDpi < 0 || source.xDpi > 65535 || source.yDpi < 0 || source.yDpi > 65535)
        throw HostError(HOST_BAD_PICTURE, file, 0,
                        "a PCX header holds a resolution of up to 65535 dpi; the picture has " +
                            std::to_string(source.xDpi) + " × " + std::to_string(source.yDpi) + " dpi.");
    const int64_t pixelBytes = depth == 1   ? (int64_t(source.width) + 7) / 8
                               : depth == 4 ? (int64_t(source.width) + 1) / 2
                                            : int64_t(source.width);
    const int64_t lineBytes = (pixelBytes + 1) & ~int64_t(1);
    if (lineBytes > MAX_LINE_BYTES)
        throw HostError(HOST_BAD_PICTURE, file, 0,
                        "a line of " + std::to_string(source.width) + " pixels at " + std::to_string(depth) +
                            (depth == 1 ? " bit" : " bits") + " per pixel takes " +
                            std::to_string(lineBytes) + " bytes, and a PCX header names at most " +
                            std::to_string(MAX_LINE_BYTES) + " bytes a line.");

    std::error_code error;
    std::optional<FileEnd> end;
    int32_t pagesBefore = 0;
    if (options.placement == Placement::NewDcx) {
        // In page mode the filter adds to a file that exists: make sure it
        // finds none, by emptying the file (a new file is opened that way
        // too), not by removing it: the name may be a temporary file's.
        if (std::filesystem::is_regular_file(file, error) && std::filesystem::file_size(file, error) > 0 &&
            !error)
            std::filesystem::resize_file(file, 0, error);
    } else if (options.placement != Placement::NewPcx && std::filesystem::exists(file, error) &&
               std::filesystem::file_size(file, error) > 0) {
        // A file that is neither PCX nor DCX would be created anew, losing
        // what it holds: refuse it with the reason instead.
        pagesBefore = host.pageCount(file);
        // Replacing the only page writes the file anew; every other save updates it.
        const uintmax_t length = std::filesystem::file_size(file, error);
        DcxListing listing;
        if (!(options.placement == Placement::Replace && pagesBefore == 1) && !error &&
            readDcxListing(file, &listing))
            end = fileEnd(length, std::move(listing), options.placement, options.page);
    }

    // The source bitmap, as the filter sees it: 24 bits for colour, else 8.
    HostBitmap bitmap;
    bitmap.shape(source.width, source.height, source.rgb ? 24 : 8, false);
    bitmap.descriptor.xResolution = source.xDpi;
    bitmap.descriptor.yResolution = source.yDpi;

    SaveContext context;
    context.filter = &filter;
    context.options = &host.options();
    context.source = &source;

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
    request.bitmap = &bitmap.descriptor;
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
        HeldSaveWrites held;
        clearFileReason();
        result = filter.save(&request);
        if (held.refused()) result = RESULT_WRITE_FAILED;
    }
    if ((context.error || result != RESULT_OK) && end) cutBack(file, *end);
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
    const bool adding = options.placement == Placement::Append || options.placement == Placement::Insert;
    if (result == RESULT_WRITE_FAILED && adding && pagesBefore >= MAX_DCX_PAGES)
        throw failure(
            result, file, page,
            "its DCX directory already lists " + std::to_string(MAX_DCX_PAGES) + " pages, as many as it can");
    if (result != RESULT_OK) throw failure(result, file, page);
    return depth;
}

bool isBlackOrWhite(Rgb c) { return c == Rgb{0, 0, 0} || c == Rgb{255, 255, 255}; }

// True when a pixel of the page has a colour other than black and white;
// stops at the first. 4- and 8-bit rows only.
bool usesColour(const PackedPage& page) {
    const std::vector<Rgb>& palette = page.layout.palette;
    const bool nibbles = page.layout.bitsPerPixel == 4;
    bool seen[256] = {};
    for (int32_t y = 0; y < page.info.height; ++y) {
        const uint8_t* row = page.row(y);
        for (int32_t x = 0; x < page.layout.width; ++x) {
            const uint8_t index = nibbles ? uint8_t((row[x / 2] >> (x % 2 == 0 ? 4 : 0)) & 0x0F) : row[x];
            if (seen[index]) continue;
            seen[index] = true;
            if (index >= palette.size() || !isBlackOrWhite(palette[index])) return true;
        }
    }
    return false;
}

// The palette the page keeps when saved at its own depth, or none when that
// save would change its rows (the picture's natural depth is another, or its
// indices would be renumbered); the rows are then converted as any picture's.
std::optional<std::vector<Rgb>> keptPalette(const PackedPage& page, const SaveOptions& options) {
    const int32_t depth = page.layout.bitsPerPixel;
    const std::vector<Rgb>& palette = page.layout.palette;
    if (options.depth != 0 && options.depth != depth) return std::nullopt;
    switch (depth) {
        case 24: return std::vector<Rgb>{};
        case 1:
            // A 1-bit page is saved black and white, index 1 white.
            if (palette.size() >= 2 && palette[0] == Rgb{0, 0, 0} && palette[1] == Rgb{255, 255, 255})
                return std::vector<Rgb>{palette[0], palette[1]};
            return std::nullopt;
        case 4:
        case 8:
            // A page of only black and white would go to 1 bit.
            if (palette.size() == (size_t(1) << depth) && (options.depth != 0 || usesColour(page)))
                return palette;
            return std::nullopt;
        default: return std::nullopt;
    }
}

}  // namespace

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
    const PictureSummary* summarized = summary ? &*summary : nullptr;
    SaveSource source{picture.width,
                      picture.height,
                      picture.xDpi,
                      picture.yDpi,
                      picture.kind == PixelKind::Rgb,
                      [&](int32_t target) -> std::unique_ptr<SaveRows> {
                          return std::make_unique<ConvertedRows>(rows, summarized, target, options.dither);
                      }};
    return runSave(*this, filter_, file, source, depth, options);
}

int32_t PcxHost::savePage(const std::filesystem::path& file, const PackedPage& page,
                          const SaveOptions& options) const {
    std::optional<std::vector<Rgb>> palette = keptPalette(page, options);
    if (!palette) return savePage(file, unpackPage(page), options);
    checkPageSize(file, 0, page.info.width, page.info.height);
    // Should the filter ask for another depth: the page as a picture.
    std::unique_ptr<Picture> unpacked;
    std::unique_ptr<PictureInMemory> unpackedRows;
    SaveSource source{page.info.width,
                      page.info.height,
                      page.info.xDpi,
                      page.info.yDpi,
                      page.layout.bitsPerPixel == 24,
                      [&](int32_t target) -> std::unique_ptr<SaveRows> {
                          if (target == page.layout.bitsPerPixel)
                              return std::make_unique<CopiedRows>(page, *palette);
                          if (!unpacked) unpacked = std::make_unique<Picture>(unpackPage(page));
                          if (!unpackedRows) unpackedRows = std::make_unique<PictureInMemory>(*unpacked);
                          return std::make_unique<ConvertedRows>(*unpackedRows, nullptr, target,
                                                                 options.dither);
                      }};
    return runSave(*this, filter_, file, source, page.layout.bitsPerPixel, options);
}

int32_t PcxHost::copyPage(const std::filesystem::path& from, int32_t page, const std::filesystem::path& file,
                          const SaveOptions& options) const {
    return savePage(file, loadPacked(from, page), options);
}

void PcxHost::deletePage(const std::filesystem::path& file, int32_t page) const {
    DeletePageRequest request;
    std::memset(&request, 0, sizeof request);
    request.fileName = file.c_str();
    request.pageNumber = page;
    clearFileReason();
    ResultCode result = filter_.deletePage(&request);
    if (result != RESULT_OK) throw failure(result, file, page);
}

}  // namespace pcxhost
