// The commands of pcxtool in one table: each command's name, what runs it,
// its arguments and line on the first help screen, its options (with a
// value or without) and its help. The dispatch and option parsing of
// Tool.cpp, the help of Help.cpp (and so the man page, made from --help all)
// and the bash and zsh completions (Completion.cpp) all read it.
#ifndef PCXTOOL_COMMAND_TABLE_H
#define PCXTOOL_COMMAND_TABLE_H

#include <string>
#include <vector>

#include "Arguments.h"

namespace pcxtool {

class Tool;

// What completion offers for an option's value.
enum class ValueHint {
    None,     // anything: nothing is offered
    Words,    // the words of OptionEntry::words
    Formats,  // the extensions this build writes
    Filter,   // a filter library file (.so, .dll)
    File,     // any file
};

struct OptionEntry {
    std::string name;   // without the leading dashes
    std::string value;  // what it takes, as help names it ("LIST"); empty for none
    std::string about;  // a few words, for completion
    ValueHint hint = ValueHint::None;
    std::string words;  // the values of ValueHint::Words, between spaces
};

struct CommandEntry {
    std::string name;
    int (*run)(Tool&, const Arguments&);  // nullptr for help, which Tool.cpp answers itself
    std::string arguments;                // "FILE...", on the first screen
    std::string summary;                  // its line on the first screen
    std::vector<OptionEntry> options;     // its own; every command takes globalOptions() too
    std::string help;                     // pcxtool COMMAND --help
};

// Every command, in the order help lists them.
const std::vector<CommandEntry>& commandTable();
// Null for a command that does not exist (help is one).
const CommandEntry* findCommand(const std::string& name);
// The options every command takes (--filter, --max-pixels, ...).
const std::vector<OptionEntry>& globalOptions();
// A command's options and the global ones, as Arguments parses them.
std::vector<OptionDef> optionsOf(const CommandEntry& command);

}  // namespace pcxtool

#endif  // PCXTOOL_COMMAND_TABLE_H
