/*
 * Puts test bytes behind a kernel handle, and picks single pixels and colours out of rows,
 * pictures and palette entries as integers with the first or red component highest.
 */
#include "LoadHelpers.h"

#include <fstream>

namespace loadhelpers {

KernelFile::KernelFile(const Bytes& contents) {
    std::string path = dir_.path("data.bin");
    testhost::writeFile(path, contents);
    handle_ = kernelOpen(path.c_str(), KERNEL_MODE_READ, KERNEL_PERMISSION_READ);
    // A constructor cannot use ASSERT, so the test runs on; the handle stays invalid and the
    // destructor then skips the close.
    EXPECT_NE(handle_, KERNEL_INVALID_HANDLE) << "cannot open " << path;
}

KernelFile::~KernelFile() {
    // The handle is closed before dir_ is destroyed, since members go after this body.
    if (handle_ != KERNEL_INVALID_HANDLE) kernelClose(handle_);
}

Bytes Planes::concatenated() const {
    Bytes all;
    for (const auto& row : rows) all.insert(all.end(), row.begin(), row.end());
    return all;
}

uint32_t pixelAt(const Bytes& row, int32_t x, int32_t bitsPerPixel) {
    if (bitsPerPixel == 24) {
        size_t at = size_t(x) * 3;
        return uint32_t(row.at(at)) << 16 | uint32_t(row.at(at + 1)) << 8 | row.at(at + 2);
    }
    size_t bit = size_t(x) * size_t(bitsPerPixel);
    uint8_t byte = row.at(bit / 8);
    // The leftmost pixel sits in the highest bits: at 4 bits, pixel 1 starts at bit 4 and is
    // shifted by 8 - 4 - 4 = 0.
    int shift = 8 - int(bit % 8) - bitsPerPixel;
    return (byte >> shift) & ((1u << bitsPerPixel) - 1);
}

uint32_t Picture::at(int32_t x, int32_t y) const {
    // Nothing checks x and y, which must lie inside the picture; at width 10, pixel (2, 1) starts
    // at byte 36.
    size_t i = (size_t(y) * size_t(width) + size_t(x)) * 3;
    return uint32_t(rgb[i]) << 16 | uint32_t(rgb[i + 1]) << 8 | rgb[i + 2];
}

void writePpm(const std::string& path, const Picture& picture) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << "P6\n" << picture.width << " " << picture.height << "\n255\n";
    out.write(reinterpret_cast<const char*>(picture.rgb.data()), std::streamsize(picture.rgb.size()));
    ASSERT_TRUE(out.good()) << "cannot write " << path;
}

uint32_t colourOf(const PaletteEntry& entry) {
    return uint32_t(entry.red) << 16 | uint32_t(entry.green) << 8 | entry.blue;
}

}  // namespace loadhelpers
