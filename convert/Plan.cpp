// The plan of convert, split and merge: pages into files of their own or
// into one file of many pages.
#include "Plan.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "DisplayName.h"
#include "Executor.h"
#include "ResultCodes.h"
#include "Sha256.h"
#include "TempFile.h"
#include "Utf8Path.h"

namespace pcxhost {

namespace fs = std::filesystem;

namespace {

// The damage the loads on this thread found while a file it writes is
// recorded (see recordingDamage), or null.
thread_local std::vector<PageDamage>* damageSeen = nullptr;

// Keeps the damage found on this thread while it lives.
class DamageWatch {
   public:
    explicit DamageWatch(std::vector<PageDamage>& seen) : before_(damageSeen) { damageSeen = &seen; }
    ~DamageWatch() { damageSeen = before_; }
    DamageWatch(const DamageWatch&) = delete;
    DamageWatch& operator=(const DamageWatch&) = delete;

   private:
    std::vector<PageDamage>* before_;
};

// The record of a page written: its damage, in the words pcxtool warns with
// less the file and page, which the record names on its own.
WrittenPage writtenPage(const InputPage& page, const std::vector<PageDamage>& seen) {
    WrittenPage written{page.source, page.page, {}, 0};
    for (const PageDamage& damage : seen) {
        // A file of one page may have its damage told as page 0 or 1.
        if (damage.file != page.file || (damage.page != page.page && !(damage.page == 0 && page.page == 1)))
            continue;
        if (!written.damage.empty()) written.damage += ' ';
        written.damage += describeDamage(PageDamage{damage.kind, {}, 0, damage.row, damage.height});
        if (damage.kind == PageDamage::DataRunsOut) written.damagedRow = damage.row;
    }
    return written;
}

// writePages, telling report of the file once it is complete under its name
// when it keeps a record: its size, its SHA-256 read back from it, and the
// pages in it (a page onPage was told could not be read is left out).
void writeRecorded(Inputs& inputs, PlanReport& report, const std::vector<InputPage>& pages,
                   const fs::path& target, FileFormat format, const OutputOptions& options,
                   const PageOutcome& onPage = {}) {
    if (!report.recordsWritten()) {
        writePages(inputs, pages, target, format, options, onPage);
        return;
    }
    std::vector<PageDamage> seen;
    std::vector<bool> leftOut(pages.size(), false);
    {
        DamageWatch watch(seen);
        PageOutcome tracked;
        if (onPage)
            tracked = [&](size_t i, const HostError* unreadable) {
                if (unreadable != nullptr) leftOut[i] = true;
                onPage(i, unreadable);
            };
        writePages(inputs, pages, target, format, options, tracked);
    }
    WrittenFile file;
    file.path = target;
    const FileDigest digest = digestFile(target);
    file.bytes = digest.bytes;
    file.sha256 = digest.sha256;
    for (size_t i = 0; i < pages.size(); ++i)
        if (!leftOut[i]) file.pages.push_back(writtenPage(pages[i], seen));
    report.written(file);
}

// Whether every page was done before (never for no page).
bool allDone(const ConvertRequest& request, const std::vector<InputPage>& pages) {
    return request.done && !pages.empty() &&
           std::all_of(pages.begin(), pages.end(), [&](const InputPage& page) { return request.done(page); });
}

// Leaves out the pages done before, and their names; returns how many.
size_t leaveOutDone(const ConvertRequest& request, std::vector<InputPage>& pages,
                    std::vector<fs::path>& names) {
    if (!request.done) return 0;
    size_t kept = 0;
    for (size_t i = 0; i < pages.size(); ++i) {
        if (request.done(pages[i])) continue;
        if (kept != i) {  // never moved onto itself, which would leave it empty
            pages[kept] = std::move(pages[i]);
            names[kept] = std::move(names[i]);
        }
        ++kept;
    }
    const size_t left = pages.size() - kept;
    pages.resize(kept);
    names.resize(kept);
    return left;
}

void noteSkipped(PlanReport& report, size_t skipped) {
    if (skipped > 0)
        report.note("skipped " + std::to_string(skipped) + (skipped == 1 ? " page" : " pages") +
                    " done before");
}

// Where a failure of a load or a write of the input's pages was: the page
// the error names, or the input as a whole.
FailedAt failedAt(const std::string& source, const HostError& error) { return {source, error.page()}; }

// What tells two output files apart: the normal form of the name, and on
// Windows its case too.
std::string nameKey(const fs::path& name) {
    std::string key = name.lexically_normal().string();
#ifdef _WIN32
    std::transform(key.begin(), key.end(), key.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
#endif
    return key;
}

// The file of each page: the pattern with the page's own number in its file
// (or numbered before the extension). Two pages of one name (a page taken
// twice, or the same page of two inputs) are refused before anything is
// written.
std::vector<fs::path> pageNames(const std::string& pattern, const std::vector<InputPage>& pages) {
    std::vector<fs::path> names;
    std::map<std::string, size_t> taken;
    for (size_t i = 0; i < pages.size(); ++i) {
        names.push_back(pageFileName(pattern, pages[i].page, pages[i].count));
        taken.emplace(nameKey(names.back()), i);
    }
    if (taken.size() == pages.size()) return names;
    if (pageFileName(pattern, 1, 2) == pageFileName(pattern, 2, 2))
        throw RequestError("the pattern " + displayName(pattern, NameQuotes::Always) +
                           " gives every page the same name");
    std::map<std::string, size_t> seen;
    for (size_t i = 0; i < pages.size(); ++i) {
        auto [previous, fresh] = seen.emplace(nameKey(names[i]), i);
        if (fresh) continue;
        const InputPage& a = pages[previous->second];
        const InputPage& b = pages[i];
        const std::string target = displayName(names[i], NameQuotes::Always);
        if (a.file == b.file && a.page == b.page)
            throw RequestError(
                "page " + std::to_string(a.page) + " of " + displayName(a.file, NameQuotes::Always) +
                " is taken twice and would be written to " + target + " twice; nothing was written");
        throw RequestError("page " + std::to_string(a.page) + " of " +
                           displayName(a.file, NameQuotes::Always) + " and page " + std::to_string(b.page) +
                           " of " + displayName(b.file, NameQuotes::Always) + " would both be written to " +
                           target + "; nothing was written");
    }
    return names;
}

// Every page of pages into a file of its own, named by names. With
// progress, the pages are the batch that the progress line and the summary
// count; the pages that failed are counted either way.
size_t writeEachPage(Inputs& inputs, PlanReport& report, const std::vector<InputPage>& pages,
                     const std::vector<fs::path>& names, FileFormat format, const OutputOptions& options,
                     int64_t jobs, bool progress) {
    if (progress) {
        report.startProgress(pages.size());
        if (pages.size() == 1) report.watchRows(pages.front().file.string());
    }
    std::atomic<size_t> failed{0};
    forEachAtOnce(pages.size(), jobs, [&](size_t i) {
        const fs::path& target = names[i];
        bool converted = false;
        try {
            writeRecorded(inputs, report, {pages[i]}, target, format, options);
            converted = true;
        } catch (const HostError& error) {
            report.failed(error.code(), describeError(error), {pages[i].source, pages[i].page});
            ++failed;
        }
        if (progress) report.stepProgress(target.filename().string(), converted);
    });
    if (progress) report.endProgress();
    return failed;
}

// The one page a single-page output takes: the only one selected, or page 1
// of what was not narrowed down, with a note, given once it is written, that
// more pages were left.
struct OnePage {
    std::vector<InputPage> pages;
    std::string note;
};

OnePage firstPage(const std::vector<InputPage>& pages, bool named, const std::string& outName) {
    if (pages.size() <= 1) return {pages, {}};
    if (named)
        throw RequestError(displayName(outName, NameQuotes::Always) + " holds one page and " +
                           std::to_string(pages.size()) +
                           " were asked for; a %d in the name, or --all, writes one file per page");
    return {{pages.front()},
            "wrote page 1 of " + std::to_string(pages.size()) + " into " +
                displayName(outName, NameQuotes::Always) + "; a %d in the name, or --all, writes every page"};
}

// The pages of the inputs named. With keepGoing an input that cannot be read
// is reported and put in unreadable, and the others are taken.
std::vector<InputPage> pagesToKeep(Inputs& inputs, PlanReport& report, const std::vector<std::string>& names,
                                   const PageSelection& selection, bool keepGoing,
                                   std::vector<std::string>* unreadable) {
    if (!keepGoing) return inputs.pagesOf(names, selection);
    std::vector<InputPage> pages;
    for (const std::string& name : names) {
        try {
            std::vector<InputPage> more = inputs.pagesOf(std::vector<std::string>{name}, selection);
            pages.insert(pages.end(), more.begin(), more.end());
        } catch (const HostError& error) {
            report.failed(error.code(), describeError(error), {name, 0});
            unreadable->push_back(name);
        }
    }
    return pages;
}

// The item a page is on the progress line: its file, and its number when the
// file has more than one.
std::string pageItem(const InputPage& page) {
    std::string item = page.file.filename().string();
    if (page.count > 1) item += " page " + std::to_string(page.page);
    return item;
}

// Pages into one file of many pages. With --keep-going a page that cannot be
// read is named and left out and the others written; the run then counts
// the pages (and the inputs that could not be read) and sums them up.
void writeManyPages(Inputs& inputs, PlanReport& report, const std::vector<InputPage>& pages,
                    const std::vector<std::string>& unreadableInputs, const fs::path& target,
                    FileFormat format, const OutputOptions& options, bool keepGoing) {
    // "-" is standard output.
    auto write = [&](const PageOutcome& onPage) {
        if (target == "-")
            writePagesToStandardOutput(inputs, pages, format, options, onPage);
        else
            writeRecorded(inputs, report, pages, target, format, options, onPage);
    };
    if (!keepGoing) {
        write({});
        return;
    }
    report.startProgress(pages.size() + unreadableInputs.size());
    for (const std::string& name : unreadableInputs)
        report.stepProgress(pathFromUtf8(name).filename().string(), false);
    size_t left = 0;
    try {
        if (pages.empty()) throw HostError(HOST_BAD_REQUEST, target, 0, "there is no page to write.");
        write([&](size_t i, const HostError* unreadable) {
            if (unreadable != nullptr) {
                report.failed(unreadable->code(), describeError(*unreadable),
                              {pages[i].source, pages[i].page});
                ++left;
            }
            report.stepProgress(pageItem(pages[i]), unreadable == nullptr);
        });
    } catch (const HostError& error) {
        // Nothing could be read: the failures are summed up all the same.
        if (left != pages.size()) throw;
        report.failed(error.code(), describeError(error), {});
    }
    report.endProgress();
}

}  // namespace

HostOptions recordingDamage(HostOptions options) {
    options.onDamage = [then = std::move(options.onDamage)](const PageDamage& damage) {
        if (damageSeen != nullptr) damageSeen->push_back(damage);
        if (then) then(damage);
    };
    return options;
}

void convertFiles(Inputs& inputs, const ConvertRequest& request, PlanReport& report) {
    const std::vector<std::string>& positional = request.inputs;
    const std::string& outName = request.output;
    const OutputOptions& options = request.options;
    const bool all = request.all;
    const bool keepGoing = request.keepGoing;
    const bool named = request.pagesNamed;
    const PageSelection& selection = request.pages;
    const int64_t jobs = request.jobs;
    const fs::path out = pathFromUtf8(outName);

    if (outName == "-") {
        // Standard output: the format from --format.
        if (!request.format) throw RequestError("writing to standard output (-) needs --format EXT");
        const FileFormat format = outputFormat(*request.format);
        std::vector<std::string> unreadable;
        std::vector<InputPage> pages =
            pagesToKeep(inputs, report, positional, selection, keepGoing, &unreadable);
        std::string note;
        if (!isMultiPageFormat(format)) {
            OnePage one = firstPage(pages, named || all, "-");
            pages = std::move(one.pages);
            note = std::move(one.note);
        }
        if (pages.size() == 1) report.watchRows(pages.front().file.string());
        writeManyPages(inputs, report, pages, unreadable, "-", format, options,
                       keepGoing && isMultiPageFormat(format));
        report.endProgress();
        if (!note.empty()) report.note(note);
        return;
    }

    const bool folder = (!outName.empty() && (outName.back() == '/' || outName.back() == '\\')) ||
                        fs::is_directory(out) || request.format.has_value();
    if (!folder) {
        const FileFormat format = outputFormat(out);
        // A file of many pages takes every page unless its name numbers them;
        // a one-page format writes a file per page with --all or a pattern.
        const bool eachPage = isMultiPageFormat(format) ? holdsPageNumber(outName)
                                                        : all || outName.find('%') != std::string::npos;
        if (eachPage) {
            std::vector<InputPage> pages = inputs.pagesOf(positional, selection);
            std::vector<fs::path> names = pageNames(outName, pages);
            const size_t skipped = leaveOutDone(request, pages, names);
            if (!pages.empty() || skipped == 0)
                writeEachPage(inputs, report, pages, names, format, options, jobs, true);
            noteSkipped(report, skipped);
            return;
        }
        if (isMultiPageFormat(format)) {
            // Every page (or the pages named) of every input, in one file.
            std::vector<std::string> unreadable;
            const std::vector<InputPage> pages =
                pagesToKeep(inputs, report, positional, selection, keepGoing, &unreadable);
            if (allDone(request, pages)) {
                noteSkipped(report, pages.size());
                return;
            }
            if (positional.size() == 1) report.watchRows(positional.front());
            writeManyPages(inputs, report, pages, unreadable, out, format, options, keepGoing);
            report.endProgress();
            return;
        }
        if (positional.size() > 1)
            throw RequestError("with several inputs, OUT must be a folder or a file of many pages (" +
                               manyPageExtensions() + ")");
        OnePage one = firstPage(inputs.pagesOf(positional, selection), named, outName);
        if (allDone(request, one.pages)) {
            noteSkipped(report, one.pages.size());
            return;
        }
        if (one.pages.size() == 1) report.watchRows(positional.front());
        writeRecorded(inputs, report, one.pages, out, format, options);
        report.endProgress();
        if (!one.note.empty()) report.note(one.note);
        return;
    }

    // A folder: each input becomes OUT/NAME.EXT, on as many threads as asked;
    // the pages of an input of several, each in a file of a one-page format,
    // become OUT/NAME-N.EXT as --all names them.
    const std::optional<std::string>& ext = request.format;
    if (ext) outputFormat(*ext);
    // What each input becomes, worked out before anything is written; an
    // input that cannot be read keeps its failure for its turn.
    struct FolderTarget {
        fs::path input;
        FileFormat format = FileFormat::Unknown;
        fs::path target;
        std::vector<InputPage> pages;
        std::vector<fs::path> pageTargets;  // a file per page, or none
        std::exception_ptr failure;
    };
    std::vector<FolderTarget> targets(positional.size());
    for (size_t i = 0; i < positional.size(); ++i) {
        const std::string& name = positional[i];
        FolderTarget& t = targets[i];
        try {
            t.input = inputs.open(name);
            const bool pcx = isPcxFormat(inputs.formatOf(t.input));
            std::string extension = ext ? *ext : pcx ? "png" : "pcx";
            std::transform(extension.begin(), extension.end(), extension.begin(),
                           [](unsigned char c) { return char(std::tolower(c)); });
            t.format = outputFormat(extension);
            t.target = out / pathFromUtf8(pathFromUtf8(name).stem().string() + "." + extension);
            t.pages = inputs.pagesOf(t.input, selection);
            for (InputPage& page : t.pages) page.source = name;
        } catch (...) {
            t.failure = std::current_exception();
        }
        // Outside the try: a page taken twice is a mistake in the command line.
        if (!t.failure && !isMultiPageFormat(t.format) && (all || t.pages.size() > 1))
            t.pageTargets = pageNames(t.target.string(), t.pages);
    }
    // Two inputs of one name would write one file twice, the second over the
    // first: refuse before anything is written.
    std::map<std::string, size_t> writers;
    for (size_t i = 0; i < targets.size(); ++i) {
        const FolderTarget& t = targets[i];
        if (t.failure) continue;  // it writes nothing
        const std::vector<fs::path> names =
            t.pageTargets.empty() ? std::vector<fs::path>{t.target} : t.pageTargets;
        for (const fs::path& name : names) {
            auto [previous, fresh] = writers.emplace(nameKey(name), i);
            if (!fresh)
                throw HostError(HOST_BAD_REQUEST, {}, 0,
                                displayName(positional[previous->second], NameQuotes::Always) + " and " +
                                    displayName(positional[i], NameQuotes::Always) +
                                    " would both be written to " + displayName(name, NameQuotes::Always) +
                                    "; nothing was written. Convert them into different folders.");
        }
    }
    // Resuming: the pages done before are left out, and an input all of
    // whose pages were done is not in the batch.
    size_t skipped = 0, inputsDone = 0;
    std::vector<bool> inputDone(targets.size(), false);
    if (request.done) {
        for (size_t i = 0; i < targets.size(); ++i) {
            FolderTarget& t = targets[i];
            if (t.failure) continue;
            if (!t.pageTargets.empty()) {
                skipped += leaveOutDone(request, t.pages, t.pageTargets);
                inputDone[i] = t.pages.empty();
            } else if (allDone(request, t.pages)) {
                skipped += t.pages.size();
                inputDone[i] = true;
            }
            if (inputDone[i]) ++inputsDone;
        }
    }
    std::error_code made;
    fs::create_directories(out, made);
    if (!fs::is_directory(out))
        throw RequestError("cannot make the folder " + displayName(outName, NameQuotes::Always));
    // The inputs are the batch: an input counts as converted when every one
    // of its pages was written.
    report.startProgress(positional.size() - inputsDone);
    if (positional.size() == 1) report.watchRows(positional.front());
    forEachAtOnce(positional.size(), jobs, [&](size_t i) {
        if (inputDone[i]) return;
        const std::string& name = positional[i];
        const FolderTarget& t = targets[i];
        bool converted = false;
        try {
            if (t.failure) std::rethrow_exception(t.failure);
            if (!t.pageTargets.empty()) {
                converted =
                    writeEachPage(inputs, report, t.pages, t.pageTargets, t.format, options, 1, false) == 0;
            } else if (keepGoing && isMultiPageFormat(t.format)) {
                size_t left = 0;
                writeRecorded(inputs, report, t.pages, t.target, t.format, options,
                              [&](size_t page, const HostError* unreadable) {
                                  if (unreadable == nullptr) return;
                                  report.failed(unreadable->code(), describeError(*unreadable),
                                                {name, t.pages[page].page});
                                  ++left;
                              });
                converted = left == 0;
            } else {
                writeRecorded(inputs, report, t.pages, t.target, t.format, options);
                converted = true;
            }
        } catch (const HostError& error) {
            report.failed(error.code(), describeError(error), failedAt(name, error));
        } catch (const RequestError& error) {
            report.failed(HOST_BAD_REQUEST, displayName(name) + ": " + error.what(), {name, 0});
        } catch (const std::exception& error) {
            report.failed(HOST_CALLBACK_FAILED, displayName(name) + ": " + error.what(), {name, 0});
        }
        report.stepProgress(pathFromUtf8(name).filename().string(), converted);
    });
    report.endProgress();
    noteSkipped(report, skipped);
}

void splitFile(Inputs& inputs, const std::string& input, const std::string& given,
               const PagesToTake& selection, const OptionsToWrite& options, PlanReport& report) {
    std::string pattern = given;
    // A folder (one that is there, or a name ending in /) takes NAME-N.pcx
    // for the pages of NAME.
    const fs::path folder = pathFromUtf8(pattern);
    const bool intoFolder =
        (!pattern.empty() && (pattern.back() == '/' || pattern.back() == '\\')) || fs::is_directory(folder);
    if (intoFolder) pattern = (folder / pathFromUtf8(pathFromUtf8(input).stem().string() + ".pcx")).string();
    const FileFormat format = outputFormat(pageFileName(pattern, 1, 1));
    std::vector<InputPage> pages = inputs.pagesOf(std::vector<std::string>{input}, selection());
    const std::vector<fs::path> names = pageNames(pattern, pages);
    if (intoFolder) {
        std::error_code made;
        fs::create_directories(folder, made);
        if (!fs::is_directory(folder))
            throw RequestError("cannot make the folder " + displayName(given, NameQuotes::Always));
    }
    writeEachPage(inputs, report, pages, names, format, options(), 1, true);
}

void mergeFiles(Inputs& inputs, const std::string& output, const std::vector<std::string>& names,
                const PagesToTake& selection, const OptionsToWrite& options, bool keepGoing,
                PlanReport& report) {
    const fs::path target = pathFromUtf8(output);
    const FileFormat format = outputFormat(target);
    if (!isMultiPageFormat(format))
        throw RequestError("merge writes a file of many pages: OUT must end in " +
                           manyPageExtensions(", ", " or "));
    std::vector<std::string> unreadable;
    std::vector<InputPage> pages = pagesToKeep(inputs, report, names, selection(), keepGoing, &unreadable);
    if (format == FileFormat::Dcx && pages.size() > size_t(MAX_DCX_PAGES))
        throw RequestError("a DCX file holds at most " + std::to_string(MAX_DCX_PAGES) + " pages");
    writeManyPages(inputs, report, pages, unreadable, target, format, options(), keepGoing);
}

}  // namespace pcxhost
