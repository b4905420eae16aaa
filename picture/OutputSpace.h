// The blocks of an output file, reserved on the disk before its bytes are
// written. With its space allocated, a new file renamed over an older one
// (or closed) leaves no delayed allocation for the file system to settle
// first. Pipes and file systems that cannot reserve are written as they are,
// and a write that fails still fails where it would: reserving never fails
// a file.
#ifndef PCXHOST_OUTPUT_SPACE_H
#define PCXHOST_OUTPUT_SPACE_H

#include <cstdint>
#include <cstdio>

namespace pcxhost::detail {

// Reserves the blocks of the next bytes bytes from the file's current place,
// its size unchanged: for a file whose length is known before it is written.
void reserveSpace(std::FILE* file, uint64_t bytes);

// The blocks of a file whose length is not known ahead, reserved in steps
// ahead of its end (a quarter of the length written, 1 to 64 MiB); those past
// the end are given back when the file is done.
class OutputSpace {
   public:
    explicit OutputSpace(int fd) : fd_(fd) {}

    // Before the file grows to end bytes.
    void grow(uint64_t end);
    // The file ends at end: blocks reserved past it are freed.
    void finish(uint64_t end);

   private:
    int fd_;
    uint64_t reserved_ = 0;  // blocks before this offset are reserved
    bool reserving_ = true;  // until the file system says it cannot
    bool ahead_ = false;     // blocks past the written end may be held
};

}  // namespace pcxhost::detail

#endif  // PCXHOST_OUTPUT_SPACE_H
