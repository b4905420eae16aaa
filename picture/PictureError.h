// The one exception the picture library throws: the file concerned, what kind
// of failure it is, and a sentence for the user.
#ifndef PCXHOST_PICTURE_ERROR_H
#define PCXHOST_PICTURE_ERROR_H

#include <filesystem>
#include <stdexcept>
#include <string>

#include "DisplayName.h"

namespace pcxhost {

class PictureError : public std::runtime_error {
   public:
    enum Kind {
        BadPicture,  // damaged, or of a kind that cannot be read
        PixelLimit,  // more pixels than the caller allows
        FileFailed,  // the file could not be opened, read or written
        BadRequest,  // asked for something the library does not do
    };

    // what() is "FILE: detail", the name shown as displayName shows it.
    PictureError(Kind kind, std::filesystem::path file, std::string detail)
        : std::runtime_error((file.empty() ? std::string() : displayName(file) + ": ") + detail),
          kind_(kind),
          file_(std::move(file)),
          detail_(std::move(detail)) {}

    static PictureError badPicture(std::filesystem::path file, std::string detail) {
        return PictureError(BadPicture, std::move(file), std::move(detail));
    }
    static PictureError pixelLimit(std::filesystem::path file, std::string detail) {
        return PictureError(PixelLimit, std::move(file), std::move(detail));
    }
    static PictureError fileFailed(std::filesystem::path file, std::string detail) {
        return PictureError(FileFailed, std::move(file), std::move(detail));
    }
    static PictureError badRequest(std::filesystem::path file, std::string detail) {
        return PictureError(BadRequest, std::move(file), std::move(detail));
    }

    Kind kind() const { return kind_; }
    const std::filesystem::path& file() const { return file_; }
    const std::string& detail() const { return detail_; }

   private:
    Kind kind_;
    std::filesystem::path file_;
    std::string detail_;
};

}  // namespace pcxhost

#endif  // PCXHOST_PICTURE_ERROR_H
