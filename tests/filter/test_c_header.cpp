// The interface headers mean the same records to a C host as to a C++ one:
// c_layout.c, compiled as C11, reports every record's size and field offsets.
#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "kernel_control.h"
#include "pcxflt.h"

// Compares the record layout a C compiler sees with the one this C++ compiler sees. The C side
// returns its table through this function, whose C linkage lets the two objects link by the plain
// name. The C++ side builds its own table from the same headers, and the test walks both by index.
// A new field therefore has to be added at the same place in both tables.
extern "C" const size_t* pcxLayoutSeenFromC(size_t* count);

namespace {

// Yields a byte offset as size_t, the type of the sizeof entries, so both kinds fit in one table.
#define FIELD(record, field) offsetof(record, field)

// The same table, in the same order, as c_layout.c builds it.
const std::vector<size_t> layoutSeenFromCxx = {
    sizeof(PaletteEntry),
    sizeof(BitmapDescriptor),
    FIELD(BitmapDescriptor, width),
    FIELD(BitmapDescriptor, height),
    FIELD(BitmapDescriptor, bitsPerPixel),
    FIELD(BitmapDescriptor, bytesPerLine),
    FIELD(BitmapDescriptor, paletteSize),
    FIELD(BitmapDescriptor, rowOrigin),
    FIELD(BitmapDescriptor, colorOrder),
    FIELD(BitmapDescriptor, xResolution),
    FIELD(BitmapDescriptor, yResolution),
    sizeof(FileOptions),
    FIELD(FileOptions, flags),
    FIELD(FileOptions, pageNumber),
    sizeof(FileInfo),
    FIELD(FileInfo, format),
    FIELD(FileInfo, width),
    FIELD(FileInfo, height),
    FIELD(FileInfo, bitsPerPixel),
    FIELD(FileInfo, imageSize),
    FIELD(FileInfo, compression),
    FIELD(FileInfo, rowOrigin),
    FIELD(FileInfo, colorOrder),
    FIELD(FileInfo, pageNumber),
    FIELD(FileInfo, pageCount),
    FIELD(FileInfo, xResolution),
    FIELD(FileInfo, yResolution),
    sizeof(LoadRequest),
    FIELD(LoadRequest, bitmap),
    FIELD(LoadRequest, rowCallback),
    FIELD(LoadRequest, rowCallbackData),
    FIELD(LoadRequest, readBufferSize),
    FIELD(LoadRequest, hostLoadContext),
    FIELD(LoadRequest, options),
    sizeof(InfoRequest),
    FIELD(InfoRequest, fileHandle),
    FIELD(InfoRequest, info),
    FIELD(InfoRequest, options),
    sizeof(SaveRequest),
    FIELD(SaveRequest, bitmap),
    FIELD(SaveRequest, targetBitsPerPixel),
    FIELD(SaveRequest, flags),
    FIELD(SaveRequest, callbackArg1),
    FIELD(SaveRequest, callbackArg2),
    FIELD(SaveRequest, options),
    FIELD(SaveRequest, describeFile),
    FIELD(SaveRequest, prepareBitmap),
    FIELD(SaveRequest, releaseBitmap),
    FIELD(SaveRequest, getRow),
    sizeof(DeletePageRequest),
    FIELD(DeletePageRequest, pageNumber),
    sizeof(KernelBlockRecord),
    FIELD(KernelBlockRecord, size),
    FIELD(KernelBlockRecord, line),
    FIELD(KernelBlockRecord, sourceFile),
};

// A failure names only the index, to be counted from 0 in the table: entry 6 is the offset of
// BitmapDescriptor.paletteSize.
TEST(CHeader, RecordsHaveTheSameLayoutInCAsInCxx) {
    size_t count = 0;
    const size_t* fromC = pcxLayoutSeenFromC(&count);
    // Has to stop the test on a mismatch, because the loop uses the C count to index both tables
    // and could run past the shorter one.
    ASSERT_EQ(count, layoutSeenFromCxx.size());
    // EXPECT rather than ASSERT, so one run lists every differing entry; a widened field usually
    // shifts several after it.
    for (size_t i = 0; i < count; ++i) EXPECT_EQ(fromC[i], layoutSeenFromCxx[i]) << "entry " << i;
}

}  // namespace
