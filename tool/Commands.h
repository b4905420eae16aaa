// The commands of pcxtool, one function each, and what they share: the
// loaded filter with its host, the reporter, and the options and outputs
// several commands take.
#ifndef PCXTOOL_COMMANDS_H
#define PCXTOOL_COMMANDS_H

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "Arguments.h"
#include "Document.h"
#include "FilterLibrary.h"
#include "Host.h"
#include "ImageFiles.h"
#include "Inputs.h"
#include "PageBytes.h"
#include "Reporter.h"
#include "ResultCodes.h"

namespace pcxtool {

class Tool {
   public:
    // A damaged page that loads is noted, or with strict refused
    // (HOST_DAMAGED_PAGE), wherever a command loads it.
    Tool(std::unique_ptr<pcxhost::FilterLibrary> filter, pcxhost::HostOptions options, bool strict = false)
        : filter_(std::move(filter)),
          host_(*filter_, reportingRows(withDamageReport(std::move(options), strict))),
          inputs_(host_) {}

    const pcxhost::PcxHost& host() const { return host_; }
    const pcxhost::FilterLibrary& filter() const { return *filter_; }
    Reporter& reporter() { return reporter_; }
    Inputs& inputs() { return inputs_; }
    // The exit status of a command that reports its failures and goes on.
    int status() const { return reporter_.failed() ? 1 : 0; }

   private:
    pcxhost::HostOptions reportingRows(pcxhost::HostOptions options) {
        options.onRows = [this](int64_t done, int64_t pixels) { reporter_.rows(done, pixels); };
        return options;
    }
    pcxhost::HostOptions withDamageReport(pcxhost::HostOptions options, bool strict) {
        options.onDamage = [this, strict](const pcxhost::PageDamage& damage) {
            if (strict)
                throw pcxhost::HostError(
                    pcxhost::HOST_DAMAGED_PAGE, damage.file, damage.page,
                    describeDamage(pcxhost::PageDamage{damage.kind, {}, 0, damage.row, damage.height}) +
                        " --strict refuses it.");
            reporter_.note(describeDamage(damage));
        };
        return options;
    }

    std::unique_ptr<pcxhost::FilterLibrary> filter_;
    pcxhost::PcxHost host_;
    Inputs inputs_;
    Reporter reporter_;
};

// --depth and --dither.
pcxhost::PageEncoding encodingOption(const Arguments& args);

// The format of an output file by its extension; a UsageError when unknown.
pcxhost::FileFormat outputFormat(const std::filesystem::path& file);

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

// --depth, --dither, --quality, --dpi X[xY] and --png-level.
OutputOptions outputOptions(const Arguments& args);
// The pages named by --pages LIST or --page N (every page when neither is
// given); named tells whether one was.
PageSelection pageSelection(const Arguments& args, bool* named = nullptr);

// The output format that a name's extension (or --format's value) names;
// UsageError listing what is written when it names none.
pcxhost::FileFormat outputFormatOf(const std::string& nameOrExtension);
bool isMultiPageFormat(pcxhost::FileFormat format);

// Writes the pages into one new file of the format (a multi-page format
// takes them all; the others exactly one), in place only once complete.
// With onPage, a page that cannot be read is left out of a multi-page file
// and the others are written, each outcome told to onPage (see writeDcx).
void writePages(Inputs& inputs, const std::vector<InputPage>& pages, const std::filesystem::path& target,
                pcxhost::FileFormat format, const OutputOptions& options,
                const pcxhost::PageOutcome& onPage = {});

// Writes the pages to standard output, named "-" in messages: straight into
// it as they are made where the format's writer only appends, or where
// standard output is a file that seeks; otherwise into a file of our own in
// the temporary folder, copied out once complete and removed on every way
// out (a failure, an interrupt, a reader that goes away). onPage as for
// writePages.
void writePagesToStandardOutput(Inputs& inputs, const std::vector<InputPage>& pages,
                                pcxhost::FileFormat format, const OutputOptions& options,
                                const pcxhost::PageOutcome& onPage = {});

int commandInfo(Tool& tool, const Arguments& args);     // CommandInfo.cpp
int commandConvert(Tool& tool, const Arguments& args);  // CommandConvert.cpp
int commandSplit(Tool& tool, const Arguments& args);
int commandMerge(Tool& tool, const Arguments& args);
int commandAdd(Tool& tool, const Arguments& args);  // CommandEdit.cpp
int commandDelete(Tool& tool, const Arguments& args);
int commandSheet(Tool& tool, const Arguments& args);  // CommandSheet.cpp
int commandChart(Tool& tool, const Arguments& args);
int commandCheck(Tool& tool, const Arguments& args);  // CommandCheck.cpp
int commandCompact(Tool& tool, const Arguments& args);

}  // namespace pcxtool

#endif  // PCXTOOL_COMMANDS_H
