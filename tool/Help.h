#ifndef PCXTOOL_HELP_H
#define PCXTOOL_HELP_H

#include <string>

namespace pcxtool {

const char* toolHelp();
// Null for a command that does not exist.
const char* commandHelp(const std::string& command);

}  // namespace pcxtool

#endif  // PCXTOOL_HELP_H
