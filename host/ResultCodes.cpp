/*
 * Turns result codes into names and sentences for users from their RESULT_TABLE rows, with
 * fallback wording for codes the table lacks.
 */
#include "ResultCodes.h"

namespace pcxhost {

std::string resultName(ResultCode code) {
    const ResultEntry* entry = findResult(code);
    return entry != nullptr ? entry->name : "RESULT_" + std::to_string(code);
}

std::string resultText(ResultCode code) {
    const ResultEntry* entry = findResult(code);
    if (entry != nullptr)
        return std::string(entry->what) + (entry->more != nullptr ? std::string("; ") + entry->more : "") +
               ".";
    // Reached only without a row: an unlisted positive code counts as success.
    return code >= 1 ? "the operation succeeded."
                     : "the operation failed with a result code the host does not know.";
}

std::string resultSentence(ResultCode code, const std::string& reason) {
    const ResultEntry* entry = findResult(code);
    std::string what = entry != nullptr ? entry->what : resultText(code);
    // The fallback from resultText ends in a full stop, table text does not; dropping it lets the
    // reason follow.
    if (!what.empty() && what.back() == '.') what.pop_back();
    return what + (reason.empty() ? "" : ": " + reason) + ".";
}

}  // namespace pcxhost
