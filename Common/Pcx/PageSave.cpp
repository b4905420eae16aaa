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
#include "PcxFormat.h"
#include "PcxMemory.h"
#include "kernel.h"

#if defined(__x86_64__) || defined(__i386__)
#include <tmmintrin.h>
#define PCX_HAVE_SSSE3_PATH 1
#endif

namespace {

constexpr uint32_t PAGE_MODE_FLAGS = PAGE_MODE_REPLACE | PAGE_MODE_INSERT;

enum class Placement {
    NewFile,     // created; the page goes at the start and no directory is kept
    NewDcx,      // created; the update gives the empty file its directory
    ExistingDcx  // opened for update; the page goes at the end and the directory names it
};

struct SaveState {
    SaveRequest* request;
    BitmapDescriptor* prepared;
    uint32_t flags;  // the copy that prepareBitmap and releaseBitmap see
    uint8_t* rowBuffer;
    uint8_t* paletteBlock;
    uint8_t* encoded;
    uint8_t* plane;
    KernelHandle handle;
    DcxDirectoryPlan plan;
};

// Every exit after prepareBitmap releases in one order: the directory window,
// the file, the host's bitmap, the plane buffer, the encoder buffer.
ResultCode finish(SaveState& s, ResultCode result) {
    dcxReleaseDirectory(&s.plan);
    if (s.handle != KERNEL_INVALID_HANDLE) kernelClose(s.handle);
    s.request->releaseBitmap(s.request->bitmap, &s.prepared, &s.flags, &s.rowBuffer, &s.paletteBlock);
    if (s.plane != nullptr) PCX_FREE(s.plane);
    if (s.encoded != nullptr) PCX_FREE(s.encoded);
    return result;
}

// The header stores xMax, yMax and bytesPerLine as signed 16-bit numbers, and
// a page needs at least one column: a bitmap of width 0 (or one too large for
// the header) is refused before anything is opened, rather than written as a
// page that readers take for one of another size.
bool fitsHeader(const BitmapDescriptor* prepared, int32_t lineLength) {
    return prepared->width >= 1 && prepared->width <= 32768 && lineLength <= 32767 && prepared->height >= 0 &&
           prepared->height <= 32768;
}

// Bytes of a row that hold pixels at a target of 1, 4 or 8 bits.
int32_t pixelBytes(int32_t width, int32_t targetDepth) {
    switch (targetDepth) {
        case 1: return (width + 7) / 8;
        case 4: return (width + 1) / 2;
        default: return width;
    }
}

Placement choosePlacement(SaveRequest* request, FileOptions* options) {
    const bool replace = (options->flags & PAGE_MODE_REPLACE) != 0;
    const bool pageMode = options->pageNumber > 1 || (request->flags & SAVE_FLAG_ADD_PAGE) != 0 ||
                          (options->flags & PAGE_MODE_FLAGS) != 0;
    if (!pageMode) return Placement::NewFile;
    if (request->flags & SAVE_FLAG_ADD_PAGE) options->flags &= ~PAGE_MODE_FLAGS;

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
        return pages == 1 && replace ? Placement::NewFile : Placement::ExistingDcx;
    }
    if (pages > 1 || (pages == 1 && !replace)) return Placement::NewDcx;
    return Placement::NewFile;
}

#if defined(PCX_HAVE_SSSE3_PATH)
// Sixteen pixels at a time: the plane's bytes gathered from the three blocks
// of 16 row bytes with one byte shuffle each. Returns the pixels done.
__attribute__((target("ssse3"))) int32_t splitPlaneSsse3(const uint8_t* row, int32_t width, int32_t p,
                                                         uint8_t* plane) {
    // Row byte 3j + p of block b lies at 3j + p - 16b; -1 where it is in another block.
    alignas(16) int8_t select[3][16];
    for (int b = 0; b < 3; ++b)
        for (int j = 0; j < 16; ++j) {
            int at = 3 * j + p - 16 * b;
            select[b][j] = int8_t(at >= 0 && at < 16 ? at : -1);
        }
    const __m128i s0 = _mm_load_si128(reinterpret_cast<const __m128i*>(select[0]));
    const __m128i s1 = _mm_load_si128(reinterpret_cast<const __m128i*>(select[1]));
    const __m128i s2 = _mm_load_si128(reinterpret_cast<const __m128i*>(select[2]));
    int32_t j = 0;
    for (; j + 16 <= width; j += 16) {
        const uint8_t* in = row + 3 * int64_t(j);
        __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16));
        __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 32));
        __m128i bytes = _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(a, s0), _mm_shuffle_epi8(b, s1)),
                                     _mm_shuffle_epi8(c, s2));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(plane + j), bytes);
    }
    return j;
}
#endif

// Byte p of each of the first width pixels of a 24-bit row into plane.
void splitPlane(const uint8_t* row, int32_t width, int32_t p, uint8_t* plane) {
    int32_t j = 0;
#if defined(PCX_HAVE_SSSE3_PATH)
    if (__builtin_cpu_supports("ssse3")) j = splitPlaneSsse3(row, width, p, plane);
#endif
    for (; j < width; ++j) plane[j] = row[3 * j + p];
}

ResultCode writeLine(SaveState& s, const uint8_t* line, int32_t lineLength) {
    uint32_t bytes = pcxEncodeLine(line, s.encoded, lineLength);
    if (kernelWrite(s.handle, s.encoded, bytes) != int32_t(bytes)) return RESULT_WRITE_FAILED;
    return RESULT_OK;
}

ResultCode writeRows(SaveState& s, int32_t target, int32_t lineLength, int32_t invertRows) {
    SaveRequest* request = s.request;
    const BitmapDescriptor* source = request->bitmap;
    const int32_t width = s.prepared->width;
    const int32_t invertBytes = s.prepared->bytesPerLine;
    const int32_t filled = target == 24 ? width : pixelBytes(width, target);

    const bool bottomUp = source->rowOrigin == ROW_ORIGIN_BOTTOM;
    const int32_t height = source->height;
    const int32_t step = bottomUp ? -1 : 1;
    const int32_t stop = bottomUp ? -1 : height;
    for (int32_t index = bottomUp ? height - 1 : 0; index != stop && height > 0; index += step) {
        ResultCode got = request->getRow(request->bitmap, s.prepared, s.rowBuffer, index, 1, request->flags,
                                         request->callbackArg1, request->callbackArg2, s.paletteBlock);
        if (got != RESULT_OK) return got;
        uint8_t* row = s.rowBuffer;
        if (invertRows == 1) {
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
        // Byte p of every pixel makes plane p; the plane buffer's pad byte stays 0.
        for (int32_t p = 0; p < 3; ++p) {
            splitPlane(row, width, p, s.plane);
            ResultCode written = writeLine(s, s.plane, lineLength);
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
    s.handle = KERNEL_INVALID_HANDLE;
    s.plan.window = nullptr;

    ResultCode prepared =
        request->prepareBitmap(request->bitmap, &s.prepared, target, &s.flags, &s.rowBuffer, 1,
                               request->callbackArg1, request->callbackArg2, &s.paletteBlock);
    request->flags = s.flags;
    if (prepared < 1) return finish(s, prepared);
    if (request->bitmap->bitsPerPixel == 24 && target == 24) request->flags |= SAVE_FLAG_24_TO_24;

    const int32_t lineLength = pcxLineLength(s.prepared->width, target);
    if (!fitsHeader(s.prepared, lineLength)) return finish(s, RESULT_BAD_FORMAT);
    s.encoded = static_cast<uint8_t*>(PCX_ALLOC(pcxSize(2, s.prepared->width, 4)));
    if (s.encoded == nullptr) return finish(s, RESULT_OUT_OF_MEMORY);
    if (target == 24) {
        // Never shorter than the line it encodes, whatever bytesPerLine the host gives.
        int32_t planeSize = s.prepared->bytesPerLine > lineLength ? s.prepared->bytesPerLine : lineLength;
        s.plane = static_cast<uint8_t*>(PCX_ALLOC(planeSize));
        if (s.plane == nullptr) return finish(s, RESULT_OUT_OF_MEMORY);
        kernelFill(s.plane, 0, uint64_t(planeSize));
    }

    FileOptions* options = request->options;
    const Placement placement = choosePlacement(request, options);
    if (placement == Placement::ExistingDcx) {
        s.handle = kernelOpen(request->fileName, KERNEL_MODE_UPDATE, KERNEL_PERMISSION_WRITE);
    } else {
        s.handle = kernelOpen(request->fileName, KERNEL_MODE_CREATE, KERNEL_PERMISSION_WRITE);
    }
    if (s.handle == KERNEL_INVALID_HANDLE) return finish(s, RESULT_CREATE_FAILED);

    const bool directory = placement != Placement::NewFile;
    if (directory) {
        ResultCode reserved = dcxReserveDirectory(request, s.handle, options, &s.plan);
        if (reserved != RESULT_OK) return finish(s, reserved);
        // Writing anywhere but the file's end would land on a page.
        if (kernelSeek(s.handle, 0, KERNEL_SEEK_END) != int64_t(s.plan.pageOffset))
            return finish(s, RESULT_SEEK_FAILED);
    }

    int32_t invertRows = 0;
    if (pcxWriteHeader(s.handle, s.prepared, target, &invertRows, s.paletteBlock) != RESULT_OK)
        return finish(s, RESULT_WRITE_FAILED);
    ResultCode rows = writeRows(s, target, lineLength, invertRows);
    if (rows != RESULT_OK) return finish(s, rows);
    if (target == 8) {
        ResultCode trailer = pcxWriteVgaPalette(s.handle, s.paletteBlock);
        if (trailer != RESULT_OK) return finish(s, trailer);
    }
    if (directory) {
        ResultCode named = dcxWriteDirectory(s.handle, &s.plan);
        if (named != RESULT_OK) return finish(s, named);
    }
    return finish(s, RESULT_OK);
}
