/*
 * Chooses which filter library to use and binds its entry points. findFilter only picks a path;
 * the FilterLibrary constructor loads it through the platform functions and either fills all four
 * function pointers or throws. Those pointers lead into the loaded library, so they must not be
 * called once the object is gone.
 */
#include "FilterLibrary.h"

#include <cstdlib>
#include <system_error>

#include "HostError.h"
#include "ResultCodes.h"

namespace pcxhost {

FilterLibrary::FilterLibrary(const std::filesystem::path& file) : file_(file) {
    std::string reason;
    library_ = platform::openLibrary(file, reason);
    if (library_ == nullptr)
        throw HostError(HOST_FILE_FAILED, file, 0, "the filter library could not be loaded: " + reason);
    load = reinterpret_cast<FltLoadFunction>(platform::findSymbol(library_, "fltLoad"));
    info = reinterpret_cast<FltInfoFunction>(platform::findSymbol(library_, "fltInfo"));
    save = reinterpret_cast<FltSaveFunction>(platform::findSymbol(library_, "fltSave"));
    deletePage = reinterpret_cast<FltDeletePageFunction>(platform::findSymbol(library_, "fltDeletePage"));
    const char* missing = load == nullptr         ? "fltLoad"
                          : info == nullptr       ? "fltInfo"
                          : save == nullptr       ? "fltSave"
                          : deletePage == nullptr ? "fltDeletePage"
                                                  : nullptr;
    if (missing != nullptr) {
        // A constructor that throws never reaches its destructor, so the library has to be closed
        // here.
        platform::closeLibrary(library_);
        library_ = nullptr;
        throw HostError(
            HOST_FILE_FAILED, file, 0,
            std::string("the library is not a PCX filter: it has no entry point ") + missing + ".");
    }
}

FilterLibrary::~FilterLibrary() { platform::closeLibrary(library_); }

std::filesystem::path findFilter(const std::filesystem::path& named, const std::filesystem::path& installed) {
    // An explicit choice is returned unchecked, here and from the environment: a wrong path then
    // fails on loading, with its name in the error, instead of quietly giving way to another
    // filter.
    if (!named.empty()) return named;
    if (const char* fromEnvironment = std::getenv("PCX_FILTER");
        fromEnvironment != nullptr && *fromEnvironment != '\0')
        return fromEnvironment;
#ifdef PCXHOST_FILTER_SONAME
    const char* soname = PCXHOST_FILTER_SONAME;
#else
    const char* soname = nullptr;
#endif
    auto found = [](const std::filesystem::path& file) {
        std::error_code error;
        // With the error code passed in, an unreadable folder counts as "not found" instead of
        // throwing.
        return std::filesystem::is_regular_file(file, error);
    };
    const std::filesystem::path program = platform::executableDirectory();
    for (const std::filesystem::path& folder : {platform::moduleDirectory(), program}) {
        // Joined to an empty folder, the name would be relative and be sought in the current
        // directory.
        if (folder.empty()) continue;
        // The SONAME first: the name an installation is sure to have.
        if (soname != nullptr && found(folder / soname)) return folder / soname;
        if (found(folder / platform::filterFileName())) return folder / platform::filterFileName();
    }
    if (!installed.empty() && !program.empty()) {
        // For example, program "/opt/x/bin" and installed "../lib/f.so" give "/opt/x/lib/f.so".
        // Should that file not exist, the bare name "f.so" is returned, which leaves the search to
        // the system's loader.
        std::filesystem::path file = (program / installed).lexically_normal();
        if (found(file)) return file;
        return installed.filename();
    }
    return soname != nullptr ? soname : platform::filterFileName();
}

}  // namespace pcxhost
