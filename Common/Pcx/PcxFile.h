// File access: the only part of the filter that reads, writes or seeks the
// kernel's files. Every position is held in 64 bits until it has been checked.
#ifndef PCX_FILE_H
#define PCX_FILE_H

#include <cstdint>

#include "kernel.h"
#include "pcxflt.h"

// Readers seek page offsets as signed 32-bit numbers, so an offset of 2^31 or
// more is never a page: 0xFFFFFFFF would otherwise pass as a seek that
// "landed" on -1, the value of a failed seek. No page starts at or beyond
// this limit, so no page can be added to a file that ends there.
constexpr int64_t PCX_PAGE_OFFSET_LIMIT = int64_t(1) << 31;

constexpr bool pcxBelowPageLimit(int64_t offset) { return offset >= 0 && offset < PCX_PAGE_OFFSET_LIMIT; }

// Seeks to position from the start: true only when the seek lands exactly there.
bool pcxSeekTo(KernelHandle handle, int64_t position);

// Seeks to a page offset, or to a place in the pages a directory move shifts:
// false for a position of 2^31 or more, as for a seek that does not land.
bool pcxSeekPage(KernelHandle handle, int64_t position);

// Seeks to offset from the start without looking at the result: where a
// fresh handle already stands there, a failure changes nothing.
void pcxRewind(KernelHandle handle);

// The file's size (a seek to its end), or -1 when it cannot be found.
int64_t pcxFileEnd(KernelHandle handle);

// Bytes delivered by one read of up to size bytes; a failed read delivers 0.
uint32_t pcxReadSome(KernelHandle handle, void* buffer, uint32_t size);

// RESULT_OK when one read brings all size bytes, else whenShort.
ResultCode pcxReadExactly(KernelHandle handle, void* buffer, uint32_t size, ResultCode whenShort);

// RESULT_OK when one write takes all size bytes, else RESULT_WRITE_FAILED.
ResultCode pcxWriteAll(KernelHandle handle, const void* buffer, uint32_t size);

// Writes all size bytes, writing the rest after a write that comes up short;
// stops at a write that fails or takes nothing. Returns the bytes written,
// or -1 when the first write failed and nothing is known of what landed.
int64_t pcxWriteFinishing(KernelHandle handle, const void* buffer, uint32_t size);

// The window through which the decoder reads a page's data. Each refill asks
// for as many bytes as the previous read delivered, so a read cut short by the
// end of the file is followed by one that asks for less.
struct PcxReadWindow {
    uint8_t* buffer;
    uint32_t fill;  // bytes the most recent read delivered
    // Index of the next byte to take. 64 bits wide so that the start value,
    // one beyond a buffer of up to 2^32 - 1 bytes, cannot wrap into the buffer.
    uint64_t position;
};

// fill = size and position = size + 1, so that the first byte needed brings
// a read of the whole buffer.
void pcxOpenWindow(PcxReadWindow* window, uint8_t* buffer, uint32_t size);

// Reads the next block, to be taken from position 0. False when the data has
// ended: the read delivered nothing, or failed, which ends it the same way.
// Once ended, every further refill asks for 0 bytes.
bool pcxRefillWindow(KernelHandle handle, PcxReadWindow* window);

#endif  // PCX_FILE_H
