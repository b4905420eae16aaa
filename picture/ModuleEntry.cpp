// The export of a format module: the adapter it is built around, named by
// PCXPICTURE_MODULE_TIFF, _JPEG, _WEBP, _GIF or _PDF.
#include "FormatModules.h"
#include "PageFilesInternal.h"
#include "pcxflt_version.h"

namespace pcxhost::detail {
namespace {

#if defined(PCXPICTURE_MODULE_TIFF)
// Builds the one constant table through which a format module offers its functions, and exports
// the function that returns it. Exactly one branch is compiled, picked by the module's macro. The
// entries go by position: interface, version, family, reader, writer, G4 encoder, G4 decoder, JPEG
// decoder, with nullptr where the format has none. The loader compares the first three with its
// own and refuses a module that differs. The lambda drops the options, which openTiffWriter does
// not take.
constexpr FormatModule MODULE{
    FORMAT_MODULE_INTERFACE,
    PCXFLT_VERSION,
    ModuleFamily::Tiff,
    &openTiffReader,
    [](const std::filesystem::path& file, const WriteOptions&) { return openTiffWriter(file); },
    &encodeG4,
    &decodeG4,
    nullptr};
#elif defined(PCXPICTURE_MODULE_JPEG)
constexpr FormatModule MODULE{FORMAT_MODULE_INTERFACE,
                              PCXFLT_VERSION,
                              ModuleFamily::Jpeg,
                              &openJpegReader,
                              &openJpegWriter,
                              nullptr,
                              nullptr,
                              &decodeJpeg};
#elif defined(PCXPICTURE_MODULE_WEBP)
constexpr FormatModule MODULE{FORMAT_MODULE_INTERFACE,
                              PCXFLT_VERSION,
                              ModuleFamily::Webp,
                              &openWebpReader,
                              &openWebpWriter,
                              nullptr,
                              nullptr,
                              nullptr};
#elif defined(PCXPICTURE_MODULE_GIF)
constexpr FormatModule MODULE{
    FORMAT_MODULE_INTERFACE,
    PCXFLT_VERSION,
    ModuleFamily::Gif,
    &openGifReader,
    [](const std::filesystem::path& file, const WriteOptions&) { return openGifWriter(file); },
    nullptr,
    nullptr,
    nullptr};
#elif defined(PCXPICTURE_MODULE_PDF)
// PDF is read only here, so the writer is null as well.
constexpr FormatModule MODULE{FORMAT_MODULE_INTERFACE,
                              PCXFLT_VERSION,
                              ModuleFamily::Pdf,
                              &openPdfReader,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr};
#else
#error "ModuleEntry.cpp is built into a format module, which PCXPICTURE_MODULE_... names"
#endif

}  // namespace
}  // namespace pcxhost::detail

// C linkage keeps the name unmangled for dlsym, and default visibility exports it even when the
// module is built with hidden symbols. The table is static, so the pointer holds as long as the
// module stays loaded.
extern "C" __attribute__((visibility("default"))) const pcxhost::detail::FormatModule* pcxFormatModule() {
    return &pcxhost::detail::MODULE;
}
