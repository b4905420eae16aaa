// pcxtool: converts, inspects and edits PCX and DCX files through the filter.
#ifndef PCXTOOL_TOOL_H
#define PCXTOOL_TOOL_H

#include <string>
#include <vector>

namespace pcxtool {

// Runs one command line (without the program name); the exit status: 0 when
// everything worked, 1 when a file or page failed, 2 for a usage mistake.
int runTool(const std::vector<std::string>& args);

}  // namespace pcxtool

#endif  // PCXTOOL_TOOL_H
