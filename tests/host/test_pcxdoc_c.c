/* The C interface as a C program meets it: a DCX file made by pcxtool from
 * pictures this program draws, read back page by page through pcxdoc.h and
 * compared with the drawings; then saved, edited and refused requests.
 * Usage: test_pcxdoc_c PCXTOOL WORK-FOLDER */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "pcxdoc.h"
#include "pcxflt.h" /* the filter's interface compiles as C as well */

static int failures = 0;
static const char* work = NULL;

#define CHECK(condition)                                                                                 \
    do {                                                                                                 \
        if (!(condition)) {                                                                              \
            fprintf(stderr, "%s:%d: CHECK(%s) failed; last error: %s\n", __FILE__, __LINE__, #condition, \
                    pcxdoc_last_error());                                                                \
            ++failures;                                                                                  \
        }                                                                                                \
    } while (0)

#define W 37
#define H 23

/* The drawings: 24-bit colour, twelve colours, black and white. */
static void colour_pixel(int x, int y, uint8_t* rgb) {
    rgb[0] = (uint8_t)(x * 7);
    rgb[1] = (uint8_t)(y * 11);
    rgb[2] = (uint8_t)((x * y) ^ 0x5A);
}
static const uint8_t twelve[12][3] = {{0, 0, 0},     {255, 255, 255}, {200, 10, 10},   {10, 200, 10},
                                      {10, 10, 200}, {250, 250, 0},   {0, 250, 250},   {250, 0, 250},
                                      {90, 60, 30},  {30, 90, 60},    {128, 128, 128}, {64, 32, 192}};
static int twelve_index(int x, int y) { return (x / 3 + y / 2) % 12; }
static int black_white(int x, int y) { return ((x ^ y) & 4) != 0; }

static const char* in_work(const char* name) {
    static char paths[8][512];
    static int next = 0;
    char* path = paths[next++ % 8];
    snprintf(path, 512, "%s/%s", work, name);
    return path;
}

static void write_ppm(const char* name, int kind) {
    FILE* f = fopen(in_work(name), "wb");
    if (f == NULL) {
        perror(name);
        exit(1);
    }
    fprintf(f, "P6\n%d %d\n255\n", W, H);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            uint8_t rgb[3];
            if (kind == 24)
                colour_pixel(x, y, rgb);
            else if (kind == 12)
                memcpy(rgb, twelve[twelve_index(x, y)], 3);
            else
                memset(rgb, black_white(x, y) ? 255 : 0, 3);
            fwrite(rgb, 1, 3, f);
        }
    fclose(f);
}

static void expected_rgb(int kind, int x, int y, uint8_t* rgb) {
    if (kind == 24)
        colour_pixel(x, y, rgb);
    else if (kind == 12)
        memcpy(rgb, twelve[twelve_index(x, y)], 3);
    else
        memset(rgb, black_white(x, y) ? 255 : 0, 3);
}

static int run(const char* command) {
    int status = system(command);
    if (status != 0) fprintf(stderr, "failed (%d): %s\n", status, command);
    return status;
}

/* Counts the rows it sees and stops after `stop_after` when that is not 0. */
struct row_count {
    int rows;
    int stop_after;
    int in_order;
    const uint8_t* expected;
    size_t stride;
    int matches;
};

static int count_rows(void* user, int32_t y, const uint8_t* row, size_t bytes) {
    struct row_count* count = (struct row_count*)user;
    if (y != count->rows) count->in_order = 0;
    if (count->expected != NULL && memcmp(row, count->expected + (size_t)y * count->stride, bytes) != 0)
        count->matches = 0;
    ++count->rows;
    return count->stop_after != 0 && count->rows >= count->stop_after;
}

/* Every pixel of the page, read as RGB, is the drawing's. */
static int page_matches(pcxdoc* doc, int32_t page, int kind) {
    static uint8_t rgb[H][W * 3 + 5];
    if (pcxdoc_read(doc, page, PCXDOC_PIXELS_RGB, &rgb[0][0], sizeof rgb[0]) != PCXDOC_OK) return 0;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            uint8_t want[3];
            expected_rgb(kind, x, y, want);
            if (memcmp(&rgb[y][x * 3], want, 3) != 0) {
                fprintf(stderr, "page %d (x %d, y %d): %d,%d,%d where %d,%d,%d was drawn\n", page, x, y,
                        rgb[y][x * 3], rgb[y][x * 3 + 1], rgb[y][x * 3 + 2], want[0], want[1], want[2]);
                return 0;
            }
        }
    return 1;
}

static void reads_pages_made_by_pcxtool(const char* pcxtool) {
    write_ppm("colour.ppm", 24);
    write_ppm("twelve.ppm", 12);
    write_ppm("bw.ppm", 1);
    char command[2048];
    const char* dcx = in_work("made.dcx");
    remove(dcx);
    snprintf(command, sizeof command,
             "'%s' add '%s' '%s' && '%s' add --depth 8 '%s' '%s' && '%s' add --depth 4 '%s' '%s' && "
             "'%s' add --depth 1 '%s' '%s'",
             pcxtool, dcx, in_work("colour.ppm"), pcxtool, dcx, in_work("twelve.ppm"), pcxtool, dcx,
             in_work("twelve.ppm"), pcxtool, dcx, in_work("bw.ppm"));
    if (run(command) != 0) {
        ++failures;
        return;
    }

    pcxdoc* doc = NULL;
    CHECK(pcxdoc_open(dcx, NULL, &doc) == PCXDOC_OK);
    if (doc == NULL) return;
    CHECK(pcxdoc_page_count(doc) == 4);

    const int depths[4] = {24, 8, 4, 1};
    const int kinds[4] = {24, 12, 12, 1};
    for (int32_t page = 1; page <= 4; ++page) {
        pcxdoc_page_info info;
        CHECK(pcxdoc_describe(doc, page, &info) == PCXDOC_OK);
        CHECK(info.width == W && info.height == H);
        CHECK(info.depth == depths[page - 1]);
        CHECK(info.palette_size == (info.depth == 24 ? 0 : 1 << info.depth));
        CHECK(page_matches(doc, page, kinds[page - 1]));
        if (info.depth == 24) {
            uint8_t one[W];
            CHECK(pcxdoc_read(doc, page, PCXDOC_PIXELS_INDEXED, one, W) == PCXDOC_BAD_REQUEST);
            continue;
        }
        /* Indices through the palette give the drawing's colours. */
        static uint8_t indices[H][W];
        CHECK(pcxdoc_read(doc, page, PCXDOC_PIXELS_INDEXED, &indices[0][0], W) == PCXDOC_OK);
        int same = 1;
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                uint8_t want[3];
                expected_rgb(kinds[page - 1], x, y, want);
                if (indices[y][x] >= info.palette_size || memcmp(info.palette[indices[y][x]], want, 3) != 0)
                    same = 0;
            }
        CHECK(same);

        /* Row by row: the same rows, in order; a callback may stop the read. */
        struct row_count count = {0, 0, 1, &indices[0][0], W, 1};
        CHECK(pcxdoc_read_rows(doc, page, PCXDOC_PIXELS_INDEXED, count_rows, &count) == PCXDOC_OK);
        CHECK(count.rows == H && count.in_order && count.matches);
        struct row_count stop = {0, 5, 1, NULL, 0, 1};
        CHECK(pcxdoc_read_rows(doc, page, PCXDOC_PIXELS_RGB, count_rows, &stop) == PCXDOC_CALLBACK_FAILED);
        CHECK(stop.rows == 5);
        CHECK(strstr(pcxdoc_last_error(), "stopped") != NULL);
    }
    pcxdoc_close(doc);
}

static void saves_and_edits(void) {
    /* A twelve-colour picture handed in as indices and palette, and the
     * colour drawing as RGB with a stride wider than its rows. */
    static uint8_t indices[H][W];
    static uint8_t rgb[H][W * 3 + 9];
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            indices[y][x] = (uint8_t)twelve_index(x, y);
            colour_pixel(x, y, &rgb[y][x * 3]);
        }
    pcxdoc_image few = {W, H, PCXDOC_PIXELS_INDEXED, &indices[0][0], W, twelve, 12, 150, 75};
    pcxdoc_image colour = {W, H, PCXDOC_PIXELS_RGB, &rgb[0][0], sizeof rgb[0], NULL, 0, 0, 0};

    const char* dcx = in_work("saved.DCX");
    CHECK(pcxdoc_save(dcx, &few, 0, NULL) == PCXDOC_OK);
    pcxdoc* doc = NULL;
    CHECK(pcxdoc_open(dcx, NULL, &doc) == PCXDOC_OK);
    if (doc == NULL) return;
    pcxdoc_page_info info;
    CHECK(pcxdoc_describe(doc, 1, &info) == PCXDOC_OK);
    CHECK(info.depth == 4 && info.x_dpi == 150 && info.y_dpi == 75);
    CHECK(page_matches(doc, 1, 12));

    CHECK(pcxdoc_append(doc, &colour, 24) == PCXDOC_OK);
    /* 8 bits of a many-coloured picture are quantized; its pixels are not compared. */
    CHECK(pcxdoc_insert(doc, 1, &colour, 8) == PCXDOC_OK);
    CHECK(pcxdoc_page_count(doc) == 3);
    CHECK(pcxdoc_describe(doc, 1, &info) == PCXDOC_OK && info.depth == 8);
    CHECK(page_matches(doc, 2, 12));
    CHECK(page_matches(doc, 3, 24));

    /* The 8-bit page is kept through a replace and a delete with its palette. */
    CHECK(pcxdoc_replace(doc, 2, &colour, 24) == PCXDOC_OK);
    CHECK(pcxdoc_page_count(doc) == 3);
    CHECK(page_matches(doc, 2, 24));
    CHECK(pcxdoc_delete(doc, 3) == PCXDOC_OK);
    CHECK(pcxdoc_page_count(doc) == 2);
    CHECK(pcxdoc_describe(doc, 1, &info) == PCXDOC_OK && info.depth == 8);
    CHECK(page_matches(doc, 2, 24));
    CHECK(pcxdoc_insert(doc, 3, &few, 4) == PCXDOC_OK); /* count + 1: after the last page */
    CHECK(pcxdoc_page_count(doc) == 3 && page_matches(doc, 3, 12));
    pcxdoc_close(doc);

    /* A reopened handle sees what the edits left. */
    CHECK(pcxdoc_open(dcx, NULL, &doc) == PCXDOC_OK);
    if (doc == NULL) return;
    CHECK(pcxdoc_page_count(doc) == 3);
    CHECK(page_matches(doc, 2, 24) && page_matches(doc, 3, 12));

    /* Refused requests leave the file as it was. */
    struct stat before, after;
    CHECK(stat(dcx, &before) == 0);
    CHECK(pcxdoc_delete(doc, 4) == PCXDOC_PAGE_OUT_OF_RANGE);
    CHECK(strstr(pcxdoc_last_error(), "saved.DCX") != NULL);
    CHECK(strcmp(pcxdoc_result_name(PCXDOC_PAGE_OUT_OF_RANGE), "RESULT_PAGE_OUT_OF_RANGE") == 0);
    CHECK(pcxdoc_insert(doc, 5, &few, 0) == PCXDOC_PAGE_OUT_OF_RANGE);
    CHECK(pcxdoc_append(doc, &few, 2) == PCXDOC_BAD_BITS_PER_PIXEL);
    uint8_t bad = 12; /* beyond the palette */
    pcxdoc_image beyond = {1, 1, PCXDOC_PIXELS_INDEXED, &bad, 1, twelve, 12, 0, 0};
    CHECK(pcxdoc_append(doc, &beyond, 0) == PCXDOC_BAD_PICTURE);
    pcxdoc_image narrow = {W, H, PCXDOC_PIXELS_RGB, &rgb[0][0], W, NULL, 0, 0, 0};
    CHECK(pcxdoc_replace(doc, 1, &narrow, 0) == PCXDOC_BAD_PICTURE);
    /* A resolution past the header's 16 bits, and lines longer than it names. */
    pcxdoc_image fine = few;
    fine.x_dpi = 70000;
    CHECK(pcxdoc_append(doc, &fine, 0) == PCXDOC_BAD_REQUEST);
    CHECK(strstr(pcxdoc_last_error(), "1 to 65535 dpi, not 70000") != NULL);
    static uint8_t line[3 * 32767];
    pcxdoc_image wide = {32767, 1, PCXDOC_PIXELS_RGB, line, sizeof line, NULL, 0, 0, 0};
    CHECK(pcxdoc_append(doc, &wide, 24) == PCXDOC_BAD_PICTURE);
    CHECK(strstr(pcxdoc_last_error(), "takes 32768 bytes, and a PCX header names at most 32766") != NULL);
    CHECK(pcxdoc_read(doc, 1, PCXDOC_PIXELS_GREY, &indices[0][0], W) == PCXDOC_BAD_REQUEST);
    CHECK(pcxdoc_read(doc, 1, PCXDOC_PIXELS_RGB, &rgb[0][0], W) == PCXDOC_BAD_REQUEST);
    CHECK(stat(dcx, &after) == 0);
    CHECK(before.st_size == after.st_size && before.st_mtime == after.st_mtime &&
          before.st_ino == after.st_ino);
    CHECK(pcxdoc_page_count(doc) == 3);
    pcxdoc_close(doc);

    /* A PCX file's only page cannot go; a second page makes it a DCX file. */
    const char* pcx = in_work("single.pcx");
    CHECK(pcxdoc_save(pcx, &colour, 0, NULL) == PCXDOC_OK);
    CHECK(pcxdoc_open(pcx, NULL, &doc) == PCXDOC_OK);
    if (doc == NULL) return;
    CHECK(pcxdoc_describe(doc, 1, &info) == PCXDOC_OK && info.depth == 24 && info.palette_size == 0);
    CHECK(pcxdoc_delete(doc, 1) == PCXDOC_NOT_MULTIPAGE);
    CHECK(pcxdoc_append(doc, &few, 1) == PCXDOC_OK);
    CHECK(pcxdoc_page_count(doc) == 2);
    pcxdoc_close(doc);
    FILE* f = fopen(pcx, "rb");
    unsigned char magic[4] = {0};
    CHECK(f != NULL && fread(magic, 1, 4, f) == 4);
    if (f != NULL) fclose(f);
    CHECK(magic[0] == 0xB1 && magic[1] == 0x68 && magic[2] == 0xDE && magic[3] == 0x3A);
}

static void refuses_what_it_cannot_open(void) {
    pcxdoc* doc = (pcxdoc*)&failures; /* overwritten with NULL on failure */
    CHECK(pcxdoc_open(in_work("missing.dcx"), NULL, &doc) == PCXDOC_OPEN_FAILED);
    CHECK(doc == NULL);
    CHECK(strstr(pcxdoc_last_error(), "missing.dcx") != NULL);
    CHECK(strstr(pcxdoc_last_error(), "RESULT_OPEN_FAILED") != NULL);
    CHECK(pcxdoc_open(in_work("colour.ppm"), NULL, &doc) == PCXDOC_BAD_FORMAT);
    CHECK(pcxdoc_open(NULL, NULL, &doc) == PCXDOC_NO_FILE_NAME);
    CHECK(pcxdoc_page_count(NULL) == 0);
    pcxdoc_page_info info;
    CHECK(pcxdoc_describe(NULL, 1, &info) == PCXDOC_NULL_ARGUMENT);

    /* The filter named, by parameter or by PCX_FILTER, is the one loaded. */
    CHECK(pcxdoc_open(in_work("made.dcx"), in_work("colour.ppm"), &doc) == PCXDOC_FILE_FAILED);
    CHECK(strstr(pcxdoc_last_error(), "filter library") != NULL);
    setenv("PCX_FILTER", in_work("no-such-filter.so"), 1);
    CHECK(pcxdoc_open(in_work("made.dcx"), NULL, &doc) == PCXDOC_FILE_FAILED);
    unsetenv("PCX_FILTER");
    CHECK(pcxdoc_open(in_work("made.dcx"), NULL, &doc) == PCXDOC_OK);
    pcxdoc_close(doc);
    CHECK(pcxdoc_last_error()[0] == '\0');
}

/* pcxdoc_version() is the version pcxtool prints: "pcxtool (pcxflt) 1.0.0". */
static void version_is_pcxtools(const char* pcxtool) {
    char command[1024];
    snprintf(command, sizeof command, "'%s' --version", pcxtool);
    FILE* out = popen(command, "r");
    char line[256] = "";
    CHECK(out != NULL && fgets(line, sizeof line, out) != NULL);
    if (out != NULL) CHECK(pclose(out) == 0);
    line[strcspn(line, "\n")] = '\0';
    const char* printed = strrchr(line, ' ');
    CHECK(strncmp(line, "pcxtool (pcxflt) ", 17) == 0 && printed != NULL);
    CHECK(printed != NULL && strcmp(printed + 1, pcxdoc_version()) == 0);
}

static int exists(const char* path) {
    struct stat st;
    return stat(path, &st) == 0;
}

/* The format follows the name: a name that ends in neither .pcx nor .dcx is
 * refused for a new file, and a PCX file under such a name is read but not
 * edited. */
static void writes_only_pcx_and_dcx_names(void) {
    static uint8_t rgb[H][W * 3];
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) colour_pixel(x, y, &rgb[y][x * 3]);
    pcxdoc_image colour = {W, H, PCXDOC_PIXELS_RGB, &rgb[0][0], sizeof rgb[0], NULL, 0, 0, 0};
    static const struct {
        const char* name;
        const char* reason;
    } refused[] = {
        {"page.png",
         "the name ends in .png, a PNG file; pcxdoc writes PCX and DCX files, named .pcx or .dcx."},
        {"page.Tif", "the name ends in .Tif, a TIFF file; "},
        {"page.pcx.part", "the name ends in .part; "},
        {"page", "the name has no extension; "},
    };
    for (size_t i = 0; i < sizeof refused / sizeof refused[0]; ++i) {
        const char* path = in_work(refused[i].name);
        remove(path);
        CHECK(pcxdoc_save(path, &colour, 0, NULL) == PCXDOC_BAD_REQUEST);
        CHECK(strstr(pcxdoc_last_error(), refused[i].reason) != NULL);
        CHECK(strstr(pcxdoc_last_error(), "HOST_BAD_REQUEST") != NULL);
        CHECK(!exists(path));
    }

    const char* pcx = in_work("renamed.pcx");
    const char* png = in_work("renamed.png");
    CHECK(pcxdoc_save(pcx, &colour, 0, NULL) == PCXDOC_OK);
    CHECK(rename(pcx, png) == 0);
    struct stat before, after;
    CHECK(stat(png, &before) == 0);
    pcxdoc* doc = NULL;
    CHECK(pcxdoc_open(png, NULL, &doc) == PCXDOC_OK);
    if (doc == NULL) return;
    CHECK(pcxdoc_page_count(doc) == 1 && page_matches(doc, 1, 24));
    CHECK(pcxdoc_append(doc, &colour, 0) == PCXDOC_BAD_REQUEST);
    CHECK(strstr(pcxdoc_last_error(), "the name ends in .png, a PNG file; ") != NULL);
    CHECK(pcxdoc_insert(doc, 1, &colour, 0) == PCXDOC_BAD_REQUEST);
    CHECK(pcxdoc_replace(doc, 1, &colour, 0) == PCXDOC_BAD_REQUEST);
    CHECK(pcxdoc_delete(doc, 1) == PCXDOC_BAD_REQUEST);
    CHECK(pcxdoc_page_count(doc) == 1);
    pcxdoc_close(doc);
    CHECK(stat(png, &after) == 0);
    CHECK(before.st_size == after.st_size && before.st_mtime == after.st_mtime &&
          before.st_ino == after.st_ino);
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s PCXTOOL WORK-FOLDER\n", argv[0]);
        return 2;
    }
    work = argv[2];
    mkdir(work, 0777);
    unsetenv("PCX_FILTER");
    reads_pages_made_by_pcxtool(argv[1]);
    saves_and_edits();
    refuses_what_it_cannot_open();
    version_is_pcxtools(argv[1]);
    writes_only_pcx_and_dcx_names();
    if (failures != 0) fprintf(stderr, "%d checks failed\n", failures);
    return failures == 0 ? 0 : 1;
}
