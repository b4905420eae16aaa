// The header and the 256-colour trailer of a page being saved. Both are built
// in local storage and written at the file's current position.
#include "HeaderWrite.h"

#include <cstring>

#include "PcxFile.h"
#include "PcxFormat.h"

namespace {

// The palette block's entries (blue, green, red, reserved) begin 8 bytes in.
constexpr int32_t PALETTE_ENTRIES_OFFSET = 8;

// Red, green, blue of palette entry index into triplet.
void copyColour(const uint8_t* paletteBlock, int32_t index, uint8_t* triplet) {
    const uint8_t* entry = paletteBlock + PALETTE_ENTRIES_OFFSET + 4 * index;
    triplet[0] = entry[2];
    triplet[1] = entry[1];
    triplet[2] = entry[0];
}

bool isColour(const uint8_t* triplet, uint8_t level) {
    return triplet[0] == level && triplet[1] == level && triplet[2] == level;
}

}  // namespace

ResultCode pcxWriteHeader(KernelHandle handle, const BitmapDescriptor* prepared, int32_t targetDepth,
                          bool* invertRows, const uint8_t* paletteBlock) {
    PcxHeader header;
    std::memset(&header, 0, sizeof header);
    header.manufacturer = PCX_MANUFACTURER;
    header.version = PCX_VERSION_WRITTEN;
    header.encoding = PCX_ENCODING_RLE;
    header.bitsPerPlane = uint8_t(targetDepth == 24 ? 8 : targetDepth);
    header.xMax = int16_t(prepared->width - 1);
    header.yMax = int16_t(prepared->height - 1);
    header.hDpi = int16_t(prepared->xResolution);
    header.vDpi = int16_t(prepared->yResolution);
    header.planes = uint8_t(targetDepth == 24 ? 3 : 1);
    header.bytesPerLine = int16_t(pcxLineLength(prepared->width, targetDepth));
    header.paletteInfo = 1;

    *invertRows = false;
    if (prepared->bitsPerPixel == 1 || targetDepth == 1) {
        copyColour(paletteBlock, 0, header.palette16);
        copyColour(paletteBlock, 1, header.palette16 + 3);
        // White then black is stored as black then white with every bit
        // flipped, so each pixel keeps its colour.
        if (isColour(header.palette16, 255) && isColour(header.palette16 + 3, 0)) {
            std::memset(header.palette16, 0, 3);
            std::memset(header.palette16 + 3, 255, 3);
            *invertRows = true;
        }
    } else if (targetDepth == 4) {
        for (int32_t i = 0; i < 16; ++i) {
            if (prepared->bitsPerPixel == 8) {
                std::memset(header.palette16 + 3 * i, 17 * i, 3);
            } else {
                copyColour(paletteBlock, i, header.palette16 + 3 * i);
            }
        }
    }

    return pcxWriteAll(handle, &header, PCX_HEADER_SIZE);
}

ResultCode pcxWriteVgaPalette(KernelHandle handle, const uint8_t* paletteBlock) {
    const uint8_t marker = PCX_VGA_PALETTE_MARKER;
    if (pcxWriteAll(handle, &marker, 1) != RESULT_OK) return RESULT_WRITE_FAILED;
    uint8_t colours[768];
    for (int32_t i = 0; i < 256; ++i) copyColour(paletteBlock, i, colours + 3 * i);
    return pcxWriteAll(handle, colours, sizeof colours);
}
