// The PDF reader lives in a module of their own (pcxpdf.so), which the
// picture library opens when a PDF is first read: a run that reads no PDF
// does not load qpdf and what it pulls in. PDF files are written without it.
#ifndef PCXHOST_PDF_MODULE_H
#define PCXHOST_PDF_MODULE_H

#include <cstdint>
#include <filesystem>
#include <memory>

#include "PageFiles.h"

namespace pcxhost::detail {

// Raised whenever PdfModule or the classes it hands out change shape.
constexpr uint32_t PDF_MODULE_INTERFACE = 2;

struct PdfModule {
    uint32_t interface;
    // The project version the module was built with: it holds its own copy of
    // the picture library, whose types must match the caller's.
    const char* version;
    std::unique_ptr<PageReader> (*openReader)(const std::filesystem::path& file, uint64_t maxPixels);
};

// The module's one export, by this name.
constexpr const char* PDF_MODULE_ENTRY = "pcxPdfModule";
using PdfModuleEntry = const PdfModule* (*)();

}  // namespace pcxhost::detail

#endif  // PCXHOST_PDF_MODULE_H
