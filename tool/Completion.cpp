/*
 * Builds shell completion as text from the command and format tables, so commands, options and
 * extensions come out as the tables hold them. completionScript picks one of three builders, bash,
 * zsh or list, which share the small helpers that join names and words. In both scripts an
 * option's ValueHint decides what is offered after it. The bash script looks at the previous word
 * in one case statement for all commands, and so works from everyOption, while the zsh script
 * gives each command a branch with its own options. Nothing is kept between calls.
 */
#include "Completion.h"

#include <set>
#include <vector>

#include "CommandTable.h"
#include "Formats.h"

namespace pcxtool {
namespace {

using pcxhost::FormatEntry;

// The extensions this build writes, without their dots: "pcx dcx png ...".
std::string writtenExtensions() {
    // Dots are dropped and the spaces between extensions kept, so a row ".tif .tiff" adds "tif
    // tiff ". The space after each row separates it from the next, and the last one is removed at
    // the end.
    std::string out;
    for (const FormatEntry& entry : pcxhost::formatTable()) {
        if (!entry.write) continue;
        for (const char* at = entry.extensions; *at != '\0'; ++at)
            if (*at != '.') out += *at;
        out += ' ';
    }
    if (!out.empty()) out.pop_back();
    return out;
}

// For ValueHint::Formats the words come from the format table and the entry's own words field is
// ignored.
std::string valueWords(const OptionEntry& option) {
    return option.hint == ValueHint::Formats ? writtenExtensions() : option.words;
}

std::string commandNames() {
    std::string out;
    for (const CommandEntry& command : commandTable()) out += (out.empty() ? "" : " ") + command.name;
    return out;
}

std::string optionNames(const std::vector<OptionEntry>& options) {
    std::string out;
    // The inner parentheses make "--" + name a std::string first; without them two character
    // pointers would be added, which does not compile.
    for (const OptionEntry& option : options) out += (out.empty() ? "" : " ") + ("--" + option.name);
    return out;
}

// Every option of every command and the global ones, each name once.
std::vector<OptionEntry> everyOption() {
    // The set only tells which names were seen; the vector keeps table order. Where two entries
    // share a name the first one stands for both, and commands are taken before the globals, so a
    // command's entry wins over a global one.
    std::vector<OptionEntry> out;
    std::set<std::string> seen;
    auto take = [&](const std::vector<OptionEntry>& options) {
        for (const OptionEntry& option : options)
            if (seen.insert(option.name).second) out.push_back(option);
    };
    for (const CommandEntry& command : commandTable()) take(command.options);
    take(globalOptions());
    return out;
}

// Names and words go into the script as they stand, inside double quotes or as case patterns, so
// the tables must hold nothing there that the shell would expand.
std::string bash() {
    std::string out =
        "# bash completion for pcxtool, made by pcxtool --completion bash\n"
        "_pcxtool() {\n"
        "    local cur prev words cword\n"
        "    _init_completion || return\n\n"
        "    local commands=\"" +
        commandNames() +
        "\"\n"
        "    local global=\"" +
        optionNames(globalOptions()) +
        "\"\n"
        "    if [[ $cword -eq 1 ]]; then\n"
        "        COMPREPLY=($(compgen -W \"$commands --help --version\" -- \"$cur\"))\n"
        "        return\n"
        "    fi\n\n"
        "    local command=${words[1]} options=\n"
        "    case $command in\n";
    // One case branch per command sets $options. The row for help is skipped because the branch
    // written by hand below answers it, and the shell takes the first branch that matches.
    for (const CommandEntry& command : commandTable()) {
        if (command.run == nullptr) continue;
        out += "        " + command.name + ") options=\"" + optionNames(command.options) + "\" ;;\n";
    }
    // ${commands% help} cuts "help" only from the end of the list, so this relies on help being
    // the last row of the command table. An unknown command returns without offering anything.
    out +=
        "        help | --help)\n"
        "            COMPREPLY=($(compgen -W \"${commands% help} all\" -- \"$cur\"))\n"
        "            return\n"
        "            ;;\n"
        "        *) return ;;\n"
        "    esac\n\n"
        "    case $prev in\n";
    // Options whose value cannot be guessed are gathered into one pattern, such as "--a | --b",
    // whose branch just returns. Without it their value would fall through to the file names
    // offered at the end.
    std::string free;
    for (const OptionEntry& option : everyOption()) {
        // An option without a value needs no branch: the word after it is completed like any
        // other.
        if (option.value.empty()) continue;
        switch (option.hint) {
            case ValueHint::None: free += (free.empty() ? "" : " | ") + ("--" + option.name); break;
            case ValueHint::Filter:
                out += "        --" + option.name +
                       ")\n            _filedir 'so|dll'\n            return\n            ;;\n";
                break;
            case ValueHint::File:
                out += "        --" + option.name +
                       ")\n            _filedir\n            return\n            ;;\n";
                break;
            case ValueHint::Words:
            case ValueHint::Formats:
                out += "        --" + option.name + ")\n            COMPREPLY=($(compgen -W \"" +
                       valueWords(option) + "\" -- \"$cur\"))\n            return\n            ;;\n";
                break;
        }
    }
    // With no such options the branch is left out, since a case branch with an empty pattern is a
    // syntax error.
    if (!free.empty()) out += "        " + free + ")\n            return\n            ;;\n";
    out +=
        "    esac\n\n"
        "    if [[ $cur == -* ]]; then\n"
        "        COMPREPLY=($(compgen -W \"$options $global\" -- \"$cur\"))\n"
        "        return\n"
        "    fi\n"
        "    _filedir\n"
        "}\n"
        "complete -F _pcxtool pcxtool\n";
    return out;
}

// zsh's words between single quotes.
std::string singleQuoted(const std::string& text) {
    std::string out = "'";
    // A quote cannot be escaped inside single quotes, so it closes the string, adds \' and opens
    // it again: it's becomes 'it'\''s'.
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// An argument of zsh's _arguments: --name[about] and what its value takes.
std::string zshArgument(const OptionEntry& option) {
    std::string about;
    // Brackets, colons and backslashes have a meaning in an _arguments specification, so "a:b" is
    // written "a\:b". Quoting for the shell comes last, over the whole argument.
    for (char c : option.about) {
        if (c == '[' || c == ']' || c == ':' || c == '\\') about += '\\';
        about += c;
    }
    std::string argument = "--" + option.name + "[" + about + "]";
    if (option.value.empty()) return singleQuoted(argument);
    const std::string& label = option.name;
    // A value with nothing to offer still gets its ":label", so that zsh takes the next word as
    // the option's value and not as a file argument. Words come out as "--name[about]:name:(one
    // two)". In the filter pattern, (-.) keeps regular files, symbolic links followed.
    switch (option.hint) {
        case ValueHint::None: argument += ":" + label; break;
        case ValueHint::Words:
        case ValueHint::Formats: argument += ":" + label + ":(" + valueWords(option) + ")"; break;
        case ValueHint::Filter: argument += ":filter library:_files -g \"*.(so|dll)(-.)\""; break;
        case ValueHint::File: argument += ":" + label + ":_files"; break;
    }
    return singleQuoted(argument);
}

std::string zsh() {
    std::string out =
        "#compdef pcxtool\n"
        "# zsh completion for pcxtool, made by pcxtool --completion zsh\n\n"
        "local -a commands global\n"
        "commands=(\n";
    for (const CommandEntry& command : commandTable()) {
        // _describe splits the item at the colon into the name to insert and the text shown beside
        // it.
        std::string item = command.name + ":" + command.summary;
        out += "  " + singleQuoted(item) + "\n";
    }
    out += ")\nglobal=(\n";
    for (const OptionEntry& option : globalOptions()) out += "  " + zshArgument(option) + "\n";
    // The command is read from words[2] before the shift. Shifting words and lowering CURRENT
    // belong together: they drop pcxtool itself, so that _arguments sees the command as the first
    // word and counts positions from there.
    out +=
        ")\n\n"
        "if (( CURRENT == 2 )); then\n"
        "  _describe -t commands 'pcxtool command' commands\n"
        "  _arguments '--help[help]' '--version[the version of pcxtool]'\n"
        "  return\n"
        "fi\n\n"
        "local command=$words[2]\n"
        "shift words\n"
        "(( CURRENT-- ))\n"
        "case $command in\n";
    for (const CommandEntry& command : commandTable()) {
        if (command.run == nullptr) continue;
        out += "  " + command.name + ")\n    _arguments $global";
        for (const OptionEntry& option : command.options) out += " \\\n      " + zshArgument(option);
        // Whatever is not an option is completed as a file, any number of times.
        out += " \\\n      '*:file:_files' ;;\n";
    }
    out +=
        "  help) _describe -t commands 'pcxtool command' commands; compadd all ;;\n"
        "esac\n";
    return out;
}

std::string list() {
    std::string out;
    for (const CommandEntry& command : commandTable()) {
        // A command without options is its bare name, with no space after it.
        std::string options = optionNames(command.options);
        out += command.name + (options.empty() ? "" : " " + options) + "\n";
    }
    return out + "global " + optionNames(globalOptions()) + "\n";
}

}  // namespace

std::string completionScript(const std::string& shell) {
    if (shell == "bash") return bash();
    if (shell == "zsh") return zsh();
    if (shell == "list") return list();
    return {};
}

}  // namespace pcxtool
