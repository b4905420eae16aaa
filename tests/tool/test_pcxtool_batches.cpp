// pcxtool on many files and on large pages, as a user sees it: a batch ends
// with one line that sums it up, a single conversion that works says
// nothing, and on a terminal (never through a pipe) the progress of a batch,
// or of the rows of one large page, is shown on a line of its own that is
// cleared at the end.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#endif

#include <filesystem>
#include <string>
#include <vector>

#include "TestHost.h"
#include "ToolRunner.h"

namespace {

using toolrunner::pcxtool;
using toolrunner::RunResult;

// The text with a Windows console program's line ends ("\r\n") as "\n"; a
// lone "\r" stays.
std::string lines(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i)
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out += text[i];
    return out;
}

size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

class BatchTest : public ::testing::Test {
   protected:
    void SetUp() override {
        charts = path("charts.dcx");
        RunResult r = pcxtool({"chart", charts, "--width", "64", "--height", "48"});
        ASSERT_EQ(r.exitCode, 0) << describe(r);
        // The same four pages, the second of which points at rubbish.
        testhost::Bytes bytes = testhost::readFile(charts);
        testhost::putWord(bytes, 8, uint32_t(bytes.size()));
        bytes.insert(bytes.end(), 200, 'z');
        damaged = path("damaged.dcx");
        testhost::writeFile(damaged, bytes);
        for (const char* name : {"one.pcx", "two.pcx"}) {
            r = pcxtool({"convert", charts, "--page", "2", path(name)});
            ASSERT_EQ(r.exitCode, 0) << describe(r);
        }
    }
    std::string path(const std::string& name) const { return dir.path(name); }

    testhost::TempDir dir;
    std::string charts, damaged;
};

TEST_F(BatchTest, ABatchEndsWithOneSummaryLineAndASingleFileThatWorksSaysNothing) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int exitCode;
        std::string summary;  // the whole of standard error's last line; empty: nothing at all
    } cases[] = {
        {"files into a folder",
         {"convert", path("one.pcx"), path("two.pcx"), path("out/")},
         0,
         "pcxtool: 2 converted\n"},
        {"files into a folder, one missing",
         {"convert", path("one.pcx"), path("missing.pcx"), path("two.pcx"), path("out/")},
         1,
         "pcxtool: 2 converted, 1 failed\n"},
        {"every page", {"convert", charts, "--all", path("page.png")}, 0, "pcxtool: 4 converted\n"},
        {"every page, one damaged",
         {"convert", damaged, "--all", path("page.png")},
         1,
         "pcxtool: 3 converted, 1 failed\n"},
        {"every page on threads, one damaged",
         {"convert", damaged, "--all", "--jobs", "3", path("page.pbm")},
         1,
         "pcxtool: 3 converted, 1 failed\n"},
        {"split", {"split", damaged, path("split.pcx")}, 1, "pcxtool: 3 converted, 1 failed\n"},
        {"a single page", {"convert", charts, "--page", "3", path("single.png")}, 0, ""},
        {"a single file into a folder", {"convert", path("one.pcx"), path("alone/")}, 0, ""},
        {"several files into one DCX file",
         {"convert", path("one.pcx"), path("two.pcx"), path("both.dcx")},
         0,
         ""},
    };
    for (const Case& c : cases) {
        RunResult r = pcxtool(c.args);
        r.err = lines(r.err);
        EXPECT_EQ(r.exitCode, c.exitCode) << c.name << "\n" << describe(r);
        if (c.summary.empty()) {
            EXPECT_EQ(r.err, "") << c.name;
            continue;
        }
        ASSERT_GE(r.err.size(), c.summary.size()) << c.name << "\n" << describe(r);
        EXPECT_EQ(r.err.substr(r.err.size() - c.summary.size()), c.summary) << c.name << "\n" << r.err;
        EXPECT_EQ(count(r.err, " converted"), 1u) << c.name << "\n" << r.err;
        // The failures are named before the summary, one line each; nothing
        // of a progress line reaches a pipe.
        EXPECT_EQ(count(r.err, "\n"), size_t(c.exitCode == 0 ? 1 : 2)) << c.name << "\n" << r.err;
        EXPECT_EQ(r.err.find('\r'), std::string::npos) << c.name;
    }
    // A single page that fails has its error, and no summary.
    RunResult failed = pcxtool({"convert", damaged, "--page", "2", path("bad.png")});
    failed.err = lines(failed.err);
    EXPECT_EQ(failed.exitCode, 1);
    EXPECT_NE(failed.err.find("page 2: RESULT_BAD_FORMAT"), std::string::npos) << failed.err;
    EXPECT_EQ(failed.err.find("converted"), std::string::npos) << failed.err;
}

#ifndef _WIN32
// Runs pcxtool with its standard error on a pseudo-terminal (standard input
// and output on /dev/null); returns what the terminal showed.
std::string onTerminal(const std::vector<std::string>& args, int* exitCode) {
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return "openpty failed";
    const std::string program = toolrunner::pcxtoolPath();
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t child = fork();
    if (child == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(slave, 2);
        close(master);
        close(slave);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    close(slave);
    std::string shown;
    char buffer[4096];
    for (;;) {
        ssize_t n = read(master, buffer, sizeof buffer);
        if (n > 0) {
            shown.append(buffer, size_t(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;  // EIO once the child has closed the terminal
        }
    }
    close(master);
    int status = 0;
    waitpid(child, &status, 0);
    *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return shown;
}

TEST_F(BatchTest, OnATerminalProgressIsShownAndClearedThroughAPipeNever) {
    // A 4096 x 4096 page (2^24 pixels, as large as a page must be to show its rows).
    const std::string pbm = path("big.pbm"), big = path("big.pcx");
    testhost::Bytes bytes;
    const std::string header = "P4\n4096 4096\n";
    bytes.assign(header.begin(), header.end());
    for (size_t i = 0; i < 4096 / 8 * 4096; ++i) bytes.push_back(uint8_t(i * 37 >> 5));
    testhost::writeFile(pbm, bytes);
    RunResult made = pcxtool({"convert", pbm, big});
    ASSERT_EQ(made.exitCode, 0) << describe(made);
    EXPECT_EQ(made.err, "") << "no progress through a pipe";

    int status = -1;
    std::string shown = onTerminal({"convert", big, path("big.pbm")}, &status);
    EXPECT_EQ(status, 0) << shown;
    for (const char* share : {" 0%", " 50%", " 100%"})
        EXPECT_NE(shown.find("\rpcxtool: " + big + share + "\x1b[K"), std::string::npos) << share << "\n"
                                                                                         << shown;
    ASSERT_GE(shown.size(), 4u);
    EXPECT_EQ(shown.substr(shown.size() - 4), "\r\x1b[K") << "the line is cleared at the end";

    // A small page shows nothing; a batch counts its items, then sums them up.
    shown = onTerminal({"convert", charts, "--page", "1", path("small.png")}, &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(shown, "");
    shown = onTerminal({"convert", path("one.pcx"), path("two.pcx"), path("out/")}, &status);
    EXPECT_EQ(status, 0);
    EXPECT_NE(shown.find("\rpcxtool: 1 of 2 done ("), std::string::npos) << shown;
    EXPECT_NE(shown.find("\rpcxtool: 2 of 2 done ("), std::string::npos) << shown;
    EXPECT_NE(shown.find("\r\x1b[Kpcxtool: 2 converted\r\n"), std::string::npos) << shown;
}

// The progress line names each item as messages do: a name that holds an
// escape sequence is quoted, so that only the line's own \r and ESC [K
// reach the terminal.
TEST_F(BatchTest, OnATerminalProgressQuotesNamesThatAreNotText) {
    const std::string red = path("red\x1b[31m.pcx"), bad = path("bad\xff.pcx");
    std::filesystem::copy_file(path("one.pcx"), red);
    std::filesystem::copy_file(path("two.pcx"), bad);
    int status = -1;
    std::string shown = onTerminal({"convert", red, bad, path("out/")}, &status);
    EXPECT_EQ(status, 0) << shown;
    EXPECT_NE(shown.find(" done ('red'$'\\033''[31m.pcx')\x1b[K"), std::string::npos) << shown;
    EXPECT_NE(shown.find(" done ('bad'$'\\377''.pcx')\x1b[K"), std::string::npos) << shown;
    std::string rest = shown;
    for (const std::string& own : {std::string("\r\x1b[K"), std::string("\x1b[K")})
        for (size_t at; (at = rest.find(own)) != std::string::npos;) rest.erase(at, own.size());
    EXPECT_EQ(rest.find('\x1b'), std::string::npos) << shown;
    EXPECT_EQ(rest.find('\xff'), std::string::npos) << shown;
}
#endif

}  // namespace
