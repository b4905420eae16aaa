// Every block the filter uses comes from the kernel's allocator, and every
// allocation and release names its source file and line for the kernel's
// tracking. Sizes computed from header or bitmap fields are widened to 64 bits
// before they are multiplied, so no product can wrap.
#ifndef PCX_MEMORY_H
#define PCX_MEMORY_H

#include <cstdint>

#include "kernel.h"

#define PCX_WIDEN2(text) L##text
#define PCX_WIDEN(text) PCX_WIDEN2(text)
#define PCX_SOURCE_FILE PCX_WIDEN(__FILE__)

#define PCX_ALLOC(bytes) kernelAlloc(1, (bytes), __LINE__, PCX_SOURCE_FILE)
#define PCX_FREE(block) kernelFree((block), __LINE__, PCX_SOURCE_FILE)

// a * b + c in 64 bits; callers pass values that came from 32-bit fields.
constexpr int64_t pcxSize(int64_t a, int64_t b, int64_t c = 0) { return a * b + c; }

#endif  // PCX_MEMORY_H
