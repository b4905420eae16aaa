// The blocks of an output file, reserved on the disk before its bytes are
// written. With its space allocated, a new file renamed over an older one
// (or closed) leaves no delayed allocation for the file system to settle
// first. Pipes and file systems that cannot reserve are written as they are,
// and a write that fails still fails where it would: reserving never fails
// a file, nor holds blocks past its end.
#ifndef PCXHOST_OUTPUT_SPACE_H
#define PCXHOST_OUTPUT_SPACE_H

#include <cstdint>
#include <cstdio>

namespace pcxhost::detail {

// Reserves the blocks of the next bytes bytes from the file's current place,
// its size unchanged: for a file whose length is known before it is written.
void reserveSpace(std::FILE* file, uint64_t bytes);

// The blocks of a file whose length is not known ahead, written in large
// blocks from its start: each block's space is reserved just before it is
// written. Reserving further ahead would leave blocks past the end to give
// back, and shortening a file costs ext4 more than a reservation a megabyte.
class OutputSpace {
   public:
    explicit OutputSpace(int fd) : fd_(fd) {}

    // Before the file grows to end bytes.
    void grow(uint64_t end);

   private:
    int fd_;
    uint64_t reserved_ = 0;  // bytes before this offset have their blocks
    bool reserving_ = true;  // until the file system says it cannot
};

}  // namespace pcxhost::detail

#endif  // PCXHOST_OUTPUT_SPACE_H
