/*
 * Finds the words that explain a failed file operation. The kernel's own record of the failure
 * comes first; only when it yields nothing does the code question the file system, by then
 * describing the present state rather than the moment of failure. The record must therefore be
 * cleared before the operation, or an older failure could be reported. Windows codes with a POSIX
 * counterpart are turned into errno values, so both systems share one wording.
 */
#include "FileReason.h"

#include <cerrno>
#include <cstring>

#include "kernel_control.h"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#endif

namespace pcxhost {

void clearFileReason() { kernelClearFileError(); }

std::string kernelCodeReason(int32_t code, const std::filesystem::path& file) {
#ifdef _WIN32
    std::error_code ignored;
    switch (DWORD(code)) {
        case ERROR_DIRECTORY:
        case 336:  // ERROR_DIRECTORY_NOT_SUPPORTED, which mingw-w64 does not name
            return systemReason(EISDIR);
        // Windows also denies access when a folder is opened as a file, so the two cases are told
        // apart here. If the query itself fails, is_directory returns false and the answer stays
        // EACCES.
        case ERROR_ACCESS_DENIED:
            return systemReason(std::filesystem::is_directory(file, ignored) ? EISDIR : EACCES);
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND: return systemReason(ENOENT);
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL: return systemReason(ENOSPC);
        case ERROR_FILE_TOO_LARGE: return systemReason(EFBIG);
        case ERROR_WRITE_PROTECT: return systemReason(EROFS);
        case ERROR_READ_FAULT:
        case ERROR_WRITE_FAULT: return systemReason(EIO);
        default: break;
    }
    char text[256] = {};
    // System messages usually end in a period and a line break, which the loop strips because
    // callers add their own period: "The handle is invalid.\r\n" loses three characters. With no
    // text, n is 0 and the number is given instead.
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, DWORD(code),
                             0, text, sizeof text, nullptr);
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == '.')) text[--n] = '\0';
    return n > 0 ? std::string(text) : "Windows error " + std::to_string(code);
#else
    (void)file;
    return systemReason(code);
#endif
}

namespace {

#ifdef _WIN32

// Reads attributes without opening the file, so a sharing conflict goes unnoticed and yields an
// empty reason.
std::string probeOpen(const std::filesystem::path& file) {
    DWORD attributes = GetFileAttributesW(file.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        DWORD code = GetLastError();
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return systemReason(ENOENT);
        if (code == ERROR_ACCESS_DENIED) return systemReason(EACCES);
        return {};
    }
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return systemReason(EISDIR);
    return {};
}

std::string probeSpace(const std::filesystem::path&) { return {}; }

#else

// What the operating system says now of opening the file for reading.
std::string probeOpen(const std::filesystem::path& file) {
    int fd = openDescriptor(file, O_RDONLY);
    if (fd < 0) return systemReason(errno);
    struct stat st;
    // On POSIX a folder opens for reading without error, so success alone does not prove a file.
    bool folder = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
    ::close(fd);
    return folder ? systemReason(EISDIR) : std::string();
}

// A write that came up short on a disk with no room left.
// The file's own file system where the file exists (its name may be one in
// /proc/self/fd), else its folder's.
std::string probeSpace(const std::filesystem::path& file) {
    std::filesystem::path folder = file.parent_path();
    // A bare name such as "a.pcx" has no parent path; its folder is the current one.
    if (folder.empty()) folder = ".";
    struct statvfs st;
    // f_bavail counts blocks open to unprivileged users, so it can be 0 while a reserve remains.
    if ((::statvfs(file.c_str(), &st) == 0 || ::statvfs(folder.c_str(), &st) == 0) && st.f_bavail == 0)
        return systemReason(ENOSPC);
    return {};
}

#endif

}  // namespace

std::string fileReason(ResultCode code, const std::filesystem::path& file) {
    // What the kernel met, where it met something; else what the operating
    // system says of the file now.
    KernelFileError error;
    if (kernelLastFileError(&error) >= 0) {
        // Code 0 carries no system error, so the record's text is tried next.
        if (error.code != 0) {
            std::string reason = kernelCodeReason(error.code, file);
            if (!reason.empty()) return reason;
        }
        if (error.text[0] != '\0') return error.text;
    }
    switch (code) {
        case RESULT_OPEN_FAILED: return probeOpen(file);
        // Checked from the name outwards: for "out/a.dcx" without a folder "out", the answer is
        // ENOENT before disk space is considered.
        case RESULT_CREATE_FAILED: {
            std::error_code error;
            if (std::filesystem::is_directory(file, error)) return systemReason(EISDIR);
            std::filesystem::path folder = file.parent_path().empty() ? "." : file.parent_path();
            if (!std::filesystem::exists(folder, error)) return systemReason(ENOENT);
            return probeSpace(file);
        }
        case RESULT_WRITE_FAILED: return probeSpace(file);
        default: return {};
    }
}

}  // namespace pcxhost
