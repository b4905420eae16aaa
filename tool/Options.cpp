// The options that several commands take about the pages they read and the
// files they write.
#include <optional>
#include <string>

#include "Commands.h"

namespace pcxtool {

using namespace pcxhost;

// --depth, --dither, --quality, --dpi X[xY] and --png-level.
OutputOptions outputOptions(const Arguments& args) {
    OutputOptions options;
    const PageEncoding encoding = encodingOption(args);
    options.depth = encoding.depth;
    options.dither = encoding.dither;
    options.quality = int32_t(args.number("quality", 1, 100).value_or(0));
    options.pngLevel = int32_t(args.number("png-level", 0, 9).value_or(-1));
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
PageSelection pageSelection(const Arguments& args, bool* named) {
    if (args.has("page") && args.has("pages")) throw UsageError("--page and --pages exclude each other");
    if (args.has("all") && (args.has("page") || args.has("pages")))
        throw UsageError("--all and --page or --pages exclude each other");
    if (named != nullptr) *named = args.has("page") || args.has("pages");
    if (args.has("page")) {
        // last and last-N as --pages takes them, through its parser; a number as before.
        const std::string page = *args.value("page");
        if (page.compare(0, 4, "last") == 0) return PageSelection::onePage(page);
        return PageSelection::single(int32_t(*args.number("page", 1, MAX_DCX_PAGES)));
    }
    if (args.has("pages")) return PageSelection::parse(*args.value("pages"));
    return PageSelection();
}

}  // namespace pcxtool
