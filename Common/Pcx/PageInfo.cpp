// Describing one page: size, the depth the load delivers, resolution, which
// page was found and how many the file holds.
#include "PageInfo.h"

#include "Directory.h"
#include "PcxFormat.h"

namespace {

// bitsPerPlane x planes as the host's bitmap depth; 0 for a depth the filter does not describe.
int32_t reportedDepth(int32_t pageDepth) {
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

ResultCode pcxGetInfo(InfoRequest* request) {
    KernelHandle handle = request->fileHandle;
    FileInfo* info = request->info;

    DcxPageLocation page;
    ResultCode result = dcxFindPage(handle, request->options->pageNumber, false, &page);
    if (result != RESULT_OK) return result;

    PcxHeader header;
    result = pcxReadHeader(handle, page.offset, &header);
    if (result != RESULT_OK) return result;
    if (header.version > 5) return RESULT_BAD_FORMAT;

    int32_t width = int32_t(header.xMax) - int32_t(header.xMin) + 1;
    int32_t height = int32_t(header.yMax) - int32_t(header.yMin) + 1;
    int32_t depth = pcxPageDepth(header);
    info->format = FILE_FORMAT_PCX;
    info->width = width;
    info->height = height;
    info->bitsPerPixel = depth;
    int32_t bitsPerPixel = reportedDepth(depth);
    if (bitsPerPixel == 0) return RESULT_BAD_FORMAT;
    info->bitsPerPixel = bitsPerPixel;

    // Rows padded to 4 bytes. The bit count wraps as a 32-bit value is read
    // as unsigned, as the host expects; the product is 64-bit.
    uint32_t rowBits = uint32_t(bitsPerPixel) * uint32_t(width) + 31u;
    uint64_t rowBytes = uint64_t(rowBits / 32u) * 4u;
    info->imageSize = rowBytes * uint64_t(uint32_t(height));

    info->xResolution = header.hDpi;
    info->yResolution = header.vDpi;
    info->rowOrigin = ROW_ORIGIN_TOP;
    info->colorOrder = 0;
    static constexpr char16_t compression[] = u"Run Length";
    static_assert(sizeof(compression) / sizeof(compression[0]) <= 20);
    for (size_t i = 0; i < sizeof(compression) / sizeof(compression[0]); ++i)
        info->compression[i] = uint16_t(compression[i]);
    info->pageNumber = page.pageNumber;
    info->pageCount = page.pageCount;
    return RESULT_OK;
}
