// PDF files read through the PDF module, opened on first use. The module lies in
// the folder PCXPICTURE_PDF_MODULE names, beside the library or program that
// holds this code; a program also looks in the library folder of its
// installation (PCXPICTURE_LIBRARY_FROM_PROGRAM). Never the current folder
// nor a search path: a module planted there must not be loaded.
#include <dlfcn.h>

#include <string>
#include <system_error>
#include <vector>

#include "PageFilesInternal.h"
#include "PdfModule.h"
#include "pcxflt_version.h"

namespace pcxhost::detail {
namespace {

// The folder of the binary this code is linked into.
std::filesystem::path ownFolder() {
    Dl_info where{};
    if (dladdr(reinterpret_cast<void*>(&ownFolder), &where) == 0 || where.dli_fname == nullptr ||
        *where.dli_fname == '\0')
        return {};
    std::error_code error;
    const std::filesystem::path self = std::filesystem::canonical(where.dli_fname, error);
    return error ? std::filesystem::path() : self.parent_path();
}

std::vector<std::filesystem::path> moduleCandidates() {
    const std::filesystem::path folder = ownFolder();
    if (folder.empty()) return {};
    std::vector<std::filesystem::path> candidates{folder / PCXPICTURE_PDF_MODULE};
#ifdef PCXPICTURE_LIBRARY_FROM_PROGRAM
    const std::filesystem::path installed =
        (folder / PCXPICTURE_LIBRARY_FROM_PROGRAM / PCXPICTURE_PDF_MODULE).lexically_normal();
    if (installed != candidates.front()) candidates.push_back(installed);
#endif
    return candidates;
}

struct LoadedModule {
    const PdfModule* module = nullptr;
    std::string error;  // why there is none
};

LoadedModule loadModule() {
    const std::vector<std::filesystem::path> candidates = moduleCandidates();
    if (candidates.empty()) return {nullptr, "the folder of the picture library is not known."};
    for (const std::filesystem::path& file : candidates) {
        std::error_code error;
        if (!std::filesystem::exists(file, error)) continue;
        dlerror();
        // Never closed: the pages it hands out run its code until the end.
        void* library = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) {
            const char* reason = dlerror();
            return {nullptr, "the PDF module " + file.string() + " cannot be loaded: " +
                                 (reason != nullptr ? reason : "dlopen failed") + "."};
        }
        const auto entry = reinterpret_cast<PdfModuleEntry>(dlsym(library, PDF_MODULE_ENTRY));
        const PdfModule* module = entry != nullptr ? entry() : nullptr;
        if (module == nullptr || module->interface != PDF_MODULE_INTERFACE ||
            std::string(module->version) != PCXFLT_VERSION)
            return {nullptr, "the PDF module " + file.string() + " is not the one of this build (" +
                                 PCXFLT_VERSION + ")."};
        return {module, {}};
    }
    std::string places;
    for (const std::filesystem::path& file : candidates)
        places += (places.empty() ? "" : " or ") + file.string();
    return {nullptr, "PDF files need the PDF module " + places + ", which is missing."};
}

const PdfModule& pdfModule(const std::filesystem::path& file) {
    static const LoadedModule loaded = loadModule();
    if (loaded.module == nullptr) throw PictureError::badRequest(file, loaded.error);
    return *loaded.module;
}

}  // namespace

std::unique_ptr<PageReader> openPdfReader(const std::filesystem::path& file, uint64_t maxPixels) {
    return pdfModule(file).openReader(file, maxPixels);
}

}  // namespace pcxhost::detail
