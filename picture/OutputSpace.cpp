#include "OutputSpace.h"

#include <cerrno>

#if defined(__linux__)
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#elif defined(_WIN32)
#include <io.h>
#endif

namespace pcxhost::detail {

namespace {

// Whether the code says the disk (or the file size limit) has no room, as
// against a file that cannot reserve at all.
bool noRoom(int code) {
    if (code == EFBIG) return true;
#ifdef EDQUOT
    if (code == EDQUOT) return true;
#endif
    return code == ENOSPC;
}

// 0 when reserved, the reason otherwise (errno as it was left untouched).
int reserve(int fd, uint64_t from, uint64_t bytes) {
    if (bytes == 0) return 0;
    const int errorBefore = errno;
    int code = 0;
#if defined(__linux__)
    // Blocks kept past the end are not held to the file size limit
    // (`ulimit -f`), which the writes then meet: it is told here instead.
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        from + bytes > uint64_t(limit.rlim_cur)) {
        errno = errorBefore;
        return EFBIG;
    }
    int result;
    do {
        result = ::fallocate(fd, FALLOC_FL_KEEP_SIZE, off_t(from), off_t(bytes));
    } while (result != 0 && errno == EINTR);
    code = result == 0 ? 0 : errno;
#else
    // Nothing is reserved here on Windows: the file is written as it is (a
    // write back into a file makes its room by its length first, TempFile.cpp).
    (void)fd, (void)from;
    code = EOPNOTSUPP;
#endif
    errno = errorBefore;
    return code;
}

}  // namespace

int reserveSpace(int fd, uint64_t from, uint64_t bytes) {
    const int code = reserve(fd, from, bytes);
    return noRoom(code) ? code : 0;
}

int reserveSpace(std::FILE* file, uint64_t bytes) {
#ifdef _WIN32
    const int fd = _fileno(file);
    const int64_t at = _ftelli64(file);
#else
    const int fd = ::fileno(file);
    const off_t at = ::ftello(file);
#endif
    if (fd < 0 || at < 0) return 0;
    return reserveSpace(fd, uint64_t(at), bytes);
}

int OutputSpace::grow(uint64_t end) {
    if (!reserving_ || end <= reserved_) return 0;
    const int code = reserve(fd_, reserved_, end - reserved_);
    if (code == 0) {
        reserved_ = end;
        return 0;
    }
    if (noRoom(code)) return code;
    // A pipe, or a file system that cannot reserve: asked no more.
    reserving_ = false;
    return 0;
}

}  // namespace pcxhost::detail
