// The plan of a conversion: which pages of which inputs go into which files
// (one file of many pages, a file per page named as %d or --all numbers
// them, a file per input in a folder, standard output), the names refused
// before anything is written when two pages or inputs would share one, and
// what a run that goes on past failures tells of each. It prints nothing:
// what it has to say goes to a PlanReport.
#ifndef PCXHOST_PLAN_H
#define PCXHOST_PLAN_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Inputs.h"
#include "Outputs.h"
#include "ResultCodes.h"

namespace pcxhost {

// What a conversion tells as it goes; called from every thread it works on.
class PlanReport {
   public:
    virtual ~PlanReport() = default;
    // A failure the run reports and goes past (a file of a batch, or an input
    // or page left out with keepGoing): its code and its message, which
    // names the file and page as describeError does.
    virtual void failed(ResultCode code, const std::string& message) = 0;
    // Something the user should know of a run that succeeded: the pages a
    // one-page output left out.
    virtual void note(const std::string& message) = 0;
    // A batch of `total` items (files or pages), each of which succeeded or
    // failed; items are file names, and a page's file with its number.
    virtual void startProgress(size_t total) { (void)total; }
    virtual void stepProgress(const std::string& item, bool succeeded) { (void)item, (void)succeeded; }
    virtual void endProgress() {}
    // The one page of the run is loaded or saved from this file: its rows may
    // be followed (HostOptions::onRows).
    virtual void watchRows(const std::string& item) { (void)item; }
};

struct ConvertRequest {
    std::vector<std::string> inputs;    // names as given: "-" for standard input
    std::string output;                 // a file, a pattern (%d), a folder (ending in /, or one there), "-"
    std::optional<std::string> format;  // an output format by extension (into a folder, or "-")
    PageSelection pages;
    bool pagesNamed = false;  // pages were narrowed down (--page, --pages)
    bool all = false;         // a one-page format takes every page, a file each
    bool keepGoing = false;   // inputs and pages that cannot be read are reported and left out
    int64_t jobs = 1;         // files written at once
    OutputOptions options;
};

// convert: the inputs' pages into the output as the request names it.
// Throws RequestError and HostError for what ends the run; failures it goes
// past are told to report.
void convertFiles(Inputs& inputs, const ConvertRequest& request, PlanReport& report);
// The pages and the options of split and merge, asked for when the plan
// comes to them: pcxtool reads them from its command line then, so that of
// several mistakes the one met first is reported, as it always was.
using PagesToTake = std::function<PageSelection()>;
using OptionsToWrite = std::function<OutputOptions()>;

// split: the pages of one input into a file each, named by the pattern (or
// NAME-N.pcx in a folder).
void splitFile(Inputs& inputs, const std::string& input, const std::string& pattern, const PagesToTake& pages,
               const OptionsToWrite& options, PlanReport& report);
// merge: the pages of the inputs into one file of many pages.
void mergeFiles(Inputs& inputs, const std::string& output, const std::vector<std::string>& names,
                const PagesToTake& pages, const OptionsToWrite& options, bool keepGoing, PlanReport& report);

}  // namespace pcxhost

#endif  // PCXHOST_PLAN_H
