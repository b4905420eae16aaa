// Loading the filter with dlopen, for Linux and other POSIX systems.
#include <dlfcn.h>
#include <unistd.h>

#include <system_error>

#include "FilterLibrary.h"

namespace pcxhost::platform {

void* openLibrary(const std::filesystem::path& file, std::string& error) {
    dlerror();
    // RTLD_LOCAL keeps the filter's symbols out of the process's global scope;
    // its kernel dependency resolves to the kernel the host already uses.
    void* library = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* reason = dlerror();
        error = reason != nullptr ? reason : "dlopen failed";
    }
    return library;
}

void* findSymbol(void* library, const char* name) { return dlsym(library, name); }

void closeLibrary(void* library) {
    if (library != nullptr) dlclose(library);
}

const char* filterFileName() { return "libpcxflt.so"; }

std::filesystem::path executableDirectory() {
    std::error_code error;
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return {};
    return self.parent_path();
}

std::filesystem::path moduleDirectory() {
    Dl_info where{};
    if (dladdr(reinterpret_cast<void*>(&moduleDirectory), &where) == 0 || where.dli_fname == nullptr ||
        *where.dli_fname == '\0')
        return {};
    std::error_code error;
    std::filesystem::path self = std::filesystem::canonical(where.dli_fname, error);
    if (error) return {};
    return self.parent_path();
}

bool stderrIsTerminal() { return isatty(STDERR_FILENO) == 1; }

}  // namespace pcxhost::platform
