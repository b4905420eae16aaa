#include "FuzzHost.h"

#include <sys/stat.h>
#include <unistd.h>
#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <thread>

namespace fuzzhost {

namespace {

constexpr int32_t MAX_PAGES = 1023;

}  // namespace

void fail(const char* what, long long detail) {
    std::fprintf(stderr, "pcx fuzz check failed: %s (%lld)\n", what, detail);
    std::fflush(stderr);
    std::abort();
}

std::string scratchPath(const char* tag) {
#ifdef _WIN32
    std::error_code error;
    const std::string temp = std::filesystem::temp_directory_path(error).string();
    const char* base = error ? "." : temp.c_str();
#else
    struct stat st;
    const char* base = ::stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) ? "/dev/shm" : "/tmp";
#endif
    const char* env = std::getenv("PCX_FUZZ_SCRATCH");
    if (env != nullptr && *env != '\0') base = env;
    return std::string(base) + "/pcxfuzz-" + std::to_string(getpid()) + "-" +
           std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id()) % 100000) + "-" + tag;
}

void writeBytes(const std::string& path, const uint8_t* data, size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
    check(out.good(), "cannot write the scratch file");
}

Bytes readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return {};
    Bytes bytes(size_t(in.tellg()));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size()));
    return bytes;
}

Options::Options(const uint8_t* data, size_t size, size_t optionBytes) : data_(data), size_(size) {
    size_t prefix = size < optionBytes ? size : optionBytes;
    size_ = prefix;
    rest_ = data + prefix;
    restSize_ = size - prefix;
}

uint8_t Options::u8() { return at_ < size_ ? data_[at_++] : 0; }
uint16_t Options::u16() { return uint16_t(u8() | (u8() << 8)); }
uint32_t Options::u32() { return uint32_t(u16()) | (uint32_t(u16()) << 16); }

LeakCheck::LeakCheck() : blocks_(kernelThreadLiveBlockCount()), handles_(kernelThreadOpenHandleCount()) {}

void LeakCheck::verify(const char* where) const {
    uint64_t blocks = kernelThreadLiveBlockCount();
    if (blocks != blocks_) {
        KernelBlockRecord records[8];
        uint64_t n = kernelListThreadLiveBlocks(records, 8);
        for (uint64_t i = 0; i < n && i < 8; ++i)
            std::fprintf(stderr, "  block of %llu bytes from line %d\n", (unsigned long long)records[i].size,
                         records[i].line);
        fail(where, (long long)(blocks - blocks_));
    }
    uint64_t handles = kernelThreadOpenHandleCount();
    if (handles != handles_) fail(where, (long long)(handles - handles_));
}

bool armFaultFrom(uint8_t mode, uint8_t nth) {
    if ((mode & 0x80) == 0) return false;
    auto operation = KernelOperation(((mode >> 1) & 0x3F) % KERNEL_OP_COUNT);
    auto kind = (mode & 1) != 0 && (operation == KERNEL_OP_READ || operation == KERNEL_OP_WRITE)
                    ? KERNEL_FAULT_SHORT
                    : KERNEL_FAULT_FAIL;
    kernelArmFault(operation, uint64_t(nth) + 1, kind);
    return true;
}

namespace {

struct RowSink {
    Loaded* loaded;
    const LoadShape* shape;
};

ResultCode takeRow(uint64_t context, BitmapDescriptor* bitmap, uint8_t* row, uint32_t flags, int32_t rowIndex,
                   int32_t rowCount, uint64_t data) {
    auto* sink = reinterpret_cast<RowSink*>(context);
    check(data == 0x5EED, "the row callback's host data changed");
    check(bitmap == &sink->loaded->bitmap, "the row callback got another bitmap");
    check(row != nullptr, "the row callback got no row");
    check(rowCount == 1, "row count", rowCount);
    check(rowIndex == sink->loaded->rowsDelivered, "rows out of order", rowIndex);
    uint32_t expected = ROW_FLAGS_ALWAYS;
    if (rowIndex == 0) expected |= ROW_FLAG_FIRST;
    if (rowIndex == bitmap->height - 1) expected |= ROW_FLAG_LAST;
    check(flags == expected, "row flags", flags);
    ++sink->loaded->rowsDelivered;
    if (bitmap->bytesPerLine > 0) {
        // Reading the whole bitmap row is what the host does; the sanitizers
        // see any byte of it that lies outside the row buffer.
        size_t length = size_t(bitmap->bytesPerLine);
        if (sink->shape->keepRows) {
            sink->loaded->rows.insert(sink->loaded->rows.end(), row, row + length);
        } else {
            thread_local Bytes scratch;
            if (scratch.size() < length) scratch.resize(length);
            std::memcpy(scratch.data(), row, length);
        }
    }
    return rowIndex == sink->shape->stopAtRow ? 0 : RESULT_OK;
}

}  // namespace

Loaded load(const std::string& path, const LoadShape& shape) {
    Loaded loaded;
    loaded.bitmap.width = shape.width;
    loaded.bitmap.height = shape.height;
    loaded.bitmap.bitsPerPixel = shape.bitsPerPixel;
    loaded.bitmap.bytesPerLine = shape.bytesPerLine;
    loaded.bitmap.colorOrder = shape.colorOrder;
    loaded.bitmap.paletteSize = -7;
    FileOptions options{};
    options.pageNumber = shape.pageNumber;
    RowSink sink{&loaded, &shape};
    LoadRequest request{};
    request.fileName = hostPath(path);
    request.bitmap = &loaded.bitmap;
    request.rowCallback = takeRow;
    request.rowCallbackData = 0x5EED;
    request.hostLoadContext = reinterpret_cast<uint64_t>(&sink);
    request.readBufferSize = shape.readBufferSize;
    request.options = &options;
    loaded.result = fltLoad(&request);
    check(options.pageNumber == shape.pageNumber, "the load changed the page number");
    loaded.freeBitmapCalls = kernelFreeBitmapCount(&loaded.bitmap);
    loaded.paletteSize = loaded.bitmap.paletteSize;
    kernelForgetBitmap(&loaded.bitmap);

    check(loaded.freeBitmapCalls <= 1, "the bitmap was freed twice");
    bool failedAfterHeader = loaded.result == RESULT_SEEK_FAILED || loaded.result == RESULT_OUT_OF_MEMORY;
    if (loaded.freeBitmapCalls == 1) check(failedAfterHeader, "bitmap freed on", loaded.result);
    int32_t expectedRows = shape.height > 0 ? shape.height : 0;
    if (shape.stopAtRow >= 0 && shape.stopAtRow < expectedRows) expectedRows = shape.stopAtRow + 1;
    if (loaded.result == RESULT_OK || (loaded.result == 0 && shape.stopAtRow >= 0)) {
        check(loaded.freeBitmapCalls == 0, "bitmap freed after a load that delivered its rows");
        check(loaded.rowsDelivered == expectedRows, "rows delivered", loaded.rowsDelivered);
        check(loaded.bitmap.rowOrigin == ROW_ORIGIN_TOP, "row origin", loaded.bitmap.rowOrigin);
        int32_t p = loaded.paletteSize;
        check(p == 0 || p == 2 || p == 4 || p == 16 || p == 256, "palette size", p);
    } else {
        check(loaded.rowsDelivered == 0, "rows delivered before a failure", loaded.rowsDelivered);
    }
    if (loaded.result == RESULT_BAD_FORMAT || loaded.result == RESULT_OPEN_FAILED ||
        loaded.result == RESULT_BAD_BITS_PER_PIXEL) {
        check(loaded.paletteSize == -7 && loaded.bitmap.rowOrigin == 0, "a refused page touched the bitmap");
    }
    return loaded;
}

DescribedLoad describeAndLoad(const std::string& path, int32_t pageNumber, uint64_t workLimit) {
    DescribedLoad out;
    out.described = describe(path, pageNumber, &out.info);
    if (out.described != RESULT_OK) return out;
    const FileInfo& info = out.info;
    const int64_t stride = hostStride(info.width, info.bitsPerPixel);
    Bytes file = readBytes(path);
    uint64_t cost = rowCost(file, pageNumber, stride > 0 && stride < (1 << 30) ? int32_t(stride) : 0);
    if (info.height > 0 && (stride >= (1 << 30) || cost * uint64_t(info.height) > workLimit)) {
        out.skipped = true;
        return out;
    }
    LoadShape shape;
    shape.pageNumber = pageNumber;
    shape.width = info.width;
    shape.height = info.height;
    shape.bitsPerPixel = info.bitsPerPixel;
    shape.bytesPerLine = int32_t(stride);
    out.loaded = load(path, shape);
    return out;
}

std::vector<uint32_t> directoryPages(const Bytes& file) {
    std::vector<uint32_t> pages;
    if (!harness::isDcx(file)) {
        if (!file.empty()) pages.push_back(0);
        return pages;
    }
    for (int32_t i = 1; i <= MAX_PAGES; ++i) {
        uint32_t entry = harness::getWord(file, size_t(4 * i));
        if (entry == 0) break;
        pages.push_back(entry);
    }
    return pages;
}

uint64_t rowCost(const Bytes& file, int32_t pageNumber, int32_t bitmapBytesPerLine) {
    uint32_t offset = 0;
    if (harness::isDcx(file)) {
        int32_t wanted = pageNumber < 2 ? 1 : pageNumber > MAX_PAGES ? MAX_PAGES : pageNumber;
        for (int32_t i = 1; i <= wanted; ++i) {
            uint32_t entry = harness::getWord(file, size_t(4 * i));
            if (entry == 0) break;
            offset = entry;
        }
    }
    uint64_t cost = 64 + uint64_t(bitmapBytesPerLine > 0 ? bitmapBytesPerLine : 0);
    if (uint64_t(offset) + 128 <= file.size()) {
        int16_t bytesPerLine = int16_t(file[offset + 66] | (file[offset + 67] << 8));
        uint64_t planes = file[offset + 65] > 0 ? file[offset + 65] : 1;
        if (bytesPerLine > 0) cost += uint64_t(bytesPerLine) * planes;
        // Every plane line may cost a read, also once the data has run out.
        cost += 64 * planes;
        // A merged row is up to three times a plane line longer than the planes.
        if (planes > 1 && bytesPerLine > 0) cost += 3 * uint64_t(bytesPerLine);
    }
    return cost;
}

}  // namespace fuzzhost
