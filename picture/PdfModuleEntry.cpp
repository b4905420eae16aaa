// The export of the PDF module: its reader (PdfFiles.cpp).
#include "PageFilesInternal.h"
#include "PdfModule.h"
#include "pcxflt_version.h"

extern "C" __attribute__((visibility("default"))) const pcxhost::detail::PdfModule* pcxPdfModule() {
    static constexpr pcxhost::detail::PdfModule module{pcxhost::detail::PDF_MODULE_INTERFACE, PCXFLT_VERSION,
                                                       &pcxhost::detail::openPdfReader};
    return &module;
}
