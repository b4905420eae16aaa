// pcxtool in a folder that others write to, and on files that others edit at
// the same moment: another user who plants symbolic links under every
// temporary name the moment it is free never has a byte written through
// them, nor reads a piped picture; runs that create one DCX file at once
// keep every page; and an add to a file that no page can be added to is
// refused before anything is copied.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "BuiltHost.h"
#include "FilterLibrary.h"
#include "Host.h"
#include "TestHost.h"
#include "ToolRunner.h"

namespace {

namespace fs = std::filesystem;
using toolrunner::builtHost;
using toolrunner::pcxtool;
using toolrunner::RunResult;

// A picture of one grey level, as a PGM file.
void writeGrey(const std::string& path, uint8_t level) {
    std::ofstream out(path, std::ios::binary);
    out << "P5\n8 8\n255\n" << std::string(64, char(level));
}

class PcxtoolSharedFiles : public ::testing::Test {
   protected:
    std::string path(const std::string& name) const { return dir.path(name); }
    testhost::TempDir dir;
};

#if !defined(_WIN32)
// A picture of noise, as a PPM file.
void writeNoise(const std::string& path, int width, int height, uint32_t seed) {
    std::ofstream out(path, std::ios::binary);
    out << "P6\n" << width << " " << height << "\n255\n";
    for (int i = 0; i < width * height * 3; ++i) {
        seed = seed * 1103515245u + 12345u;
        out.put(char(seed >> 24));
    }
}

// pcxtool through sh, for a redirection of standard input or a ulimit.
RunResult pcxtoolInShell(const std::string& prelude, const std::vector<std::string>& args) {
    std::vector<std::string> shellArgs = {"-c", prelude + "exec \"$0\" \"$@\"", toolrunner::pcxtoolPath()};
    shellArgs.insert(shellArgs.end(), args.begin(), args.end());
    return toolrunner::runProgram("/bin/sh", shellArgs);
}

bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// The other user of the folder: a second process that watches it and, the
// moment a temporary name (".NAME.tmp-...") is free (removed, or renamed
// away), puts a symbolic link to the victim under it; and that tries to read
// every copy of standard input ("pcxtool-...") the moment it appears. It runs
// as another user (nobody) when the test runs as root.
class LinkPlanter {
   public:
    struct Findings {
        int32_t planted = 0;        // links put under freed names
        int32_t copiesSeen = 0;     // copies of standard input that appeared
        int32_t copiesExposed = 0;  // of them, open to others (by their mode, or read by another user)
        int32_t failed = 0;         // the folder could not be watched
    };

    LinkPlanter(const std::string& folder, const std::string& victim) {
        int stop[2], report[2], ready[2];
        if (::pipe(stop) != 0 || ::pipe(report) != 0 || ::pipe(ready) != 0) return;
        child_ = ::fork();
        if (child_ == 0) {
            ::close(stop[1]);
            ::close(report[0]);
            ::close(ready[0]);
            Findings findings;
            const int watch = ::inotify_init1(IN_CLOEXEC);
            if (watch < 0 ||
                ::inotify_add_watch(watch, folder.c_str(), IN_CREATE | IN_DELETE | IN_MOVED_FROM) < 0)
                findings.failed = 1;
            const bool otherUser = ::geteuid() == 0;
            if (otherUser && (::setgid(65534) != 0 || ::setuid(65534) != 0)) findings.failed = 1;
            (void)!::write(ready[1], "r", 1);
            if (findings.failed == 0) watchFolder(watch, stop[0], folder, victim, otherUser, &findings);
            (void)!::write(report[1], &findings, sizeof findings);
            ::_exit(0);
        }
        ::close(stop[0]);
        ::close(report[1]);
        ::close(ready[1]);
        stop_ = stop[1];
        report_ = report[0];
        char byte;
        (void)!::read(ready[0], &byte, 1);
        ::close(ready[0]);
    }
    LinkPlanter(const LinkPlanter&) = delete;
    LinkPlanter& operator=(const LinkPlanter&) = delete;
    ~LinkPlanter() { finish(); }

    // Stops the watcher and returns what it did.
    Findings finish() {
        Findings findings;
        findings.failed = 1;
        if (child_ <= 0) return findings;
        ::close(stop_);
        if (::read(report_, &findings, sizeof findings) != ssize_t(sizeof findings)) findings.failed = 1;
        ::close(report_);
        int status = 0;
        ::waitpid(child_, &status, 0);
        child_ = -1;
        return findings;
    }

   private:
    static void watchFolder(int watch, int stop, const std::string& folder, const std::string& victim,
                            bool otherUser, Findings* findings) {
        alignas(inotify_event) char events[64 * 1024];
        for (;;) {
            pollfd fds[2] = {{watch, POLLIN, 0}, {stop, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
            if ((fds[0].revents & POLLIN) == 0) {
                if (fds[1].revents != 0) return;
                continue;
            }
            const ssize_t got = ::read(watch, events, sizeof events);
            for (ssize_t at = 0; at < got;) {
                const inotify_event* event = reinterpret_cast<const inotify_event*>(events + at);
                at += ssize_t(sizeof(inotify_event) + event->len);
                if (event->len == 0) continue;
                const std::string name = event->name;
                const std::string where = folder + "/" + name;
                if ((event->mask & (IN_DELETE | IN_MOVED_FROM)) != 0 && name[0] == '.' &&
                    name.find(".tmp-") != std::string::npos) {
                    if (::symlink(victim.c_str(), where.c_str()) == 0) ++findings->planted;
                } else if ((event->mask & IN_CREATE) != 0 && startsWith(name, "pcxtool-")) {
                    ++findings->copiesSeen;
                    struct stat st;
                    bool exposed = ::lstat(where.c_str(), &st) == 0 && (st.st_mode & 077) != 0;
                    const int fd = ::open(where.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
                    if (fd >= 0) {
                        exposed = exposed || otherUser;
                        ::close(fd);
                    }
                    if (exposed) ++findings->copiesExposed;
                }
            }
        }
    }

    pid_t child_ = -1;
    int stop_ = -1;
    int report_ = -1;
};

// Every kind of output, edit and copy of standard input, many times over, in
// a folder whose other user links each freed temporary name to a file of
// ours: that file keeps its bytes, mode and owner, every output is a file
// of its own that reads, and no copy of standard input is open to others.
TEST_F(PcxtoolSharedFiles, LinksPlantedUnderFreedTemporaryNamesAreNeverWrittenThrough) {
    const std::string shared = path("shared");
    fs::create_directories(shared);
    fs::create_directories(path("mine"));
    // Writable by all, with no sticky bit: the folder's other user may plant links in it.
    ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
    const std::string victim = path("mine/precious");
    const std::string precious = "bytes that no run may change\n";
    {
        std::ofstream out(victim, std::ios::binary);
        out << precious;
    }
    ASSERT_EQ(::chmod(victim.c_str(), 0644), 0);
    struct stat before;
    ASSERT_EQ(::stat(victim.c_str(), &before), 0);

    const std::string picture = path("mine/noise.ppm"), grey = path("mine/grey.pgm");
    writeNoise(picture, 48, 40, 7);
    writeGrey(grey, 90);
    const std::string book = shared + "/book.dcx";
    ASSERT_EQ(pcxtool({"convert", picture, grey, book}).exitCode, 0);

    const std::vector<std::string> outputs = {"out.pcx",  "out.dcx", "out.png",  "out.ppm", "out.bmp",
                                              "out.tiff", "out.jpg", "out.webp", "out.gif", "out.pdf"};
    LinkPlanter planter(shared, victim);
    constexpr int ROUNDS = 12;
    for (int round = 0; round < ROUNDS; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<std::vector<std::string>> runs;
        for (const std::string& name : outputs) runs.push_back({"convert", picture, shared + "/" + name});
        runs.push_back({"add", book, grey});
        runs.push_back({"delete", book, "last"});
        runs.push_back({"sheet", book, shared + "/sheet.png"});
        for (const std::vector<std::string>& args : runs) {
            RunResult r = pcxtool(args);
            EXPECT_EQ(r.exitCode, 0) << args[0] << " " << args[2] << ": " << describe(r);
        }
        // A copy of standard input, in the shared folder.
        RunResult piped = pcxtoolInShell("TMPDIR='" + shared + "'; export TMPDIR; exec < '" + picture + "'; ",
                                         {"convert", "-", shared + "/piped.png"});
        EXPECT_EQ(piped.exitCode, 0) << describe(piped);
    }
    const LinkPlanter::Findings findings = planter.finish();
    ASSERT_EQ(findings.failed, 0) << "the folder could not be watched";
    EXPECT_GT(findings.planted, 0) << "the other user never found a free temporary name";
    EXPECT_GT(findings.copiesSeen, 0) << "no copy of standard input appeared in the folder";
    EXPECT_EQ(findings.copiesExposed, 0) << "a copy of standard input was open to another user";

    std::ifstream in(victim, std::ios::binary);
    const std::string now((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(now == precious) << "a run wrote through a planted link: " << now.size() << " bytes now";
    struct stat after;
    ASSERT_EQ(::stat(victim.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_mtime, before.st_mtime);
    for (const std::string& name : outputs) {
        SCOPED_TRACE(name);
        const std::string out = shared + "/" + name;
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(out))) << "not a file of its own";
        RunResult r = pcxtool({"info", out});
        EXPECT_EQ(r.exitCode, 0) << describe(r);
    }
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(book)));
    EXPECT_EQ(builtHost().pageCount(book), 2);
    EXPECT_EQ(pcxtool({"info", shared + "/sheet.png"}).exitCode, 0);
    EXPECT_EQ(pcxtool({"info", shared + "/piped.png"}).exitCode, 0);
}

// A DCX file of 4 GiB, sparse: an add through a copy (appended or inserted;
// replacing its only page writes a new file) is refused at once,
// since no page can start at 2^31 or beyond, before a byte is copied; under
// a file size limit of 32 MiB, a copy begun would fail or be killed instead.
// Nothing is left beside the file, and the file is as it was.
TEST_F(PcxtoolSharedFiles, AnAddToAFileOf2GiBOrMoreIsRefusedBeforeAnythingIsCopied) {
    const std::string grey = path("grey.pgm"), book = path("big/book.dcx");
    writeGrey(grey, 90);
    fs::create_directories(path("big"));
    ASSERT_EQ(pcxtool({"convert", grey, book}).exitCode, 0);
    const uint64_t size = uint64_t(1) << 32;
    fs::resize_file(book, size);
    struct stat before;
    ASSERT_EQ(::stat(book.c_str(), &before), 0);
    ASSERT_LT(uint64_t(before.st_blocks) * 512, uint64_t(1) << 20) << "the file system keeps no sparse file";
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"add", book, grey}, {"add", book, grey, "--insert", "1"}}) {
        SCOPED_TRACE(args.size() > 3 ? args[3] : "append");
        // 65536 blocks of 512 bytes: /bin/sh's ulimit -f counts in those.
        RunResult r = pcxtoolInShell("ulimit -f 65536; ", args);
        EXPECT_EQ(r.exitCode, 1) << describe(r);
        EXPECT_NE(r.err.find("2^31"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find(std::strerror(EFBIG)), std::string::npos) << r.err;
        std::vector<std::string> left;
        for (const auto& entry : fs::directory_iterator(path("big"))) left.push_back(entry.path().filename());
        EXPECT_EQ(left, std::vector<std::string>{"book.dcx"});
        struct stat after;
        ASSERT_EQ(::stat(book.c_str(), &after), 0);
        EXPECT_EQ(uint64_t(after.st_size), size);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_blocks, before.st_blocks);
    }
}

#endif  // !_WIN32

// Eight adds started at once on a file that does not exist yet, twenty
// times, through a copy and in place: each exits 0, and every page each
// added is in the file, once.
TEST_F(PcxtoolSharedFiles, AddsAtOnceThatCreateOneFileKeepEveryPage) {
    constexpr int ADDS = 8, TRIALS = 20;
    std::vector<std::string> inputs;
    for (int i = 0; i < ADDS; ++i) {
        inputs.push_back(path("p" + std::to_string(i) + ".pgm"));
        writeGrey(inputs.back(), uint8_t(20 + 20 * i));
    }
    for (bool inPlace : {false, true}) {
        for (int trial = 0; trial < TRIALS; ++trial) {
            SCOPED_TRACE((inPlace ? "in place, trial " : "through a copy, trial ") + std::to_string(trial));
            const std::string file = path("new.dcx");
            fs::remove(file);
            std::vector<RunResult> results(ADDS);
            std::vector<std::thread> adds;
            for (int i = 0; i < ADDS; ++i)
                adds.emplace_back([&, i] {
                    std::vector<std::string> args = {"add", file, inputs[size_t(i)]};
                    if (inPlace) args.push_back("--in-place");
                    results[size_t(i)] = pcxtool(args);
                });
            for (std::thread& add : adds) add.join();
            for (const RunResult& r : results) EXPECT_EQ(r.exitCode, 0) << describe(r);
            std::multiset<int> levels;
            for (const pcxhost::PageInfo& info : builtHost().describeAll(file))
                levels.insert(builtHost().loadPicture(file, info.pageNumber).colorAt(0, 0).r);
            std::multiset<int> expected;
            for (int i = 0; i < ADDS; ++i) expected.insert(20 + 20 * i);
            EXPECT_EQ(levels, expected);
            for (const auto& entry : fs::directory_iterator(dir.path("")))
                EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos)
                    << "left " << entry.path();
        }
    }
}

}  // namespace
