// File access over the kernel's read, write and seek.
#include "PcxFile.h"

#include "kernel.h"

bool pcxSeekTo(KernelHandle handle, int64_t position) {
    // Refusing negatives first keeps a failed seek's -1 from matching a requested position of -1.
    return position >= 0 && kernelSeek(handle, position, KERNEL_SEEK_SET) == position;
}

bool pcxSeekPage(KernelHandle handle, int64_t position) {
    return pcxBelowPageLimit(position) && pcxSeekTo(handle, position);
}

void pcxRewind(KernelHandle handle) { kernelSeek(handle, 0, KERNEL_SEEK_SET); }

int64_t pcxFileEnd(KernelHandle handle) {
    // This leaves the file position at the end, so a caller must seek again before reading from
    // elsewhere.
    int64_t end = kernelSeek(handle, 0, KERNEL_SEEK_END);
    return end < 0 ? -1 : end;
}

uint32_t pcxReadSome(KernelHandle handle, void* buffer, uint32_t size) {
    int32_t got = kernelRead(handle, buffer, size);
    if (got <= 0) return 0;
    // The cap keeps a window's fill from ever exceeding the size asked for.
    return uint32_t(got) > size ? size : uint32_t(got);
}

ResultCode pcxReadExactly(KernelHandle handle, void* buffer, uint32_t size, ResultCode whenShort) {
    return kernelRead(handle, buffer, size) == int32_t(size) ? RESULT_OK : whenShort;
}

ResultCode pcxWriteAll(KernelHandle handle, const void* buffer, uint32_t size) {
    return kernelWrite(handle, buffer, size) == int32_t(size) ? RESULT_OK : RESULT_WRITE_FAILED;
}

int64_t pcxWriteFinishing(KernelHandle handle, const void* buffer, uint32_t size) {
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    uint32_t done = 0;
    while (done < size) {
        int32_t n = kernelWrite(handle, bytes + done, size - done);
        // Only a failure on the first write gives -1: with size 10, a write of 6 and then a
        // failure returns 6.
        if (n < 0 && done == 0) return -1;
        if (n <= 0) break;
        // Capping at the remainder keeps done at or below size, so size - done cannot wrap.
        done += uint32_t(n) < size - done ? uint32_t(n) : size - done;
    }
    return done;
}

void pcxOpenWindow(PcxReadWindow* window, uint8_t* buffer, uint32_t size) {
    window->buffer = buffer;
    window->fill = size;
    window->position = uint64_t(size) + 1;
}

bool pcxRefillWindow(KernelHandle handle, PcxReadWindow* window) {
    // fill is the request, then the result: after 4096 asked and 1000 delivered, the next refill
    // asks for 1000.
    window->fill = pcxReadSome(handle, window->buffer, window->fill);
    window->position = 0;
    return window->fill != 0;
}
