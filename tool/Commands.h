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
#include "Outputs.h"
#include "PageBytes.h"
#include "Plan.h"
#include "Reporter.h"
#include "ResultCodes.h"

namespace pcxtool {

// The conversion layer's names, as every command uses them.
using pcxhost::InputPage;
using pcxhost::Inputs;
using pcxhost::OutputOptions;
using pcxhost::PageSelection;

class Tool {
   public:
    // A damaged page that loads is noted, or with strict refused
    // (HOST_DAMAGED_PAGE), wherever a command loads it.
    Tool(std::unique_ptr<pcxhost::FilterLibrary> filter, pcxhost::HostOptions options, bool strict = false)
        : filter_(std::move(filter)),
          host_(*filter_,
                pcxhost::recordingDamage(reportingRows(withDamageReport(std::move(options), strict)))),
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

// --depth, --dither, --quality, --dpi X[xY] and --png-level.
OutputOptions outputOptions(const Arguments& args);  // Options.cpp
// The pages named by --pages LIST or --page N (every page when neither is
// given); named tells whether one was.
PageSelection pageSelection(const Arguments& args, bool* named = nullptr);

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
