// The palette a loaded page gets: grey ramps for version 3, the 256-colour
// trailer for 8-bit pages, the eight fixed colours of three one-bit planes
// at version 4, and the header's colours otherwise. Colours in the file are
// red, green, blue; palette entries are blue, green, red.
#include "Palette.h"

#include "PcxFile.h"

namespace {

int32_t paletteSizeFor(int32_t pageDepth) {
    switch (pageDepth) {
        case 1: return 2;
        case 2: return 4;
        case 3:
        case 4: return 16;
        case 8: return 256;
        default: return 0;
    }
}

void setEntry(PaletteEntry* entry, uint8_t red, uint8_t green, uint8_t blue) {
    entry->blue = blue;
    entry->green = green;
    entry->red = red;
}

void greyRamp(PaletteEntry* palette, int32_t size) {
    for (int32_t i = 0; i < size; ++i) {
        uint8_t level = uint8_t(255 * i / (size - 1));
        setEntry(&palette[i], level, level, level);
    }
}

void copyColours(PaletteEntry* palette, const uint8_t* rgb, int32_t count) {
    for (int32_t i = 0; i < count; ++i) setEntry(&palette[i], rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2]);
}

int32_t componentDistance(uint8_t a, uint8_t b) { return a > b ? a - b : b - a; }

// Two colours this close cannot tell the pixels apart; such a page is shown black and white.
bool tooClose(const uint8_t* c0, const uint8_t* c1) {
    for (int k = 0; k < 3; ++k)
        if (componentDistance(c0[k], c1[k]) > 4) return false;
    return true;
}

uint8_t widenOne(uint8_t component) { return component == 1 ? 255 : component; }

void twoColours(PaletteEntry* palette, const PcxHeader* header) {
    const uint8_t* c0 = header->palette16;
    const uint8_t* c1 = header->palette16 + 3;
    bool colourInfo = header->paletteInfo == 1 || header->paletteInfo == 2;
    if (!colourInfo || tooClose(c0, c1)) {
        setEntry(&palette[0], 0, 0, 0);
        setEntry(&palette[1], 255, 255, 255);
        return;
    }
    setEntry(&palette[0], widenOne(c0[0]), widenOne(c0[1]), widenOne(c0[2]));
    setEntry(&palette[1], widenOne(c1[0]), widenOne(c1[1]), widenOne(c1[2]));
}

// The trailer at the page end - 769: a marker 12 and 256 colours. A missing,
// damaged or cut trailer gives the identity grey ramp; so does a page that
// ends too early in the file to hold one. The page end is the real one, the
// file's end included, however far beyond 4 GiB it lies.
ResultCode trailerColours(KernelHandle handle, int64_t pageEnd, PaletteEntry* palette) {
    bool found = false;
    if (pageEnd < 0) return RESULT_SEEK_FAILED;
    if (pageEnd >= PCX_VGA_PALETTE_SIZE) {
        if (!pcxSeekTo(handle, pageEnd - PCX_VGA_PALETTE_SIZE)) return RESULT_SEEK_FAILED;
        uint8_t marker = 0;
        uint8_t colours[768];
        if (pcxReadExactly(handle, &marker, 1, RESULT_READ_FAILED) == RESULT_OK &&
            marker == PCX_VGA_PALETTE_MARKER &&
            pcxReadExactly(handle, colours, sizeof colours, RESULT_READ_FAILED) == RESULT_OK) {
            copyColours(palette, colours, 256);
            found = true;
        }
    }
    if (!found)
        for (int32_t i = 0; i < 256; ++i) setEntry(&palette[i], uint8_t(i), uint8_t(i), uint8_t(i));
    return RESULT_OK;
}

}  // namespace

ResultCode pcxBuildPalette(KernelHandle handle, const PcxHeader& header, int32_t pageDepth, int64_t pageEnd,
                           PaletteEntry* palette, int32_t* size) {
    *size = paletteSizeFor(pageDepth);
    if (header.version == 3) {
        if (*size > 0) greyRamp(palette, *size);
        return RESULT_OK;
    }
    switch (*size) {
        case 256: return trailerColours(handle, pageEnd, palette);
        case 16:
            if (pageDepth == 3 && header.version == 4) {
                for (int32_t i = 0; i < 8; ++i)
                    setEntry(&palette[i], i & 4 ? 255 : 0, i & 2 ? 255 : 0, i & 1 ? 255 : 0);
            } else {
                copyColours(palette, header.palette16, 16);
            }
            return RESULT_OK;
        case 4: copyColours(palette, header.palette16, 4); return RESULT_OK;
        case 2: twoColours(palette, &header); return RESULT_OK;
        default: return RESULT_OK;
    }
}
