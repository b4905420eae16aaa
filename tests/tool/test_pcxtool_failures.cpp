// pcxtool when things go wrong, as users meet it: outputs that would collide,
// interrupts, files that cannot be read or written, damaged pages.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#endif

#include "TestHost.h"
#include "ToolRunner.h"

namespace {

namespace fs = std::filesystem;
using toolrunner::pcxtool;
using toolrunner::RunResult;

void writeGrey(const std::string& path, uint8_t level, int width = 8, int height = 8) {
    std::ofstream out(path, std::ios::binary);
    out << "P5\n"
        << width << " " << height << "\n255\n"
        << std::string(size_t(width) * size_t(height), char(level));
}

class PcxtoolFailures : public ::testing::Test {
   protected:
    std::string path(const std::string& name) const { return dir.path(name); }
    testhost::TempDir dir;
};

// Two inputs of one name into one folder: refused before anything is
// written, naming both; inputs whose names differ still convert.
TEST_F(PcxtoolFailures, InputsThatWouldWriteOneFileTwiceAreRefusedBeforeAnyIsWritten) {
    fs::create_directories(path("d1"));
    fs::create_directories(path("d2"));
    writeGrey(path("grey.pgm"), 90);
    for (const char* name : {"d1/a.pcx", "d2/a.pcx", "d2/b.pcx", "d1/a-2.pcx"})
        ASSERT_EQ(pcxtool({"convert", path("grey.pgm"), path(name)}).exitCode, 0);
    ASSERT_EQ(pcxtool({"convert", path("grey.pgm"), path("grey.pgm"), path("d2/two.dcx")}).exitCode, 0);
    struct Case {
        std::vector<std::string> inputs;
        std::vector<std::string> options;
        std::string written;  // the name both would write
    };
    const std::vector<Case> cases = {
        {{"d2/b.pcx", "d1/a.pcx", "d2/a.pcx"}, {}, "a.png"},
        {{"d1/a.pcx", "d2/a.pcx"}, {"--format", "pcx"}, "a.pcx"},
        {{"d1/a.pcx", "d1/a.pcx"}, {}, "a.png"},
        // With --all, page 1 of two.dcx and the only page of two.pcx.
        {{"d2/two.dcx", "d1/two.pcx"}, {"--all"}, "two-1.png"},
    };
    ASSERT_EQ(pcxtool({"convert", path("grey.pgm"), path("d1/two.pcx")}).exitCode, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.inputs[0] + " " + c.inputs[1]);
        fs::remove_all(path("out"));
        std::vector<std::string> args = {"convert"};
        for (const std::string& input : c.inputs) args.push_back(path(input));
        args.push_back(path("out") + "/");
        args.insert(args.end(), c.options.begin(), c.options.end());
        RunResult r = pcxtool(args);
        EXPECT_EQ(r.exitCode, 1) << describe(r);
        EXPECT_NE(r.err.find(path(c.inputs[c.inputs.size() - 2])), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(path(c.inputs.back())), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.written), std::string::npos) << r.err;
        EXPECT_TRUE(!fs::exists(path("out")) || fs::is_empty(path("out"))) << "something was written";
    }
    RunResult fine =
        pcxtool({"convert", path("d1/a.pcx"), path("d2/b.pcx"), path("d1/a-2.pcx"), path("out/")});
    EXPECT_EQ(fine.exitCode, 0) << describe(fine);
    EXPECT_TRUE(fs::exists(path("out/a.png")) && fs::exists(path("out/b.png")) &&
                fs::exists(path("out/a-2.png")));
}

// A missing file, a folder and a file that may not be read each fail with
// the operating system's reason, whichever command meets them.
TEST_F(PcxtoolFailures, AFileThatCannotBeOpenedIsReportedWithItsReason) {
    writeGrey(path("grey.pgm"), 90);
    ASSERT_EQ(pcxtool({"convert", path("grey.pgm"), path("page.pcx")}).exitCode, 0);
    fs::create_directories(path("folder.pcx"));
    struct Case {
        std::string file;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {path("missing.pcx"), "No such file or directory"},
        {path("folder.pcx"), "it is a folder, not a file"},
    };
    std::set<std::string> messages;
    for (const Case& c : cases) {
        for (const std::vector<std::string>& args : {std::vector<std::string>{"info", c.file},
                                                     {"convert", c.file, path("out.png")},
                                                     {"delete", c.file, "1"},
                                                     {"add", path("page.pcx"), c.file}}) {
            SCOPED_TRACE(args[0] + " " + c.file);
            RunResult r = pcxtool(args);
            EXPECT_EQ(r.exitCode, 1) << describe(r);
            EXPECT_NE(r.err.find(c.file + ": "), std::string::npos) << r.err;
            EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
            if (args[0] == "info") messages.insert(r.err);
        }
    }
    EXPECT_EQ(messages.size(), cases.size()) << "the reasons read alike";
    EXPECT_FALSE(fs::exists(path("out.png")));
}

// Of two mistakes in one command, the one met first is reported: split and
// merge read their input before the options of their output (a missing
// input before a depth they do not take), convert reads every option first,
// and every command tells the output's format before the pages.
TEST_F(PcxtoolFailures, OfTwoMistakesTheOneMetFirstIsReported) {
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string message;
    };
    const std::string missing = path("missing.dcx");
    const std::vector<Case> cases = {
        {{"split", missing, path("page-%d.pcx"), "--depth", "3"}, 1, missing + ": RESULT_OPEN_FAILED"},
        {{"merge", path("out.dcx"), missing, "--depth", "3"}, 1, missing + ": RESULT_OPEN_FAILED"},
        {{"convert", missing, path("out.dcx"), "--depth", "3"}, 2, "--depth must be 1, 4, 8 or 24, not 3"},
        {{"split", missing, path("page-%d.xyz"), "--pages", "x"}, 2, "cannot tell an output format from"},
        {{"merge", path("out.xyz"), missing, "--pages", "x"}, 2, "cannot tell an output format from"},
        {{"split", missing, path("page-%d.pcx"), "--pages", "x"}, 2, "'x' is not a list of pages"},
        {{"merge", path("out.dcx"), missing, "--pages", "x"}, 2, "'x' is not a list of pages"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[3] + " " + c.args[4]);
        RunResult r = pcxtool(c.args);
        EXPECT_EQ(r.exitCode, c.exitCode) << describe(r);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    EXPECT_TRUE(fs::is_empty(dir.path("")));
}

// An 8-bit grey page of 64 x height pixels whose every row takes 64 bytes
// of data (bytes below 0xC0 stand for themselves), with its trailer.
testhost::Bytes rowsOf64(int16_t height, uint8_t encoding = 1) {
    testhost::HeaderFields fields;
    fields.encoding = encoding;
    fields.xMax = 63;
    fields.yMax = int16_t(height - 1);
    fields.bytesPerLine = 64;
    testhost::Bytes data;
    for (int row = 0; row < height; ++row)
        for (int x = 0; x < 64; ++x) data.push_back(uint8_t((row + x) % 0xC0));
    testhost::Bytes trailer = {12};
    for (int i = 0; i < 256; ++i) trailer.insert(trailer.end(), {uint8_t(i), uint8_t(i), uint8_t(i)});
    return testhost::makePage(fields, data, trailer);
}

// A page cut short converts as before, but pcxtool says where its data
// ends, refuses it under --strict, and check names every damaged page of
// every file, and a page said to be stored raw.
TEST_F(PcxtoolFailures, DamagedPagesAreNamedAndStrictRefusesThem) {
    const testhost::Bytes whole = rowsOf64(480);
    // Cut 10 bytes into row 121's data: rows 1 to 120 are whole.
    testhost::writeFile(path("cut.pcx"), testhost::Bytes(whole.begin(), whole.begin() + 128 + 120 * 64 + 10));
    testhost::writeFile(path("whole.pcx"), whole);
    // Encoding 0, and a byte more than its raw rows and trailer: run-length data.
    testhost::Bytes raw = rowsOf64(16, 0);
    raw.insert(raw.end() - 769, 0);
    testhost::writeFile(path("raw.pcx"), raw);
    // A DCX file whose last page is cut after 30 rows.
    const testhost::Bytes short30(whole.begin(), whole.begin() + 128 + 30 * 64);
    testhost::writeFile(path("book.dcx"), testhost::makeDcx({whole, rowsOf64(16), short30}));

    RunResult r = pcxtool({"convert", path("cut.pcx"), path("cut.png")});
    EXPECT_EQ(r.exitCode, 0) << describe(r);
    EXPECT_NE(r.err.find(path("cut.pcx") + ": page 1: the data ends at about row 121 of 480"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(fs::exists(path("cut.png")));
    r = pcxtool({"convert", path("book.dcx"), path("page.png"), "--page", "3"});
    EXPECT_EQ(r.exitCode, 0) << describe(r);
    EXPECT_NE(r.err.find("page 3: the data ends at about row 31 of 480"), std::string::npos) << r.err;
    r = pcxtool({"convert", path("whole.pcx"), path("whole.png")});
    EXPECT_EQ(r.exitCode, 0) << describe(r);
    EXPECT_EQ(r.err, "");

    r = pcxtool({"convert", path("cut.pcx"), path("strict.png"), "--strict"});
    EXPECT_EQ(r.exitCode, 1) << describe(r);
    EXPECT_NE(r.err.find("HOST_DAMAGED_PAGE"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(path("strict.png")));
    EXPECT_EQ(pcxtool({"convert", path("whole.pcx"), path("strict.png"), "--strict"}).exitCode, 0);

    // A picture of another format is named as not checked, never as a damaged PCX page.
    writeGrey(path("grey.pgm"), 80);
    r = pcxtool(
        {"check", path("whole.pcx"), path("cut.pcx"), path("raw.pcx"), path("book.dcx"), path("grey.pgm")});
    EXPECT_EQ(r.exitCode, 1) << describe(r);
    EXPECT_EQ(r.out.find("RESULT_BAD_FORMAT"), std::string::npos) << r.out;
    for (const std::string& line :
         {path("grey.pgm") + ": a PNM file, not checked", path("whole.pcx") + ": 1 page, none damaged.",
          path("cut.pcx") + ": page 1: the data ends at about row 121 of 480",
          path("cut.pcx") + ": 1 page, 1 damaged.",
          path("raw.pcx") + ": page 1: the header says the data is stored uncompressed (encoding 0)",
          path("raw.pcx") + ": 1 page, 1 damaged.",
          path("book.dcx") + ": page 3: the data ends at about row 31 of 480",
          path("book.dcx") + ": 3 pages, 1 damaged."})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    EXPECT_EQ(r.out.find("book.dcx: page 1"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("book.dcx: page 2"), std::string::npos) << r.out;
    r = pcxtool({"check", path("whole.pcx")});
    EXPECT_EQ(r.exitCode, 0) << describe(r);
    // netpbm agrees on which page is cut short.
    if (toolrunner::havePeer("pcxtoppm")) {
        EXPECT_NE(toolrunner::runProgram("pcxtoppm", {path("cut.pcx")}).exitCode, 0);
        EXPECT_EQ(toolrunner::runProgram("pcxtoppm", {path("whole.pcx")}).exitCode, 0);
    }
}

// A DCX file whose first page cannot be read: info and check both list it
// page by page, the broken page named and the others described, and both
// exit 1.
TEST_F(PcxtoolFailures, InfoAndCheckListEveryPageOfAFileWhosePageOneIsBroken) {
    testhost::Bytes broken = rowsOf64(16);
    broken[0] = 0x0B;  // not a PCX header
    testhost::writeFile(path("book.dcx"), testhost::makeDcx({broken, rowsOf64(16), rowsOf64(24)}));

    RunResult info = pcxtool({"info", path("book.dcx")});
    EXPECT_EQ(info.exitCode, 1) << describe(info);
    EXPECT_NE(info.err.find(path("book.dcx") + ": page 1"), std::string::npos) << info.err;
    EXPECT_NE(info.out.find("1 of 3  unreadable"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("2 of 3  64 × 16"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("3 of 3  64 × 24"), std::string::npos) << info.out;
    RunResult json = pcxtool({"info", "--json", path("book.dcx")});
    EXPECT_EQ(json.exitCode, 1) << describe(json);
    EXPECT_NE(json.out.find("\"pageCount\": 3"), std::string::npos) << json.out;
    EXPECT_NE(json.out.find("{\"page\": 1, \"error\""), std::string::npos) << json.out;
    EXPECT_NE(json.out.find("\"page\": 3, \"format\": \"DCX\", \"width\": 64, \"height\": 24"),
              std::string::npos)
        << json.out;

    RunResult check = pcxtool({"check", path("book.dcx")});
    EXPECT_EQ(check.exitCode, 1) << describe(check);
    EXPECT_NE(check.out.find(path("book.dcx") + ": page 1"), std::string::npos) << check.out;
    EXPECT_NE(check.out.find(path("book.dcx") + ": 3 pages, 1 damaged."), std::string::npos) << check.out;
}

#ifndef _WIN32

// A 24-bit page of width x height pixels in runs of one colour a line: small
// on disk, long to convert.
testhost::Bytes bigPage(int16_t width, int16_t height) {
    testhost::HeaderFields fields;
    fields.planes = 3;
    fields.xMax = int16_t(width - 1);
    fields.yMax = int16_t(height - 1);
    fields.bytesPerLine = width;
    testhost::Bytes line;
    for (int left = width; left > 0; left -= 63) {
        line.push_back(uint8_t(0xC0 | std::min(left, 63)));
        line.push_back(uint8_t(left));
    }
    testhost::Bytes data;
    for (int row = 0; row < height * 3; ++row) data.insert(data.end(), line.begin(), line.end());
    return testhost::makePage(fields, data);
}

// Runs pcxtool as the user (a forked child that gives up root first);
// returns its exit status and what it wrote on standard error.
RunResult pcxtoolAs(uid_t user, const std::vector<std::string>& args, const std::string& errFile) {
    const std::string tool = toolrunner::pcxtoolPath();
    std::vector<char*> argv = {const_cast<char*>(tool.c_str())};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    RunResult result;
    pid_t child = fork();
    if (child == 0) {
        int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        dup2(err, 2);
        if (::setgid(user) != 0 || ::setuid(user) != 0) _exit(126);
        execv(tool.c_str(), argv.data());
        _exit(127);
    }
    int status = 0;
    if (child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status))
        result.exitCode = WEXITSTATUS(status);
    std::ifstream in(errFile);
    result.err.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return result;
}

TEST_F(PcxtoolFailures, AFileThatMayNotBeReadIsReportedAsSuch) {
    // Root may read every file: the tool runs as another user for this.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the tool as a user who may not read the file";
    writeGrey(path("grey.pgm"), 90);
    const std::string file = path("secret.pcx");
    ASSERT_EQ(pcxtool({"convert", path("grey.pgm"), file}).exitCode, 0);
    ASSERT_EQ(::chmod(dir.path("").c_str(), 0777), 0);
    ASSERT_EQ(::chmod(file.c_str(), 0), 0);
    for (const std::vector<std::string>& args : {std::vector<std::string>{"info", file},
                                                 {"convert", file, path("out.png")},
                                                 {"delete", file, "1"}}) {
        SCOPED_TRACE(args[0]);
        RunResult r = pcxtoolAs(65534, args, path("err.txt"));
        EXPECT_EQ(r.exitCode, 1) << describe(r);
        EXPECT_NE(r.err.find(file + ": "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("Permission denied"), std::string::npos) << r.err;
    }
}

// A small tmpfs of our own, mounted for a test and unmounted after it.
class SmallDisk {
   public:
    explicit SmallDisk(const std::string& where) : where_(where) {
        mounted_ =
            ::geteuid() == 0 &&
            std::system(("mount -t tmpfs -o size=256k pcxfull '" + where_ + "' 2>/dev/null").c_str()) == 0;
    }
    ~SmallDisk() {
        if (mounted_) (void)std::system(("umount '" + where_ + "'").c_str());
    }
    bool mounted() const { return mounted_; }
    // Takes every free block.
    void fill() {
        std::ofstream filler(where_ + "/filler", std::ios::binary);
        std::string block(4096, 'x');
        for (int i = 0; i < 1024 && filler; ++i) filler.write(block.data(), std::streamsize(block.size()));
    }

   private:
    std::string where_;
    bool mounted_ = false;
};

// A full disk reads as a full disk in every format written, never as
// "Success" nor as a DCX directory of 1023 pages.
TEST_F(PcxtoolFailures, AFullDiskIsReportedAsSuch) {
    fs::create_directories(path("disk"));
    SmallDisk disk(path("disk"));
    if (!disk.mounted()) GTEST_SKIP() << "needs root and a tmpfs to mount, for a disk that fills up";
    testhost::writeFile(path("big.pcx"), bigPage(600, 400));
    writeGrey(path("grey.pgm"), 90, 600, 400);
    ASSERT_EQ(pcxtool({"convert", path("grey.pgm"), path("disk/book.dcx")}).exitCode, 0);
    disk.fill();
    const std::vector<std::vector<std::string>> writes = {
        {"convert", path("big.pcx"), path("disk/out.png")},
        {"convert", path("big.pcx"), path("disk/out.ppm")},
        {"convert", path("big.pcx"), path("disk/out.pcx")},
        {"convert", path("grey.pgm"), path("disk/out.dcx")},
        {"add", path("disk/book.dcx"), path("grey.pgm"), "--in-place"},
    };
    for (const std::vector<std::string>& args : writes) {
        SCOPED_TRACE(args[0] + " " + args[2]);
        RunResult r = pcxtool(args);
        EXPECT_EQ(r.exitCode, 1) << describe(r);
        EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("Success"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("1023"), std::string::npos) << r.err;
    }
}

// A real pcxtool interrupted while it writes a large page: its temporary
// file goes, and it exits with 128 + the signal's number.
TEST_F(PcxtoolFailures, AnInterruptRemovesTheTemporaryFileAndExitsWithTheSignalsNumber) {
    testhost::writeFile(path("big.pcx"), bigPage(12000, 12000));
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        fs::create_directories(path("out"));
        const std::string tool = toolrunner::pcxtoolPath(), input = path("big.pcx"),
                          output = path("out/big.png");
        pid_t child = fork();
        if (child == 0) {
            // As from a shell in the foreground: none of the signals ignored.
            for (int s : {SIGINT, SIGTERM, SIGHUP}) ::signal(s, SIG_DFL);
            int devnull = ::open("/dev/null", O_RDWR);
            dup2(devnull, 0);
            dup2(devnull, 1);
            dup2(devnull, 2);
            execl(tool.c_str(), tool.c_str(), "convert", input.c_str(), output.c_str(), nullptr);
            _exit(127);
        }
        ASSERT_GT(child, 0);
        // Until its temporary file exists (at most ten seconds).
        bool seen = false;
        for (int wait = 0; wait < 10000 && !seen; ++wait) {
            for (const auto& entry : fs::directory_iterator(path("out")))
                seen = seen || entry.path().filename().string().rfind(".big.png.tmp-", 0) == 0;
            if (!seen) ::usleep(1000);
        }
        EXPECT_TRUE(seen) << "no temporary file appeared";
        ::kill(child, signal);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 128 + signal);
        EXPECT_TRUE(fs::is_empty(path("out"))) << "left " << fs::directory_iterator(path("out"))->path();
        fs::remove_all(path("out"));
    }
}

// The copy of standard input that pcxtool reads from goes too when it is
// interrupted while the pipe is still open.
TEST_F(PcxtoolFailures, AnInterruptRemovesTheCopyOfStandardInput) {
    const fs::path spool = path("spool");
    fs::create_directories(spool);
    const std::string tool = toolrunner::pcxtoolPath(), output = path("out.png");
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    pid_t child = fork();
    if (child == 0) {
        ::signal(SIGTERM, SIG_DFL);
        ::setenv("TMPDIR", spool.c_str(), 1);
        int devnull = ::open("/dev/null", O_RDWR);
        dup2(pipeEnds[0], 0);
        dup2(devnull, 1);
        dup2(devnull, 2);
        ::close(pipeEnds[1]);
        execl(tool.c_str(), tool.c_str(), "convert", "-", output.c_str(), nullptr);
        _exit(127);
    }
    ASSERT_GT(child, 0);
    ::close(pipeEnds[0]);
    const std::string header = "P5\n8 8\n255\n";
    ASSERT_EQ(::write(pipeEnds[1], header.data(), header.size()), ssize_t(header.size()));
    // Until the copy exists (at most ten seconds); the pipe stays open.
    bool seen = false;
    for (int wait = 0; wait < 10000 && !seen; ++wait) {
        seen = !fs::is_empty(spool);
        if (!seen) ::usleep(1000);
    }
    EXPECT_TRUE(seen) << "no copy of standard input appeared";
    ::kill(child, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(pipeEnds[1]);
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 128 + SIGTERM);
    EXPECT_TRUE(fs::is_empty(spool)) << "left " << fs::directory_iterator(spool)->path();
    EXPECT_FALSE(fs::exists(output));
}

// A picture the libraries refuse: their reason follows ours, the file named
// once before it (qpdf names it again at the start of its reason), and the
// message ends in one full stop.
TEST_F(PcxtoolFailures, ALibrarysReasonNamesTheFileOnceAndEndsInOneStop) {
    writeGrey(path("page.pgm"), 128, 64, 64);
    for (const char* format : {"pdf", "tiff", "png", "jpg", "gif"}) {
        SCOPED_TRACE(format);
        const std::string whole = path(std::string("page.") + format),
                          cut = path(std::string("cut.") + format);
        ASSERT_EQ(pcxtool({"convert", path("page.pgm"), whole}).exitCode, 0);
        testhost::Bytes bytes = testhost::readFile(whole);
        bytes.resize(40);
        testhost::writeFile(cut, bytes);
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"info", cut},
              std::vector<std::string>{"convert", cut, path("out.png")}}) {
            RunResult r = pcxtool(args);
            EXPECT_EQ(r.exitCode, 1) << describe(r);
            ASSERT_EQ(r.err.substr(0, 9 + cut.size() + 2), "pcxtool: " + cut + ": ") << describe(r);
            EXPECT_EQ(r.err.find(cut, 9 + cut.size()), std::string::npos) << describe(r);
            EXPECT_EQ(r.err.find(".."), std::string::npos) << describe(r);
            EXPECT_EQ(r.err.substr(r.err.size() - 2), ".\n") << describe(r);
        }
    }
}

#endif

}  // namespace
