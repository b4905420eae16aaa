// POSIX backend of the kernel's file access. File names are UTF-8 strings.
//
// A stream of small writes is gathered per handle and reaches the file in
// large blocks. Only bytes whose disk space is already reserved are held
// back, so that a full disk still fails the write that asks for the space;
// any read, seek or close first hands the held bytes to the file.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "os.h"

namespace {

constexpr uint32_t WRITE_BLOCK = 1u << 20;       // held bytes are written in blocks of this size
constexpr int64_t RESERVE_AHEAD_MIN = 1 << 20;   // space is reserved this far beyond a write, at least,
constexpr int64_t RESERVE_AHEAD_MAX = 64 << 20;  // and at most

}  // namespace

struct OsFile {
    int fd;
    int64_t position;     // where the next read or write takes place, held bytes included
    int64_t reservedEnd;  // bytes before this offset already have space on the disk
    bool canHold;         // the file system reserves space, so writes may be held back
    bool reservedAhead;   // space beyond the written end may be reserved; given back on close
    uint8_t* held;        // WRITE_BLOCK bytes, allocated on the first small write
    uint32_t heldBytes;   // bytes held, which belong at position - heldBytes
    uint32_t streak;      // writes since the last open, read or seek
};

namespace {

bool writeAll(int fd, const uint8_t* bytes, uint32_t size, int64_t* written) {
    int64_t done = 0;
    while (done < int64_t(size)) {
        ssize_t n = ::write(fd, bytes + done, size_t(size - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += n;
    }
    *written = done;
    return done == int64_t(size);
}

// Hands the held bytes to the file. False when the operating system refused
// some of them; the file position then follows what was written.
bool flushHeld(OsFile* file) {
    if (file->heldBytes == 0) return true;
    int64_t written = 0;
    bool complete = writeAll(file->fd, file->held, file->heldBytes, &written);
    if (!complete) file->position -= int64_t(file->heldBytes) - written;
    file->heldBytes = 0;
    return complete;
}

bool reserve(OsFile* file, int64_t offset, int64_t size) {
    int64_t end = offset + size;
    if (size <= 0 || end <= file->reservedEnd) return true;
    // From the end of what is reserved, not from offset: a write beyond the
    // end extends the file over the bytes before it, which later writes fill.
    int64_t from = file->reservedEnd;
#if defined(__linux__)
    if (!file->canHold) {
        // Reserve without growing the file, so that a write that fails midway
        // leaves the size as it was.
        if (::fallocate(file->fd, FALLOC_FL_KEEP_SIZE, off_t(from), off_t(end - from)) != 0)
            return !(errno == ENOSPC || errno == EDQUOT);  // otherwise the write will tell
        file->reservedEnd = end;
        return true;
    }
    // Reserve ahead, so that a long run of small writes asks the file system
    // rarely; when that much space is not free, reserve just what this write needs.
    int64_t ahead = end / 4;
    ahead = ahead < RESERVE_AHEAD_MIN   ? RESERVE_AHEAD_MIN
            : ahead > RESERVE_AHEAD_MAX ? RESERVE_AHEAD_MAX
                                        : ahead;
    if (::fallocate(file->fd, FALLOC_FL_KEEP_SIZE, off_t(from), off_t(end + ahead - from)) == 0) {
        file->reservedEnd = end + ahead;
        file->reservedAhead = true;
        return true;
    }
    if (errno != ENOSPC && errno != EDQUOT) {
        // The file system cannot reserve: from now on every write goes straight
        // to the file, which tells a full disk itself.
        if (!flushHeld(file)) return false;
        file->canHold = false;
        return true;
    }
    if (::fallocate(file->fd, FALLOC_FL_KEEP_SIZE, off_t(from), off_t(end - from)) != 0) return false;
#else
    (void)from;
    file->canHold = false;
#endif
    file->reservedEnd = end;
    return true;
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
    if (fd < 0) return nullptr;
    struct stat st;
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        ::close(fd);
        return nullptr;
    }
#if defined(__linux__)
    const bool canHold = mode != OsOpenMode::Read;
#else
    const bool canHold = false;
#endif
    OsFile* file = new (std::nothrow) OsFile{fd, 0, int64_t(st.st_size), canHold, false, nullptr, 0, 0};
    if (file == nullptr) ::close(fd);
    return file;
}

void osClose(OsFile* file) {
    flushHeld(file);
    if (file->reservedAhead) {
        // Give back the space reserved beyond the end that was never written.
        struct stat st;
        if (::fstat(file->fd, &st) == 0 && int64_t(st.st_size) < file->reservedEnd)
            (void)::ftruncate(file->fd, st.st_size);
    }
    ::close(file->fd);
    std::free(file->held);
    delete file;
}

int64_t osRead(OsFile* file, void* buffer, uint32_t size) {
    file->streak = 0;
    if (!flushHeld(file)) return -1;
    // One read of at most 1 GiB; a shorter count is a legal answer.
    size_t ask = size > (1u << 30) ? (1u << 30) : size;
    ssize_t n;
    do {
        n = ::read(file->fd, buffer, ask);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return -1;
    file->position += n;
    return n;
}

int64_t osWrite(OsFile* file, const void* buffer, uint32_t size) {
    if (!reserve(file, file->position, size)) return -1;
    const uint8_t* bytes = static_cast<const uint8_t*>(buffer);
    // The first writes after a seek or read go straight to the file, so that
    // a directory or header written alone is in the file when the call
    // returns; only a stream of writes, such as the lines of a page, is held.
    if (file->canHold && size < WRITE_BLOCK && ++file->streak > 2) {
        if (file->held == nullptr) file->held = static_cast<uint8_t*>(std::malloc(WRITE_BLOCK));
        if (file->held != nullptr) {
            if (file->heldBytes + size > WRITE_BLOCK && !flushHeld(file)) return -1;
            std::memcpy(file->held + file->heldBytes, bytes, size);
            file->heldBytes += size;
            file->position += size;
            return size;
        }
    }
    if (!flushHeld(file)) return -1;
    int64_t done = 0;
    writeAll(file->fd, bytes, size, &done);
    if (done == 0 && size != 0) return -1;
    file->position += done;
    if (!file->canHold && file->position > file->reservedEnd) file->reservedEnd = file->position;
    return done;
}

int64_t osSeek(OsFile* file, int64_t offset, int origin) {
    int whence = origin == 0 ? SEEK_SET : origin == 1 ? SEEK_CUR : origin == 2 ? SEEK_END : -1;
    if (whence < 0) return -1;
    file->streak = 0;
    if (!flushHeld(file)) return -1;
    off_t at = ::lseek(file->fd, off_t(offset), whence);
    if (at < 0) return -1;
    file->position = at;
    return at;
}
