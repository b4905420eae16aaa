// POSIX backend of the kernel's file access. File names are UTF-8 strings.
//
// Every write goes to the file before the call returns, so that the write the
// operating system refuses (a full disk, a file size limit, an I/O error) is
// the one that reports it. A stream of writes past the file's end asks the
// file system for space far ahead of it, in large steps, and the space never
// written is given back when the file is closed.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "kernel_internal.h"
#include "os.h"

namespace {

constexpr int64_t RESERVE_AHEAD_MIN = 1 << 20;   // space is reserved this far beyond a write, at least,
constexpr int64_t RESERVE_AHEAD_MAX = 64 << 20;  // and at most

int fail(int code) {
    kernelNoteOsError(code);
    return -1;
}

}  // namespace

struct OsFile {
    int fd;
    int64_t position;     // where the next read or write takes place
    int64_t reservedEnd;  // bytes before this offset already have space on the disk
    bool canReserve;      // the file system reserves space without writing it
    bool reservedAhead;   // space beyond the written end was reserved; given back on close
    bool wrote;           // a write went through this handle
};

namespace {

// Asks the file system for the space of [offset, offset + size) before it is
// written, without growing the file, so that a full disk fails the write
// before any byte of it lands. False (with the reason noted) when the disk
// has no room; a file system that cannot reserve leaves the write to tell.
bool reserve(OsFile* file, int64_t offset, int64_t size) {
    const int64_t end = offset + size;
    if (size <= 0 || end <= file->reservedEnd || !file->canReserve) return true;
#if defined(__linux__)
    // From the end of what is reserved, not from offset: a write beyond the
    // end extends the file over the bytes before it, which later writes fill.
    const int64_t from = file->reservedEnd;
    // Ahead of the write by a quarter of the file's length, so that a long
    // run of writes asks the file system a few dozen times at most; when that
    // much is not free, step down to just what the write needs. The first
    // write reserves just itself: a file written in one go (as held writes
    // often are) has nothing to give back when it is closed.
    int64_t ahead = end / 4;
    ahead = !file->wrote                ? 0
            : ahead < RESERVE_AHEAD_MIN ? RESERVE_AHEAD_MIN
            : ahead > RESERVE_AHEAD_MAX ? RESERVE_AHEAD_MAX
                                        : ahead;
    for (;; ahead /= 16) {
        if (::fallocate(file->fd, FALLOC_FL_KEEP_SIZE, off_t(from), off_t(end + ahead - from)) == 0) {
            file->reservedEnd = end + ahead;
            if (ahead > 0) file->reservedAhead = true;
            return true;
        }
        if (errno == EINTR) {
            ahead *= 16;
            continue;
        }
        if (errno != ENOSPC && errno != EDQUOT) {
            // EOPNOTSUPP and the like: the write itself tells a full disk.
            file->canReserve = false;
            return true;
        }
        if (ahead == 0) {
            fail(errno);
            return false;
        }
    }
#else
    (void)end;
    file->canReserve = false;
    return true;
#endif
}

}  // namespace

OsFile* osOpen(const char* fileName, OsOpenMode mode) {
    int flags = O_CLOEXEC;
    switch (mode) {
        case OsOpenMode::Read: flags |= O_RDONLY; break;
        case OsOpenMode::Update: flags |= O_RDWR; break;
        case OsOpenMode::Create: flags |= O_RDWR | O_CREAT | O_TRUNC; break;
    }
    int fd;
    do {
        fd = ::open(fileName, flags, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        fail(errno);
        return nullptr;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        fail(S_ISDIR(st.st_mode) ? EISDIR : errno);
        ::close(fd);
        return nullptr;
    }
    const bool canReserve = mode != OsOpenMode::Read && S_ISREG(st.st_mode);
    OsFile* file = new (std::nothrow) OsFile{fd, 0, int64_t(st.st_size), canReserve, false, false};
    if (file == nullptr) {
        fail(ENOMEM);
        ::close(fd);
    }
    return file;
}

void osClose(OsFile* file) {
    if (file->reservedAhead) {
        // Give back the space reserved beyond the end that was never written.
        struct stat st;
        if (::fstat(file->fd, &st) == 0 && int64_t(st.st_size) < file->reservedEnd)
            (void)::ftruncate(file->fd, st.st_size);
    }
    ::close(file->fd);
    delete file;
}

int64_t osRead(OsFile* file, void* buffer, uint32_t size) {
    // One read of at most 1 GiB; a shorter count is a legal answer.
    size_t ask = size > (1u << 30) ? (1u << 30) : size;
    ssize_t n;
    do {
        n = ::read(file->fd, buffer, ask);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return fail(errno);
    file->position += n;
    return n;
}

int64_t osWrite(OsFile* file, const void* buffer, uint32_t size) {
    if (!reserve(file, file->position, size)) return -1;
    const uint8_t* bytes = static_cast<const uint8_t*>(buffer);
    int64_t done = 0;
    while (done < int64_t(size)) {
        ssize_t n = ::write(file->fd, bytes + done, size_t(size - done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            fail(errno);
            break;
        }
        if (n == 0) {
            fail(EIO);
            break;
        }
        done += n;
    }
    if (done == 0 && size != 0) return -1;
    file->position += done;
    file->wrote = true;
    return done;
}

int64_t osSeek(OsFile* file, int64_t offset, int origin) {
    int whence = origin == 0 ? SEEK_SET : origin == 1 ? SEEK_CUR : origin == 2 ? SEEK_END : -1;
    if (whence < 0) return fail(EINVAL);
    off_t at = ::lseek(file->fd, off_t(offset), whence);
    if (at < 0) return fail(errno);
    file->position = at;
    return at;
}

int64_t osTell(const OsFile* file) { return file->position; }

int32_t osErrorCode(OsError error) {
    switch (error) {
        case OsError::NotFound: return ENOENT;
        case OsError::IsDirectory: return EISDIR;
        case OsError::FileTooLarge: return EFBIG;
        case OsError::NoSpace: return ENOSPC;
        case OsError::InvalidArgument: return EINVAL;
        case OsError::BadHandle: return EBADF;
        case OsError::AccessDenied: return EACCES;
        case OsError::OutOfMemory: return ENOMEM;
    }
    return EIO;
}

void osErrorText(int32_t code, char* text, size_t capacity) {
    if (capacity == 0) return;
        // The GNU strerror_r returns its text; the XSI one fills the buffer.
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
    const char* message = ::strerror_r(code, text, capacity);
    if (message != text) {
        std::strncpy(text, message, capacity - 1);
        text[capacity - 1] = '\0';
    }
#else
    if (::strerror_r(code, text, capacity) != 0) std::snprintf(text, capacity, "error %d", int(code));
#endif
}
