// A small test host: lays out the host records as the host does, makes PCX
// and DCX files byte by byte, and drives the filter's entry points.
#ifndef PCX_TEST_HOST_H
#define PCX_TEST_HOST_H

#include <gtest/gtest.h>

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "Harness.h"
#include "PcxFormat.h"
#include "kernel_control.h"
#include "pcxflt.h"

namespace testhost {

using Bytes = std::vector<uint8_t>;

// A fresh folder for the running test, removed when it goes out of scope.
class TempDir {
   public:
    TempDir();
    ~TempDir();
    std::string path(const std::string& name) const;

   private:
    std::filesystem::path root_;
};

void writeFile(const std::string& path, const Bytes& bytes);
Bytes readFile(const std::string& path);
// Up to size bytes from offset on: fewer where the file ends first.
Bytes readFileAt(const std::string& path, uint64_t offset, size_t size);

// The fields of a page header that tests set; everything else is zero.
struct HeaderFields {
    uint8_t manufacturer = 10;
    uint8_t version = 5;
    uint8_t encoding = 1;
    uint8_t bitsPerPlane = 8;
    int16_t xMin = 0, yMin = 0, xMax = 0, yMax = 0;
    int16_t hDpi = 0, vDpi = 0;
    uint8_t planes = 1;
    int16_t bytesPerLine = 2;
    uint16_t paletteInfo = 1;
    uint8_t palette16[48] = {};
};
Bytes makeHeader(const HeaderFields& fields);
// The fields of a page of that shape, its lines of the even length a writer gives them.
HeaderFields shapedHeader(int32_t width, int32_t height, uint8_t bitsPerPlane, uint8_t planes);

// A page: the header followed by encoded data (and a trailer, when given).
Bytes makePage(const HeaderFields& fields, const Bytes& encodedData, const Bytes& trailer = {});

// A DCX file: the directory (magic, entries, closing zero, padded to
// directorySize bytes) followed by the pages in order.
Bytes makeDcx(const std::vector<Bytes>& pages, uint32_t directorySize = DCX_DIRECTORY_SIZE);

using harness::describe;
using harness::getWord;
using harness::hostPath;
using harness::hostStride;
using harness::isDcx;
using harness::listedPages;
using harness::pcxLineBytes;
using harness::putWord;
using harness::utf8Path;

struct LoadOptions {
    int32_t pageNumber = 1;
    uint32_t readBufferSize = 4096;
    int32_t colorOrder = 0;
    int32_t stopAtRow = -1;  // the callback answers stopResult on this row
    ResultCode stopResult = 0;
};

struct LoadResult {
    ResultCode result = 0;
    BitmapDescriptor bitmap{};
    std::vector<Bytes> rows;  // bitmap.bytesPerLine bytes of each delivered row
    std::vector<uint32_t> flags;
    std::vector<int32_t> indices;
    std::vector<PaletteEntry> palette;  // as kernelSetPalette left it (empty when none)
    bool paletteSet = false;
    uint64_t freeBitmapCalls = 0;
};

// fltLoad into a bitmap of the given shape.
LoadResult load(const std::string& path, int32_t width, int32_t height, int32_t bitsPerPixel,
                int32_t bytesPerLine, const LoadOptions& options = {});

// Describes the page, sets up a bitmap as the host would from the
// description (rows padded to 4 bytes) and loads it.
LoadResult loadDescribed(const std::string& path, int32_t pageNumber = 1, uint32_t readBufferSize = 4096);

// Fails the running test when the calling thread still holds blocks or open
// files beyond those it held when the guard was made.
class LeakGuard {
   public:
    LeakGuard();
    ~LeakGuard();

   private:
    uint64_t blocks_;
    uint64_t handles_;
};

// A fixture whose every test ends with no block left allocated and no file left open.
class LeakCheckedTest : public ::testing::Test {
   protected:
    void SetUp() override;
    void TearDown() override;

   private:
    uint64_t blocks_ = 0;
    uint64_t handles_ = 0;
};

// Runs a command line (through /bin/sh); its exit status.
int run(const std::string& command);
// True when the program is on PATH or is an existing path.
bool haveTool(const std::string& program);

}  // namespace testhost

#ifdef _WIN32
// Tests hold file names as UTF-8 strings; the kernel takes UTF-16 ones on Windows.
// (A template, so that kernelOpen(nullptr, ...) still means the kernel's own.)
template <typename Char>
requires std::same_as<Char, char> KernelHandle kernelOpen(const Char* fileName, int32_t mode,
                                                          int32_t permission) {
    return kernelOpen(testhost::hostPath(fileName), mode, permission);
}
#endif

#endif  // PCX_TEST_HOST_H
