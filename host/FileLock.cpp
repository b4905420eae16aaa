#include "FileLock.h"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

#include <string>

#include "FileOpen.h"
#include "FileReason.h"
#include "HostError.h"
#include "ResultCodes.h"

namespace pcxhost {
namespace {

HostError busy(const std::filesystem::path& file) {
    return HostError(HOST_FILE_LOCKED, file, 0,
                     "another program is editing the file; leave out --no-wait to wait for it.");
}

}  // namespace

#ifdef _WIN32

namespace {

bool sameFile(HANDLE a, HANDLE b) {
    BY_HANDLE_FILE_INFORMATION x, y;
    if (!GetFileInformationByHandle(a, &x) || !GetFileInformationByHandle(b, &y)) return false;
    return x.dwVolumeSerialNumber == y.dwVolumeSerialNumber && x.nFileIndexHigh == y.nFileIndexHigh &&
           x.nFileIndexLow == y.nFileIndexLow;
}

// Windows locks bytes for reading and writing through every other handle,
// the kernel's own included: lock one byte far past any page instead.
constexpr DWORD LOCK_OFFSET_HIGH = 0x40000000;

}  // namespace

FileLock::FileLock(const std::filesystem::path& file, bool wait) {
    for (;;) {
        HANDLE handle = openHandle(file, GENERIC_READ);
        if (handle == INVALID_HANDLE_VALUE)
            throw HostError(
                RESULT_OPEN_FAILED, file, 0,
                "the file could not be opened: " + kernelCodeReason(int32_t(GetLastError()), file) + ".");
        OVERLAPPED where = {};
        where.OffsetHigh = LOCK_OFFSET_HIGH;
        DWORD flags = LOCKFILE_EXCLUSIVE_LOCK | (wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY);
        if (!LockFileEx(handle, flags, 0, 1, 0, &where)) {
            DWORD code = GetLastError();
            CloseHandle(handle);
            if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING) throw busy(file);
            throw HostError(HOST_FILE_FAILED, file, 0,
                            "the file could not be locked: " + kernelCodeReason(int32_t(code), file) + ".");
        }
        // Still the file under the name? An edit through a copy may have put another there.
        HANDLE now = openHandle(file, 0);
        bool same = now != INVALID_HANDLE_VALUE && sameFile(handle, now);
        if (now != INVALID_HANDLE_VALUE) CloseHandle(now);
        if (same) {
            handle_ = handle;
            return;
        }
        CloseHandle(handle);
    }
}

FileLock::~FileLock() {
    if (handle_ == nullptr) return;
    OVERLAPPED where = {};
    where.OffsetHigh = LOCK_OFFSET_HIGH;
    UnlockFileEx(static_cast<HANDLE>(handle_), 0, 1, 0, &where);
    CloseHandle(static_cast<HANDLE>(handle_));
}

#else

// flock, not fcntl: an fcntl lock belongs to the process and ends when any of
// its descriptors of the file closes, and the kernel opens and closes the
// file many times during an edit. flock's lock belongs to this descriptor.
FileLock::FileLock(const std::filesystem::path& file, bool wait) {
    for (;;) {
        int fd = openDescriptor(file, O_RDONLY);
        if (fd < 0)
            throw HostError(RESULT_OPEN_FAILED, file, 0,
                            std::string("the file could not be opened: ") + std::strerror(errno) + ".");
        int locked;
        do {
            locked = ::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB));
        } while (locked != 0 && errno == EINTR);
        if (locked != 0) {
            int reason = errno;
            ::close(fd);
            if (reason == EWOULDBLOCK) throw busy(file);
            throw HostError(HOST_FILE_FAILED, file, 0,
                            std::string("the file could not be locked: ") + std::strerror(reason) + ".");
        }
        // Still the file under the name? An edit through a copy may have put another there.
        struct stat held, named;
        if (::fstat(fd, &held) == 0 && ::stat(file.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
            held.st_ino == named.st_ino) {
            fd_ = fd;
            return;
        }
        ::close(fd);
    }
}

FileLock::~FileLock() {
    if (fd_ >= 0) ::close(fd_);
}

#endif

}  // namespace pcxhost
