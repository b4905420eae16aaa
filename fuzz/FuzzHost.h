// The host side of the fuzz targets: scratch files, option bytes taken from
// the front of an input, loads and descriptions the way the host makes them,
// and the checks that every run must pass. A failed check aborts, so that
// libFuzzer keeps the input and the replay programs fail.
#ifndef PCX_FUZZ_HOST_H
#define PCX_FUZZ_HOST_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Harness.h"
#include "kernel_control.h"
#include "pcxflt.h"

namespace fuzzhost {

using Bytes = std::vector<uint8_t>;

// Reports the failed check with the input's context and aborts.
[[noreturn]] void fail(const char* what, long long detail = 0);
inline void check(bool ok, const char* what, long long detail = 0) {
    if (!ok) fail(what, detail);
}

// The targets work on the kernel's in-memory files (set PCX_FUZZ_FILES=os
// for files on disk). Every file below is read and written through the
// backend in use.
bool memoryFiles();

// A scratch file's name for this process and thread (on disk: in
// memory-backed storage when there is some).
std::string scratchPath(const char* tag);
using harness::describe;
// The host's name for the path; the last one asked for on this thread is kept.
const PcxPathChar* hostPath(const std::string& path);
using harness::hostStride;
void writeBytes(const std::string& path, const uint8_t* data, size_t size);
inline void writeBytes(const std::string& path, const Bytes& bytes) {
    writeBytes(path, bytes.data(), bytes.size());
}
Bytes readBytes(const std::string& path);
void removeFile(const std::string& path);
// The file's length, -1 when it does not exist.
int64_t fileLength(const std::string& path);
// Up to size bytes from offset (fewer at the end).
Bytes readRange(const std::string& path, uint64_t offset, size_t size);
// The same into out; returns how many.
size_t readInto(const std::string& path, uint64_t offset, uint8_t* out, size_t size);

// How an input's file is laid out: as it is, or (with the memory backend,
// when the high bit of mode is set) as a sparse file whose length crosses
// 2^31 or 2^32: the input's bytes before split at the start, the rest at the
// very end, zeros between.
struct Layout {
    bool sparse = false;
    int64_t length = 0;
    uint64_t split = 0;   // bytes of the input at offset 0
    uint64_t tailAt = 0;  // where the rest of the input starts
};
Layout layOut(const std::string& path, const uint8_t* data, size_t size, uint8_t mode, uint8_t splitChoice);
// Whether the file still holds exactly what layOut put there.
bool unchanged(const std::string& path, const Layout& layout, const uint8_t* data, size_t size);

// A buffer of exactly length bytes whose end touches an inaccessible page,
// so that reading or writing one byte past it faults (and, under
// AddressSanitizer, so does one byte before it). One buffer per slot, valid
// until the slot is asked for again; at most 256 KiB.
uint8_t* guardedBuffer(int slot, size_t length);

// Option bytes from the front of an input; zeros once they run out.
class Options {
   public:
    Options(const uint8_t* data, size_t size, size_t optionBytes);
    uint8_t u8();
    uint16_t u16();
    uint32_t u32();
    // The bytes after the option prefix: the file.
    const uint8_t* rest() const { return rest_; }
    size_t restSize() const { return restSize_; }

   private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
    const uint8_t* rest_;
    size_t restSize_;
};

// The calling thread's blocks and handles must be back where they were.
class LeakCheck {
   public:
    LeakCheck();
    void verify(const char* where) const;

   private:
    uint64_t blocks_;
    uint64_t handles_;
};

// Arms one kernel fault from an option byte pair: the high bit of mode
// enables it; the rest picks the operation and the kind, nth picks the call.
// Returns whether a fault was armed.
bool armFaultFrom(uint8_t mode, uint8_t nth);

struct Loaded {
    ResultCode result = 0;
    int32_t rowsDelivered = 0;
    Bytes rows;  // bytesPerLine bytes of every delivered row
    uint64_t freeBitmapCalls = 0;
    int32_t paletteSize = -1;
    BitmapDescriptor bitmap{};
};

struct LoadShape {
    int32_t pageNumber = 1;
    int32_t width = 0;
    int32_t height = 0;
    int32_t bitsPerPixel = 8;
    int32_t bytesPerLine = 0;
    uint32_t readBufferSize = 4096;
    int32_t colorOrder = 0;
    int32_t stopAtRow = -1;  // the callback answers 0 on this row
    bool keepRows = true;
};

// fltLoad into a bitmap of the given shape. Checks the row protocol (flags,
// indices, one row a call), the release of the bitmap on the failure paths
// and that the rows can be read for bytesPerLine bytes.
Loaded load(const std::string& path, const LoadShape& shape);

// Describes the page and loads it into the bitmap the host would make from
// the description, when the page's work stays below workLimit bytes.
// described is the description's result; loaded.result is 0 when skipped.
struct DescribedLoad {
    ResultCode described = 0;
    FileInfo info{};
    bool skipped = false;
    Loaded loaded;
};
DescribedLoad describeAndLoad(const std::string& path, int32_t pageNumber, uint64_t workLimit);

// The page offsets as the save's directory update reads them: the entries of
// a DCX directory up to its first zero (at most 1023), one page at 0 for any
// other file that is not empty, none for an empty one.
std::vector<uint32_t> directoryPages(const Bytes& file);

// Bytes one row of the page costs the load: every plane line of the page
// header that the load reads for the page and the reads it takes through a
// read buffer of the given size, plus the bitmap's line.
uint64_t rowCost(const std::string& path, int32_t pageNumber, int32_t bitmapBytesPerLine,
                 uint32_t readBufferSize);

}  // namespace fuzzhost

#endif  // PCX_FUZZ_HOST_H
