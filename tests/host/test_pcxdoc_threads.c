/* One pcxdoc handle shared by threads: readers read every page over and over
 * while an editor appends and deletes pages through the same handle. Every
 * page holds the same drawing, so every read that succeeds must give it, and
 * a read fails only for a page that an edit has just taken away.
 * scripts/test-threads runs it under ThreadSanitizer.
 * Usage: test_pcxdoc_threads WORK-FOLDER */
#define _POSIX_C_SOURCE 200809L
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include "pcxdoc.h"

#define W 61
#define H 47
#define READERS 4
#define EDITS 12

static uint8_t drawing[H][W * 3];
static pcxdoc* doc = NULL;
static pcxdoc_image image = {W, H, PCXDOC_PIXELS_RGB, &drawing[0][0], W * 3, NULL, 0, 0, 0};

static pthread_mutex_t done_lock = PTHREAD_MUTEX_INITIALIZER;
static int editing_done = 0;

static int done(void) {
    pthread_mutex_lock(&done_lock);
    int value = editing_done;
    pthread_mutex_unlock(&done_lock);
    return value;
}

struct reader_result {
    int reads;
    int wrong; /* reads that succeeded with other pixels, or failed for another reason */
    char message[512];
};

static void* reader(void* arg) {
    struct reader_result* result = (struct reader_result*)arg;
    static _Thread_local uint8_t pixels[H][W * 3];
    for (int round = 0; !done() || round < 3; ++round) {
        int32_t count = pcxdoc_page_count(doc);
        for (int32_t page = 1; page <= count; ++page) {
            pcxdoc_result code = pcxdoc_read(doc, page, PCXDOC_PIXELS_RGB, &pixels[0][0], W * 3);
            ++result->reads;
            if (code == PCXDOC_PAGE_OUT_OF_RANGE) continue; /* deleted since the count was taken */
            if (code != PCXDOC_OK || memcmp(pixels, drawing, sizeof drawing) != 0) {
                if (result->wrong++ == 0)
                    snprintf(result->message, sizeof result->message, "page %d: %s (%s)", (int)page,
                             pcxdoc_result_name(code), pcxdoc_last_error());
            }
        }
    }
    return NULL;
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s WORK-FOLDER\n", argv[0]);
        return 2;
    }
    mkdir(argv[1], 0777);
    char path[1024];
    snprintf(path, sizeof path, "%s/shared.dcx", argv[1]);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            drawing[y][x * 3] = (uint8_t)(x * 4);
            drawing[y][x * 3 + 1] = (uint8_t)(y * 5);
            drawing[y][x * 3 + 2] = (uint8_t)(x ^ y);
        }
    if (pcxdoc_save(path, &image, 24, NULL) != PCXDOC_OK || pcxdoc_open(path, NULL, &doc) != PCXDOC_OK) {
        fprintf(stderr, "%s\n", pcxdoc_last_error());
        return 1;
    }

    pthread_t threads[READERS];
    struct reader_result results[READERS];
    memset(results, 0, sizeof results);
    for (int i = 0; i < READERS; ++i) pthread_create(&threads[i], NULL, reader, &results[i]);

    int failures = 0;
    for (int edit = 0; edit < EDITS; ++edit) {
        pcxdoc_result code = edit % 3 == 2 ? pcxdoc_delete(doc, 1) : pcxdoc_append(doc, &image, 24);
        if (code != PCXDOC_OK) {
            fprintf(stderr, "edit %d: %s\n", edit, pcxdoc_last_error());
            ++failures;
        }
    }
    pthread_mutex_lock(&done_lock);
    editing_done = 1;
    pthread_mutex_unlock(&done_lock);
    for (int i = 0; i < READERS; ++i) {
        pthread_join(threads[i], NULL);
        if (results[i].wrong != 0) {
            fprintf(stderr, "reader %d: %d of %d reads wrong; first: %s\n", i, results[i].wrong,
                    results[i].reads, results[i].message);
            ++failures;
        }
    }
    /* 1 page, 8 appended, 4 deleted. */
    if (pcxdoc_page_count(doc) != 1 + EDITS * 2 / 3 - EDITS / 3) {
        fprintf(stderr, "%d pages where %d were due\n", (int)pcxdoc_page_count(doc),
                1 + EDITS * 2 / 3 - EDITS / 3);
        ++failures;
    }
    pcxdoc_close(doc);
    return failures == 0 ? 0 : 1;
}
