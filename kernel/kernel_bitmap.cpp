// Bitmap services: the kernel keeps a copy of each bitmap's palette that the
// host can read back, and records every kernelFreeBitmap.
#include <mutex>
#include <unordered_map>
#include <vector>

#include "kernel_internal.h"

namespace {

// Keeps a palette copy and a free counter per bitmap in one process-wide table, keyed by the
// descriptor's address. Setting or freeing creates the entry on first use, while the two queries
// only look it up. One mutex guards the entries and the hook alike. An entry outlives
// kernelFreeBitmap, so its count stays readable until kernelForgetBitmap.
struct BitmapRecord {
    std::vector<PaletteEntry> palette;
    bool hasPalette = false;
    uint64_t freeCount = 0;
};

struct BitmapTable {
    std::mutex lock;
    std::unordered_map<const BitmapDescriptor*, BitmapRecord> bitmaps;
    KernelFreeBitmapHook hook = nullptr;
    void* hookContext = nullptr;
};

BitmapTable& table() {
    static BitmapTable instance;
    return instance;
}

}  // namespace

extern "C" {

IMGKERNEL_API void kernelSetPalette(BitmapDescriptor* bitmap, const PaletteEntry* palette, int32_t count) {
    if (bitmap == nullptr || count < 0) return;
    BitmapTable& t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    BitmapRecord& record = t.bitmaps[bitmap];
    // A count of 0 still marks a palette as held, so kernelGetPalette then answers 0 rather than
    // -1.
    record.palette.assign(palette, palette + count);
    record.hasPalette = true;
}

IMGKERNEL_API void kernelFreeBitmap(BitmapDescriptor* bitmap) {
    KernelFreeBitmapHook hook;
    void* context;
    {
        BitmapTable& t = table();
        std::lock_guard<std::mutex> guard(t.lock);
        BitmapRecord& record = t.bitmaps[bitmap];
        record.palette.clear();
        record.palette.shrink_to_fit();
        record.hasPalette = false;
        ++record.freeCount;
        // Copied together under the lock, so hook and context come from the same
        // kernelSetFreeBitmapHook call.
        hook = t.hook;
        context = t.hookContext;
    }
    // Runs after the lock is released: the mutex is not recursive, so a hook calling
    // kernelForgetBitmap would otherwise deadlock.
    if (hook != nullptr) hook(bitmap, context);
}

IMGKERNEL_API int32_t kernelGetPalette(const BitmapDescriptor* bitmap, PaletteEntry* entries,
                                       int32_t maxEntries) {
    BitmapTable& t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    auto found = t.bitmaps.find(bitmap);
    if (found == t.bitmaps.end() || !found->second.hasPalette) return -1;
    const auto& palette = found->second.palette;
    for (int32_t i = 0; i < maxEntries && size_t(i) < palette.size(); ++i) entries[i] = palette[size_t(i)];
    // The full count, even when fewer were copied: 256 held with maxEntries 16 copies 16 and
    // returns 256.
    return int32_t(palette.size());
}

IMGKERNEL_API uint64_t kernelFreeBitmapCount(const BitmapDescriptor* bitmap) {
    BitmapTable& t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    auto found = t.bitmaps.find(bitmap);
    return found == t.bitmaps.end() ? 0 : found->second.freeCount;
}

IMGKERNEL_API void kernelForgetBitmap(const BitmapDescriptor* bitmap) {
    BitmapTable& t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    // Drops the free count too, so a later bitmap at the same address starts from 0.
    t.bitmaps.erase(bitmap);
}

IMGKERNEL_API void kernelSetFreeBitmapHook(KernelFreeBitmapHook hook, void* context) {
    BitmapTable& t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    t.hook = hook;
    t.hookContext = context;
}

}  // extern "C"
