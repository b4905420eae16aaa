// fltInfo on any bytes with any page number.
//
// Input: 4 bytes of page number (little-endian, signed), 2 bytes choosing a
// kernel fault, 2 bytes choosing the file's layout (a sparse file longer than
// 2^31 or 2^32 bytes when the first has its high bit set), then the file.
#include "FuzzHost.h"

using namespace fuzzhost;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Options options(data, size, 8);
    const int32_t pageNumber = int32_t(options.u32());
    const uint8_t faultMode = options.u8();
    const uint8_t faultAt = options.u8();
    const uint8_t layoutMode = options.u8();
    const uint8_t layoutSplit = options.u8();
    static const std::string path = scratchPath("info.pcx");
    layOut(path, options.rest(), options.restSize(), layoutMode, layoutSplit);

    LeakCheck leaks;
    KernelHandle handle = kernelOpen(hostPath(path), KERNEL_MODE_READ, KERNEL_PERMISSION_READ);
    check(handle != KERNEL_INVALID_HANDLE, "cannot open the scratch file");
    FileInfo info{};
    info.structSize = 0xABCD;
    FileOptions fileOptions{};
    fileOptions.pageNumber = pageNumber;
    const bool faulty = armFaultFrom(faultMode, faultAt);
    ResultCode result = harness::describeOpen(handle, &fileOptions, &info);
    kernelClearFaults();
    kernelClose(handle);
    leaks.verify("fltInfo left a block or a handle");

    check(info.structSize == 0xABCD, "fltInfo wrote structSize");
    check(fileOptions.pageNumber == pageNumber, "fltInfo changed the page number");
    check(result == RESULT_OK || result == RESULT_BAD_FORMAT || (faulty && result == RESULT_OUT_OF_MEMORY),
          "fltInfo result", result);
    if (result == RESULT_OK) {
        check(info.format == FILE_FORMAT_PCX, "format", info.format);
        int32_t depth = info.bitsPerPixel;
        check(depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 24, "depth", depth);
        check(info.pageCount >= 1 && info.pageCount <= 1023, "page count", info.pageCount);
        check(info.pageNumber >= 1 && info.pageNumber <= info.pageCount, "page number", info.pageNumber);
        check(info.rowOrigin == ROW_ORIGIN_TOP && info.colorOrder == 0, "row origin or colour order");
        // The description does not depend on the file's position or on a second look;
        // under a fault it may (a short read of the directory lists fewer pages).
        if (faulty) return 0;
        FileInfo again{};
        check(describe(path, pageNumber, &again) == RESULT_OK, "a second description failed");
        check(again.width == info.width && again.height == info.height && again.imageSize == info.imageSize &&
                  again.pageNumber == info.pageNumber && again.pageCount == info.pageCount,
              "two descriptions of one page differ");
    }
    return 0;
}
