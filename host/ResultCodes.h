// Names and explanations of every result code the host can meet: the filter's
// and the host's own, which its callbacks return to end a load or a save.
#ifndef PCXHOST_RESULT_CODES_H
#define PCXHOST_RESULT_CODES_H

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

// "RESULT_BAD_FORMAT"; "RESULT_1234" for a code the table does not know.
std::string resultName(ResultCode code);
// One sentence saying what the code means to a user.
std::string resultText(ResultCode code);

}  // namespace pcxhost

#endif  // PCXHOST_RESULT_CODES_H
