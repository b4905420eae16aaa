// Every result code the host can meet, in one table: the filter's and the
// host's own (which its callbacks return to end a load or a save), each with
// its name and the sentence that says what it means. pcxdoc.h's codes are
// held to it (pcxdoc.cpp), and the Python package's exceptions to those.
#ifndef PCXHOST_RESULT_CODES_H
#define PCXHOST_RESULT_CODES_H

#include <cstddef>
#include <iterator>
#include <string>

#include "pcxflt.h"

namespace pcxhost {

// The host's codes, outside the range the filter uses.
enum : ResultCode {
    HOST_CALLBACK_FAILED = -1001,  // a callback caught a failure of its own (its message is kept)
    HOST_PIXEL_LIMIT = -1002,
    HOST_EMPTY_PAGE = -1003,
    HOST_BAD_PICTURE = -1004,
    HOST_FILE_FAILED = -1005,
    HOST_BAD_REQUEST = -1006,
    HOST_FILE_LOCKED = -1007,   // another edit of the file is in progress
    HOST_DAMAGED_PAGE = -1008,  // a page loaded, but damaged, where damage is refused
};

struct ResultEntry {
    ResultCode code;
    const char* name;
    // What went wrong, without its full stop ("the file could not be opened"),
    // and what follows it after a semicolon when no reason is known, or nullptr.
    const char* what;
    const char* more;
};

// clang-format off
inline constexpr ResultEntry RESULT_TABLE[] = {
    {RESULT_OK, "RESULT_OK", "success", nullptr},
    {RESULT_OUT_OF_MEMORY, "RESULT_OUT_OF_MEMORY", "the imaging kernel could not provide the memory asked for", nullptr},
    {RESULT_SEEK_FAILED, "RESULT_SEEK_FAILED", "a position in the file could not be reached",
     "the file may be cut short or damaged"},
    {RESULT_WRITE_FAILED, "RESULT_WRITE_FAILED", "the file could not be written in full", nullptr},
    {RESULT_READ_FAILED, "RESULT_READ_FAILED", "the file could not be read in full", nullptr},
    {RESULT_NO_FILE_NAME, "RESULT_NO_FILE_NAME", "no file name was given", nullptr},
    {RESULT_BAD_FORMAT, "RESULT_BAD_FORMAT",
     "this is not a PCX or DCX page that can be read: its header is missing or damaged, or its depth is not "
     "supported", nullptr},
    {RESULT_OPEN_FAILED, "RESULT_OPEN_FAILED", "the file could not be opened", nullptr},
    {RESULT_NULL_ARGUMENT, "RESULT_NULL_ARGUMENT", "a request reached the filter without a required argument", nullptr},
    {RESULT_CREATE_FAILED, "RESULT_CREATE_FAILED", "the file could not be created or opened for writing", nullptr},
    {RESULT_BAD_BITS_PER_PIXEL, "RESULT_BAD_BITS_PER_PIXEL", "the depth is not supported",
     "pages are saved at 1, 4, 8 or 24 bits per pixel"},
    {RESULT_PAGE_OUT_OF_RANGE, "RESULT_PAGE_OUT_OF_RANGE", "the file has no such page", nullptr},
    {RESULT_NOT_MULTIPAGE, "RESULT_NOT_MULTIPAGE",
     "the file is not a DCX file of two or more pages, and its last page cannot be deleted", nullptr},
    {HOST_CALLBACK_FAILED, "HOST_CALLBACK_FAILED", "the host failed while handling the page", nullptr},
    {HOST_PIXEL_LIMIT, "HOST_PIXEL_LIMIT", "the page has more pixels than the limit allows",
     "--max-pixels raises the limit"},
    {HOST_EMPTY_PAGE, "HOST_EMPTY_PAGE", "the page's header gives it no pixels: its width or height is 0 or below",
     nullptr},
    {HOST_BAD_PICTURE, "HOST_BAD_PICTURE", "the picture file is damaged or of a kind that cannot be read", nullptr},
    {HOST_FILE_FAILED, "HOST_FILE_FAILED", "the file could not be read or written", nullptr},
    {HOST_BAD_REQUEST, "HOST_BAD_REQUEST", "the request cannot be carried out", nullptr},
    {HOST_FILE_LOCKED, "HOST_FILE_LOCKED", "another program is editing the file", nullptr},
    {HOST_DAMAGED_PAGE, "HOST_DAMAGED_PAGE", "the page is damaged", nullptr},
};
// clang-format on

// The row of a code in RESULT_TABLE; -1 for one the table does not know.
constexpr int resultIndex(ResultCode code) {
    for (size_t i = 0; i < std::size(RESULT_TABLE); ++i)
        if (RESULT_TABLE[i].code == code) return int(i);
    return -1;
}
// The same row; nullptr for a code the table does not know.
inline const ResultEntry* findResult(ResultCode code) {
    const int i = resultIndex(code);
    return i < 0 ? nullptr : &RESULT_TABLE[i];
}

// "RESULT_BAD_FORMAT"; "RESULT_1234" for a code the table does not know.
std::string resultName(ResultCode code);
// One sentence saying what the code means to a user.
std::string resultText(ResultCode code);
// The code's sentence with a reason in place of what follows it: "the file
// could not be opened: No such file or directory."; without a reason, what
// went wrong alone ("the file could not be opened.").
std::string resultSentence(ResultCode code, const std::string& reason = {});

}  // namespace pcxhost

#endif  // PCXHOST_RESULT_CODES_H
