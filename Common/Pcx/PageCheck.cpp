#include "PageCheck.h"

#include "PcxMemory.h"

namespace {

// The bitmap depth a page is delivered in; 0 for a depth description does not know.
int32_t deliveredDepthOf(int32_t pageDepth) {
    switch (pageDepth) {
        case 1:
        case 2:
        case 4:
        case 8:
        case 24: return pageDepth;
        case 3: return 4;  // three one-bit planes are delivered as 4-bit pixels
        default: return 0;
    }
}

}  // namespace

PcxPageShape pcxCheckPage(const PcxHeader& header) {
    PcxPageShape shape;
    shape.width = int32_t(header.xMax) - int32_t(header.xMin) + 1;
    shape.height = int32_t(header.yMax) - int32_t(header.yMin) + 1;
    shape.planes = header.planes;
    shape.pageDepth = pcxPageDepth(header);
    shape.deliveredDepth = deliveredDepthOf(shape.pageDepth);
    shape.lineBytes = header.bytesPerLine > 0 ? header.bytesPerLine : 0;

    // The row's bit count wraps as a 32-bit value and is read as unsigned, as
    // the host expects of the size; the product is 64-bit.
    const uint32_t rowBits = uint32_t(shape.deliveredDepth) * uint32_t(shape.width) + 31u;
    shape.imageSize = uint64_t(rowBits / 32u) * 4u * uint64_t(uint32_t(shape.height));

    shape.versionDescribed = header.version <= 5;
    shape.depthDescribed = shape.deliveredDepth != 0;
    shape.loadable = shape.planes != 0 && !(shape.planes == 2 && shape.pageDepth != 2);
    return shape;
}

PcxLoadBuffers pcxLoadBuffers(const PcxPageShape& shape, int32_t bitmapBytesPerLine) {
    const int64_t planes = shape.planes;
    const int64_t lineBytes = shape.lineBytes;
    const int64_t bitmapLine = bitmapBytesPerLine > 0 ? bitmapBytesPerLine : 0;
    PcxLoadBuffers sizes;
    const int64_t longer = bitmapLine > lineBytes ? bitmapLine : lineBytes;
    sizes.line = pcxBlockSize(longer, planes, 20);
    sizes.plane = pcxBlockSize(lineBytes, planes, 8);
    const int64_t mergedPlanes = shape.pageDepth == 3   ? planes + 1
                                 : shape.pageDepth == 2 ? planes + 2
                                                        : planes;
    sizes.merge = pcxBlockSize(lineBytes, mergedPlanes, 20);
    if (sizes.merge != PCX_SIZE_REFUSED && sizes.merge < uint64_t(bitmapLine))
        sizes.merge = uint64_t(bitmapLine);
    return sizes;
}

int32_t pcxPixelBytes(int32_t width, int32_t targetDepth) {
    switch (targetDepth) {
        case 1: return (width + 7) / 8;
        case 4: return (width + 1) / 2;
        default: return width;
    }
}

int32_t pcxLineLength(int32_t width, int32_t targetDepth) {
    return (pcxPixelBytes(width, targetDepth) + 1) & ~1;
}

bool pcxFitsHeader(int32_t width, int32_t height, int32_t lineLength) {
    return width >= 1 && width <= 32768 && lineLength <= 32767 && height >= 0 && height <= 32768;
}
