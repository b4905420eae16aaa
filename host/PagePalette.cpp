/*
 * Finds out which colours the filter gives a page and names the place in the file that holds the
 * same ones. pagePalette first gets the colours through deliveredColours, a load into a bitmap
 * without rows, and then reads the page's header and trailer itself to compare. The tests run in a
 * fixed order and the first match gives the name, so moving one changes the name of palettes that
 * fit several places.
 */
#include "PagePalette.h"

#include <cstring>

#include "HostError.h"
#include "PcxStructure.h"
#include "ResultCodes.h"
#include "kernel_control.h"

namespace pcxhost {
namespace {

// A bitmap of no rows: the filter gives it the page's palette and then has
// no row to decode.
ResultCode noRow(uint64_t, BitmapDescriptor*, uint8_t*, uint32_t, int32_t, int32_t, uint64_t) {
    return HOST_CALLBACK_FAILED;
}

std::vector<Rgb> deliveredColours(const FilterLibrary& filter, const std::filesystem::path& file,
                                  int32_t page) {
    BitmapDescriptor bitmap;
    std::memset(&bitmap, 0, sizeof bitmap);
    bitmap.width = 1;
    // No rows, so no pixel buffer is needed; the width, depth and line length still describe a
    // well-formed bitmap, one pixel padded to 4 bytes.
    bitmap.height = 0;
    bitmap.bitsPerPixel = 8;
    bitmap.bytesPerLine = 4;
    bitmap.rowOrigin = ROW_ORIGIN_TOP;
    FileOptions options;
    std::memset(&options, 0, sizeof options);
    options.pageNumber = page;
    LoadRequest request;
    std::memset(&request, 0, sizeof request);
    request.fileName = file.c_str();
    request.bitmap = &bitmap;
    request.rowCallback = &noRow;
    request.readBufferSize = 4096;
    request.options = &options;
    const ResultCode result = filter.load(&request);
    PaletteEntry entries[256];
    const int32_t count = kernelGetPalette(&bitmap, entries, 256);
    // Done before the result is looked at, so that a failed load is forgotten too: the bitmap is a
    // local and its address ends with this call.
    kernelForgetBitmap(&bitmap);
    std::vector<Rgb> colours;
    if (result != RESULT_OK || bitmap.paletteSize <= 0) return colours;
    // Bounded by the entries fetched, the size the filter set and the array; a negative count
    // gives no colours.
    for (int32_t i = 0; i < count && i < bitmap.paletteSize && i < 256; ++i)
        colours.push_back(Rgb{entries[i].red, entries[i].green, entries[i].blue});
    return colours;
}

// The colours as the file holds them, red, green, blue.
bool holds(const std::vector<Rgb>& colours, const uint8_t* rgb) {
    // Colour i takes bytes 3i to 3i + 2, so rgb must hold three bytes for each colour; callers
    // check the number of colours first.
    for (size_t i = 0; i < colours.size(); ++i)
        if (colours[i] != Rgb{rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2]}) return false;
    return true;
}

bool greyRamp(const std::vector<Rgb>& colours) {
    // One colour is no ramp, and the division below needs at least two.
    if (colours.size() < 2) return false;
    for (size_t i = 0; i < colours.size(); ++i) {
        // Evenly spaced from 0 to 255: 4 colours give 0, 85, 170, 255. Black and white alone pass
        // as well.
        const uint8_t level = uint8_t(255 * i / (colours.size() - 1));
        if (colours[i] != Rgb{level, level, level}) return false;
    }
    return true;
}

bool eightFixedColours(const std::vector<Rgb>& colours) {
    if (colours.size() != 16) return false;
    for (size_t i = 0; i < 16; ++i) {
        // Bits 2, 1 and 0 of the index switch red, green and blue: 5 is 255, 0, 255. Entries 8 to
        // 15 must be black.
        const bool fixed = i < 8;
        const Rgb want{uint8_t(fixed && (i & 4) ? 255 : 0), uint8_t(fixed && (i & 2) ? 255 : 0),
                       uint8_t(fixed && (i & 1) ? 255 : 0)};
        if (colours[i] != want) return false;
    }
    return true;
}

}  // namespace

PagePalette pagePalette(const FilterLibrary& filter, const std::filesystem::path& file, int32_t page) {
    PagePalette palette;
    palette.colours = deliveredColours(filter, file, page);
    const std::vector<Rgb>& colours = palette.colours;
    const std::string count = std::to_string(colours.size());
    // Set before the file is read, so the early returns below keep this name, even when the filter
    // did deliver colours.
    palette.kind = "none";
    if (colours.empty()) return palette;

    PcxHeaderFields header;
    uint8_t trailer[768];
    bool trailerThere = false;
    try {
        DcxListing listing;
        PcxFileReader reader(file);
        if (!readDcxListing(reader.handle(), &listing)) return palette;
        const PageExtent extent = pageExtent(listing, page);
        if (!readPcxHeader(reader, extent.offset, &header)) return palette;
        // The trailer is looked for before this page's end, which in a DCX file need not be the
        // file's end.
        trailerThere = readTrailer(reader, extent.end, trailer);
    } catch (const HostError&) {
        return palette;
    }

    // Comes first, so a version 3 page with a ramp gets this name even if a trailer or the header
    // holds the same greys.
    if (header.version == 3 && greyRamp(colours)) {
        palette.kind = "grey ramp (version 3)";
    } else if (colours.size() == 256) {
        // The trailer is tried before the ramp because it may itself hold 256 greys.
        palette.kind = trailerThere && holds(colours, trailer) ? "256-colour trailer"
                       : greyRamp(colours)                     ? "grey ramp (no trailer)"
                                                               : count + " colours";
    } else if (colours.size() <= 16 && holds(colours, header.palette16)) {
        palette.kind = "header (" + count + " colours)";
    } else if (eightFixedColours(colours)) {
        palette.kind = "fixed (8 colours)";
    } else if (colours == std::vector<Rgb>{{0, 0, 0}, {255, 255, 255}}) {
        palette.kind = "fixed (black and white)";
    } else {
        palette.kind = "header (" + count + " colours)";
    }
    return palette;
}

}  // namespace pcxhost
