/*
 * Builds the host's exception, joining the known parts of a failure into one message and falling
 * back on the code's standard sentence when there is no detail. A picture library error is first
 * mapped to a host code. withFile and withPage start again from the stored parts, so the message
 * is composed afresh, not prefixed twice.
 */
#include "HostError.h"

#include "DisplayName.h"
#include "ResultCodes.h"

namespace pcxhost {
namespace {

std::string compose(ResultCode code, const std::filesystem::path& file, int32_t page,
                    const std::string& detail) {
    std::string text;
    if (!file.empty()) text += displayName(file) + ": ";
    if (page > 0) text += "page " + std::to_string(page) + ": ";
    text += resultName(code) + " (" + std::to_string(code) + "): ";
    text += detail.empty() ? resultText(code) : sentenceAfterName(detail, file);
    return text;
}

ResultCode codeOf(PictureError::Kind kind) {
    switch (kind) {
        case PictureError::BadPicture: return HOST_BAD_PICTURE;
        case PictureError::PixelLimit: return HOST_PIXEL_LIMIT;
        case PictureError::FileFailed: return HOST_FILE_FAILED;
        case PictureError::BadRequest: return HOST_BAD_REQUEST;
    }
    return HOST_BAD_REQUEST;
}

}  // namespace

// The base class is initialised first, so compose reads file before it is moved into file_.
// detail_ comes after the move and therefore has to use file_.
HostError::HostError(ResultCode code, std::filesystem::path file, int32_t page, std::string detail)
    : std::runtime_error(compose(code, file, page, detail)),
      code_(code),
      file_(std::move(file)),
      page_(page),
      detail_(detail.empty() ? std::string() : sentenceAfterName(detail, file_)) {}

HostError::HostError(const PictureError& error, int32_t page)
    : HostError(codeOf(error.kind()), error.file(), page, error.detail()) {}

HostError HostError::withFile(std::filesystem::path file) const {
    return HostError(code_, std::move(file), page_, detail_);
}

HostError HostError::withPage(int32_t page) const { return HostError(code_, file_, page, detail_); }

std::string describeError(const HostError& error) { return error.what(); }

}  // namespace pcxhost
