// Picture files of every format beside PCX and DCX, page by page: a reader
// that tells the page count and hands out one page at a time (TIFF
// directories, GIF and WebP frames; one page for the others), a writer that
// takes pages one after another (TIFF, GIF and PDF hold many). Formats.h
// holds the formats themselves and how a file's first bytes tell them.
#ifndef PCXHOST_PAGE_FILES_H
#define PCXHOST_PAGE_FILES_H

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ImageFiles.h"
#include "Picture.h"

namespace pcxhost {

// What a file tells of one page before it is decoded.
struct PageFacts {
    int32_t width = 0;
    int32_t height = 0;
    int32_t bitsPerPixel = 0;  // as stored: 1 for a fax page, 8 for palette or grey, 24 for colour
    int32_t xDpi = 0;          // 0 when the file gives no resolution
    int32_t yDpi = 0;
    std::string compression;  // "CCITT G4", "Deflate", "JPEG", ...
};

// A bilevel page as CCITT Group 4 data in one block, the first bit of each
// byte first: what a PDF's CCITTFaxDecode filter takes with K -1.
struct G4Page {
    std::vector<uint8_t> data;  // empty when the page is not held so
    int32_t width = 0;
    int32_t height = 0;
    int32_t xDpi = 0;  // 0 when the file gives no resolution
    int32_t yDpi = 0;
    // The runs coded black are the page's white (a min-is-black fax page).
    bool blackIs1 = false;
};

class PageReader {
   public:
    virtual ~PageReader() = default;
    virtual FileFormat format() const = 0;
    virtual int32_t pageCount() const = 0;
    // Pages are numbered from 1.
    virtual PageFacts describe(int32_t page) = 0;
    virtual Picture read(int32_t page) = 0;
    // The page's own JPEG bytes when a PDF can hold them unchanged (baseline
    // or progressive grey or colour, upright); empty otherwise.
    virtual std::vector<uint8_t> jpegData(int32_t) { return {}; }
    // The page's own G4 data when a PDF can hold it unchanged (a TIFF page of
    // one bit per pixel coded G4 in one strip or tile, upright); empty data
    // otherwise, and for data the file does not hold whole.
    virtual G4Page g4Data(int32_t) { return {}; }
};

// A reader for a file of any format that canRead and that is not PCX or DCX,
// told by its content. Throws PictureError for a file that is no readable
// picture, naming the formats read; so do the readers and writers.
std::unique_ptr<PageReader> openPageReader(const std::filesystem::path& file, uint64_t maxPixels);

// The picture of a BMP, PNG or PNM file as rows read as they are asked for
// (see openPictureRows), so that memory does not grow with the picture.
std::unique_ptr<PictureRows> openPageRows(const std::filesystem::path& file, uint64_t maxPixels);

struct WriteOptions {
    // JPEG quality, 1..100; for WebP, a quality of 0 writes it lossless.
    int32_t quality = 0;
    ImageWriteOptions image;  // PNG
};

class PageWriter {
   public:
    virtual ~PageWriter() = default;
    // False for the formats that hold one picture only.
    virtual bool multiPage() const = 0;
    virtual void add(const Picture& page) = 0;
    // A page given as the bytes of a JPEG file (see PageReader::jpegData) with
    // its size and resolution in facts; false when the format cannot keep them
    // unchanged, and the caller then adds the decoded picture instead.
    virtual bool addJpeg(const std::vector<uint8_t>&, const Picture&) { return false; }
    // A page given as G4 data (see PageReader::g4Data); false when the format
    // cannot keep it unchanged, and the caller then adds the decoded picture.
    virtual bool addG4(G4Page) { return false; }
    // Completes the file; nothing that failed before may be taken as written.
    virtual void finish() = 0;
};

// A writer of any format that canWrite other than PCX and DCX: PNG, PNM,
// TIFF (1-bit pages as CCITT G4, others Deflate), JPEG, WebP, GIF (a frame per
// page), BMP, PDF (1-bit pages as CCITT G4, palette and grey pages Flate,
// JPEG and G4 pages unchanged; each page sized from its resolution).
std::unique_ptr<PageWriter> openPageWriter(const std::filesystem::path& file, FileFormat format,
                                           const WriteOptions& options = {});

// The picture at a PCX depth of 1, 4, 8 (indexed) or 24 bits (RGB), with its
// resolution; depth 0 gives it back unchanged (a picture moved in is not copied).
Picture reduceDepth(Picture picture, int32_t depth, bool dither);

}  // namespace pcxhost

#endif  // PCXHOST_PAGE_FILES_H
