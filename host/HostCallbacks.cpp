// The host's bitmaps and the callbacks the filter calls while it loads and
// saves a page.
#include "HostInternal.h"

namespace pcxhost::detail {

// The static is built on first use, thread-safely, so bitmaps on several threads can register at
// once. The reference comes unlocked: callers take its lock before they touch live.
BitmapRegistry& registry() {
    static BitmapRegistry instance;
    return instance;
}

namespace {

std::vector<Rgb> toRgbPalette(const std::vector<PaletteEntry>& entries) {
    std::vector<Rgb> palette;
    for (const PaletteEntry& e : entries) palette.push_back(Rgb{e.red, e.green, e.blue});
    return palette;
}

// Stands in for a palette when the bitmap has none. Index i is spread evenly over 0 to 255: at 1
// bit 0 and 255, at 4 bits steps of 17 (index 5 gives 85), at 8 bits v equals i. The depth must be
// at least 1, since n - 1 divides.
std::vector<Rgb> greyRamp(int32_t bitsPerPixel) {
    std::vector<Rgb> ramp;
    const int n = 1 << bitsPerPixel;
    for (int i = 0; i < n; ++i) {
        uint8_t v = uint8_t(255 * i / (n - 1));
        ramp.push_back(Rgb{v, v, v});
    }
    return ramp;
}

}  // namespace

ResultCode onRow(uint64_t hostLoadContext, BitmapDescriptor*, uint8_t* row, uint32_t flags, int32_t rowIndex,
                 int32_t rowCount, uint64_t) {
    auto* context = reinterpret_cast<LoadContext*>(hostLoadContext);
    try {
        // The sink must get begin, with the finished layout, before its first row, since a sink
        // may size its storage from it. At 24 bits the palette stays empty.
        if (flags & ROW_FLAG_FIRST) {
            // The filter has handed the bitmap its palette by now.
            context->layout.width = context->page->width;
            context->layout.bitsPerPixel = context->page->bitsPerPixel;
            if (context->layout.bitsPerPixel <= 8) {
                context->layout.palette = toRgbPalette(context->bitmap->kernelPalette());
                if (context->layout.palette.empty())
                    context->layout.palette = greyRamp(context->layout.bitsPerPixel);
            }
            context->sink->begin(*context->page, context->layout);
        }
        if (context->raw != nullptr) {
            // The filter would decode the rows as run-length data: once it has
            // given the bitmap its palette, the host reads them as they are.
            for (int32_t y = 0; y < context->page->height; ++y) {
                context->sink->row(y, context->raw->next());
                ++context->nextRow;
                if (context->options->onRows)
                    context->options->onRows(int64_t(context->nextRow) * context->page->width,
                                             int64_t(context->page->height) * context->page->width);
            }
            return HOST_CALLBACK_FAILED;  // stops the filter; its rows are not needed
        }
        // The sink gets rows from 0 upward without gaps, one per call. nextRow holds the row due,
        // so a repeated, skipped or grouped delivery throws here and ends the load through the
        // catch below.
        if (rowIndex != context->nextRow || rowCount != 1)
            throw HostError(HOST_CALLBACK_FAILED, {}, 0,
                            "the filter delivered row " + std::to_string(rowIndex) + " where row " +
                                std::to_string(context->nextRow) + " was due.");
        // Just the first row that meets the end is recorded: 0 means none yet, hence the count
        // from 1 (rowIndex 119 is kept as 120).
        if (context->watchDataEnd && context->dataEndRow == 0) {
            // A read that found the file at its end: this row wanted data the file lacks.
            KernelReadEnd readEnd;
            kernelGetReadEnd(&readEnd);
            if (readEnd.emptyReads > 0) context->dataEndRow = rowIndex + 1;
        }
        context->sink->row(rowIndex, row);
        ++context->nextRow;
        if (context->options->onRows)
            context->options->onRows(int64_t(context->nextRow) * context->page->width,
                                     int64_t(context->page->height) * context->page->width);
        return RESULT_OK;
    } catch (...) {
        // No exception may unwind through the filter's own frames, so it is kept in the context
        // and the filter sees just a failing code. The raw path above returns the same code but
        // leaves error null, which tells the two apart.
        context->error = std::current_exception();
        return HOST_CALLBACK_FAILED;
    }
}

thread_local SaveContext* currentSave = nullptr;

namespace {
constexpr size_t PALETTE_BLOCK_OFFSET = 8;
}  // namespace

ResultCode onDescribeFile(const PcxPathChar* fileName, FileInfo* info, int32_t, int32_t, uint64_t) {
    SaveContext* context = currentSave;
    if (context == nullptr) return HOST_CALLBACK_FAILED;
    KernelHandle handle = kernelOpen(fileName, KERNEL_MODE_READ, KERNEL_PERMISSION_READ);
    if (handle == KERNEL_INVALID_HANDLE) return RESULT_OPEN_FAILED;
    FileOptions options;
    std::memset(&options, 0, sizeof options);
    options.pageNumber = 1;
    InfoRequest request;
    std::memset(&request, 0, sizeof request);
    request.fileHandle = handle;
    request.info = info;
    request.options = &options;
    ResultCode result = context->filter->info(&request);
    // A DCX file whose page 1 cannot be described is still one: told so, the
    // filter keeps its directory instead of creating the file anew.
    DcxListing listing;
    // The listing is tried only after info has failed, and through the same handle, so the close
    // has to come after it. A directory of 3 offsets reports 3 pages.
    if (result != RESULT_OK && readDcxListing(handle, &listing) && listing.dcx) {
        info->format = FILE_FORMAT_PCX;
        info->pageCount = int32_t(listing.offsets.size());
        result = RESULT_OK;
    }
    kernelClose(handle);
    return result;
}

// The descriptor, row buffer and palette block handed back are members of the SaveContext. The
// filter borrows them until onReleaseBitmap, so the context must outlive the filter's use of them.
ResultCode onPrepareBitmap(BitmapDescriptor*, BitmapDescriptor** prepared, int32_t target, uint32_t*,
                           uint8_t** rowBuffer, int32_t, uint64_t callbackArg1, uint64_t,
                           uint8_t** paletteBlock) {
    auto* context = reinterpret_cast<SaveContext*>(callbackArg1);
    try {
        const SaveSource& source = *context->source;
        context->rows = source.rows(target);
        HostBitmap& bitmap = context->prepared;
        // No pixel storage: the filter gets the pixels row by row through onGetRow.
        bitmap.shape(source.width, source.height, target, false);
        bitmap.descriptor.xResolution = source.xDpi;
        bitmap.descriptor.yResolution = source.yDpi;
        const std::vector<Rgb>& palette = context->rows->palette();
        bitmap.descriptor.paletteSize = int32_t(palette.size());

        // Room for the stored row, for the even line the filter encodes, and
        // for three bytes a pixel; the bytes past the pixels stay zero.
        size_t even = (RowLayout{source.width, target, {}}.packedBytes() + 1) & ~size_t(1);
        size_t bytes = std::max({size_t(bitmap.descriptor.bytesPerLine), even, size_t(source.width) * 3}) + 8;
        context->rowBuffer.assign(bytes, 0);

        context->paletteBlock.assign(PALETTE_BLOCK_OFFSET + 256 * sizeof(PaletteEntry), 0);
        auto* entries = reinterpret_cast<PaletteEntry*>(context->paletteBlock.data() + PALETTE_BLOCK_OFFSET);
        // Entries past the palette stay zero, and colours past the 256th are left out, as the
        // block has room for no more.
        for (size_t i = 0; i < palette.size() && i < 256; ++i)
            entries[i] = PaletteEntry{palette[i].b, palette[i].g, palette[i].r, 0};

        *prepared = &bitmap.descriptor;
        *rowBuffer = context->rowBuffer.data();
        *paletteBlock = context->paletteBlock.data();
        return RESULT_OK;
    } catch (...) {
        context->error = std::current_exception();
        return HOST_CALLBACK_FAILED;
    }
}

ResultCode onGetRow(BitmapDescriptor*, BitmapDescriptor*, uint8_t* rowBuffer, int32_t rowIndex, int32_t,
                    uint32_t, uint64_t callbackArg1, uint64_t, uint8_t*) {
    auto* context = reinterpret_cast<SaveContext*>(callbackArg1);
    try {
        // rows is null before onPrepareBitmap and after onReleaseBitmap. The buffer is compared
        // because the size was worked out for this one; a row copied into another could overrun
        // it.
        if (rowIndex < 0 || rowIndex >= context->source->height || !context->rows ||
            rowBuffer != context->rowBuffer.data())
            throw HostError(
                HOST_CALLBACK_FAILED, {}, 0,
                "the filter asked for row " + std::to_string(rowIndex) + ", which the picture lacks.");
        context->rows->row(rowIndex, rowBuffer);
        if (context->options->onRows) {
            const int64_t width = context->source->width;
            context->options->onRows((int64_t(rowIndex) + 1) * width,
                                     int64_t(context->source->height) * width);
        }
        return RESULT_OK;
    } catch (...) {
        context->error = std::current_exception();
        return HOST_CALLBACK_FAILED;
    }
}

ResultCode onReleaseBitmap(BitmapDescriptor*, BitmapDescriptor** prepared, uint32_t*, uint8_t** rowBuffer,
                           uint8_t** paletteBlock) {
    SaveContext* context = currentSave;
    if (context != nullptr) {
        ++context->releaseCalls;
        context->rows.reset();
        context->rowBuffer = {};
        context->paletteBlock = {};
    }
    // The filter's pointers are cleared even with no save in progress, so that none is left
    // pointing into the emptied buffers.
    if (prepared != nullptr) *prepared = nullptr;
    if (rowBuffer != nullptr) *rowBuffer = nullptr;
    if (paletteBlock != nullptr) *paletteBlock = nullptr;
    return RESULT_OK;
}

}  // namespace pcxhost::detail
