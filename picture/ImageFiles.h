// Picture files, told apart by format: PNG (PngFiles.cpp through libpng, or
// PngFiles_zlib.cpp on zlib) and PNM (PBM, PGM, PPM, PAM; PnmFiles.cpp).
// Whole pictures in, and rows out as they arrive, so that writing a page
// needs memory for one row only. Failures throw PictureError.
#ifndef PCXHOST_IMAGE_FILES_H
#define PCXHOST_IMAGE_FILES_H

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "Formats.h"
#include "Picture.h"
#include "RowSink.h"

namespace pcxhost {

// A PNG or PNM picture (told by its first bytes, whatever its name). Alpha is
// composited over white, 16-bit samples are scaled to 8 bits, palettes are kept.
Picture readPicture(const std::filesystem::path& file, uint64_t maxPixels);

// The same picture as rows: a PNM file, or a PNG file that is not
// interlaced, is read a row at a time (a second time when the rows are asked
// for again), so that memory does not grow with the picture; a file that
// cannot be read twice (a pipe) is first copied to a temporary file. An
// interlaced PNG picture is read whole (and every PNG picture in builds
// without libpng).
std::unique_ptr<PictureRows> openPictureRows(const std::filesystem::path& file, uint64_t maxPixels);

// How pictures are written.
struct ImageWriteOptions {
    // PNG compression: 0 (none) to 9 (smallest, slowest); -1 chooses by the
    // picture (level 6 for palette and grey rows, runs alone for noisy ones).
    int32_t pngLevel = -1;
};

// A sink that writes the rows it receives into an image file of the given
// format (PNG or PNM), choosing the kind of image from the page's layout:
// grey palettes as grey, other palettes as palette PNGs, 24 bits as RGB.
// PGM and PBM take the luma of colours (PBM with a threshold at 128).
std::unique_ptr<RowSink> makeImageWriter(const std::filesystem::path& file, FileFormat format,
                                         const ImageWriteOptions& options = {});

// Feeds a whole picture into a sink: as it is (depth 0; indexed and grey
// pictures as 8-bit rows, colour as 24-bit rows) or converted to a PCX
// depth of 1, 4, 8 or 24 bits.
void feedPicture(const Picture& picture, RowSink& sink, int32_t depth = 0, bool dither = false);

// The same for a picture read as rows, at its own depth, each row read
// once: memory holds a row, whatever the picture's size.
void feedRows(PictureRows& rows, RowSink& sink);

// Writes a picture into a PNG or PNM file.
void writePicture(const std::filesystem::path& file, FileFormat format, const Picture& picture,
                  int32_t depth = 0, bool dither = false, const ImageWriteOptions& options = {});

}  // namespace pcxhost

#endif  // PCXHOST_IMAGE_FILES_H
