// What the codec's fast paths share: whether the SSSE3 paths are built (they
// are chosen at run time, by the processor), and the eight-byte load.
#ifndef PCX_SIMD_H
#define PCX_SIMD_H

#include <cstdint>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <tmmintrin.h>
#define PCX_HAVE_SSSE3_PATH 1
#endif

// Eight bytes from anywhere, in the machine's byte order.
inline uint64_t pcxLoadWord(const uint8_t* p) {
    uint64_t word;
    std::memcpy(&word, p, sizeof word);
    return word;
}

#endif  // PCX_SIMD_H
