// fltSave into any existing bytes, in every page mode. Afterwards the new page
// must describe and decode to what was saved, and every page that was there
// before and was not replaced must still describe and decode as before.
//
// Input: 24 option bytes, then the file that exists before the save.
//   0     target: low 2 bits pick 1, 4, 8 or 24; bit 2 a prepared bitmap of
//         8 bits for target 4; bit 3 a 24-bit source; bits 4 and 5 both set
//         pick a refused target instead
//   1..2  width (bit 15: a very wide bitmap of one or two rows)
//   3..4  height
//   5     page number (signed)
//   6     options.flags: bit 0 replace, bit 1 insert, bit 2 a host bit
//   7     bit 0 SAVE_FLAG_ADD_PAGE, bit 1 bottom-up source, bit 2 a white,
//         black palette, bit 3 no file before the save, bit 4 getRow fails
//   8     pixel seed
//   9,10  a kernel fault
//   11,12 the file's layout: a sparse file longer than 2^31 or 2^32 bytes
//         when byte 11 has its high bit set
//   13,14 a file size limit, when byte 13 has its high bit set: bit 6 counts
//         it from the old file's end, bits 0..5 and byte 14 give 3 × the
//         bytes beyond (the operating system refuses writes past it)
//
// The host's row buffer is exactly as long as the filter is promised (the
// line length, the prepared bytesPerLine and, at 24 bits, 3 × width) and its
// palette block exactly as long as the header and trailer read; both end
// at an inaccessible page.
#include <algorithm>
#include <cstring>
#include <deque>
#include <map>

#include "FuzzHost.h"

using namespace fuzzhost;

namespace {

constexpr uint64_t WORK_LIMIT = 256u << 10;

struct Host {
    BitmapDescriptor source{};
    BitmapDescriptor prepared{};
    uint8_t* rowBuffer = nullptr;
    size_t rowLength = 0;
    uint8_t* paletteBlock = nullptr;
    size_t paletteLength = 0;
    int32_t preparedDepth = 0;
    uint8_t seed = 0;
    int32_t failAtRow = -1;
    int prepareCalls = 0;
    int releaseCalls = 0;
    int describeCalls = 0;
    int32_t nextRow = 0;
    bool bottomUp = false;
    bool sawFlag2424 = false;
    // What the host's description of the existing file gave.
    ResultCode described = 0;
    FileInfo describedInfo{};
};

Host* host = nullptr;  // the running input's host; the callbacks carry no context of their own

// The host's bytes of one source row: a pattern of the row, the byte's place
// and the seed, with stretches of bytes of 0xC0 and above. Without the
// sanitizers' checks, so that it vectorises: it writes the host's own buffers.
__attribute__((no_sanitize("address", "undefined"))) void fillRow(uint8_t* out, size_t length, int32_t row,
                                                                  uint8_t seed) {
    const uint32_t start = uint32_t(row) * 31u + seed;
    const uint32_t step = seed | 1u;
    const uint32_t factor = (seed & 4) ? 1 : 3;
    for (size_t i = 0; i < length; ++i) {
        const uint32_t v = start + uint32_t(i) * step;
        out[i] = uint8_t((v ^ (v >> 5)) * factor);
    }
    // Stretches of 1 to 7 bytes alternate, the first one raised by 0xC0.
    const size_t stretch = 1u + seed % 7u;
    for (size_t at = 0; at < length; at += 2 * stretch) {
        const size_t end = length - at < stretch ? length : at + stretch;
        for (size_t i = at; i < end; ++i) out[i] = uint8_t(out[i] + 0xC0);
    }
}

ResultCode describeFile(const PcxPathChar* name, FileInfo* info, int32_t size, int32_t, uint64_t) {
    ++host->describeCalls;
    check(size == FILE_INFO_SIZE && info->structSize == FILE_INFO_SIZE, "describeFile record size");
    // The host describes the file's first page, as fltInfo does for it.
    ResultCode result = harness::describeFile(name, info, size, 0, 0);
    host->described = result;
    host->describedInfo = *info;
    return result;
}

ResultCode prepareBitmap(BitmapDescriptor* source, BitmapDescriptor** prepared, int32_t target,
                         uint32_t* flags, uint8_t** rowBuffer, int32_t one, uint64_t arg1, uint64_t arg2,
                         uint8_t** palette) {
    ++host->prepareCalls;
    check(source == &host->source && one == 1 && arg1 == 11 && arg2 == 22, "prepareBitmap arguments");
    check((*flags & SAVE_FLAG_24_TO_24) == 0, "prepareBitmap saw the 24-bit flag");
    (void)target;
    *prepared = &host->prepared;
    *rowBuffer = host->rowBuffer;
    *palette = host->paletteBlock;
    return 1 + (host->seed & 1);  // any value of 1 or more lets the save go on
}

ResultCode releaseBitmap(BitmapDescriptor* source, BitmapDescriptor** prepared, uint32_t* flags,
                         uint8_t** rowBuffer, uint8_t** palette) {
    ++host->releaseCalls;
    check(source == &host->source, "releaseBitmap source");
    check(*prepared == nullptr || *prepared == &host->prepared, "releaseBitmap prepared bitmap");
    check(*rowBuffer == nullptr || *rowBuffer == host->rowBuffer, "releaseBitmap row buffer");
    check(*palette == nullptr || *palette == host->paletteBlock, "releaseBitmap palette");
    check((*flags & SAVE_FLAG_24_TO_24) == 0, "releaseBitmap saw the 24-bit flag");
    return RESULT_OK;
}

ResultCode getRow(BitmapDescriptor* source, BitmapDescriptor* prepared, uint8_t* rowBuffer, int32_t rowIndex,
                  int32_t one, uint32_t flags, uint64_t arg1, uint64_t arg2, uint8_t* palette) {
    check(host->prepareCalls == 1 && host->releaseCalls == 0, "getRow outside prepare and release");
    check(source == &host->source && prepared == &host->prepared && one == 1 && arg1 == 11 && arg2 == 22,
          "getRow arguments");
    check(rowBuffer == host->rowBuffer && palette == host->paletteBlock, "getRow buffers");
    int32_t expected = host->bottomUp ? host->source.height - 1 - host->nextRow : host->nextRow;
    check(rowIndex == expected, "getRow index", rowIndex);
    ++host->nextRow;
    host->sawFlag2424 = (flags & SAVE_FLAG_24_TO_24) != 0;
    if (rowIndex == host->failAtRow) return 7;
    fillRow(rowBuffer, host->rowLength, rowIndex, host->seed);
    return RESULT_OK;
}

// The pixel value at x of a stored row, at 1, 4 or 8 bits (for 24 bits the byte x).
uint32_t pixel(const uint8_t* row, int32_t x, int32_t depth) {
    switch (depth) {
        case 1: return (row[x / 8] >> (7 - x % 8)) & 1;
        case 4: return (row[x / 2] >> (x % 2 ? 0 : 4)) & 15;
        default: return row[x];
    }
}

// Rows, and whether appending bytes to the file could change them: a load
// that read up to the file's end (the kernel saw a read meet it) may decode
// whatever follows, at any distance; one that did not, cannot.
struct PageSnapshot {
    DescribedLoad view;
    bool tailSensitive = false;
};

bool sameRows(const DescribedLoad& a, const DescribedLoad& b) {
    return a.skipped == b.skipped && a.loaded.result == b.loaded.result && a.loaded.rows == b.loaded.rows;
}

bool sameDescription(const DescribedLoad& a, const DescribedLoad& b) {
    return a.described == b.described &&
           (a.described != RESULT_OK ||
            (a.info.width == b.info.width && a.info.height == b.info.height &&
             a.info.bitsPerPixel == b.info.bitsPerPixel && a.info.xResolution == b.info.xResolution &&
             a.info.yResolution == b.info.yResolution));
}

PageSnapshot snapshot(const std::string& path, int32_t page) {
    PageSnapshot s;
    kernelClearReadEnd();
    s.view = describeAndLoad(path, page, WORK_LIMIT);
    KernelReadEnd end{};
    kernelGetReadEnd(&end);
    s.tailSensitive = end.shortReads > 0;
    return s;
}

// The pages of one state of the file, by the offset that the directory gives
// them: a page is read from its offset alone, so pages that share an offset
// are loaded once. The directory's last page is loaded all the same and must
// read as the pages before it at its offset.
class PageViews {
   public:
    PageViews(const std::string& path, const std::vector<uint32_t>& offsets)
        : path_(path), offsets_(offsets) {}

    const PageSnapshot& page(int32_t number) {
        if (number < 1 || size_t(number) > offsets_.size()) {
            // Not in the directory: no offset to share.
            unlisted_.push_back(snapshot(path_, number));
            return unlisted_.back();
        }
        const uint32_t offset = offsets_[size_t(number - 1)];
        auto found = byOffset_.find(offset);
        const bool last = size_t(number) == offsets_.size();
        if (found != byOffset_.end() && !last) return found->second;
        PageSnapshot fresh = snapshot(path_, number);
        if (found == byOffset_.end()) return byOffset_.emplace(offset, std::move(fresh)).first->second;
        const PageSnapshot& earlier = found->second;
        check(sameDescription(earlier.view, fresh.view) && sameRows(earlier.view, fresh.view) &&
                  earlier.tailSensitive == fresh.tailSensitive,
              "two pages at one offset read differently", number);
        return earlier;
    }

   private:
    const std::string& path_;
    std::vector<uint32_t> offsets_;
    std::map<uint32_t, PageSnapshot> byOffset_;  // nodes that never move
    std::deque<PageSnapshot> unlisted_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Options options(data, size, 24);
    static const int32_t targets[4] = {1, 4, 8, 24};
    static const int32_t refused[4] = {2, 16, 32, 0};
    const uint8_t targetChoice = options.u8();
    const bool refusedTarget = (targetChoice & 0x30) == 0x30;
    const int32_t target = refusedTarget ? refused[targetChoice & 3] : targets[targetChoice & 3];
    const uint16_t widthChoice = options.u16();
    const uint16_t heightChoice = options.u16();
    const int32_t pageNumber = int8_t(options.u8());
    const uint8_t modeBits = options.u8();
    const uint8_t hostBits = options.u8();
    const uint8_t seed = options.u8();
    const uint8_t faultMode = options.u8();
    const uint8_t faultAt = options.u8();
    const uint8_t layoutMode = options.u8();
    const uint8_t layoutSplit = options.u8();
    const uint8_t limitMode = options.u8();
    const uint8_t limitLow = options.u8();

    int32_t width = widthChoice & 0x8000 ? 32760 + (widthChoice & 15) : widthChoice % 1025;
    int32_t height = heightChoice % 65;
    if (width > 1024 && height > 2) height = 2;

    Host h;
    host = &h;
    h.seed = seed;
    h.bottomUp = (hostBits & 2) != 0;
    h.failAtRow = (hostBits & 16) && height > 0 ? seed % height : -1;
    h.preparedDepth = target == 4 && (targetChoice & 4) ? 8 : target;
    h.source.bitsPerPixel = target == 24 && (targetChoice & 8) ? 24 : 8;
    h.source.height = height;
    h.source.width = width;
    h.source.rowOrigin = h.bottomUp ? ROW_ORIGIN_BOTTOM : ROW_ORIGIN_TOP;
    h.prepared.width = width;
    h.prepared.height = height;
    h.prepared.bitsPerPixel = h.preparedDepth;
    h.prepared.xResolution = 300 + seed;
    h.prepared.yResolution = 0x10000 + seed;
    const int32_t stride = hostStride(width, target);
    h.prepared.bytesPerLine = stride;
    // A page needs one column at least, and the header holds the extent and
    // the line length in signed 16 bits.
    const int32_t lineLength = target == 1   ? ((width + 7) / 8 + 1) & ~1
                               : target == 4 ? ((width + 1) / 2 + 1) & ~1
                                             : (width + 1) & ~1;
    h.rowLength = size_t(std::max({stride, lineLength, target == 24 ? 3 * width : 0}));
    h.rowBuffer = guardedBuffer(0, h.rowLength);
    std::memset(h.rowBuffer, 0, h.rowLength);
    // The entries the header and the trailer read: two colours, sixteen, or 256.
    const int32_t entries = target == 1 || h.preparedDepth == 1 ? 2
                            : target == 4                       ? (h.preparedDepth == 8 ? 0 : 16)
                            : target == 8                       ? 256
                                                                : 0;
    h.paletteLength = 8 + 4 * size_t(entries);
    h.paletteBlock = guardedBuffer(1, h.paletteLength);
    std::memset(h.paletteBlock, 0, 8);
    for (size_t i = 8; i < h.paletteLength; ++i) h.paletteBlock[i] = uint8_t(i * 7 + seed);
    const bool whiteBlack = (hostBits & 4) != 0 && entries >= 2;
    if (whiteBlack) {
        std::memset(&h.paletteBlock[8], 255, 4);
        std::memset(&h.paletteBlock[12], 0, 4);
    }

    static const std::string path = scratchPath("save.dcx");
    const bool noFile = (hostBits & 8) != 0;
    const Bytes before(options.rest(), options.rest() + options.restSize());
    Layout layout;
    if (noFile)
        removeFile(path);
    else
        layout = layOut(path, before.data(), before.size(), layoutMode, layoutSplit);
    const bool sparse = layout.sparse;

    // What every page of the file decodes to before the save.
    const std::vector<uint32_t> oldPages = noFile   ? std::vector<uint32_t>{}
                                           : sparse ? directoryPages(readRange(path, 0, 4 * 1025))
                                                    : directoryPages(before);
    PageViews oldViews(path, oldPages);
    std::vector<const PageSnapshot*> old;  // null: not sampled
    const bool faultArmed = (faultMode & 0x80) != 0;
    if (!faultArmed && !noFile) {
        old.reserve(oldPages.size());
        // The first and the last pages of a long directory keep the run fast.
        for (size_t i = 0; i < oldPages.size(); ++i) {
            bool sampled = i < 48 || i + 16 >= oldPages.size();
            old.push_back(sampled ? &oldViews.page(int32_t(i + 1)) : nullptr);
        }
    }

    FileOptions fileOptions{};
    fileOptions.pageNumber = pageNumber;
    fileOptions.flags = (modeBits & 1 ? uint32_t(PAGE_MODE_REPLACE) : 0u) |
                        (modeBits & 2 ? uint32_t(PAGE_MODE_INSERT) : 0u) | (modeBits & 4 ? 0x10u : 0);
    SaveRequest request{};
    request.fileName = hostPath(path);
    request.bitmap = &h.source;
    request.targetBitsPerPixel = target;
    request.flags = (hostBits & 1 ? uint32_t(SAVE_FLAG_ADD_PAGE) : 0u) | 0x20000u;
    request.callbackArg1 = 11;
    request.callbackArg2 = 22;
    request.options = &fileOptions;
    request.describeFile = describeFile;
    request.prepareBitmap = prepareBitmap;
    request.releaseBitmap = releaseBitmap;
    request.getRow = getRow;
    const uint32_t requestFlags = request.flags;
    const uint32_t optionFlags = fileOptions.flags;

    const bool limited = (limitMode & 0x80) != 0;
    if (limited)
        kernelLimitFileSize((limitMode & 0x40 ? layout.length : 0) +
                            3 * int64_t(((limitMode & 0x3F) << 8) | limitLow));
    LeakCheck leaks;
    armFaultFrom(faultMode, faultAt);
    const ResultCode result = fltSave(&request);
    kernelClearFaults();
    kernelLimitFileSize(-1);
    leaks.verify("fltSave left a block or a handle");
    host = nullptr;

    if (refusedTarget) {
        check(result == RESULT_BAD_BITS_PER_PIXEL && h.prepareCalls == 0 && h.describeCalls == 0,
              "a refused target called back", result);
        return 0;
    }
    check(h.prepareCalls == 1 && h.releaseCalls == 1, "prepare and release calls", h.releaseCalls);
    check((request.flags & ~SAVE_FLAG_24_TO_24) == requestFlags, "the save changed host flag bits");
    check(((request.flags & SAVE_FLAG_24_TO_24) != 0) == (target == 24 && h.source.bitsPerPixel == 24),
          "the 24-bit flag in the request");
    if (h.nextRow > 0) check(h.sawFlag2424 == (target == 24 && h.source.bitsPerPixel == 24), "getRow flags");
    check((fileOptions.flags & ~(PAGE_MODE_REPLACE | PAGE_MODE_INSERT)) == (optionFlags & ~0xC00u),
          "the save changed host option bits");
    // Under a fault or a refusal by the file system, only a save that reports
    // success must have saved.
    if (faultArmed || (limited && result != RESULT_OK)) return 0;

    const bool pageMode = pageNumber > 1 || (requestFlags & SAVE_FLAG_ADD_PAGE) || (optionFlags & 0xC00u);
    if (!pageMode) check(h.describeCalls == 0, "describeFile outside page mode");
    if (width == 0 || width > 32768 || lineLength > 32767) {
        check(result != RESULT_OK && h.nextRow == 0, "a bitmap the header cannot hold was saved", result);
        if (noFile)
            check(fileLength(path) <= 0, "a refused save created a file");
        else
            check(unchanged(path, layout, before.data(), before.size()), "a refused save wrote to the file");
        return 0;
    }

    // Where the page goes, as the host's description decides.
    const bool replace = (optionFlags & PAGE_MODE_REPLACE) != 0;
    const bool existing = h.described == RESULT_OK && h.describedInfo.format == FILE_FORMAT_PCX;
    const int32_t described = h.describedInfo.pageCount;
    enum { NEW_FILE, NEW_DCX, UPDATE } placement = NEW_FILE;
    if (pageMode) {
        check(h.describeCalls == 1, "describeFile calls in page mode", h.describeCalls);
        if (existing)
            placement = described == 1 && replace ? NEW_FILE : UPDATE;
        else if (described > 1 || (described == 1 && !replace))
            placement = NEW_DCX;
    }

    // No page can start at 2^31 or beyond: a save into a file that ends
    // there is refused before it touches the file, and so may be one into a
    // file that ends close below, where making room for a longer directory
    // would move the page's start past it.
    const int64_t farEnough = (int64_t(1) << 31) - 4 * 1025;
    if (placement == UPDATE &&
        (layout.length >= (int64_t(1) << 31) ||
         (layout.length >= farEnough && result == RESULT_WRITE_FAILED && h.nextRow == 0))) {
        check(result != RESULT_OK && h.nextRow == 0, "a save into a file of 2^31 bytes or more", result);
        check(unchanged(path, layout, before.data(), before.size()),
              "a refused save into a long file wrote to it");
        return 0;
    }
    // The directory is all that lists the pages.
    const std::vector<uint32_t> newPages = directoryPages(readRange(path, 0, 4 * 1025));
    const int32_t count = int32_t(oldPages.size());
    int32_t newIndex = 1;
    std::vector<int32_t> survivors;  // old page i (1-based) is now page survivors[i - 1], 0 when gone
    if (placement == UPDATE) {
        int32_t p = pageNumber < 1 ? 1 : pageNumber;
        uint32_t flags = (requestFlags & SAVE_FLAG_ADD_PAGE) ? 0 : optionFlags & 0xC00u;
        if (p > count) flags = 0;
        check(fileOptions.pageNumber == p, "the page number the update leaves", fileOptions.pageNumber);
        check((fileOptions.flags & 0xC00u) == flags, "the page flags the update leaves", fileOptions.flags);
        if (count == 1023 && !(flags & PAGE_MODE_REPLACE)) {
            check(result == RESULT_WRITE_FAILED, "a save into a full directory", result);
            check(unchanged(path, layout, before.data(), before.size()),
                  "a save into a full directory wrote to the file");
            return 0;
        }
        survivors.assign(size_t(count), 0);
        for (int32_t i = 1; i <= count; ++i) survivors[size_t(i - 1)] = i;
        if (h.failAtRow >= 0) {
            // The page was cut short: the directory still lists the old pages alone.
            check(int32_t(newPages.size()) == count, "pages listed after a failed save",
                  int32_t(newPages.size()));
        } else if (flags & PAGE_MODE_REPLACE) {
            survivors[size_t(p - 1)] = 0;
            newIndex = p;
            check(int32_t(newPages.size()) == count, "pages listed after a replacement",
                  int32_t(newPages.size()));
        } else if (flags & PAGE_MODE_INSERT) {
            for (int32_t i = p; i <= count; ++i) survivors[size_t(i - 1)] = i + 1;
            newIndex = p;
            check(int32_t(newPages.size()) == count + 1, "pages listed after an insertion");
        } else {
            newIndex = count + 1;
            check(int32_t(newPages.size()) == count + 1, "pages listed after an append");
        }
    }
    if (h.failAtRow >= 0) {
        check(result == 7, "getRow's failure is the result", result);
        check(h.nextRow == (h.bottomUp ? height - h.failAtRow : h.failAtRow + 1),
              "rows fetched before a failure");
    } else {
        check(result == RESULT_OK, "the save failed", result);
        if (placement == NEW_FILE)
            check(newPages.size() == 1 && newPages[0] == 0, "a new file is one plain page");
        if (placement == NEW_DCX)
            check(newPages.size() == 1 && newPages[0] == 4100, "a new DCX file lists its page at 4100");
    }

    // Every page that was there before and was not replaced reads as before.
    PageViews newViews(path, newPages);
    for (size_t i = 0; i < survivors.size() && i < old.size(); ++i) {
        // A page that could not be read before may read now: an offset past
        // the old end of the file can meet the new page.
        if (survivors[i] == 0 || old[i] == nullptr || old[i]->view.described != RESULT_OK) continue;
        const DescribedLoad& now = newViews.page(survivors[i]).view;
        check(sameDescription(old[i]->view, now), "an old page's description changed", int64_t(i + 1));
        if (!old[i]->tailSensitive)
            check(sameRows(old[i]->view, now), "an old page's rows changed", int64_t(i + 1));
    }
    if (h.failAtRow >= 0) return 0;

    // The new page decodes to the rows that were saved.
    DescribedLoad saved = describeAndLoad(path, newIndex, WORK_LIMIT * 4);
    check(saved.described == RESULT_OK, "the new page cannot be described", saved.described);
    check(saved.info.width == width && saved.info.height == height, "the new page's size");
    check(saved.info.bitsPerPixel == target, "the new page's depth", saved.info.bitsPerPixel);
    check(saved.info.xResolution == 300 + seed && saved.info.yResolution == seed,
          "the new page's resolution");
    check(!saved.skipped && saved.loaded.result == RESULT_OK, "the new page cannot be loaded",
          saved.loaded.result);
    const size_t loadedStride = height > 0 ? saved.loaded.rows.size() / size_t(height) : 0;
    const bool inverted = (target == 1 || h.preparedDepth == 1) && whiteBlack;
    const int32_t samples = target == 24 ? 3 * width : width;
    const int32_t depth = target == 24 ? 8 : target;
    // The bytes that hold samples alone, and how they read when inverted
    // (only ever one bit deep).
    const size_t wholeBytes = inverted && depth != 1 ? 0 : size_t(samples) * size_t(depth) / 8;
    const uint8_t flip = inverted ? 0xFF : 0;
    Bytes want(h.rowLength);
    for (int32_t t = 0; t < height; ++t) {
        const int32_t index = h.bottomUp ? height - 1 - t : t;
        fillRow(want.data(), want.size(), index, seed);
        const uint8_t* got = saved.loaded.rows.data() + size_t(t) * loadedStride;
        size_t same = 0;
        if (flip == 0 && std::memcmp(got, want.data(), wholeBytes) == 0) same = wholeBytes;
        while (same < wholeBytes && got[same] == uint8_t(want[same] ^ flip)) ++same;
        // Sample by sample from the first byte that differs, or the byte that
        // holds the last samples along with padding.
        for (int32_t x = int32_t(same * 8 / size_t(depth)); x < samples; ++x) {
            uint32_t expected = pixel(want.data(), x, depth);
            if (inverted) expected ^= 1;
            check(pixel(got, x, depth) == expected, "a saved pixel reads back changed", x);
        }
    }

    return 0;
}
