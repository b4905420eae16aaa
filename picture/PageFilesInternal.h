// What the format files behind PageFiles share: their entry points, the
// errors they raise, and small helpers on pictures.
#ifndef PCXHOST_PAGE_FILES_INTERNAL_H
#define PCXHOST_PAGE_FILES_INTERNAL_H

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "PageFiles.h"
#include "PictureError.h"

namespace pcxhost::detail {

// A file that is not a readable picture of its kind.
[[noreturn]] void badPicture(const std::filesystem::path& name, const std::string& what);
// A file that could not be written.
[[noreturn]] void cannotWrite(const std::filesystem::path& name, const std::string& what);
// A picture the format cannot hold.
[[noreturn]] void cannotHold(const std::filesystem::path& name, const std::string& what);

// The whole file; PictureError when it cannot be read.
std::vector<uint8_t> readWholeFile(const std::filesystem::path& file);
// Writes all of data into a new file.
void writeWholeFile(const std::filesystem::path& file, const uint8_t* data, size_t size);

// One row of packed bits, the leftmost pixel in the top bit, a bit set where
// the pixel is dark (luma below 128): the layout of fax pages.
void blackBits(const Picture& picture, int32_t y, uint8_t* bits);

// A picture of one byte per pixel: grey when every colour is a grey, else
// RGB; indexed pictures are resolved through their palette.
Picture greyOrRgb(const Picture& picture);

std::unique_ptr<PageReader> openTiffReader(const std::filesystem::path& file, uint64_t maxPixels);
std::unique_ptr<PageReader> openJpegReader(const std::filesystem::path& file, uint64_t maxPixels);
std::unique_ptr<PageReader> openWebpReader(const std::filesystem::path& file, uint64_t maxPixels);
std::unique_ptr<PageReader> openGifReader(const std::filesystem::path& file, uint64_t maxPixels);
std::unique_ptr<PageReader> openBmpReader(const std::filesystem::path& file, uint64_t maxPixels);
std::unique_ptr<PageReader> openPdfReader(const std::filesystem::path& file, uint64_t maxPixels);
std::unique_ptr<PictureRows> openBmpRows(const std::filesystem::path& file, uint64_t maxPixels);

std::unique_ptr<PageWriter> openTiffWriter(const std::filesystem::path& file);
std::unique_ptr<PageWriter> openJpegWriter(const std::filesystem::path& file, const WriteOptions& options);
std::unique_ptr<PageWriter> openWebpWriter(const std::filesystem::path& file, const WriteOptions& options);
std::unique_ptr<PageWriter> openGifWriter(const std::filesystem::path& file);
std::unique_ptr<PageWriter> openBmpWriter(const std::filesystem::path& file);
std::unique_ptr<PageWriter> openPdfWriter(const std::filesystem::path& file);

// A PDF page's side in points for a picture's side in pixels at dpi (72 when
// it has none), and the resolution told back from the side; 0 for no side.
double pagePoints(int32_t pixels, int32_t dpi);
int32_t dpiOfPage(int32_t pixels, double points);

// CCITT Group 4 data of a bilevel picture (blackBits rows, one strip), as a
// PDF's CCITTFaxDecode filter takes it with K -1; and its way back.
std::vector<uint8_t> encodeG4(const Picture& picture);
Picture decodeG4(const std::filesystem::path& name, const uint8_t* data, size_t size, int32_t width,
                 int32_t height, bool blackIs1);

// A JPEG's pixels from bytes in memory (used for PDF pages held as DCT data).
Picture decodeJpeg(const std::filesystem::path& name, const uint8_t* data, size_t size, uint64_t maxPixels);

}  // namespace pcxhost::detail

#endif  // PCXHOST_PAGE_FILES_INTERNAL_H
