// How the host, the picture library and pcxtool open a file by its name, in
// one place: by the name's own characters (on Windows the UTF-16 name, where
// a narrow name would be taken in the ANSI code page), never handed on to a
// program started from here (O_CLOEXEC; "N" and _O_NOINHERIT on Windows),
// an open cut short by a signal tried again, and a failure told in the words
// of the host's messages (systemReason).
#ifndef PCXHOST_FILE_OPEN_H
#define PCXHOST_FILE_OPEN_H

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace pcxhost {

// The text of an operating system error code (errno); never "Success".
inline std::string systemReason(int code) {
    if (code == 0) return "the operating system gave no reason";
    if (code == EISDIR) return "it is a folder, not a file";
    return std::strerror(code);
}

// fopen with fopen's modes ("rb", "wb", "w+b"); nullptr and errno on failure.
inline std::FILE* openFile(const std::filesystem::path& file, const char* mode) {
    std::string own(mode);
#ifdef _WIN32
    own += 'N';
    std::wstring wideMode(own.begin(), own.end());
    return _wfopen(file.c_str(), wideMode.c_str());
#else
    if (own.find('e') == std::string::npos) own += 'e';
    std::FILE* opened;
    do {
        opened = std::fopen(file.c_str(), own.c_str());
    } while (opened == nullptr && errno == EINTR);
    return opened;
#endif
}

// open with open's flags (O_RDONLY, O_WRONLY | O_CREAT | O_EXCL, ...) and
// the mode a created file gets; a descriptor, or -1 and errno on failure.
// On Windows a binary descriptor of the C library's.
inline int openDescriptor(const std::filesystem::path& file, int flags, int mode = 0) {
#ifdef _WIN32
    return _wopen(file.c_str(), flags | _O_BINARY | _O_NOINHERIT, mode);
#else
    int fd;
    do {
        fd = ::open(file.c_str(), flags | O_CLOEXEC, mode_t(mode));
    } while (fd < 0 && errno == EINTR);
    return fd;
#endif
}

#ifdef _WIN32
// A Win32 handle on an existing file, shared for reading, writing and
// deleting (as the kernel's own handles are), with the access asked for:
// 0 for one that only names the file, GENERIC_READ, GENERIC_WRITE.
// INVALID_HANDLE_VALUE and GetLastError() on failure.
inline HANDLE openHandle(const std::filesystem::path& file, DWORD access) {
    return CreateFileW(file.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}
#endif

}  // namespace pcxhost

#endif  // PCXHOST_FILE_OPEN_H
