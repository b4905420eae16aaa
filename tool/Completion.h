// The bash and zsh completion of pcxtool, made from the command table and
// the format table (pcxtool --completion bash|zsh, which the build runs and
// installs the output of).
#ifndef PCXTOOL_COMPLETION_H
#define PCXTOOL_COMPLETION_H

#include <string>

namespace pcxtool {

// The script for shell "bash" or "zsh"; for "list", every command and its
// options, one command a line ("convert --pages --page ..."), and the options
// every command takes on a last line that begins "global"; empty for any other.
std::string completionScript(const std::string& shell);

}  // namespace pcxtool

#endif  // PCXTOOL_COMPLETION_H
