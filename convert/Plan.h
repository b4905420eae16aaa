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

#include "Host.h"
#include "Inputs.h"
#include "Outputs.h"
#include "ResultCodes.h"

namespace pcxhost {

// A page that went into a file a conversion wrote.
struct WrittenPage {
    std::string source;      // the input's name as given
    int32_t page = 1;        // its page number in the input, from 1
    std::string damage;      // empty, or what its load found wrong, in the words pcxtool warns with
    int32_t damagedRow = 0;  // the row (from 1) in which the page's data ends; 0 when not so damaged
};

// A file a conversion wrote, told once it is complete under its name.
struct WrittenFile {
    std::filesystem::path path;  // as the output names it
    uint64_t bytes = 0;
    std::string sha256;  // 64 lowercase hexadecimal digits
    std::vector<WrittenPage> pages;
};

// What a failure was about: an input (page 0) or one of its pages.
struct FailedAt {
    std::string source;  // the input's name as given; empty when it was the output's
    int32_t page = 0;
};

// What a conversion tells as it goes; called from every thread it works on.
class PlanReport {
   public:
    virtual ~PlanReport() = default;
    // A failure the run reports and goes past (a file of a batch, or an input
    // or page left out with keepGoing): its code and its message, which
    // names the file and page as describeError does, and where it was.
    virtual void failed(ResultCode code, const std::string& message, const FailedAt& at) = 0;
    // Whether written() is to be told of each file: only then are the files
    // read back for their SHA-256 and their pages' damage kept.
    virtual bool recordsWritten() const { return false; }
    // A file the run wrote, once it is complete under its name (files into
    // standard output are not told).
    virtual void written(const WrittenFile& file) { (void)file; }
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

// The host options whose damage reports are also kept for the file being
// written on the thread of the load, so that the record of a file names the
// damage of its pages; the options' own onDamage is called after. Every host
// a conversion with recordsWritten() runs on takes its options through this.
HostOptions recordingDamage(HostOptions options);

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
    // Resuming: the pages a run before wrote. A file whose every page is done
    // is not written again, and the run notes how many pages it skipped; a
    // file of many pages with one page not done is written whole. Not asked
    // of standard output.
    std::function<bool(const InputPage&)> done;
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
