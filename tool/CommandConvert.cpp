// convert, split and merge: pages into files of their own or into one file
// of many pages.
#include <algorithm>
#include <cctype>
#include <set>
#include <string>
#include <vector>

#include "Commands.h"
#include "Inputs.h"
#include "ResultCodes.h"
#include "Utf8Path.h"
#include "WorkerPool.h"

namespace pcxtool {

using namespace pcxhost;
namespace fs = std::filesystem;

namespace {

// Every page of pages into files of a single-page format: one per page, named
// by the pattern (or numbered before the extension).
void writeEachPage(Tool& tool, const std::vector<InputPage>& pages, const std::string& pattern,
                   FileFormat format, const OutputOptions& options, int64_t jobs) {
    std::set<fs::path> names;
    for (size_t i = 0; i < pages.size(); ++i)
        names.insert(pageFileName(pattern, int32_t(i + 1), int32_t(pages.size())));
    if (names.size() != pages.size())
        throw UsageError("the pattern '" + pattern + "' gives every page the same name");
    forEachOnThreads(pages.size(), jobs, [&](size_t i) {
        try {
            writePages(tool.inputs(), {pages[i]},
                       pageFileName(pattern, int32_t(i + 1), int32_t(pages.size())), format, options);
        } catch (const HostError& error) {
            tool.reporter().error(describeError(error));
        }
    });
}

// The one page a single-page output takes: the only one selected, or page 1
// of what was not narrowed down, with a note that more pages were left.
std::vector<InputPage> firstPage(Tool& tool, const std::vector<InputPage>& pages, bool named,
                                 const std::string& outName) {
    if (pages.size() <= 1) return pages;
    if (named)
        throw UsageError("'" + outName + "' holds one page and " + std::to_string(pages.size()) +
                         " were asked for; a %d in the name, or --all, writes one file per page");
    tool.reporter().note("wrote page 1 of " + std::to_string(pages.size()) + " into '" + outName +
                         "'; a %d in the name, or --all, writes every page");
    return {pages.front()};
}

}  // namespace

int commandConvert(Tool& tool, const Arguments& args) {
    std::vector<std::string> positional = args.positional();
    if (positional.size() < 2) throw UsageError("convert needs IN and OUT");
    const std::string outName = positional.back();
    positional.pop_back();
    const OutputOptions options = outputOptions(args);
    const bool all = args.has("all");
    bool named = false;
    const PageSelection selection = pageSelection(args, &named);
    const int64_t jobs = args.number("jobs", 1, 256).value_or(1);
    const fs::path out = pathFromUtf8(outName);

    if (outName == "-") {
        // Standard output: the format from --format.
        if (!args.has("format")) throw UsageError("writing to standard output (-) needs --format EXT");
        const FileFormat format = outputFormat(*args.value("format"));
        std::vector<InputPage> pages = tool.inputs().pagesOf(positional, selection);
        if (!isMultiPageFormat(format)) pages = firstPage(tool, pages, named || all, "-");
        const fs::path temp = temporaryName("." + formatName(format));
        struct Remover {
            fs::path file;
            ~Remover() {
                std::error_code ignored;
                fs::remove(file, ignored);
            }
        } remover{temp};
        writePages(tool.inputs(), pages, temp, format, options);
        copyToStdout(temp);
        return 0;
    }

    const bool folder = (!outName.empty() && (outName.back() == '/' || outName.back() == '\\')) ||
                        fs::is_directory(out) || args.has("format");
    if (!folder) {
        const FileFormat format = outputFormat(out);
        if (isMultiPageFormat(format)) {
            // Every page (or the pages named) of every input, in one file.
            writePages(tool.inputs(), tool.inputs().pagesOf(positional, selection), out, format, options);
            return 0;
        }
        if (positional.size() > 1)
            throw UsageError(
                "with several inputs, OUT must be a folder or a file of many pages (.dcx, .tiff, .gif, "
                ".pdf)");
        std::vector<InputPage> pages = tool.inputs().pagesOf(positional, selection);
        if (all || outName.find('%') != std::string::npos) {
            writeEachPage(tool, pages, outName, format, options, jobs);
        } else {
            writePages(tool.inputs(), firstPage(tool, pages, named, outName), out, format, options);
        }
        return tool.status();
    }

    // A folder: each input becomes OUT/NAME.EXT, on as many threads as asked.
    const std::optional<std::string> ext = args.value("format");
    if (ext) outputFormat(*ext);
    std::error_code made;
    fs::create_directories(out, made);
    if (!fs::is_directory(out)) throw UsageError("cannot make the folder '" + outName + "'");
    tool.reporter().startProgress(positional.size());
    forEachOnThreads(positional.size(), jobs, [&](size_t i) {
        const std::string& name = positional[i];
        try {
            const fs::path input = tool.inputs().open(name);
            const bool pcx = isPcxFormat(tool.inputs().formatOf(input));
            std::string extension = ext ? *ext : pcx ? "png" : "pcx";
            std::transform(extension.begin(), extension.end(), extension.begin(),
                           [](unsigned char c) { return char(std::tolower(c)); });
            const FileFormat format = outputFormat(extension);
            const fs::path target = out / pathFromUtf8(pathFromUtf8(name).stem().string() + "." + extension);
            if (isMultiPageFormat(format)) {
                writePages(tool.inputs(), tool.inputs().pagesOf(input, selection), target, format, options);
            } else if (all) {
                writeEachPage(tool, tool.inputs().pagesOf(input, selection), target.string(), format, options,
                              1);
            } else {
                std::vector<InputPage> pages =
                    tool.inputs().pagesOf(input, named ? selection : PageSelection::single(1));
                writePages(tool.inputs(), firstPage(tool, pages, named, target.string()), target, format,
                           options);
            }
        } catch (const HostError& error) {
            tool.reporter().error(describeError(error));
        } catch (const UsageError& error) {
            tool.reporter().error(name + ": " + error.what());
        } catch (const std::exception& error) {
            tool.reporter().error(name + ": " + error.what());
        }
        tool.reporter().stepProgress(pathFromUtf8(name).filename().string());
    });
    tool.reporter().endProgress();
    return tool.status();
}

int commandSplit(Tool& tool, const Arguments& args) {
    const std::vector<std::string>& positional = args.positional();
    if (positional.size() != 2) throw UsageError("split needs DCX and PATTERN");
    const std::string pattern = positional[1];
    const FileFormat format = outputFormat(pageFileName(pattern, 1, 1));
    if (isMultiPageFormat(format) && format != FileFormat::Dcx)
        throw UsageError("split writes one file per page; '" + pattern + "' names a format of many pages");
    std::vector<InputPage> pages =
        tool.inputs().pagesOf(std::vector<std::string>{positional[0]}, pageSelection(args));
    writeEachPage(tool, pages, pattern, format, outputOptions(args), 1);
    return tool.status();
}

int commandMerge(Tool& tool, const Arguments& args) {
    const std::vector<std::string>& positional = args.positional();
    if (positional.size() < 2) throw UsageError("merge needs OUT and at least one IN");
    const fs::path target = pathFromUtf8(positional.front());
    const FileFormat format = outputFormat(target);
    if (!isMultiPageFormat(format))
        throw UsageError("merge writes a file of many pages: OUT must end in .dcx, .tiff, .gif or .pdf");
    std::vector<InputPage> pages = tool.inputs().pagesOf(
        std::vector<std::string>(positional.begin() + 1, positional.end()), pageSelection(args));
    if (format == FileFormat::Dcx && pages.size() > 1023)
        throw UsageError("a DCX file holds at most 1023 pages");
    writePages(tool.inputs(), pages, target, format, outputOptions(args));
    return 0;
}

}  // namespace pcxtool
