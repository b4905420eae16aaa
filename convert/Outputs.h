// The page sinks of a conversion: files of every writable format, named on
// their own or as pages are numbered, written through a temporary file that
// takes their place when complete, or into standard output.
#ifndef PCXHOST_OUTPUTS_H
#define PCXHOST_OUTPUTS_H

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "Document.h"
#include "ImageFiles.h"
#include "Inputs.h"

namespace pcxhost {

// The format of an output file by its extension; a RequestError when unknown.
FileFormat outputFormat(const std::filesystem::path& file);

// The file name of one page: PATTERN's printf-style number (%d, %03d, %%), or
// "-N" before the extension, N padded to the digits of the page count; page
// is the page's number in its file and count the file's pages.
std::filesystem::path pageFileName(const std::string& pattern, int32_t page, int32_t count);
// True when the name holds a printf-style page number (%d, %3d, %03d).
bool holdsPageNumber(const std::string& name);

struct OutputOptions {
    int32_t depth = 0;  // 1, 4, 8, 24; 0 keeps each page's own
    bool dither = false;
    int32_t quality = 0;         // JPEG and lossy WebP; 0 for the default (JPEG 90, WebP lossless)
    int32_t xDpi = 0, yDpi = 0;  // --dpi; 0 keeps each page's own
    int32_t pngLevel = -1;       // --png-level; -1 chooses by the picture
};

// The output format that a name's extension (or --format's value) names;
// RequestError listing what is written when it names none.
FileFormat outputFormatOf(const std::string& nameOrExtension);
bool isMultiPageFormat(FileFormat format);

// Writes the pages into one new file of the format (a multi-page format
// takes them all; the others exactly one), in place only once complete.
// With onPage, a page that cannot be read is left out of a multi-page file
// and the others are written, each outcome told to onPage (see writeDcx).
void writePages(Inputs& inputs, const std::vector<InputPage>& pages, const std::filesystem::path& target,
                FileFormat format, const OutputOptions& options, const PageOutcome& onPage = {});

// Writes the pages to standard output, named "-" in messages: straight into
// it as they are made where the format's writer only appends, or where
// standard output is a file that seeks; otherwise into a file of our own in
// the temporary folder, copied out once complete and removed on every way
// out (a failure, an interrupt, a reader that goes away). onPage as for
// writePages.
void writePagesToStandardOutput(Inputs& inputs, const std::vector<InputPage>& pages, FileFormat format,
                                const OutputOptions& options, const PageOutcome& onPage = {});

}  // namespace pcxhost

#endif  // PCXHOST_OUTPUTS_H
