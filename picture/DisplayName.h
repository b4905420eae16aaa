// File names as messages and tables show them. A name is bytes, not text: it
// may hold escape sequences, newlines and bytes that are not UTF-8, which
// must not reach a terminal as they are. Such a name is shown as a shell
// would take it back, quoted as GNU ls and coreutils quote it
// ('x'$'\033''[31m.dcx'); any other name is shown as it is.
#ifndef PCXHOST_DISPLAY_NAME_H
#define PCXHOST_DISPLAY_NAME_H

#include <filesystem>
#include <string>
#include <string_view>

namespace pcxhost {

enum class NameQuotes {
    AsNeeded,  // a plain name as it is: x.dcx
    Always,    // a plain name in single quotes: 'x.dcx'
    // Not a name but text that may hold one, such as a library's message:
    // as it is, or with its control characters and stray bytes escaped in
    // place as ls -b escapes them (x\033[31m.dcx), no quotes added.
    Never,
};

// The name as it is when every byte of it is printable UTF-8; else in the
// shell's quoting: printable runs in single quotes (a quote in them as \'),
// and each run of control characters (C0, DEL, C1) and of bytes that are not
// UTF-8 as $'...' with \n, \t and the like or three octal digits a byte.
// Such a name comes quoted already, whatever `quotes` asks (but Never).
std::string displayName(std::string_view name, NameQuotes quotes = NameQuotes::AsNeeded);
std::string displayName(const std::filesystem::path& file, NameQuotes quotes = NameQuotes::AsNeeded);
inline std::string displayName(const std::string& name, NameQuotes quotes = NameQuotes::AsNeeded) {
    return displayName(std::string_view(name), quotes);
}
inline std::string displayName(const char* name, NameQuotes quotes = NameQuotes::AsNeeded) {
    return displayName(std::string_view(name), quotes);
}

}  // namespace pcxhost

#endif  // PCXHOST_DISPLAY_NAME_H
