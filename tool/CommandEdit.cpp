// add and delete: pages into and out of a DCX file, through the host's
// document, which decides how each edit reaches the file.
#include <set>
#include <string>
#include <vector>

#include "Commands.h"
#include "ResultCodes.h"
#include "Utf8Path.h"

namespace pcxtool {

using namespace pcxhost;
namespace fs = std::filesystem;

int commandAdd(Tool& tool, const Arguments& args) {
    const std::vector<std::string>& positional = args.positional();
    if (positional.size() < 2) throw UsageError("add needs DCX and at least one IN");
    if (args.has("insert") && args.has("replace"))
        throw UsageError("--insert and --replace exclude each other");
    const fs::path target = pathFromUtf8(positional.front());
    const PageEncoding encoding = encodingOption(args);
    const std::vector<InputPage> inputs = tool.inputs().pagesOf(
        std::vector<std::string>(positional.begin() + 1, positional.end()), pageSelection(args));
    PcxDocument document = PcxDocument::openOrNew(
        tool.host(), target, args.has("in-place") ? EditMode::InPlace : EditMode::ThroughCopy,
        !args.has("no-wait"));
    std::vector<NewPage> pages = tool.inputs().newPages(inputs, encoding);

    if (args.has("replace")) {
        if (!document.exists()) document.requirePage(1);  // no file, whatever the page
        const int32_t page = int32_t(*args.number("replace", 1, MAX_DCX_PAGES));
        document.requirePage(page);
        if (pages.size() != 1)
            throw UsageError("--replace takes exactly one page; the inputs hold " +
                             std::to_string(pages.size()));
        document.replacePage(page, pages.front());
        return 0;
    }
    const int32_t before = args.has("insert") ? int32_t(*args.number("insert", 1, MAX_DCX_PAGES)) : 0;
    if (before > 0)
        document.insertPages(before, pages);
    else
        document.appendPages(pages);
    return 0;
}

int commandDelete(Tool& tool, const Arguments& args) {
    const std::vector<std::string>& positional = args.positional();
    if (positional.size() < 2) throw UsageError("delete needs DCX and at least one PAGE");
    // Each PAGE a list as --pages takes it (2-4,7,last), read before the
    // file is opened so that a mistake in one changes nothing.
    std::vector<PageSelection> lists;
    for (size_t i = 1; i < positional.size(); ++i) lists.push_back(PageSelection::parse(positional[i]));
    PcxDocument document = PcxDocument::open(tool.host(), pathFromUtf8(positional.front()),
                                             args.has("in-place") ? EditMode::InPlace : EditMode::ThroughCopy,
                                             !args.has("no-wait"));
    std::set<int32_t> pages;
    for (const PageSelection& list : lists)
        for (int32_t page : list.resolve(document.pageCount(), document.file())) {
            document.requirePage(page);
            pages.insert(page);
        }
    document.deletePages(pages);
    return 0;
}

}  // namespace pcxtool
