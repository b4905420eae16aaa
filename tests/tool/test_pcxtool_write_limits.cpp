// Every writer and every edit of pcxtool under a file size limit, set as a
// user sets it (`ulimit -f` in the shell, SIGXFSZ left as it is), at several
// sizes, and on a full file system: the run fails with the system's reason
// and the target's name, by no signal, leaves no temporary file, and the old
// output is as it was.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "TestHost.h"
#include "ToolRunner.h"

namespace {

namespace fs = std::filesystem;
using toolrunner::RunResult;

// A picture of noise as a PPM file: no writer makes it much smaller.
void writeNoise(const std::string& path, int width, int height) {
    std::ofstream out(path, std::ios::binary);
    out << "P6\n" << width << " " << height << "\n255\n";
    uint32_t seed = 1;
    for (int i = 0; i < width * height * 3; ++i) {
        seed = seed * 1103515245u + 12345u;
        out.put(char(seed >> 24));
    }
}

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// pcxtool through /bin/sh, after the shell commands of prelude, started by
// launcher (a command that runs the command after it), or by the shell.
RunResult pcxtoolInShell(const std::string& prelude, const std::string& launcher,
                         const std::vector<std::string>& args) {
    std::vector<std::string> shellArgs = {"-c", prelude + "exec " + launcher + "\"$0\" \"$@\"",
                                          toolrunner::pcxtoolPath()};
    shellArgs.insert(shellArgs.end(), args.begin(), args.end());
    return toolrunner::runProgram("/bin/sh", shellArgs);
}

// A write that cannot be done: NAME is the file it is about (in the output
// folder), and what is there before stays. The input is a 256 x 256 picture
// of noise (192 KiB as PPM, and more than 64 KiB in every format).
struct WriteCase {
    const char* what;
    const char* name;
    std::vector<std::string> args;  // "IN" is the picture, "OUT" the file NAME
    bool edit = false;              // NAME is a DCX file the run edits
    bool piped = false;             // the picture comes through standard input
};

const std::vector<WriteCase>& writeCases() {
    static const std::vector<WriteCase> cases = {
        {"PCX", "out.pcx", {"convert", "IN", "OUT"}},
        {"DCX", "out.dcx", {"convert", "IN", "OUT"}},
        {"PNG", "out.png", {"convert", "IN", "OUT"}},
        {"PNM", "out.ppm", {"convert", "IN", "OUT"}},
        {"TIFF", "out.tiff", {"convert", "IN", "OUT"}},
        {"JPEG", "out.jpg", {"convert", "IN", "OUT", "--quality", "100"}},
        {"WebP", "out.webp", {"convert", "IN", "OUT"}},
        {"GIF", "out.gif", {"convert", "IN", "OUT"}},
        {"BMP", "out.bmp", {"convert", "IN", "OUT"}},
        {"PDF", "out.pdf", {"convert", "IN", "OUT"}},
        {"contact sheet", "sheet.png", {"sheet", "IN", "OUT", "--size", "400"}},
        {"add through a copy", "book.dcx", {"add", "OUT", "IN"}, true},
        {"add in place", "book.dcx", {"add", "OUT", "IN", "--in-place"}, true},
        {"insert through a copy", "book.dcx", {"add", "OUT", "IN", "--insert", "1"}, true},
        {"delete through a copy", "book.dcx", {"delete", "OUT", "1"}, true},
        {"standard input", "piped.png", {"convert", "-", "OUT"}, false, true},
    };
    return cases;
}

class PcxtoolWriteLimits : public ::testing::Test {
   protected:
    void SetUp() override {
        picture_ = dir.path("noise.ppm");
        writeNoise(picture_, 256, 256);
        small_ = dir.path("small.pgm");
        std::ofstream(small_, std::ios::binary) << "P5\n4 4\n255\n" << std::string(16, char(200));
        fs::create_directories(dir.path("spool"));
    }

    // The old output of the case in the folder: a small picture in its
    // format, or for an edit a DCX file of a page of noise and a small one.
    void makeOldOutput(const WriteCase& c, const std::string& folder) {
        const std::string target = folder + "/" + c.name;
        std::vector<std::string> args = {"convert", small_, target};
        if (c.edit) args = {"convert", picture_, small_, target};
        RunResult r = toolrunner::pcxtool(args);
        ASSERT_EQ(r.exitCode, 0) << describe(r);
    }

    // Makes the folder with the old output of the case (and a sheet's pages).
    void makeFolder(const WriteCase& c, const std::string& folder) {
        fs::create_directories(folder);
        makeOldOutput(c, folder);
        if (c.args[0] == "sheet") {
            RunResult r =
                toolrunner::pcxtool({"convert", picture_, picture_, folder + "/" + c.name + ".in.dcx"});
            ASSERT_EQ(r.exitCode, 0) << describe(r);
        }
    }

    RunResult runCase(const WriteCase& c, const std::string& folder, const std::string& prelude,
                      const std::string& launcher) {
        const std::string target = folder + "/" + c.name;
        std::vector<std::string> args;
        for (const std::string& arg : c.args)
            args.push_back(arg == "IN"    ? (c.args[0] == "sheet" ? target + ".in.dcx" : picture_)
                           : arg == "OUT" ? target
                                          : arg);
        std::string setup = "TMPDIR='" + dir.path("spool") + "'; export TMPDIR; ";
        if (c.piped) setup += "exec < '" + picture_ + "'; ";
        return pcxtoolInShell(setup + prelude, launcher, args);
    }

    // Runs the case into the folder after the prelude, and checks all that
    // a failed write must leave: reason is the text it must give.
    void runAndCheck(const WriteCase& c, const std::string& folder, const std::string& prelude,
                     const std::string& reason, const std::string& launcher = "") {
        const std::string target = folder + "/" + c.name;
        const std::string before = readAll(target);
        ASSERT_FALSE(before.empty());
        RunResult r = runCase(c, folder, prelude, launcher);
        EXPECT_LT(r.exitCode, 128) << "ended by a signal: " << describe(r);
        EXPECT_EQ(r.exitCode, 1) << describe(r);
        EXPECT_NE(r.err.find(reason), std::string::npos) << r.err;
        if (!c.piped) {
            EXPECT_NE(r.err.find(target), std::string::npos) << r.err;
        }
        EXPECT_EQ(r.err.find("/proc/self/fd"), std::string::npos) << "names the temporary file: " << r.err;
        EXPECT_TRUE(readAll(target) == before) << "the old output changed";
        for (const std::string& where : {folder, dir.path("spool")})
            for (const auto& entry : fs::directory_iterator(where)) {
                const std::string name = entry.path().filename().string();
                const bool temporary =
                    name.find(".tmp-") != std::string::npos || name.rfind("pcxtool-", 0) == 0;
                EXPECT_FALSE(temporary) << "left " << entry.path();
            }
    }

    testhost::TempDir dir;
    std::string picture_, small_;
};

// ulimit -f in /bin/sh counts blocks of 512 bytes: 512 bytes, 8 KiB and
// 40 KiB, less than any output of the picture and than the DCX file edited.
// An edit through a copy fails while it copies the file, in place while it
// writes the new page; the file is as it was. Then a limit one byte short
// of the whole output (util-linux's prlimit counts bytes): only the last
// write fails (a GIF file's trailer, a PDF file's end, a page's last bytes).
TEST_F(PcxtoolWriteLimits, AFileSizeLimitFailsEveryWriteWithItsReason) {
    const bool exactLimits = toolrunner::havePeer("prlimit");
    for (const WriteCase& c : writeCases()) {
        const std::string folder = dir.path(std::string("limit-") + c.name + "-" + c.what);
        makeFolder(c, folder);
        for (int blocks : {1, 16, 80}) {
            SCOPED_TRACE(std::string(c.what) + ", ulimit -f " + std::to_string(blocks));
            runAndCheck(c, folder, "ulimit -f " + std::to_string(blocks) + "; ", std::strerror(EFBIG));
        }
        if (!exactLimits) continue;
        const std::string whole = folder + "-whole";
        makeFolder(c, whole);
        RunResult r = runCase(c, whole, "", "");
        ASSERT_EQ(r.exitCode, 0) << c.what << ": " << describe(r);
        const uintmax_t size = fs::file_size(whole + "/" + c.name);
        SCOPED_TRACE(std::string(c.what) + ", a limit of " + std::to_string(size - 1) + " bytes");
        runAndCheck(c, folder, "", std::strerror(EFBIG), "prlimit --fsize=" + std::to_string(size - 1) + " ");
    }
}

// A tmpfs of 2 MiB that the test fills once the old outputs are on it: an
// edit through a copy fails with the disk's reason (not "Input/output error").
class SmallDisk {
   public:
    explicit SmallDisk(const std::string& where) : where_(where) {
        fs::create_directories(where_);
        mounted_ =
            ::geteuid() == 0 &&
            std::system(("mount -t tmpfs -o size=2m pcxlimit '" + where_ + "' 2>/dev/null").c_str()) == 0;
    }
    ~SmallDisk() {
        if (mounted_) (void)std::system(("umount '" + where_ + "'").c_str());
    }
    bool mounted() const { return mounted_; }
    // Takes every free block but `room` bytes, in a file beside the folders the cases write.
    void fill(uintmax_t room) {
        const std::string filler = where_ + "/filler";
        {
            std::ofstream out(filler, std::ios::binary);
            const std::string block(4096, 'x');
            for (int i = 0; i < 1024 && out; ++i) out.write(block.data(), std::streamsize(block.size()));
        }
        const uintmax_t size = fs::file_size(filler);
        fs::resize_file(filler, size > room ? size - room : 0);
    }
    void empty() { fs::remove(where_ + "/filler"); }

   private:
    std::string where_;
    bool mounted_ = false;
};

TEST_F(PcxtoolWriteLimits, AFullDiskFailsEveryWriteWithItsReason) {
    const std::string mount = dir.path("disk");
    SmallDisk disk(mount);
    if (!disk.mounted()) GTEST_SKIP() << "needs root and a tmpfs to mount, for a disk that fills up";
    std::vector<std::string> folders;
    for (const WriteCase& c : writeCases()) {
        folders.push_back(mount + "/" + std::to_string(folders.size()));
        makeFolder(c, folders.back());
    }
    // No room at all, and room for a part of every output and copy.
    for (uintmax_t room : {uintmax_t(0), uintmax_t(32) << 10}) {
        disk.fill(room);
        for (size_t i = 0; i < writeCases().size(); ++i) {
            const WriteCase& c = writeCases()[i];
            SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(room) + " bytes free");
            // Standard input's copy goes to a folder of the full disk too.
            const std::string spool = c.piped ? "TMPDIR='" + folders[i] + "'; export TMPDIR; " : "";
            runAndCheck(c, folders[i], spool, std::strerror(ENOSPC));
        }
        disk.empty();
    }
}

}  // namespace
#endif
