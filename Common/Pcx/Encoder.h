#ifndef PCX_ENCODER_H
#define PCX_ENCODER_H

#include <cstdint>

// Run-length encodes one plane line of length bytes (an odd length takes one
// byte more from source) into destination, which has room for 2 * length + 2
// bytes. Returns the bytes written.
uint32_t pcxEncodeLine(const uint8_t* source, uint8_t* destination, int32_t length);

// The fastest way the processor has, up to path: the same bytes by every
// path (the tests compare them; pcxEncodeLine takes the fastest).
enum class PcxEncoderPath { Bytes, Ssse3, Avx2 };
uint32_t pcxEncodeLineUpTo(PcxEncoderPath path, const uint8_t* source, uint8_t* destination, int32_t length);

#endif  // PCX_ENCODER_H
