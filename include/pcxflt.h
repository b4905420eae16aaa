// The PCX/DCX filter's interface with its host: the byte-packed records that
// cross the boundary, the result codes, the flag values and the four exports.
//
// Every record is laid out byte for byte as the host lays it out. Only the
// fields the filter touches are named; the bytes between them belong to the
// host and appear here as opaque padding.
#ifndef PCXFLT_H
#define PCXFLT_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define PCXFLT_EXPORT __declspec(dllexport)
// File names reach the kernel as NUL-terminated UTF-16 strings on Windows.
typedef wchar_t PcxPathChar;
#else
#define PCXFLT_EXPORT __attribute__((visibility("default")))
// File names reach the kernel as NUL-terminated UTF-8 strings elsewhere.
typedef char PcxPathChar;
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t ResultCode;

// Flag values are unsigned 32-bit in C++; in C the enumeration constants are
// ints, which hold every one of them.
#ifdef __cplusplus
#define PCXFLT_FLAGS_TYPE : uint32_t
#else
#define PCXFLT_FLAGS_TYPE
#endif

enum {
    RESULT_OK = 1,
    RESULT_OUT_OF_MEMORY = -1,
    RESULT_SEEK_FAILED = -4,
    RESULT_WRITE_FAILED = -5,
    RESULT_READ_FAILED = -7,
    RESULT_NO_FILE_NAME = -8,
    RESULT_BAD_FORMAT = -9,
    RESULT_OPEN_FAILED = -10,
    RESULT_NULL_ARGUMENT = -13,
    RESULT_CREATE_FAILED = -14,
    RESULT_BAD_BITS_PER_PIXEL = -27,
    RESULT_PAGE_OUT_OF_RANGE = -310,
    RESULT_NOT_MULTIPAGE = -311,
};

// SaveRequest.flags
enum PCXFLT_FLAGS_TYPE {
    SAVE_FLAG_ADD_PAGE = 0x4,
    SAVE_FLAG_24_TO_24 = 0x400,
};

// FileOptions.flags (save only)
enum PCXFLT_FLAGS_TYPE {
    PAGE_MODE_REPLACE = 0x400,
    PAGE_MODE_INSERT = 0x800,
};

// Flags handed to the RowCallback with every row.
enum PCXFLT_FLAGS_TYPE {
    ROW_FLAGS_ALWAYS = 3,
    ROW_FLAG_FIRST = 4,
    ROW_FLAG_LAST = 8,
};

enum {
    ROW_ORIGIN_TOP = 1,
    ROW_ORIGIN_BOTTOM = 4,
    FILE_INFO_SIZE = 2184,
    FILE_FORMAT_PCX = 1,
};

#pragma pack(push, 1)

// One palette colour as the host holds it in memory: blue, green, red, reserved.
typedef struct PaletteEntry {
    uint8_t blue;
    uint8_t green;
    uint8_t red;
    uint8_t reserved;
} PaletteEntry;

typedef struct BitmapDescriptor {
    uint8_t hostBytes0[20];
    int32_t width;         // 20
    int32_t height;        // 24
    int32_t bitsPerPixel;  // 28
    int32_t bytesPerLine;  // 32
    uint8_t hostBytes36[16];
    int32_t paletteSize;  // 52
    uint8_t hostBytes56[8];
    int32_t rowOrigin;   // 64
    int32_t colorOrder;  // 68
    uint8_t hostBytes72[28];
    int32_t xResolution;  // 100
    int32_t yResolution;  // 104
} BitmapDescriptor;

typedef struct FileOptions {
    uint8_t hostBytes0[12];
    uint32_t flags;  // 12
    uint8_t hostBytes16[4];
    int32_t pageNumber;  // 20
} FileOptions;

typedef struct FileInfo {
    uint32_t structSize;  // 0
    uint32_t format;      // 4
    uint8_t hostBytes8[1024];
    int32_t width;         // 1032
    int32_t height;        // 1036
    int32_t bitsPerPixel;  // 1040
    uint8_t hostBytes1044[8];
    uint64_t imageSize;        // 1052
    uint16_t compression[20];  // 1060: UTF-16, zero-terminated
    int32_t rowOrigin;         // 1100
    int32_t colorOrder;        // 1104
    int32_t pageNumber;        // 1108
    int32_t pageCount;         // 1112
    int32_t xResolution;       // 1116
    int32_t yResolution;       // 1120
    uint8_t hostBytes1124[1060];
} FileInfo;

// Called once per delivered row; 1 asks for the next row, anything else ends the load.
typedef ResultCode (*RowCallback)(uint64_t hostLoadContext, BitmapDescriptor* bitmap, uint8_t* row,
                                  uint32_t flags, int32_t rowIndex, int32_t rowCount,
                                  uint64_t rowCallbackData);

// Describes an existing file for a save in page mode (answers like fltInfo).
typedef ResultCode (*DescribeFileCallback)(const PcxPathChar* fileName, FileInfo* info, int32_t infoSize,
                                           int32_t reserved, uint64_t reserved64);

// Supplies the bitmap converted to the target depth, its row buffer and its palette block.
typedef ResultCode (*PrepareBitmapCallback)(BitmapDescriptor* source, BitmapDescriptor** prepared,
                                            int32_t targetBitsPerPixel, uint32_t* flags, uint8_t** rowBuffer,
                                            int32_t one, uint64_t callbackArg1, uint64_t callbackArg2,
                                            uint8_t** paletteBlock);

// Takes back what prepareBitmap supplied; its result is ignored.
typedef ResultCode (*ReleaseBitmapCallback)(BitmapDescriptor* source, BitmapDescriptor** prepared,
                                            uint32_t* flags, uint8_t** rowBuffer, uint8_t** paletteBlock);

// Puts storage row rowIndex of the source, at the target depth, into rowBuffer.
typedef ResultCode (*GetRowCallback)(BitmapDescriptor* source, BitmapDescriptor* prepared, uint8_t* rowBuffer,
                                     int32_t rowIndex, int32_t one, uint32_t flags, uint64_t callbackArg1,
                                     uint64_t callbackArg2, uint8_t* paletteBlock);

typedef struct LoadRequest {
    const PcxPathChar* fileName;  // 0
    BitmapDescriptor* bitmap;     // 8
    uint8_t hostBytes16[4];
    RowCallback rowCallback;   // 20
    uint64_t rowCallbackData;  // 28
    uint32_t readBufferSize;   // 36
    uint8_t hostBytes40[32];
    uint64_t hostLoadContext;  // 72
    uint8_t hostBytes80[2132];
    FileOptions* options;  // 2212
} LoadRequest;

typedef struct InfoRequest {
    uint8_t hostBytes0[12];
    int64_t fileHandle;  // 12
    FileInfo* info;      // 20
    uint8_t hostBytes28[28];
    FileOptions* options;  // 56
} InfoRequest;

typedef struct SaveRequest {
    const PcxPathChar* fileName;  // 0
    BitmapDescriptor* bitmap;     // 8
    int32_t targetBitsPerPixel;   // 16
    uint8_t hostBytes20[4];
    uint32_t flags;         // 24
    uint64_t callbackArg1;  // 28
    uint64_t callbackArg2;  // 36
    uint8_t hostBytes44[646];
    FileOptions* options;  // 690
    uint8_t hostBytes698[250];
    DescribeFileCallback describeFile;    // 948
    PrepareBitmapCallback prepareBitmap;  // 956
    ReleaseBitmapCallback releaseBitmap;  // 964
    GetRowCallback getRow;                // 972
} SaveRequest;

typedef struct DeletePageRequest {
    const PcxPathChar* fileName;  // 0
    int32_t pageNumber;           // 8
} DeletePageRequest;

#pragma pack(pop)

PCXFLT_EXPORT ResultCode fltLoad(LoadRequest* request);
PCXFLT_EXPORT ResultCode fltInfo(InfoRequest* request);
PCXFLT_EXPORT ResultCode fltSave(SaveRequest* request);
PCXFLT_EXPORT ResultCode fltDeletePage(DeletePageRequest* request);

#ifdef __cplusplus
}  // extern "C"

static_assert(sizeof(void*) == 8, "the host records hold 8-byte pointers");

static_assert(sizeof(PaletteEntry) == 4);
static_assert(offsetof(PaletteEntry, blue) == 0);
static_assert(offsetof(PaletteEntry, green) == 1);
static_assert(offsetof(PaletteEntry, red) == 2);
static_assert(offsetof(PaletteEntry, reserved) == 3);

static_assert(offsetof(BitmapDescriptor, width) == 20);
static_assert(offsetof(BitmapDescriptor, height) == 24);
static_assert(offsetof(BitmapDescriptor, bitsPerPixel) == 28);
static_assert(offsetof(BitmapDescriptor, bytesPerLine) == 32);
static_assert(offsetof(BitmapDescriptor, paletteSize) == 52);
static_assert(offsetof(BitmapDescriptor, rowOrigin) == 64);
static_assert(offsetof(BitmapDescriptor, colorOrder) == 68);
static_assert(offsetof(BitmapDescriptor, xResolution) == 100);
static_assert(offsetof(BitmapDescriptor, yResolution) == 104);

static_assert(offsetof(FileOptions, flags) == 12);
static_assert(offsetof(FileOptions, pageNumber) == 20);

static_assert(sizeof(FileInfo) == FILE_INFO_SIZE);
static_assert(offsetof(FileInfo, structSize) == 0);
static_assert(offsetof(FileInfo, format) == 4);
static_assert(offsetof(FileInfo, width) == 1032);
static_assert(offsetof(FileInfo, height) == 1036);
static_assert(offsetof(FileInfo, bitsPerPixel) == 1040);
static_assert(offsetof(FileInfo, imageSize) == 1052);
static_assert(offsetof(FileInfo, compression) == 1060);
static_assert(sizeof(FileInfo::compression) == 40);
static_assert(offsetof(FileInfo, rowOrigin) == 1100);
static_assert(offsetof(FileInfo, colorOrder) == 1104);
static_assert(offsetof(FileInfo, pageNumber) == 1108);
static_assert(offsetof(FileInfo, pageCount) == 1112);
static_assert(offsetof(FileInfo, xResolution) == 1116);
static_assert(offsetof(FileInfo, yResolution) == 1120);

static_assert(offsetof(LoadRequest, fileName) == 0);
static_assert(offsetof(LoadRequest, bitmap) == 8);
static_assert(offsetof(LoadRequest, rowCallback) == 20);
static_assert(offsetof(LoadRequest, rowCallbackData) == 28);
static_assert(offsetof(LoadRequest, readBufferSize) == 36);
static_assert(offsetof(LoadRequest, hostLoadContext) == 72);
static_assert(offsetof(LoadRequest, options) == 2212);

static_assert(offsetof(InfoRequest, fileHandle) == 12);
static_assert(offsetof(InfoRequest, info) == 20);
static_assert(offsetof(InfoRequest, options) == 56);

static_assert(offsetof(SaveRequest, fileName) == 0);
static_assert(offsetof(SaveRequest, bitmap) == 8);
static_assert(offsetof(SaveRequest, targetBitsPerPixel) == 16);
static_assert(offsetof(SaveRequest, flags) == 24);
static_assert(offsetof(SaveRequest, callbackArg1) == 28);
static_assert(offsetof(SaveRequest, callbackArg2) == 36);
static_assert(offsetof(SaveRequest, options) == 690);
static_assert(offsetof(SaveRequest, describeFile) == 948);
static_assert(offsetof(SaveRequest, prepareBitmap) == 956);
static_assert(offsetof(SaveRequest, releaseBitmap) == 964);
static_assert(offsetof(SaveRequest, getRow) == 972);

static_assert(offsetof(DeletePageRequest, fileName) == 0);
static_assert(offsetof(DeletePageRequest, pageNumber) == 8);
#endif

#endif  // PCXFLT_H
