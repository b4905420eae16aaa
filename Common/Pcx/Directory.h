// The DCX page directory: the one reader of the directory window at offset
// 0, the page-extent rule, and the one writer of the window.
//
// Index convention: word 0 of the window is the magic and word i (1-based)
// the offset of page i; the first zero word closes the list.
#ifndef PCX_DIRECTORY_H
#define PCX_DIRECTORY_H

#include <cstdint>

#include "kernel.h"
#include "pcxflt.h"

enum class DcxReadRule {
    // Describing and loading: the read's count is not examined. What a short
    // file does not supply stays zero, so a file of fewer than 4 bytes is
    // simply not a DCX file.
    Tolerant,
    // Anything that writes: the read must bring all that the file holds of
    // the window, as far as the file's end is known, so that a read cut short
    // is never taken for a shorter list, nor a failed one for a plain file.
    Strict,
};

struct DcxWindow {
    uint32_t* words;   // DCX_DIRECTORY_WORDS words, as read
    uint32_t* onDisk;  // the window as the file holds it, for writing back after a failed write
    bool isDcx;        // word 0 is the magic
    int32_t count;     // DCX: the entries before the first zero, at most 1023; otherwise 0
    int64_t fileEnd;   // the strict read's seek to the end; -1 when unknown or not sought
    uint32_t held;     // bytes of the window the file holds: what a failed write gives back
};

// Seeks to offset 0 (the result not examined: a fresh handle stands there)
// and reads the window by the rule. RESULT_OUT_OF_MEMORY, or under the strict
// rule RESULT_READ_FAILED; on any failure nothing is held.
ResultCode dcxReadWindow(KernelHandle handle, DcxReadRule rule, DcxWindow* window);

void dcxReleaseWindow(DcxWindow* window);

// The page to describe or load, by the requested number clamped to 1 .. 1023:
// a number beyond the count selects the last page. A plain file is one page
// at offset 0; an empty directory yields offset 0, where the magic stands
// instead of a header.
struct DcxPageLocation {
    uint32_t offset;     // where the page's header starts
    int32_t pageNumber;  // the page found (1-based)
    int32_t pageCount;   // pages in the file
};

DcxPageLocation dcxLocatePage(const DcxWindow& window, int32_t requestedPage);

// Where the page at offset ends: the nearest page start after it, whatever
// the directory's order, or the file's end (sought here; -1 when the seek fails).
int64_t dcxPageEnd(KernelHandle handle, const DcxWindow& window, uint32_t offset);

// Writes the first bytes of the window at offset 0, finishing a write that
// comes up short. When the rest cannot be written, the bytes go back as the
// file held them, so that every page listed before is listed still, and the
// failure is reported: RESULT_SEEK_FAILED when offset 0 cannot be reached,
// else RESULT_WRITE_FAILED.
ResultCode dcxWriteWindow(KernelHandle handle, DcxWindow* window, uint32_t bytes);

// Seeks to a page's header and reads it. RESULT_BAD_FORMAT when the offset is
// never a page or cannot be reached, fewer than 128 bytes arrive, or the
// first byte is not 10.
struct PcxHeader;
ResultCode pcxReadHeader(KernelHandle handle, uint32_t pageOffset, PcxHeader* header);

#endif  // PCX_DIRECTORY_H
