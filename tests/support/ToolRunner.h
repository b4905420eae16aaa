// Runs pcxtool and the peer tools as child processes: their exit status,
// what they wrote, and the peak resident memory the child used.
#ifndef PCX_TOOL_RUNNER_H
#define PCX_TOOL_RUNNER_H

#include <string>
#include <vector>

namespace toolrunner {

struct RunResult {
    int exitCode = -1;  // 128 + signal when the child was killed
    std::string out;
    std::string err;
    long maxRssKilobytes = 0;  // from wait4's rusage
};

// A run as a failed check shows it: the exit status, the start of standard
// output and all of standard error.
inline std::string describe(const RunResult& r) {
    return "exit " + std::to_string(r.exitCode) + "\nstdout:\n" + r.out.substr(0, 3000) + "\nstderr:\n" +
           r.err;
}

// Runs the program (a path, or a name looked up on PATH) with the arguments,
// without a shell; standard input is empty.
RunResult runProgram(const std::string& program, const std::vector<std::string>& args);

// pcxtool from the build folder.
#ifdef PCX_BUILD_DIR
#ifdef _WIN32
inline std::string pcxtoolPath() { return std::string(PCX_BUILD_DIR) + "/pcxtool.exe"; }
inline std::string filterPath() { return std::string(PCX_BUILD_DIR) + "/pcxflt.dll"; }
#else
inline std::string pcxtoolPath() { return std::string(PCX_BUILD_DIR) + "/pcxtool"; }
inline std::string filterPath() { return std::string(PCX_BUILD_DIR) + "/libpcxflt.so"; }
#endif
inline RunResult pcxtool(const std::vector<std::string>& args) { return runProgram(pcxtoolPath(), args); }
#endif

// True when the program can be run: an executable path, or a name on PATH.
bool havePeer(const std::string& program);

}  // namespace toolrunner

#endif  // PCX_TOOL_RUNNER_H
