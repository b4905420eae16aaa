// convert, split and merge: pages into files of their own or into one file
// of many pages.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <exception>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Commands.h"
#include "DisplayName.h"
#include "Inputs.h"
#include "ResultCodes.h"
#include "TempFile.h"
#include "Utf8Path.h"
#include "WorkerPool.h"

namespace pcxtool {

using namespace pcxhost;
namespace fs = std::filesystem;

namespace {

// Every page of pages into files of a single-page format: one per page, named
// by the pattern (or numbered before the extension). With progress, the pages
// are the batch that the progress line and the summary count; the pages that
// failed are counted either way.
size_t writeEachPage(Tool& tool, const std::vector<InputPage>& pages, const std::string& pattern,
                     FileFormat format, const OutputOptions& options, int64_t jobs, bool progress) {
    std::set<fs::path> names;
    for (size_t i = 0; i < pages.size(); ++i)
        names.insert(pageFileName(pattern, int32_t(i + 1), int32_t(pages.size())));
    if (names.size() != pages.size())
        throw UsageError("the pattern " + displayName(pattern, NameQuotes::Always) +
                         " gives every page the same name");
    if (progress) {
        tool.reporter().startProgress(pages.size());
        if (pages.size() == 1) tool.reporter().watchRows(pages.front().file.string());
    }
    std::atomic<size_t> failed{0};
    forEachOnThreads(pages.size(), jobs, [&](size_t i) {
        const fs::path target = pageFileName(pattern, int32_t(i + 1), int32_t(pages.size()));
        bool converted = false;
        try {
            writePages(tool.inputs(), {pages[i]}, target, format, options);
            converted = true;
        } catch (const HostError& error) {
            tool.reporter().error(describeError(error));
            ++failed;
        }
        if (progress) tool.reporter().stepProgress(target.filename().string(), converted);
    });
    if (progress) tool.reporter().endProgress();
    return failed;
}

// The one page a single-page output takes: the only one selected, or page 1
// of what was not narrowed down, with a note that more pages were left.
std::vector<InputPage> firstPage(Tool& tool, const std::vector<InputPage>& pages, bool named,
                                 const std::string& outName) {
    if (pages.size() <= 1) return pages;
    if (named)
        throw UsageError(displayName(outName, NameQuotes::Always) + " holds one page and " +
                         std::to_string(pages.size()) +
                         " were asked for; a %d in the name, or --all, writes one file per page");
    tool.reporter().note("wrote page 1 of " + std::to_string(pages.size()) + " into " +
                         displayName(outName, NameQuotes::Always) +
                         "; a %d in the name, or --all, writes every page");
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
        // A file of our own (0600) that the output takes the place of, and so its mode.
        fs::path temp;
        std::unique_ptr<RemovedOnInterrupt> removedOnInterrupt;
        std::string extension = formatName(format);
        extension.insert(extension.begin(), '.');
        std::fclose(createPrivateTemporary("pcxtool", extension, &temp, &removedOnInterrupt));
        struct Remover {
            fs::path file;
            ~Remover() {
                std::error_code ignored;
                fs::remove(file, ignored);
            }
        } remover{temp};
        if (pages.size() == 1) tool.reporter().watchRows(pages.front().file.string());
        writePages(tool.inputs(), pages, temp, format, options);
        tool.reporter().endProgress();
        copyToStdout(temp);
        return 0;
    }

    const bool folder = (!outName.empty() && (outName.back() == '/' || outName.back() == '\\')) ||
                        fs::is_directory(out) || args.has("format");
    if (!folder) {
        const FileFormat format = outputFormat(out);
        if (isMultiPageFormat(format)) {
            // Every page (or the pages named) of every input, in one file.
            if (positional.size() == 1) tool.reporter().watchRows(positional.front());
            writePages(tool.inputs(), tool.inputs().pagesOf(positional, selection), out, format, options);
            tool.reporter().endProgress();
            return 0;
        }
        if (positional.size() > 1)
            throw UsageError(
                "with several inputs, OUT must be a folder or a file of many pages (.dcx, .tiff, .gif, "
                ".pdf)");
        std::vector<InputPage> pages = tool.inputs().pagesOf(positional, selection);
        if (all || outName.find('%') != std::string::npos) {
            writeEachPage(tool, pages, outName, format, options, jobs, true);
        } else {
            pages = firstPage(tool, pages, named, outName);
            if (pages.size() == 1) tool.reporter().watchRows(positional.front());
            writePages(tool.inputs(), pages, out, format, options);
            tool.reporter().endProgress();
        }
        return tool.status();
    }

    // A folder: each input becomes OUT/NAME.EXT, on as many threads as asked.
    const std::optional<std::string> ext = args.value("format");
    if (ext) outputFormat(*ext);
    // What each input becomes, worked out before anything is written; an
    // input that cannot be read keeps its failure for its turn.
    struct FolderTarget {
        fs::path input;
        FileFormat format = FileFormat::Unknown;
        fs::path target;
        std::vector<InputPage> pages;
        std::exception_ptr failure;
    };
    std::vector<FolderTarget> targets(positional.size());
    for (size_t i = 0; i < positional.size(); ++i) {
        const std::string& name = positional[i];
        FolderTarget& t = targets[i];
        try {
            t.input = tool.inputs().open(name);
            const bool pcx = isPcxFormat(tool.inputs().formatOf(t.input));
            std::string extension = ext ? *ext : pcx ? "png" : "pcx";
            std::transform(extension.begin(), extension.end(), extension.begin(),
                           [](unsigned char c) { return char(std::tolower(c)); });
            t.format = outputFormat(extension);
            t.target = out / pathFromUtf8(pathFromUtf8(name).stem().string() + "." + extension);
            t.pages = tool.inputs().pagesOf(
                t.input, isMultiPageFormat(t.format) || all || named ? selection : PageSelection::single(1));
        } catch (...) {
            t.failure = std::current_exception();
        }
    }
    // Two inputs of one name would write one file twice, the second over the
    // first: refuse before anything is written.
    std::map<std::string, size_t> writers;
    for (size_t i = 0; i < targets.size(); ++i) {
        const FolderTarget& t = targets[i];
        if (t.failure) continue;  // it writes nothing
        std::vector<fs::path> names = {t.target};
        if (all && !isMultiPageFormat(t.format)) {
            names.clear();
            const int32_t count = int32_t(t.pages.size());
            for (int32_t p = 1; p <= count; ++p) names.push_back(pageFileName(t.target.string(), p, count));
        }
        for (const fs::path& name : names) {
            std::string key = name.lexically_normal().string();
#ifdef _WIN32
            std::transform(key.begin(), key.end(), key.begin(),
                           [](unsigned char c) { return char(std::tolower(c)); });
#endif
            auto [previous, fresh] = writers.emplace(key, i);
            if (!fresh)
                throw HostError(HOST_BAD_REQUEST, {}, 0,
                                displayName(positional[previous->second], NameQuotes::Always) + " and " +
                                    displayName(positional[i], NameQuotes::Always) +
                                    " would both be written to " + displayName(name, NameQuotes::Always) +
                                    "; nothing was written. Convert them into different folders.");
        }
    }
    std::error_code made;
    fs::create_directories(out, made);
    if (!fs::is_directory(out))
        throw UsageError("cannot make the folder " + displayName(outName, NameQuotes::Always));
    // The inputs are the batch: an input whose pages went to files of their
    // own counts as converted when every one of them was written.
    tool.reporter().startProgress(positional.size());
    if (positional.size() == 1) tool.reporter().watchRows(positional.front());
    forEachOnThreads(positional.size(), jobs, [&](size_t i) {
        const std::string& name = positional[i];
        const FolderTarget& t = targets[i];
        bool converted = false;
        try {
            if (t.failure) std::rethrow_exception(t.failure);
            if (isMultiPageFormat(t.format)) {
                writePages(tool.inputs(), t.pages, t.target, t.format, options);
                converted = true;
            } else if (all) {
                converted = writeEachPage(tool, t.pages, t.target.string(), t.format, options, 1, false) == 0;
            } else {
                writePages(tool.inputs(), firstPage(tool, t.pages, named, t.target.string()), t.target,
                           t.format, options);
                converted = true;
            }
        } catch (const HostError& error) {
            tool.reporter().error(describeError(error));
        } catch (const UsageError& error) {
            tool.reporter().error(displayName(name) + ": " + error.what());
        } catch (const std::exception& error) {
            tool.reporter().error(displayName(name) + ": " + error.what());
        }
        tool.reporter().stepProgress(pathFromUtf8(name).filename().string(), converted);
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
        throw UsageError("split writes one file per page; " + displayName(pattern, NameQuotes::Always) +
                         " names a format of many pages");
    std::vector<InputPage> pages =
        tool.inputs().pagesOf(std::vector<std::string>{positional[0]}, pageSelection(args));
    writeEachPage(tool, pages, pattern, format, outputOptions(args), 1, true);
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
