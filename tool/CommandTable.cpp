/*
 * Describes the command line as data: each command with its function, arguments, summary, options
 * and help text, and apart from these the options that go with every command. Small builder
 * functions make the option entries, so that an option shared by several commands has one name and
 * one value text throughout. Both tables are built on first use and then never change. findCommand
 * hands out a pointer into the command table, and optionsOf reduces the entry found to option
 * names and whether each takes a value, adding the global ones.
 */
#include "CommandTable.h"

#include "Commands.h"

namespace pcxtool {
namespace {

// The empty second field is what makes this a flag: optionsOf takes an empty value text to mean
// that no value follows. The fields are name, value text, description, hint and word list, in that
// order.
OptionEntry flag(const char* name, const char* about) { return {name, {}, about, ValueHint::None, {}}; }
// The value text is a placeholder such as "N" for people to read, but it must not be empty, or
// optionsOf would declare the option a flag. Options that need a hint or a word list write out all
// five fields instead, as depth() and manifest() do.
OptionEntry valued(const char* name, const char* value, const char* about) {
    return {name, value, about, ValueHint::None, {}};
}
// The description is a parameter because the commands mean different things by it: the pages to
// take, to show, or of each input. The name stays fixed, as does LIST.
OptionEntry pages(const char* about) { return valued("pages", "LIST", about); }
// The permitted depths are one string with spaces between them, which goes with ValueHint::Words.
// Nothing here tests a value against it. The usage texts repeat the same four as 1|4|8|24, so a
// new depth has to be added in both places.
OptionEntry depth() { return {"depth", "D", "bits per pixel", ValueHint::Words, "1 4 8 24"}; }
// Goes together with depth() in convert, add, split and merge, the commands that may have to
// reduce colours.
OptionEntry dither() { return flag("dither", "error diffusion"); }
// Offered by convert, split and merge, but not by add, whose pages go into a DCX file, where
// neither JPEG nor WebP quality applies.
OptionEntry quality() { return valued("quality", "Q", "JPEG or lossy WebP quality"); }
// One value that may hold two numbers: the brackets mark the second as optional, so both 300 and
// 204x196 have the described form.
OptionEntry dpi() { return valued("dpi", "X[xY]", "the resolution written"); }
// convert and merge hand this on to their plan. split lists it too, so that the option is accepted
// there, although its help says that it changes nothing.
OptionEntry keepGoing() {
    return flag("keep-going", "leave out the pages that cannot be read, write the rest");
}
// Shared by convert and merge. Both look for this option by name to decide how many names the
// command line must hold, and both put the listed inputs after those given directly. Renaming it
// here alone would leave them asking for an option that no longer exists.
OptionEntry filesFrom() {
    return {"files-from", "FILE", "the names of more inputs, one a line", ValueHint::File, {}};
}
// An entry has no field for a short form, so -0 appears only in the description; the name that
// counts here is "null".
OptionEntry nul() { return flag("null", "-0: the names of --files-from end in NUL bytes"); }
// convert, split and merge all read this through manifestOption, which refuses it when the output
// is "-". Only convert has the "resume" flag beside it, since merge writes its one file whole.
OptionEntry manifest() {
    return {"manifest", "FILE", "JSON lines of every page written or failed", ValueHint::File, {}};
}
// Used by the commands that change a DCX file in place or through a copy: add, delete and compact.
// add and delete pass on the opposite, whether to wait, so leaving the option out means waiting.
OptionEntry noWait() { return flag("no-wait", "fail at once while another edit holds the file"); }

}  // namespace

// The static local is built at the first call, and C++ guarantees that this happens once even when
// threads race for it. It also does not depend on the order in which the globals of different
// source files are set up. The reference stays good until the program ends.
const std::vector<OptionEntry>& globalOptions() {
    static const std::vector<OptionEntry> options = {
        {"filter", "FILE", "the filter library to load", ValueHint::Filter, {}},
        valued("max-pixels", "N", "refuse pages of more than N pixels"),
        valued("read-buffer", "BYTES", "the buffer through which pages are read"),
        flag("strict", "a damaged page is an error"),
        flag("help", "help for the command"),
    };
    return options;
}

// To add a command, give its name, function, arguments, summary, options and help text, in that
// order. The option names must match the strings the function asks Arguments for, since nothing
// ties the two together at compile time. The help is written by hand as well, so a new option, or
// a changed default such as the 160 pixels of sheet, has to be changed there too.
const std::vector<CommandEntry>& commandTable() {
    // The help texts are raw strings: line breaks and leading spaces are part of them and the
    // columns are aligned by hand. Such a text ends at the first closing parenthesis directly
    // followed by a double quote, so that pair must not occur within it; a quote before a
    // parenthesis does no harm. The last entry, help, has a null function and an empty text.
    static const std::vector<CommandEntry> table = {
        {"info",
         commandInfo,
         "FILE...",
         "every page of every file: format, size, depth, resolution",
         {flag("json", "one JSON array")},
         R"(Usage: pcxtool info FILE... [--json]

Describes every page of every file of any format read: its format, its number
of the file's pages, width x height in pixels, bits per pixel, resolution,
compression and the bytes the page takes when held in memory with rows padded
to 4 bytes. PCX and DCX pages also show what their header and the directory
hold: planes x bits per plane, the header's version, the palette the page gets
(header, 256-colour trailer, grey ramp, fixed), the page's offset in the file
and its encoded bytes. FILE may be "-" for standard input.

  --json    one JSON array, an object per file with its pages (and any error)
)"},
        {"convert",
         commandConvert,
         "IN... OUT",
         "pages between any of the formats, many pages at once",
         {pages("the pages to take"),
          valued("page", "N", "the page to convert"),
          flag("all", "every page"),
          depth(),
          dither(),
          quality(),
          dpi(),
          valued("jobs", "N", "threads in all, files at a time"),
          {"format", "EXT", "the output format", ValueHint::Formats, {}},
          {"png-level", "L", "PNG compression", ValueHint::Words, "0 1 2 3 4 5 6 7 8 9"},
          keepGoing(),
          filesFrom(),
          nul(),
          manifest(),
          flag("resume", "skip the pages the manifest records done")},
         R"(Usage: pcxtool convert IN... OUT [--pages LIST | --page N | --all] [--depth 1|4|8|24]
                       [--dither] [--quality Q] [--dpi X[xY]] [--format EXT] [--jobs N]
                       [--png-level 0-9] [--keep-going] [--files-from FILE [-0]]
                       [--manifest FILE [--resume]]

Converts pages between PCX, DCX, TIFF, PDF, JPEG, WebP, GIF, BMP, PNG and PNM.
Inputs are told by their content; the output's format follows its extension.
PNG and PNM input of every common kind is read (grey of 1 to 16 bits, palette,
RGB, with or without alpha, which is laid over white); TIFF of every page,
strips or tiles, CCITT G3/G4, LZW, Deflate, PackBits or JPEG; JPEG grey,
colour or CMYK, turned upright as its EXIF orientation says.

  OUT of many pages   (.dcx, .tiff, .gif, .pdf) every page of every input, or
                      the pages of --pages, in one file; with a %d in OUT, one
                      file per page. TIFF keeps black and white pages as CCITT
                      G4 and the others Deflate; PDF keeps them G4 or Flate,
                      and JPEG input and the G4 strips of TIFF fax pages as
                      they are, each page the size its resolution gives it
  OUT of one page     one input: its page 1 (saying so when it has more), or the
                      one page of --pages; with a %d in OUT, or --all, one file
                      per page
  %d, %03d            the page's number in its input: page-%03d.png with
                      --pages 38- writes page-038.png, page-039.png, ...; two
                      pages that would get one name (a page taken twice, or
                      page 1 of two inputs) are refused before anything is
                      written
  OUT is "-"          standard output, in the format of --format, written as
                      the pages are made (TIFF, DCX and PCX, whose writers
                      seek, through a temporary file unless standard output
                      is a file); "-" as IN reads standard input, whatever
                      its format
  OUT is a folder     (an existing folder, or a name ending in /) each input
                      becomes OUT/NAME.EXT, EXT from --format (default: png for
                      PCX and DCX input, pcx for pictures); the pages of an
                      input of several become OUT/NAME-1.EXT, OUT/NAME-2.EXT,
                      ... where EXT holds one page, or all go into OUT/NAME.EXT
                      where it holds many; inputs that would write the same
                      file (d1/a.pcx d2/a.pcx) are refused before anything is
                      written

  --pages LIST    the pages to take: 1-3,5,last (also 4-: from page 4 on;
                  last-1: the page before the last; last-2-: the last three)
  --page N        page N only (also last, and last-1: the page before the last)
  --all           every page, one file each where OUT holds one page, named
                  NAME-N.EXT (N the page number, padded to the digits of the
                  input's page count)
  --depth D       1, 4, 8 or 24 bits per pixel: PCX pages are saved at this depth
                  and other output is reduced to it (default: the input's own)
  --dither        error diffusion where colours must be reduced (default: nearest
                  colour, and a threshold at 1 bit)
  --quality Q     JPEG quality, 1 to 100 (default 90); for WebP, lossy at Q
                  (default: lossless)
  --dpi X[xY]     the resolution the pages are written with (fax: 204x196)
  --format EXT    the output format when OUT is a folder or "-"
  --jobs N        N threads in all: N files (or, with --all, N pages) at a
                  time, and the threads that compress and code pages inside
                  them, shared (default: one file at a time, on the threads of
                  PCX_THREADS, else of the machine, at most 8)
  --png-level L   PNG compression from 0 (none, fastest) to 9 (smallest); by
                  default level 6 for palette and grey pages, and runs alone
                  for the stripes of a photo, where searching for repeats
                  gains nothing; 1 is the fastest that compresses
  --keep-going    a page that cannot be read (or an input that cannot be
                  opened) is named and left out of a file of many pages, the
                  others are written, and the run ends with "N converted, M
                  failed" (exit status 1 when any failed). A damaged page
                  that still loads (its data cut short) is kept, with its
                  note, unless --strict refuses it. Without it, a file of
                  many pages is written only when every page can be read;
                  one file per page goes on past a page that fails either way
  --files-from FILE
                  more inputs, after those of the command line: their
                  names in FILE ("-": standard input), one a line (empty
                  lines are skipped, a CR before the newline dropped), for
                  lists longer than a command line holds
  -0, --null      the names of --files-from end in a NUL byte each instead
                  (find -print0)
  --manifest FILE a JSON line for every page, appended to FILE (created
                  when missing, never cut) and flushed as each file is
                  complete: {"source", "page", "output", "bytes", "sha256",
                  "damage", "error"}; a page or input that failed has its
                  "error" and "result" instead of an output (an input that
                  failed as a whole, "page": null)
  --resume        with --manifest: skip every page the manifest records
                  written, whose output is still there with its size and
                  SHA-256 (a file of many pages is written again whole
                  unless all of its pages are), saying how many were
                  skipped; pages recorded with an error are tried again, a
                  line a kill cut short is passed over, and the temporary
                  files a stopped run left in the output folder are removed
)"},
        {"add",
         commandAdd,
         "DCX IN...",
         "add pages to a DCX file (append, insert, replace)",
         {valued("insert", "N", "before page N"), valued("replace", "N", "in the place of page N"),
          pages("the pages of each input"), depth(), dither(),
          flag("in-place", "change the file where it lies"), noWait()},
         R"(Usage: pcxtool add DCX IN... [--insert N | --replace N] [--pages LIST] [--depth 1|4|8|24]
                   [--dither] [--in-place] [--no-wait]

Adds every page of every input (of any format read), or the pages of --pages
of each, to the file DCX: after its last page, before
its page N (--insert N; the pages from N on move down), or in the place of its
page N (--replace N, one input page). A file that does not exist is created;
a plain PCX file that receives a second page becomes a DCX file.

  --pages LIST the pages of each input to add: 1-3,5,last
  --depth D    the depth the new pages are saved at (default: each input's own)
  --dither     error diffusion where colours must be reduced
  --in-place   change the existing file where it lies instead of writing a new
               copy that takes its place: the cost no longer grows with the
               file, but a failure midway can leave the directory naming a page
               that was cut short
  --no-wait    fail at once when another program is editing the file (by
               default the edit waits for the other to end)
)"},
        {"delete",
         commandDelete,
         "DCX PAGE...",
         "delete pages from a DCX file",
         {flag("in-place", "rewrite the directory where it lies"), noWait()},
         R"(Usage: pcxtool delete DCX PAGE... [--in-place] [--no-wait]

Deletes the given pages from a DCX file: each PAGE a list of pages such as
2-4,7,last (last-1: the page before the last), numbers as the file has them
now. A DCX file keeps at least one page.

  --in-place   rewrite the directory where it lies instead of writing a new
               copy of the file that takes its place
  --no-wait    fail at once when another program is editing the file (by
               default the edit waits for the other to end)
)"},
        {"split",
         commandSplit,
         "IN PATTERN",
         "one file per page",
         {pages("the pages to take"), depth(), dither(), quality(), dpi(), keepGoing(), manifest()},
         R"(Usage: pcxtool split IN PATTERN [--pages LIST] [--depth 1|4|8|24] [--dither] [--quality Q]
                     [--dpi X[xY]] [--keep-going] [--manifest FILE]

Writes every page (or those of --pages) of a file of any format read into a
file of its own, in the format of PATTERN's extension (a TIFF, GIF, PDF or
DCX file of one page too). PATTERN may hold a printf-style page number (%d,
%03d: the page's number in IN); otherwise the number is put before the
extension, padded to the digits of IN's page count: "page.png" gives
page-1.png, page-2.png, ... A folder (one that exists, or a name ending in /)
takes IN's pages as PCX files named after IN: split fax.dcx out/ gives
out/fax-1.pcx, out/fax-2.pcx, ... A page that cannot be read is named and
the others written (--keep-going is accepted, and changes nothing).

  --manifest FILE a JSON line for every page written or failed, appended
                  to FILE as convert --manifest writes them
)"},
        {"merge",
         commandMerge,
         "OUT IN...",
         "gather pages and pictures into one DCX, TIFF, GIF or PDF file",
         {pages("the pages to take"), depth(), dither(), quality(), dpi(), keepGoing(), filesFrom(), nul(),
          manifest()},
         R"(Usage: pcxtool merge OUT IN... [--pages LIST] [--depth 1|4|8|24] [--dither] [--quality Q]
                     [--dpi X[xY]] [--keep-going] [--files-from FILE [-0]] [--manifest FILE]

Makes a new DCX, TIFF, GIF or PDF file (by OUT's extension) of every page of
every input, of any format read, or of the pages of --pages of each, in the
order given.

  --keep-going    a page that cannot be read (or an input that cannot be
                  opened) is named and left out, the others are written, and
                  the run ends with "N converted, M failed"
  --files-from FILE
                  more inputs, after those of the command line, one a
                  line ("-": standard input), as for convert
  -0, --null      the names of --files-from end in a NUL byte each
  --manifest FILE a JSON line for every page of the file written (or that
                  failed), appended to FILE as convert --manifest writes them
                  (merge writes one file whole: only convert resumes)
)"},
        {"sheet",
         commandSheet,
         "IN OUT.png",
         "a contact sheet: a small picture of every page",
         {pages("the pages to show"), valued("size", "PIXELS", "the square of each picture"),
          valued("columns", "N", "pictures per row")},
         R"(Usage: pcxtool sheet IN OUT.png [--pages LIST] [--size PIXELS] [--columns N]

Draws a contact sheet: a small picture of every page of IN (of any format
read), or of those of --pages, with its number beneath, for those who would
rather look than read. The output may be of any format written.

  --pages LIST    the pages to show: 1-3,5,last
  --size PIXELS   the square each small picture fits in (default 160)
  --columns N     pictures per row (default: about as many as there are rows)
)"},
        {"check",
         commandCheck,
         "FILE...",
         "every damaged page of every file",
         {},
         R"(Usage: pcxtool check FILE...

Loads every page of every file as a conversion would and reports each page
that cannot be loaded, whose data ends before its last row (the rows after it
are made up: cleared, or the last row repeated), or whose header says its data
is stored uncompressed (encoding 0: it is decoded as run-length data, which is
right for most such files and gives a wrong picture where the bytes really are
raw). A page of encoding 0 exactly as long as its header and raw rows (and a
256-colour trailer), as GraphicsMagick writes it, is read as it is, named as
stored uncompressed and counted sound. A line per file sums it up; a picture
of another format is named as not checked. Exit status 0 when every page is
sound, 1 otherwise.
)"},
        {"compact",
         commandCompact,
         "DCX",
         "give back the space of deleted and replaced pages",
         {noWait()},
         R"(Usage: pcxtool compact DCX [--no-wait]

Writes the file anew with only the bytes of the pages its directory lists,
each page copied byte for byte, and so gives back the space that deleted and
replaced pages and a failed in-place add left in it. The file keeps its pages,
their order and their pixels.

  --no-wait    fail at once when another program is editing the file
)"},
        {"chart",
         commandChart,
         "OUT",
         "test charts at 1, 4, 8 and 24 bits, one page each",
         {valued("width", "W", "chart width"), valued("height", "H", "chart height")},
         R"(Usage: pcxtool chart OUT [--width W] [--height H]

Draws the project's test charts, one page at each depth (1, 4, 8 and 24 bits),
into OUT, in the format of its extension as convert writes it: a file of many
pages (.dcx, .tiff, .gif, .pdf) takes all four; a %d in the name writes one
file per chart (chart-%d.png); a one-page format otherwise takes the first,
saying so.
)"},
        {"help", nullptr, "[COMMAND | all]", "this text, a command's, or every command's", {}, {}},
    };
    // Entries are handed out by address, so the table has to stay as built; as a const static it
    // is neither copied nor resized.
    return table;
}

// Finds a command by its exact name; case counts, and a shortened name such as "conv" finds
// nothing. The result points into the static table, so the caller must not free it and may keep
// it. For "help" the entry exists but its function is null, so a caller has to test that pointer
// before calling through it.
const CommandEntry* findCommand(const std::string& name) {
    // The loop variable must stay a reference: the address returned is then that of the table's
    // own entry, where a copy would be gone once the loop ends. A plain search from the start is
    // enough for a table this short.
    for (const CommandEntry& command : commandTable())
        if (command.name == name) return &command;
    // An unknown name, the empty one included, gives null and no exception; what to tell the user
    // is left to the caller.
    return nullptr;
}

// Builds the full set of options a command accepts, each as its name and whether a value follows.
// For compact that is no-wait without a value, then filter, max-pixels and read-buffer with one,
// then strict and help without: six in all. The list is made anew at each call and belongs to the
// caller.
std::vector<OptionDef> optionsOf(const CommandEntry& command) {
    std::vector<OptionDef> options;
    // The value text decides alone: "LIST" for pages gives true, the empty text of all gives
    // false. The hint and the word list play no part and are dropped here.
    for (const OptionEntry& option : command.options) options.push_back({option.name, !option.value.empty()});
    // The global options follow the command's own, and duplicates are not removed. A command
    // option with the name of a global one would be listed twice, so the names in the two tables
    // have to stay distinct.
    for (const OptionEntry& option : globalOptions()) options.push_back({option.name, !option.value.empty()});
    return options;
}

}  // namespace pcxtool
