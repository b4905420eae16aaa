// convert, split and merge: pages into files of their own or into one DCX file.
#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Commands.h"
#include "ResultCodes.h"
#include "Utf8Path.h"
#include "WorkerPool.h"

namespace pcxtool {

using namespace pcxhost;
namespace fs = std::filesystem;

int commandConvert(Tool& tool, const Arguments& args) {
    std::vector<std::string> positional = args.positional();
    if (positional.size() < 2) throw UsageError("convert needs IN and OUT");
    const std::string outName = positional.back();
    positional.pop_back();
    const PageEncoding encoding = encodingOption(args);
    const bool all = args.has("all");
    if (all && args.has("page")) throw UsageError("--page and --all exclude each other");
    const int32_t page = int32_t(args.number("page", 1, 1023).value_or(0));
    const int64_t jobs = args.number("jobs", 1, 256).value_or(1);
    const fs::path out = pathFromUtf8(outName);
    const PcxHost& host = tool.host();
    ImageWriteOptions write;
    write.pngLevel = int32_t(args.number("png-level", 0, 9).value_or(-1));

    const bool folder = (!outName.empty() && (outName.back() == '/' || outName.back() == '\\')) ||
                        fs::is_directory(out) || args.has("format");
    if (!folder && formatOf(out) == FileFormat::Dcx) {
        // Every page (or page N) of every input, in one DCX file.
        if (positional.size() == 1) tool.reporter().watchRows(positional.front());
        writeDcx(host, out, newPages(host, pagesOf(host, positional, page), encoding));
        tool.reporter().endProgress();
        return 0;
    }
    if (!folder) {
        if (positional.size() > 1)
            throw UsageError("with several inputs, OUT must be a folder or a .dcx file");
        const FileFormat format = outputFormat(out);
        const std::vector<InputPage> pages =
            pagesOf(host, pathFromUtf8(positional.front()), all ? 0 : std::max(page, 1));
        tool.reporter().startProgress(pages.size());
        if (pages.size() == 1) tool.reporter().watchRows(positional.front());
        forEachOnThreads(pages.size(), jobs, [&](size_t i) {
            const InputPage& input = pages[i];
            const fs::path target = all ? pageFileName(outName, input.page, input.count) : out;
            bool converted = false;
            try {
                convertPage(host, input, target, format, encoding, write);
                converted = true;
            } catch (const HostError& error) {
                tool.reporter().error(describeError(error));
            }
            tool.reporter().stepProgress(target.filename().string(), converted);
        });
        tool.reporter().endProgress();
        return tool.status();
    }

    // A folder: each input becomes OUT/NAME.EXT.
    if (args.has("format") && formatOf("x." + *args.value("format")) == FileFormat::Unknown)
        throw UsageError("--format must be pcx, dcx, png, pbm, pgm, ppm, pam or pnm");
    // The file each input becomes.
    struct FolderTarget {
        fs::path input;
        std::string ext;
        fs::path target;
    };
    std::vector<FolderTarget> targets;
    for (const std::string& name : positional) {
        const fs::path input = pathFromUtf8(name);
        std::string ext = args.has("format")               ? *args.value("format")
                          : sniff(input) == InputKind::Pcx ? "png"
                                                           : "pcx";
        std::transform(ext.begin(), ext.end(), ext.begin(),
                       [](unsigned char c) { return char(std::tolower(c)); });
        targets.push_back(FolderTarget{input, ext, out / pathFromUtf8(input.stem().string() + "." + ext)});
    }
    // Two inputs of one name would write one file twice, the second over the
    // first: refuse before anything is written.
    std::map<std::string, size_t> writers;
    for (size_t i = 0; i < targets.size(); ++i) {
        std::vector<fs::path> names = {targets[i].target};
        if (all && formatOf(targets[i].target) != FileFormat::Dcx) {
            names.clear();
            int32_t count = 1;
            try {
                count = pagesOf(host, targets[i].input, 0).front().count;
            } catch (const HostError&) {
                // Reported when its turn comes; it writes nothing.
            }
            for (int32_t p = 1; p <= count; ++p)
                names.push_back(pageFileName(targets[i].target.string(), p, count));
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
                                "'" + positional[previous->second] + "' and '" + positional[i] +
                                    "' would both be written to '" + name.string() +
                                    "'; nothing was written. Convert them into different folders.");
        }
    }
    std::error_code made;
    fs::create_directories(out, made);
    if (!fs::is_directory(out)) throw UsageError("cannot make the folder '" + outName + "'");
    tool.reporter().startProgress(positional.size());
    if (positional.size() == 1) tool.reporter().watchRows(positional.front());
    forEachOnThreads(positional.size(), jobs, [&](size_t i) {
        const fs::path& input = targets[i].input;
        bool converted = false;
        try {
            const FileFormat format = formatOf("x." + targets[i].ext);
            const fs::path& target = targets[i].target;
            if (format == FileFormat::Dcx) {
                writeDcx(host, target, newPages(host, pagesOf(host, input, page), encoding));
            } else {
                for (const InputPage& p : pagesOf(host, input, all ? 0 : std::max(page, 1))) {
                    fs::path name = all ? pageFileName(target.string(), p.page, p.count) : target;
                    convertPage(host, p, name, format, encoding, write);
                }
            }
            converted = true;
        } catch (const HostError& error) {
            tool.reporter().error(describeError(error));
        } catch (const std::exception& error) {
            tool.reporter().error(input.string() + ": " + error.what());
        }
        tool.reporter().stepProgress(input.filename().string(), converted);
    });
    tool.reporter().endProgress();
    return tool.status();
}

int commandSplit(Tool& tool, const Arguments& args) {
    const std::vector<std::string>& positional = args.positional();
    if (positional.size() != 2) throw UsageError("split needs DCX and PATTERN");
    const fs::path source = pathFromUtf8(positional[0]);
    const std::string pattern = positional[1];
    const FileFormat format = outputFormat(pageFileName(pattern, 1, 1));
    const PageEncoding encoding = encodingOption(args);
    std::vector<InputPage> pages = pagesOf(tool.host(), source, 0);
    std::set<fs::path> names;
    for (const InputPage& page : pages) names.insert(pageFileName(pattern, page.page, page.count));
    if (names.size() != pages.size())
        throw UsageError("the pattern '" + pattern + "' gives every page the same name");
    tool.reporter().startProgress(pages.size());
    if (pages.size() == 1) tool.reporter().watchRows(source.string());
    for (const InputPage& page : pages) {
        const fs::path target = pageFileName(pattern, page.page, page.count);
        bool converted = false;
        try {
            convertPage(tool.host(), page, target, format, encoding);
            converted = true;
        } catch (const HostError& error) {
            tool.reporter().error(describeError(error));
        }
        tool.reporter().stepProgress(target.filename().string(), converted);
    }
    tool.reporter().endProgress();
    return tool.status();
}

int commandMerge(Tool& tool, const Arguments& args) {
    const std::vector<std::string>& positional = args.positional();
    if (positional.size() < 2) throw UsageError("merge needs OUT.dcx and at least one IN");
    const fs::path target = pathFromUtf8(positional.front());
    if (formatOf(target) != FileFormat::Dcx)
        throw UsageError("merge writes a DCX file: OUT must end in .dcx");
    const std::vector<InputPage> pages =
        pagesOf(tool.host(), std::vector<std::string>(positional.begin() + 1, positional.end()), 0);
    if (pages.size() > size_t(MAX_DCX_PAGES)) throw UsageError("a DCX file holds at most 1023 pages");
    writeDcx(tool.host(), target, newPages(tool.host(), pages, encodingOption(args)));
    return 0;
}

}  // namespace pcxtool
