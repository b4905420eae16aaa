/* pcxdoc_convert_reported as a C program meets it: a DCX file of three pages
 * made by pcxdoc_add, and a copy whose last page is cut short, converted
 * into files of one page and of many; every file is told once with its size
 * and SHA-256 (checked against the file, the digest by sha256sum), the
 * damaged page with the row where its data ends, keep_going's failures with
 * their source, page and code, strict and max_pixels refusing.
 * Usage: test_pcxdoc_reported WORK-FOLDER */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "pcxdoc.h"
#include "pcxdoc_check.h"

#define W 61
#define H 40
#define MAX_TOLD 16

/* What a report was told, copied out of the calls. */
struct told_page {
    char source[512];
    int32_t page;
    int damaged;
    char damage[512];
    int32_t damaged_row;
};
struct told_file {
    char path[512];
    uint64_t bytes;
    char sha256[65];
    int32_t page_count;
    struct told_page pages[4];
};
struct told_failure {
    char source[512];
    int32_t page;
    pcxdoc_result code;
    char message[1024];
};
struct told {
    int files;
    struct told_file file[MAX_TOLD];
    int failures;
    struct told_failure failure[MAX_TOLD];
};

static void copy_text(char* to, size_t size, const char* from) { snprintf(to, size, "%s", from ? from : ""); }

static void on_written(void* user, const pcxdoc_file_written* file) {
    struct told* told = (struct told*)user;
    if (told->files == MAX_TOLD) return;
    struct told_file* f = &told->file[told->files++];
    copy_text(f->path, sizeof f->path, file->path);
    f->bytes = file->bytes;
    copy_text(f->sha256, sizeof f->sha256, file->sha256);
    f->page_count = file->page_count;
    for (int32_t i = 0; i < file->page_count && i < 4; ++i) {
        copy_text(f->pages[i].source, sizeof f->pages[i].source, file->pages[i].source);
        f->pages[i].page = file->pages[i].page;
        f->pages[i].damaged = file->pages[i].damage != NULL;
        copy_text(f->pages[i].damage, sizeof f->pages[i].damage, file->pages[i].damage);
        f->pages[i].damaged_row = file->pages[i].damaged_row;
    }
}

static void on_failed(void* user, const pcxdoc_page_failed* failure) {
    struct told* told = (struct told*)user;
    if (told->failures == MAX_TOLD) return;
    struct told_failure* f = &told->failure[told->failures++];
    copy_text(f->source, sizeof f->source, failure->source);
    f->page = failure->page;
    f->code = failure->code;
    copy_text(f->message, sizeof f->message, failure->message);
}

static pcxdoc_convert_report report_to(struct told* told, int strict, uint64_t max_pixels) {
    memset(told, 0, sizeof *told);
    pcxdoc_convert_report report = {on_written, on_failed, told, strict, max_pixels};
    return report;
}

static int exists(const char* path) {
    struct stat s;
    return stat(path, &s) == 0;
}

static long long size_of(const char* path) {
    struct stat s;
    return stat(path, &s) == 0 ? (long long)s.st_size : -1;
}

/* The file's SHA-256 as sha256sum gives it. */
static void sha256sum(const char* path, char* hex) {
    char command[1024];
    snprintf(command, sizeof command, "sha256sum '%s'", path);
    hex[0] = '\0';
    FILE* out = popen(command, "r");
    if (out == NULL) return;
    if (fscanf(out, "%64s", hex) != 1) hex[0] = '\0';
    pclose(out);
}

/* The file told is the file on disk: its size and its digest. */
static void check_file(const struct told_file* f) {
    char hex[65];
    sha256sum(f->path, hex);
    CHECK(strlen(f->sha256) == 64);
    CHECK(strcmp(f->sha256, hex) == 0);
    CHECK((long long)f->bytes == size_of(f->path));
}

/* A picture of its own on each page: a gradient, with the page number in it. */
static void make_pages(void) {
    static uint8_t pixels[H][W * 3];
    const char* dcx = in_work("three.dcx");
    remove(dcx);
    for (int page = 1; page <= 3; ++page) {
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                pixels[y][x * 3] = (uint8_t)(x * 4 + page);
                pixels[y][x * 3 + 1] = (uint8_t)(y * 6);
                pixels[y][x * 3 + 2] = (uint8_t)((x * y * page) & 0xFF);
            }
        pcxdoc_image image = {W, H, PCXDOC_PIXELS_RGB, &pixels[0][0], W * 3, NULL, 0, 0, 0};
        CHECK(pcxdoc_add(dcx, &image, 24, NULL) == PCXDOC_OK);
    }
    /* The copy's last page ends half way through its data. */
    FILE* in = fopen(dcx, "rb");
    static uint8_t bytes[1 << 20];
    const size_t size = in != NULL ? fread(bytes, 1, sizeof bytes, in) : 0;
    if (in != NULL) fclose(in);
    CHECK(size > 16);
    const uint32_t last = (uint32_t)bytes[12] | (uint32_t)bytes[13] << 8 | (uint32_t)bytes[14] << 16 |
                          (uint32_t)bytes[15] << 24;
    CHECK(last > 0 && last + 128 < size);
    FILE* out = fopen(in_work("cut.dcx"), "wb");
    if (out == NULL) return;
    fwrite(bytes, 1, last + 128 + (size - last - 128) / 2, out);
    fclose(out);
}

/* A file per page: each told once, with its one page. */
static void tells_each_file_once(void) {
    struct told told;
    const pcxdoc_convert_report report = report_to(&told, 0, 0);
    const char* three = in_work("three.dcx");
    CHECK(pcxdoc_convert_reported(three, in_work("each-%d.png"), NULL, &report) == PCXDOC_OK);
    CHECK(told.files == 3);
    CHECK(told.failures == 0);
    for (int i = 0; i < told.files && i < 3; ++i) {
        const struct told_file* f = &told.file[i];
        check_file(f);
        CHECK(f->page_count == 1);
        CHECK(strcmp(f->pages[0].source, three) == 0);
        CHECK(!f->pages[0].damaged && f->pages[0].damaged_row == 0);
        /* The page is the one the name numbers, and no file is told twice. */
        char name[32];
        snprintf(name, sizeof name, "each-%d.png", f->pages[0].page);
        CHECK(strcmp(f->path, in_work(name)) == 0);
        for (int j = 0; j < i; ++j) CHECK(strcmp(told.file[j].path, f->path) != 0);
    }
}

/* A file of many pages: told once with every page; the cut one with its damage. */
static void tells_the_damage_of_a_page(void) {
    struct told told;
    const pcxdoc_convert_report report = report_to(&told, 0, 0);
    const char* cut = in_work("cut.dcx");
    CHECK(pcxdoc_convert_reported(cut, in_work("cut.tiff"), NULL, &report) == PCXDOC_OK);
    CHECK(told.files == 1);
    CHECK(told.failures == 0);
    if (told.files != 1) return;
    const struct told_file* f = &told.file[0];
    check_file(f);
    CHECK(strcmp(f->path, in_work("cut.tiff")) == 0);
    CHECK(f->page_count == 3);
    for (int i = 0; i < 3; ++i) {
        CHECK(strcmp(f->pages[i].source, cut) == 0);
        CHECK(f->pages[i].page == i + 1);
    }
    CHECK(!f->pages[0].damaged && !f->pages[1].damaged);
    CHECK(f->pages[2].damaged);
    CHECK(f->pages[2].damaged_row > 1 && f->pages[2].damaged_row < H);
    char words[64];
    snprintf(words, sizeof words, "the data ends at about row %d of %d", f->pages[2].damaged_row, H);
    CHECK(strstr(f->pages[2].damage, words) != NULL);
}

/* strict refuses the damaged page: without keep_going nothing is written and
 * the failure that ends the run is told; with it the other pages are written
 * and the page is told as failed. max_pixels refuses a page too big. */
static void tells_the_failures(void) {
    struct told told;
    const char* cut = in_work("cut.dcx");
    pcxdoc_convert_report report = report_to(&told, 1, 0);
    remove(in_work("strict.tiff"));
    CHECK(pcxdoc_convert_reported(cut, in_work("strict.tiff"), NULL, &report) == PCXDOC_DAMAGED_PAGE);
    CHECK(told.files == 0);
    CHECK(!exists(in_work("strict.tiff")));
    CHECK(told.failures == 1);
    if (told.failures == 1) {
        CHECK(strcmp(told.failure[0].source, cut) == 0);
        CHECK(told.failure[0].page == 3);
        CHECK(told.failure[0].code == PCXDOC_DAMAGED_PAGE);
        CHECK(strcmp(told.failure[0].message, pcxdoc_last_error()) == 0);
    }

    pcxdoc_convert_options going;
    memset(&going, 0, sizeof going);
    going.keep_going = 1;
    report = report_to(&told, 1, 0);
    CHECK(pcxdoc_convert_reported(cut, in_work("going.tiff"), &going, &report) == PCXDOC_DAMAGED_PAGE);
    CHECK(told.files == 1);
    if (told.files == 1) {
        check_file(&told.file[0]);
        CHECK(told.file[0].page_count == 2);
        CHECK(told.file[0].pages[0].page == 1 && told.file[0].pages[1].page == 2);
        CHECK(!told.file[0].pages[0].damaged && !told.file[0].pages[1].damaged);
    }
    CHECK(told.failures == 1);
    if (told.failures == 1) {
        CHECK(strcmp(told.failure[0].source, cut) == 0);
        CHECK(told.failure[0].page == 3);
        CHECK(told.failure[0].code == PCXDOC_DAMAGED_PAGE);
        CHECK(strstr(told.failure[0].message, "page 3") != NULL);
    }

    /* Pages of W x H pixels against a limit of one pixel less. */
    report = report_to(&told, 0, (uint64_t)W * H - 1);
    CHECK(pcxdoc_convert_reported(in_work("three.dcx"), in_work("big-%d.png"), NULL, &report) ==
          PCXDOC_PIXEL_LIMIT);
    CHECK(told.files == 0);
    CHECK(told.failures == 3);
    for (int i = 0; i < told.failures && i < 3; ++i) {
        CHECK(told.failure[i].code == PCXDOC_PIXEL_LIMIT);
        CHECK(told.failure[i].page >= 1 && told.failure[i].page <= 3);
    }
    report = report_to(&told, 0, (uint64_t)W * H);
    CHECK(pcxdoc_convert_reported(in_work("three.dcx"), in_work("fits-%d.png"), NULL, &report) == PCXDOC_OK);
    CHECK(told.files == 3 && told.failures == 0);

    /* A missing input fails as a whole: page 0. */
    report = report_to(&told, 0, 0);
    CHECK(pcxdoc_convert_reported(in_work("none.dcx"), in_work("none.tiff"), NULL, &report) != PCXDOC_OK);
    CHECK(told.files == 0);
    CHECK(told.failures == 1);
    if (told.failures == 1) CHECK(told.failure[0].page == 0 && told.failure[0].code != PCXDOC_OK);

    /* No report: pcxdoc_convert. */
    CHECK(pcxdoc_convert_reported(cut, in_work("plain.tiff"), NULL, NULL) == PCXDOC_OK);
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s WORK-FOLDER\n", argv[0]);
        return 2;
    }
    work = argv[1];
    mkdir(work, 0777);
    unsetenv("PCX_FILTER");
    make_pages();
    tells_each_file_once();
    tells_the_damage_of_a_page();
    tells_the_failures();
    if (failures != 0) fprintf(stderr, "%d checks failed\n", failures);
    return failures == 0 ? 0 : 1;
}
