#include "FilterLibrary.h"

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

}  // namespace pcxhost
