/*
 * Turns a result code into its name or an explanation by looking it up in one constant table, with
 * fallbacks so that a code without a row still gives a usable string.
 */
#include "ResultCodes.h"

#include <iterator>

namespace pcxhost {
namespace {

struct ResultEntry {
    ResultCode code;
    const char* name;
    const char* text;
};

// The one place that ties a code to its strings. A new code needs a row here, and its name is
// typed by hand, so the compiler does not check it against the code. The texts start in lower case
// and end with a full stop.
constexpr ResultEntry resultTable[] = {
    {RESULT_OK, "RESULT_OK", "success."},
    {RESULT_OUT_OF_MEMORY, "RESULT_OUT_OF_MEMORY",
     "the imaging kernel could not provide the memory asked for."},
    {RESULT_SEEK_FAILED, "RESULT_SEEK_FAILED",
     "a position in the file could not be reached; the file may be cut short or damaged."},
    {RESULT_WRITE_FAILED, "RESULT_WRITE_FAILED", "the file could not be written in full."},
    {RESULT_READ_FAILED, "RESULT_READ_FAILED", "the file could not be read in full."},
    {RESULT_NO_FILE_NAME, "RESULT_NO_FILE_NAME", "no file name was given."},
    {RESULT_BAD_FORMAT, "RESULT_BAD_FORMAT",
     "this is not a PCX or DCX page that can be read: its header is missing or damaged, or its depth is "
     "not supported."},
    {RESULT_OPEN_FAILED, "RESULT_OPEN_FAILED", "the file could not be opened."},
    {RESULT_NULL_ARGUMENT, "RESULT_NULL_ARGUMENT",
     "a request reached the filter without a required argument."},
    {RESULT_CREATE_FAILED, "RESULT_CREATE_FAILED", "the file could not be created or opened for writing."},
    {RESULT_BAD_BITS_PER_PIXEL, "RESULT_BAD_BITS_PER_PIXEL",
     "the depth is not supported; pages are saved at 1, 4, 8 or 24 bits per pixel."},
    {RESULT_PAGE_OUT_OF_RANGE, "RESULT_PAGE_OUT_OF_RANGE", "the file has no such page."},
    {RESULT_NOT_MULTIPAGE, "RESULT_NOT_MULTIPAGE",
     "the file is not a DCX file of two or more pages, and its last page cannot be deleted."},
    {HOST_CALLBACK_FAILED, "HOST_CALLBACK_FAILED", "the host failed while handling the page."},
    {HOST_PIXEL_LIMIT, "HOST_PIXEL_LIMIT",
     "the page has more pixels than the limit allows; --max-pixels raises the limit."},
    {HOST_EMPTY_PAGE, "HOST_EMPTY_PAGE",
     "the page's header gives it no pixels: its width or height is 0 or below."},
    {HOST_BAD_PICTURE, "HOST_BAD_PICTURE", "the picture file is damaged or of a kind that cannot be read."},
    {HOST_FILE_FAILED, "HOST_FILE_FAILED", "the file could not be read or written."},
    {HOST_BAD_REQUEST, "HOST_BAD_REQUEST", "the request cannot be carried out."},
    {HOST_FILE_LOCKED, "HOST_FILE_LOCKED", "another program is editing the file."},
    {HOST_DAMAGED_PAGE, "HOST_DAMAGED_PAGE", "the page is damaged."},
};

// Walks the table from the top, so the first row with the code wins. The pointer stays valid for
// the whole run, as the table is static; null means there is no such row.
const ResultEntry* find(ResultCode code) {
    for (const ResultEntry& entry : resultTable)
        if (entry.code == code) return &entry;
    return nullptr;
}

}  // namespace

std::string resultName(ResultCode code) {
    const ResultEntry* entry = find(code);
    // The number keeps its sign: -7 without a row becomes "RESULT_-7".
    return entry != nullptr ? entry->name : "RESULT_" + std::to_string(code);
}

std::string resultText(ResultCode code) {
    const ResultEntry* entry = find(code);
    if (entry != nullptr) return entry->text;
    // Only codes without a row get here, and their sign decides: 7 counts as success, 0 or -7 as
    // failure.
    return code >= 1 ? "the operation succeeded."
                     : "the operation failed with a result code the host does not know.";
}

}  // namespace pcxhost
