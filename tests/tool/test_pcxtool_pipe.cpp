// pcxtool in a pipe, both ends: a picture that arrives through a pipe
// converts like one from a file (the tool does not take its first bytes to
// tell its kind, and the host copies it aside to read it twice); output to
// "-" goes into standard output as it is made where the format allows, and
// a reader that goes away early, a page that fails part way or an interrupt
// end the run as they do any program in a pipe, leaving no temporary file.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "TestHost.h"
#include "ToolRunner.h"

namespace {

namespace fs = std::filesystem;

std::string quoted(const std::string& text) { return "'" + text + "'"; }

// A command line run by bash (for its pipefail: a pipe's status is then
// pcxtool's when it fails).
toolrunner::RunResult shell(const std::string& command) {
    return toolrunner::runProgram("bash", {"-c", "set -o pipefail; " + command});
}

std::string tool() { return quoted(toolrunner::pcxtoolPath()); }

std::vector<std::string> filesIn(const std::string& folder) {
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    return names;
}

std::string text(const testhost::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// A DCX of two 400 x 400 colour pages of noise: in every format its pages
// are far more than a pipe holds (64 KiB), so a reader that stops early
// stops pcxtool part way.
std::string noiseDcx(const testhost::TempDir& dir) {
    std::string ppm = "P6\n400 400\n255\n";
    std::mt19937 random(21);
    for (int i = 0; i < 400 * 400 * 3; ++i) ppm += char(random() & 0xFF);
    const std::string source = dir.path("noise.ppm"), dcx = dir.path("noise.dcx");
    testhost::writeFile(source, testhost::Bytes(ppm.begin(), ppm.end()));
    EXPECT_EQ(toolrunner::pcxtool({"merge", dcx, source, source}).exitCode, 0);
    return dcx;
}

// The DCX with its page 2's header damaged: its first byte is no PCX's.
std::string damagedPage2(const testhost::TempDir& dir, const std::string& dcx) {
    testhost::Bytes bytes = testhost::readFile(dcx);
    const uint32_t page2 =
        uint32_t(bytes[8]) | uint32_t(bytes[9]) << 8 | uint32_t(bytes[10]) << 16 | uint32_t(bytes[11]) << 24;
    bytes.at(page2) = 0x33;
    const std::string damaged = dir.path("damaged.dcx");
    testhost::writeFile(damaged, bytes);
    return damaged;
}

TEST(PcxtoolPipe, APnmPictureFromAPipeConvertsToPcx) {
    testhost::TempDir dir;
    struct Case {
        const char* name;
        std::string bytes;
    };
    std::string ppm = "P6\n7 3\n255\n", pbm = "P4\n13 2\n";
    for (int i = 0; i < 7 * 3 * 3; ++i) ppm += char(i * 37);
    pbm += std::string("\xA5\x18\x3C\xF0", 4);
    for (const Case& c : {Case{"colour.ppm", ppm}, Case{"page.pbm", pbm}}) {
        const std::string source = dir.path(c.name), pcx = dir.path("out.pcx"),
                          back = dir.path(c.name) + ".back";
        testhost::writeFile(source, testhost::Bytes(c.bytes.begin(), c.bytes.end()));
        toolrunner::RunResult r =
            toolrunner::runProgram("sh", {"-c", "cat '" + source + "' | '" + toolrunner::pcxtoolPath() +
                                                    "' convert /dev/stdin '" + pcx + "'"});
        ASSERT_EQ(r.exitCode, 0) << c.name << ": " << r.err;
        const std::string ext = std::string(c.name).substr(std::string(c.name).size() - 4);
        ASSERT_EQ(toolrunner::pcxtool({"convert", pcx, back + ext}).exitCode, 0);
        EXPECT_EQ(testhost::readFile(back + ext), testhost::readFile(source)) << c.name;
    }
}

// Standard output holds the same bytes as a file of that format would. The
// temporary folder does not exist: where the output goes straight into
// standard output no temporary file is needed, and none could be made.
TEST(PcxtoolPipe, OutputToStandardOutputIsWrittenStraightInWhereTheFormatAllows) {
    testhost::TempDir dir;
    const std::string dcx = noiseDcx(dir);
    const std::string noFolder = quoted(dir.path("no-such-folder"));
    struct Case {
        const char* format;
        const char* into;  // how standard output is given: a pipe, or a file
        bool multiPage;
    };
    const Case cases[] = {
        // Written forward only: into a pipe as the pages are made.
        {"pnm", "pipe", false},
        {"png", "pipe", false},
        {"bmp", "pipe", false},
        {"jpg", "pipe", false},
        {"gif", "pipe", true},
        {"webp", "pipe", false},
        {"pdf", "pipe", true},
        // Their writers seek: straight into a file that seeks.
        {"tiff", "file", true},
        {"dcx", "file", true},
        {"pcx", "file", false},
        // Into a file the others too.
        {"png", "file", false},
        {"pdf", "file", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.format) + " into a " + c.into);
        const std::string expected = dir.path(std::string("expected.") + c.format),
                          out = dir.path(std::string("out.") + c.format);
        const std::vector<std::string> pages =
            c.multiPage ? std::vector<std::string>{} : std::vector<std::string>{"--page", "2"};
        std::vector<std::string> args = {"convert", dcx, expected};
        args.insert(args.end(), pages.begin(), pages.end());
        ASSERT_EQ(toolrunner::pcxtool(args).exitCode, 0);
        std::string command = "TMPDIR=" + noFolder + " " + tool() + " convert " + quoted(dcx) +
                              " - --format " + c.format + (c.multiPage ? "" : " --page 2");
        command += std::string(c.into) == "pipe" ? " | cat > " + quoted(out) : " > " + quoted(out);
        toolrunner::RunResult r = shell(command);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(testhost::readFile(out) == testhost::readFile(expected))
            << "not the bytes of " << expected;
    }
}

// A format whose writer seeks goes through a file of our own in the
// temporary folder when standard output cannot take it from its start: a
// pipe, or a file appended to. The file is gone at the end.
TEST(PcxtoolPipe, AFormatThatSeeksGoesThroughATemporaryFileThatIsRemoved) {
    testhost::TempDir dir;
    const std::string dcx = noiseDcx(dir);
    const std::string temp = dir.path("temp");
    fs::create_directory(temp);
    for (const char* format : {"tiff", "dcx", "pcx"}) {
        SCOPED_TRACE(format);
        const std::string page = std::string(format) == "pcx" ? " --page 2" : "";
        const std::string expected = dir.path(std::string("expected.") + format),
                          out = dir.path(std::string("out.") + format);
        ASSERT_EQ(shell(tool() + " convert " + quoted(dcx) + " " + quoted(expected) + page).exitCode, 0);
        const std::string convert = "TMPDIR=" + quoted(temp) + " " + tool() + " convert " + quoted(dcx) +
                                    " - --format " + format + page;
        toolrunner::RunResult piped = shell(convert + " | cat > " + quoted(out));
        EXPECT_EQ(piped.exitCode, 0) << piped.err;
        EXPECT_TRUE(testhost::readFile(out) == testhost::readFile(expected))
            << "not the bytes of " << expected;
        EXPECT_EQ(filesIn(temp), std::vector<std::string>{});
        // Appended after bytes of its own: the output follows them, whole.
        testhost::writeFile(out, testhost::Bytes{'h', 'e', 'a', 'd'});
        toolrunner::RunResult appended = shell(convert + " >> " + quoted(out));
        EXPECT_EQ(appended.exitCode, 0) << appended.err;
        testhost::Bytes whole = {'h', 'e', 'a', 'd'};
        const testhost::Bytes made = testhost::readFile(expected);
        whole.insert(whole.end(), made.begin(), made.end());
        EXPECT_TRUE(testhost::readFile(out) == whole) << "not the four bytes, then those of " << expected;
        EXPECT_EQ(filesIn(temp), std::vector<std::string>{});
    }
}

// A socket as standard output (a service's connection) cannot be opened
// again by name: the output goes through a temporary file even in a format
// written forward only, and arrives whole.
TEST(PcxtoolPipe, ASocketAsStandardOutputTakesTheWholeOutput) {
    if (!toolrunner::havePeer("python3")) GTEST_SKIP() << "python3 is not installed";
    testhost::TempDir dir;
    const std::string dcx = noiseDcx(dir);
    const std::string temp = dir.path("temp"), expected = dir.path("expected.ppm"), out = dir.path("out.ppm");
    fs::create_directory(temp);
    ASSERT_EQ(toolrunner::pcxtool({"convert", dcx, expected, "--page", "2"}).exitCode, 0);
    const std::string script = R"(
import os, socket, subprocess, sys
ours, theirs = socket.socketpair()
env = dict(os.environ, TMPDIR=sys.argv[3])
tool = subprocess.Popen([sys.argv[1], 'convert', sys.argv[2], '-', '--format', 'pnm', '--page', '2'],
                        stdout=theirs.fileno(), env=env)
theirs.close()
with open(sys.argv[4], 'wb') as out:
    while True:
        block = ours.recv(1 << 16)
        if not block:
            break
        out.write(block)
sys.exit(tool.wait())
)";
    toolrunner::RunResult r =
        toolrunner::runProgram("python3", {"-c", script, toolrunner::pcxtoolPath(), dcx, temp, out});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(testhost::readFile(out) == testhost::readFile(expected)) << "not the bytes of " << expected;
    EXPECT_EQ(filesIn(temp), std::vector<std::string>{});
}

// `pcxtool convert big.dcx - --format pnm | head -c 20`: pcxtool ends by
// SIGPIPE (the shell's status 141) without a word, whether it wrote
// straight into the pipe or from a temporary file, and with its input from
// standard input (copied into a temporary file first); nothing is left in
// the temporary folder. Where SIGPIPE was ignored from the start the write
// fails instead: one line says so, and the status is 1.
TEST(PcxtoolPipe, AReaderThatClosesEarlyEndsTheRunQuietlyAndLeavesNoFile) {
    testhost::TempDir dir;
    const std::string dcx = noiseDcx(dir);
    const std::string temp = dir.path("temp");
    fs::create_directory(temp);
    struct Case {
        const char* format;
        bool fromStandardInput;
        bool pipeSignalIgnored;
    };
    const Case cases[] = {
        {"pnm", false, false}, {"pdf", false, false}, {"tiff", false, false}, {"pcx", false, false},
        {"pnm", true, false},  {"tiff", true, false}, {"pnm", false, true},   {"tiff", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.format) + (c.fromStandardInput ? " from standard input" : "") +
                     (c.pipeSignalIgnored ? ", SIGPIPE ignored" : ""));
        const std::string head = dir.path("head"), status = dir.path("status"), err = dir.path("err");
        const std::string input = c.fromStandardInput ? "- < " + quoted(dcx) : quoted(dcx);
        toolrunner::RunResult r =
            shell(std::string(c.pipeSignalIgnored ? "trap '' PIPE; " : "") + "{ TMPDIR=" + quoted(temp) +
                  " " + tool() + " convert " + input + " - --format " + c.format + " --page 2 2> " +
                  quoted(err) + "; echo $? > " + quoted(status) + "; } | head -c 20 > " + quoted(head));
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(testhost::readFile(head).size(), 20u);
        EXPECT_EQ(text(testhost::readFile(status)), c.pipeSignalIgnored ? "1\n" : "141\n");
        EXPECT_EQ(text(testhost::readFile(err)),
                  c.pipeSignalIgnored
                      ? "pcxtool: -: HOST_FILE_FAILED (-1005): cannot write to standard output: "
                        "Broken pipe (its reader closed it).\n"
                      : "");
        EXPECT_EQ(filesIn(temp), std::vector<std::string>{});
    }
}

// A page that cannot be read, after pages already written into the pipe:
// the run fails, naming the page, as every program in a pipe does.
TEST(PcxtoolPipe, APageThatFailsPartWayFailsTheRun) {
    testhost::TempDir dir;
    const std::string damaged = damagedPage2(dir, noiseDcx(dir));
    const std::string temp = dir.path("temp");
    fs::create_directory(temp);
    for (const char* format : {"pdf", "gif", "tiff", "dcx"}) {
        SCOPED_TRACE(format);
        toolrunner::RunResult r = shell("TMPDIR=" + quoted(temp) + " " + tool() + " convert " +
                                        quoted(damaged) + " - --format " + format + " | cat > /dev/null");
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_NE(r.err.find("damaged.dcx: page 2: RESULT_BAD_FORMAT"), std::string::npos) << r.err;
        EXPECT_EQ(filesIn(temp), std::vector<std::string>{});
    }
}

// Standard input, a device and a pipe are read from a copy in the temporary
// folder, but messages name them as they were given.
TEST(PcxtoolPipe, MessagesNameACopiedInputAsItWasGiven) {
    testhost::TempDir dir;
    const std::string damaged = damagedPage2(dir, noiseDcx(dir));
    const std::string junk = dir.path("junk.txt");
    testhost::writeFile(junk, testhost::Bytes{'j', 'u', 'n', 'k', '\n'});
    struct Case {
        std::string command;
        std::string expected;  // the start of standard error
    };
    const std::vector<Case> cases = {
        {"info - < " + quoted(junk), "pcxtool: -: HOST_BAD_PICTURE (-1004): the file is not a picture"},
        {"info /dev/null", "pcxtool: /dev/null: HOST_BAD_PICTURE (-1004): the file is not a picture"},
        {"info - < /dev/null", "pcxtool: -: HOST_BAD_PICTURE (-1004)"},
        {"info - < " + quoted(damaged), "pcxtool: -: page 2: RESULT_BAD_FORMAT (-9)"},
        {"convert - " + quoted(dir.path("out.tiff")) + " < " + quoted(damaged),
         "pcxtool: -: page 2: RESULT_BAD_FORMAT (-9)"},
        {"convert /dev/stdin " + quoted(dir.path("out.pdf")) + " < " + quoted(damaged),
         "pcxtool: /dev/stdin: page 2: RESULT_BAD_FORMAT (-9)"},
        {"convert - - --format pdf < " + quoted(damaged) + " > /dev/null",
         "pcxtool: -: page 2: RESULT_BAD_FORMAT (-9)"},
        {"info --json - < " + quoted(damaged), "pcxtool: -: page 2: RESULT_BAD_FORMAT (-9)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        toolrunner::RunResult r = shell(tool() + " " + c.command);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err.find("pcxtool-"), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("pcxtool-"), std::string::npos) << r.out;
        EXPECT_EQ(r.err.substr(0, c.expected.size()), c.expected) << r.err;
    }
}

// Ctrl-C while the progress line of a large page is on the terminal: the
// line is cleared (the terminal's own ^C with it) before pcxtool ends with
// 130, so that the shell's prompt starts on a clean line.
TEST(PcxtoolPipe, AnInterruptClearsTheProgressLine) {
    if (!toolrunner::havePeer("python3")) GTEST_SKIP() << "python3 is not installed";
    testhost::TempDir dir;
    // A one-bit page of 16000 x 16000 (2^24 pixels and more show progress),
    // which takes a while to code as CCITT G4.
    std::string pbm = "P4\n16000 16000\n";
    const std::string row = std::string("\xF0\x0F\xAA\x55", 4);
    pbm.reserve(pbm.size() + size_t(2000) * 16000);
    for (int i = 0; i < 500 * 16000; ++i) pbm += row;
    const std::string source = dir.path("page.pbm"), pcx = dir.path("page.pcx");
    testhost::writeFile(source, testhost::Bytes(pbm.begin(), pbm.end()));
    ASSERT_EQ(toolrunner::pcxtool({"convert", source, pcx}).exitCode, 0);
    const std::string script = R"(
import os, pty, select, sys
pid, fd = pty.fork()
if pid == 0:
    os.execv(sys.argv[1], sys.argv[1:])
out, sent = b'', False
while True:
    ready, _, _ = select.select([fd], [], [], 60)
    if not ready:
        break
    try:
        chunk = os.read(fd, 4096)
    except OSError:
        break
    if not chunk:
        break
    out += chunk
    if not sent and b'%' in out:
        os.write(fd, b'\x03')
        sent = True
_, status = os.waitpid(pid, 0)
sys.stdout.write('%d %s' % (os.waitstatus_to_exitcode(status), out.decode('latin-1')))
)";
    toolrunner::RunResult r = toolrunner::runProgram(
        "python3", {"-c", script, toolrunner::pcxtoolPath(), "convert", pcx, dir.path("page.tiff")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ASSERT_EQ(r.out.substr(0, 4), "130 ") << r.out;
    EXPECT_NE(r.out.find("page.pcx 0%"), std::string::npos) << r.out;
    const std::string clear = "\r\x1b[K";
    ASSERT_GE(r.out.size(), clear.size());
    EXPECT_EQ(r.out.substr(r.out.size() - clear.size()), clear) << r.out;
    EXPECT_FALSE(fs::exists(dir.path("page.tiff")));
}

}  // namespace
#endif
