// fltLoad on any bytes, into bitmaps of every accepted depth and of shapes
// that agree or disagree with the page, through read buffers of 0 bytes to 64 KiB.
//
// Input: 16 option bytes, then the file.
//   0     page number (signed byte)
//   1     bitmap depth: low 3 bits pick 1, 2, 4, 8, 16, 24, 32 or a refused one
//   2     shape: bit 0 takes the page's own description; otherwise bytes 3..6
//   3..4  bitmap height (limited by the work the page costs)
//   5..6  bitmap bytesPerLine (signed)
//   7..8  read buffer size: bits 0..3 an exponent, the rest a mantissa
//   9     colour order (signed byte)
//   10    row at which the callback stops the load (0xFF: never)
//   11,12 a kernel fault
//   13,14 the file's layout: a sparse file longer than 2^31 or 2^32 bytes
//         when byte 13 has its high bit set
#include "FuzzHost.h"

using namespace fuzzhost;

namespace {

// The costliest row that a page may have and still be loaded, and the work
// of the rows after its first.
constexpr uint64_t ROW_LIMIT = 128u << 10;
constexpr uint64_t WORK_LIMIT = 64u << 10;
constexpr int32_t MAX_ROWS = 512;

uint32_t readBufferSize(uint16_t choice) {
    uint32_t exponent = choice & 0xF;
    uint32_t mantissa = (choice >> 4) & 0xFFF;
    if (exponent == 0) return mantissa % 9;  // 0 to 8 bytes
    // Up to 64 KiB: more than any input holds, so a larger buffer only reads
    // the same bytes at a higher cost.
    uint32_t size = (mantissa % 64 + 1) << (exponent > 10 ? 10 : exponent);
    return size;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Options options(data, size, 16);
    static const int32_t depths[8] = {1, 2, 4, 8, 16, 24, 32, 3};
    LoadShape shape;
    shape.pageNumber = int8_t(options.u8());
    shape.bitsPerPixel = depths[options.u8() & 7];
    const uint8_t shapeMode = options.u8();
    shape.height = options.u16();
    shape.bytesPerLine = int16_t(options.u16());
    shape.readBufferSize = readBufferSize(options.u16());
    shape.colorOrder = int8_t(options.u8());
    const uint8_t stop = options.u8();
    shape.stopAtRow = stop == 0xFF ? -1 : stop;
    const uint8_t faultMode = options.u8();
    const uint8_t faultAt = options.u8();
    const uint8_t layoutMode = options.u8();
    const uint8_t layoutSplit = options.u8();
    shape.keepRows = false;

    static const std::string path = scratchPath("load.pcx");
    layOut(path, options.rest(), options.restSize(), layoutMode, layoutSplit);

    if (shapeMode & 1) {
        FileInfo info{};
        if (describe(path, shape.pageNumber, &info) == RESULT_OK) {
            shape.width = info.width;
            shape.height = info.height;
            shape.bitsPerPixel = info.bitsPerPixel;
            const int64_t stride = hostStride(info.width, info.bitsPerPixel);
            shape.bytesPerLine = stride < (1 << 20) ? int32_t(stride) : (1 << 20);
        }
    }
    if (shape.bytesPerLine > (1 << 20)) shape.bytesPerLine = 1 << 20;
    // Rows come from the bitmap, not the file: keep the rows' work bounded.
    // A page whose one row costs more than ROW_LIMIT is not loaded (into a
    // bitmap of a depth the load accepts): its line buffers alone, up to 255
    // planes of 32 KiB cleared on every load, would cost more than the rest
    // of the run, for no code that a smaller page misses.
    const uint64_t cost = rowCost(path, shape.pageNumber, shape.bytesPerLine, shape.readBufferSize);
    if (cost > ROW_LIMIT && shape.bitsPerPixel != 3) return 0;
    if (shape.height > 1 && cost * uint64_t(shape.height) > WORK_LIMIT)
        shape.height = cost > WORK_LIMIT ? 1 : int32_t(WORK_LIMIT / cost);
    // Once the data has run out every further line costs a read of nothing,
    // so many rows only repeat themselves.
    if (shape.height > MAX_ROWS) shape.height = MAX_ROWS;

    LeakCheck leaks;
    const bool faulty = armFaultFrom(faultMode, faultAt);
    Loaded loaded = load(path, shape);
    kernelClearFaults();
    leaks.verify("fltLoad left a block or a handle");

    const ResultCode r = loaded.result;
    if (shape.bitsPerPixel == 3) {
        check(r == RESULT_BAD_BITS_PER_PIXEL, "refused depth", r);
        return 0;
    }
    bool expected =
        r == RESULT_OK || r == RESULT_BAD_FORMAT || (r == 0 && shape.stopAtRow >= 0) ||
        (faulty && (r == RESULT_OUT_OF_MEMORY || r == RESULT_SEEK_FAILED || r == RESULT_OPEN_FAILED));
    check(expected, "fltLoad result", r);
    return 0;
}
