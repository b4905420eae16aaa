// The save side of the test host: a picture held in memory, handed to the
// filter through prepareBitmap / getRow / releaseBitmap, and a describeFile
// that answers from the file on disk. Every callback records its call and
// its arguments.
#ifndef PCX_SAVE_HOST_H
#define PCX_SAVE_HOST_H

#include <cstdint>
#include <string>
#include <vector>

#include "TestHost.h"

namespace testhost {

// A picture, top row first. At depths 1, 4 and 8 a pixel is a palette index;
// at 24 bits it is three bytes, byte 0 in bits 0-7 (red for the peers), byte 1
// in bits 8-15, byte 2 in bits 16-23.
struct Picture {
    int32_t width = 0;
    int32_t height = 0;
    int32_t depth = 8;
    std::vector<uint32_t> pixels;
    std::vector<PaletteEntry> palette;  // 256 entries

    uint32_t at(int32_t x, int32_t y) const { return pixels[size_t(y) * size_t(width) + size_t(x)]; }
    // Red | green << 8 | blue << 16 of a pixel.
    uint32_t colour(int32_t x, int32_t y) const;
};

// Deterministic pixels of every value the depth allows, and a palette of
// distinct colours that no reader mistakes for black and white.
Picture makePicture(int32_t width, int32_t height, int32_t depth, uint32_t seed = 1);

// One row packed at the picture's depth, leftmost pixel in the top bits; the
// bytes after the pixels hold fill.
Bytes packRow(const Picture& picture, int32_t y, int32_t stride, uint8_t fill = 0);

// Colours of the pixels that a load delivered (rows top first), by the
// palette the load set; empty when the shape does not match.
std::vector<uint32_t> loadedColours(const LoadResult& loaded, int32_t width, int32_t height, int32_t depth);
std::vector<uint32_t> pictureColours(const Picture& picture);

struct PrepareCall {
    BitmapDescriptor* source;
    BitmapDescriptor** preparedSlot;
    int32_t target;
    uint32_t* flagsSlot;
    uint32_t flagsIn;
    uint8_t** rowSlot;
    int32_t one;
    uint64_t arg1, arg2;
    uint8_t** paletteSlot;
};

struct ReleaseCall {
    BitmapDescriptor* source;
    BitmapDescriptor** preparedSlot;
    uint32_t* flagsSlot;
    uint32_t flags;
    uint8_t** rowSlot;
    uint8_t** paletteSlot;
    uint64_t openHandles;  // files the thread held open during the call
    uint64_t liveBlocks;   // blocks the thread held during the call
};

struct DescribeCall {
    const PcxPathChar* fileName;
    FileInfo* info;
    int32_t infoSize;
    int32_t reserved;
    uint64_t reserved64;
    uint32_t structSize;
    uint32_t format;
    int32_t pageCount;
    bool zeroElsewhere;  // every other byte of the record was 0
};

struct RowCall {
    BitmapDescriptor* source;
    BitmapDescriptor* prepared;
    uint8_t* rowBuffer;
    int32_t index;
    int32_t one;
    uint32_t flags;
    uint64_t arg1, arg2;
    uint8_t* paletteBlock;
};

class SaveHost {
   public:
    // The picture is handed over at its own depth; source.bitsPerPixel starts
    // as that depth and source.rowOrigin as 1 (top row stored first).
    explicit SaveHost(const Picture& picture);
    SaveHost(const SaveHost&) = delete;
    SaveHost& operator=(const SaveHost&) = delete;

    // fltSave of the picture into path at the target depth.
    ResultCode save(const std::string& path, int32_t target, int32_t pageNumber = 1, uint32_t optionFlags = 0,
                    uint32_t saveFlags = 0);

    // Storage order of the rows: rowOrigin 4 stores the bottom row first.
    void setRowOrigin(int32_t rowOrigin);

    // What the host hands over.
    BitmapDescriptor source{};
    BitmapDescriptor prepared{};
    std::vector<Bytes> storageRows;  // storage row i, stride bytes each
    Bytes rowBuffer;
    Bytes paletteBlock;  // 8 bytes, then 256 entries
    ResultCode prepareResult = RESULT_OK;
    bool prepareSetsFlags = false;
    uint32_t flagsAfterPrepare = 0;
    int32_t failRowAt = -1;  // storage index at which getRow answers failRowResult
    ResultCode failRowResult = 0;

    // describeFile: from the file on disk, or the fixed answer below.
    bool describeFromDisk = true;
    ResultCode describeResult = RESULT_OK;
    uint32_t describeFormat = FILE_FORMAT_PCX;
    bool describeSetsPageCount = true;
    int32_t describePageCount = 1;

    // What the filter did.
    std::vector<std::string> calls;
    std::vector<PrepareCall> prepares;
    std::vector<ReleaseCall> releases;
    std::vector<DescribeCall> describes;
    std::vector<RowCall> rows;
    std::vector<Bytes> rowsAsHanded;  // the row buffer as getRow filled it

    SaveRequest request{};
    FileOptions options{};
    std::string path;

   private:
    Picture picture_;
    int32_t stride_ = 0;
};

// The page count and format that a host's description would give, from the bytes on disk.
struct DiskDescription {
    bool exists = false;
    bool ours = false;
    int32_t pageCount = 0;
};
DiskDescription describeOnDisk(const std::string& path);

}  // namespace testhost

#endif  // PCX_SAVE_HOST_H
