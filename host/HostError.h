// The one exception the host throws: what failed (file and page, when known),
// the result code, and a sentence for the user.
#ifndef PCXHOST_HOST_ERROR_H
#define PCXHOST_HOST_ERROR_H

#include <filesystem>
#include <stdexcept>
#include <string>

#include "PictureError.h"
#include "pcxflt.h"

namespace pcxhost {

class HostError : public std::runtime_error {
   public:
    // detail replaces the code's standard sentence when it is not empty.
    HostError(ResultCode code, std::filesystem::path file, int32_t page, std::string detail = {});
    // The picture library's failure under the host's code for its kind
    // (HOST_BAD_PICTURE, HOST_PIXEL_LIMIT, HOST_FILE_FAILED, HOST_BAD_REQUEST).
    explicit HostError(const PictureError& error, int32_t page = 0);

    ResultCode code() const { return code_; }
    const std::filesystem::path& file() const { return file_; }
    int32_t page() const { return page_; }  // 0 when no page is concerned
    const std::string& detail() const { return detail_; }

    // The same failure attributed to another file or page.
    HostError withFile(std::filesystem::path file) const;
    HostError withPage(int32_t page) const;

   private:
    ResultCode code_;
    std::filesystem::path file_;
    int32_t page_;
    std::string detail_;
};

// "FILE: page N: NAME (code): sentence", the parts that are known.
std::string describeError(const HostError& error);

}  // namespace pcxhost

#endif  // PCXHOST_HOST_ERROR_H
