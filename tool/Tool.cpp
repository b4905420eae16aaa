#include "Tool.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "Arguments.h"
#include "Charts.h"
#include "FilterLibrary.h"
#include "Help.h"
#include "Host.h"
#include "ImageFiles.h"
#include "PageFiles.h"
#include "Pages.h"
#include "PcxDetails.h"
#include "ResultCodes.h"
#include "Sheet.h"
#include "TempFile.h"
#include "Text.h"
#include "Utf8Path.h"

namespace pcxtool {

using namespace pcxhost;
namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------------------
// Messages on standard error, and the progress line of long runs.

class Reporter {
   public:
    void error(const std::string& message) {
        std::lock_guard<std::mutex> guard(lock_);
        clearProgress();
        std::fprintf(stderr, "pcxtool: %s\n", message.c_str());
        std::fflush(stderr);
        failed_ = true;
    }
    void note(const std::string& message) {
        std::lock_guard<std::mutex> guard(lock_);
        clearProgress();
        std::fprintf(stderr, "pcxtool: %s\n", message.c_str());
    }
    // A progress line, rewritten in place; only on a terminal.
    void startProgress(size_t total) {
        progressTotal_ = total;
        progressDone_ = 0;
        progress_ = total > 1 && platform::stderrIsTerminal();
    }
    void stepProgress(const std::string& item) {
        std::lock_guard<std::mutex> guard(lock_);
        ++progressDone_;
        if (!progress_) return;
        std::fprintf(stderr, "\rpcxtool: %zu of %zu done (%s)\x1b[K", progressDone_, progressTotal_,
                     item.c_str());
        std::fflush(stderr);
        shown_ = true;
    }
    void endProgress() {
        std::lock_guard<std::mutex> guard(lock_);
        clearProgress();
        progress_ = false;
    }
    bool failed() const { return failed_; }

   private:
    void clearProgress() {
        if (!shown_) return;
        std::fprintf(stderr, "\r\x1b[K");
        shown_ = false;
    }
    std::mutex lock_;
    bool failed_ = false;
    bool progress_ = false;
    bool shown_ = false;
    size_t progressTotal_ = 0, progressDone_ = 0;
};

// ---------------------------------------------------------------------------
// The tool: the host, the inputs of a command, and its messages.

bool hasDcxMagic(const fs::path& file) {
    std::FILE* f = openPath(file, "rb");
    if (f == nullptr) return false;
    unsigned char magic[4] = {};
    size_t got = std::fread(magic, 1, 4, f);
    std::fclose(f);
    return got == 4 && magic[0] == 0xB1 && magic[1] == 0x68 && magic[2] == 0xDE && magic[3] == 0x3A;
}

// A page of a rebuilt file: page `page` of an existing file, or a picture.
struct PageSource {
    const fs::path* file;
    const Picture* picture;
    int32_t page = 0;
};

class Tool {
   public:
    Tool(std::unique_ptr<FilterLibrary> filter, HostOptions options)
        : filter_(std::move(filter)), host_(*filter_, options), inputs_(host_) {}

    const PcxHost& host() const { return host_; }
    Reporter& reporter() { return reporter_; }
    Inputs& inputs() { return inputs_; }

    // The pages of the inputs named on the command line, in order.
    std::vector<InputPage> pagesOf(const std::vector<std::string>& names, const PageSelection& selection) {
        std::vector<InputPage> pages;
        for (const std::string& name : names) {
            std::vector<InputPage> more = inputs_.pagesOf(inputs_.open(name), selection);
            pages.insert(pages.end(), more.begin(), more.end());
        }
        return pages;
    }

    // True when a page other than those given is at 8 bits. Deleting or
    // replacing a page leaves its bytes in the file, unlisted; the filter
    // finds an 8-bit page's palette at the end of the bytes up to the next
    // listed page, so a page that came before the removed bytes would lose
    // its palette. Such files are rewritten from the pages they keep.
    bool holdsEightBitPages(const fs::path& file, const std::set<int32_t>& removed) const {
        for (const PageInfo& page : host_.describeAll(file))
            if (removed.count(page.pageNumber) == 0 && page.bitsPerPixel == 8) return true;
        return false;
    }

    // Writes the pages into a new file that then takes the target's place.
    void rebuild(const fs::path& target, const std::vector<PageSource>& sources, SaveOptions options) const {
        const bool dcx = hasDcxMagic(target);
        TempFile temp(target);
        intoTemp(temp, [&](const fs::path& path) {
            bool first = true;
            for (const PageSource& source : sources) {
                Picture loaded;
                if (source.picture == nullptr) loaded = host_.loadPicture(*source.file, source.page);
                const Picture& picture = source.picture != nullptr ? *source.picture : loaded;
                SaveOptions page = options;
                if (source.picture == nullptr) page.depth = 0;  // kept pages keep their depth
                page.placement = !first ? Placement::Append : dcx ? Placement::NewDcx : Placement::NewPcx;
                host_.savePage(path, picture, page);
                first = false;
            }
        });
    }

    // Runs f on the temporary file, names the target in its errors, and puts
    // the file in place when f succeeded.
    template <typename F>
    static void intoTemp(TempFile& temp, F&& f) {
        try {
            try {
                f(temp.path());
            } catch (const PictureError& error) {
                throw HostError(error);
            }
        } catch (const HostError& error) {
            if (error.file() == temp.path()) throw error.withFile(temp.target());
            throw;
        }
        temp.commit();
    }

   private:
    std::unique_ptr<FilterLibrary> filter_;
    PcxHost host_;
    Inputs inputs_;
    Reporter reporter_;
};

// ---------------------------------------------------------------------------
// Shared option handling.

const std::vector<OptionDef> globalOptions = {
    {"filter", true}, {"max-pixels", true}, {"read-buffer", true}, {"help", false}};

std::vector<OptionDef> withGlobal(std::vector<OptionDef> options) {
    options.insert(options.end(), globalOptions.begin(), globalOptions.end());
    return options;
}

int32_t depthOption(const Arguments& args) {
    std::optional<int64_t> depth = args.number("depth", 1, 24);
    if (!depth) return 0;
    if (*depth != 1 && *depth != 4 && *depth != 8 && *depth != 24)
        throw UsageError("--depth must be 1, 4, 8 or 24, not " + std::to_string(*depth));
    return int32_t(*depth);
}

FileFormat outputFormat(const fs::path& file) { return outputFormatOf(file.string()); }

// --depth, --dither, --quality and --dpi X[xY].
OutputOptions outputOptions(const Arguments& args) {
    OutputOptions options;
    options.depth = depthOption(args);
    options.dither = args.has("dither");
    options.quality = int32_t(args.number("quality", 1, 100).value_or(0));
    if (std::optional<std::string> dpi = args.value("dpi")) {
        const size_t x = dpi->find_first_of("xX");
        options.xDpi = int32_t(parseNumber(dpi->substr(0, x), "--dpi", 1, 65535));
        options.yDpi = x == std::string::npos ? options.xDpi
                                              : int32_t(parseNumber(dpi->substr(x + 1), "--dpi", 1, 65535));
    }
    return options;
}

// The pages named by --pages LIST or --page N (every page when neither is
// given); named tells whether one was.
PageSelection pageSelection(const Arguments& args, bool* named = nullptr) {
    if (args.has("page") && args.has("pages")) throw UsageError("--page and --pages exclude each other");
    if (args.has("all") && (args.has("page") || args.has("pages")))
        throw UsageError("--all and --page or --pages exclude each other");
    if (named != nullptr) *named = args.has("page") || args.has("pages");
    if (args.has("page")) return PageSelection::single(int32_t(*args.number("page", 1, 1023)));
    if (args.has("pages")) return PageSelection::parse(*args.value("pages"));
    return PageSelection();
}

// The file name of one page: PATTERN's printf-style number (%d, %03d, %%), or
// "-N" before the extension, N padded to the digits of the page count.
fs::path pageFileName(const std::string& pattern, int32_t page, int32_t count) {
    if (pattern.find('%') != std::string::npos) {
        std::string out;
        bool used = false;
        for (size_t i = 0; i < pattern.size(); ++i) {
            if (pattern[i] != '%') {
                out += pattern[i];
                continue;
            }
            if (i + 1 < pattern.size() && pattern[i + 1] == '%') {
                out += '%';
                ++i;
                continue;
            }
            size_t j = i + 1;
            bool zero = j < pattern.size() && pattern[j] == '0';
            size_t widthStart = j;
            while (j < pattern.size() && std::isdigit(static_cast<unsigned char>(pattern[j]))) ++j;
            if (j >= pattern.size() || pattern[j] != 'd' || used)
                throw UsageError("the pattern '" + pattern + "' may hold one page number: %d or %0Nd");
            int width = j > widthStart ? std::stoi(pattern.substr(widthStart, j - widthStart)) : 0;
            std::string number = std::to_string(page);
            if (int(number.size()) < width) number.insert(0, size_t(width) - number.size(), zero ? '0' : ' ');
            out += number;
            used = true;
            i = j;
        }
        return pathFromUtf8(out);
    }
    fs::path base = pathFromUtf8(pattern);
    std::string number = std::to_string(page);
    size_t digits = std::to_string(std::max(count, 1)).size();
    if (number.size() < digits) number.insert(0, digits - number.size(), '0');
    fs::path name = pathFromUtf8(base.stem().string() + "-" + number + base.extension().string());
    return base.parent_path() / name;
}

std::string describe(const HostError& error) { return describeError(error); }

// ---------------------------------------------------------------------------
// info

std::string jsonError(const HostError& error) {
    return "{\"code\": " + std::to_string(error.code()) +
           ", \"name\": " + jsonString(resultName(error.code())) + ", \"message\": " +
           jsonString(error.detail().empty() ? resultText(error.code()) : error.detail()) + "}";
}

std::string resolutionText(int32_t xDpi, int32_t yDpi) {
    if (xDpi == 0 && yDpi == 0) return "none";
    return std::to_string(xDpi) + " × " + std::to_string(yDpi) + " dpi";
}

// What a page looks like to info, whatever its format.
struct PageRow {
    int32_t page = 0, count = 0;
    std::string format;
    int32_t width = 0, height = 0, bitsPerPixel = 0, xDpi = 0, yDpi = 0;
    std::string compression;
    uint64_t imageSize = 0;
    const PcxPageDetails* pcx = nullptr;
};

std::string pageJson(const PageRow& r) {
    std::string out =
        "{\"page\": " + std::to_string(r.page) + ", \"format\": " + jsonString(r.format) +
        ", \"width\": " + std::to_string(r.width) + ", \"height\": " + std::to_string(r.height) +
        ", \"bitsPerPixel\": " + std::to_string(r.bitsPerPixel) +
        ", \"xResolution\": " + std::to_string(r.xDpi) + ", \"yResolution\": " + std::to_string(r.yDpi) +
        ", \"compression\": " + jsonString(r.compression) + ", \"imageSize\": " + std::to_string(r.imageSize);
    if (r.pcx != nullptr && r.pcx->version >= 0)
        out += ", \"pcx\": {\"version\": " + std::to_string(r.pcx->version) +
               ", \"encoding\": " + std::to_string(r.pcx->encoding) +
               ", \"planes\": " + std::to_string(r.pcx->planes) +
               ", \"bitsPerPlane\": " + std::to_string(r.pcx->bitsPerPlane) +
               ", \"palette\": " + jsonString(r.pcx->palette) +
               ", \"pageOffset\": " + std::to_string(r.pcx->offset) +
               ", \"encodedBytes\": " + std::to_string(r.pcx->encodedBytes) + "}";
    return out + "}";
}

std::vector<std::string> pageCells(const std::string& name, const PageRow& r) {
    std::vector<std::string> cells = {
        name,
        r.format,
        std::to_string(r.page) + " of " + std::to_string(r.count),
        std::to_string(r.width) + " × " + std::to_string(r.height),
        std::to_string(r.bitsPerPixel) + (r.bitsPerPixel == 1 ? " bit" : " bits"),
        resolutionText(r.xDpi, r.yDpi),
        r.compression,
        std::to_string(r.imageSize) + " bytes"};
    if (r.pcx != nullptr && r.pcx->version >= 0) {
        cells.push_back(std::to_string(r.pcx->planes) + " × " + std::to_string(r.pcx->bitsPerPlane));
        cells.push_back(std::to_string(r.pcx->version));
        cells.push_back(r.pcx->palette);
        cells.push_back(std::to_string(r.pcx->offset));
        cells.push_back(std::to_string(r.pcx->encodedBytes));
    }
    return cells;
}

int commandInfo(Tool& tool, const Arguments& args) {
    const std::vector<std::string>& files = args.positional();
    if (files.empty()) throw UsageError("info needs at least one FILE");
    const bool json = args.has("json");

    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> jsonFiles;
    bool anyPcx = false;
    for (const std::string& name : files) {
        std::vector<std::string> jsonPages;
        int32_t count = 0;
        fs::path file;
        FileFormat format = FileFormat::Unknown;
        PcxDetails details;
        try {
            file = tool.inputs().open(name);
            format = tool.inputs().formatOf(file);
            if (isPcxFormat(format)) {
                count = tool.host().describe(file, 1).pageCount;
                details = readPcxDetails(file);
            } else {
                count = tool.inputs().pagesOf(file, PageSelection()).front().count;
            }
        } catch (const HostError& error) {
            tool.reporter().error(describe(error));
            jsonFiles.push_back("{\"file\": " + jsonString(name) + ", \"error\": " + jsonError(error) + "}");
            continue;
        }
        for (int32_t page = 1; page <= count; ++page) {
            PageRow row;
            row.page = page;
            row.count = count;
            try {
                if (isPcxFormat(format)) {
                    PageInfo info = tool.host().describe(file, page);
                    row.format = details.dcx ? "DCX" : "PCX";
                    row.width = info.width, row.height = info.height, row.bitsPerPixel = info.bitsPerPixel;
                    row.xDpi = info.xDpi, row.yDpi = info.yDpi, row.compression = info.compression;
                    row.imageSize = info.imageSize;
                    if (size_t(page) <= details.pages.size()) row.pcx = &details.pages[size_t(page - 1)];
                    anyPcx |= row.pcx != nullptr;
                } else {
                    const PageFacts facts = tool.inputs().describe(InputPage{file, format, page, count});
                    row.format = formatName(format);
                    std::transform(row.format.begin(), row.format.end(), row.format.begin(),
                                   [](unsigned char c) { return char(std::toupper(c)); });
                    if (format == FileFormat::Webp) row.format = "WebP";
                    row.width = facts.width, row.height = facts.height, row.bitsPerPixel = facts.bitsPerPixel;
                    row.xDpi = facts.xDpi, row.yDpi = facts.yDpi, row.compression = facts.compression;
                    RowLayout layout;
                    layout.width = facts.width;
                    layout.bitsPerPixel = facts.bitsPerPixel;
                    row.imageSize = uint64_t(layout.strideBytes()) * uint64_t(std::max(facts.height, 0));
                }
                rows.push_back(pageCells(name, row));
                jsonPages.push_back(pageJson(row));
            } catch (const HostError& error) {
                tool.reporter().error(describe(error));
                rows.push_back({name, "", std::to_string(page) + " of " + std::to_string(count),
                                "unreadable: " + resultName(error.code())});
                jsonPages.push_back("{\"page\": " + std::to_string(page) +
                                    ", \"error\": " + jsonError(error) + "}");
            }
        }
        std::string pages;
        for (size_t i = 0; i < jsonPages.size(); ++i) pages += (i ? ",\n    " : "\n    ") + jsonPages[i];
        jsonFiles.push_back("{\"file\": " + jsonString(name) + ", \"pageCount\": " + std::to_string(count) +
                            ", \"pages\": [" + pages + "\n  ]}");
    }

    if (json) {
        std::string out = "[";
        for (size_t i = 0; i < jsonFiles.size(); ++i) out += (i ? ",\n  " : "\n  ") + jsonFiles[i];
        out += jsonFiles.empty() ? "]\n" : "\n]\n";
        std::fputs(out.c_str(), stdout);
        return tool.reporter().failed() ? 1 : 0;
    }
    if (rows.empty()) return 1;
    std::vector<std::string> header = {"FILE",  "FORMAT",     "PAGE",        "SIZE",
                                       "DEPTH", "RESOLUTION", "COMPRESSION", "IMAGE SIZE"};
    if (anyPcx)
        header.insert(header.end(), {"PLANES × BITS", "VERSION", "PALETTE", "OFFSET", "ENCODED BYTES"});
    std::vector<size_t> widths(header.size(), 0);
    for (size_t k = 0; k < header.size(); ++k) widths[k] = displayWidth(header[k]);
    for (const std::vector<std::string>& row : rows)
        for (size_t k = 0; k < row.size() && k < widths.size(); ++k)
            widths[k] = std::max(widths[k], displayWidth(row[k]));
    auto print = [&](const std::vector<std::string>& cells) {
        std::string line;
        for (size_t k = 0; k < cells.size(); ++k) {
            line += cells[k];
            if (k + 1 < cells.size()) line += std::string(widths[k] - displayWidth(cells[k]) + 2, ' ');
        }
        std::printf("%s\n", line.c_str());
    };
    print(header);
    for (const std::vector<std::string>& row : rows) print(row);
    return tool.reporter().failed() ? 1 : 0;
}

// ---------------------------------------------------------------------------
// convert

// Runs work(i) for i in 0..count-1 on up to `jobs` threads.
template <typename F>
void onThreads(size_t count, int64_t jobs, F&& work) {
    std::atomic<size_t> next{0};
    auto worker = [&]() {
        for (size_t i = next++; i < count; i = next++) work(i);
    };
    std::vector<std::thread> threads;
    for (int64_t t = 1; t < std::min<int64_t>(jobs, int64_t(count)); ++t) threads.emplace_back(worker);
    worker();
    for (std::thread& thread : threads) thread.join();
}

// Every page of pages into files of a single-page format: one per page, named
// by the pattern (or numbered before the extension).
void writeEachPage(Tool& tool, const std::vector<InputPage>& pages, const std::string& pattern,
                   FileFormat format, const OutputOptions& options, int64_t jobs) {
    std::set<fs::path> names;
    for (size_t i = 0; i < pages.size(); ++i)
        names.insert(pageFileName(pattern, int32_t(i + 1), int32_t(pages.size())));
    if (names.size() != pages.size())
        throw UsageError("the pattern '" + pattern + "' gives every page the same name");
    onThreads(pages.size(), jobs, [&](size_t i) {
        try {
            writePages(tool.inputs(), {pages[i]},
                       pageFileName(pattern, int32_t(i + 1), int32_t(pages.size())), format, options);
        } catch (const HostError& error) {
            tool.reporter().error(describe(error));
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
        std::vector<InputPage> pages = tool.pagesOf(positional, selection);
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
            writePages(tool.inputs(), tool.pagesOf(positional, selection), out, format, options);
            return 0;
        }
        if (positional.size() > 1)
            throw UsageError(
                "with several inputs, OUT must be a folder or a file of many pages (.dcx, .tiff, .gif, "
                ".pdf)");
        std::vector<InputPage> pages = tool.pagesOf(positional, selection);
        if (all || outName.find('%') != std::string::npos) {
            writeEachPage(tool, pages, outName, format, options, jobs);
        } else {
            writePages(tool.inputs(), firstPage(tool, pages, named, outName), out, format, options);
        }
        return tool.reporter().failed() ? 1 : 0;
    }

    // A folder: each input becomes OUT/NAME.EXT, on as many threads as asked.
    const std::optional<std::string> ext = args.value("format");
    if (ext) outputFormat(*ext);
    std::error_code made;
    fs::create_directories(out, made);
    if (!fs::is_directory(out)) throw UsageError("cannot make the folder '" + outName + "'");
    tool.reporter().startProgress(positional.size());
    onThreads(positional.size(), jobs, [&](size_t i) {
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
            tool.reporter().error(describe(error));
        } catch (const UsageError& error) {
            tool.reporter().error(name + ": " + error.what());
        } catch (const std::exception& error) {
            tool.reporter().error(name + ": " + error.what());
        }
        tool.reporter().stepProgress(pathFromUtf8(name).filename().string());
    });
    tool.reporter().endProgress();
    return tool.reporter().failed() ? 1 : 0;
}

// ---------------------------------------------------------------------------
// add, delete, split, merge

int commandAdd(Tool& tool, const Arguments& args) {
    const std::vector<std::string>& positional = args.positional();
    if (positional.size() < 2) throw UsageError("add needs DCX and at least one IN");
    if (args.has("insert") && args.has("replace"))
        throw UsageError("--insert and --replace exclude each other");
    const fs::path target = pathFromUtf8(positional.front());
    const int32_t depth = depthOption(args);
    const bool dither = args.has("dither");

    std::vector<InputPage> pages =
        tool.pagesOf(std::vector<std::string>(positional.begin() + 1, positional.end()), pageSelection(args));
    const bool exists = fs::exists(target);
    int32_t count = 0;
    if (exists) count = tool.host().describe(target, 1).pageCount;  // refuses what is not PCX or DCX

    SaveOptions options;
    options.depth = depth;
    options.dither = dither;
    if (args.has("replace")) {
        if (!exists)
            throw HostError(RESULT_OPEN_FAILED, target, 0, "there is no file whose page could be replaced.");
        const int32_t page = int32_t(*args.number("replace", 1, 1023));
        if (page > count)
            throw HostError(RESULT_PAGE_OUT_OF_RANGE, target, page,
                            "the file has " + std::to_string(count) + (count == 1 ? " page." : " pages."));
        if (pages.size() != 1)
            throw UsageError("--replace takes exactly one page; the inputs hold " +
                             std::to_string(pages.size()));
        Picture picture = tool.inputs().load(pages.front());
        if (count == 1) {
            // The only page: a new file of the same kind, so that a DCX file stays one.
            TempFile temp(target);
            options.placement = hasDcxMagic(target) ? Placement::NewDcx : Placement::NewPcx;
            Tool::intoTemp(temp, [&](const fs::path& path) { tool.host().savePage(path, picture, options); });
            return 0;
        }
        if (tool.holdsEightBitPages(target, {page})) {
            std::vector<PageSource> sources;
            for (int32_t p = 1; p <= count; ++p)
                sources.push_back(p == page ? PageSource{nullptr, &picture}
                                            : PageSource{&target, nullptr, p});
            tool.rebuild(target, sources, options);
            return 0;
        }
        options.placement = Placement::Replace;
        options.page = page;
        if (args.has("in-place")) {
            tool.host().savePage(target, picture, options);
            return 0;
        }
        TempFile temp(target, true);
        Tool::intoTemp(temp, [&](const fs::path& path) { tool.host().savePage(path, picture, options); });
        return 0;
    }

    int32_t insertAt = 0;
    if (args.has("insert")) {
        insertAt = int32_t(*args.number("insert", 1, 1023));
        if (insertAt > count + 1)
            throw HostError(RESULT_PAGE_OUT_OF_RANGE, target, insertAt,
                            "the file has " + std::to_string(count) + (count == 1 ? " page" : " pages") +
                                "; a page can be inserted before pages 1 to " + std::to_string(count + 1) +
                                ".");
    }
    if (count + int64_t(pages.size()) > 1023)
        throw HostError(RESULT_WRITE_FAILED, target, 0,
                        "a DCX file holds at most 1023 pages; it has " + std::to_string(count) + " and " +
                            std::to_string(pages.size()) + " more were given.");
    auto addPages = [&](const fs::path& path) {
        bool fresh = !exists;
        for (size_t i = 0; i < pages.size(); ++i) {
            Picture picture = tool.inputs().load(pages[i]);
            if (fresh) {
                options.placement = Placement::NewDcx;
                fresh = false;
            } else if (insertAt > 0 && insertAt <= count) {
                options.placement = Placement::Insert;
                options.page = insertAt + int32_t(i);
            } else {
                options.placement = Placement::Append;
            }
            tool.host().savePage(path, picture, options);
        }
    };
    if (exists && args.has("in-place")) {
        addPages(target);
        return 0;
    }
    TempFile temp(target, exists);
    Tool::intoTemp(temp, addPages);
    return 0;
}

int commandDelete(Tool& tool, const Arguments& args) {
    const std::vector<std::string>& positional = args.positional();
    if (positional.size() < 2) throw UsageError("delete needs DCX and at least one PAGE");
    const fs::path target = pathFromUtf8(positional.front());
    const int32_t count = tool.host().describe(target, 1).pageCount;
    std::set<int32_t> pages;
    for (size_t i = 1; i < positional.size(); ++i) {
        int32_t page = positional[i] == "last" ? count : int32_t(parseNumber(positional[i], "PAGE", 1, 1023));
        if (page > count)
            throw HostError(RESULT_PAGE_OUT_OF_RANGE, target, page,
                            "the file has " + std::to_string(count) + (count == 1 ? " page." : " pages."));
        pages.insert(page);
    }
    if (int32_t(pages.size()) >= count && count > 1)
        throw HostError(RESULT_NOT_MULTIPAGE, target, 0,
                        "a DCX file keeps at least one page; not all can be deleted.");
    if (tool.holdsEightBitPages(target, pages)) {
        std::vector<PageSource> sources;
        for (int32_t p = 1; p <= count; ++p)
            if (pages.count(p) == 0) sources.push_back(PageSource{&target, nullptr, p});
        tool.rebuild(target, sources, SaveOptions{});
        return 0;
    }
    auto deletePages = [&](const fs::path& path) {
        // From the back, so that the numbers keep meaning what they meant.
        for (auto page = pages.rbegin(); page != pages.rend(); ++page) tool.host().deletePage(path, *page);
    };
    if (args.has("in-place")) {
        deletePages(target);
        return 0;
    }
    TempFile temp(target, true);
    Tool::intoTemp(temp, deletePages);
    return 0;
}

int commandSplit(Tool& tool, const Arguments& args) {
    const std::vector<std::string>& positional = args.positional();
    if (positional.size() != 2) throw UsageError("split needs DCX and PATTERN");
    const std::string pattern = positional[1];
    const FileFormat format = outputFormat(pageFileName(pattern, 1, 1));
    if (isMultiPageFormat(format) && format != FileFormat::Dcx)
        throw UsageError("split writes one file per page; '" + pattern + "' names a format of many pages");
    std::vector<InputPage> pages = tool.pagesOf({positional[0]}, pageSelection(args));
    writeEachPage(tool, pages, pattern, format, outputOptions(args), 1);
    return tool.reporter().failed() ? 1 : 0;
}

int commandMerge(Tool& tool, const Arguments& args) {
    const std::vector<std::string>& positional = args.positional();
    if (positional.size() < 2) throw UsageError("merge needs OUT and at least one IN");
    const fs::path target = pathFromUtf8(positional.front());
    const FileFormat format = outputFormat(target);
    if (!isMultiPageFormat(format))
        throw UsageError("merge writes a file of many pages: OUT must end in .dcx, .tiff, .gif or .pdf");
    std::vector<InputPage> pages =
        tool.pagesOf(std::vector<std::string>(positional.begin() + 1, positional.end()), pageSelection(args));
    if (format == FileFormat::Dcx && pages.size() > 1023)
        throw UsageError("a DCX file holds at most 1023 pages");
    writePages(tool.inputs(), pages, target, format, outputOptions(args));
    return 0;
}

// ---------------------------------------------------------------------------
// sheet and chart

int commandSheet(Tool& tool, const Arguments& args) {
    const std::vector<std::string>& positional = args.positional();
    if (positional.size() != 2) throw UsageError("sheet needs DCX and OUT");
    const fs::path target = pathFromUtf8(positional[1]);
    const FileFormat format = outputFormat(target);
    const int32_t size = int32_t(args.number("size", 16, 1024).value_or(160));
    const int32_t columns = int32_t(args.number("columns", 1, 1023).value_or(0));
    std::vector<SheetCell> cells;
    for (const InputPage& page : tool.pagesOf({positional[0]}, pageSelection(args))) {
        ThumbnailSink sink(size);
        SheetCell cell{page.page, {}};
        try {
            if (isPcxFormat(page.format)) {
                tool.host().loadPage(page.file, page.page, sink);
            } else {
                feedPicture(tool.inputs().load(page), sink);
            }
            cell.thumbnail = sink.thumbnail();
        } catch (const HostError& error) {
            tool.reporter().error(describe(error));
        }
        cells.push_back(std::move(cell));
    }
    Picture sheet = composeSheet(cells, size, columns);
    TempFile temp(target);
    Tool::intoTemp(temp, [&](const fs::path& path) {
        if (isPcxFormat(format)) {
            SaveOptions options;
            options.depth = 24;
            options.placement = format == FileFormat::Dcx ? Placement::NewDcx : Placement::NewPcx;
            tool.host().savePage(path, sheet, options);
        } else {
            std::unique_ptr<PageWriter> writer = openPageWriter(path, format);
            writer->add(sheet);
            writer->finish();
        }
    });
    return tool.reporter().failed() ? 1 : 0;
}

int commandChart(Tool& tool, const Arguments& args) {
    const std::vector<std::string>& positional = args.positional();
    if (positional.size() != 1) throw UsageError("chart needs OUT.dcx");
    const fs::path target = pathFromUtf8(positional[0]);
    const int32_t width = int32_t(args.number("width", 16, 8192).value_or(640));
    const int32_t height = int32_t(args.number("height", 16, 8192).value_or(480));
    std::vector<Chart> charts = drawCharts(width, height);
    TempFile temp(target);
    Tool::intoTemp(temp, [&](const fs::path& path) {
        bool first = true;
        for (const Chart& chart : charts) {
            SaveOptions options;
            options.depth = chart.depth;
            options.placement = first ? Placement::NewDcx : Placement::Append;
            tool.host().savePage(path, chart.picture, options);
            first = false;
        }
    });
    return 0;
}

// ---------------------------------------------------------------------------

struct Command {
    const char* name;
    int (*run)(Tool&, const Arguments&);
    std::vector<OptionDef> options;
};

const std::vector<Command>& commands() {
    static const std::vector<Command> table = {
        {"info", commandInfo, {{"json", false}}},
        {"convert",
         commandConvert,
         {{"page", true},
          {"pages", true},
          {"all", false},
          {"depth", true},
          {"dither", false},
          {"quality", true},
          {"dpi", true},
          {"jobs", true},
          {"format", true}}},
        {"add",
         commandAdd,
         {{"insert", true},
          {"replace", true},
          {"pages", true},
          {"depth", true},
          {"dither", false},
          {"in-place", false}}},
        {"delete", commandDelete, {{"in-place", false}}},
        {"split",
         commandSplit,
         {{"pages", true}, {"depth", true}, {"dither", false}, {"quality", true}, {"dpi", true}}},
        {"merge",
         commandMerge,
         {{"pages", true}, {"depth", true}, {"dither", false}, {"quality", true}, {"dpi", true}}},
        {"sheet", commandSheet, {{"pages", true}, {"size", true}, {"columns", true}}},
        {"chart", commandChart, {{"width", true}, {"height", true}}},
    };
    return table;
}

fs::path defaultFilter() {
    if (const char* named = std::getenv("PCX_FILTER"); named != nullptr && *named != '\0') return named;
    fs::path folder = platform::executableDirectory();
    fs::path beside = folder / platform::filterFileName();
    if (!folder.empty() && fs::exists(beside)) return beside;
    return platform::filterFileName();
}

}  // namespace

int runTool(const std::vector<std::string>& args) {
    if (args.empty()) {
        std::fputs(toolHelp(), stderr);
        return 2;
    }
    std::string name = args.front();
    std::vector<std::string> rest(args.begin() + 1, args.end());
    if (name == "--help" || name == "-h") {
        std::fputs(toolHelp(), stdout);
        return 0;
    }
    if (name == "help") {
        if (rest.empty()) {
            std::fputs(toolHelp(), stdout);
            return 0;
        }
        const char* text = commandHelp(rest.front());
        if (text == nullptr) {
            std::fprintf(stderr, "pcxtool: there is no command '%s'; see pcxtool --help\n",
                         rest.front().c_str());
            return 2;
        }
        std::fputs(text, stdout);
        return 0;
    }
    const Command* command = nullptr;
    for (const Command& defined : commands())
        if (name == defined.name) command = &defined;
    if (command == nullptr) {
        std::fprintf(stderr, "pcxtool: there is no command '%s'; see pcxtool --help\n", name.c_str());
        return 2;
    }
    try {
        Arguments parsed(rest, withGlobal(command->options));
        if (parsed.has("help")) {
            std::fputs(commandHelp(name), stdout);
            return 0;
        }
        HostOptions options;
        if (auto limit = parsed.number("max-pixels", 1, INT64_MAX)) options.maxPixels = uint64_t(*limit);
        if (auto buffer = parsed.number("read-buffer", 1, 1 << 30))
            options.readBufferSize = uint32_t(*buffer);
        fs::path filterFile =
            parsed.value("filter") ? pathFromUtf8(*parsed.value("filter")) : defaultFilter();
        std::unique_ptr<FilterLibrary> filter;
        try {
            filter = std::make_unique<FilterLibrary>(filterFile);
        } catch (const HostError& error) {
            std::fprintf(stderr, "pcxtool: %s\n", describeError(error).c_str());
            return 1;
        }
        Tool tool(std::move(filter), options);
        try {
            return command->run(tool, parsed);
        } catch (const HostError& error) {
            tool.reporter().error(describeError(error));
            return 1;
        } catch (const PictureError& error) {
            tool.reporter().error(describeError(HostError(error)));
            return 1;
        } catch (const std::bad_alloc&) {
            tool.reporter().error("out of memory.");
            return 1;
        } catch (const std::filesystem::filesystem_error& error) {
            tool.reporter().error(error.what());
            return 1;
        }
    } catch (const UsageError& error) {
        std::fprintf(stderr, "pcxtool %s: %s\nTry 'pcxtool %s --help'.\n", name.c_str(), error.what(),
                     name.c_str());
        return 2;
    }
}

}  // namespace pcxtool
