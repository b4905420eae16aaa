// The formats on Debian's libraries live in modules of their own, one for
// each library: pcxtiff.so (libtiff), pcxjpeg.so (libjpeg and libexif),
// pcxwebp.so (libwebp), pcxgif.so (giflib) and pcxpdf.so (qpdf, reading only:
// PDF files are written without it). The picture library opens a module when
// a file of its format is first read or written (ModuleLoader.cpp), so that a
// run which meets none of them loads none of these libraries. Each module
// holds its own copy of the picture library and shows nothing but its entry.
#ifndef PCXHOST_FORMAT_MODULES_H
#define PCXHOST_FORMAT_MODULES_H

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "PageFiles.h"

namespace pcxhost::detail {

// Raised whenever FormatModule or the classes it hands out change shape.
constexpr uint32_t FORMAT_MODULE_INTERFACE = 3;

enum class ModuleFamily : uint32_t { Tiff, Jpeg, Webp, Gif, Pdf };

struct FormatModule {
    uint32_t interface;
    // The project version the module was built with: its copy of the picture
    // library must match the caller's types.
    const char* version;
    ModuleFamily family;
    std::unique_ptr<PageReader> (*openReader)(const std::filesystem::path& file, uint64_t maxPixels);
    // nullptr where the format is written without the module (PDF).
    std::unique_ptr<PageWriter> (*openWriter)(const std::filesystem::path& file, const WriteOptions& options);
    // TIFF: CCITT G4 data of bilevel pictures, both ways (nullptr elsewhere).
    std::vector<uint8_t> (*encodeG4)(const Picture& picture);
    Picture (*decodeG4)(const std::filesystem::path& name, const uint8_t* data, size_t size, int32_t width,
                        int32_t height, bool blackIs1);
    // JPEG: the pixels of JPEG bytes in memory (nullptr elsewhere).
    Picture (*decodeJpeg)(const std::filesystem::path& name, const uint8_t* data, size_t size,
                          uint64_t maxPixels);
};

// Every module's one export, by this name.
constexpr const char* FORMAT_MODULE_ENTRY = "pcxFormatModule";
using FormatModuleEntry = const FormatModule* (*)();

}  // namespace pcxhost::detail

#endif  // PCXHOST_FORMAT_MODULES_H
