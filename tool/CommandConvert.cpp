// convert, split and merge: the command line of a conversion, whose plan
// (convert/Plan.h) decides the pages and the files; its failures, notes and
// progress go to the reporter.
#include <string>
#include <vector>

#include "Commands.h"
#include "Executor.h"
#include "Plan.h"

namespace pcxtool {

using namespace pcxhost;

namespace {

class ReportedPlan : public PlanReport {
   public:
    explicit ReportedPlan(Reporter& reporter) : reporter_(reporter) {}
    void failed(ResultCode, const std::string& message, const FailedAt&) override {
        reporter_.error(message);
    }
    void note(const std::string& message) override { reporter_.note(message); }
    void startProgress(size_t total) override { reporter_.startProgress(total); }
    void stepProgress(const std::string& item, bool succeeded) override {
        reporter_.stepProgress(item, succeeded);
    }
    void endProgress() override { reporter_.endProgress(); }
    void watchRows(const std::string& item) override { reporter_.watchRows(item); }

   private:
    Reporter& reporter_;
};

}  // namespace

int commandConvert(Tool& tool, const Arguments& args) {
    ConvertRequest request;
    request.inputs = args.positional();
    if (request.inputs.size() < 2) throw UsageError("convert needs IN and OUT");
    request.output = request.inputs.back();
    request.inputs.pop_back();
    request.options = outputOptions(args);
    request.all = args.has("all");
    request.keepGoing = args.has("keep-going");
    request.pages = pageSelection(args, &request.pagesNamed);
    request.jobs = args.number("jobs", 1, Executor::MAX_THREADS).value_or(1);
    // --jobs caps every thread of the run, those inside each file's writing among them.
    if (args.has("jobs")) Executor::shared().setThreads(int(request.jobs));
    request.format = args.value("format");
    ReportedPlan report(tool.reporter());
    convertFiles(tool.inputs(), request, report);
    return tool.status();
}

int commandSplit(Tool& tool, const Arguments& args) {
    const std::vector<std::string>& positional = args.positional();
    if (positional.size() != 2) throw UsageError("split needs IN and PATTERN");
    ReportedPlan report(tool.reporter());
    splitFile(
        tool.inputs(), positional[0], positional[1], [&] { return pageSelection(args); },
        [&] { return outputOptions(args); }, report);
    return tool.status();
}

int commandMerge(Tool& tool, const Arguments& args) {
    const std::vector<std::string>& positional = args.positional();
    if (positional.size() < 2) throw UsageError("merge needs OUT and at least one IN");
    ReportedPlan report(tool.reporter());
    mergeFiles(
        tool.inputs(), positional.front(), std::vector<std::string>(positional.begin() + 1, positional.end()),
        [&] { return pageSelection(args); }, [&] { return outputOptions(args); }, args.has("keep-going"),
        report);
    return tool.status();
}

}  // namespace pcxtool
