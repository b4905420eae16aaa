// Writes are reported complete only once the operating system has them: a
// file size limit, set for a real second process (RLIMIT_FSIZE) or through
// the kernel's control interface, fails the write that crosses it, and a save
// through the filter then fails instead of reporting success. Space reserved
// ahead of a run of writes is given back at close.
#include <errno.h>
#include <sys/stat.h>
#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstring>

#include "SaveHost.h"
#include "TestHost.h"

using namespace testhost;

namespace {

class KernelWrites : public LeakCheckedTest {
   protected:
    TempDir dir;
    std::string file = dir.path("page.pcx");
};

int64_t fileLength(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? int64_t(st.st_size) : -1;
}

#ifdef _WIN32
constexpr int32_t FILE_TOO_LARGE = 223;  // ERROR_FILE_TOO_LARGE
#else
constexpr int32_t FILE_TOO_LARGE = EFBIG;
#endif

#ifndef _WIN32
std::string osText(int code) { return std::strerror(code); }

// What a child process found: its numbers, written to a pipe.
struct ChildReport {
    int32_t values[8] = {};
    char text[256] = {};
};

// Runs body in a second process whose files may not grow past limit bytes,
// with SIGXFSZ ignored so that the write that crosses the limit fails with
// EFBIG instead of killing the process; returns what the body reported.
template <typename Body>
ChildReport inLimitedProcess(rlim_t limit, Body body) {
    int channel[2];
    EXPECT_EQ(::pipe(channel), 0);
    pid_t child = ::fork();
    if (child == 0) {
        ::close(channel[0]);
        ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit cap {
            limit, limit
        };
        ChildReport report;
        if (::setrlimit(RLIMIT_FSIZE, &cap) == 0) report = body();
        ssize_t wrote = ::write(channel[1], &report, sizeof report);
        ::_exit(wrote == ssize_t(sizeof report) ? 0 : 3);
    }
    ::close(channel[1]);
    ChildReport report;
    ssize_t got = ::read(channel[0], &report, sizeof report);
    ::close(channel[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child process failed";
    EXPECT_EQ(got, ssize_t(sizeof report));
    return report;
}
#endif

}  // namespace

#ifndef _WIN32
TEST_F(KernelWrites, TheWriteThatCrossesTheProcessFileSizeLimitReportsIt) {
    const std::string path = file;
    ChildReport report = inLimitedProcess(10000, [&] {
        ChildReport r;
        KernelHandle h = kernelOpen(path.c_str(), KERNEL_MODE_CREATE, KERNEL_PERMISSION_WRITE);
        const Bytes block(4000, 0x5A);
        r.values[0] = kernelWrite(h, block.data(), 4000);
        r.values[1] = kernelWrite(h, block.data(), 4000);
        kernelClearFileError();
        r.values[2] = kernelWrite(h, block.data(), 4000);  // crosses the limit
        r.values[3] = kernelLastFileError(nullptr);
        r.values[4] = kernelWrite(h, block.data(), 4000);  // starts at it
        KernelFileError error{};
        kernelLastFileError(&error);
        r.values[5] = error.code;
        std::memcpy(r.text, error.text, sizeof r.text);
        kernelClose(h);
        return r;
    });
    EXPECT_EQ(report.values[0], 4000);
    EXPECT_EQ(report.values[1], 4000);
    EXPECT_EQ(report.values[2], 2000)
        << "the bytes before the limit are written, and the count says how many";
    EXPECT_EQ(report.values[3], KERNEL_OP_WRITE) << "the short write has its reason";
    EXPECT_EQ(report.values[4], -1);
    EXPECT_EQ(report.values[5], EFBIG);
    EXPECT_EQ(std::string(report.text), osText(EFBIG));
    EXPECT_EQ(fileLength(file), 10000);
}

// A save that the operating system cuts off must not report success, wherever
// the limit falls: inside the header, among the lines, in the 256-colour trailer.
TEST_F(KernelWrites, ASaveCutByTheProcessFileSizeLimitFails) {
    for (int32_t target : {1, 8, 24}) {
        const Picture picture = makePicture(700, 300, target, 7);
        {
            SaveHost host(picture);
            ASSERT_EQ(host.save(file, target), RESULT_OK);
        }
        const int64_t full = fileLength(file);
        ASSERT_GT(full, 4000);
        for (int64_t limit :
             {int64_t(64), int64_t(128), int64_t(3000), full / 2, full - 700, full - 1, full}) {
            SCOPED_TRACE("target " + std::to_string(target) + ", limit " + std::to_string(limit) + " of " +
                         std::to_string(full));
            std::remove(file.c_str());
            const std::string path = file;
            ChildReport report = inLimitedProcess(rlim_t(limit), [&] {
                ChildReport r;
                SaveHost host(picture);
                kernelClearFileError();
                r.values[0] = host.save(path, target);
                KernelFileError error{};
                r.values[1] = kernelLastFileError(&error);
                r.values[2] = error.code;
                r.values[3] = int32_t(kernelThreadOpenHandleCount());
                std::memcpy(r.text, error.text, sizeof r.text);
                return r;
            });
            if (limit >= full) {
                EXPECT_EQ(report.values[0], RESULT_OK);
                EXPECT_EQ(report.values[1], -1) << "no failure recorded";
                continue;
            }
            EXPECT_EQ(report.values[0], RESULT_WRITE_FAILED);
            EXPECT_EQ(report.values[1], KERNEL_OP_WRITE);
            EXPECT_EQ(report.values[2], EFBIG);
            EXPECT_EQ(std::string(report.text), osText(EFBIG));
            EXPECT_EQ(report.values[3], 0) << "the failed save closed its file";
            EXPECT_EQ(fileLength(file), limit);
        }
    }
}
#endif

// The same limit through the kernel's control interface, in this process: the
// write that meets it fails at any offset, whichever call it falls in.
TEST_F(KernelWrites, ASaveCutByAnInjectedLimitFailsAtEveryOffset) {
    for (int32_t depth : {1, 4, 8, 24}) {
        const Picture picture = makePicture(97, 23, depth, uint32_t(depth));
        const int32_t target = depth;
        {
            SaveHost host(picture);
            ASSERT_EQ(host.save(file, target), RESULT_OK);
        }
        const int64_t full = fileLength(file);
        ASSERT_GT(full, 128);
        const Bytes whole = readFile(file);
        for (int64_t limit = 0; limit <= full; limit += limit < 140 ? 1 : 37) {
            SCOPED_TRACE("target " + std::to_string(target) + ", limit " + std::to_string(limit) + " of " +
                         std::to_string(full));
            SaveHost host(picture);
            kernelClearFileError();
            kernelLimitFileSize(limit);
            const ResultCode result = host.save(file, target);
            kernelLimitFileSize(-1);
            if (limit == full) {
                EXPECT_EQ(result, RESULT_OK);
                continue;
            }
            ASSERT_EQ(result, RESULT_WRITE_FAILED);
            KernelFileError error{};
            EXPECT_EQ(kernelLastFileError(&error), KERNEL_OP_WRITE);
            EXPECT_EQ(error.injected, 0) << "the operating system's refusal, not an armed fault";
            const Bytes cut = readFile(file);
            ASSERT_EQ(int64_t(cut.size()), limit) << "the bytes before the limit reached the file";
            EXPECT_TRUE(std::equal(cut.begin(), cut.end(), whole.begin()));
        }
        SaveHost host(picture);
        kernelLimitFileSize(full);
        EXPECT_EQ(host.save(file, target), RESULT_OK) << "a limit at the page's length leaves room for it";
        kernelLimitFileSize(-1);
    }
}

TEST_F(KernelWrites, TheLimitCountsFromTheFilesStartWhereverTheWriteLands) {
    KernelHandle h = kernelOpen(file.c_str(), KERNEL_MODE_CREATE, KERNEL_PERMISSION_WRITE);
    ASSERT_NE(h, KERNEL_INVALID_HANDLE);
    kernelLimitFileSize(100);
    EXPECT_EQ(kernelSeek(h, 90, KERNEL_SEEK_SET), 90);
    EXPECT_EQ(kernelWrite(h, "0123456789abcdef", 16), 10);
    kernelClearFileError();
    EXPECT_EQ(kernelWrite(h, "x", 1), -1);
    KernelFileError error{};
    EXPECT_EQ(kernelLastFileError(&error), KERNEL_OP_WRITE);
    EXPECT_EQ(error.code, FILE_TOO_LARGE);
    EXPECT_EQ(kernelSeek(h, 0, KERNEL_SEEK_SET), 0);
    EXPECT_EQ(kernelWrite(h, "head", 4), 4) << "below the limit writes go on";
    kernelLimitFileSize(-1);
    EXPECT_EQ(kernelSeek(h, 0, KERNEL_SEEK_END), 100);
    EXPECT_EQ(kernelWrite(h, "tail", 4), 4);
    kernelClose(h);
    EXPECT_EQ(fileLength(file), 104);
}

// A long run of small writes past the end reserves space ahead of them; none
// of it may stay with the file once it is closed.
TEST_F(KernelWrites, SpaceReservedAheadIsGivenBackAtClose) {
    KernelHandle h = kernelOpen(file.c_str(), KERNEL_MODE_CREATE, KERNEL_PERMISSION_WRITE);
    ASSERT_NE(h, KERNEL_INVALID_HANDLE);
    const Bytes line(1000, 0xC3);
    for (int i = 0; i < 3000; ++i) ASSERT_EQ(kernelWrite(h, line.data(), 1000), 1000);
    kernelClose(h);
    EXPECT_EQ(fileLength(file), 3000000);
#ifndef _WIN32
    struct stat st;
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_LE(int64_t(st.st_blocks) * 512, 3000000 + 65536) << "blocks beyond the end stayed allocated";
#endif
    EXPECT_EQ(readFile(file), Bytes(size_t(3000000), 0xC3));
}

#ifndef _WIN32
// A real full disk (a tmpfs of 256 KiB of our own): a save that does not fit
// fails, and the reason kept is the operating system's "No space left on device".
TEST_F(KernelWrites, ASaveOntoAFullDiskFailsWithTheSystemsReason) {
    const std::string mountPoint = dir.path("small");
    ::mkdir(mountPoint.c_str(), 0755);
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a file system needs root";
    if (run("mount -t tmpfs -o size=256k pcxsmall '" + mountPoint + "' 2>/dev/null") != 0)
        GTEST_SKIP() << "this machine does not let us mount a tmpfs";
    const std::string target = mountPoint + "/page.pcx";
    {
        SaveHost host(makePicture(800, 400, 24, 3));
        kernelClearFileError();
        EXPECT_EQ(host.save(target, 24), RESULT_WRITE_FAILED);
        KernelFileError error{};
        EXPECT_EQ(kernelLastFileError(&error), KERNEL_OP_WRITE);
        EXPECT_EQ(error.code, ENOSPC);
        EXPECT_EQ(std::string(error.text), osText(ENOSPC));
    }
    EXPECT_EQ(run("umount '" + mountPoint + "'"), 0);
}
#endif
