// Text as the tool prints it: JSON strings that are valid UTF-8 whatever the
// bytes they come from, and the width text takes in a terminal.
#ifndef PCXTOOL_TEXT_H
#define PCXTOOL_TEXT_H

#include <cstddef>
#include <string>

namespace pcxtool {

// A quoted JSON string; bytes that are not UTF-8 become U+FFFD.
std::string jsonString(const std::string& text);

// Terminal columns of UTF-8 text: two for East Asian wide and full-width
// characters and emoji, none for combining marks and joiners, one otherwise.
size_t displayWidth(const std::string& text);

}  // namespace pcxtool

#endif  // PCXTOOL_TEXT_H
