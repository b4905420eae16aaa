#include "OutputSpace.h"

#if defined(__linux__)
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace pcxhost::detail {

#if defined(__linux__)

void reserveSpace(std::FILE* file, uint64_t bytes) {
    const int fd = ::fileno(file);
    const off_t at = ::ftello(file);
    if (fd < 0 || at < 0) return;
    (void)::fallocate(fd, FALLOC_FL_KEEP_SIZE, at, off_t(bytes));
}

void OutputSpace::grow(uint64_t end) {
    if (!reserving_ || end <= reserved_) return;
    const int errorBefore = errno;
    int result;
    do {
        result = ::fallocate(fd_, FALLOC_FL_KEEP_SIZE, off_t(reserved_), off_t(end - reserved_));
    } while (result != 0 && errno == EINTR);
    if (result == 0) {
        reserved_ = end;
    } else if (errno != ENOSPC && errno != EDQUOT) {
        // A pipe, or a file system that cannot reserve: asked no more.
        reserving_ = false;
    }
    // A full disk is the write's to tell.
    errno = errorBefore;
}

#else

void reserveSpace(std::FILE*, uint64_t) {}
void OutputSpace::grow(uint64_t) { (void)fd_, (void)reserved_, (void)reserving_; }

#endif

}  // namespace pcxhost::detail
