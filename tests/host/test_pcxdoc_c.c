/* The C interface as a C program meets it: a DCX file made by pcxtool from
 * pictures this program draws, read back page by page through pcxdoc.h and
 * compared with the drawings; then saved, edited and refused requests; then
 * a fax of three pages as a G4 TIFF, read and converted into DCX files.
 * Usage: test_pcxdoc_c PCXTOOL WORK-FOLDER */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "pcxdoc.h"
#include "pcxdoc_check.h"
#include "pcxflt.h" /* the filter's interface compiles as C as well */

/* An odd width that is no multiple of 8 makes rows end unevenly: a 1-bit row takes (37 + 7) / 8 =
   5 bytes, whose last 3 bits are padding. check_packed and the padding check after it need such
   bits to exist. */
#define W 37
#define H 23

/* The drawings: 24-bit colour, twelve colours, black and white. */
static void colour_pixel(int x, int y, uint8_t* rgb) {
    /* Red tells the column and green the row, since 36 * 7 = 252 and 22 * 11 = 242 still fit a
       byte. So the 37 * 23 = 851 pixels all differ in colour, more than a palette of 256 can hold.
       Blue wraps: 36 * 22 = 792, XORed with 0x5A, keeps its low byte 66. */
    rgb[0] = (uint8_t)(x * 7);
    rgb[1] = (uint8_t)(y * 11);
    rgb[2] = (uint8_t)((x * y) ^ 0x5A);
}
/* More than 2 and fewer than 16 colours, so the picture fits a 4-bit page without loss but not a
   1-bit one. The table doubles as the palette handed to pcxdoc_save, so twelve_index's values must
   match its order. */
static const uint8_t twelve[12][3] = {{0, 0, 0},     {255, 255, 255}, {200, 10, 10},   {10, 200, 10},
                                      {10, 10, 200}, {250, 250, 0},   {0, 250, 250},   {250, 0, 250},
                                      {90, 60, 30},  {30, 90, 60},    {128, 128, 128}, {64, 32, 192}};
/* Blocks 3 pixels wide and 2 high step through the table; the first row alone reaches all twelve
   entries. The last pixel (36, 22) gives 12 + 11 = 23, so index 11. */
static int twelve_index(int x, int y) { return (x / 3 + y / 2) % 12; }
/* Squares of 4 by 4 pixels: (0, 0) to (3, 3) are black, (4, 0) is white and (4, 4) is black again. */
static int black_white(int x, int y) { return ((x ^ y) & 4) != 0; }

/* Writes a binary PPM of one drawing: kind 24 is the many-coloured one, 12 the twelve colours, and
   any other value black and white. A file that cannot be created ends the program, because later
   tests read what is made from it. */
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

/* Chooses by kind exactly as write_ppm does. The two must change together, or pages would be
   compared with a drawing that was never written. */
static void expected_rgb(int kind, int x, int y, uint8_t* rgb) {
    if (kind == 24)
        colour_pixel(x, y, rgb);
    else if (kind == 12)
        memcpy(rgb, twelve[twelve_index(x, y)], 3);
    else
        memset(rgb, black_white(x, y) ? 255 : 0, 3);
}

/* Returns what system() gives, which is a wait status and not the plain exit code, so callers test
   it against 0 and nothing finer. */
static int run(const char* command) {
    int status = system(command);
    if (status != 0) fprintf(stderr, "failed (%d): %s\n", status, command);
    return status;
}

/* Counts the rows it sees and stops after `stop_after` when that is not 0. */
struct row_count {
    /* Also the number of the row expected next, because rows are numbered from 0. */
    int rows;
    int stop_after;
    /* Starts at 1 and can only be cleared, as does matches; one bad row therefore shows after the
       whole read. */
    int in_order;
    /* The whole picture to compare with, its rows `stride` bytes apart; NULL skips the comparison. */
    const uint8_t* expected;
    size_t stride;
    int matches;
};

static int count_rows(void* user, int32_t y, const uint8_t* row, size_t bytes) {
    struct row_count* count = (struct row_count*)user;
    /* Compared before the increment below, so a row that is skipped, repeated or out of turn
       clears in_order. */
    if (y != count->rows) count->in_order = 0;
    if (count->expected != NULL && memcmp(row, count->expected + (size_t)y * count->stride, bytes) != 0)
        count->matches = 0;
    ++count->rows;
    /* A result other than 0 asks the reader to stop. With stop_after 5 this becomes 1 on the fifth
       row, so a reader that obeys leaves rows at 5. */
    return count->stop_after != 0 && count->rows >= count->stop_after;
}

/* Every pixel of the page, read as RGB, is the drawing's. */
static int page_matches(pcxdoc* doc, int32_t page, int kind) {
    /* Rows lie 37 * 3 + 5 = 116 bytes apart while their pixels take 111, so a reader that ignored
       the stride would put the second row in the wrong place. */
    static uint8_t rgb[H][W * 3 + 5];
    if (pcxdoc_read(doc, page, PCXDOC_PIXELS_RGB, &rgb[0][0], sizeof rgb[0]) != PCXDOC_OK) return 0;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            uint8_t want[3];
            expected_rgb(kind, x, y, want);
            if (memcmp(&rgb[y][x * 3], want, 3) != 0) {
                fprintf(stderr, "page %d (x %d, y %d): %d,%d,%d where %d,%d,%d was drawn\n", page, x, y,
                        rgb[y][x * 3], rgb[y][x * 3 + 1], rgb[y][x * 3 + 2], want[0], want[1], want[2]);
                /* The first wrong pixel ends the comparison, which keeps a bad page to one line of
                   output. */
                return 0;
            }
        }
    return 1;
}

/* Builds made.dcx with four pages of depth 24, 8, 4 and 1, then checks each page as RGB, as
   indices and row by row. The file stays in the work folder for the tests that follow. */
static void reads_pages_made_by_pcxtool(const char* pcxtool) {
    write_ppm("colour.ppm", 24);
    write_ppm("twelve.ppm", 12);
    write_ppm("bw.ppm", 1);
    char command[2048];
    /* This pointer is still used after the four in_work calls in the command below, and in_work's
       names last for a few calls. Keep a copy, as the fax test does, if more calls come in
       between. */
    const char* dcx = in_work("made.dcx");
    /* `add` puts a page behind those already in the file, so a file left from an earlier run would
       make the page count more than 4. */
    remove(dcx);
    /* Joined by && so that the first failing step stops the rest and gives its status to run().
       The first `add` names no depth and is expected to choose 24 for the many-coloured drawing. */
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

    /* Both tables are indexed by page - 1. Pages 2 and 3 hold the same twelve-colour drawing at
       two depths. */
    const int depths[4] = {24, 8, 4, 1};
    const int kinds[4] = {24, 12, 12, 1};
    for (int32_t page = 1; page <= 4; ++page) {
        pcxdoc_page_info info;
        CHECK(pcxdoc_describe(doc, page, &info) == PCXDOC_OK);
        CHECK(info.width == W && info.height == H);
        CHECK(info.depth == depths[page - 1]);
        /* The palette size follows the depth and not the colours used: 256, 16 and 2 entries, even
           where the drawing has twelve colours. A 24-bit page has none. */
        CHECK(info.palette_size == (info.depth == 24 ? 0 : 1 << info.depth));
        CHECK(page_matches(doc, page, kinds[page - 1]));
        if (info.depth == 24) {
            /* Room for a single row is enough, because a 24-bit page has no indices and the
               request must be refused. */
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
                /* The range test comes first and short-circuits, so an index past the palette
                   counts as a mismatch without being looked up. */
                if (indices[y][x] >= info.palette_size || memcmp(info.palette[indices[y][x]], want, 3) != 0)
                    same = 0;
            }
        CHECK(same);

        /* Row by row: the same rows, in order; a callback may stop the read. */
        struct row_count count = {0, 0, 1, &indices[0][0], W, 1};
        /* The rows are compared with the indices just read in one piece, so the two ways of
           reading check each other. */
        CHECK(pcxdoc_read_rows(doc, page, PCXDOC_PIXELS_INDEXED, count_rows, &count) == PCXDOC_OK);
        CHECK(count.rows == H && count.in_order && count.matches);
        /* No picture to compare with, since this read asks for RGB while the buffer holds indices.
           It must stop at the fifth of 23 rows. */
        struct row_count stop = {0, 5, 1, NULL, 0, 1};
        CHECK(pcxdoc_read_rows(doc, page, PCXDOC_PIXELS_RGB, count_rows, &stop) == PCXDOC_CALLBACK_FAILED);
        CHECK(stop.rows == 5);
        CHECK(strstr(pcxdoc_last_error(), "stopped") != NULL);
    }
    pcxdoc_close(doc);
}

/* made.dcx's bytes, changed: page `broken`'s header loses its first byte
 * (0: none), and the file ends `cut` bytes into the last page's data (0: it
 * is whole). Returns the name written. */
static const char* changed_copy(const char* name, int32_t broken, long cut) {
    /* made.dcx has to fit in these 65536 bytes, as anything beyond them would be missing from the
       copy. */
    static uint8_t bytes[1 << 16];
    FILE* f = fopen(in_work("made.dcx"), "rb");
    size_t size = f != NULL ? fread(bytes, 1, sizeof bytes, f) : 0;
    if (f != NULL) fclose(f);
    uint32_t offsets[5] = {0};
    /* An offset is read only when all four of its bytes are there; otherwise it stays 0. The bytes
       are widened to uint32_t before the shift, because a byte of 128 or more shifted by 24 does
       not fit an int. */
    for (int i = 0; i < 5 && 4 + 4 * i + 4 <= (int)size; ++i)
        offsets[i] = (uint32_t)bytes[4 + 4 * i] | (uint32_t)bytes[5 + 4 * i] << 8 |
                     (uint32_t)bytes[6 + 4 * i] << 16 | (uint32_t)bytes[7 + 4 * i] << 24;
    /* Pages count from 1, so broken = 2 uses offsets[1]. A PCX header starts with a fixed byte of
       0x0A, and a 0 in its place makes the header invalid while the page's offset stays good. */
    if (broken > 0 && offsets[broken - 1] < size) bytes[offsets[broken - 1]] = 0;
    /* A PCX header is 128 bytes long and the page's data follows it. With cut = 20 the copy ends
       148 bytes after the start of page 4, and it is never made longer than the original. */
    if (cut > 0 && offsets[3] + 128 + (size_t)cut < size) size = offsets[3] + 128 + (size_t)cut;
    const char* path = in_work(name);
    f = fopen(path, "wb");
    if (f != NULL) {
        fwrite(bytes, 1, size, f);
        fclose(f);
    }
    return path;
}

/* What check_packed gathers; `matches` starts at 1 and is cleared by the first wrong bit or row
   length. */
struct packed_rows {
    int32_t rows;
    int matches;
};

/* Rows of page 4 (the black-and-white drawing) as PACKED bits. */
static int check_packed(void* user, int32_t y, const uint8_t* row, size_t bytes) {
    struct packed_rows* packed = (struct packed_rows*)user;
    if (bytes != (W + 7) / 8) packed->matches = 0;
    /* Runs over all 40 bits of the 5 bytes and not just the 37 pixels, so the padding bits are
       required to be 0. */
    for (int x = 0; x < (int)bytes * 8; ++x) {
        /* The leftmost pixel is the highest bit: x = 10 is bit 5 of byte 1. A set bit means white,
           as in black_white. */
        const int bit = (row[x / 8] >> (7 - x % 8)) & 1;
        if (bit != (x < W ? black_white(x, y) : 0)) packed->matches = 0;
    }
    ++packed->rows;
    return 0;
}

/* A broken page fails alone, the pixel limit of the open, the damage a
 * read finds, and 1-bit rows as packed. Runs on made.dcx. */
static void reads_pages_one_at_a_time(void) {
    pcxdoc* doc = NULL;
    /* The open has to succeed although page 2's header is invalid; the error belongs to the call
       that asks for that page. */
    CHECK(pcxdoc_open(changed_copy("broken.dcx", 2, 0), NULL, &doc) == PCXDOC_OK);
    if (doc == NULL) return;
    CHECK(pcxdoc_page_count(doc) == 4);
    pcxdoc_page_info info;
    CHECK(pcxdoc_describe(doc, 2, &info) == PCXDOC_BAD_FORMAT);
    /* The message is looked at straight after the failing call, because a later call that succeeds
       empties it. */
    CHECK(strstr(pcxdoc_last_error(), "broken.dcx: page 2") != NULL);
    CHECK(page_matches(doc, 1, 24) && page_matches(doc, 3, 12) && page_matches(doc, 4, 1));
    pcxdoc_close(doc);

    /* 850 and 851 for pages of 851 pixels: a page of exactly the limit is still read. */
    const uint64_t limits[2] = {W * H - 1, W * H};
    for (int i = 0; i < 2; ++i) {
        pcxdoc_open_options options = {NULL, limits[i]};
        CHECK(pcxdoc_open_with(in_work("made.dcx"), &options, &doc) == PCXDOC_OK);
        if (doc == NULL) return;
        struct row_count count = {0, 0, 1, NULL, 0, 1};
        /* The refusal must come before the first row is handed over, hence the row count of 0
           checked next. */
        CHECK(pcxdoc_read_rows(doc, 3, PCXDOC_PIXELS_INDEXED, count_rows, &count) ==
              (i == 0 ? PCXDOC_PIXEL_LIMIT : PCXDOC_OK));
        CHECK(count.rows == (i == 0 ? 0 : H));
        pcxdoc_close(doc);
    }

    /* Whole, then cut 20 bytes into page 4's data. */
    for (int cut = 0; cut <= 20; cut += 20) {
        CHECK(pcxdoc_open(changed_copy("cut.dcx", 0, cut), NULL, &doc) == PCXDOC_OK);
        if (doc == NULL) return;
        pcxdoc_damage damage;
        struct row_count count = {0, 0, 1, NULL, 0, 1};
        /* With strict 0 the damage is no failure: the read still returns PCXDOC_OK and hands over
           all 23 rows, and tells of the damage through the struct alone. */
        CHECK(pcxdoc_read_rows_checked(doc, 4, PCXDOC_PIXELS_INDEXED, count_rows, &count, 0, &damage) ==
              PCXDOC_OK);
        CHECK(count.rows == H && (damage.damaged != 0) == (cut != 0));
        if (cut == 0) {
            CHECK(damage.row == 0 && damage.message[0] == '\0');
        } else {
            /* The row is reported as approximate, so the check accepts a range inside the page
               instead of one number. */
            CHECK(damage.row > 1 && damage.row < H && damage.stored_raw == 0);
            CHECK(strstr(damage.message, "cut.dcx: page 4: the data ends at about row") != NULL);
        }
        /* The same page read with strict 1 must fail when it is cut. `count` still holds the
           totals of the read before and is not looked at again; reset it before checking it here. */
        CHECK(pcxdoc_read_rows_checked(doc, 4, PCXDOC_PIXELS_RGB, count_rows, &count, 1, NULL) ==
              (cut != 0 ? PCXDOC_DAMAGED_PAGE : PCXDOC_OK));
        if (cut != 0) CHECK(strstr(pcxdoc_last_error(), "strict") != NULL);
        pcxdoc_close(doc);
    }

    CHECK(pcxdoc_open(in_work("made.dcx"), NULL, &doc) == PCXDOC_OK);
    if (doc == NULL) return;
    struct packed_rows packed = {0, 1};
    CHECK(pcxdoc_read_rows(doc, 4, PCXDOC_PIXELS_PACKED, check_packed, &packed) == PCXDOC_OK);
    CHECK(packed.rows == H && packed.matches);
    uint8_t bits[H][(W + 7) / 8];
    CHECK(pcxdoc_read(doc, 4, PCXDOC_PIXELS_PACKED, &bits[0][0], sizeof bits[0]) == PCXDOC_OK);
    /* Pixel 37, the first beyond the row, is bit 7 - 5 = 2 of byte 4. It has to be clear in the
       last row of the whole-page read too. */
    CHECK(((bits[H - 1][W / 8] >> (7 - W % 8)) & 1) == 0);
    /* Packed rows are for pages of 1 bit, and page 3 has 4. */
    CHECK(pcxdoc_read(doc, 3, PCXDOC_PIXELS_PACKED, &bits[0][0], sizeof bits[0]) == PCXDOC_BAD_REQUEST);
    CHECK(strstr(pcxdoc_last_error(), "4 bits per pixel") != NULL);
    pcxdoc_close(doc);
}

/* Takes one DCX file through save, append, insert, replace and delete, checking after the steps
   which drawing stands on which page. It then makes requests that must be refused, and ends with a
   PCX file that grows into a DCX file. */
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
    /* The resolutions differ, so a swap of x and y would show in the check on the saved page. */
    pcxdoc_image few = {W, H, PCXDOC_PIXELS_INDEXED, &indices[0][0], W, twelve, 12, 150, 75};
    /* Rows are 120 bytes apart and hold 111 bytes of pixels. Both resolutions are 0, which is
       accepted although the message checked further down names 1 to 65535. */
    pcxdoc_image colour = {W, H, PCXDOC_PIXELS_RGB, &rgb[0][0], sizeof rgb[0], NULL, 0, 0, 0};

    /* The capital letters check that the extension is recognized whatever its case. */
    const char* dcx = in_work("saved.DCX");
    /* No earlier file is removed first: the page counts below hold only if a save replaces what
       was there. Depth 0 leaves the choice to the library, which must take 4 bits for twelve
       colours. */
    CHECK(pcxdoc_save(dcx, &few, 0, NULL) == PCXDOC_OK);
    pcxdoc* doc = NULL;
    CHECK(pcxdoc_open(dcx, NULL, &doc) == PCXDOC_OK);
    if (doc == NULL) return;
    pcxdoc_page_info info;
    CHECK(pcxdoc_describe(doc, 1, &info) == PCXDOC_OK);
    CHECK(info.depth == 4 && info.x_dpi == 150 && info.y_dpi == 75);
    CHECK(page_matches(doc, 1, 12));

    /* The pages are now: twelve colours, colour. The insert before page 1 that follows moves both
       up by one, which gives colour at 8 bits, twelve colours, colour at 24 bits. */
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
    /* Size, time and inode are compared after the refusals. The inode would show a file written
       anew and renamed into place, even with the same size and within the same second. */
    CHECK(stat(dcx, &before) == 0);
    CHECK(pcxdoc_delete(doc, 4) == PCXDOC_PAGE_OUT_OF_RANGE);
    CHECK(strstr(pcxdoc_last_error(), "saved.DCX") != NULL);
    CHECK(strcmp(pcxdoc_result_name(PCXDOC_PAGE_OUT_OF_RANGE), "RESULT_PAGE_OUT_OF_RANGE") == 0);
    /* With three pages an insert may name 1 to 4, so 5 is the first number refused; for the delete
       above it is 4. */
    CHECK(pcxdoc_insert(doc, 5, &few, 0) == PCXDOC_PAGE_OUT_OF_RANGE);
    CHECK(pcxdoc_append(doc, &few, 2) == PCXDOC_BAD_BITS_PER_PIXEL);
    /* The palette has entries 0 to 11, so 12 is the first index that has no colour. */
    uint8_t bad = 12; /* beyond the palette */
    pcxdoc_image beyond = {1, 1, PCXDOC_PIXELS_INDEXED, &bad, 1, twelve, 12, 0, 0};
    CHECK(pcxdoc_append(doc, &beyond, 0) == PCXDOC_BAD_PICTURE);
    /* A stride of 37 bytes cannot hold an RGB row of 37 * 3 = 111 bytes. */
    pcxdoc_image narrow = {W, H, PCXDOC_PIXELS_RGB, &rgb[0][0], W, NULL, 0, 0, 0};
    CHECK(pcxdoc_replace(doc, 1, &narrow, 0) == PCXDOC_BAD_PICTURE);
    /* A resolution past the header's 16 bits, and lines longer than it names. */
    pcxdoc_image fine = few;
    fine.x_dpi = 70000;
    CHECK(pcxdoc_append(doc, &fine, 0) == PCXDOC_BAD_REQUEST);
    CHECK(strstr(pcxdoc_last_error(), "1 to 65535 dpi, not 70000") != NULL);
    /* One row of 32767 pixels at 3 bytes each. PCX lines take an even number of bytes per plane,
       so 32767 is rounded up to 32768, two more than the largest even number the message allows. */
    static uint8_t line[3 * 32767];
    pcxdoc_image wide = {32767, 1, PCXDOC_PIXELS_RGB, line, sizeof line, NULL, 0, 0, 0};
    CHECK(pcxdoc_append(doc, &wide, 24) == PCXDOC_BAD_PICTURE);
    CHECK(strstr(pcxdoc_last_error(), "takes 32768 bytes, and a PCX header names at most 32766") != NULL);
    CHECK(pcxdoc_read(doc, 1, PCXDOC_PIXELS_GREY, &indices[0][0], W) == PCXDOC_BAD_REQUEST);
    /* The buffer is large enough, but the stride of 37 passed with it is shorter than an RGB row,
       which must be refused for reads as it is for pictures handed in. */
    CHECK(pcxdoc_read(doc, 1, PCXDOC_PIXELS_RGB, &rgb[0][0], W) == PCXDOC_BAD_REQUEST);
    CHECK(stat(dcx, &after) == 0);
    CHECK(before.st_size == after.st_size && before.st_mtime == after.st_mtime &&
          before.st_ino == after.st_ino);
    /* The handle must be unchanged as well as the file: a refused edit may not alter its page
       count. */
    CHECK(pcxdoc_page_count(doc) == 3);
    pcxdoc_close(doc);

    /* A PCX file's only page cannot go; a second page makes it a DCX file. */
    const char* pcx = in_work("single.pcx");
    CHECK(pcxdoc_save(pcx, &colour, 0, NULL) == PCXDOC_OK);
    CHECK(pcxdoc_open(pcx, NULL, &doc) == PCXDOC_OK);
    if (doc == NULL) return;
    CHECK(pcxdoc_describe(doc, 1, &info) == PCXDOC_OK && info.depth == 24 && info.palette_size == 0);
    CHECK(pcxdoc_delete(doc, 1) == PCXDOC_NOT_MULTIPAGE);
    /* The file keeps its .pcx name while its content becomes DCX, which is why the first bytes are
       read below. */
    CHECK(pcxdoc_append(doc, &few, 1) == PCXDOC_OK);
    CHECK(pcxdoc_page_count(doc) == 2);
    pcxdoc_close(doc);
    FILE* f = fopen(pcx, "rb");
    /* Zeroed so that a failed read leaves bytes that cannot pass for the signature. */
    unsigned char magic[4] = {0};
    CHECK(f != NULL && fread(magic, 1, 4, f) == 4);
    if (f != NULL) fclose(f);
    /* The DCX signature 0x3ADE68B1, stored with its lowest byte first. */
    CHECK(magic[0] == 0xB1 && magic[1] == 0x68 && magic[2] == 0xDE && magic[3] == 0x3A);
}

static void refuses_what_it_cannot_open(void) {
    /* The pointer starts as something other than NULL, or the check that a failed open clears it
       would prove nothing. It is never followed. */
    pcxdoc* doc = (pcxdoc*)&failures; /* overwritten with NULL on failure */
    CHECK(pcxdoc_open(in_work("missing.dcx"), NULL, &doc) == PCXDOC_OPEN_FAILED);
    CHECK(doc == NULL);
    CHECK(strstr(pcxdoc_last_error(), "missing.dcx") != NULL);
    CHECK(strstr(pcxdoc_last_error(), "RESULT_OPEN_FAILED") != NULL);
    /* A picture of another format opens (read-only); bytes of no format the
     * build reads are the filter's to refuse. */
    CHECK(pcxdoc_open(in_work("colour.ppm"), NULL, &doc) == PCXDOC_OK);
    if (doc != NULL) {
        CHECK(pcxdoc_page_count(doc) == 1 && page_matches(doc, 1, 24));
        pcxdoc_close(doc);
    }
    FILE* text = fopen(in_work("notes.txt"), "wb");
    CHECK(text != NULL);
    if (text != NULL) {
        fputs("not a picture\n", text);
        fclose(text);
    }
    CHECK(pcxdoc_open(in_work("notes.txt"), NULL, &doc) == PCXDOC_BAD_FORMAT);
    CHECK(doc == NULL);
    CHECK(pcxdoc_open(NULL, NULL, &doc) == PCXDOC_NO_FILE_NAME);
    CHECK(pcxdoc_page_count(NULL) == 0);
    pcxdoc_page_info info;
    CHECK(pcxdoc_describe(NULL, 1, &info) == PCXDOC_NULL_ARGUMENT);

    /* The filter named, by parameter or by PCX_FILTER, is the one loaded. */
    CHECK(pcxdoc_open(in_work("made.dcx"), in_work("colour.ppm"), &doc) == PCXDOC_FILE_FAILED);
    CHECK(strstr(pcxdoc_last_error(), "filter library") != NULL);
    /* The variable holds for the whole process, so it is taken away again before the next open,
       which needs the usual filter. */
    setenv("PCX_FILTER", in_work("no-such-filter.so"), 1);
    CHECK(pcxdoc_open(in_work("made.dcx"), NULL, &doc) == PCXDOC_FILE_FAILED);
    unsetenv("PCX_FILTER");
    CHECK(pcxdoc_open(in_work("made.dcx"), NULL, &doc) == PCXDOC_OK);
    pcxdoc_close(doc);
    /* Success empties the message of the failures before it, and the result is an empty string,
       not NULL. */
    CHECK(pcxdoc_last_error()[0] == '\0');
}

/* pcxdoc_version() is the version pcxtool prints: "pcxtool (pcxflt) 1.0.0". */
static void version_is_pcxtools(const char* pcxtool) {
    char command[1024];
    snprintf(command, sizeof command, "'%s' --version", pcxtool);
    FILE* out = popen(command, "r");
    /* Starts empty, so if nothing could be read no space is found in it and the checks fail
       without using unset bytes. */
    char line[256] = "";
    CHECK(out != NULL && fgets(line, sizeof line, out) != NULL);
    if (out != NULL) CHECK(pclose(out) == 0);
    /* strcspn gives the length when there is no newline, so the line is ended correctly either
       way. */
    line[strcspn(line, "\n")] = '\0';
    /* The version is what follows the last space: from "pcxtool (pcxflt) 1.0.0" this is " 1.0.0",
       and printed + 1 skips the space. The 17 below is the length of the text up to and including
       that space. */
    const char* printed = strrchr(line, ' ');
    CHECK(strncmp(line, "pcxtool (pcxflt) ", 17) == 0 && printed != NULL);
    CHECK(printed != NULL && strcmp(printed + 1, pcxdoc_version()) == 0);
}

/* Any failure of stat counts as not there, a folder that cannot be reached included. */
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
    /* Each reason is a part of the message to be found. The cases show that the extension is
       quoted as typed but recognized in any case, and that the last one decides: page.pcx.part
       counts as .part. */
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
        /* Without this a file from an earlier run would fail the check that the refused save
           created nothing. */
        remove(path);
        CHECK(pcxdoc_save(path, &colour, 0, NULL) == PCXDOC_BAD_REQUEST);
        CHECK(strstr(pcxdoc_last_error(), refused[i].reason) != NULL);
        CHECK(strstr(pcxdoc_last_error(), "HOST_BAD_REQUEST") != NULL);
        CHECK(!exists(path));
    }

    const char* pcx = in_work("renamed.pcx");
    const char* png = in_work("renamed.png");
    CHECK(pcxdoc_save(pcx, &colour, 0, NULL) == PCXDOC_OK);
    /* Gives PCX content a .png name, which pcxdoc_save itself refuses to write. The open below has
       to go by the content, the edits by the name. */
    CHECK(rename(pcx, png) == 0);
    struct stat before, after;
    /* Taken after the rename, so the comparison at the end covers the refused edits alone. */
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

/* The fax's pages: black and white, each page's pattern its own. */
static int fax_white(int page, int x, int y) { return (((x + 3 * page) ^ (y * page)) & 4) != 0; }

static void write_fax_page(const char* name, int page) {
    FILE* f = fopen(in_work(name), "wb");
    if (f == NULL) {
        perror(name);
        exit(1);
    }
    fprintf(f, "P6\n%d %d\n255\n", W, H);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            uint8_t rgb[3];
            memset(rgb, fax_white(page, x, y) ? 255 : 0, 3);
            fwrite(rgb, 1, 3, f);
        }
    fclose(f);
}

/* The page read as RGB; 0 when the read fails. */
static int read_rgb(pcxdoc* doc, int32_t page, uint8_t (*rgb)[W * 3]) {
    return pcxdoc_read(doc, page, PCXDOC_PIXELS_RGB, &rgb[0][0], W * 3) == PCXDOC_OK;
}

/* Every pixel of the fax page, read as RGB, is the drawing's. */
static int fax_page_matches(pcxdoc* doc, int32_t page, int drawn) {
    static uint8_t rgb[H][W * 3];
    if (!read_rgb(doc, page, rgb)) return 0;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const uint8_t want = fax_white(drawn, x, y) ? 255 : 0;
            const uint8_t* got = &rgb[y][x * 3];
            if (got[0] != want || got[1] != want || got[2] != want) {
                fprintf(stderr, "page %d (x %d, y %d): %d,%d,%d where %d was drawn\n", page, x, y, got[0],
                        got[1], got[2], want);
                return 0;
            }
        }
    return 1;
}

/* The pages of the two files, read as RGB, are the same pixels. */
static int same_pixels(pcxdoc* a, int32_t page_a, pcxdoc* b, int32_t page_b) {
    /* Two buffers, because the second read would otherwise overwrite the first. The comparison
       runs only after both reads succeed, so pixels left from an earlier call are not mistaken for
       a match. */
    static uint8_t one[H][W * 3], other[H][W * 3];
    return read_rgb(a, page_a, one) && read_rgb(b, page_b, other) && memcmp(one, other, sizeof one) == 0;
}

/* Merges three drawn pages into a TIFF, checks that it can be read but not edited, and converts it
   in three ways: whole, chosen pages, and one file per page. The TIFF handle stays open meanwhile
   as the source of the pixels to compare with. Requests that must fail come last. */
static void reads_and_converts_a_fax(const char* pcxtool) {
    write_fax_page("fax-1.ppm", 1);
    write_fax_page("fax-2.ppm", 2);
    write_fax_page("fax-3.ppm", 3);
    /* in_work's names last for a few calls: these are kept. */
    char tiff[512], dcx[512], some[512];
    snprintf(tiff, sizeof tiff, "%s", in_work("fax.tiff"));
    snprintf(dcx, sizeof dcx, "%s", in_work("fax.dcx"));
    snprintf(some, sizeof some, "%s", in_work("fax-some.dcx"));
    remove(tiff);
    char command[2048];
    /* One bit a pixel: pcxtool writes the TIFF's pages as G4. */
    snprintf(command, sizeof command, "'%s' merge --depth 1 '%s' '%s' '%s' '%s'", pcxtool, tiff,
             in_work("fax-1.ppm"), in_work("fax-2.ppm"), in_work("fax-3.ppm"));
    if (run(command) != 0) {
        ++failures;
        return;
    }

    pcxdoc* fax = NULL;
    CHECK(pcxdoc_open(tiff, NULL, &fax) == PCXDOC_OK);
    if (fax == NULL) return;
    CHECK(pcxdoc_page_count(fax) == 3);
    for (int32_t page = 1; page <= 3; ++page) {
        pcxdoc_page_info info;
        CHECK(pcxdoc_describe(fax, page, &info) == PCXDOC_OK);
        CHECK(info.width == W && info.height == H && info.depth == 1 && info.image_size == 0);
        CHECK(info.palette_size == 2);
        CHECK(fax_page_matches(fax, page, page));
        /* Indices through the palette, row by row as well. */
        static uint8_t indices[H][W];
        CHECK(pcxdoc_read(fax, page, PCXDOC_PIXELS_INDEXED, &indices[0][0], W) == PCXDOC_OK);
        int same = 1;
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                const uint8_t want = fax_white(page, x, y) ? 255 : 0;
                /* The mask keeps the lookup within the palette's two entries even when the index
                   is wrong; the test for more than 1 below then reports it. */
                const uint8_t* colour = info.palette[indices[y][x] & 1];
                if (indices[y][x] > 1 || colour[0] != want || colour[1] != want || colour[2] != want)
                    same = 0;
            }
        CHECK(same);
        struct row_count count = {0, 0, 1, &indices[0][0], W, 1};
        CHECK(pcxdoc_read_rows(fax, page, PCXDOC_PIXELS_INDEXED, count_rows, &count) == PCXDOC_OK);
        CHECK(count.rows == H && count.in_order && count.matches);
    }
    pcxdoc_page_info info;
    CHECK(pcxdoc_describe(fax, 4, &info) == PCXDOC_PAGE_OUT_OF_RANGE);

    /* Read-only: every edit is refused and the file stays as it was. */
    struct stat before, after;
    CHECK(stat(tiff, &before) == 0);
    /* Stays all black, since every edit with it must be refused and its pixels never reach a file. */
    static uint8_t rgb[H][W * 3];
    pcxdoc_image picture = {W, H, PCXDOC_PIXELS_RGB, &rgb[0][0], sizeof rgb[0], NULL, 0, 0, 0};
    CHECK(pcxdoc_append(fax, &picture, 0) == PCXDOC_BAD_REQUEST);
    CHECK(strstr(pcxdoc_last_error(), "the file is a TIFF file, which pcxdoc reads but does not edit") !=
          NULL);
    CHECK(pcxdoc_insert(fax, 1, &picture, 0) == PCXDOC_BAD_REQUEST);
    CHECK(pcxdoc_replace(fax, 1, &picture, 0) == PCXDOC_BAD_REQUEST);
    CHECK(pcxdoc_delete(fax, 1) == PCXDOC_BAD_REQUEST);
    CHECK(stat(tiff, &after) == 0);
    CHECK(before.st_size == after.st_size && before.st_mtime == after.st_mtime &&
          before.st_ino == after.st_ino);
    CHECK(pcxdoc_page_count(fax) == 3);

    /* Into a DCX file of every page, each page the TIFF's pixels. */
    remove(dcx);
    /* Without options all pages are taken, in their order, and the 1-bit depth is kept. */
    CHECK(pcxdoc_convert(tiff, dcx, NULL) == PCXDOC_OK);
    CHECK(pcxdoc_last_error()[0] == '\0');
    pcxdoc* converted = NULL;
    CHECK(pcxdoc_open(dcx, NULL, &converted) == PCXDOC_OK);
    if (converted != NULL) {
        CHECK(pcxdoc_page_count(converted) == 3);
        for (int32_t page = 1; page <= 3; ++page) {
            CHECK(pcxdoc_describe(converted, page, &info) == PCXDOC_OK && info.depth == 1);
            CHECK(same_pixels(fax, page, converted, page));
        }
        pcxdoc_close(converted);
    }

    /* The pages named, at the depth asked, with a new resolution. */
    remove(some);
    pcxdoc_convert_options options;
    /* Fields left at zero keep their defaults, so only the ones set below differ from a plain
       conversion. */
    memset(&options, 0, sizeof options);
    /* The order of the list is the order of the output: the TIFF's page 3 becomes page 1 and its
       page 1 becomes page 2, as the pixel comparison below expects. */
    options.pages = "last,1";
    options.depth = 8;
    /* Two different values, so that exchanged axes would be noticed. */
    options.x_dpi = 204;
    options.y_dpi = 196;
    CHECK(pcxdoc_convert(tiff, some, &options) == PCXDOC_OK);
    CHECK(pcxdoc_open(some, NULL, &converted) == PCXDOC_OK);
    if (converted != NULL) {
        CHECK(pcxdoc_page_count(converted) == 2);
        CHECK(pcxdoc_describe(converted, 1, &info) == PCXDOC_OK);
        CHECK(info.depth == 8 && info.x_dpi == 204 && info.y_dpi == 196);
        CHECK(same_pixels(fax, 3, converted, 1) && same_pixels(fax, 1, converted, 2));
        pcxdoc_close(converted);
    }

    /* A file per page, numbered by the pattern. */
    CHECK(pcxdoc_convert(tiff, in_work("fax-page-%d.pcx"), NULL) == PCXDOC_OK);
    for (int32_t page = 1; page <= 3; ++page) {
        char name[64];
        snprintf(name, sizeof name, "fax-page-%d.pcx", page);
        CHECK(pcxdoc_open(in_work(name), NULL, &converted) == PCXDOC_OK);
        /* Goes on with the next page, so one missing file does not hide the state of the others. */
        if (converted == NULL) continue;
        CHECK(pcxdoc_page_count(converted) == 1 && same_pixels(fax, page, converted, 1));
        pcxdoc_close(converted);
    }
    pcxdoc_close(fax);

    /* Refused before anything is written, with pcxtool's reasons. */
    static const struct {
        const char* pages;
        int32_t depth;
        const char* out;
        pcxdoc_result code;
        const char* reason;
    } refused[] = {
        {"9", 0, "refused.dcx", PCXDOC_PAGE_OUT_OF_RANGE, "the file has 3 pages."},
        {"2-x", 0, "refused.dcx", PCXDOC_BAD_REQUEST, "'2-x' is not a list of pages such as 1-3,5,last"},
        {NULL, 2, "refused.dcx", PCXDOC_BAD_BITS_PER_PIXEL, "not 2."},
        {NULL, 0, "refused.xyz", PCXDOC_BAD_REQUEST, "cannot tell an output format from"},
        {"1,1", 0, "refused-%d.pcx", PCXDOC_BAD_REQUEST, "is taken twice"},
        {"1-2", 0, "refused.pcx", PCXDOC_BAD_REQUEST, "holds one page and 2 were asked for"},
    };
    for (size_t i = 0; i < sizeof refused / sizeof refused[0]; ++i) {
        memset(&options, 0, sizeof options);
        options.pages = refused[i].pages;
        options.depth = refused[i].depth;
        const char* out = in_work(refused[i].out);
        CHECK(pcxdoc_convert(tiff, out, &options) == refused[i].code);
        CHECK(strstr(pcxdoc_last_error(), refused[i].reason) != NULL);
        /* refused-1.pcx is the name the %d pattern would give its first file, so it is looked for
           as well as the name as passed. */
        CHECK(!exists(out) && !exists(in_work("refused-1.pcx")));
    }
    CHECK(pcxdoc_convert(NULL, dcx, NULL) == PCXDOC_NO_FILE_NAME);
    CHECK(pcxdoc_convert(in_work("missing.tiff"), in_work("refused.dcx"), NULL) == PCXDOC_OPEN_FAILED);
    CHECK(strstr(pcxdoc_last_error(), "missing.tiff") != NULL);
    /* Going on past an input that cannot be read leaves no page to write:
     * both failures are told, the first one's code returned. */
    memset(&options, 0, sizeof options);
    options.keep_going = 1;
    CHECK(pcxdoc_convert(in_work("missing.tiff"), in_work("refused.dcx"), &options) == PCXDOC_OPEN_FAILED);
    /* The text is used before any further pcxdoc call, since such a call may change the last
       error. */
    const char* told = pcxdoc_last_error();
    /* Each failure has its own line, so the newline marks where the second one starts. */
    const char* second = strchr(told, '\n');
    CHECK(strncmp(told, in_work("missing.tiff"), strlen(in_work("missing.tiff"))) == 0);
    CHECK(second != NULL &&
          strstr(second, "refused.dcx: HOST_BAD_REQUEST (-1006): there is no page to write.") != NULL);
    /* The name of the code may appear once in front of the reason but must not be repeated as the
       reason. */
    CHECK(strstr(told, "RESULT_OPEN_FAILED (-10): RESULT_OPEN_FAILED") == NULL);
    CHECK(!exists(in_work("refused.dcx")));
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s PCXTOOL WORK-FOLDER\n", argv[0]);
        return 2;
    }
    /* in_work builds its paths from this folder, so it must be set before the first test runs. */
    work = argv[2];
    /* The result is ignored because the folder may exist from an earlier run. */
    mkdir(work, 0777);
    /* A filter named in the caller's environment would otherwise replace the usual one in each
       open that passes NULL. */
    unsetenv("PCX_FILTER");
    /* This has to run first: it makes made.dcx and colour.ppm, which reads_pages_one_at_a_time and
       refuses_what_it_cannot_open use. */
    reads_pages_made_by_pcxtool(argv[1]);
    reads_pages_one_at_a_time();
    saves_and_edits();
    refuses_what_it_cannot_open();
    version_is_pcxtools(argv[1]);
    writes_only_pcx_and_dcx_names();
    reads_and_converts_a_fax(argv[1]);
    if (failures != 0) fprintf(stderr, "%d checks failed\n", failures);
    /* 1 means that checks failed, and differs from the 2 given for wrong arguments. */
    return failures == 0 ? 0 : 1;
}
