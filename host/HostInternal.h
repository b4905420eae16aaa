// The host's internal pieces, shared by the files of host/ that make up
// PcxHost: its bitmaps and the filter's callbacks (HostCallbacks.cpp), putting
// a file back after a failed save (SaveRecovery.cpp) and its messages
// (HostMessages.cpp).
#pragma once

#include <algorithm>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "DepthConversion.h"
#include "Host.h"
#include "HostError.h"
#include "PageBytes.h"
#include "PcxStructure.h"
#include "ResultCodes.h"
#include "kernel_control.h"

namespace pcxhost::detail {

// ---------------------------------------------------------------------------
// Bitmaps: a descriptor and its pixel storage. The kernel may free a bitmap
// on a failed load; its hook releases the storage of the host's bitmap.

class HostBitmap;

struct BitmapRegistry {
    std::mutex lock;
    std::unordered_set<HostBitmap*> live;
};

BitmapRegistry& registry();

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
    // A page stored raw: the filter's first row stands for the palette only;
    // the rows are read from here, and the filter is stopped there.
    RawRows* raw = nullptr;
};

ResultCode onRow(uint64_t hostLoadContext, BitmapDescriptor*, uint8_t* row, uint32_t flags, int32_t rowIndex,
                 int32_t rowCount, uint64_t);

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

extern thread_local SaveContext* currentSave;

ResultCode onDescribeFile(const PcxPathChar* fileName, FileInfo* info, int32_t, int32_t, uint64_t);
ResultCode onPrepareBitmap(BitmapDescriptor*, BitmapDescriptor** prepared, int32_t target, uint32_t*,
                           uint8_t** rowBuffer, int32_t, uint64_t callbackArg1, uint64_t,
                           uint8_t** paletteBlock);
ResultCode onGetRow(BitmapDescriptor*, BitmapDescriptor*, uint8_t* rowBuffer, int32_t rowIndex, int32_t,
                    uint32_t, uint64_t callbackArg1, uint64_t, uint8_t*);
ResultCode onReleaseBitmap(BitmapDescriptor*, BitmapDescriptor** prepared, uint32_t*, uint8_t** rowBuffer,
                           uint8_t** paletteBlock);

// The end of a file that a page-mode save is about to update, so that what a
// failed save leaves behind the last page can be cut off again: bytes there,
// unlisted, would be taken for the end of the last page (an 8-bit page looks
// for its palette at the file's end).
struct FileEnd {
    uintmax_t length = 0;
    DcxListing listing;
    bool grows = false;  // the directory needs more room than the first page leaves: the pages move
};

FileEnd fileEnd(uintmax_t length, DcxListing listing, Placement placement, int32_t page);
void cutBack(const std::filesystem::path& file, const FileEnd& before);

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
                  const std::string& cause = {});
// The failure of fltInfo on page `page`: a page of 4 planes of 8 bits (RGBA,
// as KDE's image plug-ins write it), whose depth the filter refuses as a bad
// format, is named as such; anything else as failure() names it.
HostError describeFailure(ResultCode code, const std::filesystem::path& file, int32_t page);

}  // namespace pcxhost::detail
