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
#include <mutex>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "FileOpen.h"
#include "FileReason.h"
#include "HostError.h"
#include "OutputSpace.h"
#include "ResultCodes.h"

namespace pcxhost {
namespace {

// A temporary file's name: "." + the target's name + TEMP_MARK + 16
// hexadecimal digits.
constexpr const char TEMP_MARK[] = ".tmp-";
constexpr size_t SUFFIX_DIGITS = 16;

std::string randomSuffix() {
    static std::atomic<uint64_t> counter{0};
    std::random_device device;
    uint64_t value = (uint64_t(device()) << 32) ^ uint64_t(device()) ^
                     uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                     (counter++ << 48);
    char text[SUFFIX_DIGITS + 1];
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

// A line on the terminal that is rewritten in place (a progress line), which
// an interrupt clears so that the shell's prompt does not follow it.
std::atomic<bool> lineShown{false};

// Async-signal-safe: one write.
void clearShownLine() {
    if (!lineShown.load()) return;
    static const char clear[] = "\r\x1b[K";
#ifdef _WIN32
    (void)_write(2, clear, sizeof clear - 1);
#else
    (void)!::write(2, clear, sizeof clear - 1);
#endif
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
    clearShownLine();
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
    clearShownLine();
    if (signal == SIGPIPE) {
        // The reader of our output went away: the process ends as every
        // program in a pipe does then, by the signal itself, and quietly.
        ::signal(SIGPIPE, SIG_DFL);
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        ::pthread_sigmask(SIG_UNBLOCK, &pipe, nullptr);
        ::raise(SIGPIPE);
    }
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
// Writes the finished file back into the target's own file: its room made
// first, by its length (OutputSpace.h reserves nothing on Windows), so that
// a full disk fails before any byte of the target changes.
void copyIntoWindows(const std::filesystem::path& from, const std::filesystem::path& to,
                     const std::filesystem::path& target) {
    auto fail = [&](const std::string& what) {
        return HostError(HOST_FILE_FAILED, target, 0,
                         "cannot " + what + ": " + kernelCodeReason(int32_t(GetLastError()), to) + ".");
    };
    HANDLE in = openHandle(from, GENERIC_READ);
    if (in == INVALID_HANDLE_VALUE) throw fail("read the new file back");
    HANDLE out = openHandle(to, GENERIC_READ | GENERIC_WRITE);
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

// Writes all of the bytes at the offset; errno tells why not.
bool writeAll(int fd, const char* bytes, size_t size, off_t at) {
    for (size_t done = 0; done < size;) {
        ssize_t put = ::pwrite(fd, bytes + done, size - done, at + off_t(done));
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) return false;
        if (put == 0) {
            errno = EIO;
            return false;
        }
        done += size_t(put);
    }
    return true;
}

// Copies the file into the open, empty file `out`, its space reserved first
// (OutputSpace.h) so that a full disk fails at once: 0, or the operating
// system's reason.
int copyInto(const std::filesystem::path& from, int out) {
    int in = openDescriptor(from, O_RDONLY);
    if (in < 0) return errno;
    auto fail = [&](int code) {
        ::close(in);
        (void)::ftruncate(out, 0);
        return code != 0 ? code : EIO;
    };
    struct stat source;
    if (::fstat(in, &source) != 0) return fail(errno);
    if (const int full = detail::reserveSpace(out, 0, uint64_t(source.st_size))) return fail(full);
    std::vector<char> buffer(1 << 20);
    off_t at = 0;
    for (;;) {
        ssize_t got = ::read(in, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return fail(errno);
        if (got == 0) break;
        if (!writeAll(out, buffer.data(), size_t(got), at)) return fail(errno);
        at += got;
    }
    ::close(in);
    // A reservation past a file that shrank meanwhile is given back.
    if (::ftruncate(out, at) != 0) return errno != 0 ? errno : EIO;
    return 0;
}

// Writes the finished file (the open `in`) back into the target's own inode,
// so that every hard link sees it and its owner stays. The space is reserved
// first (OutputSpace.h), so that a full disk fails before any byte of the
// target changes; the file is on the disk when this returns.
void copyBack(int in, const std::filesystem::path& to, const std::filesystem::path& target) {
    auto fail = [&](const std::string& what) {
        return HostError(HOST_FILE_FAILED, target, 0, "cannot " + what + ": " + reason() + ".");
    };
    int out = openDescriptor(to, O_WRONLY);
    if (out < 0) throw fail("open it to write the new file into it");
    struct stat source;
    if (::fstat(in, &source) != 0) {
        HostError error = fail("read its size");
        ::close(out);
        throw error;
    }
    if (const int full = detail::reserveSpace(out, 0, uint64_t(source.st_size))) {
        ::close(out);
        errno = full;
        throw fail("make room for the new file");
    }
    std::vector<char> buffer(1 << 20);
    off_t at = 0;
    for (;;) {
        ssize_t got = ::pread(in, buffer.data(), buffer.size(), at);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            HostError error = fail("read the new file back");
            ::close(out);
            throw error;
        }
        if (got == 0) break;
        if (!writeAll(out, buffer.data(), size_t(got), at)) {
            HostError error = fail("write the new file into it");
            ::close(out);
            throw error;
        }
        at += got;
    }
    if (::ftruncate(out, at) != 0 || ::fsync(out) != 0) {
        HostError error = fail("write the new file into it");
        ::close(out);
        throw error;
    }
    if (::close(out) != 0) throw fail("write the new file into it");
}

// The mode a new file gets: 0666 less the process's umask, read without
// changing it where the system tells it (Linux's /proc/self/status).
mode_t newFileMode() {
    static const mode_t mask = [] {
        if (std::FILE* status = openFile("/proc/self/status", "r")) {
            char line[256];
            unsigned value = 0;
            bool found = false;
            while (!found && std::fgets(line, sizeof line, status) != nullptr)
                found = std::sscanf(line, "Umask: %o", &value) == 1;
            std::fclose(status);
            if (found) return mode_t(value);
        }
        const mode_t old = ::umask(022);
        ::umask(old);
        return old;
    }();
    return 0666 & ~mask;
}
#endif

}  // namespace

size_t removeLeftTemporaries(const std::filesystem::path& folder) {
    const std::string mark = TEMP_MARK;
    size_t removed = 0;
    std::error_code error;
    for (std::filesystem::directory_iterator
             entry(folder.empty() ? std::filesystem::path(".") : folder, error),
         end;
         !error && entry != end; entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        if (name.size() < 1 + 1 + mark.size() + SUFFIX_DIGITS || name[0] != '.') continue;
        const size_t at = name.size() - SUFFIX_DIGITS - mark.size();
        if (name.compare(at, mark.size(), mark) != 0) continue;
        if (name.find_first_not_of("0123456789abcdef", at + mark.size()) != std::string::npos) continue;
        std::error_code ignored;
        if (entry->is_regular_file(ignored) && std::filesystem::remove(entry->path(), ignored)) ++removed;
    }
    return removed;
}

RemovedOnInterrupt::RemovedOnInterrupt(const std::filesystem::path& file) : slot_(registerLive(file)) {}

RemovedOnInterrupt::~RemovedOnInterrupt() { unregisterLive(slot_); }

TempFile::TempFile(std::filesystem::path target, bool copyTarget)
    : target_(std::move(target)), real_(followLinks(target_)) {
    std::filesystem::path folder = real_.parent_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        // Built on the native name, so that a name outside ASCII survives on Windows too.
        std::filesystem::path candidate = folder / ".";
        candidate += real_.filename().native();
        candidate += TEMP_MARK + randomSuffix();
        // Known to an interrupt before it exists, so that none falls between.
        slot_ = registerLive(candidate);
        auto retry = [&] {
            unregisterLive(slot_);
            slot_ = -1;
        };
#ifdef _WIN32
        // Created here and now, never an existing file (msvcrt's fopen knows no "x").
        int fd = openDescriptor(candidate, _O_CREAT | _O_EXCL | _O_WRONLY, _S_IREAD | _S_IWRITE);
        if (fd < 0) {
            retry();
            if (errno == EEXIST) continue;
            throw HostError(HOST_FILE_FAILED, target_, 0,
                            std::string("cannot create a file beside it: ") + std::strerror(errno) + ".");
        }
        _close(fd);
#else
        // Created here and now, never an existing file nor through a link,
        // readable by us alone until it takes the old file's mode.
        const int fd = openDescriptor(candidate, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
        if (fd < 0) {
            retry();
            if (errno == EEXIST) continue;
            throw HostError(HOST_FILE_FAILED, target_, 0,
                            std::string("cannot create a file beside it: ") + std::strerror(errno) + ".");
        }
        fd_ = fd;
#endif
        temp_ = candidate;
        break;
    }
    if (temp_.empty())
        throw HostError(HOST_FILE_FAILED, target_, 0, "cannot find a free temporary name beside it.");
    handle_ = temp_;
#ifndef _WIN32
    // The open file under a name of its own, where the system gives one.
    const std::filesystem::path byDescriptor = "/proc/self/fd/" + std::to_string(fd_);
    struct stat held, named;
    if (::fstat(fd_, &held) == 0 && ::stat(byDescriptor.c_str(), &named) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino)
        handle_ = byDescriptor;
#endif
    if (copyTarget) {
#ifdef _WIN32
        std::error_code error;
        // libstdc++'s copy_file on Windows takes any two files for the same one
        // (their inode numbers are 0) and refuses to overwrite: copy with Win32.
        if (!CopyFileW(real_.c_str(), temp_.c_str(), FALSE))
            error = std::error_code(int(GetLastError()), std::system_category());
        if (error) {
            std::error_code ignored;
            std::filesystem::remove(temp_, ignored);
            unregisterLive(slot_);
            throw HostError(HOST_FILE_FAILED, target_, 0,
                            "cannot copy it for editing: " + error.message() + ".");
        }
#else
        const int failed = copyInto(real_, fd_);
        if (failed != 0) {
            (void)::unlink(temp_.c_str());
            ::close(fd_);
            unregisterLive(slot_);
            throw HostError(HOST_FILE_FAILED, target_, 0,
                            "cannot copy it for editing: " + systemReason(failed) + ".");
        }
#endif
    }
    // Otherwise the file stays empty: the filter takes an empty file for a new one.
}

TempFile::~TempFile() {
    if (!committed_) {
#ifdef _WIN32
        std::error_code error;
        std::filesystem::remove(temp_, error);
#else
        (void)::unlink(temp_.c_str());
#endif
    }
#ifndef _WIN32
    if (fd_ >= 0) ::close(fd_);
#endif
    unregisterLive(slot_);
}

void removeTempFilesOnInterrupt() {
#ifdef _WIN32
    SetConsoleCtrlHandler(&onConsoleEvent, TRUE);
#else
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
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

namespace {

// A finished file goes to the disk before it takes the target's name, and
// the folder after, so that after a power cut the name leads to the old
// file or the new one, whole, never to an empty or a partial file.
#ifdef _WIN32
// The file's bytes on the disk: 0, or the Windows error code.
DWORD flushToDisk(const std::filesystem::path& file) {
    HANDLE handle = openHandle(file, GENERIC_WRITE);
    if (handle == INVALID_HANDLE_VALUE) return GetLastError();
    const DWORD code = FlushFileBuffers(handle) ? 0 : GetLastError();
    CloseHandle(handle);
    return code;
}
#else
// The file's bytes and its mode on the disk: 0, or the reason. A file
// system with nothing to flush (EINVAL) has flushed.
int flushToDisk(int fd) {
    int result;
    do {
        result = ::fsync(fd);
    } while (result != 0 && errno == EINTR);
    return result == 0 || errno == EINVAL ? 0 : errno;
}

// The folder's entries on the disk. The new files are in place either way:
// a folder that cannot be opened or flushed fails nothing.
void flushFolder(const std::filesystem::path& folder) {
    const int fd = openDescriptor(folder, O_RDONLY | O_DIRECTORY);
    if (fd < 0) return;
    (void)flushToDisk(fd);
    ::close(fd);
}
#endif

// The folders whose flush waits for the last FolderFlushes to end.
std::mutex folderFlushesLock;
int folderFlushesLiving = 0;
std::vector<std::filesystem::path> foldersToFlush;

#ifndef _WIN32
// The folder's entry for the file, once it is renamed into place: flushed
// now, or when the last FolderFlushes ends.
void flushFolderOf(const std::filesystem::path& file) {
    const std::filesystem::path folder = file.parent_path().empty() ? "." : file.parent_path();
    {
        std::lock_guard<std::mutex> hold(folderFlushesLock);
        if (folderFlushesLiving > 0) {
            if (std::find(foldersToFlush.begin(), foldersToFlush.end(), folder) == foldersToFlush.end())
                foldersToFlush.push_back(folder);
            return;
        }
    }
    flushFolder(folder);
}
#endif

HostError notOnDisk(const std::filesystem::path& target, const std::string& reason) {
    return HostError(HOST_FILE_FAILED, target, 0, "cannot write the new file to the disk: " + reason + ".");
}

}  // namespace

#ifndef _WIN32
// True while the temporary name still names the file we hold open: in a
// folder whose other users may rename and remove files, one of them could
// have put something else there, which is then not put in the target's place.
bool stillOurs(const std::filesystem::path& name, int fd) {
    struct stat named, held;
    return ::lstat(name.c_str(), &named) == 0 && ::fstat(fd, &held) == 0 && named.st_dev == held.st_dev &&
           named.st_ino == held.st_ino;
}
#endif

FolderFlushes::FolderFlushes() {
    std::lock_guard<std::mutex> hold(folderFlushesLock);
    ++folderFlushesLiving;
}

FolderFlushes::~FolderFlushes() {
    std::vector<std::filesystem::path> folders;
    {
        std::lock_guard<std::mutex> hold(folderFlushesLock);
        if (--folderFlushesLiving > 0) return;
        folders.swap(foldersToFlush);
    }
#ifndef _WIN32
    for (const std::filesystem::path& folder : folders) flushFolder(folder);
#endif
}

void TempFile::commit() {
#ifndef _WIN32
    if (!stillOurs(temp_, fd_))
        throw HostError(HOST_FILE_FAILED, target_, 0,
                        "cannot put the new file in place: another program took its temporary name.");
    struct stat old;
    if (::stat(real_.c_str(), &old) == 0) {
        // The new file takes the old one's mode and owner; where it cannot
        // (another user's file), or where a rename would split hard links,
        // the old file takes the new content instead. Through the open
        // file, never its name, which another may have put a link under.
        bool sameOwner = ::fchown(fd_, old.st_uid, old.st_gid) == 0;
        if (old.st_nlink > 1 || !sameOwner) {
            // Uninterrupted on this thread; a handler on another waits for it.
            sigset_t interrupts, previous;
            sigemptyset(&interrupts);
            for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&interrupts, signal);
            ::pthread_sigmask(SIG_BLOCK, &interrupts, &previous);
            ++copiesInProgress;
            try {
                copyBack(fd_, real_, target_);
            } catch (...) {
                --copiesInProgress;
                ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
                throw;
            }
            --copiesInProgress;
            ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
            committed_ = true;
            (void)::unlink(temp_.c_str());
            return;
        }
        if (::fchmod(fd_, old.st_mode & 07777) != 0)
            throw HostError(HOST_FILE_FAILED, target_, 0,
                            "cannot give the new file the mode of the old: " + reason() + ".");
    } else if (::fchmod(fd_, newFileMode()) != 0) {
        throw HostError(HOST_FILE_FAILED, target_, 0, "cannot give the new file its mode: " + reason() + ".");
    }
    if (const int code = flushToDisk(fd_)) throw notOnDisk(target_, systemReason(code));
    std::error_code error;
    std::filesystem::rename(temp_, real_, error);
    if (!error) flushFolderOf(real_);
#else
    if (const DWORD code = flushToDisk(temp_))
        throw notOnDisk(target_, kernelCodeReason(int32_t(code), temp_));
    // Through to the disk, the folder's entry too, before it returns.
    std::error_code error;
    if (!MoveFileExW(temp_.c_str(), real_.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        error = std::error_code(int(GetLastError()), std::system_category());
#endif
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

bool TempFile::commitIfAbsent() {
    auto fail = [&](const std::string& reason) {
        return HostError(HOST_FILE_FAILED, target_, 0, "cannot put the new file in place: " + reason + ".");
    };
#ifdef _WIN32
    if (const DWORD code = flushToDisk(temp_))
        throw notOnDisk(target_, kernelCodeReason(int32_t(code), temp_));
    // Without MOVEFILE_REPLACE_EXISTING: refused when a file holds the name.
    if (MoveFileExW(temp_.c_str(), real_.c_str(), MOVEFILE_WRITE_THROUGH)) {
        committed_ = true;
        return true;
    }
    const DWORD code = GetLastError();
    if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS) return false;
    throw fail(kernelCodeReason(int32_t(code), real_));
#else
    if (!stillOurs(temp_, fd_)) throw fail("another program took its temporary name");
    if (::fchmod(fd_, newFileMode()) != 0) throw fail(reason());
    if (const int code = flushToDisk(fd_)) throw notOnDisk(target_, systemReason(code));
    if (::renameat2(AT_FDCWD, temp_.c_str(), AT_FDCWD, real_.c_str(), RENAME_NOREPLACE) == 0) {
        committed_ = true;
        flushFolderOf(real_);
        return true;
    }
    if (errno == EEXIST) return false;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP && errno != EOPNOTSUPP) throw fail(reason());
    // A file system that cannot rename without replacing: a hard link, which
    // never replaces either, and the temporary name given up after it.
    if (::link(temp_.c_str(), real_.c_str()) == 0) {
        committed_ = true;
        (void)::unlink(temp_.c_str());
        flushFolderOf(real_);
        return true;
    }
    if (errno == EEXIST) return false;
    // Neither (a file system of no hard links): the plain rename, as a
    // replacing write would make it.
    commit();
    return true;
#endif
}

void clearLineOnInterrupt(bool shown) { lineShown.store(shown); }

void failWritesPastTheFileSizeLimit() {
#ifndef _WIN32
    ::signal(SIGXFSZ, SIG_IGN);
#endif
}

std::FILE* createPrivateTemporary(const std::string& prefix, const std::string& extension,
                                  std::filesystem::path* name,
                                  std::unique_ptr<RemovedOnInterrupt>* removedOnInterrupt) {
    std::error_code error;
    const std::filesystem::path folder = std::filesystem::temp_directory_path(error);
    if (error)
        throw HostError(HOST_FILE_FAILED, "", 0,
                        "there is no folder for temporary files: " + error.message() + ".");
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::filesystem::path candidate = folder / (prefix + "-" + randomSuffix() + extension);
        *removedOnInterrupt = std::make_unique<RemovedOnInterrupt>(candidate);
#ifdef _WIN32
        int fd = openDescriptor(candidate, _O_CREAT | _O_EXCL | _O_RDWR, _S_IREAD | _S_IWRITE);
        std::FILE* file = fd < 0 ? nullptr : _fdopen(fd, "w+b");
#else
        const int fd = openDescriptor(candidate, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
        std::FILE* file = fd < 0 ? nullptr : ::fdopen(fd, "w+b");
#endif
        const int code = errno;
        if (fd < 0 || file == nullptr) removedOnInterrupt->reset();
        if (fd < 0 && code == EEXIST) continue;
        if (fd < 0 || file == nullptr) {
            if (fd >= 0) {
#ifdef _WIN32
                _close(fd);
#else
                ::close(fd);
#endif
                std::filesystem::remove(candidate, error);
            }
            throw HostError(HOST_FILE_FAILED, candidate, 0,
                            "cannot create a temporary file: " + systemReason(code) + ".");
        }
        *name = candidate;
        return file;
    }
    throw HostError(HOST_FILE_FAILED, folder, 0, "cannot find a free name for a temporary file there.");
}

namespace {

// Reports a failure of the write about the temporary file (by either of its
// names) as one about the target.
void writeInto(const TempFile& temp, const std::function<void(const std::filesystem::path&)>& write) {
    try {
        try {
            write(temp.path());
        } catch (const PictureError& error) {
            throw HostError(error);
        }
    } catch (const HostError& error) {
        if (error.file() == temp.path() || error.file() == temp.name()) throw error.withFile(temp.target());
        throw;
    }
}

}  // namespace

void writeThroughTemp(const std::filesystem::path& target, bool copyTarget,
                      const std::function<void(const std::filesystem::path&)>& write) {
    TempFile temp(target, copyTarget);
    writeInto(temp, write);
    temp.commit();
}

bool writeThroughTempIfAbsent(const std::filesystem::path& target,
                              const std::function<void(const std::filesystem::path&)>& write) {
    TempFile temp(target, false);
    writeInto(temp, write);
    return temp.commitIfAbsent();
}

}  // namespace pcxhost
