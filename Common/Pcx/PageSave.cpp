// Saving one host bitmap as one PCX page: a new single-page file, or a page
// appended to, inserted into or replacing a page of a DCX file.
//
// The host converts its bitmap (prepareBitmap), hands it over row by row
// (getRow) and takes it back (releaseBitmap); it describes an existing file
// (describeFile) when the save works in page mode. Into a DCX file the page is
// written at the file's end before the directory names it, so that a save cut
// short never leaves a directory entry without its page.
#include "PageSave.h"

#include <cstring>

#include "DirectoryUpdate.h"
#include "Encoder.h"
#include "HeaderWrite.h"
#include "PageCheck.h"
#include "PcxFile.h"
#include "PcxFormat.h"
#include "PcxMemory.h"
#include "PcxSimd.h"
#include "kernel.h"

namespace {

enum class Placement {
    NewFile,     // created; the page goes at the start and no directory is kept
    NewDcx,      // created; the update gives the empty file its directory
    ExistingDcx  // opened for update; the page goes at the end and the directory names it
};

// Where the page goes, decided once: the placement and open mode from the
// host's description, the page's place in the list and its offset from the
// directory once the file is open.
struct SavePlan {
    bool placed = false;
    Placement placement = Placement::NewFile;
    int32_t openMode = KERNEL_MODE_CREATE;
    // SAVE_FLAG_ADD_PAGE in page mode: the page is added whatever the page-mode flags say.
    bool addPage = false;
    bool directoryPlanned = false;
    DcxDirectoryPlan directory{};
};

struct SaveState {
    SaveRequest* request;
    BitmapDescriptor* prepared;
    uint32_t flags;  // the copy that prepareBitmap and releaseBitmap see
    uint8_t* rowBuffer;
    uint8_t* paletteBlock;
    uint8_t* encoded;
    uint8_t* plane;  // three planes of a 24-bit row, planeStride bytes apart
    uint64_t planeStride;
    KernelHandle handle;
    SavePlan plan;
};

// What the plan changes in the host's options: the page-mode flags cleared
// for an added page or one that goes last after all, the page number raised to 1.
void recordInHost(const SavePlan& plan, FileOptions* options) {
    if (plan.addPage) options->flags &= ~PCX_PAGE_MODE_FLAGS;
    if (plan.directoryPlanned) dcxRecordPlan(plan.directory, options);
}

// Every exit after prepareBitmap releases in one order: the directory window,
// the file, the host's bitmap, the plane buffer, the encoder buffer. The
// plan's changes reach the host's options here, on every path.
ResultCode finish(SaveState& s, ResultCode result) {
    if (s.plan.placed) recordInHost(s.plan, s.request->options);
    dcxReleaseDirectory(&s.plan.directory);
    if (s.handle != KERNEL_INVALID_HANDLE) kernelClose(s.handle);
    s.request->releaseBitmap(s.request->bitmap, &s.prepared, &s.flags, &s.rowBuffer, &s.paletteBlock);
    if (s.plane != nullptr) PCX_FREE(s.plane);
    if (s.encoded != nullptr) PCX_FREE(s.encoded);
    return result;
}

SavePlan planPlacement(SaveRequest* request, const FileOptions* options) {
    SavePlan plan;
    plan.placed = true;
    const bool replace = (options->flags & PAGE_MODE_REPLACE) != 0;
    const bool addPage = (request->flags & SAVE_FLAG_ADD_PAGE) != 0;
    const bool pageMode = options->pageNumber > 1 || addPage || (options->flags & PCX_PAGE_MODE_FLAGS) != 0;
    if (!pageMode) return plan;
    plan.addPage = addPage;

    FileInfo info;
    std::memset(&info, 0, sizeof info);
    info.pageCount = 1;
    info.structSize = FILE_INFO_SIZE;
    ResultCode described = request->describeFile(request->fileName, &info, FILE_INFO_SIZE, 0, 0);
    const bool existing = described == RESULT_OK && info.format == FILE_FORMAT_PCX;
    const int32_t pages = info.pageCount;
    if (existing) {
        // Replacing the only page rewrites the file as that page. An existing
        // file reported with no pages is updated too, so no byte of it is lost.
        if (!(pages == 1 && replace)) {
            plan.placement = Placement::ExistingDcx;
            plan.openMode = KERNEL_MODE_UPDATE;
        }
    } else if (pages > 1 || (pages == 1 && !replace)) {
        plan.placement = Placement::NewDcx;
    }
    return plan;
}

#if defined(PCX_HAVE_SSSE3_PATH)
// Where plane p's byte j of a 16-pixel group lies in block b of the group's
// 48 row bytes: row byte 3j + p lies at 3j + p - 16b; -1 where it is in another block.
struct PlaneShuffles {
    alignas(16) int8_t select[3][3][16];
};

constexpr PlaneShuffles planeShuffles() {
    PlaneShuffles table{};
    for (int p = 0; p < 3; ++p)
        for (int b = 0; b < 3; ++b)
            for (int j = 0; j < 16; ++j) {
                const int at = 3 * j + p - 16 * b;
                table.select[p][b][j] = int8_t(at >= 0 && at < 16 ? at : -1);
            }
    return table;
}

constexpr PlaneShuffles PLANE_SHUFFLES = planeShuffles();

// Sixteen pixels at a time: each plane's bytes gathered from the three blocks
// of 16 row bytes with one byte shuffle a block. Returns the pixels done.
__attribute__((target("ssse3"))) int32_t splitPlanesSsse3(const uint8_t* row, int32_t width, uint8_t* red,
                                                          uint8_t* green, uint8_t* blue) {
    __m128i s[3][3];
    for (int p = 0; p < 3; ++p)
        for (int b = 0; b < 3; ++b)
            s[p][b] = _mm_load_si128(reinterpret_cast<const __m128i*>(PLANE_SHUFFLES.select[p][b]));
    uint8_t* planes[3] = {red, green, blue};
    int32_t j = 0;
    for (; j + 16 <= width; j += 16) {
        const uint8_t* in = row + 3 * int64_t(j);
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 32));
        for (int p = 0; p < 3; ++p) {
            __m128i bytes =
                _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(a, s[p][0]), _mm_shuffle_epi8(b, s[p][1])),
                             _mm_shuffle_epi8(c, s[p][2]));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(planes[p] + j), bytes);
        }
    }
    return j;
}
#endif

// The first width pixels of a 24-bit row into three planes, byte p of each pixel into plane p.
void splitPlanes(const uint8_t* row, int32_t width, uint8_t* red, uint8_t* green, uint8_t* blue) {
    int32_t j = 0;
#if defined(PCX_HAVE_SSSE3_PATH)
    if (__builtin_cpu_supports("ssse3")) j = splitPlanesSsse3(row, width, red, green, blue);
#endif
    for (; j < width; ++j) {
        red[j] = row[3 * j];
        green[j] = row[3 * j + 1];
        blue[j] = row[3 * j + 2];
    }
}

ResultCode writeLine(SaveState& s, const uint8_t* line, int32_t lineLength) {
    return pcxWriteAll(s.handle, s.encoded, pcxEncodeLine(line, s.encoded, lineLength));
}

ResultCode writeRows(SaveState& s, int32_t target, int32_t lineLength, bool invertRows) {
    SaveRequest* request = s.request;
    const BitmapDescriptor* source = request->bitmap;
    const int32_t width = s.prepared->width;
    const int32_t invertBytes = s.prepared->bytesPerLine;
    const int32_t filled = target == 24 ? width : pcxPixelBytes(width, target);

    const bool bottomUp = source->rowOrigin == ROW_ORIGIN_BOTTOM;
    const int32_t height = source->height;
    const int32_t step = bottomUp ? -1 : 1;
    const int32_t stop = bottomUp ? -1 : height;
    for (int32_t index = bottomUp ? height - 1 : 0; index != stop && height > 0; index += step) {
        ResultCode got = request->getRow(request->bitmap, s.prepared, s.rowBuffer, index, 1, request->flags,
                                         request->callbackArg1, request->callbackArg2, s.paletteBlock);
        if (got != RESULT_OK) return got;
        uint8_t* row = s.rowBuffer;
        if (invertRows) {
            for (int32_t i = 0; i < invertBytes; ++i) row[i] = uint8_t(~row[i]);
        }
        if (target != 24) {
            // The byte that rounds the line up to an even length carries no
            // pixels; it is written as 0 so that a picture always gives the same bytes.
            if (filled < lineLength) row[filled] = 0;
            ResultCode written = writeLine(s, row, lineLength);
            if (written != RESULT_OK) return written;
            continue;
        }
        // Byte p of every pixel makes plane p; each plane's pad byte stays 0.
        uint8_t* planes[3] = {s.plane, s.plane + s.planeStride, s.plane + 2 * s.planeStride};
        splitPlanes(row, width, planes[0], planes[1], planes[2]);
        for (uint8_t* plane : planes) {
            ResultCode written = writeLine(s, plane, lineLength);
            if (written != RESULT_OK) return written;
        }
    }
    return RESULT_OK;
}

}  // namespace

ResultCode pcxSavePage(SaveRequest* request) {
    const int32_t target = request->targetBitsPerPixel;
    if (target != 1 && target != 4 && target != 8 && target != 24) return RESULT_BAD_BITS_PER_PIXEL;

    SaveState s;
    s.request = request;
    s.prepared = nullptr;
    s.flags = request->flags;
    s.rowBuffer = nullptr;
    s.paletteBlock = nullptr;
    s.encoded = nullptr;
    s.plane = nullptr;
    s.planeStride = 0;
    s.handle = KERNEL_INVALID_HANDLE;

    ResultCode prepared =
        request->prepareBitmap(request->bitmap, &s.prepared, target, &s.flags, &s.rowBuffer, 1,
                               request->callbackArg1, request->callbackArg2, &s.paletteBlock);
    // getRow is handed the request's flags afresh for every row: they change here, before any row.
    request->flags = s.flags;
    if (prepared < 1) return finish(s, prepared);
    if (request->bitmap->bitsPerPixel == 24 && target == 24) request->flags |= SAVE_FLAG_24_TO_24;

    const int32_t lineLength = pcxLineLength(s.prepared->width, target);
    if (!pcxFitsHeader(s.prepared->width, s.prepared->height, lineLength))
        return finish(s, RESULT_BAD_FORMAT);
    s.encoded = static_cast<uint8_t*>(PCX_ALLOC(pcxBlockSize(2, s.prepared->width, 4)));
    if (s.encoded == nullptr) return finish(s, RESULT_OUT_OF_MEMORY);
    if (target == 24) {
        // Never shorter than the line it encodes, whatever bytesPerLine the host gives.
        const int32_t planeSize =
            s.prepared->bytesPerLine > lineLength ? s.prepared->bytesPerLine : lineLength;
        s.planeStride = pcxBlockSize(planeSize, 1);
        const uint64_t planeBytes = pcxBlockSize(planeSize, 3);
        s.plane = static_cast<uint8_t*>(PCX_ALLOC(planeBytes));
        if (s.plane == nullptr) return finish(s, RESULT_OUT_OF_MEMORY);
        kernelFill(s.plane, 0, planeBytes);
    }

    const FileOptions* options = request->options;
    s.plan = planPlacement(request, options);
    s.handle = kernelOpen(request->fileName, s.plan.openMode, KERNEL_PERMISSION_WRITE);
    if (s.handle == KERNEL_INVALID_HANDLE) return finish(s, RESULT_CREATE_FAILED);

    const bool directory = s.plan.placement != Placement::NewFile;
    if (directory) {
        const uint32_t pageFlags = s.plan.addPage ? 0 : options->flags;
        s.plan.directoryPlanned = true;
        ResultCode reserved =
            dcxReserveDirectory(s.handle, options->pageNumber, pageFlags, &s.plan.directory);
        if (reserved != RESULT_OK) return finish(s, reserved);
        // Writing anywhere but the file's end would land on a page.
        if (pcxFileEnd(s.handle) != s.plan.directory.pageOffset) return finish(s, RESULT_SEEK_FAILED);
    }

    bool invertRows = false;
    if (pcxWriteHeader(s.handle, s.prepared, target, &invertRows, s.paletteBlock) != RESULT_OK)
        return finish(s, RESULT_WRITE_FAILED);
    ResultCode rows = writeRows(s, target, lineLength, invertRows);
    if (rows != RESULT_OK) return finish(s, rows);
    if (target == 8) {
        ResultCode trailer = pcxWriteVgaPalette(s.handle, s.paletteBlock);
        if (trailer != RESULT_OK) return finish(s, trailer);
    }
    if (directory) {
        ResultCode named = dcxWriteDirectory(s.handle, &s.plan.directory);
        if (named != RESULT_OK) return finish(s, named);
    }
    return finish(s, RESULT_OK);
}
