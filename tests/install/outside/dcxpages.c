// A C host of the installed filter, built outside the project with
// pkg-config: describes and loads every page of a PCX or DCX file through
// fltInfo and fltLoad, with the kernel stand-in for files and memory.
// Prints one line per page: its description and a checksum of its rows.
#include <kernel_control.h>
#include <pcxflt.h>
#include <stdio.h>
#include <string.h>

// main describes page 1 to learn the page count, then describes and loads each page in turn, the
// load reopening the file by name while the handle serves the descriptions. onRow reaches the
// page's Rows through the integer context and adds each row to the count and hash printed
// afterwards. The first result other than RESULT_OK ends the loop, and it is reported after the
// handle is closed.
typedef struct Rows {
    size_t rowBytes;
    int32_t delivered;
    uint64_t checksum;
} Rows;

// FNV-1a over every row, as the filter delivers it.
static ResultCode onRow(uint64_t context, BitmapDescriptor* bitmap, uint8_t* row, uint32_t flags,
                        int32_t rowIndex, int32_t rowCount, uint64_t data) {
    (void)bitmap, (void)flags, (void)data;
    Rows* rows = (Rows*)(uintptr_t)context;
    // Rows must come singly and in order from 0, since the hash depends on byte order; a skipped,
    // repeated or grouped row is answered with -1.
    if (rowIndex != rows->delivered || rowCount != 1) return -1;
    for (size_t i = 0; i < rows->rowBytes; ++i) rows->checksum = (rows->checksum ^ row[i]) * 1099511628211u;
    ++rows->delivered;
    return RESULT_OK;
}

static int describe(KernelHandle file, int32_t page, FileInfo* info) {
    FileOptions options;
    memset(&options, 0, sizeof options);
    options.pageNumber = page;
    memset(info, 0, sizeof *info);
    // The size goes in after the memset, which would otherwise wipe it.
    info->structSize = FILE_INFO_SIZE;
    InfoRequest request;
    memset(&request, 0, sizeof request);
    request.fileHandle = file;
    request.info = info;
    request.options = &options;
    return fltInfo(&request);
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: dcxpages FILE\n");
        return 2;
    }
    KernelHandle file = kernelOpen(argv[1], KERNEL_MODE_READ, KERNEL_PERMISSION_READ);
    if (file == KERNEL_INVALID_HANDLE) {
        fprintf(stderr, "dcxpages: %s cannot be opened\n", argv[1]);
        return 1;
    }
    FileInfo info;
    ResultCode result = describe(file, 1, &info);
    // A failed first description leaves 0 pages and skips the loop, so its result reaches the
    // report below unchanged.
    int32_t pages = result == RESULT_OK ? info.pageCount : 0;
    for (int32_t page = 1; result == RESULT_OK && page <= pages; ++page) {
        result = describe(file, page, &info);
        if (result != RESULT_OK) break;

        BitmapDescriptor bitmap;
        memset(&bitmap, 0, sizeof bitmap);
        bitmap.width = info.width;
        bitmap.height = info.height;
        bitmap.bitsPerPixel = info.bitsPerPixel;
        // Lines are padded to whole 32-bit units: 45 pixels of 1 bit give (45 + 31) / 32 = 2
        // units, or 8 bytes. The product is taken in 64 bits so that a large width cannot overflow
        // it.
        bitmap.bytesPerLine = (int32_t)(((int64_t)info.width * info.bitsPerPixel + 31) / 32 * 4);
        bitmap.rowOrigin = ROW_ORIGIN_TOP;
        // The hash covers a row without its padding: 45 pixels of 1 bit are (45 + 7) / 8 = 6 bytes
        // of the 8-byte line.
        Rows rows = {((size_t)info.width * (size_t)info.bitsPerPixel + 7) / 8, 0, 14695981039346656037u};
        FileOptions options;
        memset(&options, 0, sizeof options);
        options.pageNumber = page;
        LoadRequest request;
        memset(&request, 0, sizeof request);
        request.fileName = argv[1];
        request.bitmap = &bitmap;
        request.rowCallback = onRow;
        request.readBufferSize = 65536;
        // The callback gets this address back as its context, so rows has to stay in scope until
        // fltLoad returns.
        request.hostLoadContext = (uint64_t)(uintptr_t)&rows;
        request.options = &options;
        result = fltLoad(&request);
        if (result != RESULT_OK) break;
        printf("page %d of %d: %d x %d, %d bits, %d x %d dpi, %d rows, checksum %016llx\n", page, pages,
               info.width, info.height, info.bitsPerPixel, info.xResolution, info.yResolution, rows.delivered,
               (unsigned long long)rows.checksum);
    }
    kernelClose(file);
    if (result != RESULT_OK) {
        fprintf(stderr, "dcxpages: %s: result %d\n", argv[1], result);
        return 1;
    }
    if (kernelLiveBlockCount() != 0) {
        fprintf(stderr, "dcxpages: %llu kernel blocks left allocated\n",
                (unsigned long long)kernelLiveBlockCount());
        return 1;
    }
    return 0;
}
