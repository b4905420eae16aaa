#include "Tool.h"

#ifdef _WIN32
#include "Utf8Path.h"

// The arguments as UTF-16, so that file names outside the ANSI code page
// arrive whole; the tool holds them as UTF-8.
int wmain(int argc, wchar_t** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.push_back(pcxhost::utf8FromWide(argv[i]));
    return pcxtool::runTool(args);
}
#else
int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    return pcxtool::runTool(args);
}
#endif
