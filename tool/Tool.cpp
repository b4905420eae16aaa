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
#include "ResultCodes.h"
#include "Sheet.h"
#include "TempFile.h"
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
// Inputs: PCX and DCX files (as many pages as they hold) and pictures.

enum class InputKind { Pcx, Picture };

InputKind sniff(const fs::path& file) {
    std::FILE* f = openPath(file, "rb");
    if (f == nullptr) return InputKind::Pcx;  // the filter reports what is wrong with it
    if (std::fseek(f, 0, SEEK_CUR) != 0) {
        // A pipe: only a picture can come that way, and its bytes are left for it.
        std::fclose(f);
        return InputKind::Picture;
    }
    unsigned char magic[8] = {};
    size_t got = std::fread(magic, 1, sizeof magic, f);
    std::fclose(f);
    static const unsigned char png[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (got == 8 && std::memcmp(magic, png, 8) == 0) return InputKind::Picture;
    if (got >= 3 && magic[0] == 'P' && magic[1] >= '1' && magic[1] <= '7' && std::isspace(magic[2]))
        return InputKind::Picture;
    return InputKind::Pcx;
}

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

struct InputPage {
    fs::path file;
    InputKind kind;
    int32_t page;   // 1-based
    int32_t count;  // pages of the file
};

class Tool {
   public:
    Tool(std::unique_ptr<FilterLibrary> filter, HostOptions options)
        : filter_(std::move(filter)), host_(*filter_, options) {}

    const PcxHost& host() const { return host_; }
    Reporter& reporter() { return reporter_; }

    // The pages of one input: all of them (page 0) or the one asked for.
    std::vector<InputPage> pagesOf(const fs::path& file, int32_t page) const {
        InputKind kind = sniff(file);
        int32_t count = 1;
        if (kind == InputKind::Pcx) count = host_.describe(file, 1).pageCount;
        if (page > count)
            throw HostError(RESULT_PAGE_OUT_OF_RANGE, file, page,
                            "the file has " + std::to_string(count) + (count == 1 ? " page." : " pages."));
        std::vector<InputPage> pages;
        for (int32_t p = page > 0 ? page : 1; p <= (page > 0 ? page : count); ++p)
            pages.push_back(InputPage{file, kind, p, count});
        return pages;
    }

    Picture loadInput(const InputPage& input) const {
        if (input.kind == InputKind::Pcx) return host_.loadPicture(input.file, input.page);
        return readPicture(input.file, host_.options().maxPixels);
    }

    // One page into a file of a single picture (PCX, PNG or PNM); PNG and PNM
    // output of a page at its own depth is streamed as the filter delivers it.
    void convertPage(const InputPage& input, const fs::path& target, FileFormat format, int32_t depth,
                     bool dither, const ImageWriteOptions& write = {}) const {
        TempFile temp(target);
        intoTemp(temp, [&](const fs::path& path) {
            if (isPcxFormat(format)) {
                SaveOptions options;
                options.depth = depth;
                options.dither = dither;
                options.placement = format == FileFormat::Dcx ? Placement::NewDcx : Placement::NewPcx;
                if (input.kind == InputKind::Picture) {
                    // Row by row from the file: memory does not grow with the picture.
                    std::unique_ptr<PictureRows> rows =
                        openPictureRows(input.file, host_.options().maxPixels);
                    host_.savePage(path, *rows, options);
                } else {
                    host_.savePage(path, loadInput(input), options);
                }
            } else if (input.kind == InputKind::Pcx && depth == 0) {
                std::unique_ptr<RowSink> sink = makeImageWriter(path, format, write);
                host_.loadPage(input.file, input.page, *sink);
            } else {
                writePicture(path, format, loadInput(input), depth, dither, write);
            }
        });
    }

    // Pages into a new DCX file, in order.
    void writeDcx(const std::vector<InputPage>& pages, const fs::path& target, int32_t depth,
                  bool dither) const {
        TempFile temp(target);
        intoTemp(temp, [&](const fs::path& path) {
            bool first = true;
            for (const InputPage& input : pages) {
                Picture picture = loadInput(input);
                SaveOptions options;
                options.depth = depth;
                options.dither = dither;
                options.placement = first ? Placement::NewDcx : Placement::Append;
                host_.savePage(path, picture, options);
                first = false;
            }
        });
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
            f(temp.path());
        } catch (const HostError& error) {
            if (error.file() == temp.path()) throw error.withFile(temp.target());
            throw;
        }
        temp.commit();
    }

   private:
    std::unique_ptr<FilterLibrary> filter_;
    PcxHost host_;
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

FileFormat outputFormat(const fs::path& file) {
    FileFormat format = formatOf(file);
    if (format == FileFormat::Unknown)
        throw UsageError("cannot tell the format of '" + file.string() +
                         "' from its extension (.pcx, .dcx, .png, .pbm, .pgm, .ppm, .pam or .pnm)");
    return format;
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

std::string jsonString(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    char buffer[8];
                    std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
                    out += buffer;
                } else {
                    out += char(c);
                }
        }
    }
    return out + "\"";
}

std::string jsonError(const HostError& error) {
    return "{\"code\": " + std::to_string(error.code()) +
           ", \"name\": " + jsonString(resultName(error.code())) + ", \"message\": " +
           jsonString(error.detail().empty() ? resultText(error.code()) : error.detail()) + "}";
}

size_t displayWidth(const std::string& text) {
    size_t width = 0;
    for (unsigned char c : text) width += (c & 0xC0) != 0x80;
    return width;
}

int commandInfo(Tool& tool, const Arguments& args) {
    const std::vector<std::string>& files = args.positional();
    if (files.empty()) throw UsageError("info needs at least one FILE");
    const bool json = args.has("json");

    struct Row {
        std::vector<std::string> cells;
    };
    std::vector<Row> rows;
    std::vector<std::string> jsonFiles;
    for (const std::string& name : files) {
        fs::path file = pathFromUtf8(name);
        std::vector<std::string> jsonPages;
        int32_t count = 0;
        try {
            count = tool.host().describe(file, 1).pageCount;
        } catch (const HostError& error) {
            tool.reporter().error(describe(error));
            jsonFiles.push_back("{\"file\": " + jsonString(name) + ", \"error\": " + jsonError(error) + "}");
            continue;
        }
        for (int32_t page = 1; page <= count; ++page) {
            try {
                PageInfo info = tool.host().describe(file, page);
                std::string depth =
                    std::to_string(info.bitsPerPixel) + (info.bitsPerPixel == 1 ? " bit" : " bits");
                std::string resolution =
                    info.xDpi == 0 && info.yDpi == 0
                        ? "none"
                        : std::to_string(info.xDpi) + " × " + std::to_string(info.yDpi) + " dpi";
                rows.push_back(
                    Row{{name, std::to_string(page) + " of " + std::to_string(count),
                         std::to_string(info.width) + " × " + std::to_string(info.height), depth, resolution,
                         info.compression, std::to_string(info.imageSize) + " bytes"}});
                jsonPages.push_back("{\"page\": " + std::to_string(page) +
                                    ", \"width\": " + std::to_string(info.width) +
                                    ", \"height\": " + std::to_string(info.height) +
                                    ", \"bitsPerPixel\": " + std::to_string(info.bitsPerPixel) +
                                    ", \"xResolution\": " + std::to_string(info.xDpi) +
                                    ", \"yResolution\": " + std::to_string(info.yDpi) +
                                    ", \"compression\": " + jsonString(info.compression) +
                                    ", \"imageSize\": " + std::to_string(info.imageSize) + "}");
            } catch (const HostError& error) {
                tool.reporter().error(describe(error));
                rows.push_back(Row{{name, std::to_string(page) + " of " + std::to_string(count),
                                    "unreadable: " + resultName(error.code())}});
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
    const std::vector<std::string> header = {"FILE",       "PAGE",        "SIZE",      "DEPTH",
                                             "RESOLUTION", "COMPRESSION", "IMAGE SIZE"};
    std::vector<size_t> widths(header.size(), 0);
    for (size_t k = 0; k < header.size(); ++k) widths[k] = displayWidth(header[k]);
    for (const Row& row : rows)
        for (size_t k = 0; k < row.cells.size(); ++k)
            widths[k] = std::max(widths[k], displayWidth(row.cells[k]));
    auto print = [&](const std::vector<std::string>& cells) {
        std::string line;
        for (size_t k = 0; k < cells.size(); ++k) {
            line += cells[k];
            if (k + 1 < cells.size()) line += std::string(widths[k] - displayWidth(cells[k]) + 2, ' ');
        }
        std::printf("%s\n", line.c_str());
    };
    print(header);
    for (const Row& row : rows) print(row.cells);
    return tool.reporter().failed() ? 1 : 0;
}

// ---------------------------------------------------------------------------
// convert

int commandConvert(Tool& tool, const Arguments& args) {
    std::vector<std::string> positional = args.positional();
    if (positional.size() < 2) throw UsageError("convert needs IN and OUT");
    const std::string outName = positional.back();
    positional.pop_back();
    const int32_t depth = depthOption(args);
    const bool dither = args.has("dither");
    const bool all = args.has("all");
    if (all && args.has("page")) throw UsageError("--page and --all exclude each other");
    const int32_t page = int32_t(args.number("page", 1, 1023).value_or(0));
    const int64_t jobs = args.number("jobs", 1, 256).value_or(1);
    const fs::path out = pathFromUtf8(outName);
    ImageWriteOptions write;
    write.pngLevel = int32_t(args.number("png-level", 0, 9).value_or(-1));

    const bool folder = (!outName.empty() && (outName.back() == '/' || outName.back() == '\\')) ||
                        fs::is_directory(out) || args.has("format");
    if (!folder && formatOf(out) == FileFormat::Dcx) {
        // Every page (or page N) of every input, in one DCX file.
        std::vector<InputPage> pages;
        for (const std::string& name : positional) {
            std::vector<InputPage> more = tool.pagesOf(pathFromUtf8(name), page);
            pages.insert(pages.end(), more.begin(), more.end());
        }
        tool.writeDcx(pages, out, depth, dither);
        return 0;
    }
    if (!folder) {
        if (positional.size() > 1)
            throw UsageError("with several inputs, OUT must be a folder or a .dcx file");
        const FileFormat format = outputFormat(out);
        if (format == FileFormat::Dcx) throw UsageError("internal: DCX handled above");
        std::vector<InputPage> pages =
            tool.pagesOf(pathFromUtf8(positional.front()), all ? 0 : std::max(page, 1));
        // The pages of one file, on as many threads as asked.
        std::atomic<size_t> nextPage{0};
        auto convertPages = [&]() {
            for (size_t i = nextPage++; i < pages.size(); i = nextPage++) {
                const InputPage& input = pages[i];
                fs::path target = all ? pageFileName(outName, input.page, input.count) : out;
                try {
                    tool.convertPage(input, target, format, depth, dither, write);
                } catch (const HostError& error) {
                    tool.reporter().error(describe(error));
                }
            }
        };
        std::vector<std::thread> pageThreads;
        for (int64_t t = 1; t < std::min<int64_t>(jobs, int64_t(pages.size())); ++t)
            pageThreads.emplace_back(convertPages);
        convertPages();
        for (std::thread& thread : pageThreads) thread.join();
        return tool.reporter().failed() ? 1 : 0;
    }

    // A folder: each input becomes OUT/NAME.EXT, on as many threads as asked.
    if (args.has("format") && formatOf("x." + *args.value("format")) == FileFormat::Unknown)
        throw UsageError("--format must be pcx, dcx, png, pbm, pgm, ppm, pam or pnm");
    std::error_code made;
    fs::create_directories(out, made);
    if (!fs::is_directory(out)) throw UsageError("cannot make the folder '" + outName + "'");
    std::atomic<size_t> next{0};
    tool.reporter().startProgress(positional.size());
    auto work = [&]() {
        for (size_t i = next++; i < positional.size(); i = next++) {
            const fs::path input = pathFromUtf8(positional[i]);
            try {
                InputKind kind = sniff(input);
                std::string ext = args.has("format")       ? *args.value("format")
                                  : kind == InputKind::Pcx ? "png"
                                                           : "pcx";
                std::transform(ext.begin(), ext.end(), ext.begin(),
                               [](unsigned char c) { return char(std::tolower(c)); });
                const FileFormat format = formatOf("x." + ext);
                const fs::path target = out / pathFromUtf8(input.stem().string() + "." + ext);
                if (format == FileFormat::Dcx) {
                    tool.writeDcx(tool.pagesOf(input, page), target, depth, dither);
                } else {
                    for (const InputPage& p : tool.pagesOf(input, all ? 0 : std::max(page, 1))) {
                        fs::path name = all ? pageFileName(target.string(), p.page, p.count) : target;
                        tool.convertPage(p, name, format, depth, dither, write);
                    }
                }
            } catch (const HostError& error) {
                tool.reporter().error(describe(error));
            } catch (const std::exception& error) {
                tool.reporter().error(input.string() + ": " + error.what());
            }
            tool.reporter().stepProgress(input.filename().string());
        }
    };
    std::vector<std::thread> threads;
    for (int64_t t = 1; t < std::min<int64_t>(jobs, int64_t(positional.size())); ++t)
        threads.emplace_back(work);
    work();
    for (std::thread& thread : threads) thread.join();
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

    std::vector<InputPage> pages;
    for (size_t i = 1; i < positional.size(); ++i) {
        std::vector<InputPage> more = tool.pagesOf(pathFromUtf8(positional[i]), 0);
        pages.insert(pages.end(), more.begin(), more.end());
    }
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
        Picture picture = tool.loadInput(pages.front());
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
            Picture picture = tool.loadInput(pages[i]);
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
    const fs::path source = pathFromUtf8(positional[0]);
    const std::string pattern = positional[1];
    const FileFormat format = outputFormat(pageFileName(pattern, 1, 1));
    const int32_t depth = depthOption(args);
    const bool dither = args.has("dither");
    std::vector<InputPage> pages = tool.pagesOf(source, 0);
    std::set<fs::path> names;
    for (const InputPage& page : pages) names.insert(pageFileName(pattern, page.page, page.count));
    if (names.size() != pages.size())
        throw UsageError("the pattern '" + pattern + "' gives every page the same name");
    for (const InputPage& page : pages) {
        try {
            tool.convertPage(page, pageFileName(pattern, page.page, page.count), format, depth, dither);
        } catch (const HostError& error) {
            tool.reporter().error(describe(error));
        }
    }
    return tool.reporter().failed() ? 1 : 0;
}

int commandMerge(Tool& tool, const Arguments& args) {
    const std::vector<std::string>& positional = args.positional();
    if (positional.size() < 2) throw UsageError("merge needs OUT.dcx and at least one IN");
    const fs::path target = pathFromUtf8(positional.front());
    if (formatOf(target) != FileFormat::Dcx)
        throw UsageError("merge writes a DCX file: OUT must end in .dcx");
    std::vector<InputPage> pages;
    for (size_t i = 1; i < positional.size(); ++i) {
        std::vector<InputPage> more = tool.pagesOf(pathFromUtf8(positional[i]), 0);
        pages.insert(pages.end(), more.begin(), more.end());
    }
    if (pages.size() > 1023) throw UsageError("a DCX file holds at most 1023 pages");
    tool.writeDcx(pages, target, depthOption(args), args.has("dither"));
    return 0;
}

// ---------------------------------------------------------------------------
// sheet and chart

int commandSheet(Tool& tool, const Arguments& args) {
    const std::vector<std::string>& positional = args.positional();
    if (positional.size() != 2) throw UsageError("sheet needs DCX and OUT");
    const fs::path source = pathFromUtf8(positional[0]), target = pathFromUtf8(positional[1]);
    const FileFormat format = outputFormat(target);
    const int32_t size = int32_t(args.number("size", 16, 1024).value_or(160));
    const int32_t columns = int32_t(args.number("columns", 1, 1023).value_or(0));
    std::vector<SheetCell> cells;
    for (const InputPage& page : tool.pagesOf(source, 0)) {
        ThumbnailSink sink(size);
        SheetCell cell{page.page, {}};
        try {
            if (page.kind == InputKind::Pcx) {
                tool.host().loadPage(page.file, page.page, sink);
            } else {
                feedPicture(readPicture(page.file, tool.host().options().maxPixels), sink);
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
            writePicture(path, format, sheet);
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
          {"all", false},
          {"depth", true},
          {"dither", false},
          {"jobs", true},
          {"format", true},
          {"png-level", true}}},
        {"add",
         commandAdd,
         {{"insert", true}, {"replace", true}, {"depth", true}, {"dither", false}, {"in-place", false}}},
        {"delete", commandDelete, {{"in-place", false}}},
        {"split", commandSplit, {{"depth", true}, {"dither", false}}},
        {"merge", commandMerge, {{"depth", true}, {"dither", false}}},
        {"sheet", commandSheet, {{"size", true}, {"columns", true}}},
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
