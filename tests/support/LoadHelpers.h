// Helpers for the loading tests: the harness's run-length encoders,
// a file opened through the kernel for the decoder and palette tests, and
// pixel access into the rows a load delivered.
#ifndef PCX_LOAD_HELPERS_H
#define PCX_LOAD_HELPERS_H

#include <cstdint>
#include <string>
#include <vector>

#include "TestHost.h"
#include "kernel.h"

namespace loadhelpers {

using testhost::Bytes;

using harness::encodeLiteral;
using harness::encodeRuns;

// A file written in a fresh folder and opened for reading through the kernel;
// closed when it goes out of scope.
class KernelFile {
   public:
    explicit KernelFile(const Bytes& contents);
    ~KernelFile();
    KernelFile(const KernelFile&) = delete;
    KernelFile& operator=(const KernelFile&) = delete;
    KernelHandle handle() const { return handle_; }

   private:
    testhost::TempDir dir_;
    KernelHandle handle_ = KERNEL_INVALID_HANDLE;
};

// A page's plane lines, row after row, plane after plane.
struct Planes {
    int32_t bytesPerLine = 0;
    int32_t planes = 1;
    std::vector<Bytes> rows;  // each of planes * bytesPerLine bytes
    Bytes concatenated() const;
};

// The value of pixel x in a delivered row of bitsPerPixel 1, 2, 4 or 8; for 24
// the three bytes packed as byte0 << 16 | byte1 << 8 | byte2.
uint32_t pixelAt(const Bytes& row, int32_t x, int32_t bitsPerPixel);

// An RGB picture, row after row, 3 bytes a pixel.
struct Picture {
    int32_t width = 0;
    int32_t height = 0;
    Bytes rgb;
    uint32_t at(int32_t x, int32_t y) const;
};
// Writes the picture as a binary PPM file.
void writePpm(const std::string& path, const Picture& picture);
// The colour of a palette entry packed as red << 16 | green << 8 | blue.
uint32_t colourOf(const PaletteEntry& entry);

}  // namespace loadhelpers

#endif  // PCX_LOAD_HELPERS_H
