// The one exception the picture library throws: the file concerned, what kind
// of failure it is, and a sentence for the user.
#ifndef PCXHOST_PICTURE_ERROR_H
#define PCXHOST_PICTURE_ERROR_H

#include <filesystem>
#include <stdexcept>
#include <string>

#include "DisplayName.h"

namespace pcxhost {

// How a message takes words that are not ours (a library's, the system's):
// the one rule, for every message that names a file and then says why. The
// message names the file first, so the words lose the file's name where
// they start with it (qpdf's "FILE: ...", and "FILE (offset N): ...", which
// keeps the offset after them; dlopen's "FILE: ..."), and they end the
// message with one full stop, whatever stops they bring.
inline std::string wordsAfterName(std::string words, const std::filesystem::path& file) {
    while (!words.empty() && (words.back() == ' ' || words.back() == '\n' || words.back() == '\r'))
        words.pop_back();
    if (!file.empty()) {
        for (const std::string& name : {displayName(file), file.string()}) {
            if (name.empty() || words.compare(0, name.size(), name) != 0) continue;
            const std::string rest = words.substr(name.size());
            if (rest.compare(0, 2, ": ") == 0) {
                words = rest.substr(2);
                break;
            }
            const size_t close = rest.find("): ");
            if (rest.compare(0, 2, " (") == 0 && close != std::string::npos) {
                words = rest.substr(close + 3) + " " + rest.substr(1, close);
                break;
            }
        }
    }
    while (!words.empty() && words.back() == '.') words.pop_back();
    return words;
}

// "sentence: reason." by that rule; "sentence." when there is no reason.
inline std::string withReason(const std::string& sentence, const std::string& reason,
                              const std::filesystem::path& file = {}) {
    const std::string words = wordsAfterName(reason, file);
    return words.empty() ? sentence + "." : sentence + ": " + words + ".";
}

// A message's sentence after the file's name: as we wrote it, unless it
// starts with that name again or ends in a doubled full stop (words of
// another's joined without withReason).
inline std::string sentenceAfterName(const std::string& sentence, const std::filesystem::path& file) {
    const bool doubled = sentence.size() >= 2 && sentence.compare(sentence.size() - 2, 2, "..") == 0;
    const std::string words = wordsAfterName(sentence, file);
    if (!doubled && words.size() + 1 >= sentence.size()) return sentence;
    return words + ".";
}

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
        : std::runtime_error((file.empty() ? std::string() : displayName(file) + ": ") +
                             sentenceAfterName(detail, file)),
          kind_(kind),
          file_(std::move(file)),
          detail_(sentenceAfterName(detail, file_)) {}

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
