// check and compact: what is wrong with files, and the space their edits left.
#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "Commands.h"
#include "DisplayName.h"
#include "PageFiles.h"
#include "Utf8Path.h"

namespace pcxtool {

using namespace pcxhost;
namespace fs = std::filesystem;

namespace {

// Lets a page be loaded for its side effects alone: the damage reports and errors matter to check,
// the pixels do not.
class DiscardingSink : public RowSink {
   public:
    void begin(const PageInfo&, const RowLayout&) override {}
    void row(int32_t, const uint8_t*) override {}
};

std::string pagesText(int32_t count) { return std::to_string(count) + (count == 1 ? " page" : " pages"); }

}  // namespace

int commandCheck(Tool& tool, const Arguments& args) {
    const std::vector<std::string>& files = args.positional();
    if (files.empty()) throw UsageError("check needs at least one FILE");
    // Every page is loaded as a conversion would load it, and what the load
    // met is gathered here instead of noted.
    std::vector<PageDamage> found;
    HostOptions options = tool.host().options();
    options.onDamage = [&found](const PageDamage& damage) { found.push_back(damage); };
    bool raw = false;  // the page loaded was stored raw
    options.onStoredRaw = [&raw](const fs::path&, int32_t) { raw = true; };
    const PcxHost checker(tool.filter(), options);
    bool sound = true;
    for (const std::string& name : files) {
        const fs::path file = pathFromUtf8(name);
        const FileFormat format = sniffFile(file);
        if (format != FileFormat::Unknown && !isPcxFormat(format)) {
            // Read by convert, but not through the filter: nothing of it is checked.
            std::string kind = formatName(format);
            std::transform(kind.begin(), kind.end(), kind.begin(),
                           [](unsigned char c) { return char(std::toupper(c)); });
            std::printf("%s: a %s file, not checked; check looks at PCX and DCX pages.\n",
                        displayName(name).c_str(), kind.c_str());
            sound = false;
            continue;
        }
        int32_t count = 0;
        try {
            // A broken page 1 does not hide the pages a DCX directory lists.
            count = checker.pageCount(file);
        } catch (const HostError& error) {
            std::printf("%s\n", describeError(error).c_str());
            sound = false;
            continue;
        }
        int32_t damaged = 0;
        for (int32_t page = 1; page <= count; ++page) {
            found.clear();
            raw = false;
            try {
                DiscardingSink sink;
                checker.loadPage(file, page, sink);
            } catch (const HostError& error) {
                std::printf("%s\n", describeError(error).c_str());
                ++damaged;
                continue;
            }
            for (const PageDamage& damage : found) std::printf("%s\n", describeDamage(damage).c_str());
            if (!found.empty()) ++damaged;
            // Sound, but read otherwise than the filter reads it.
            if (found.empty() && raw)
                std::printf("%s: page %d: stored uncompressed; its rows are read as they are.\n",
                            displayName(name).c_str(), page);
        }
        if (damaged == 0)
            std::printf("%s: %s, none damaged.\n", displayName(name).c_str(), pagesText(count).c_str());
        else
            std::printf("%s: %s, %d damaged.\n", displayName(name).c_str(), pagesText(count).c_str(),
                        damaged);
        sound = sound && damaged == 0;
    }
    std::fflush(stdout);
    return sound ? 0 : 1;
}

int commandCompact(Tool& tool, const Arguments& args) {
    const std::vector<std::string>& files = args.positional();
    if (files.size() != 1) throw UsageError("compact needs exactly one DCX");
    PcxDocument document = PcxDocument::open(tool.host(), pathFromUtf8(files.front()), EditMode::ThroughCopy,
                                             !args.has("no-wait"));
    const uint64_t given = document.compact();
    std::printf("%s: %s, %llu bytes given back.\n", displayName(files.front()).c_str(),
                pagesText(document.pageCount()).c_str(), static_cast<unsigned long long>(given));
    return 0;
}

}  // namespace pcxtool
