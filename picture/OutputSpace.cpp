#include "OutputSpace.h"

#include <algorithm>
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
    constexpr uint64_t least = uint64_t(1) << 20, most = uint64_t(64) << 20;
    // When that much is not free, step down to just what the file needs.
    for (uint64_t ahead = std::clamp(end / 4, least, most);; ahead /= 16) {
        const int errorBefore = errno;
        if (::fallocate(fd_, FALLOC_FL_KEEP_SIZE, off_t(reserved_), off_t(end + ahead - reserved_)) == 0) {
            reserved_ = end + ahead;
            ahead_ = true;
            return;
        }
        const int error = errno;
        errno = errorBefore;
        if (error == EINTR) {
            ahead *= 16;
            continue;
        }
        // A full disk may keep part of what was asked.
        if (error == ENOSPC || error == EDQUOT) ahead_ = true;
        // Not even the bytes themselves fit, or the file cannot reserve:
        // the writes tell.
        if ((error != ENOSPC && error != EDQUOT) || ahead == 0) {
            reserving_ = false;
            return;
        }
    }
}

void OutputSpace::finish(uint64_t end) {
    if (!ahead_) return;
    const int errorBefore = errno;
    // Shortening to the length it has frees the blocks past it.
    (void)::ftruncate(fd_, off_t(end));
    errno = errorBefore;
    ahead_ = false;
}

#else

void reserveSpace(std::FILE*, uint64_t) {}
void OutputSpace::grow(uint64_t) { (void)fd_, (void)reserved_, (void)reserving_; }
void OutputSpace::finish(uint64_t) { (void)ahead_; }

#endif

}  // namespace pcxhost::detail
