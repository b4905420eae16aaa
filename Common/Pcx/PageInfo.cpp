// Describing one page: size, the depth the load delivers, resolution, which
// page was found and how many the file holds.
#include "PageInfo.h"

#include "Directory.h"
#include "PageCheck.h"
#include "PcxFormat.h"

ResultCode pcxGetInfo(InfoRequest* request) {
    KernelHandle handle = request->fileHandle;
    FileInfo* info = request->info;

    DcxWindow window;
    ResultCode result = dcxReadWindow(handle, DcxReadRule::Tolerant, &window);
    if (result != RESULT_OK) return result;
    const DcxPageLocation page = dcxLocatePage(window, request->options->pageNumber);
    dcxReleaseWindow(&window);

    PcxHeader header;
    result = pcxReadHeader(handle, page.offset, &header);
    if (result != RESULT_OK) return result;
    const PcxPageShape shape = pcxCheckPage(header);
    if (!shape.versionDescribed) return RESULT_BAD_FORMAT;

    info->format = FILE_FORMAT_PCX;
    info->width = shape.width;
    info->height = shape.height;
    // A refused depth leaves the product it found in the record.
    info->bitsPerPixel = shape.pageDepth;
    if (!shape.depthDescribed) return RESULT_BAD_FORMAT;
    info->bitsPerPixel = shape.deliveredDepth;
    info->imageSize = shape.imageSize;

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
