// convert, split and merge: the command line of a conversion, whose plan
// (convert/Plan.h) decides the pages and the files; its failures, notes and
// progress go to the reporter.
#include <filesystem>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Batch.h"
#include "Commands.h"
#include "Executor.h"
#include "Plan.h"
#include "TempFile.h"
#include "Utf8Path.h"

namespace pcxtool {

using namespace pcxhost;
namespace fs = std::filesystem;

namespace {

// Passes what the plan reports on to the Reporter, and failures also to the manifest when the run
// has one; written files go to the manifest alone. It owns neither, so both must outlive it: each
// command declares its manifest before its report, and locals are destroyed in reverse order.
class ReportedPlan : public PlanReport {
   public:
    ReportedPlan(Reporter& reporter, Manifest* manifest = nullptr)
        : reporter_(reporter), manifest_(manifest) {}
    void failed(ResultCode code, const std::string& message, const FailedAt& at) override {
        reporter_.error(message);
        if (manifest_ != nullptr) manifest_->failed(code, message, at);
    }
    void note(const std::string& message) override { reporter_.note(message); }
    void startProgress(size_t total) override { reporter_.startProgress(total); }
    void stepProgress(const std::string& item, bool succeeded) override {
        reporter_.stepProgress(item, succeeded);
    }
    void endProgress() override { reporter_.endProgress(); }
    void watchRows(const std::string& item) override { reporter_.watchRows(item); }
    // written() uses manifest_ unchecked, so it may be called only where this returns true.
    bool recordsWritten() const override { return manifest_ != nullptr; }
    void written(const WrittenFile& file) override { manifest_->written(file); }

   private:
    Reporter& reporter_;
    Manifest* manifest_;
};

// --manifest FILE, opened for the run (after the command line is checked).
std::unique_ptr<Manifest> manifestOption(const Arguments& args, const std::string& output) {
    const std::optional<std::string> name = args.value("manifest");
    if (!name) return nullptr;
    // Tested before the Manifest is constructed, so a refused command line never gets as far as
    // opening the file.
    if (output == "-")
        throw UsageError("--manifest records the files written; OUT cannot be standard output");
    return std::make_unique<Manifest>(*name);
}

// The run-ending failure in the manifest too, with the input it names (of
// the inputs, the one whose file it is).
template <typename F>
void recordingFailure(Manifest* manifest, const std::vector<std::string>& inputs, F&& run) {
    try {
        run();
    } catch (const HostError& error) {
        // With no manifest there is nothing to record, and the error goes on to the caller
        // unchanged.
        if (manifest == nullptr) throw;
        FailedAt at{{}, error.page()};
        // A single input needs no comparison: it is recorded as the source whatever file the error
        // names, or if it names none.
        if (inputs.size() == 1) at.source = inputs.front();
        // Paths are compared, but the name is recorded as it was given. The first match wins,
        // since source is then no longer empty: for a.pcx and b.dcx with an error in b.dcx, source
        // becomes "b.dcx". Without a match it stays empty.
        for (const std::string& input : inputs)
            if (at.source.empty() && pathFromUtf8(input) == error.file()) at.source = input;
        // Recorded first and then rethrown, so the manifest has its line and the caller still sees
        // the same error.
        manifest->failed(error.code(), describeError(error), at);
        throw;
    }
}

}  // namespace

int commandConvert(Tool& tool, const Arguments& args) {
    ConvertRequest request;
    const std::vector<std::string>& positional = args.positional();
    // With --files-from one name is enough: it is then OUT, and the inputs come from the list.
    if (positional.empty() || (positional.size() < 2 && !args.has("files-from")))
        throw UsageError("convert needs IN and OUT");
    request.output = positional.back();
    // OUT is the last name and the inputs are all those before it; a lone name gives an empty
    // range here.
    request.inputs.assign(positional.begin(), positional.end() - 1);
    request.options = outputOptions(args);
    request.all = args.has("all");
    request.keepGoing = args.has("keep-going");
    request.pages = pageSelection(args, &request.pagesNamed);
    request.jobs = args.number("jobs", 1, Executor::MAX_THREADS).value_or(1);
    request.format = args.value("format");
    // This check also lets the --resume branch below dereference the value of --manifest without
    // testing it.
    if (args.has("resume") && !args.has("manifest")) throw UsageError("--resume needs --manifest FILE");
    // The names of the list after those of the command line.
    std::vector<std::string> listed = listedInputs(args);
    if (request.inputs.empty()) {
        request.inputs = std::move(listed);
    } else {
        request.inputs.insert(request.inputs.end(), std::make_move_iterator(listed.begin()),
                              std::make_move_iterator(listed.end()));
    }
    // Only a lone OUT whose list turned out empty gets here, as two names already give one input.
    if (request.inputs.empty())
        throw UsageError("convert needs IN and OUT: the list of --files-from names none");
    std::unique_ptr<DoneBefore> done;
    if (args.has("resume")) {
        // Read before this run appends to it.
        done = std::make_unique<DoneBefore>(*args.value("manifest"));
        // The lambda holds a reference to the local done, which lives until convertFiles has
        // returned.
        request.done = [&done](const InputPage& page) { return (*done)(page); };
    }
    std::unique_ptr<Manifest> manifest = manifestOption(args, request.output);
    if (done) {
        // Leftovers are looked for where this run will write: in OUT itself if it ends in a slash,
        // exists as a folder or comes with --format, else in the folder around it, so out/all.tiff
        // leads to out. OUT cannot be "-" here, because --resume needs a manifest and
        // manifestOption refuses that pair.
        const fs::path out = pathFromUtf8(request.output);
        const bool folder = request.output.back() == '/' || request.output.back() == '\\' ||
                            fs::is_directory(out) || request.format.has_value();
        if (const size_t left = removeLeftTemporaries(folder ? out : out.parent_path()))
            tool.reporter().note("removed " + std::to_string(left) +
                                 (left == 1 ? " temporary file" : " temporary files") +
                                 " that a stopped run left");
    }
    // --jobs caps every thread of the run, those inside each file's writing among them.
    if (args.has("jobs")) Executor::shared().setThreads(int(request.jobs));
    ReportedPlan report(tool.reporter(), manifest.get());
    // Failures of single pages reach the manifest through report; an error that ends the whole run
    // arrives here as an exception and is recorded on its way out.
    recordingFailure(manifest.get(), request.inputs, [&] { convertFiles(tool.inputs(), request, report); });
    return tool.status();
}

int commandSplit(Tool& tool, const Arguments& args) {
    const std::vector<std::string>& positional = args.positional();
    if (positional.size() != 2) throw UsageError("split needs IN and PATTERN");
    std::unique_ptr<Manifest> manifest = manifestOption(args, positional[1]);
    ReportedPlan report(tool.reporter(), manifest.get());
    // The selection and the output options are handed over as functions, so they are read when
    // splitFile calls them, inside the recording, and not before the manifest is opened.
    recordingFailure(manifest.get(), {positional[0]}, [&] {
        splitFile(
            tool.inputs(), positional[0], positional[1], [&] { return pageSelection(args); },
            [&] { return outputOptions(args); }, report);
    });
    return tool.status();
}

int commandMerge(Tool& tool, const Arguments& args) {
    const std::vector<std::string>& positional = args.positional();
    if (positional.empty() || (positional.size() < 2 && !args.has("files-from")))
        throw UsageError("merge needs OUT and at least one IN");
    // OUT comes first here, where convert has it last. The check above makes sure that there is a
    // first name to step over.
    std::vector<std::string> inputs(positional.begin() + 1, positional.end());
    std::vector<std::string> listed = listedInputs(args);
    inputs.insert(inputs.end(), std::make_move_iterator(listed.begin()),
                  std::make_move_iterator(listed.end()));
    // Reached when the command line holds OUT alone and the list adds nothing.
    if (inputs.empty())
        throw UsageError("merge needs OUT and at least one IN: the list of --files-from names none");
    std::unique_ptr<Manifest> manifest = manifestOption(args, positional.front());
    ReportedPlan report(tool.reporter(), manifest.get());
    recordingFailure(manifest.get(), inputs, [&] {
        mergeFiles(
            tool.inputs(), positional.front(), inputs, [&] { return pageSelection(args); },
            [&] { return outputOptions(args); }, args.has("keep-going"), report);
    });
    return tool.status();
}

}  // namespace pcxtool
