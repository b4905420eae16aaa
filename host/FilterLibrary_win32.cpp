// Loading the filter with LoadLibraryW and GetProcAddress, for Windows.
#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>

#include "FilterLibrary.h"

namespace pcxhost::platform {

void* openLibrary(const std::filesystem::path& file, std::string& error) {
    // A missing dependency is reported through the result, never by a dialog box.
    DWORD previousMode = 0;
    // The mode belongs to the calling thread, so it is put back after the load, whether that
    // succeeded or not.
    SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &previousMode);
    // A filter named by its full path finds the DLLs it imports (the kernel)
    // in its own folder first, wherever the host program lives.
    HMODULE library = file.is_absolute()
                          ? LoadLibraryExW(file.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH)
                          : LoadLibraryW(file.c_str());
    // Read before the error mode is restored, since a later system call may overwrite the thread's
    // last error.
    DWORD code = library == nullptr ? GetLastError() : 0;
    SetThreadErrorMode(previousMode, nullptr);
    if (library == nullptr) {
        char* text = nullptr;
        // With ALLOCATE_BUFFER the system allocates the text and stores its address through this
        // argument, hence the cast of a pointer to a pointer. The text is copied into a string
        // before LocalFree releases it.
        DWORD length = FormatMessageA(
            FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
            nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
        std::string reason = length > 0 && text != nullptr ? std::string(text, length) : std::string();
        if (text != nullptr) LocalFree(text);
        // System messages end in a line break, which would split the reason from the error number
        // added after it.
        while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' || reason.back() == ' '))
            reason.pop_back();
        error = (reason.empty() ? std::string("LoadLibrary failed") : reason) + " (error " +
                std::to_string(code) + ")";
    }
    return library;
}

void* findSymbol(void* library, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

void closeLibrary(void* library) {
    if (library != nullptr) FreeLibrary(static_cast<HMODULE>(library));
}

const char* filterFileName() { return "pcxflt.dll"; }

std::filesystem::path executableDirectory() {
    std::wstring name(MAX_PATH, L'\0');
    for (;;) {
        DWORD length = GetModuleFileNameW(nullptr, name.data(), DWORD(name.size()));
        if (length == 0) return {};
        // A name that does not fit is cut and the full buffer size returned, so only a smaller
        // length proves it complete. The buffer doubles from 260 to 520 and on to 33280, where the
        // loop gives up, past the longest path Windows allows.
        if (length < name.size()) {
            name.resize(length);
            return std::filesystem::path(name).parent_path();
        }
        if (name.size() >= 32768) return {};
        name.resize(name.size() * 2);
    }
}

std::filesystem::path moduleDirectory() {
    HMODULE self = nullptr;
    // An address inside this code identifies the binary that holds it: the DLL when built into
    // one, else the program. UNCHANGED_REFCOUNT takes no reference, so the handle needs no
    // FreeLibrary.
    if (!GetModuleHandleExW(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            reinterpret_cast<LPCWSTR>(&moduleDirectory), &self))
        return {};
    std::wstring name(MAX_PATH, L'\0');
    for (;;) {
        DWORD length = GetModuleFileNameW(self, name.data(), DWORD(name.size()));
        if (length == 0) return {};
        if (length < name.size()) {
            name.resize(length);
            return std::filesystem::path(name).parent_path();
        }
        if (name.size() >= 32768) return {};
        name.resize(name.size() * 2);
    }
}

bool stderrIsTerminal() {
    DWORD mode = 0;
    // Only a console handle has a console mode; the call fails when stderr is redirected to a file
    // or pipe.
    return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

}  // namespace pcxhost::platform
#endif
