// The format modules, each opened on first use and kept to the end; and the
// calls into them under the names the rest of the picture library knows.
// A module lies in the folder PCXPICTURE_MODULE_FOLDER names, beside the
// library or program that holds this code (a module's own copy looks in its
// own folder); a program also looks in the library folder of its installation
// (PCXPICTURE_LIBRARY_FROM_PROGRAM: each folder an installation may have).
// Never the current folder nor a search path: a module planted there must not
// be loaded.
#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

#include "FormatModules.h"
#include "PageFilesInternal.h"
#include "pcxflt_version.h"

namespace pcxhost::detail {
namespace {

struct FamilyNames {
    const char* format;  // in messages
    const char* stem;    // of the module's file name
};

FamilyNames namesOf(ModuleFamily family) {
    switch (family) {
        case ModuleFamily::Tiff: return {"TIFF", "pcxtiff"};
        case ModuleFamily::Jpeg: return {"JPEG", "pcxjpeg"};
        case ModuleFamily::Webp: return {"WebP", "pcxwebp"};
        case ModuleFamily::Gif: return {"GIF", "pcxgif"};
        case ModuleFamily::Pdf: break;
    }
    return {"PDF", "pcxpdf"};
}

// The file of the binary this code is linked into, as the system knows it:
// the loader's own record of a library's file, or /proc/self/exe for the
// program. Never argv[0] (which dladdr reports for a program's code) nor
// anything resolved against the current folder.
struct OwnFile {
    uintptr_t address = 0;
    std::filesystem::path file;
    bool found = false;
};

int findOwnFile(dl_phdr_info* info, size_t, void* data) {
    auto* own = static_cast<OwnFile*>(data);
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& segment = info->dlpi_phdr[i];
        if (segment.p_type != PT_LOAD) continue;
        const uintptr_t start = uintptr_t(info->dlpi_addr + segment.p_vaddr);
        if (own->address < start || own->address - start >= uintptr_t(segment.p_memsz)) continue;
        own->found = true;
        // The program's own entry has no name; a library's is the file the
        // loader opened, found through RUNPATHs that hold no relative folder.
        if (info->dlpi_name != nullptr && info->dlpi_name[0] == '/')
            own->file = info->dlpi_name;
        else if (info->dlpi_name == nullptr || info->dlpi_name[0] == '\0')
            own->file = "/proc/self/exe";
        return 1;
    }
    return 0;
}

std::filesystem::path ownFolder() {
    OwnFile own;
    own.address = reinterpret_cast<uintptr_t>(&findOwnFile);
    dl_iterate_phdr(findOwnFile, &own);
    if (!own.found || own.file.empty()) return {};
    std::error_code error;
    const std::filesystem::path self = std::filesystem::canonical(own.file, error);
    return error ? std::filesystem::path() : self.parent_path();
}

std::vector<std::filesystem::path> moduleCandidates(const std::string& fileName) {
    const std::filesystem::path folder = ownFolder();
    if (folder.empty()) return {};
    std::vector<std::filesystem::path> candidates{
        (folder / PCXPICTURE_MODULE_FOLDER / fileName).lexically_normal()};
#ifdef PCXPICTURE_LIBRARY_FROM_PROGRAM
    // The library folders an installation may have, as seen from the
    // program's folder, separated by ':' (lib, or the multiarch folder under /usr).
    const std::string fromProgram = PCXPICTURE_LIBRARY_FROM_PROGRAM;
    for (size_t start = 0; start <= fromProgram.size();) {
        size_t end = fromProgram.find(':', start);
        if (end == std::string::npos) end = fromProgram.size();
        const std::filesystem::path installed =
            (folder / fromProgram.substr(start, end - start) / PCXPICTURE_MODULE_FOLDER / fileName)
                .lexically_normal();
        if (std::find(candidates.begin(), candidates.end(), installed) == candidates.end())
            candidates.push_back(installed);
        start = end + 1;
    }
#endif
    return candidates;
}

struct LoadedModule {
    const FormatModule* module = nullptr;
    // Why there is none: the module file or files looked for when none was
    // found, else the whole reason.
    std::string missing;
    std::string error;
};

LoadedModule loadModule(ModuleFamily family) {
    const FamilyNames names = namesOf(family);
    const std::string kind = std::string("the ") + names.format + " module ";
    const std::vector<std::filesystem::path> candidates =
        moduleCandidates(std::string(names.stem) + PCXPICTURE_MODULE_SUFFIX);
    if (candidates.empty()) return {nullptr, {}, "the folder of the picture library is not known."};
    for (const std::filesystem::path& file : candidates) {
        std::error_code error;
        if (!std::filesystem::exists(file, error)) continue;
        dlerror();
        // Never closed: the pages it hands out run its code until the end.
        void* library = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) {
            const char* reason = dlerror();
            return {nullptr,
                    {},
                    withReason(kind + file.string() + " cannot be loaded",
                               reason != nullptr ? reason : "dlopen failed", file)};
        }
        const auto entry = reinterpret_cast<FormatModuleEntry>(dlsym(library, FORMAT_MODULE_ENTRY));
        const FormatModule* module = entry != nullptr ? entry() : nullptr;
        if (module == nullptr || module->interface != FORMAT_MODULE_INTERFACE || module->family != family ||
            std::string(module->version) != PCXFLT_VERSION)
            return {nullptr,
                    {},
                    kind + file.string() + " is not the one of this build (" + PCXFLT_VERSION + ")."};
        return {module, {}, {}};
    }
    // Named in the message: the places whose module folder exists (where the
    // other modules lie), else every place looked in.
    std::string places;
    std::string everyPlace;
    for (const std::filesystem::path& file : candidates) {
        std::error_code error;
        if (std::filesystem::is_directory(file.parent_path(), error))
            places += (places.empty() ? "" : " or ") + file.string();
        everyPlace += (everyPlace.empty() ? "" : " or ") + file.string();
    }
    return {nullptr, places.empty() ? everyPlace : places, {}};
}

template <ModuleFamily family>
const LoadedModule& loaded() {
    static const LoadedModule module = loadModule(family);
    return module;
}

// The family's module for a task (named in the message when it is missing).
const FormatModule& moduleFor(ModuleFamily family, const LoadedModule& state,
                              const std::filesystem::path& file, const std::string& task) {
    if (state.module != nullptr) return *state.module;
    if (!state.error.empty()) throw PictureError::badRequest(file, state.error);
    throw PictureError::badRequest(file, task + " need the " + namesOf(family).format + " module " +
                                             state.missing + ", which is missing.");
}

template <ModuleFamily family>
const FormatModule& module(const std::filesystem::path& file, const char* task = nullptr) {
    return moduleFor(family, loaded<family>(), file,
                     task != nullptr ? std::string(task) : std::string(namesOf(family).format) + " files");
}

}  // namespace

// In a module, its own format is its adapter's; the others go through their modules.
#ifndef PCXPICTURE_MODULE_TIFF
std::unique_ptr<PageReader> openTiffReader(const std::filesystem::path& file, uint64_t maxPixels) {
    return module<ModuleFamily::Tiff>(file).openReader(file, maxPixels);
}

std::unique_ptr<PageWriter> openTiffWriter(const std::filesystem::path& file) {
    return module<ModuleFamily::Tiff>(file).openWriter(file, {});
}

std::vector<uint8_t> encodeG4(const Picture& picture) {
    return module<ModuleFamily::Tiff>({}, "CCITT G4 pages").encodeG4(picture);
}

Picture decodeG4(const std::filesystem::path& name, const uint8_t* data, size_t size, int32_t width,
                 int32_t height, bool blackIs1) {
    return module<ModuleFamily::Tiff>(name, "CCITT G4 pages")
        .decodeG4(name, data, size, width, height, blackIs1);
}
#endif

#ifndef PCXPICTURE_MODULE_JPEG
std::unique_ptr<PageReader> openJpegReader(const std::filesystem::path& file, uint64_t maxPixels) {
    return module<ModuleFamily::Jpeg>(file).openReader(file, maxPixels);
}

std::unique_ptr<PageWriter> openJpegWriter(const std::filesystem::path& file, const WriteOptions& options) {
    return module<ModuleFamily::Jpeg>(file).openWriter(file, options);
}

Picture decodeJpeg(const std::filesystem::path& name, const uint8_t* data, size_t size, uint64_t maxPixels) {
    return module<ModuleFamily::Jpeg>(name, "JPEG pages").decodeJpeg(name, data, size, maxPixels);
}
#endif

#ifndef PCXPICTURE_MODULE_WEBP
std::unique_ptr<PageReader> openWebpReader(const std::filesystem::path& file, uint64_t maxPixels) {
    return module<ModuleFamily::Webp>(file).openReader(file, maxPixels);
}

std::unique_ptr<PageWriter> openWebpWriter(const std::filesystem::path& file, const WriteOptions& options) {
    return module<ModuleFamily::Webp>(file).openWriter(file, options);
}
#endif

#ifndef PCXPICTURE_MODULE_GIF
std::unique_ptr<PageReader> openGifReader(const std::filesystem::path& file, uint64_t maxPixels) {
    return module<ModuleFamily::Gif>(file).openReader(file, maxPixels);
}

std::unique_ptr<PageWriter> openGifWriter(const std::filesystem::path& file) {
    return module<ModuleFamily::Gif>(file).openWriter(file, {});
}
#endif

#ifndef PCXPICTURE_MODULE_PDF
std::unique_ptr<PageReader> openPdfReader(const std::filesystem::path& file, uint64_t maxPixels) {
    return module<ModuleFamily::Pdf>(file).openReader(file, maxPixels);
}
#endif

}  // namespace pcxhost::detail
