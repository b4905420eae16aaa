// What a power cut may leave of a file that pcxtool edits or writes: the old
// file or the new one, whole, never an empty or a partial one. The new file
// is written beside the target, flushed to the disk, renamed over the
// target, and then the folder's entry is flushed. Seen here through strace:
// the flush (fsync or fdatasync) of the new file comes before the rename that
// puts it in place, and the flush of its folder after.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "TestHost.h"
#include "ToolRunner.h"

namespace {

namespace fs = std::filesystem;

// One call of the traced program: its name, and the files it names: the
// descriptor's file for a flush, the two names for a rename.
struct Call {
    std::string name;
    std::string from;  // fsync: the file flushed; rename: the old name
    std::string to;    // rename: the new name
    std::string line;
};

std::string lastPart(const std::string& name) { return fs::path(name).filename().string(); }

// The quoted names of a line, in order.
std::vector<std::string> quotedNames(const std::string& line) {
    std::vector<std::string> names;
    for (size_t at = line.find('"'); at != std::string::npos;) {
        const size_t end = line.find('"', at + 1);
        if (end == std::string::npos) break;
        names.push_back(line.substr(at + 1, end - at - 1));
        at = line.find('"', end + 1);
    }
    return names;
}

// The calls of strace -y's output that succeeded: flushes and renames.
std::vector<Call> readTrace(const std::string& file) {
    std::vector<Call> calls;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        // A failed call changed nothing. A call cut in two by another
        // thread's counts where it started ("<unfinished ...>").
        if (line.find("= -1") != std::string::npos) continue;
        for (const char* name : {"fsync", "fdatasync", "renameat2", "renameat", "rename"}) {
            const size_t at = line.find(std::string(name) + "(");
            if (at == std::string::npos || (at > 0 && std::isalnum(static_cast<unsigned char>(line[at - 1]))))
                continue;
            Call call{name, "", "", line};
            if (call.name.rfind("rename", 0) == 0) {
                const std::vector<std::string> names = quotedNames(line);
                if (names.size() < 2) break;
                call.from = names[0];
                call.to = names[1];
            } else {
                // fsync(4</folder/file>)
                const size_t open = line.find('<', at), close = line.find('>', open);
                if (open == std::string::npos || close == std::string::npos) break;
                call.from = line.substr(open + 1, close - open - 1);
            }
            calls.push_back(call);
            break;
        }
    }
    return calls;
}

std::string describe(const std::vector<Call>& calls) {
    std::string text;
    for (const Call& call : calls) text += "  " + call.line + "\n";
    return text.empty() ? "  (no flush and no rename)\n" : text;
}

// Why strace cannot trace pcxtool here (not installed, ptrace refused), or
// nothing when it can.
std::string whyNoStrace() {
    if (!toolrunner::havePeer("strace")) return "strace is not installed (scripts/setup-packages strace)";
    toolrunner::RunResult r = toolrunner::runProgram("strace", {"-f", "-o", "/dev/null", "true"});
    if (r.exitCode != 0) return "strace cannot trace here: " + r.err;
    return {};
}

// The sanitizers' options for the traced pcxtool, less the leak check,
// which cannot run under ptrace (a sanitizer build's; others ignore it).
std::string leakCheckOff() {
    const char* options = std::getenv("ASAN_OPTIONS");
    return std::string("ASAN_OPTIONS=") +
           (options != nullptr && *options != 0 ? std::string(options) + ":" : "") + "detect_leaks=0";
}

TEST(PcxtoolDurability, NewFileIsFlushedBeforeItsRenameAndTheFolderAfter) {
    const std::string why = whyNoStrace();
    if (!why.empty()) GTEST_SKIP() << why;
    testhost::TempDir dir;
    const std::string folder = fs::canonical(fs::path(dir.path("page.pbm")).parent_path()).string();
    const std::string pbm = folder + "/page.pbm";
    testhost::writeFile(pbm,
                        testhost::Bytes{'P', '1', '\n', '8', ' ', '2', '\n', '1', '0', '1', '0', '1', '0',
                                        '1', '0', '\n', '0', '0', '0', '0',  '1', '1', '1', '1', '\n'});
    const std::string png = folder + "/page.png", book = folder + "/book.dcx", out = folder + "/out.png",
                      fresh = folder + "/fresh.dcx", made = folder + "/made.png";
    ASSERT_EQ(toolrunner::pcxtool({"convert", pbm, png}).exitCode, 0);
    ASSERT_EQ(toolrunner::pcxtool({"convert", pbm, book}).exitCode, 0);
    ASSERT_EQ(toolrunner::pcxtool({"convert", pbm, out}).exitCode, 0);
    const std::string other = folder + "/other.pbm", intoOther = folder + "/into/other.pcx";
    fs::copy_file(pbm, other);

    // In order: each runs on what the one before left.
    const struct {
        const char* what;
        std::vector<std::string> args;
        const std::string& target;
    } cases[] = {
        {"add to a DCX file", {"add", book, png}, book},
        {"add a second page", {"add", book, png}, book},
        {"convert over an existing file", {"convert", pbm, out}, out},
        {"delete a page", {"delete", book, "1"}, book},
        {"replace a page in place, leaving space to give back",
         {"add", book, png, "--replace", "1", "--in-place"},
         book},
        {"compact", {"compact", book}, book},
        {"add to a DCX file that does not exist yet", {"add", fresh, png}, fresh},
        {"convert to a file that does not exist yet", {"convert", pbm, made}, made},
        // Each file flushed before its rename; the folder, once, after the last.
        {"convert two files into a folder", {"convert", pbm, other, folder + "/into/"}, intoOther},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string trace = folder + "/strace.txt";
        std::vector<std::string> args = {
            "-f",  "-y",           "-o",
            trace, "-e",           "trace=fsync,fdatasync,rename,renameat,renameat2",
            "-E",  leakCheckOff(), toolrunner::pcxtoolPath()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        toolrunner::RunResult r = toolrunner::runProgram("strace", args);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const std::vector<Call> calls = readTrace(trace);
        fs::remove(trace);
        if (c.args.back() == "--in-place") {
            // Written into the file itself: no copy, nothing renamed.
            for (const Call& call : calls) EXPECT_NE(call.name.rfind("rename", 0), 0u) << describe(calls);
            continue;
        }
        // The rename that puts the new file under the target's name.
        size_t renamed = calls.size();
        for (size_t i = 0; i < calls.size(); ++i)
            if (calls[i].name.rfind("rename", 0) == 0 && lastPart(calls[i].to) == lastPart(c.target))
                renamed = i;
        ASSERT_LT(renamed, calls.size()) << "no rename onto " << c.target << "\n" << describe(calls);
        const std::string temporary = lastPart(calls[renamed].from);
        EXPECT_NE(temporary, lastPart(c.target));
        const std::string targetFolder = fs::path(c.target).parent_path().string();
        bool fileFlushed = false, folderFlushed = false;
        for (size_t i = 0; i < renamed; ++i)
            fileFlushed |= calls[i].name.rfind("rename", 0) != 0 && lastPart(calls[i].from) == temporary;
        for (size_t i = renamed + 1; i < calls.size(); ++i)
            folderFlushed |= calls[i].name.rfind("rename", 0) != 0 && calls[i].from == targetFolder;
        EXPECT_TRUE(fileFlushed) << "the new file " << temporary << " is not flushed before its rename\n"
                                 << describe(calls);
        EXPECT_TRUE(folderFlushed) << "the folder " << targetFolder << " is not flushed after the rename\n"
                                   << describe(calls);
        EXPECT_FALSE(fs::exists(targetFolder + "/" + temporary));
        EXPECT_TRUE(fs::exists(c.target));
    }
    // The edits did what they say.
    toolrunner::RunResult info = toolrunner::pcxtool({"info", book});
    EXPECT_EQ(info.exitCode, 0) << info.err;
    EXPECT_NE(info.out.find("2 of 2"), std::string::npos) << info.out;
}

}  // namespace

#else
TEST(PcxtoolDurability, NewFileIsFlushedBeforeItsRenameAndTheFolderAfter) {
    GTEST_SKIP()
        << "strace is Linux's; the Windows build flushes with FlushFileBuffers and MOVEFILE_WRITE_THROUGH";
}
#endif
