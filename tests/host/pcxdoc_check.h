/* What the C programs that test pcxdoc share: CHECK, which counts a failed
 * condition with pcxdoc's last message, and names of files in the work
 * folder the program is given. Each program includes it once. */
#ifndef PCXDOC_CHECK_H
#define PCXDOC_CHECK_H

#include <stdio.h>

#include "pcxdoc.h"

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

/* NAME in the work folder; the last eight names stay valid. */
static const char* in_work(const char* name) {
    static char paths[8][512];
    static int next = 0;
    char* path = paths[next++ % 8];
    snprintf(path, 512, "%s/%s", work, name);
    return path;
}

#endif /* PCXDOC_CHECK_H */
