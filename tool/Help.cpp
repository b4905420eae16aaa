// The help texts of the tool, made from the command table and the format
// table: the first screen, every command's help, and --help all.
#include "Help.h"

#include <algorithm>
#include <string>
#include <vector>

#include "CommandTable.h"
#include "Formats.h"

namespace pcxtool {

using namespace pcxhost;

namespace {

// Words after words, in lines of at most width columns.
std::string wrapped(const std::string& text, size_t width = 78) {
    // out holds the finished lines and line the one being filled.
    std::string out, line;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find(' ', at);
        if (end == std::string::npos) end = text.size();
        const std::string word = text.substr(at, end - at);
        // The 1 is the space before the word: at width 78 a line of 70 still takes a word of 7 (70
        // + 1 + 7 = 78), but one of 8 starts a new line. The test for an empty line lets a word
        // longer than the width stand whole on its own line.
        if (!line.empty() && line.size() + 1 + word.size() > width) {
            out += line + "\n";
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
        // Steps over the space; after the last word this is past the end of the text, which ends
        // the loop.
        at = end + 1;
    }
    // The loop leaves the last line unwritten, so it is added here. An empty text gives a single
    // newline.
    return out + line + "\n";
}

// "PCX, DCX and PNG" of the names of the rows that pass keep, each once.
template <typename F>
std::string formatNames(F&& keep, const char* last) {
    std::vector<std::string> names;
    // A name is compared only with the one before it, so the rows of one format must stand next to
    // each other in the table for it to be listed once.
    for (const FormatEntry& entry : formatTable())
        if (keep(entry) && (names.empty() || names.back() != entry.name)) names.push_back(entry.name);
    std::string out;
    // last goes before the final name only, and a single name gets no separator because i == 0 is
    // tested first. With " and ", three names give "PCX, DCX and PNG".
    for (size_t i = 0; i < names.size(); ++i)
        out += (i == 0 ? "" : i + 1 == names.size() ? last : ", ") + names[i];
    return out;
}

// What is read and what written, from the format table.
std::string formatsHelp() {
    std::string extensions;
    for (const FormatEntry& entry : formatTable()) {
        // A copy, since the table's text must stay as it is. ".tif .tiff" becomes ".tif/.tiff",
        // and without spaces wrapped() cannot break it over two lines.
        std::string each = entry.extensions;
        for (char& c : each)
            if (c == ' ') c = '/';
        extensions += (extensions.empty() ? "" : ", ") + each;
    }
    // The formats without a module are joined by ", " throughout, because the sentence goes on
    // with its own ", and". Those with a module form the second list.
    return wrapped("Inputs are told by their content, whatever their name: " +
                   formatNames([](const FormatEntry& e) { return e.module == nullptr; }, ", ") +
                   ", and where this build has them " +
                   formatNames([](const FormatEntry& e) { return e.module != nullptr; }, " and ") +
                   " (pages of one picture each). An output's format follows its extension: " + extensions +
                   ".");
}

// A line of the first screen: "  info FILE...     every page ...".
std::string commandLine(const CommandEntry& command) {
    std::string line = "  " + command.name + " " + command.arguments;
    // Pads to 29 characters, so summaries line up: "  info FILE..." is 14 long and gets 15 spaces.
    // A line of 29 or more grows by one, which keeps at least one space before its summary.
    line.resize(std::max<size_t>(line.size() + 1, 29), ' ');
    return line + command.summary + "\n";
}

}  // namespace

const char* toolHelp() {
    // Built on the first call and kept for the life of the program, so the returned pointer stays
    // valid and later calls cost nothing.
    static const std::string text = [] {
        std::string out = R"(Usage: pcxtool COMMAND [ARGUMENTS] [OPTIONS]
  or:  pcxtool --help [all] | --version

Converts, inspects and edits PCX and DCX files (DCX: up to 1023 PCX pages
behind a page directory) through the PCX filter library, and moves pages
between them and TIFF (CCITT G4 fax pages), PDF, JPEG, WebP, GIF, BMP, PNG
and PNM.

Commands:
)";
        for (const CommandEntry& command : commandTable()) out += commandLine(command);
        // This literal opens with a line break, which makes the blank line after the commands. A
        // closing parenthesis followed directly by a double quote would end any of these raw
        // strings, so the help text must not contain that pair.
        out += R"(
Options:
  --max-pixels N             refuse pages of more than N pixels (default 2^30,
                             1073741824: 32768 x 32768), so that a damaged header
                             cannot make the tool write gigabytes
  --help                     help for the command (pcxtool --help all: the
                             help of every command and of the filter library)
  --version                  the version of pcxtool

Examples:
  pcxtool convert fax.dcx fax.tiff
                             a fax DCX file as a multi-page G4 TIFF (and back)
  pcxtool convert fax.dcx fax.pdf
                             one PDF page per page, each at its printed size
  pcxtool convert scans/*.jpg book.dcx
                             a folder of JPEG scans into one DCX file
  pcxtool convert scan.dcx - --format pnm --pages 2 | pnmscale 0.5 | pcxtool convert - small.pcx
                             in a pipe: "-" is standard input or output
  pcxtool info scan.dcx      describe every page of scan.dcx
  pcxtool convert scan.dcx page.png --page 2
                             page 2 as PNG
  pcxtool convert photo.png photo.pcx --depth 8 --dither
                             a PNG picture as an 8-bit PCX file
  pcxtool add scan.dcx cover.png --insert 1
                             a new first page
  pcxtool delete scan.dcx 3 last
                             page 3 and the last page removed
  pcxtool convert half.dcx half.tiff --keep-going
                             every page that can be read, each page that
                             cannot named

)";
        out += formatsHelp();
        // No line break is needed first: wrapped() has already ended its last line with one.
        out += R"(Output appears under its name only once it is complete. A run over several
files or pages ends with one line on standard error that sums it up ("40
converted, 2 failed"); on a terminal, a progress line shows how far it has
got, or how far the rows of one large page have.
Threads: a run works on at most the threads of convert's --jobs, else of the
environment variable PCX_THREADS (1 to 256), else of the machine (at most 8),
its own among them: 1 starts no thread beside pcxtool's own.
Exit status: 0 success, 1 a file or page failed, 2 a mistake in the command line.
)";
        return out;
    }();
    return text.c_str();
}

// A string literal, so the pointer is valid for the whole run. fullHelp() puts this text at its
// end.
const char* filterHelp() {
    return R"(Filter library:
  --filter FILE              the filter library to load, for every command
  --read-buffer BYTES        the buffer through which pages are read (default 262144)
  --strict                   a damaged page (its data cut short, or said to be
                             stored raw) is an error, not a note

pcxtool loads the PCX filter at run time, as an imaging toolkit does: the file
named by --filter, else the one named by the environment variable PCX_FILTER,
else libpcxflt.so (pcxflt.dll on Windows) in pcxtool's own folder, else the
filter installed with pcxtool in the library folder beside it.
)";
}

std::string fullHelp() {
    std::string text = toolHelp();
    for (const CommandEntry& entry : commandTable()) {
        // The skip is also needed because commandHelp() returns null for such an entry, and a
        // std::string must not be made from null.
        if (entry.run == nullptr) continue;  // help itself
        const char* command = entry.name.c_str();
        // "Usage: pcxtool info ..." becomes the heading "Command info:" and the usage.
        std::string help = commandHelp(command);
        // The usage runs up to the first blank line. If there is none, find gives npos, the whole
        // help is taken as usage and nothing is left to add after it.
        std::string usage = help.substr(0, help.find("\n\n"));
        text += std::string("\nCommand ") + command + ":\n";
        // The usage on one line: its continuation lines are indented.
        std::string line;
        // 7 is the length of "Usage: ", which each command's help must begin with; substr throws
        // if the usage is shorter. Line breaks become spaces and a space after a space is dropped,
        // so "pcxtool info FILE..." with an indented "[--strict]" below it becomes "pcxtool info
        // FILE... [--strict]".
        for (char c : usage.substr(7)) {
            if (c == '\n') c = ' ';
            if (c != ' ' || line.empty() || line.back() != ' ') line += c;
        }
        // The rest starts at the blank line itself, so the gap between usage and description is
        // kept.
        text += "  " + line + help.substr(usage.size());
    }
    text += "\n";
    text += filterHelp();
    return text;
}

// Null for an unknown command and for an entry without a run function, so callers must test the
// result before they use it. Otherwise it points into the entry's own help string and is valid
// only as long as that entry is.
const char* commandHelp(const std::string& command) {
    const CommandEntry* entry = findCommand(command);
    return entry != nullptr && entry->run != nullptr ? entry->help.c_str() : nullptr;
}

}  // namespace pcxtool
