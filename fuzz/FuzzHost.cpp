/*
 * Plays the host for the fuzz targets: it puts input bytes into a scratch file, runs the filter on
 * it and aborts the process at the first broken rule. Files live in memory or on disk; that choice
 * is made once, and the file helpers all follow it, so what one writes another can read back. In a
 * load, takeRow checks the rows as they arrive, and load then checks the result code against the
 * rows delivered and the state of the bitmap. describeAndLoad takes the bitmap's shape from the
 * filter's own description and uses rowCost to skip pages that would take too long.
 */
#include "FuzzHost.h"

#include <sys/stat.h>
#include <unistd.h>
#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <sys/mman.h>
#endif
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PCX_FUZZ_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
// A compiler that passes both tests defines the macro twice with the same value, which the
// preprocessor accepts.
#define PCX_FUZZ_ASAN 1
#endif
#if defined(PCX_FUZZ_ASAN)
#include <sanitizer/asan_interface.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

namespace fuzzhost {

namespace {

// With the magic word in front, a full directory is 1024 words, or 4096 bytes.
constexpr int32_t MAX_PAGES = 1023;
constexpr uint32_t DCX_MAGIC = 0x3ADE68B1u;

// Reads a little-endian word on a host of either byte order and at any alignment. Each byte is
// widened before its shift, since a high byte shifted by 24 would not fit a signed int.
uint32_t wordAt(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

bool chooseMemoryFiles() {
    const char* env = std::getenv("PCX_FUZZ_FILES");
    // Only the exact value "os" keeps the files on disk; unset or anything else selects memory.
    const bool memory = env == nullptr || std::strcmp(env, "os") != 0;
    if (memory) kernelSelectFileBackend(KERNEL_FILES_MEMORY);
    return memory;
}

}  // namespace

bool memoryFiles() {
    // The first call also switches the backend. A function's static is initialized on first use,
    // so the answer is right even for a caller that runs during static initialization.
    static const bool memory = chooseMemoryFiles();
    return memory;
}

namespace {

// Before any target runs: the backend is chosen once for the process.
[[maybe_unused]] const bool chosenAtStart = memoryFiles();

}  // namespace

// Aborts instead of returning an error, so that the fuzzer sees a crash and keeps the input. The
// flush comes first because abort need not write out buffered text.
void fail(const char* what, long long detail) {
    std::fprintf(stderr, "pcx fuzz check failed: %s (%lld)\n", what, detail);
    std::fflush(stderr);
    std::abort();
}

// The process and thread ids in the name keep parallel runs apart, while one thread asking again
// with the same tag gets the same file name.
std::string scratchPath(const char* tag) {
#ifdef _WIN32
    std::error_code error;
    // Held in a named string because base may point into it until the return.
    const std::string temp = std::filesystem::temp_directory_path(error).string();
    const char* base = error ? "." : temp.c_str();
#else
    struct stat st;
    const char* base = ::stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) ? "/dev/shm" : "/tmp";
#endif
    const char* env = std::getenv("PCX_FUZZ_SCRATCH");
    // An empty variable counts as unset.
    if (env != nullptr && *env != '\0') base = env;
    return std::string(base) + "/pcxfuzz-" + std::to_string(getpid()) + "-" +
           std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id()) % 100000) + "-" + tag;
}

// Keeps the last converted name for each thread, since the helpers here ask for the same path many
// times in a row. The null test is for the first call: last starts out empty, so an empty path
// would otherwise match it and return null.
const PcxPathChar* hostPath(const std::string& path) {
    thread_local std::string last;
    thread_local const PcxPathChar* name = nullptr;
    if (name == nullptr || path != last) {
        name = harness::hostPath(path);
        last = path;
    }
    return name;
}

void writeBytes(const std::string& path, const uint8_t* data, size_t size) {
    if (memoryFiles()) {
        check(kernelMemoryFilePut(hostPath(path), data, size) == 1, "cannot make the scratch file");
        return;
    }
    check(harness::writeBytes(path, data, size), "cannot write the scratch file");
}

Bytes readBytes(const std::string& path) {
    if (memoryFiles()) {
        const int64_t length = kernelMemoryFileLength(hostPath(path));
        // A sparse file from layOut is about 2 GiB or longer, and reading it whole would allocate
        // all of it. Such files have to be read in pieces with readRange.
        check(length < (int64_t(1) << 30), "a file too long to read whole", length);
        return length <= 0 ? Bytes{} : readRange(path, 0, size_t(length));
    }
    return harness::readBytes(path);
}

void removeFile(const std::string& path) {
    if (memoryFiles())
        kernelMemoryFileRemove(hostPath(path));
    else
        std::remove(path.c_str());
}

int64_t fileLength(const std::string& path) {
    if (memoryFiles()) return kernelMemoryFileLength(hostPath(path));
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? int64_t(st.st_size) : -1;
}

// Returns the number of bytes read, which is less than size when the file ends early and 0 when it
// cannot be opened.
size_t readInto(const std::string& path, uint64_t offset, uint8_t* out, size_t size) {
    if (memoryFiles()) return size_t(kernelMemoryFileGet(hostPath(path), offset, out, size));
    std::ifstream in(path, std::ios::binary);
    if (!in) return 0;
    in.seekg(std::streamoff(offset));
    in.read(reinterpret_cast<char*>(out), std::streamsize(size));
    // Reading past the end sets the fail bit as well as the end bit, yet gcount still holds what
    // arrived: asking for 128 bytes of a 100-byte file returns 100.
    return in.good() || in.eof() ? size_t(in.gcount()) : 0;
}

Bytes readRange(const std::string& path, uint64_t offset, size_t size) {
    Bytes bytes(size);
    bytes.resize(readInto(path, offset, bytes.data(), size));
    return bytes;
}

// Writes the input as a plain file, or, when bit 7 of mode is set and files are in memory, as a
// huge sparse one with the input's head at the start and its tail at the very end. The returned
// Layout is what unchanged needs later to find both pieces.
Layout layOut(const std::string& path, const uint8_t* data, size_t size, uint8_t mode, uint8_t splitChoice) {
    Layout layout;
    layout.length = int64_t(size);
    layout.split = size;
    writeBytes(path, data, size);
    if ((mode & 0x80) == 0 || !memoryFiles()) return layout;
    // Lengths on both sides of 2^31 and 2^32, moved by -8 to +7 bytes.
    static const int64_t bases[8] = {int64_t(1) << 31,          int64_t(1) << 32,
                                     (int64_t(1) << 31) + 4096, (int64_t(1) << 32) + 1000,
                                     (int64_t(1) << 32) + 4100, (int64_t(1) << 31) + 769,
                                     (int64_t(1) << 32) + 769,  int64_t(1) << 33};
    // Bits 0 to 2 of mode pick the base and bits 3 to 6 the shift. Mode 0xC1 picks 2^32 with a
    // shift of 8 - 8 = 0.
    const int64_t length = bases[mode & 7] + ((mode >> 3) & 15) - 8;
    // A choice of 0 puts the whole input at the end, 255 all of it at the start. With 1000 bytes
    // and a choice of 51, 200 go to the front and 800 to the tail, which in a file of 2^32 bytes
    // starts at 4294966496.
    const uint64_t split = uint64_t(size) * splitChoice / 255;
    const uint64_t rest = size - split;
    const PcxPathChar* name = hostPath(path);
    check(kernelMemoryFilePut(name, data, split) == 1 &&
              kernelMemoryFileResize(name, uint64_t(length)) == 1 &&
              kernelMemoryFileWriteAt(name, uint64_t(length) - rest, data + split, rest) == 1,
          "cannot lay out the sparse file");
    layout.sparse = true;
    layout.length = length;
    layout.split = split;
    layout.tailAt = uint64_t(length) - rest;
    return layout;
}

// Tells whether the file still holds what layOut wrote; data and size must be the ones given to
// that call. The sparse case compares only the two pieces, as the whole would exceed the limit in
// readBytes.
bool unchanged(const std::string& path, const Layout& layout, const uint8_t* data, size_t size) {
    if (fileLength(path) != layout.length) return false;
    if (!layout.sparse) return readBytes(path) == Bytes(data, data + size);
    // Nothing written anywhere else: the memory file holds just the two pieces.
    if (kernelMemoryFileStoredBytes(hostPath(path)) != size) return false;
    return readRange(path, 0, size_t(layout.split)) == Bytes(data, data + layout.split) &&
           readRange(path, layout.tailAt, size - size_t(layout.split)) ==
               Bytes(data + layout.split, data + size);
}

// Gives length bytes that end right at an inaccessible page, so touching the byte after them
// faults at once, even without a sanitizer. A slot's area is mapped once and reused, so a new call
// for the same slot takes over the memory of the earlier buffer.
uint8_t* guardedBuffer(int slot, size_t length) {
    constexpr size_t CAPACITY = 256 << 10;
    constexpr int SLOTS = 4;
    check(slot >= 0 && slot < SLOTS && length <= CAPACITY, "guarded buffer", (long long)length);
    static uint8_t* areas[SLOTS] = {};
    uint8_t*& area = areas[slot];
    if (area == nullptr) {
        // CAPACITY bytes, then one page that may not be touched.
#ifdef _WIN32
        SYSTEM_INFO system;
        GetSystemInfo(&system);
        const size_t page = system.dwPageSize;
        area = static_cast<uint8_t*>(
            VirtualAlloc(nullptr, CAPACITY + page, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
        DWORD old;
        check(area != nullptr && VirtualProtect(area + CAPACITY, page, PAGE_NOACCESS, &old), "guard page");
#else
        const size_t page = size_t(::sysconf(_SC_PAGESIZE));
        void* mapped =
            ::mmap(nullptr, CAPACITY + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        check(mapped != MAP_FAILED, "guard page mapping");
        area = static_cast<uint8_t*>(mapped);
        check(::mprotect(area + CAPACITY, page, PROT_NONE) == 0, "guard page");
#endif
    }
    // A length of 100 starts at offset 262044 of the 262144. The start therefore has no fixed
    // alignment, and a length of 0 points at the guard page itself.
    uint8_t* buffer = area + CAPACITY - length;
#if defined(PCX_FUZZ_ASAN)
    // Marks the bytes before the buffer as forbidden, where the guard page cannot help. The
    // unpoisoning is needed because an earlier, shorter buffer in this slot may have left part of
    // this one poisoned.
    ASAN_POISON_MEMORY_REGION(area, CAPACITY - length);
    ASAN_UNPOISON_MEMORY_REGION(buffer, length);
#endif
    return buffer;
}

// Splits the input into an option prefix and the rest without copying, so data must outlive this
// object. Input shorter than optionBytes becomes all prefix: 5 bytes with optionBytes 8 leave a
// rest of 0.
Options::Options(const uint8_t* data, size_t size, size_t optionBytes) : data_(data), size_(size) {
    size_t prefix = size < optionBytes ? size : optionBytes;
    size_ = prefix;
    rest_ = data + prefix;
    restSize_ = size - prefix;
}

// Gives 0 once the prefix is used up, so short input still yields a full set of options and does
// not read into the rest.
uint8_t Options::u8() { return at_ < size_ ? data_[at_++] : 0; }
uint16_t Options::u16() { return uint16_t(u8() | (u8() << 8)); }
uint32_t Options::u32() { return uint32_t(u16()) | (uint32_t(u16()) << 16); }

// Remembers this thread's counts; verify must run on the same thread for the comparison to mean
// anything.
LeakCheck::LeakCheck() : blocks_(kernelThreadLiveBlockCount()), handles_(kernelThreadOpenHandleCount()) {}

void LeakCheck::verify(const char* where) const {
    uint64_t blocks = kernelThreadLiveBlockCount();
    if (blocks != blocks_) {
        KernelBlockRecord records[8];
        uint64_t n = kernelListThreadLiveBlocks(records, 8);
        // The list shows live blocks of the thread, which can include ones from before the
        // snapshot. The second bound protects the array should the count exceed its eight entries.
        for (uint64_t i = 0; i < n && i < 8; ++i)
            std::fprintf(stderr, "  block of %llu bytes from line %d\n", (unsigned long long)records[i].size,
                         records[i].line);
        fail(where, (long long)(blocks - blocks_));
    }
    uint64_t handles = kernelThreadOpenHandleCount();
    if (handles != handles_) fail(where, (long long)(handles - handles_));
}

// Decodes a fault from two input bytes: bit 7 of mode turns it on, bits 1 to 6 choose the
// operation and bit 0 asks for a short transfer. Short applies only to reads and writes; other
// operations fail outright. An nth of 0 is passed on as 1.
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

// Lives on load's stack and reaches takeRow as a 64-bit context value, so it is valid only during
// the fltLoad call.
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
    // The count is raised only after this test, so rows must come as 0, 1, 2 without gaps or
    // repeats.
    check(rowIndex == sink->loaded->rowsDelivered, "rows out of order", rowIndex);
    uint32_t expected = ROW_FLAGS_ALWAYS;
    if (rowIndex == 0) expected |= ROW_FLAG_FIRST;
    // A page of one row carries both the first and the last flag.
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
    // Returning 0 asks the filter to stop, and load accepts 0 as a result only when a stop was
    // requested. A negative stopAtRow matches no row.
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
    // A marker that no valid palette size equals, so the checks below can tell whether the filter
    // wrote the field.
    loaded.bitmap.paletteSize = -7;
    FileOptions options{};
    options.pageNumber = shape.pageNumber;
    // The shape can come from a file and be enormous, so the reserve is capped at 4 MiB; rows
    // beyond that let the vector grow.
    if (shape.keepRows && shape.height > 0 && shape.bytesPerLine > 0)
        loaded.rows.reserve(size_t(std::min<int64_t>(int64_t(shape.height) * shape.bytesPerLine, 4 << 20)));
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
    // The count is read before kernelForgetBitmap is called for the same bitmap.
    loaded.freeBitmapCalls = kernelFreeBitmapCount(&loaded.bitmap);
    loaded.paletteSize = loaded.bitmap.paletteSize;
    kernelForgetBitmap(&loaded.bitmap);

    check(loaded.freeBitmapCalls <= 1, "the bitmap was freed twice");
    bool failedAfterHeader = loaded.result == RESULT_SEEK_FAILED || loaded.result == RESULT_OUT_OF_MEMORY;
    // Freeing is allowed, but not required, after these two failures, and wrong after any other
    // result.
    if (loaded.freeBitmapCalls == 1) check(failedAfterHeader, "bitmap freed on", loaded.result);
    int32_t expectedRows = shape.height > 0 ? shape.height : 0;
    // The row that stops the load counts as delivered: stopping at row 4 of 10 expects 5 rows,
    // while a stop at row 12 changes nothing.
    if (shape.stopAtRow >= 0 && shape.stopAtRow < expectedRows) expectedRows = shape.stopAtRow + 1;
    if (loaded.result == RESULT_OK || (loaded.result == 0 && shape.stopAtRow >= 0)) {
        check(loaded.freeBitmapCalls == 0, "bitmap freed after a load that delivered its rows");
        check(loaded.rowsDelivered == expectedRows, "rows delivered", loaded.rowsDelivered);
        check(loaded.bitmap.rowOrigin == ROW_ORIGIN_TOP, "row origin", loaded.bitmap.rowOrigin);
        int32_t p = loaded.paletteSize;
        check(p == 0 || p == 2 || p == 4 || p == 16 || p == 256, "palette size", p);
    } else {
        // Any other result must come before the first row, so a host does not see part of a page
        // followed by an error.
        check(loaded.rowsDelivered == 0, "rows delivered before a failure", loaded.rowsDelivered);
    }
    if (loaded.result == RESULT_BAD_FORMAT || loaded.result == RESULT_OPEN_FAILED ||
        loaded.result == RESULT_BAD_BITS_PER_PIXEL) {
        check(loaded.paletteSize == -7 && loaded.bitmap.rowOrigin == 0, "a refused page touched the bitmap");
    }
    return loaded;
}

// When describing fails, or the page is skipped, loaded keeps its initial state; callers have to
// look at described and skipped first.
DescribedLoad describeAndLoad(const std::string& path, int32_t pageNumber, uint64_t workLimit) {
    DescribedLoad out;
    out.described = describe(path, pageNumber, &out.info);
    if (out.described != RESULT_OK) return out;
    const FileInfo& info = out.info;
    const int64_t stride = hostStride(info.width, info.bitsPerPixel);
    uint64_t cost = rowCost(path, pageNumber, stride > 0 && stride < (1 << 30) ? int32_t(stride) : 0, 4096);
    // The stride test comes first because rowCost was given 0 for such a stride. The height is
    // known to be positive before it is made unsigned.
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

// Lists page offsets in directory order, duplicates included, up to the first zero entry. A file
// without a directory is one page at offset 0, and an empty file has none.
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

// Estimates the work for one row in rough units, not exact bytes, for comparing with a limit. Page
// numbers below 2 mean the first page, and those above the directory's size its last entry.
uint64_t rowCost(const std::string& path, int32_t pageNumber, int32_t bitmapBytesPerLine,
                 uint32_t readBufferSize) {
    // Only the directory's words up to the page's entry; a word that the
    // file's end cuts reads as its bytes and zeros, as the filter reads it.
    const int32_t wanted = pageNumber < 2 ? 1 : pageNumber > MAX_PAGES ? MAX_PAGES : pageNumber;
    uint8_t words[4 * (MAX_PAGES + 1)] = {};
    uint32_t offset = 0;
    if (readInto(path, 0, words, 4 * (size_t(wanted) + 1)) >= 4 && wordAt(words) == DCX_MAGIC) {
        for (int32_t i = 1; i <= wanted; ++i) {
            const uint32_t entry = wordAt(words + 4 * i);
            // A page past the end of the list uses the last entry before the zero: with two
            // entries, page 5 costs as page 2. If the first entry is zero, the offset stays 0.
            if (entry == 0) break;
            offset = entry;
        }
    }
    uint64_t cost = 64 + uint64_t(bitmapBytesPerLine > 0 ? bitmapBytesPerLine : 0);
    uint8_t header[128];
    if (readInto(path, offset, header, sizeof header) == sizeof header) {
        // The field is signed, so 0x8000 and above turn negative and count as an empty line below.
        const int16_t bytesPerLine = int16_t(header[66] | (header[67] << 8));
        const uint64_t planes = header[65] > 0 ? header[65] : 1;
        const uint64_t line = bytesPerLine > 0 ? uint64_t(bytesPerLine) : 0;
        // Every plane line may cost a read, also once the data has run out,
        // and one read for each read buffer's worth of its bytes.
        const uint64_t buffer = readBufferSize > 0 ? readBufferSize : 1;
        // Three planes of 750 bytes with a 4096-byte buffer add 3 * (750 + 64) = 2442, and the
        // merged row below adds 2250 more.
        cost += planes * (line + 64 * (1 + line / buffer));
        // A merged row is up to three times a plane line longer than the planes.
        if (planes > 1) cost += 3 * line;
    }
    return cost;
}

}  // namespace fuzzhost
