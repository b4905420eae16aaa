// The palette a loaded page gets: grey ramps for version 3, the 256-colour
// trailer for 8-bit pages, the eight fixed colours of three one-bit planes
// at version 4, and the header's colours otherwise. Colours in the file are
// red, green, blue; palette entries are blue, green, red.
#include "Palette.h"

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
// ends too early in the file to hold one.
int32_t trailerColours(KernelHandle handle, uint32_t pageOffset, uint32_t pageEnd, PaletteEntry* palette) {
    bool found = false;
    if (pageEnd >= uint32_t(PCX_VGA_PALETTE_SIZE)) {
        // A page that runs to the end of a file of 4 GiB or more finds its
        // trailer from the file's end.
        const bool fromEnd = pageEnd == 0xFFFFFFFFu;
        const int64_t at = fromEnd ? -int64_t(PCX_VGA_PALETTE_SIZE) : int64_t(pageEnd) - PCX_VGA_PALETTE_SIZE;
        if (kernelSeek(handle, at, fromEnd ? KERNEL_SEEK_END : KERNEL_SEEK_SET) == -1)
            return RESULT_SEEK_FAILED;
        uint8_t marker = 0;
        uint8_t colours[768];
        if (kernelRead(handle, &marker, 1) == 1 && marker == PCX_VGA_PALETTE_MARKER &&
            kernelRead(handle, colours, sizeof colours) == int32_t(sizeof colours)) {
            copyColours(palette, colours, 256);
            found = true;
        }
        kernelSeek(handle, int64_t(int32_t(pageOffset)) + PCX_HEADER_SIZE, KERNEL_SEEK_SET);
    }
    if (!found)
        for (int32_t i = 0; i < 256; ++i) setEntry(&palette[i], uint8_t(i), uint8_t(i), uint8_t(i));
    return 256;
}

}  // namespace

int32_t pcxBuildPalette(KernelHandle handle, const PcxHeader* header, int32_t pageDepth, uint32_t pageOffset,
                        uint32_t pageEnd, PaletteEntry* palette) {
    int32_t size = paletteSizeFor(pageDepth);
    if (header->version == 3) {
        if (size > 0) greyRamp(palette, size);
        return size;
    }
    switch (size) {
        case 256: return trailerColours(handle, pageOffset, pageEnd, palette);
        case 16:
            if (pageDepth == 3 && header->version == 4) {
                for (int32_t i = 0; i < 8; ++i)
                    setEntry(&palette[i], i & 4 ? 255 : 0, i & 2 ? 255 : 0, i & 1 ? 255 : 0);
            } else {
                copyColours(palette, header->palette16, 16);
            }
            return size;
        case 4: copyColours(palette, header->palette16, 4); return size;
        case 2: twoColours(palette, header); return size;
        default: return size;
    }
}
