// The format modules, each opened on first use and kept to the end; and the
// calls into them under the names the rest of the picture library knows,
// their C tables (FormatModules.h) wrapped back into readers, writers,
// pictures and PictureError. A module lies in the folder
// PCXPICTURE_MODULE_FOLDER names, beside the library or program that holds
// this code: the shared picture library, in the library folder of a build or
// an installation (a fuzz target holds its own copy). Never the current
// folder nor a search path: a module planted there must not be loaded.
#include <dlfcn.h>
#include <link.h>

#include <cstdint>
#include <cstdlib>
#include <new>
#include <stdexcept>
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

FamilyNames namesOf(PcxModuleFamily family) {
    switch (family) {
        case PCX_MODULE_TIFF: return {"TIFF", "pcxtiff"};
        case PCX_MODULE_JPEG: return {"JPEG", "pcxjpeg"};
        case PCX_MODULE_WEBP: return {"WebP", "pcxwebp"};
        case PCX_MODULE_GIF: return {"GIF", "pcxgif"};
        case PCX_MODULE_PDF: break;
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
    return {(folder / PCXPICTURE_MODULE_FOLDER / fileName).lexically_normal()};
}

struct LoadedModule {
    const PcxFormatModule* module = nullptr;
    // Why there is none: the module file or files looked for when none was
    // found, else the whole reason.
    std::string missing;
    std::string error;
};

LoadedModule loadModule(PcxModuleFamily family) {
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
        const auto entry = reinterpret_cast<PcxFormatModuleEntry>(dlsym(library, PCX_FORMAT_MODULE_ENTRY));
        const PcxFormatModule* module = entry != nullptr ? entry() : nullptr;
        if (module == nullptr || module->interface != PCX_FORMAT_MODULE_INTERFACE ||
            module->family != uint32_t(family) || std::string(module->version) != PCXFLT_VERSION)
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

template <PcxModuleFamily family>
const LoadedModule& loaded() {
    static const LoadedModule module = loadModule(family);
    return module;
}

// The family's module for a task (named in the message when it is missing).
const PcxFormatModule& moduleFor(PcxModuleFamily family, const LoadedModule& state,
                                 const std::filesystem::path& file, const std::string& task) {
    if (state.module != nullptr) return *state.module;
    if (!state.error.empty()) throw PictureError::badRequest(file, state.error);
    throw PictureError::badRequest(file, task + " need the " + namesOf(family).format + " module " +
                                             state.missing + ", which is missing.");
}

template <PcxModuleFamily family>
const PcxFormatModule& module(const std::filesystem::path& file, const char* task = nullptr) {
    return moduleFor(family, loaded<family>(), file,
                     task != nullptr ? std::string(task) : std::string(namesOf(family).format) + " files");
}

// A failed call's error, raised as the module's adapter raised it.
[[noreturn]] void raise(const PcxModuleError& error) {
    switch (error.kind) {
        case PCX_MODULE_BAD_PICTURE:
        case PCX_MODULE_PIXEL_LIMIT:
        case PCX_MODULE_FILE_FAILED:
        case PCX_MODULE_BAD_REQUEST:
            throw PictureError(PictureError::Kind(error.kind), std::filesystem::path(error.file),
                               error.detail);
        case PCX_MODULE_NO_MEMORY: throw std::bad_alloc();
        default: throw std::runtime_error(error.detail);
    }
}

// Runs a call of the table, raising its failure.
template <typename Call>
void call(Call&& run) {
    PcxModuleError error{};
    if (run(&error) != PCX_MODULE_OK) raise(error);
}

// Sinks that take what a module hands back: a picture's pixels taken over,
// bytes copied; a failed allocation is told back as such, never thrown
// through the module.
int32_t takeHandedPicture(void* context, const PcxModulePicture* picture) noexcept {
    try {
        takePicture(*static_cast<Picture*>(context), *picture);
        return PCX_MODULE_OK;
    } catch (...) {
        return PCX_MODULE_FAILED;
    }
}

int32_t takeBytes(void* context, const uint8_t* data, size_t size) noexcept {
    try {
        static_cast<std::vector<uint8_t>*>(context)->assign(data, data + size);
        return PCX_MODULE_OK;
    } catch (...) {
        return PCX_MODULE_FAILED;
    }
}

PcxModuleSink pictureSink(Picture& picture) { return {&picture, &takeHandedPicture, nullptr}; }
PcxModuleSink bytesSink(std::vector<uint8_t>& bytes) { return {&bytes, nullptr, &takeBytes}; }

class ModuleReader : public PageReader {
   public:
    ModuleReader(const PcxFormatModule& module, const std::filesystem::path& file, uint64_t maxPixels)
        : module_(module) {
        int32_t format = 0;
        call([&](PcxModuleError* error) {
            return module_.openReader(file.c_str(), maxPixels, &reader_, &format, error);
        });
        format_ = FileFormat(format);
    }
    ~ModuleReader() override { module_.closeReader(reader_); }
    ModuleReader(const ModuleReader&) = delete;
    ModuleReader& operator=(const ModuleReader&) = delete;

    FileFormat format() const override { return format_; }

    int32_t pageCount() const override {
        int32_t count = 0;
        call([&](PcxModuleError* error) { return module_.pageCount(reader_, &count, error); });
        return count;
    }

    PageFacts describe(int32_t page) override {
        PcxModuleFacts facts{};
        call([&](PcxModuleError* error) { return module_.describe(reader_, page, &facts, error); });
        PageFacts described;
        described.width = facts.width;
        described.height = facts.height;
        described.bitsPerPixel = facts.bitsPerPixel;
        described.xDpi = facts.xDpi;
        described.yDpi = facts.yDpi;
        described.compression = facts.compression;
        return described;
    }

    Picture read(int32_t page) override {
        Picture picture;
        const PcxModuleSink sink = pictureSink(picture);
        call([&](PcxModuleError* error) { return module_.read(reader_, page, &sink, error); });
        return picture;
    }

    std::vector<uint8_t> jpegData(int32_t page) override {
        std::vector<uint8_t> data;
        const PcxModuleSink sink = bytesSink(data);
        call([&](PcxModuleError* error) { return module_.jpegData(reader_, page, &sink, error); });
        return data;
    }

    G4Page g4Data(int32_t page) override {
        G4Page g4;
        PcxModuleG4 facts{};
        const PcxModuleSink sink = bytesSink(g4.data);
        call([&](PcxModuleError* error) { return module_.g4Data(reader_, page, &facts, &sink, error); });
        g4.width = facts.width;
        g4.height = facts.height;
        g4.xDpi = facts.xDpi;
        g4.yDpi = facts.yDpi;
        g4.blackIs1 = facts.blackIs1 != 0;
        return g4;
    }

   private:
    const PcxFormatModule& module_;
    PcxModuleReader* reader_ = nullptr;
    FileFormat format_ = FileFormat::Unknown;
};

class ModuleWriter : public PageWriter {
   public:
    ModuleWriter(const PcxFormatModule& module, const std::filesystem::path& file,
                 const WriteOptions& options)
        : module_(module) {
        const PcxModuleWriteOptions asked{options.quality, options.image.pngLevel};
        int32_t multiPage = 0;
        call([&](PcxModuleError* error) {
            return module_.openWriter(file.c_str(), &asked, &writer_, &multiPage, error);
        });
        multiPage_ = multiPage != 0;
    }
    ~ModuleWriter() override { module_.closeWriter(writer_); }
    ModuleWriter(const ModuleWriter&) = delete;
    ModuleWriter& operator=(const ModuleWriter&) = delete;

    bool multiPage() const override { return multiPage_; }

    void add(const Picture& page) override {
        const PcxModulePicture view = viewOf(page);
        call([&](PcxModuleError* error) { return module_.add(writer_, &view, error); });
    }

    bool addJpeg(const std::vector<uint8_t>& data, const Picture& facts) override {
        const PcxModulePicture view = viewOf(facts);
        int32_t taken = 0;
        call([&](PcxModuleError* error) {
            return module_.addJpeg(writer_, data.data(), data.size(), &view, &taken, error);
        });
        return taken != 0;
    }

    bool addG4(G4Page page) override {
        const PcxModuleG4 facts{page.width, page.height, page.xDpi, page.yDpi, page.blackIs1 ? 1 : 0};
        int32_t taken = 0;
        call([&](PcxModuleError* error) {
            return module_.addG4(writer_, page.data.data(), page.data.size(), &facts, &taken, error);
        });
        return taken != 0;
    }

    void finish() override {
        call([&](PcxModuleError* error) { return module_.finish(writer_, error); });
    }

   private:
    const PcxFormatModule& module_;
    PcxModuleWriter* writer_ = nullptr;
    bool multiPage_ = false;
};

template <PcxModuleFamily family>
std::unique_ptr<PageReader> moduleReader(const std::filesystem::path& file, uint64_t maxPixels) {
    return std::make_unique<ModuleReader>(module<family>(file), file, maxPixels);
}

template <PcxModuleFamily family>
std::unique_ptr<PageWriter> moduleWriter(const std::filesystem::path& file,
                                         const WriteOptions& options = {}) {
    return std::make_unique<ModuleWriter>(module<family>(file), file, options);
}

}  // namespace

// Where this code is built into a format's own program (a fuzz target), that
// format is its adapter's; the others go through their modules.
#ifndef PCXPICTURE_MODULE_TIFF
std::unique_ptr<PageReader> openTiffReader(const std::filesystem::path& file, uint64_t maxPixels) {
    return moduleReader<PCX_MODULE_TIFF>(file, maxPixels);
}

std::unique_ptr<PageWriter> openTiffWriter(const std::filesystem::path& file) {
    return moduleWriter<PCX_MODULE_TIFF>(file);
}

std::vector<uint8_t> encodeG4(const Picture& picture) {
    const PcxFormatModule& tiff = module<PCX_MODULE_TIFF>({}, "CCITT G4 pages");
    const PcxModulePicture view = viewOf(picture);
    std::vector<uint8_t> data;
    const PcxModuleSink sink = bytesSink(data);
    call([&](PcxModuleError* error) { return tiff.encodeG4(&view, &sink, error); });
    return data;
}

Picture decodeG4(const std::filesystem::path& name, const uint8_t* data, size_t size, int32_t width,
                 int32_t height, bool blackIs1) {
    const PcxFormatModule& tiff = module<PCX_MODULE_TIFF>(name, "CCITT G4 pages");
    Picture picture;
    const PcxModuleSink sink = pictureSink(picture);
    call([&](PcxModuleError* error) {
        return tiff.decodeG4(name.c_str(), data, size, width, height, blackIs1 ? 1 : 0, &sink, error);
    });
    return picture;
}
#endif

#ifndef PCXPICTURE_MODULE_JPEG
std::unique_ptr<PageReader> openJpegReader(const std::filesystem::path& file, uint64_t maxPixels) {
    return moduleReader<PCX_MODULE_JPEG>(file, maxPixels);
}

std::unique_ptr<PageWriter> openJpegWriter(const std::filesystem::path& file, const WriteOptions& options) {
    return moduleWriter<PCX_MODULE_JPEG>(file, options);
}

Picture decodeJpeg(const std::filesystem::path& name, const uint8_t* data, size_t size, uint64_t maxPixels) {
    const PcxFormatModule& jpeg = module<PCX_MODULE_JPEG>(name, "JPEG pages");
    Picture picture;
    const PcxModuleSink sink = pictureSink(picture);
    call([&](PcxModuleError* error) {
        return jpeg.decodeJpeg(name.c_str(), data, size, maxPixels, &sink, error);
    });
    return picture;
}
#endif

#ifndef PCXPICTURE_MODULE_WEBP
std::unique_ptr<PageReader> openWebpReader(const std::filesystem::path& file, uint64_t maxPixels) {
    return moduleReader<PCX_MODULE_WEBP>(file, maxPixels);
}

std::unique_ptr<PageWriter> openWebpWriter(const std::filesystem::path& file, const WriteOptions& options) {
    return moduleWriter<PCX_MODULE_WEBP>(file, options);
}
#endif

#ifndef PCXPICTURE_MODULE_GIF
std::unique_ptr<PageReader> openGifReader(const std::filesystem::path& file, uint64_t maxPixels) {
    return moduleReader<PCX_MODULE_GIF>(file, maxPixels);
}

std::unique_ptr<PageWriter> openGifWriter(const std::filesystem::path& file) {
    return moduleWriter<PCX_MODULE_GIF>(file);
}
#endif

#ifndef PCXPICTURE_MODULE_PDF
std::unique_ptr<PageReader> openPdfReader(const std::filesystem::path& file, uint64_t maxPixels) {
    return moduleReader<PCX_MODULE_PDF>(file, maxPixels);
}
#endif

}  // namespace pcxhost::detail

extern "C" __attribute__((visibility("default"))) void pcxPictureFreePixels(void* pixels) {
    std::free(pixels);
}
