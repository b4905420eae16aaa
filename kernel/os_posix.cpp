// POSIX backend of the kernel's file access. File names are UTF-8 strings.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>

#include "os.h"

struct OsFile {
    int fd;
    int64_t position;
    int64_t reservedEnd;  // bytes before this offset already have space on the disk
};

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
    OsFile* file = new (std::nothrow) OsFile{fd, 0, int64_t(st.st_size)};
    if (file == nullptr) ::close(fd);
    return file;
}

void osClose(OsFile* file) {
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
    if (n < 0) return -1;
    file->position += n;
    return n;
}

static bool reserve(OsFile* file, int64_t offset, int64_t size) {
    int64_t end = offset + size;
    if (size <= 0 || end <= file->reservedEnd) return true;
    int64_t from = offset > file->reservedEnd ? offset : file->reservedEnd;
#if defined(__linux__)
    // Reserve without growing the file, so that a write that fails midway
    // leaves the size as it was.
    if (::fallocate(file->fd, FALLOC_FL_KEEP_SIZE, off_t(from), off_t(end - from)) != 0) {
        if (errno == ENOSPC || errno == EDQUOT) return false;
        return true;  // the file system cannot reserve ahead: the write will tell
    }
#else
    (void)from;
#endif
    file->reservedEnd = end;
    return true;
}

int64_t osWrite(OsFile* file, const void* buffer, uint32_t size) {
    if (!reserve(file, file->position, size)) return -1;
    const char* bytes = static_cast<const char*>(buffer);
    int64_t done = 0;
    while (done < int64_t(size)) {
        ssize_t n = ::write(file->fd, bytes + done, size_t(size - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += n;
    }
    if (done == 0 && size != 0) return -1;
    file->position += done;
    if (file->position > file->reservedEnd) file->reservedEnd = file->position;
    return done;
}

int64_t osSeek(OsFile* file, int64_t offset, int origin) {
    int whence = origin == 0 ? SEEK_SET : origin == 1 ? SEEK_CUR : origin == 2 ? SEEK_END : -1;
    if (whence < 0) return -1;
    off_t at = ::lseek(file->fd, off_t(offset), whence);
    if (at < 0) return -1;
    file->position = at;
    return at;
}

