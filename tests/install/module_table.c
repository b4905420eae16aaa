/* The format modules' table driven from C through FormatModules.h alone, as
 * the picture library drives it: a TIFF of two pages written and read back
 * through pcxtiff.so, G4 data both ways, every failure an error kind and a
 * sentence rather than an exception, a sink that cannot take its copy told
 * back as no memory, pixels handed back with the function that frees them
 * (freed here whatever the sink answers), and pcxpdf.so without a writer.
 * Usage: test_module_table MODULE_FOLDER SCRATCH_FOLDER */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "FormatModules.h"
#include "pcxflt_version.h"

static int failures;
#define CHECK(condition)                                                            \
    do {                                                                            \
        if (!(condition)) {                                                         \
            fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #condition); \
            ++failures;                                                             \
        }                                                                           \
    } while (0)

/* What a sink was handed, copied (where the picture library takes the
 * pixels over). */
typedef struct Copy {
    int refuse; /* answer as a caller out of memory */
    int calls;
    PcxModulePicture shape;
    uint8_t palette[3 * 256];
    uint8_t data[4096];
    size_t size;
} Copy;

static int32_t takePicture(void* context, const PcxModulePicture* picture) {
    Copy* copy = context;
    ++copy->calls;
    CHECK(picture->freePixels != NULL);
    int32_t status = PCX_MODULE_FAILED;
    if (!copy->refuse && picture->pixelBytes <= sizeof copy->data && picture->paletteColors <= 256) {
        copy->shape = *picture;
        copy->shape.pixels = NULL;
        copy->size = picture->pixelBytes;
        memcpy(copy->data, picture->pixels, picture->pixelBytes);
        if (picture->paletteColors > 0) memcpy(copy->palette, picture->palette, 3 * picture->paletteColors);
        status = PCX_MODULE_OK;
    }
    if (picture->freePixels != NULL) picture->freePixels((void*)picture->pixels);
    return status;
}

static int32_t takeBytes(void* context, const uint8_t* data, size_t size) {
    Copy* copy = context;
    ++copy->calls;
    if (copy->refuse || size > sizeof copy->data) return PCX_MODULE_FAILED;
    copy->size = size;
    memcpy(copy->data, data, size);
    return PCX_MODULE_OK;
}

/* Whether pixel i of the copied picture is dark, whatever its kind. */
static int dark(const Copy* copy, size_t i) {
    if (copy->shape.kind == 2) return copy->data[3 * i] < 128;
    if (copy->shape.kind == 1) return copy->data[i] < 128;
    return copy->palette[3 * copy->data[i]] < 128;
}

static const PcxFormatModule* openModule(const char* folder, const char* name, uint32_t family) {
    char path[4096];
    snprintf(path, sizeof path, "%s/%s", folder, name);
    void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (library == NULL) {
        fprintf(stderr, "%s\n", dlerror());
        exit(1);
    }
    PcxFormatModuleEntry entry;
    void* symbol = dlsym(library, PCX_FORMAT_MODULE_ENTRY);
    memcpy(&entry, &symbol, sizeof entry);
    if (entry == NULL) {
        fprintf(stderr, "%s has no %s\n", path, PCX_FORMAT_MODULE_ENTRY);
        exit(1);
    }
    const PcxFormatModule* module = entry();
    CHECK(module->interface == PCX_FORMAT_MODULE_INTERFACE);
    CHECK(module->family == family);
    CHECK(strcmp(module->version, PCXFLT_VERSION) == 0);
    return module;
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s MODULE_FOLDER SCRATCH_FOLDER\n", argv[0]);
        return 2;
    }
    char file[4096], missing[4096], damaged[4096];
    snprintf(file, sizeof file, "%s/two-pages.tif", argv[2]);
    snprintf(missing, sizeof missing, "%s/no-such-file.tif", argv[2]);
    snprintf(damaged, sizeof damaged, "%s/damaged.tif", argv[2]);
    const PcxFormatModule* tiff = openModule(argv[1], "pcxtiff.so", PCX_MODULE_TIFF);
    PcxModuleError error;
    Copy copy;
    const PcxModuleSink pictureSink = {&copy, takePicture, NULL};
    const PcxModuleSink bytesSink = {&copy, NULL, takeBytes};

    /* Page 1 a grey ramp, page 2 black and white: a band of black on the left. */
    uint8_t grey[8 * 4];
    for (size_t i = 0; i < sizeof grey; ++i) grey[i] = (uint8_t)(i * 8);
    uint8_t bilevel[16 * 2];
    for (size_t i = 0; i < sizeof bilevel; ++i) bilevel[i] = i % 16 < 5 ? 0 : 1;
    const uint8_t blackWhite[] = {0, 0, 0, 255, 255, 255};
    const PcxModulePicture pages[] = {{8, 4, 1, 8, 200, 200, grey, sizeof grey, NULL, NULL, 0},
                                      {16, 2, 0, 1, 300, 300, bilevel, sizeof bilevel, NULL, blackWhite, 2}};

    /* Written through the table. */
    PcxModuleWriter* writer = NULL;
    const PcxModuleWriteOptions options = {0, -1};
    int32_t multiPage = 0;
    CHECK(tiff->openWriter(file, &options, &writer, &multiPage, &error) == PCX_MODULE_OK);
    CHECK(multiPage == 1);
    for (int page = 0; page < 2; ++page) CHECK(tiff->add(writer, &pages[page], &error) == PCX_MODULE_OK);
    CHECK(tiff->finish(writer, &error) == PCX_MODULE_OK);
    tiff->closeWriter(writer);

    /* Read back: facts, pixels, the G4 page's own data. */
    PcxModuleReader* reader = NULL;
    int32_t format = 0, count = 0;
    CHECK(tiff->openReader(file, 1u << 20, &reader, &format, &error) == PCX_MODULE_OK);
    CHECK(tiff->pageCount(reader, &count, &error) == PCX_MODULE_OK && count == 2);
    PcxModuleFacts facts;
    CHECK(tiff->describe(reader, 1, &facts, &error) == PCX_MODULE_OK);
    CHECK(facts.width == 8 && facts.height == 4 && facts.bitsPerPixel == 8 && facts.xDpi == 200);
    CHECK(tiff->describe(reader, 2, &facts, &error) == PCX_MODULE_OK);
    CHECK(facts.width == 16 && facts.height == 2 && facts.bitsPerPixel == 1 && facts.yDpi == 300);
    CHECK(strcmp(facts.compression, "CCITT G4") == 0);
    memset(&copy, 0, sizeof copy);
    CHECK(tiff->read(reader, 1, &pictureSink, &error) == PCX_MODULE_OK);
    CHECK(copy.calls == 1 && copy.shape.kind == 1 && copy.size == sizeof grey &&
          memcmp(copy.data, grey, sizeof grey) == 0);
    memset(&copy, 0, sizeof copy);
    CHECK(tiff->read(reader, 2, &pictureSink, &error) == PCX_MODULE_OK);
    CHECK(copy.shape.width == 16 && copy.shape.height == 2 && copy.shape.xDpi == 300);
    for (size_t i = 0; i < sizeof bilevel; ++i) CHECK(dark(&copy, i) == (bilevel[i] == 0));
    PcxModuleG4 g4;
    memset(&copy, 0, sizeof copy);
    CHECK(tiff->g4Data(reader, 2, &g4, &bytesSink, &error) == PCX_MODULE_OK);
    CHECK(copy.calls == 1 && copy.size > 0 && g4.width == 16 && g4.height == 2 && g4.xDpi == 300);
    memset(&copy, 0, sizeof copy);
    CHECK(tiff->g4Data(reader, 1, &g4, &bytesSink, &error) == PCX_MODULE_OK);
    CHECK(copy.calls == 0); /* a Deflate page has no G4 data */

    /* A caller that cannot take the copy: no memory, the reader still usable. */
    memset(&copy, 0, sizeof copy);
    copy.refuse = 1;
    CHECK(tiff->read(reader, 1, &pictureSink, &error) == PCX_MODULE_FAILED);
    CHECK(copy.calls == 1 && error.kind == PCX_MODULE_NO_MEMORY);
    copy.refuse = 0;
    CHECK(tiff->read(reader, 1, &pictureSink, &error) == PCX_MODULE_OK);
    tiff->closeReader(reader);

    /* Failures of the format: their kind, file and sentence. */
    memset(&error, 0, sizeof error);
    reader = NULL;
    CHECK(tiff->openReader(missing, 1u << 20, &reader, &format, &error) == PCX_MODULE_FAILED);
    /* libtiff's refusal, as the TIFF reader raises it: not a readable TIFF. */
    CHECK(reader == NULL && error.kind == PCX_MODULE_BAD_PICTURE && strcmp(error.file, missing) == 0);
    CHECK(strstr(error.detail, "No such file or directory") != NULL);
    FILE* whole = fopen(file, "rb");
    FILE* cut = fopen(damaged, "wb");
    char start[40];
    CHECK(whole != NULL && cut != NULL && fread(start, 1, sizeof start, whole) == sizeof start);
    CHECK(fwrite(start, 1, sizeof start, cut) == sizeof start);
    fclose(whole);
    fclose(cut);
    memset(&error, 0, sizeof error);
    CHECK(tiff->openReader(damaged, 1u << 20, &reader, &format, &error) == PCX_MODULE_FAILED);
    CHECK(error.kind == PCX_MODULE_BAD_PICTURE && strcmp(error.file, damaged) == 0 &&
          error.detail[0] != '\0');
    CHECK(tiff->openReader(file, 10, &reader, &format, &error) == PCX_MODULE_OK);
    memset(&error, 0, sizeof error);
    CHECK(tiff->read(reader, 1, &pictureSink, &error) == PCX_MODULE_FAILED);
    CHECK(error.kind == PCX_MODULE_PIXEL_LIMIT && error.detail[0] != '\0');
    tiff->closeReader(reader);

    /* G4 data of a picture and back. */
    memset(&copy, 0, sizeof copy);
    CHECK(tiff->encodeG4(&pages[1], &bytesSink, &error) == PCX_MODULE_OK && copy.size > 0);
    uint8_t coded[sizeof copy.data];
    const size_t codedSize = copy.size;
    memcpy(coded, copy.data, codedSize);
    memset(&copy, 0, sizeof copy);
    CHECK(tiff->decodeG4("g4", coded, codedSize, 16, 2, 0, &pictureSink, &error) == PCX_MODULE_OK);
    for (size_t i = 0; i < sizeof bilevel; ++i) CHECK(dark(&copy, i) == (bilevel[i] == 0));
    CHECK(tiff->decodeJpeg == NULL);

    /* The PDF module reads only; a TIFF is no PDF to it. */
    const PcxFormatModule* pdf = openModule(argv[1], "pcxpdf.so", PCX_MODULE_PDF);
    CHECK(pdf->openWriter == NULL && pdf->encodeG4 == NULL && pdf->decodeG4 == NULL &&
          pdf->decodeJpeg == NULL);
    memset(&error, 0, sizeof error);
    CHECK(pdf->openReader(file, 1u << 20, &reader, &format, &error) == PCX_MODULE_FAILED);
    CHECK(error.kind == PCX_MODULE_BAD_PICTURE && error.detail[0] != '\0');

    if (failures == 0) printf("the TIFF and PDF modules' tables work from C\n");
    return failures == 0 ? 0 : 1;
}
