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
        platform::closeLibrary(library_);
        library_ = nullptr;
        throw HostError(
            HOST_FILE_FAILED, file, 0,
            std::string("the library is not a PCX filter: it has no entry point ") + missing + ".");
    }
}

FilterLibrary::~FilterLibrary() { platform::closeLibrary(library_); }

std::filesystem::path findFilter(const std::filesystem::path& named) {
    if (!named.empty()) return named;
    if (const char* fromEnvironment = std::getenv("PCX_FILTER");
        fromEnvironment != nullptr && *fromEnvironment != '\0')
        return fromEnvironment;
    const std::filesystem::path program = platform::executableDirectory();
    const std::filesystem::path candidates[] = {
        platform::moduleDirectory(),
        program,
        program.empty() ? std::filesystem::path() : program.parent_path() / "lib",
    };
    for (const std::filesystem::path& folder : candidates) {
        if (folder.empty()) continue;
        std::error_code error;
        std::filesystem::path file = folder / platform::filterFileName();
        if (std::filesystem::is_regular_file(file, error)) return file;
    }
    return platform::filterFileName();
}

}  // namespace pcxhost
