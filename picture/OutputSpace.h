// The one rule for reserving a file's space on the disk, for the writers of
// the host and the picture library that reserve (PNM and PDF output, the
// copy an edit starts from, a copy written back into a file): the blocks are
// reserved before the bytes are written, the whole file at once where its
// length is known ahead, else each block just before it is written
// (reserving further ahead would leave blocks past the end to give back, and
// shortening a file costs ext4 more than a reservation a megabyte). A full
// disk (or quota, or the file size limit) then fails the write before any of
// its bytes lands, with the disk's own reason, and the file being written (a
// temporary one, which its owner removes, or a file written back into) is
// never left half written. Reserving never changes the file's size (the
// blocks are kept past its end until written), so nothing is to be given
// back when it fails. A pipe, a file system that cannot reserve, and Windows
// are written as they are; a write that fails there still fails where it
// would.
//
// With its space allocated, a new file renamed over an older one (or
// closed) leaves no delayed allocation for the file system to settle first.
#ifndef PCXHOST_OUTPUT_SPACE_H
#define PCXHOST_OUTPUT_SPACE_H

#include <cstdint>
#include <cstdio>

namespace pcxhost::detail {

// Reserves the blocks of bytes bytes from the offset in the open file:
// 0, or the reason the disk has no room for them (ENOSPC, EDQUOT; EFBIG
// past the file size limit).
int reserveSpace(int fd, uint64_t from, uint64_t bytes);
// The same from the file's current place: for a file whose length is known
// before it is written.
int reserveSpace(std::FILE* file, uint64_t bytes);

// The blocks of a file whose length is not known ahead, written in large
// blocks from its start: each block's space is reserved just before it is
// written.
class OutputSpace {
   public:
    explicit OutputSpace(int fd) : fd_(fd) {}

    // Before the file grows to end bytes: 0, or the reason the disk has no
    // room for them.
    int grow(uint64_t end);

   private:
    int fd_;
    uint64_t reserved_ = 0;  // bytes before this offset have their blocks
    bool reserving_ = true;  // until the file system says it cannot
};

}  // namespace pcxhost::detail

#endif  // PCXHOST_OUTPUT_SPACE_H
