#ifndef PCXTOOL_HELP_H
#define PCXTOOL_HELP_H

#include <string>

namespace pcxtool {

// The first screen: every command and the options a user needs first.
const char* toolHelp();
// The first screen, every command's help and the filter library's options
// (pcxtool --help all; the man page is made from it).
std::string fullHelp();
// Null for a command that does not exist.
const char* commandHelp(const std::string& command);

}  // namespace pcxtool

#endif  // PCXTOOL_HELP_H
