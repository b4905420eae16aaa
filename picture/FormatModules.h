// The formats on Debian's libraries live in modules of their own, one for
// each library: pcxtiff.so (libtiff), pcxjpeg.so (libjpeg and libexif),
// pcxwebp.so (libwebp), pcxgif.so (giflib) and pcxpdf.so (qpdf, reading only:
// PDF files are written without it). The picture library opens a module when
// a file of its format is first read or written (ModuleLoader.cpp), so that a
// run which meets none of them loads none of these libraries.
//
// A module links the one shared picture library (libpcxpicture) and shows
// nothing but its entry, a table of C functions: plain structs in, plain
// structs and copied bytes out, pixels handed over as the block of memory
// they lie in, every failure an error kind and its sentence in the caller's
// buffer. No exception and no C++ object crosses it; the
// picture library wraps the table back into PageReader and PageWriter on its
// side (ModuleLoader.cpp), the module wraps its format's adapter into the
// table on its side (ModuleEntry.cpp). The table is C: a C program can
// drive a module through this header alone.
#ifndef PCXHOST_FORMAT_MODULES_H
#define PCXHOST_FORMAT_MODULES_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#include <cstring>
#include <string>
#include <vector>

#include "PageFiles.h"
#include "PictureError.h"

extern "C" {
#endif

// Raised whenever a struct or a function of the table changes shape or meaning.
#define PCX_FORMAT_MODULE_INTERFACE 5u

typedef enum PcxModuleFamily {
    PCX_MODULE_TIFF,
    PCX_MODULE_JPEG,
    PCX_MODULE_WEBP,
    PCX_MODULE_GIF,
    PCX_MODULE_PDF
} PcxModuleFamily;

// What a call that returns PCX_MODULE_FAILED fills in.
typedef enum PcxModuleErrorKind {
    PCX_MODULE_BAD_PICTURE,  // the kinds of PictureError, in its order
    PCX_MODULE_PIXEL_LIMIT,
    PCX_MODULE_FILE_FAILED,
    PCX_MODULE_BAD_REQUEST,
    PCX_MODULE_NO_MEMORY,  // an allocation failed
    PCX_MODULE_OTHER,      // any other failure: detail says what
} PcxModuleErrorKind;
enum { PCX_MODULE_OK = 0, PCX_MODULE_FAILED = -1 };

typedef struct PcxModuleError {
    int32_t kind;
    char file[4096];    // the file the sentence is about; empty for none
    char detail[4096];  // the sentence, cut at the buffer's end
} PcxModuleError;

// A picture as the picture library holds it (Picture.h): rows top first,
// pixels by kind (0 indexed, 1 grey, 2 RGB), palette as red, green, blue bytes.
typedef struct PcxModulePicture {
    int32_t width;
    int32_t height;
    int32_t kind;
    int32_t sourceDepth;
    int32_t xDpi;
    int32_t yDpi;
    const uint8_t* pixels;
    size_t pixelBytes;
    // Null where the pixels are lent for the call's duration (a page given
    // to a writer or to the G4 coder). Where a module hands a picture back
    // through a sink, the pixels are the receiver's from then on, whatever
    // the sink returns, and this frees them (pcxPictureFreePixels).
    void (*freePixels)(void* pixels);
    const uint8_t* palette;
    size_t paletteColors;
} PcxModulePicture;

// Frees the pixels of a picture a module handed back; the picture library
// allocates them, so a picture whose freePixels is this one can be taken
// over by a Picture of the library's without a copy.
void pcxPictureFreePixels(void* pixels);

// Where a module hands back what it made: picture takes the pixels (see
// freePixels) and copies the rest, bytes copies what it is given, before
// they return PCX_MODULE_OK, or PCX_MODULE_FAILED when the caller has no
// memory for it.
typedef struct PcxModuleSink {
    void* context;
    int32_t (*picture)(void* context, const PcxModulePicture* picture);
    int32_t (*bytes)(void* context, const uint8_t* data, size_t size);
} PcxModuleSink;

// PageFacts.
typedef struct PcxModuleFacts {
    int32_t width;
    int32_t height;
    int32_t bitsPerPixel;
    int32_t xDpi;
    int32_t yDpi;
    char compression[256];
} PcxModuleFacts;

// G4Page without its data, which goes through a sink or beside it.
typedef struct PcxModuleG4 {
    int32_t width;
    int32_t height;
    int32_t xDpi;
    int32_t yDpi;
    int32_t blackIs1;
} PcxModuleG4;

// WriteOptions.
typedef struct PcxModuleWriteOptions {
    int32_t quality;
    int32_t pngLevel;
} PcxModuleWriteOptions;

typedef struct PcxModuleReader PcxModuleReader;
typedef struct PcxModuleWriter PcxModuleWriter;

// Every function that takes an error returns PCX_MODULE_OK or
// PCX_MODULE_FAILED; pages are numbered from 1; a function the family does
// not have is null.
typedef struct PcxFormatModule {
    uint32_t interface;  // PCX_FORMAT_MODULE_INTERFACE
    uint32_t family;     // PcxModuleFamily
    // The project version the module was built with, against the same
    // picture library as the caller's.
    const char* version;

    // format: the FileFormat the reader reports.
    int32_t (*openReader)(const char* file, uint64_t maxPixels, PcxModuleReader** reader, int32_t* format,
                          PcxModuleError* error);
    void (*closeReader)(PcxModuleReader* reader);
    int32_t (*pageCount)(PcxModuleReader* reader, int32_t* count, PcxModuleError* error);
    int32_t (*describe)(PcxModuleReader* reader, int32_t page, PcxModuleFacts* facts, PcxModuleError* error);
    int32_t (*read)(PcxModuleReader* reader, int32_t page, const PcxModuleSink* sink, PcxModuleError* error);
    // The page's JPEG bytes through sink->bytes, none when it has none.
    int32_t (*jpegData)(PcxModuleReader* reader, int32_t page, const PcxModuleSink* sink,
                        PcxModuleError* error);
    // The page's G4 data through sink->bytes (none when it has none), its facts in g4.
    int32_t (*g4Data)(PcxModuleReader* reader, int32_t page, PcxModuleG4* g4, const PcxModuleSink* sink,
                      PcxModuleError* error);

    // Null where the format is written without the module (PDF).
    int32_t (*openWriter)(const char* file, const PcxModuleWriteOptions* options, PcxModuleWriter** writer,
                          int32_t* multiPage, PcxModuleError* error);
    void (*closeWriter)(PcxModuleWriter* writer);
    int32_t (*add)(PcxModuleWriter* writer, const PcxModulePicture* page, PcxModuleError* error);
    // taken: whether the format kept the data unchanged.
    int32_t (*addJpeg)(PcxModuleWriter* writer, const uint8_t* data, size_t size,
                       const PcxModulePicture* facts, int32_t* taken, PcxModuleError* error);
    int32_t (*addG4)(PcxModuleWriter* writer, const uint8_t* data, size_t size, const PcxModuleG4* g4,
                     int32_t* taken, PcxModuleError* error);
    int32_t (*finish)(PcxModuleWriter* writer, PcxModuleError* error);

    // TIFF: CCITT G4 data of bilevel pictures, both ways.
    int32_t (*encodeG4)(const PcxModulePicture* picture, const PcxModuleSink* sink, PcxModuleError* error);
    int32_t (*decodeG4)(const char* name, const uint8_t* data, size_t size, int32_t width, int32_t height,
                        int32_t blackIs1, const PcxModuleSink* sink, PcxModuleError* error);
    // JPEG: the pixels of JPEG bytes in memory.
    int32_t (*decodeJpeg)(const char* name, const uint8_t* data, size_t size, uint64_t maxPixels,
                          const PcxModuleSink* sink, PcxModuleError* error);
} PcxFormatModule;

// Every module's one export, by this name.
#define PCX_FORMAT_MODULE_ENTRY "pcxFormatModule"
typedef const PcxFormatModule* (*PcxFormatModuleEntry)(void);

#ifdef __cplusplus
}  // extern "C"

// What both sides make of the plain structs: pictures lent, handed over
// and taken over.
namespace pcxhost::detail {

static_assert(int(PictureError::BadPicture) == PCX_MODULE_BAD_PICTURE &&
              int(PictureError::PixelLimit) == PCX_MODULE_PIXEL_LIMIT &&
              int(PictureError::FileFailed) == PCX_MODULE_FILE_FAILED &&
              int(PictureError::BadRequest) == PCX_MODULE_BAD_REQUEST);
static_assert(int(PixelKind::Indexed) == 0 && int(PixelKind::Grey) == 1 && int(PixelKind::Rgb) == 2);
static_assert(sizeof(Rgb) == 3, "a palette is handed over as its bytes");

// A view of the picture, its pixels lent: valid while it lives unchanged.
inline PcxModulePicture viewOf(const Picture& picture) {
    return {picture.width,
            picture.height,
            int32_t(picture.kind),
            picture.sourceDepth,
            picture.xDpi,
            picture.yDpi,
            picture.pixels.data(),
            picture.pixels.size(),
            nullptr,
            reinterpret_cast<const uint8_t*>(picture.palette.data()),
            picture.palette.size()};
}

// A view of the picture that hands its pixels over (the picture keeps the
// rest, which the view points to).
inline PcxModulePicture handOver(Picture& picture) {
    PcxModulePicture view = viewOf(picture);
    view.freePixels = &pcxPictureFreePixels;
    picture.pixels.release();
    return view;
}

// The picture a view shows, its pixels taken over where they were handed
// over by this library's allocation, else copied (and the handed-over block
// freed); the palette copied. The pixels are taken even when the copy of
// the rest fails.
inline void takePicture(Picture& picture, const PcxModulePicture& view) {
    PixelBuffer pixels;
    if (view.freePixels == &pcxPictureFreePixels) {
        pixels.adopt(const_cast<uint8_t*>(view.pixels), view.pixelBytes);
    } else {
        struct Release {
            const PcxModulePicture& view;
            ~Release() {
                if (view.freePixels != nullptr) view.freePixels(const_cast<uint8_t*>(view.pixels));
            }
        } release{view};
        pixels.assign(view.pixels, view.pixels + view.pixelBytes);
    }
    const auto* colors = reinterpret_cast<const Rgb*>(view.palette);
    picture.palette.assign(colors, colors + view.paletteColors);
    picture.pixels = std::move(pixels);
    picture.width = view.width;
    picture.height = view.height;
    picture.kind = PixelKind(view.kind);
    picture.sourceDepth = view.sourceDepth;
    picture.xDpi = view.xDpi;
    picture.yDpi = view.yDpi;
}

// A picture whose pixels are borrowed from a view lent for a call: handed
// on as const only, and given back (never freed) when it goes.
class LentPicture {
   public:
    explicit LentPicture(const PcxModulePicture& view) {
        const auto* colors = reinterpret_cast<const Rgb*>(view.palette);
        picture_.palette.assign(colors, colors + view.paletteColors);
        picture_.width = view.width;
        picture_.height = view.height;
        picture_.kind = PixelKind(view.kind);
        picture_.sourceDepth = view.sourceDepth;
        picture_.xDpi = view.xDpi;
        picture_.yDpi = view.yDpi;
        picture_.pixels.adopt(const_cast<uint8_t*>(view.pixels), view.pixelBytes);
    }
    ~LentPicture() { picture_.pixels.release(); }
    LentPicture(const LentPicture&) = delete;
    LentPicture& operator=(const LentPicture&) = delete;
    const Picture& picture() const { return picture_; }

   private:
    Picture picture_;
};

// The string into a buffer of its size, cut to fit.
inline void copyInto(char* buffer, size_t size, const std::string& text) {
    const size_t length = text.size() < size ? text.size() : size - 1;
    std::memcpy(buffer, text.data(), length);
    buffer[length] = '\0';
}

}  // namespace pcxhost::detail
#endif  // __cplusplus

#endif  // PCXHOST_FORMAT_MODULES_H
