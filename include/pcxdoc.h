/* pcxdoc: PCX and DCX pages for applications, through the PCX filter.
 *
 * Open a file, ask how many pages it has and what each is like, read a page
 * as palette indices or as RGB (into a buffer, or row by row), save a picture
 * as a new PCX or DCX file, and append, insert, replace or delete pages of an
 * existing one. Files of the other formats the build reads (TIFF, PDF, JPEG,
 * PNG, ...) open for reading, and any of them converts into any format the
 * build writes as `pcxtool convert` converts it. Plain C11; usable from C++.
 *
 * Pages are numbered from 1. Every function that can fail returns a
 * pcxdoc_result: PCXDOC_OK (1) on success, a negative code otherwise;
 * pcxdoc_last_error() then gives a sentence naming the file, the page and
 * the reason. File names are UTF-8.
 *
 * Finding the filter: the filter file named at pcxdoc_open/pcxdoc_save, else
 * $PCX_FILTER, else the filter beside this library (the build folder, or the
 * lib folder of an installation).
 *
 * Threads: any number of threads may read through one handle at once; an
 * edit waits for the reads of its handle and they for it.
 */
#ifndef PCXDOC_H
#define PCXDOC_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define PCXDOC_API __declspec(dllimport)
#elif defined(__GNUC__)
#define PCXDOC_API __attribute__((visibility("default")))
#else
#define PCXDOC_API
#endif
#ifdef PCXDOC_BUILDING
#undef PCXDOC_API
#if defined(_WIN32)
#define PCXDOC_API __declspec(dllexport)
#else
#define PCXDOC_API __attribute__((visibility("default")))
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The filter's own result codes, and those of the host around it: PCXDOC_
 * and the name pcxdoc_result_name gives without its RESULT_ or HOST_
 * (PCXDOC_BAD_FORMAT is RESULT_BAD_FORMAT, -9). PCXDOC_RESULT_CODES(X) calls
 * X(NAME, value) for every one, so that a binding can list them all. */
typedef int32_t pcxdoc_result;
#define PCXDOC_RESULT_CODES(X)                                                                       \
    X(OK, 1)                                                                                         \
    X(OUT_OF_MEMORY, -1)                                                                             \
    X(SEEK_FAILED, -4)                                                                               \
    X(WRITE_FAILED, -5)                                                                              \
    X(READ_FAILED, -7)                                                                               \
    X(NO_FILE_NAME, -8)                                                                              \
    X(BAD_FORMAT, -9)                                                                                \
    X(OPEN_FAILED, -10)                                                                              \
    X(NULL_ARGUMENT, -13)                                                                            \
    X(CREATE_FAILED, -14)                                                                            \
    X(BAD_BITS_PER_PIXEL, -27)                                                                       \
    X(PAGE_OUT_OF_RANGE, -310)                                                                       \
    X(NOT_MULTIPAGE, -311)                                                                           \
    X(CALLBACK_FAILED, -1001) /* the host failed while handling a page, or a row callback stopped */ \
    X(PIXEL_LIMIT, -1002)     /* the page has more pixels than the host accepts (2^30) */            \
    X(EMPTY_PAGE, -1003)      /* the page's header gives it no pixels */                             \
    X(BAD_PICTURE, -1004)     /* a picture handed in is not one that can be saved */                 \
    X(FILE_FAILED, -1005)     /* a file (or the filter library) could not be read or written */      \
    X(BAD_REQUEST, -1006)     /* an argument is out of range or the call cannot be carried out */    \
    X(FILE_LOCKED, -1007)     /* another program is editing the file, and the edit would not wait */ \
    X(DAMAGED_PAGE, -1008)    /* a page loaded damaged where damage is refused */
#define PCXDOC_RESULT_ENUMERATOR(name, value) PCXDOC_##name = value,
enum { PCXDOC_RESULT_CODES(PCXDOC_RESULT_ENUMERATOR) };

/* The most pages a DCX file holds: its directory lists 1023. */
#define PCXDOC_MAX_PAGES 1023

/* How pixels lie in memory. */
typedef enum pcxdoc_pixels {
    PCXDOC_PIXELS_INDEXED = 1, /* one byte a pixel: an index into the page's palette (pages up to 8 bits) */
    PCXDOC_PIXELS_PACKED =
        2,                 /* a 1-bit page's rows as packed: (width + 7) / 8 bytes, the first pixel in
                            * the top bit, 1 for palette index 1, the bits past the last pixel 0 (reading only) */
    PCXDOC_PIXELS_RGB = 3, /* three bytes a pixel: red, green, blue */
    PCXDOC_PIXELS_GREY = 4 /* one byte a pixel, 0 black to 255 white (saving only) */
} pcxdoc_pixels;

typedef struct pcxdoc pcxdoc; /* an open file: PCX or DCX, or read-only of another format */

typedef struct pcxdoc_page_info {
    int32_t width;
    int32_t height;
    int32_t depth; /* bits per pixel: 1, 2, 4, 8 or 24 */
    int32_t x_dpi; /* 0 when the page gives none */
    int32_t y_dpi;
    uint64_t image_size;  /* bytes of the page in the file (PCX and DCX; 0 for other formats) */
    int32_t palette_size; /* entries of palette: 2^depth up to 8 bits; 0 at 24 bits, or when the
                           * page cannot be loaded (more pixels than the host accepts, damaged) */
    uint8_t palette[256][3];
} pcxdoc_page_info;

/* A picture to save: width x height pixels, `stride` bytes from one row to the
 * next (top row first). Indexed pictures come with palette_size colours. */
typedef struct pcxdoc_image {
    int32_t width;
    int32_t height;
    pcxdoc_pixels pixels;
    const uint8_t* data;
    size_t stride;
    const uint8_t (*palette)[3];
    int32_t palette_size;
    int32_t x_dpi; /* 0 for none, or 1 to 65535 (the header's 16 bits); others are refused */
    int32_t y_dpi;
} pcxdoc_image;

/* Receives one row of a page: `bytes` bytes of pixels of row y (top row 0),
 * valid during the call. Returning anything but 0 stops the read, which then
 * fails with PCXDOC_CALLBACK_FAILED. */
typedef int (*pcxdoc_row_callback)(void* user, int32_t y, const uint8_t* row, size_t bytes);

/* Opens a PCX or DCX file for reading and editing, or a file of another format
 * the build reads (told by its content: TIFF, PDF, JPEG, PNG, ...) for
 * reading only: its edits fail with PCXDOC_BAD_REQUEST. filter: the filter
 * library to load, or NULL to find it. On success *doc is a handle for
 * pcxdoc_close. A page of a DCX file that cannot be described fails only
 * where it is used (pcxdoc_open_with). */
PCXDOC_API pcxdoc_result pcxdoc_open(const char* path, const char* filter, pcxdoc** doc);

/* How pcxdoc_open_with opens; every field 0 or NULL takes the default. */
typedef struct pcxdoc_open_options {
    const char* filter;  /* the filter library, or NULL to find it */
    uint64_t max_pixels; /* pages with more pixels are not read (PCXDOC_PIXEL_LIMIT); 0: 2^30 */
} pcxdoc_open_options;

/* pcxdoc_open with options (NULL for the defaults). The open reads only what
 * counts the pages (a DCX file's directory, a PCX file's header): a page that
 * cannot be described or loaded fails when it is described or read, naming
 * the file and the page, and the other pages stay readable. */
PCXDOC_API pcxdoc_result pcxdoc_open_with(const char* path, const pcxdoc_open_options* options, pcxdoc** doc);
PCXDOC_API void pcxdoc_close(pcxdoc* doc);

/* The number of pages, 0 for a NULL handle. */
PCXDOC_API int32_t pcxdoc_page_count(pcxdoc* doc);
PCXDOC_API pcxdoc_result pcxdoc_describe(pcxdoc* doc, int32_t page, pcxdoc_page_info* info);

/* Reads a page into `data`, height rows of `stride` bytes (at least width
 * bytes for INDEXED, 3 x width for RGB, (width + 7) / 8 for PACKED). */
PCXDOC_API pcxdoc_result pcxdoc_read(pcxdoc* doc, int32_t page, pcxdoc_pixels pixels, uint8_t* data,
                                     size_t stride);
/* Reads a page row by row as the filter decodes it; no page-sized buffer. */
PCXDOC_API pcxdoc_result pcxdoc_read_rows(pcxdoc* doc, int32_t page, pcxdoc_pixels pixels,
                                          pcxdoc_row_callback callback, void* user);

/* What a read found wrong with a page that loaded all the same. */
typedef struct pcxdoc_damage {
    int32_t damaged;    /* nonzero when the page is damaged; the fields below are then set */
    int32_t row;        /* the row (from 1) in which the page's data ends; 0 when not so damaged */
    int32_t stored_raw; /* nonzero: the header says stored raw, and the page was decoded as run-length data */
    char message[480];  /* what is wrong, in the words pcxtool warns with ("" when undamaged) */
} pcxdoc_damage;

/* pcxdoc_read_rows, telling `damage` (which may be NULL) what the load found
 * wrong with the page. With `strict` nonzero a damaged page fails with
 * PCXDOC_DAMAGED_PAGE, after its rows have been delivered. */
PCXDOC_API pcxdoc_result pcxdoc_read_rows_checked(pcxdoc* doc, int32_t page, pcxdoc_pixels pixels,
                                                  pcxdoc_row_callback callback, void* user, int32_t strict,
                                                  pcxdoc_damage* damage);

/* Saves the picture as a new file of one page: DCX when the name ends in
 * ".dcx", PCX when it ends in ".pcx" (any case); any other name is refused
 * with PCXDOC_BAD_REQUEST, as it names a file of another format (or none).
 * depth: 1, 4, 8 or 24, or 0 for the picture's own (1 for black and white,
 * 8 for indexed and grey, 24 for RGB). The file appears under its name only
 * when complete. */
PCXDOC_API pcxdoc_result pcxdoc_save(const char* path, const pcxdoc_image* image, int32_t depth,
                                     const char* filter);

/* Appends the picture to the file as its last page, as `pcxtool add` does: a
 * missing file is created as a DCX file of that one page (only where no file
 * has appeared meanwhile; one that has is appended to). The name rule and the
 * depths are pcxdoc_save's. */
PCXDOC_API pcxdoc_result pcxdoc_add(const char* path, const pcxdoc_image* image, int32_t depth,
                                    const char* filter);

/* Edits of the open file. Each works on a copy that replaces the file when
 * complete, so a failed edit leaves the file as it was. A PCX file that gets
 * a second page becomes a DCX file. As for pcxdoc_save, the file's name ends
 * in ".pcx" or ".dcx": a file of another name is read but not edited
 * (PCXDOC_BAD_REQUEST). */
PCXDOC_API pcxdoc_result pcxdoc_append(pcxdoc* doc, const pcxdoc_image* image, int32_t depth);
/* The picture becomes page `page` (1 to count + 1); that page and those after it move down. */
PCXDOC_API pcxdoc_result pcxdoc_insert(pcxdoc* doc, int32_t page, const pcxdoc_image* image, int32_t depth);
PCXDOC_API pcxdoc_result pcxdoc_replace(pcxdoc* doc, int32_t page, const pcxdoc_image* image, int32_t depth);
/* A DCX file keeps at least one page. */
PCXDOC_API pcxdoc_result pcxdoc_delete(pcxdoc* doc, int32_t page);

/* How pcxdoc_convert converts; every field 0 or NULL takes the default. */
typedef struct pcxdoc_convert_options {
    const char* pages; /* the pages to take, as pcxtool's --pages: "1-3,5,last"; NULL for all */
    int32_t depth;     /* 1, 4, 8 or 24; 0 keeps each page's own */
    int32_t dither;    /* nonzero: dither down to depth rather than take the nearest colours */
    int32_t x_dpi;     /* 1 to 65535 sets the resolution (y_dpi 0: the same), 0 keeps each page's */
    int32_t y_dpi;
    int32_t quality;    /* 1 to 100 for JPEG and lossy WebP; 0 for the default */
    int32_t keep_going; /* nonzero: pages that cannot be read are left out of a file of many */
    const char* format; /* the output format by extension ("png") for a folder; NULL by name */
    const char* filter; /* the filter library, or NULL to find it */
} pcxdoc_convert_options;

/* Converts the file `in` (any format the build reads) into `out`, as
 * `pcxtool convert IN OUT` does: a file of many pages (.dcx, .tiff, .gif,
 * .pdf) takes every page; a file of one page takes one page; a name with a
 * page number (%d, %03d) takes a file per page; a folder (a name ending in /,
 * or one that is there) takes NAME.EXT. Names two pages would share are
 * refused before anything is written, and every file appears under its name
 * only when complete. options: NULL for the defaults. With keep_going, the
 * pages that can be read are written and the call still fails, with the
 * code of the first failure and every failure's message, one a line. */
PCXDOC_API pcxdoc_result pcxdoc_convert(const char* in, const char* out,
                                        const pcxdoc_convert_options* options);

/* A page that went into a file a conversion wrote. */
typedef struct pcxdoc_page_written {
    const char* source;  /* the input's name as given */
    int32_t page;        /* its page number in the input, from 1 */
    const char* damage;  /* NULL, or what its load found wrong, in the words pcxtool warns with */
    int32_t damaged_row; /* the row (from 1) in which the page's data ends; 0 when not so damaged */
} pcxdoc_page_written;

/* A file a conversion wrote, told once it is complete under its name. */
typedef struct pcxdoc_file_written {
    const char* path; /* UTF-8, as the output names it */
    uint64_t bytes;
    const char* sha256; /* 64 lowercase hexadecimal digits of the file's SHA-256 */
    int32_t page_count;
    const pcxdoc_page_written* pages;
} pcxdoc_file_written;

/* An input or a page that failed (every one with keep_going; the one that
 * ends the run without it). */
typedef struct pcxdoc_page_failed {
    const char* source;
    int32_t page; /* from 1; 0 when the input as a whole failed */
    pcxdoc_result code;
    const char* message;
} pcxdoc_page_failed;

typedef struct pcxdoc_convert_report {
    void (*written)(void* user, const pcxdoc_file_written* file);  /* may be NULL */
    void (*failed)(void* user, const pcxdoc_page_failed* failure); /* may be NULL */
    void* user;
    int32_t strict;      /* nonzero: a damaged page fails (PCXDOC_DAMAGED_PAGE) and is not written */
    uint64_t max_pixels; /* pages with more pixels are refused (PCXDOC_PIXEL_LIMIT); 0: 2^30 */
} pcxdoc_convert_report;

/* pcxdoc_convert, telling `report` of every file written and every failure
 * (one call at a time, on any thread; the pointers are valid during the call).
 * Files written into standard output ("-") are not told. report: NULL is
 * pcxdoc_convert. */
PCXDOC_API pcxdoc_result pcxdoc_convert_reported(const char* in, const char* out,
                                                 const pcxdoc_convert_options* options,
                                                 const pcxdoc_convert_report* report);

/* The message of the calling thread's last call that returned a
 * pcxdoc_result: "" when it succeeded. Valid until that thread's next such call. */
PCXDOC_API const char* pcxdoc_last_error(void);
/* The code's name, as pcxtool and the filter's documentation give it
 * ("RESULT_BAD_FORMAT", "HOST_PIXEL_LIMIT"); static storage. */
PCXDOC_API const char* pcxdoc_result_name(pcxdoc_result code);

/* The version of the library, "MAJOR.MINOR.PATCH" ("1.0.0"): the one
 * `pcxtool --version` prints; static storage. */
PCXDOC_API const char* pcxdoc_version(void);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* PCXDOC_H */
