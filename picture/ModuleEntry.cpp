// The export of a format module: the adapter it is built around, named by
// PCXPICTURE_MODULE_TIFF, _JPEG, _WEBP, _GIF or _PDF, behind the table of C
// functions of FormatModules.h. Whatever the adapter throws is caught here
// and handed back as an error kind and its sentence.
#include <new>
#include <stdexcept>

#include "FormatModules.h"
#include "PageFilesInternal.h"
#include "pcxflt_version.h"

// Puts one picture format's reader, writer and codecs behind a table of plain C functions, which a
// host fetches through pcxFormatModule. The build macro picks the format, and with it the adapter
// opened, the codecs offered and the family number in the table. Readers and writers cross the
// boundary as opaque handles that the host must give back to the matching close function. Work
// that can throw runs inside guarded(), which turns exceptions into a status and a filled
// PcxModuleError. Pictures and byte runs of unknown size go back through the caller's sink, while
// small facts go into structures it passes in.
struct PcxModuleReader {
    std::unique_ptr<pcxhost::PageReader> reader;
};

struct PcxModuleWriter {
    std::unique_ptr<pcxhost::PageWriter> writer;
};

namespace pcxhost::detail {
namespace {

// noexcept because it runs inside the handlers of guarded(), where an exception getting out would
// end the program. Both texts go into fixed arrays, whose sizes are passed along.
void fail(PcxModuleError* error, int32_t kind, const std::string& file, const std::string& detail) noexcept {
    error->kind = kind;
    copyInto(error->file, sizeof error->file, file);
    copyInto(error->detail, sizeof error->detail, detail);
}

// The call's status, the adapter's failure in error.
template <typename Call>
int32_t guarded(PcxModuleError* error, Call&& call) noexcept {
    // The order of the handlers matters: PictureError comes first to keep its kind and file, then
    // bad_alloc, which the handler for std::exception would otherwise take and report as
    // PCX_MODULE_OTHER.
    try {
        call();
        return PCX_MODULE_OK;
    } catch (const PictureError& failure) {
        // Building the strings can itself run out of memory. The inner try reports that as
        // PCX_MODULE_NO_MEMORY with empty texts, which need no allocation.
        try {
            // The kind crosses as its number, and the loader casts it back to PictureError::Kind,
            // so both sides must number the kinds alike.
            fail(error, int32_t(failure.kind()), failure.file().string(), failure.detail());
        } catch (...) {
            fail(error, PCX_MODULE_NO_MEMORY, {}, {});
        }
    } catch (const std::bad_alloc&) {
        fail(error, PCX_MODULE_NO_MEMORY, {}, {});
    } catch (const std::exception& failure) {
        try {
            fail(error, PCX_MODULE_OTHER, {}, failure.what());
        } catch (...) {
            fail(error, PCX_MODULE_NO_MEMORY, {}, {});
        }
    } catch (...) {
        fail(error, PCX_MODULE_OTHER, {}, "the format module failed.");
    }
    return PCX_MODULE_FAILED;
}

// The caller could not take what the sink was given.
void checkSink(int32_t status) {
    // Thrown inside guarded(), so the host sees its own failed sink come back as
    // PCX_MODULE_NO_MEMORY.
    if (status != PCX_MODULE_OK) throw std::bad_alloc();
}

void giveBytes(const PcxModuleSink* sink, const std::vector<uint8_t>& bytes) {
    // The sink is not called for empty data, so the caller's buffer must start out empty to mean
    // that there is none. The bytes are lent for the length of the call, and the sink has to copy
    // them.
    if (!bytes.empty()) checkSink(sink->bytes(sink->context, bytes.data(), bytes.size()));
}

// The picture's pixels handed over to the caller, the rest copied.
void givePicture(const PcxModuleSink* sink, Picture picture) {
    // The picture is taken by value because handOver changes it: the local copy gives up its
    // pixels, not one the caller still uses.
    const PcxModulePicture view = handOver(picture);
    checkSink(sink->picture(sink->context, &view));
}

int32_t openReader(const char* file, uint64_t maxPixels, PcxModuleReader** reader, int32_t* format,
                   PcxModuleError* error) {
    return guarded(error, [&] {
        // Held by a unique_ptr until release(), the last step, so that a throwing open leaves
        // nothing behind and *reader untouched.
        auto opened = std::make_unique<PcxModuleReader>();
#if defined(PCXPICTURE_MODULE_TIFF)
        opened->reader = openTiffReader(file, maxPixels);
#elif defined(PCXPICTURE_MODULE_JPEG)
        opened->reader = openJpegReader(file, maxPixels);
#elif defined(PCXPICTURE_MODULE_WEBP)
        opened->reader = openWebpReader(file, maxPixels);
#elif defined(PCXPICTURE_MODULE_GIF)
        opened->reader = openGifReader(file, maxPixels);
#elif defined(PCXPICTURE_MODULE_PDF)
        opened->reader = openPdfReader(file, maxPixels);
#endif
        *format = int32_t(opened->reader->format());
        *reader = opened.release();
    });
}

void closeReader(PcxModuleReader* reader) { delete reader; }

int32_t pageCount(PcxModuleReader* reader, int32_t* count, PcxModuleError* error) {
    return guarded(error, [&] { *count = reader->reader->pageCount(); });
}

int32_t describe(PcxModuleReader* reader, int32_t page, PcxModuleFacts* facts, PcxModuleError* error) {
    return guarded(error, [&] {
        // The compression text is cut to the size of the array in the C structure, as a
        // std::string cannot cross the boundary.
        const PageFacts described = reader->reader->describe(page);
        facts->width = described.width;
        facts->height = described.height;
        facts->bitsPerPixel = described.bitsPerPixel;
        facts->xDpi = described.xDpi;
        facts->yDpi = described.yDpi;
        copyInto(facts->compression, sizeof facts->compression, described.compression);
    });
}

int32_t read(PcxModuleReader* reader, int32_t page, const PcxModuleSink* sink, PcxModuleError* error) {
    return guarded(error, [&] { givePicture(sink, reader->reader->read(page)); });
}

int32_t jpegData(PcxModuleReader* reader, int32_t page, const PcxModuleSink* sink, PcxModuleError* error) {
    return guarded(error, [&] { giveBytes(sink, reader->reader->jpegData(page)); });
}

int32_t g4Data(PcxModuleReader* reader, int32_t page, PcxModuleG4* g4, const PcxModuleSink* sink,
               PcxModuleError* error) {
    return guarded(error, [&] {
        // Size, resolution and polarity go into g4 before the bytes go to the sink; if the sink
        // fails, g4 is filled all the same and only the status tells.
        const G4Page data = reader->reader->g4Data(page);
        *g4 = {data.width, data.height, data.xDpi, data.yDpi, data.blackIs1 ? 1 : 0};
        giveBytes(sink, data.data);
    });
}

#if !defined(PCXPICTURE_MODULE_PDF)
// Left out for PDF, which has a reader only; the table then holds null in these places.
int32_t openWriter(const char* file, const PcxModuleWriteOptions* options, PcxModuleWriter** writer,
                   int32_t* multiPage, PcxModuleError* error) {
    return guarded(error, [&] {
        // Only the quality and the PNG level cross the boundary; every other write option keeps
        // its default on this side.
        WriteOptions asked;
        asked.quality = options->quality;
        asked.image.pngLevel = options->pngLevel;
        auto opened = std::make_unique<PcxModuleWriter>();
#if defined(PCXPICTURE_MODULE_TIFF)
        opened->writer = openTiffWriter(file);
#elif defined(PCXPICTURE_MODULE_JPEG)
        opened->writer = openJpegWriter(file, asked);
#elif defined(PCXPICTURE_MODULE_WEBP)
        opened->writer = openWebpWriter(file, asked);
#elif defined(PCXPICTURE_MODULE_GIF)
        opened->writer = openGifWriter(file);
#endif
        *multiPage = opened->writer->multiPage() ? 1 : 0;
        *writer = opened.release();
    });
}

void closeWriter(PcxModuleWriter* writer) { delete writer; }

int32_t add(PcxModuleWriter* writer, const PcxModulePicture* page, PcxModuleError* error) {
    return guarded(error, [&] {
        // The wrapper lives until the call returns, and the picture it gives is used only within
        // that time.
        const LentPicture lent(*page);
        writer->writer->add(lent.picture());
    });
}

// A page not taken is no failure: the status is PCX_MODULE_OK and *taken is 0. The bytes are
// copied into a vector of the module's own.
int32_t addJpeg(PcxModuleWriter* writer, const uint8_t* data, size_t size, const PcxModulePicture* facts,
                int32_t* taken, PcxModuleError* error) {
    return guarded(error, [&] {
        const LentPicture lent(*facts);
        *taken = writer->writer->addJpeg(std::vector<uint8_t>(data, data + size), lent.picture()) ? 1 : 0;
    });
}

int32_t addG4(PcxModuleWriter* writer, const uint8_t* data, size_t size, const PcxModuleG4* g4,
              int32_t* taken, PcxModuleError* error) {
    return guarded(error, [&] {
        // The page is built from copied bytes and then moved into the writer, so the host's buffer
        // is free again after the call.
        G4Page page;
        page.data.assign(data, data + size);
        page.width = g4->width;
        page.height = g4->height;
        page.xDpi = g4->xDpi;
        page.yDpi = g4->yDpi;
        page.blackIs1 = g4->blackIs1 != 0;
        *taken = writer->writer->addG4(std::move(page)) ? 1 : 0;
    });
}

int32_t finish(PcxModuleWriter* writer, PcxModuleError* error) {
    // The writer's last errors come out here; closeWriter returns no status, so a host that skips
    // this call never learns of them.
    return guarded(error, [&] { writer->writer->finish(); });
}
#endif

#if defined(PCXPICTURE_MODULE_TIFF)
int32_t encodeG4Data(const PcxModulePicture* picture, const PcxModuleSink* sink, PcxModuleError* error) {
    return guarded(error, [&] {
        const LentPicture lent(*picture);
        giveBytes(sink, encodeG4(lent.picture()));
    });
}

// The name is passed on as the file of any error; the data comes from memory, and width, height
// and polarity must be given by the caller.
int32_t decodeG4Data(const char* name, const uint8_t* data, size_t size, int32_t width, int32_t height,
                     int32_t blackIs1, const PcxModuleSink* sink, PcxModuleError* error) {
    return guarded(error,
                   [&] { givePicture(sink, decodeG4(name, data, size, width, height, blackIs1 != 0)); });
}
#endif

#if defined(PCXPICTURE_MODULE_JPEG)
int32_t decodeJpegData(const char* name, const uint8_t* data, size_t size, uint64_t maxPixels,
                       const PcxModuleSink* sink, PcxModuleError* error) {
    return guarded(error, [&] { givePicture(sink, decodeJpeg(name, data, size, maxPixels)); });
}
#endif

#if defined(PCXPICTURE_MODULE_TIFF)
// The loader compares this with the family it asked for, so a module file under another format's
// name is refused.
constexpr uint32_t FAMILY = PCX_MODULE_TIFF;
#elif defined(PCXPICTURE_MODULE_JPEG)
constexpr uint32_t FAMILY = PCX_MODULE_JPEG;
#elif defined(PCXPICTURE_MODULE_WEBP)
constexpr uint32_t FAMILY = PCX_MODULE_WEBP;
#elif defined(PCXPICTURE_MODULE_GIF)
constexpr uint32_t FAMILY = PCX_MODULE_GIF;
#elif defined(PCXPICTURE_MODULE_PDF)
constexpr uint32_t FAMILY = PCX_MODULE_PDF;
#else
#error "ModuleEntry.cpp is built into a format module, which PCXPICTURE_MODULE_... names"
#endif

#if defined(PCXPICTURE_MODULE_PDF)
// Six nulls for the six writer functions: the table is filled by position, so the count must match
// or the codecs would slide into the wrong places.
#define PCX_MODULE_WRITER nullptr, nullptr, nullptr, nullptr, nullptr, nullptr
#else
#define PCX_MODULE_WRITER &openWriter, &closeWriter, &add, &addJpeg, &addG4, &finish
#endif
#if defined(PCXPICTURE_MODULE_TIFF)
// Three places, in the order G4 encoding, G4 decoding, JPEG decoding; a format without a codec
// holds null there.
#define PCX_MODULE_CODECS &encodeG4Data, &decodeG4Data, nullptr
#elif defined(PCXPICTURE_MODULE_JPEG)
#define PCX_MODULE_CODECS nullptr, nullptr, &decodeJpegData
#else
#define PCX_MODULE_CODECS nullptr, nullptr, nullptr
#endif

// Filled by position, so the order has to follow the declaration of PcxFormatModule. The loader
// tests the interface number, the family and the version before it calls any function in it.
constexpr PcxFormatModule MODULE{PCX_FORMAT_MODULE_INTERFACE,
                                 FAMILY,
                                 PCXFLT_VERSION,
                                 &openReader,
                                 &closeReader,
                                 &pageCount,
                                 &describe,
                                 &read,
                                 &jpegData,
                                 &g4Data,
                                 PCX_MODULE_WRITER,
                                 PCX_MODULE_CODECS};

}  // namespace
}  // namespace pcxhost::detail

// The one symbol the host looks up by name, hence C linkage and default visibility. The table is
// static, so the pointer stays good as long as the module is loaded.
extern "C" __attribute__((visibility("default"))) const PcxFormatModule* pcxFormatModule() {
    return &pcxhost::detail::MODULE;
}
