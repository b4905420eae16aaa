// The help texts of the tool and of each command.
#include "Help.h"

namespace pcxtool {

const char* toolHelp() {
    return R"(Usage: pcxtool COMMAND [ARGUMENTS] [OPTIONS]
  or:  pcxtool --help [all] | --version

Converts, inspects and edits PCX and DCX files (DCX: up to 1023 PCX pages
behind a page directory) through the PCX filter library.

Commands:
  info FILE...               every page of every file: size, depth, resolution
  convert IN... OUT          between PCX/DCX and PNG or PNM (PBM, PGM, PPM, PAM)
  add DCX IN...              add pages to a DCX file (append, insert, replace)
  delete DCX PAGE...         delete pages from a DCX file
  split DCX PATTERN          one file per page
  merge OUT.dcx IN...        gather pages and pictures into one DCX file
  sheet DCX OUT.png          a contact sheet: a small picture of every page
  chart OUT.dcx              test charts at 1, 4, 8 and 24 bits, one page each
  help [COMMAND | all]       this text, a command's, or every command's

Options:
  --max-pixels N             refuse pages of more than N pixels (default 2^30,
                             1073741824: 32768 x 32768), so that a damaged header
                             cannot make the tool write gigabytes
  --help                     help for the command (pcxtool --help all: the
                             help of every command and of the filter library)
  --version                  the version of pcxtool

Examples:
  pcxtool info scan.dcx      describe every page of scan.dcx
  pcxtool convert scan.dcx page.png --page 2
                             page 2 as PNG
  pcxtool convert photo.png photo.pcx --depth 8 --dither
                             a PNG picture as an 8-bit PCX file
  pcxtool add scan.dcx cover.png --insert 1
                             a new first page
  pcxtool delete scan.dcx 3 last
                             page 3 and the last page removed

The format of a file follows its extension: .pcx, .dcx, .png, .pbm, .pgm,
.ppm, .pam, .pnm. Output appears under its name only once it is complete.
Exit status: 0 success, 1 a file or page failed, 2 a mistake in the command line.
)";
}

const char* filterHelp() {
    return R"(Filter library:
  --filter FILE              the filter library to load, for every command
  --read-buffer BYTES        the buffer through which pages are read (default 262144)

pcxtool loads the PCX filter at run time, as an imaging toolkit does: the file
named by --filter, else the one named by the environment variable PCX_FILTER,
else libpcxflt.so (pcxflt.dll on Windows) in pcxtool's own folder, else the
filter installed with pcxtool in the library folder beside it.
)";
}

std::string fullHelp() {
    std::string text = toolHelp();
    for (const char* command : {"info", "convert", "add", "delete", "split", "merge", "sheet", "chart"}) {
        // "Usage: pcxtool info ..." becomes the heading "Command info:" and the usage.
        std::string help = commandHelp(command);
        std::string usage = help.substr(0, help.find("\n\n"));
        text += std::string("\nCommand ") + command + ":\n";
        // The usage on one line: its continuation lines are indented.
        std::string line;
        for (char c : usage.substr(7)) {
            if (c == '\n') c = ' ';
            if (c != ' ' || line.empty() || line.back() != ' ') line += c;
        }
        text += "  " + line + help.substr(usage.size());
    }
    text += "\n";
    text += filterHelp();
    return text;
}

const char* commandHelp(const std::string& command) {
    if (command == "info")
        return R"(Usage: pcxtool info FILE... [--json]

Describes every page of every file: its number of the file's pages, width x
height in pixels, bits per pixel, resolution, compression and the bytes the
page takes when held in memory with rows padded to 4 bytes.

  --json    one JSON array, an object per file with its pages (and any error)
)";
    if (command == "convert")
        return R"(Usage: pcxtool convert IN... OUT [--page N | --all] [--depth 1|4|8|24] [--dither]
                       [--format EXT] [--jobs N]

Converts pictures between PCX/DCX and PNG or PNM. The output's format follows
its extension. PNG and PNM input of every common kind is read (grey of 1 to 16
bits, palette, RGB, with or without alpha, which is laid over white).

  OUT is a file       one input: its page 1 (or --page N); with --all one file
                      per page, numbered as `split` numbers them
  OUT is a .dcx file  every page of every input (or page N of each) in one DCX file
  OUT is a folder     (an existing folder, or a name ending in /) each input
                      becomes OUT/NAME.EXT, EXT from --format (default: png for
                      PCX and DCX input, pcx for pictures)

  --page N        the page to convert (default 1)
  --all           every page
  --depth D       1, 4, 8 or 24 bits per pixel: PCX pages are saved at this depth
                  and PNG/PNM output is reduced to it (default: the input's own)
  --dither        error diffusion where colours must be reduced (default: nearest
                  colour, and a threshold at 1 bit)
  --format EXT    the output format when OUT is a folder
  --jobs N        convert N files (or, with --all, N pages) at a time (default 1)
)";
    if (command == "add")
        return R"(Usage: pcxtool add DCX IN... [--insert N | --replace N] [--depth 1|4|8|24] [--dither]
                   [--in-place]

Adds every page of every input to the file DCX: after its last page, before
its page N (--insert N; the pages from N on move down), or in the place of its
page N (--replace N, one input page). A file that does not exist is created;
a plain PCX file that receives a second page becomes a DCX file.

  --depth D    the depth the new pages are saved at (default: each input's own)
  --dither     error diffusion where colours must be reduced
  --in-place   change the existing file where it lies instead of writing a new
               copy that takes its place: the cost no longer grows with the
               file, but a failure midway can leave the directory naming a page
               that was cut short
)";
    if (command == "delete")
        return R"(Usage: pcxtool delete DCX PAGE... [--in-place]

Deletes the given pages (numbers as the file has them now; "last" for the
last page) from a DCX file. A DCX file keeps at least one page.

  --in-place   rewrite the directory where it lies instead of writing a new
               copy of the file that takes its place
)";
    if (command == "split")
        return R"(Usage: pcxtool split DCX PATTERN [--depth 1|4|8|24] [--dither]

Writes every page into a file of its own, in the format of PATTERN's extension.
PATTERN may hold a printf-style page number (%d, %03d); otherwise the number
is put before the extension: "page.png" gives page-1.png, page-2.png, ...
)";
    if (command == "merge")
        return R"(Usage: pcxtool merge OUT.dcx IN... [--depth 1|4|8|24] [--dither]

Makes a new DCX file of every page of every input (PCX, DCX, PNG or PNM files),
in the order given.
)";
    if (command == "sheet")
        return R"(Usage: pcxtool sheet DCX OUT.png [--size PIXELS] [--columns N]

Draws a contact sheet: a small picture of every page of DCX with its number
beneath, for those who would rather look than read. The output may also be a
PNM or PCX file.

  --size PIXELS   the square each small picture fits in (default 160)
  --columns N     pictures per row (default: about as many as there are rows)
)";
    if (command == "chart")
        return R"(Usage: pcxtool chart OUT.dcx [--width W] [--height H]

Draws the project's test charts, one page at each depth (1, 4, 8 and 24 bits),
into a new DCX file.
)";
    return nullptr;
}

}  // namespace pcxtool
