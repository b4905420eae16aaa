/*
 * Takes one command line from its words to its exit status. Version, help and completion are
 * answered first, without loading a filter; otherwise the command is looked up, its options are
 * parsed, the filter library is loaded and the command's function runs with a Tool that owns it.
 * Errors are sorted by type: a UsageError reaches the outer handler and gives 2, while the
 * failures caught further in give 1. encodingOption reads the depth and dither options for the
 * commands that write pages.
 */
#include "Tool.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include "CommandTable.h"
#include "Commands.h"
#include "Completion.h"
#include "DisplayName.h"
#include "Help.h"
#include "ResultCodes.h"
#include "TempFile.h"
#include "Utf8Path.h"
#include "pcxflt_version.h"

namespace pcxtool {

using namespace pcxhost;
namespace fs = std::filesystem;

PageEncoding encodingOption(const Arguments& args) {
    PageEncoding encoding;
    // The range 1 to 24 still admits numbers such as 16, which the check against the save depths
    // turns down. Without --depth the encoding keeps its default depth.
    if (std::optional<int64_t> depth = args.number("depth", 1, 24)) {
        // --depth names a depth: the picture's own is the option left out.
        if (*depth == 0 || !isSaveDepth(int32_t(*depth)))
            throw UsageError("--depth must be 1, 4, 8 or 24, not " + std::to_string(*depth));
        encoding.depth = int32_t(*depth);
    }
    encoding.dither = args.has("dither");
    return encoding;
}

namespace {

// PCX_FILTER, else the filter beside pcxtool and its host library (the build
// folder, or a Windows installation), else the one installed with pcxtool in
// the library folder beside its own; failing all, the system's library search.
fs::path defaultFilter() {
#ifdef PCXTOOL_INSTALLED_FILTER
    return findFilter({}, PCXTOOL_INSTALLED_FILTER);
#else
    return findFilter();
#endif
}

}  // namespace

int runTool(const std::vector<std::string>& args) {
    // Both calls come before any command can start writing files.
    removeTempFilesOnInterrupt();
    failWritesPastTheFileSizeLimit();
    // A missing command is a usage mistake, so the help goes to standard error with status 2; help
    // that was asked for goes to standard output with status 0.
    if (args.empty()) {
        std::fputs(toolHelp(), stderr);
        return 2;
    }
    std::string name = args.front();
    std::vector<std::string> rest(args.begin() + 1, args.end());
    if (name == "--version" || name == "-V") {
        std::fputs("pcxtool (pcxflt) " PCXFLT_VERSION "\n", stdout);
        return 0;
    }
    if (name == "--help" || name == "-h" || name == "help") {
        if (rest.empty()) {
            std::fputs(toolHelp(), stdout);
            return 0;
        }
        if (rest.front() == "all") {
            std::fputs(fullHelp().c_str(), stdout);
            return 0;
        }
        const char* text = commandHelp(rest.front());
        if (text == nullptr) {
            std::fprintf(stderr, "pcxtool: there is no command %s; see pcxtool --help\n",
                         displayName(rest.front(), NameQuotes::Always).c_str());
            return 2;
        }
        std::fputs(text, stdout);
        return 0;
    }
    if (name == "--completion") {
        // For the build, which installs what this prints: not in the help.
        const std::string shell = rest.size() == 1 ? rest.front() : std::string();
        // Any number of arguments other than one arrives here as an empty shell name. An empty
        // script is the sign of a name that is not supported.
        const std::string script = completionScript(shell);
        if (script.empty()) {
            std::fputs("pcxtool: --completion takes bash, zsh or list\n", stderr);
            return 2;
        }
        std::fputs(script.c_str(), stdout);
        return 0;
    }
    const CommandEntry* command = findCommand(name);
    // A table entry without a run function cannot be dispatched and is reported like an unknown
    // name.
    if (command == nullptr || command->run == nullptr) {
        std::fprintf(stderr, "pcxtool: there is no command %s; see pcxtool --help\n",
                     displayName(name, NameQuotes::Always).c_str());
        return 2;
    }
    try {
        Arguments parsed(rest, optionsOf(*command));
        // Answered before the filter is looked for, so a command's help can be read where no
        // filter is installed.
        if (parsed.has("help")) {
            std::fputs(commandHelp(name), stdout);
            return 0;
        }
        HostOptions options;
        // An absent option leaves the default of HostOptions in place.
        if (auto limit = parsed.number("max-pixels", 1, INT64_MAX)) options.maxPixels = uint64_t(*limit);
        // The upper bound of 1 << 30 fits in 32 bits, so the cast loses nothing.
        if (auto buffer = parsed.number("read-buffer", 1, 1 << 30))
            options.readBufferSize = uint32_t(*buffer);
        fs::path filterFile =
            parsed.value("filter") ? pathFromUtf8(*parsed.value("filter")) : defaultFilter();
        std::unique_ptr<FilterLibrary> filter;
        // Has its own handler because the reporter belongs to the Tool, which is created only once
        // the filter is loaded; the message is printed directly with the same prefix.
        try {
            filter = std::make_unique<FilterLibrary>(filterFile);
        } catch (const HostError& error) {
            std::fprintf(stderr, "pcxtool: %s\n",
                         displayName(describeError(error), NameQuotes::Never).c_str());
            return 1;
        }
        Tool tool(std::move(filter), options, parsed.has("strict"));
        try {
            // The folders of the files the command puts in place, each flushed once at its end.
            FolderFlushes folders;
            return command->run(tool, parsed);
        } catch (const HostError& error) {
            tool.reporter().error(describeError(error));
            return 1;
        } catch (const PictureError& error) {
            // Wrapped in a HostError so that describeError words picture failures and filter
            // failures alike.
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
        // By now name has matched an entry of the command table, so it is printed as typed, while
        // the error's text still goes through displayName.
        std::fprintf(stderr, "pcxtool %s: %s\nTry 'pcxtool %s --help'.\n", name.c_str(),
                     displayName(error.what(), NameQuotes::Never).c_str(), name.c_str());
        return 2;
    }
}

}  // namespace pcxtool
