// Loading one page: find it, check its header, give the bitmap its palette,
// then decode every plane line of every row, merge the planes and hand each
// row to the host. Every path out closes the file and frees every buffer.
#include "PageLoad.h"

#include "Decoder.h"
#include "Directory.h"
#include "PageCheck.h"
#include "Palette.h"
#include "PcxFile.h"
#include "PcxFormat.h"
#include "PcxMemory.h"
#include "PlaneMerge.h"
#include "kernel.h"

namespace {

// Tests the depth of the host's bitmap, not the page's, which is why 16 and 32 pass here.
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

// Orders 0 and 1 are kept; any other value becomes 0.
int32_t keptColorOrder(int32_t colorOrder) { return colorOrder == 0 || colorOrder == 1 ? colorOrder : 0; }

// Everything a load acquires. loadPage fills it in and may return at any point; pcxLoadPage then
// releases whatever is no longer null or invalid, so a new resource needs a field here and a
// release there.
struct LoadState {
    LoadRequest* request;
    KernelHandle handle = KERNEL_INVALID_HANDLE;
    uint8_t* lines = nullptr;  // the line buffer of a one-plane page, or the plane buffer
    uint8_t* merged = nullptr;
    uint8_t* readBuffer = nullptr;
    // From the header's acceptance to the first row, a load that fails frees the bitmap.
    bool freeBitmap = false;
};

// Returns null when the allocation fails. The clearing means that bytes no decode or merge has
// written reach the host as 0.
uint8_t* allocCleared(uint64_t bytes) {
    auto* block = static_cast<uint8_t*>(PCX_ALLOC(bytes));
    if (block != nullptr) kernelFill(block, 0, bytes);
    return block;
}

// Where the page lies, and where it ends.
ResultCode findPage(LoadState& s, DcxPageLocation* page, int64_t* pageEnd) {
    DcxWindow window;
    ResultCode result = dcxReadWindow(s.handle, DcxReadRule::Tolerant, &window);
    if (result != RESULT_OK) return result;
    *page = dcxLocatePage(window, s.request->options->pageNumber);
    *pageEnd = dcxPageEnd(s.handle, window, page->offset);
    // Released only after dcxPageEnd, which still takes the window.
    dcxReleaseWindow(&window);
    return RESULT_OK;
}

// Decodes and hands over one row at a time, reusing the same buffers, so a row's bytes last only
// until the next row is decoded.
ResultCode deliverRows(LoadState& s, const PcxHeader& header, const PcxPageShape& shape) {
    LoadRequest* request = s.request;
    BitmapDescriptor* bitmap = request->bitmap;
    PcxDecoderState decoder;
    // Started once for the page: the same state passes through every line of every plane, in file
    // order.
    pcxStartDecoder(&decoder, s.readBuffer, request->readBufferSize);
    const bool onePlane = shape.planes == 1;
    const int32_t lineBytes = header.bytesPerLine;
    const int64_t planeStride = shape.lineBytes;
    ResultCode result = RESULT_OK;
    // The row count comes from the host's bitmap, not from the page header; a height of 0 makes no
    // callback and returns RESULT_OK.
    for (int32_t row = 0; row < bitmap->height; ++row) {
        uint8_t* delivered = s.lines;
        if (!onePlane) {
            int32_t produced = 0;
            for (int32_t k = 0; k < shape.planes; ++k)
                produced = pcxDecodeLine(s.lines + k * planeStride, s.handle, lineBytes, &decoder);
            // When the last plane yields nothing the merge is skipped, and the merged buffer goes
            // out as it stands.
            if (produced > 0) pcxMergePlanes(s.lines, lineBytes, produced, shape.pageDepth, s.merged);
            delivered = s.merged;
        } else {
            pcxDecodeLine(s.lines, s.handle, lineBytes, &decoder);
        }
        uint32_t flags = ROW_FLAGS_ALWAYS;
        if (row == 0) flags |= ROW_FLAG_FIRST;
        // A bitmap of one row gets both the first and the last flag.
        if (row == bitmap->height - 1) flags |= ROW_FLAG_LAST;
        result = request->rowCallback(request->hostLoadContext, bitmap, delivered, flags, row, 1,
                                      request->rowCallbackData);
        // Any other result from the host ends the load and becomes its result.
        if (result != RESULT_OK) break;
    }
    return result;
}

ResultCode loadPage(LoadState& s) {
    LoadRequest* request = s.request;
    BitmapDescriptor* bitmap = request->bitmap;
    const int32_t colorOrder = bitmap->colorOrder;
    PaletteEntry palette[256];
    kernelFill(palette, 0, sizeof palette);

    // Checked before the file is opened, so a refused depth leaves nothing to release.
    if (!acceptedDepth(bitmap->bitsPerPixel)) return RESULT_BAD_BITS_PER_PIXEL;
    if (request->fileName == nullptr) return RESULT_NULL_ARGUMENT;
    s.handle = kernelOpen(request->fileName, KERNEL_MODE_READ, KERNEL_PERMISSION_READ);
    if (s.handle == KERNEL_INVALID_HANDLE) return RESULT_OPEN_FAILED;

    DcxPageLocation page;
    int64_t pageEnd = -1;
    ResultCode result = findPage(s, &page, &pageEnd);
    if (result != RESULT_OK) return result;
    PcxHeader header;
    result = pcxReadHeader(s.handle, page.offset, &header);
    if (result != RESULT_OK) return result;
    const PcxPageShape shape = pcxCheckPage(header);
    if (!shape.loadable) return RESULT_BAD_FORMAT;

    // The bitmap is changed only from here on; a page refused above leaves it as the host gave it.
    bitmap->xResolution = header.hDpi;
    bitmap->yResolution = header.vDpi;
    bitmap->rowOrigin = ROW_ORIGIN_TOP;
    bitmap->colorOrder = keptColorOrder(colorOrder);
    s.freeBitmap = true;

    int32_t paletteSize = 0;
    result = pcxBuildPalette(s.handle, header, shape.pageDepth, pageEnd, palette, &paletteSize);
    if (result != RESULT_OK) return result;
    bitmap->paletteSize = paletteSize;
    if (paletteSize > 0) kernelSetPalette(bitmap, palette, paletteSize);

    // Three one-bit planes of 80 bytes need 3 x 80 + 8 = 248 bytes for the planes and 4 x 80 + 20
    // = 340 for the merged row, or more if the bitmap's line is longer.
    const PcxLoadBuffers sizes = pcxLoadBuffers(shape, bitmap->bytesPerLine);
    const bool onePlane = shape.planes == 1;
    s.lines = allocCleared(onePlane ? sizes.line : sizes.plane);
    if (s.lines == nullptr) return RESULT_OUT_OF_MEMORY;
    if (!onePlane) {
        s.merged = allocCleared(sizes.merge);
        if (s.merged == nullptr) return RESULT_OUT_OF_MEMORY;
    }
    s.readBuffer = static_cast<uint8_t*>(PCX_ALLOC(request->readBufferSize));
    if (s.readBuffer == nullptr) return RESULT_OUT_OF_MEMORY;

    // The data follows the header, wherever the palette's search left the file.
    if (!pcxSeekTo(s.handle, int64_t(page.offset) + PCX_HEADER_SIZE)) return RESULT_SEEK_FAILED;
    // From the first row on the bitmap stays with the host, even when a row callback fails.
    s.freeBitmap = false;
    return deliverRows(s, header, shape);
}

}  // namespace

ResultCode pcxLoadPage(LoadRequest* request) {
    LoadState s;
    s.request = request;
    const ResultCode result = loadPage(s);
    if (s.readBuffer != nullptr) PCX_FREE(s.readBuffer);
    if (s.merged != nullptr) PCX_FREE(s.merged);
    if (s.lines != nullptr) PCX_FREE(s.lines);
    if (s.handle != KERNEL_INVALID_HANDLE) kernelClose(s.handle);
    if (s.freeBitmap) kernelFreeBitmap(request->bitmap);
    return result;
}
