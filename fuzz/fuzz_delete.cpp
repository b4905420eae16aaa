// fltDeletePage on any bytes.
//
// Input: 4 bytes of page number (little-endian, signed), 2 bytes choosing a
// kernel fault, 2 bytes choosing the file's layout (a sparse file longer than
// 2^31 or 2^32 bytes when the first has its high bit set), then the file. A
// deletion may rewrite only the directory's words: the file keeps its length
// and every byte behind the old list.
#include <cstring>

#include "FuzzHost.h"

using namespace fuzzhost;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Options options(data, size, 8);
    const int32_t pageNumber = int32_t(options.u32());
    const uint8_t faultMode = options.u8();
    const uint8_t faultAt = options.u8();
    const uint8_t layoutMode = options.u8();
    const uint8_t layoutSplit = options.u8();
    static const std::string path = scratchPath("delete.dcx");
    const Layout layout = layOut(path, options.rest(), options.restSize(), layoutMode, layoutSplit);
    // The directory as the file holds it (a sparse layout may cut it).
    const Bytes before = layout.sparse ? readRange(path, 0, 4 * 1025)
                                       : Bytes(options.rest(), options.rest() + options.restSize());
    const std::vector<uint32_t> pages = directoryPages(before);
    const bool dcx = before.size() >= 4 && before[0] == 0xB1 && before[1] == 0x68 && before[2] == 0xDE &&
                     before[3] == 0x3A;
    const int32_t count = dcx ? int32_t(pages.size()) : 0;

    LeakCheck leaks;
    DeletePageRequest request{};
    request.fileName = hostPath(path);
    request.pageNumber = pageNumber;
    const bool faulty = armFaultFrom(faultMode, faultAt);
    ResultCode result = fltDeletePage(&request);
    kernelClearFaults();
    leaks.verify("fltDeletePage left a block or a handle");
    check(request.pageNumber == pageNumber, "the deletion changed the request");

    // The directory is rewritten in whole words: a last entry cut by the end
    // of the file comes back as a whole zero word.
    const size_t wordsEnd = size_t(count) * 4 + 4;
    if (layout.sparse) {
        // Only the directory's words may change: the file's length, the input
        // behind them and the far tail stay.
        check(fileLength(path) == layout.length, "a deletion changed a long file's length");
        const uint64_t kept = layout.split > wordsEnd ? layout.split - wordsEnd : 0;
        check(readRange(path, wordsEnd, size_t(kept)) ==
                  Bytes(options.rest() + (layout.split - kept), options.rest() + layout.split),
              "a deletion changed bytes behind the directory of a long file");
        const size_t tail = options.restSize() - size_t(layout.split);
        check(readRange(path, layout.tailAt, tail) ==
                  Bytes(options.rest() + layout.split, options.rest() + options.restSize()),
              "a deletion changed the end of a long file");
        if (result == RESULT_OK) {
            std::vector<uint32_t> expected = pages;
            const int32_t removed = pageNumber == -1 ? count : pageNumber;
            check(removed >= 1 && removed <= count, "deleted page number", removed);
            expected.erase(expected.begin() + (removed - 1));
            check(directoryPages(readRange(path, 0, 4 * 1025)) == expected,
                  "the directory after the deletion");
        }
        return 0;
    }
    const Bytes after = readBytes(path);
    check(after.size() == before.size() ||
              (result == RESULT_OK && after.size() == wordsEnd && wordsEnd > before.size()),
          "a deletion changed the file's length", (long long)after.size());
    if (faulty) {
        check(result == RESULT_OK || result == RESULT_OUT_OF_MEMORY || result == RESULT_WRITE_FAILED ||
                  result == RESULT_SEEK_FAILED || result == RESULT_READ_FAILED ||
                  result == RESULT_OPEN_FAILED || result == RESULT_NOT_MULTIPAGE ||
                  result == RESULT_PAGE_OUT_OF_RANGE,
              "fltDeletePage result under a fault", result);
    }
    if (result != RESULT_OK) {
        if (result != RESULT_WRITE_FAILED)
            check(after == before, "a refused deletion wrote to the file", result);
        if (!faulty) {
            bool refused = !dcx || count <= 1 || count == 1023 ||
                           (pageNumber != -1 && uint32_t(pageNumber) > uint32_t(count)) || pageNumber == 0;
            check(refused, "a deletion that should work failed", result);
            if (!dcx || count <= 1)
                check(result == RESULT_NOT_MULTIPAGE, "not a multi-page file", result);
            else
                check(result == RESULT_PAGE_OUT_OF_RANGE, "page out of range", result);
        }
        return 0;
    }

    check(dcx && count >= 2 && count < 1023, "a deletion succeeded on a file it must refuse", count);
    const int32_t removed = pageNumber == -1 ? count : pageNumber;
    check(removed >= 1 && removed <= count, "deleted page number", removed);
    std::vector<uint32_t> expected = pages;
    expected.erase(expected.begin() + (removed - 1));
    check(directoryPages(after) == expected, "the directory after the deletion");
    // Only the words up to the old last entry may change.
    if (wordsEnd < before.size())
        check(std::memcmp(after.data() + wordsEnd, before.data() + wordsEnd, before.size() - wordsEnd) == 0,
              "a deletion changed bytes behind the directory");
    return 0;
}
