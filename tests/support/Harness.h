// What the tests, the fuzz targets and the benchmarks share when they stand
// in for the host: file names as the host hands them over, the bitmap row
// stride, fltInfo on a file, DCX directories read from bytes, and a reference
// run-length encoder beside the reference decoder (ReferenceDecoder.h). It
// depends on the filter and the kernel only, never on GoogleTest, so that the
// fuzz targets and the benchmarks link it too.
#ifndef PCX_HARNESS_H
#define PCX_HARNESS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kernel.h"
#include "pcxflt.h"

namespace harness {

using Bytes = std::vector<uint8_t>;

// UTF-8 text as the host's file-name characters: UTF-16 on Windows, UTF-8
// elsewhere.
std::basic_string<PcxPathChar> hostString(const std::string& text);
// A file name as the host hands it to the filter and the kernel; the string
// stays valid until the program ends.
const PcxPathChar* hostPath(const std::string& path);
// The other way: a file name the filter handed to a host callback, as UTF-8.
std::string utf8Path(const PcxPathChar* name);

// A whole file written or read; writeBytes says whether every byte landed,
// readBytes gives nothing for a file that cannot be read.
bool writeBytes(const std::string& path, const uint8_t* data, size_t size);
Bytes readBytes(const std::string& path);

// Bytes of a bitmap row of width pixels at bitsPerPixel, padded to 4 bytes
// as the host pads them.
int32_t hostStride(int32_t width, int32_t bitsPerPixel);

// Bytes of a PCX plane line of width pixels at bitsPerPlane, rounded up to
// an even count as PCX writers make them.
int32_t pcxLineBytes(int32_t width, int32_t bitsPerPlane);

// fltInfo on a file the caller opened, with the caller's options record.
ResultCode describeOpen(KernelHandle handle, FileOptions* options, FileInfo* info);
ResultCode describeOpen(KernelHandle handle, int32_t pageNumber, FileInfo* info);
// fltInfo on the file, opened and closed through the kernel as the host does.
ResultCode describe(const PcxPathChar* fileName, int32_t pageNumber, FileInfo* info);
ResultCode describe(const std::string& path, int32_t pageNumber, FileInfo* info);
// The save's describeFile callback as a host answers it: the file's first page.
ResultCode describeFile(const PcxPathChar* fileName, FileInfo* info, int32_t infoSize, int32_t reserved,
                        uint64_t reserved64);

// Little-endian 32-bit words; putWord grows the bytes to hold the word,
// getWord reads 0 for bytes past the end.
void putWord(Bytes& bytes, size_t offset, uint32_t value);
uint32_t getWord(const Bytes& bytes, size_t offset);

// True when the bytes start with the DCX directory's magic number.
bool isDcx(const Bytes& file);
// The page offsets a DCX directory lists: its entries up to the first zero,
// at most 1023; none for a file that is not DCX.
std::vector<uint32_t> listedPages(const Bytes& file);

// The reference encoder: runs of up to 63 equal bytes, a byte below 0xC0
// alone stored as itself, everything else as a count byte and the value.
// Over several lines at once, runs cross the line ends.
void encodeRuns(const uint8_t* data, size_t size, Bytes& out);
Bytes encodeRuns(const Bytes& data);
// Every byte stored alone: plain below 0xC0, as a run of one otherwise.
Bytes encodeLiteral(const Bytes& data);

}  // namespace harness

#endif  // PCX_HARNESS_H
