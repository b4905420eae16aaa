// Every block the filter uses comes from the kernel's allocator, and every
// allocation and release names its source file and line for the kernel's
// tracking. Every size computed from header or bitmap fields goes through
// pcxBlockSize, which widens before it multiplies and refuses what no
// allocation can hold.
#ifndef PCX_MEMORY_H
#define PCX_MEMORY_H

#include <cstddef>
#include <cstdint>

#include "kernel.h"

#define PCX_WIDEN2(text) L##text
#define PCX_WIDEN(text) PCX_WIDEN2(text)
#define PCX_SOURCE_FILE PCX_WIDEN(__FILE__)

// A size that no allocation is asked for: the block is reported missing.
constexpr uint64_t PCX_SIZE_REFUSED = ~uint64_t(0);

// a * b + c, or PCX_SIZE_REFUSED when a factor or the sum is negative or the
// size is more than a block in this address space can hold.
constexpr uint64_t pcxBlockSize(int64_t a, int64_t b, int64_t c = 0) {
    int64_t product = 0, sum = 0;
    if (a < 0 || b < 0 || c < 0) return PCX_SIZE_REFUSED;
    if (__builtin_mul_overflow(a, b, &product) || __builtin_add_overflow(product, c, &sum))
        return PCX_SIZE_REFUSED;
    return uint64_t(sum) > uint64_t(PTRDIFF_MAX) ? PCX_SIZE_REFUSED : uint64_t(sum);
}

inline void* pcxAllocate(uint64_t bytes, int32_t line, const wchar_t* sourceFile) {
    return bytes == PCX_SIZE_REFUSED ? nullptr : kernelAlloc(1, bytes, line, sourceFile);
}

#define PCX_ALLOC(bytes) pcxAllocate((bytes), __LINE__, PCX_SOURCE_FILE)
#define PCX_FREE(block) kernelFree((block), __LINE__, PCX_SOURCE_FILE)

#endif  // PCX_MEMORY_H
