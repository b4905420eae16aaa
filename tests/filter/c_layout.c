// The filter's and the kernel's interface headers as a C11 program includes
// them: the records keep the offsets the host lays them out at, and the
// layout table below lets test_c_header compare C with C++ record by record.
#include <assert.h>
#include <stddef.h>

#include "kernel_control.h"
#include "pcxflt.h"

// Pins the binary layout of the host records in two ways. The assertions stop the build when a
// size, offset or flag differs from the fixed numbers. The table gathers the sizes and offsets
// this C compiler sees, and pcxLayoutSeenFromC hands it to the C++ test, which compares it at run
// time. Entries carry no names, so their position is their only identity.
static_assert(sizeof(void*) == 8, "the host records hold 8-byte pointers");
static_assert(sizeof(PaletteEntry) == 4, "PaletteEntry");
// An offset shifts when a field ahead of it changes width or the packing changes, so a check late
// in a record also guards the fields before it.
static_assert(offsetof(BitmapDescriptor, width) == 20, "BitmapDescriptor.width");
static_assert(offsetof(BitmapDescriptor, paletteSize) == 52, "BitmapDescriptor.paletteSize");
static_assert(offsetof(BitmapDescriptor, yResolution) == 104, "BitmapDescriptor.yResolution");
static_assert(offsetof(FileOptions, pageNumber) == 20, "FileOptions.pageNumber");
static_assert(sizeof(FileInfo) == FILE_INFO_SIZE, "FileInfo");
static_assert(offsetof(FileInfo, imageSize) == 1052, "FileInfo.imageSize");
static_assert(offsetof(FileInfo, yResolution) == 1120, "FileInfo.yResolution");
static_assert(offsetof(LoadRequest, rowCallback) == 20, "LoadRequest.rowCallback");
static_assert(offsetof(LoadRequest, options) == 2212, "LoadRequest.options");
static_assert(offsetof(InfoRequest, options) == 56, "InfoRequest.options");
static_assert(offsetof(SaveRequest, options) == 690, "SaveRequest.options");
static_assert(offsetof(SaveRequest, getRow) == 972, "SaveRequest.getRow");
static_assert(offsetof(DeletePageRequest, pageNumber) == 8, "DeletePageRequest.pageNumber");
// These are plain numbers that no offset check would notice changing.
static_assert(SAVE_FLAG_24_TO_24 == 0x400 && PAGE_MODE_INSERT == 0x800 && ROW_FLAG_LAST == 8, "flag values");

#define FIELD(record, field) offsetof(record, field)

// Keep the order and number of entries in step with layoutSeenFromCxx. Index 0 is the size of
// PaletteEntry, 4; index 2 is the offset of BitmapDescriptor.width, 20.
static const size_t layout[] = {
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

// The C++ test repeats this declaration by hand, and C linkage does not check the signature, so
// change both together.
const size_t* pcxLayoutSeenFromC(size_t* count);

// `count` must not be null. The returned table is static: it stays valid for the whole run and the
// caller does not free it.
const size_t* pcxLayoutSeenFromC(size_t* count) {
    *count = sizeof layout / sizeof layout[0];
    return layout;
}
