// What the PNG and PNM halves of ImageFiles share.
#ifndef PCXHOST_IMAGE_FILES_INTERNAL_H
#define PCXHOST_IMAGE_FILES_INTERNAL_H

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "FileOpen.h"
#include "ImageFiles.h"

namespace pcxhost::detail {

enum class OutputKind { Grey, Palette, Rgb };

// The image a writer makes. Rows reach it as one byte per pixel (a grey
// value 0..255, or a palette index) or three (red, green, blue).
struct OutputShape {
    int32_t width = 0;
    int32_t height = 0;
    OutputKind kind = OutputKind::Rgb;
    int32_t bitDepth = 8;  // Grey and Palette: 1, 2, 4 or 8 bits in the file
    std::vector<Rgb> palette;
    int32_t xDpi = 0;
    int32_t yDpi = 0;
    int32_t pngLevel = -1;  // 0..9, or -1 for the writer's choice by the kind of picture
};

class ImageRowWriter {
   public:
    virtual ~ImageRowWriter() = default;
    // Room for the next row in the writer's own buffer, where the caller may
    // lay the row out before passing it to writeRow; nullptr when the writer
    // has none.
    virtual uint8_t* rowSlot() { return nullptr; }
    virtual void writeRow(const uint8_t* row) = 0;
    // A row of packed bits, 1 for black, the leftmost pixel in the top bit:
    // false when the writer takes rows one value a pixel only.
    virtual bool writeBlackBits(const uint8_t*) { return false; }
    virtual void finish() = 0;
};

std::unique_ptr<ImageRowWriter> openPngWriter(std::FILE* file, const std::filesystem::path& name,
                                              const OutputShape& shape);
std::unique_ptr<ImageRowWriter> openPnmWriter(std::FILE* file, const std::filesystem::path& name,
                                              FileFormat format, const OutputShape& shape);

Picture readPng(std::FILE* file, const std::filesystem::path& name, uint64_t maxPixels);
// Reads the header; rows are then decoded as they are asked for (an
// interlaced picture whole, at the first). Takes the file, which must allow
// seeking back to its start.
std::unique_ptr<PictureRows> openPngRows(std::FILE* file, const std::filesystem::path& name,
                                         uint64_t maxPixels);
Picture readPnm(std::FILE* file, const std::filesystem::path& name, uint64_t maxPixels);
// Reads the header; rows are then read as they are asked for. Takes the file,
// which must allow seeking back to the first row.
std::unique_ptr<PictureRows> openPnmRows(std::FILE* file, const std::filesystem::path& name,
                                         uint64_t maxPixels);

// Refuses a picture of no pixels or of more pixels than allowed.
void checkPictureSize(const std::filesystem::path& name, uint64_t width, uint64_t height, uint64_t maxPixels);

// A sample of maxval scaled to 0..255, rounded.
inline uint8_t scaleSample(uint32_t value, uint32_t maxval) {
    if (value > maxval) value = maxval;
    return uint8_t((uint64_t(value) * 255u + maxval / 2u) / maxval);
}

// A colour with opacity alpha (0..255) laid over white.
inline uint8_t overWhite(uint8_t value, uint8_t alpha) {
    return uint8_t((uint32_t(value) * alpha + 255u * (255u - alpha) + 127u) / 255u);
}

std::string systemError();

// The operating system's reason for a write that a library reports only as
// failed ("Write error", "disk full?"), from errno as the write left it:
// empty unless the code names a refused write.
inline std::string refusedWriteReason(int code) {
    switch (code) {
        case EFBIG:
        case ENOSPC:
#ifdef EDQUOT
        case EDQUOT:
#endif
        case EIO:
        case EROFS: return std::strerror(code);
        default: return {};
    }
}

// A decimal number of digits only, at most max; nothing (and never an
// exception) for an empty text, any other character, or a larger value.
std::optional<uint64_t> parseDecimal(std::string_view text, uint64_t max);

// The size of an open file and a move to an offset in it, in 64 bits on
// every system; the size is nothing for a file that cannot seek (a pipe).
std::optional<uint64_t> fileSize(std::FILE* file);
bool seekTo(std::FILE* file, uint64_t offset);
std::optional<uint64_t> filePosition(std::FILE* file);
// The bytes from the file's position to its end; nothing when the file
// cannot seek. The position is kept.
std::optional<uint64_t> bytesLeft(std::FILE* file);

// a * b, or nothing when the product does not fit in 64 bits.
inline std::optional<uint64_t> multiplied(uint64_t a, uint64_t b) {
    uint64_t product = 0;
    if (__builtin_mul_overflow(a, b, &product)) return std::nullopt;
    return product;
}

// Files are opened through the one helper (FileOpen.h).
using pcxhost::openFile;

}  // namespace pcxhost::detail

#endif  // PCXHOST_IMAGE_FILES_INTERNAL_H
