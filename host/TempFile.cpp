#include "TempFile.h"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "FileReason.h"
#include "HostError.h"
#include "ResultCodes.h"

namespace pcxhost {
namespace {

std::string randomSuffix() {
    static std::atomic<uint64_t> counter{0};
    std::random_device device;
    uint64_t value = (uint64_t(device()) << 32) ^ uint64_t(device()) ^
                     uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                     (counter++ << 48);
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
    return text;
}

// The temporary files that exist now, for removal when the process is
// interrupted. A signal handler may read them at any moment, so they are
// fixed slots that change only by atomic steps, never under a lock. The
// table is all zeros at start (SLOT_FREE is 0), so it lies in .bss and costs
// a start-up nothing until a slot is used.
constexpr size_t LIVE_SLOTS = 256;
constexpr size_t LIVE_NAME_CHARS = 4096;
enum : int { SLOT_FREE, SLOT_FILLING, SLOT_LIVE, SLOT_REMOVING };

struct LiveTemp {
    std::atomic<int> state{SLOT_FREE};
    std::filesystem::path::value_type name[LIVE_NAME_CHARS]{};
};
static_assert(SLOT_FREE == 0);

constinit LiveTemp liveTemps[LIVE_SLOTS];
#ifndef _WIN32
// Files being written back into their own inode, which an interrupt must
// not cut short: the handler waits for them.
std::atomic<int> copiesInProgress{0};
#endif

// The slot now holding the name, or -1 when every slot is taken or the name
// is too long (the file is then only removed on an orderly end).
int registerLive(const std::filesystem::path& temp) {
    const auto& native = temp.native();
    if (native.size() >= LIVE_NAME_CHARS) return -1;
    for (size_t i = 0; i < LIVE_SLOTS; ++i) {
        int expected = SLOT_FREE;
        if (!liveTemps[i].state.compare_exchange_strong(expected, SLOT_FILLING)) continue;
        std::copy(native.begin(), native.end(), liveTemps[i].name);
        liveTemps[i].name[native.size()] = 0;
        liveTemps[i].state.store(SLOT_LIVE);
        return int(i);
    }
    return -1;
}

void unregisterLive(int slot) {
    if (slot < 0) return;
    int expected = SLOT_LIVE;
    // A slot the handler is removing stays as it is: the process is ending.
    liveTemps[slot].state.compare_exchange_strong(expected, SLOT_FREE);
}

// Async-signal-safe: atomic steps and unlink (DeleteFileW) only.
void removeLiveTemps() {
    for (LiveTemp& live : liveTemps) {
        int expected = SLOT_LIVE;
        if (!live.state.compare_exchange_strong(expected, SLOT_REMOVING)) continue;
#ifdef _WIN32
        DeleteFileW(live.name);
#else
        ::unlink(live.name);
#endif
    }
}

#ifdef _WIN32
BOOL WINAPI onConsoleEvent(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
    removeLiveTemps();
    ExitProcess(event == CTRL_CLOSE_EVENT ? 129 : 130);
    return TRUE;
}
#else
void onSignal(int signal) {
    while (copiesInProgress.load() > 0) {
        struct timespec pause = {0, 1000000};
        ::nanosleep(&pause, nullptr);
    }
    removeLiveTemps();
    ::_exit(128 + signal);
}
#endif

// The file that a chain of symbolic links ends at (the name itself when it
// is no link). A loop is left for the open to report.
std::filesystem::path followLinks(std::filesystem::path name) {
#ifndef _WIN32
    for (int depth = 0; depth < 40; ++depth) {
        std::error_code error;
        if (!std::filesystem::is_symlink(name, error)) break;
        std::filesystem::path next = std::filesystem::read_symlink(name, error);
        if (error) break;
        name = next.is_absolute() ? next : name.parent_path() / next;
    }
#endif
    return name;
}

#ifdef _WIN32
// Writes the finished file back into the target's own file: space reserved
// first, so that a full disk fails before any byte of the target changes.
void copyIntoWindows(const std::filesystem::path& from, const std::filesystem::path& to,
                     const std::filesystem::path& target) {
    auto fail = [&](const std::string& what) {
        return HostError(HOST_FILE_FAILED, target, 0,
                         "cannot " + what + ": " + kernelCodeReason(int32_t(GetLastError()), to) + ".");
    };
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    HANDLE in = CreateFileW(from.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, 0, nullptr);
    if (in == INVALID_HANDLE_VALUE) throw fail("read the new file back");
    HANDLE out =
        CreateFileW(to.c_str(), GENERIC_READ | GENERIC_WRITE, share, nullptr, OPEN_EXISTING, 0, nullptr);
    if (out == INVALID_HANDLE_VALUE) {
        HostError error = fail("open it to write the new file into it");
        CloseHandle(in);
        throw error;
    }
    auto finish = [&](const std::string& what) {
        HostError error = fail(what);
        CloseHandle(in);
        CloseHandle(out);
        return error;
    };
    LARGE_INTEGER size{}, old{}, zero{};
    if (!GetFileSizeEx(in, &size) || !GetFileSizeEx(out, &old)) throw finish("read its size");
    if (size.QuadPart > old.QuadPart &&
        (!SetFilePointerEx(out, size, nullptr, FILE_BEGIN) || !SetEndOfFile(out))) {
        SetFilePointerEx(out, old, nullptr, FILE_BEGIN);
        SetEndOfFile(out);
        throw finish("make room for the new file");
    }
    if (!SetFilePointerEx(out, zero, nullptr, FILE_BEGIN)) throw finish("write the new file into it");
    std::vector<char> buffer(1 << 20);
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(in, buffer.data(), DWORD(buffer.size()), &got, nullptr))
            throw finish("read the new file back");
        if (got == 0) break;
        DWORD put = 0;
        if (!WriteFile(out, buffer.data(), got, &put, nullptr) || put != got)
            throw finish("write the new file into it");
    }
    if (!SetFilePointerEx(out, size, nullptr, FILE_BEGIN) || !SetEndOfFile(out) || !FlushFileBuffers(out))
        throw finish("write the new file into it");
    CloseHandle(in);
    CloseHandle(out);
}
#endif

#ifndef _WIN32
std::string reason() { return std::strerror(errno); }

// Writes the finished file back into the target's own inode, so that every
// hard link sees it and its owner stays. The space is reserved first, so
// that a full disk fails before any byte of the target changes.
void copyInto(const std::filesystem::path& from, const std::filesystem::path& to,
              const std::filesystem::path& target) {
    auto fail = [&](const std::string& what) {
        return HostError(HOST_FILE_FAILED, target, 0, "cannot " + what + ": " + reason() + ".");
    };
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) throw fail("read the new file back");
    int out = ::open(to.c_str(), O_WRONLY | O_CLOEXEC);
    if (out < 0) {
        HostError error = fail("open it to write the new file into it");
        ::close(in);
        throw error;
    }
    struct stat source, old;
    if (::fstat(in, &source) != 0 || ::fstat(out, &old) != 0) {
        HostError error = fail("read its size");
        ::close(in);
        ::close(out);
        throw error;
    }
    int reserved = ::posix_fallocate(out, 0, source.st_size);
    if (reserved != 0 && reserved != EOPNOTSUPP && reserved != EINVAL) {
        (void)::ftruncate(out, old.st_size);
        ::close(in);
        ::close(out);
        errno = reserved;
        throw fail("make room for the new file");
    }
    std::vector<char> buffer(1 << 20);
    off_t at = 0;
    for (;;) {
        ssize_t got = ::read(in, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            HostError error = fail("read the new file back");
            ::close(in);
            ::close(out);
            throw error;
        }
        if (got == 0) break;
        for (ssize_t done = 0; done < got;) {
            ssize_t put = ::pwrite(out, buffer.data() + done, size_t(got - done), at);
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) {
                HostError error = fail("write the new file into it");
                ::close(in);
                ::close(out);
                throw error;
            }
            done += put;
            at += put;
        }
    }
    ::close(in);
    if (::ftruncate(out, at) != 0 || ::fsync(out) != 0) {
        HostError error = fail("write the new file into it");
        ::close(out);
        throw error;
    }
    if (::close(out) != 0) throw fail("write the new file into it");
}
#endif

}  // namespace

RemovedOnInterrupt::RemovedOnInterrupt(const std::filesystem::path& file) : slot_(registerLive(file)) {}

RemovedOnInterrupt::~RemovedOnInterrupt() { unregisterLive(slot_); }

TempFile::TempFile(std::filesystem::path target, bool copyTarget)
    : target_(std::move(target)), real_(followLinks(target_)) {
    std::filesystem::path folder = real_.parent_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        // Built on the native name, so that a name outside ASCII survives on Windows too.
        std::filesystem::path candidate = folder / ".";
        candidate += real_.filename().native();
        candidate += ".tmp-" + randomSuffix();
        // Known to an interrupt before it exists, so that none falls between.
        slot_ = registerLive(candidate);
        auto retry = [&] {
            unregisterLive(slot_);
            slot_ = -1;
        };
#ifdef _WIN32
        // Created here and now, never an existing file (msvcrt's fopen knows no "x").
        int fd = _wopen(candidate.c_str(), _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY, _S_IREAD | _S_IWRITE);
        if (fd < 0) {
            retry();
            if (errno == EEXIST) continue;
            throw HostError(HOST_FILE_FAILED, target_, 0,
                            std::string("cannot create a file beside it: ") + std::strerror(errno) + ".");
        }
        _close(fd);
#else
        // "x": created here and now, never an existing file.
        std::FILE* f = std::fopen(candidate.string().c_str(), "wbx");
        if (f == nullptr) {
            retry();
            if (errno == EEXIST) continue;
            throw HostError(HOST_FILE_FAILED, target_, 0,
                            std::string("cannot create a file beside it: ") + std::strerror(errno) + ".");
        }
        std::fclose(f);
#endif
        temp_ = candidate;
        break;
    }
    if (temp_.empty())
        throw HostError(HOST_FILE_FAILED, target_, 0, "cannot find a free temporary name beside it.");
    std::error_code error;
    if (copyTarget) {
#ifdef _WIN32
        // libstdc++'s copy_file on Windows takes any two files for the same one
        // (their inode numbers are 0) and refuses to overwrite: copy with Win32.
        if (!CopyFileW(real_.c_str(), temp_.c_str(), FALSE))
            error = std::error_code(int(GetLastError()), std::system_category());
#else
        std::filesystem::copy_file(real_, temp_, std::filesystem::copy_options::overwrite_existing, error);
#endif
        if (error) {
            std::error_code ignored;
            std::filesystem::remove(temp_, ignored);
            unregisterLive(slot_);
            throw HostError(HOST_FILE_FAILED, target_, 0,
                            "cannot copy it for editing: " + error.message() + ".");
        }
    } else {
        // The filter creates the file itself; an existing file would be taken for a DCX file to add to.
        std::filesystem::remove(temp_, error);
    }
}

TempFile::~TempFile() {
    if (!committed_) {
        std::error_code error;
        std::filesystem::remove(temp_, error);
    }
    unregisterLive(slot_);
}

void removeTempFilesOnInterrupt() {
#ifdef _WIN32
    SetConsoleCtrlHandler(&onConsoleEvent, TRUE);
#else
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction action {
        }, old{};
        // A signal ignored from the start (nohup, a background job) stays ignored.
        if (::sigaction(signal, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        action.sa_handler = &onSignal;
        sigemptyset(&action.sa_mask);
        ::sigaction(signal, &action, nullptr);
    }
#endif
}

void TempFile::commit() {
#ifndef _WIN32
    struct stat old;
    if (::stat(real_.c_str(), &old) == 0) {
        // The new file takes the old one's mode and owner; where it cannot
        // (another user's file), or where a rename would split hard links,
        // the old file takes the new content instead.
        bool sameOwner = ::chown(temp_.c_str(), old.st_uid, old.st_gid) == 0;
        if (old.st_nlink > 1 || !sameOwner) {
            // Uninterrupted on this thread; a handler on another waits for it.
            sigset_t interrupts, previous;
            sigemptyset(&interrupts);
            for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&interrupts, signal);
            ::pthread_sigmask(SIG_BLOCK, &interrupts, &previous);
            ++copiesInProgress;
            try {
                copyInto(temp_, real_, target_);
            } catch (...) {
                --copiesInProgress;
                ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
                throw;
            }
            --copiesInProgress;
            ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
            committed_ = true;
            std::error_code ignored;
            std::filesystem::remove(temp_, ignored);
            return;
        }
        if (::chmod(temp_.c_str(), old.st_mode & 07777) != 0)
            throw HostError(HOST_FILE_FAILED, target_, 0,
                            "cannot give the new file the mode of the old: " + reason() + ".");
    }
#endif
    std::error_code error;
    std::filesystem::rename(temp_, real_, error);
#ifdef _WIN32
    // Windows replaces no file that a handle holds open, as the edit's own
    // lock does: the old file then takes the new content instead.
    if (error && std::filesystem::exists(real_)) {
        copyIntoWindows(temp_, real_, target_);
        committed_ = true;
        std::error_code ignored;
        std::filesystem::remove(temp_, ignored);
        return;
    }
#endif
    if (error)
        throw HostError(HOST_FILE_FAILED, target_, 0,
                        "cannot put the new file in place: " + error.message() + ".");
    committed_ = true;
}

void writeThroughTemp(const std::filesystem::path& target, bool copyTarget,
                      const std::function<void(const std::filesystem::path&)>& write) {
    TempFile temp(target, copyTarget);
    try {
        try {
            write(temp.path());
        } catch (const PictureError& error) {
            throw HostError(error);
        }
    } catch (const HostError& error) {
        if (error.file() == temp.path()) throw error.withFile(temp.target());
        throw;
    }
    temp.commit();
}

}  // namespace pcxhost
