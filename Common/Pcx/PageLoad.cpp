// Loading one page: find it, check its header, give the bitmap its palette,
// then decode every plane line of every row, merge the planes and hand each
// row to the host. Every path out closes the file and frees every buffer.
#include "PageLoad.h"

#include "Decoder.h"
#include "Directory.h"
#include "Palette.h"
#include "PcxFormat.h"
#include "PcxMemory.h"
#include "PlaneMerge.h"
#include "kernel.h"

namespace {

bool acceptedDepth(int32_t bitsPerPixel) {
    switch (bitsPerPixel) {
        case 1:
        case 2:
        case 4:
        case 8:
        case 16:
        case 24:
        case 32: return true;
        default: return false;
    }
}

// A page the planes cannot be merged from: no planes at all, or two planes
// that are not one bit each.
bool unmergeable(const PcxHeader& header, int32_t pageDepth) {
    return header.planes == 0 || (header.planes == 2 && pageDepth != 2);
}

struct BufferSizes {
    int64_t line;   // one-plane pages
    int64_t plane;  // pages of several planes: all plane lines of a row
    int64_t merge;  // pages of several planes: the merged row
};

// Sizes in 64 bits from the bitmap's and the page's line lengths. A page line
// of 0 bytes or fewer decodes to nothing and counts as 0; a row buffer always
// holds at least the bitmap's line.
BufferSizes bufferSizes(const PcxHeader& header, int32_t pageDepth, int32_t bitmapBytesPerLine) {
    const int64_t planes = header.planes;
    const int64_t lineBytes = header.bytesPerLine > 0 ? header.bytesPerLine : 0;
    const int64_t bitmapLine = bitmapBytesPerLine > 0 ? bitmapBytesPerLine : 0;
    BufferSizes sizes;
    int64_t bitmapPlanes = pcxSize(bitmapLine, planes);
    int64_t pagePlanes = pcxSize(lineBytes, planes);
    sizes.line = (bitmapPlanes > pagePlanes ? bitmapPlanes : pagePlanes) + 20;
    sizes.plane = pcxSize(lineBytes, planes, 8);
    int64_t mergedPlanes = pageDepth == 3 ? planes + 1 : pageDepth == 2 ? planes + 2 : planes;
    sizes.merge = pcxSize(lineBytes, mergedPlanes, 20);
    if (sizes.merge < bitmapLine) sizes.merge = bitmapLine;
    return sizes;
}

uint8_t* allocCleared(int64_t bytes) {
    auto* block = static_cast<uint8_t*>(PCX_ALLOC(uint64_t(bytes)));
    if (block != nullptr) kernelFill(block, 0, uint64_t(bytes));
    return block;
}

int32_t keptColorOrder(int32_t colorOrder) { return colorOrder == 0 || colorOrder == 1 ? colorOrder : 0; }

}  // namespace

ResultCode pcxLoadPage(LoadRequest* request) {
    BitmapDescriptor* bitmap = request->bitmap;
    const int32_t bitsPerPixel = bitmap->bitsPerPixel;
    const int32_t colorOrder = bitmap->colorOrder;
    PaletteEntry palette[256];
    kernelFill(palette, 0, sizeof palette);

    if (!acceptedDepth(bitsPerPixel)) return RESULT_BAD_BITS_PER_PIXEL;
    if (request->fileName == nullptr) return RESULT_NULL_ARGUMENT;
    KernelHandle handle = kernelOpen(request->fileName, KERNEL_MODE_READ, KERNEL_PERMISSION_READ);
    if (handle == KERNEL_INVALID_HANDLE) return RESULT_OPEN_FAILED;

    DcxPageLocation page;
    ResultCode result = dcxFindPage(handle, request->options->pageNumber, true, &page);
    PcxHeader header;
    if (result == RESULT_OK) result = pcxReadHeader(handle, page.offset, &header);
    const int32_t pageDepth = result == RESULT_OK ? pcxPageDepth(header) : 0;
    if (result == RESULT_OK && unmergeable(header, pageDepth)) result = RESULT_BAD_FORMAT;
    if (result != RESULT_OK) {
        kernelClose(handle);
        return result;
    }

    bitmap->xResolution = header.hDpi;
    bitmap->yResolution = header.vDpi;
    bitmap->rowOrigin = ROW_ORIGIN_TOP;
    bitmap->colorOrder = keptColorOrder(colorOrder);

    int32_t paletteSize = pcxBuildPalette(handle, &header, pageDepth, page.offset, page.end, palette);
    if (paletteSize == RESULT_SEEK_FAILED) {
        kernelClose(handle);
        kernelFreeBitmap(bitmap);
        return RESULT_SEEK_FAILED;
    }
    bitmap->paletteSize = paletteSize;
    if (paletteSize > 0) kernelSetPalette(bitmap, palette, paletteSize);

    const bool onePlane = header.planes == 1;
    const BufferSizes sizes = bufferSizes(header, pageDepth, bitmap->bytesPerLine);
    uint8_t* lines = allocCleared(onePlane ? sizes.line : sizes.plane);
    uint8_t* merged = nullptr;
    uint8_t* readBuffer = nullptr;
    if (lines != nullptr && !onePlane) merged = allocCleared(sizes.merge);
    if (lines != nullptr && (onePlane || merged != nullptr))
        readBuffer = static_cast<uint8_t*>(PCX_ALLOC(request->readBufferSize));
    if (readBuffer == nullptr) {
        kernelClose(handle);
        if (merged != nullptr) PCX_FREE(merged);
        if (lines != nullptr) PCX_FREE(lines);
        kernelFreeBitmap(bitmap);
        return RESULT_OUT_OF_MEMORY;
    }

    PcxDecoderState decoder;
    pcxStartDecoder(&decoder, readBuffer, request->readBufferSize);
    const int32_t lineBytes = header.bytesPerLine;
    const int64_t planeStride = lineBytes > 0 ? lineBytes : 0;
    result = RESULT_OK;
    for (int32_t row = 0; row < bitmap->height; ++row) {
        uint8_t* delivered = lines;
        if (!onePlane) {
            int32_t produced = 0;
            for (int32_t k = 0; k < header.planes; ++k)
                produced = pcxDecodeLine(lines + k * planeStride, handle, lineBytes, &decoder);
            if (produced > 0) pcxMergePlanes(lines, lineBytes, produced, pageDepth, merged);
            delivered = merged;
        } else {
            pcxDecodeLine(lines, handle, lineBytes, &decoder);
        }
        uint32_t flags = ROW_FLAGS_ALWAYS;
        if (row == 0) flags |= ROW_FLAG_FIRST;
        if (row == bitmap->height - 1) flags |= ROW_FLAG_LAST;
        result = request->rowCallback(request->hostLoadContext, bitmap, delivered, flags, row, 1,
                                      request->rowCallbackData);
        if (result != RESULT_OK) break;
    }

    PCX_FREE(readBuffer);
    if (merged != nullptr) PCX_FREE(merged);
    PCX_FREE(lines);
    kernelClose(handle);
    return result;
}
