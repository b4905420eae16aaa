// Writes are reported complete only once the operating system has them: a
// file size limit, set for a real second process (RLIMIT_FSIZE) or through
// the kernel's control interface, fails the write that crosses it, and a save
// through the filter then fails instead of reporting success. Space reserved
// ahead of a run of writes is given back at close.
#include <errno.h>
#include <sys/stat.h>

#include <cstring>

#include "LimitedProcess.h"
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

// Writes a host asks the kernel to hold and hand over later: a refusal of
// the operating system then fails the write that hands them over, every write
// after it, or, at the close, is recorded and counted; it is never lost.
TEST_F(KernelWrites, HeldWritesThatTheSystemRefusesFailLaterAndAreCounted) {
    const std::string path = file;
    ChildReport report = inLimitedProcess(10000, [&] {
        ChildReport r;
        const Bytes block(4000, 0x5A);
        // All three held until the close, which the limit cuts.
        kernelHoldWrites(1u << 20);
        const uint64_t before = kernelRefusedHeldWrites();
        KernelHandle h = kernelOpen(path.c_str(), KERNEL_MODE_CREATE, KERNEL_PERMISSION_WRITE);
        for (int i = 0; i < 3; ++i) r.values[0] += kernelWrite(h, block.data(), 4000);
        kernelClearFileError();
        kernelClose(h);
        r.values[1] = int32_t(kernelRefusedHeldWrites() - before);
        KernelFileError error{};
        r.values[2] = kernelLastFileError(&error);
        r.values[3] = error.code;
        // At most 6000 bytes held: each write hands over the one before, and
        // the fourth hands over the third, which crosses the limit.
        kernelHoldWrites(6000);
        const std::string second = path + ".2";
        h = kernelOpen(second.c_str(), KERNEL_MODE_CREATE, KERNEL_PERMISSION_WRITE);
        for (int i = 0; i < 3; ++i) r.values[4] += kernelWrite(h, block.data(), 4000);
        r.values[5] = kernelWrite(h, block.data(), 4000);
        r.values[6] = kernelWrite(h, "x", 1);
        kernelClose(h);
        r.values[7] = int32_t(kernelRefusedHeldWrites() - before);
        kernelHoldWrites(0);
        std::memcpy(r.text, error.text, sizeof r.text);
        return r;
    });
    EXPECT_EQ(report.values[0], 12000) << "held writes are reported complete";
    EXPECT_EQ(report.values[1], 1) << "the refusal at the close is counted";
    EXPECT_EQ(report.values[2], KERNEL_OP_WRITE);
    EXPECT_EQ(report.values[3], EFBIG);
    EXPECT_EQ(std::string(report.text), osText(EFBIG));
    EXPECT_EQ(fileLength(file), 10000);
    EXPECT_EQ(report.values[4], 12000);
    EXPECT_EQ(report.values[5], -1) << "the write that hands over refused bytes fails";
    EXPECT_EQ(report.values[6], -1) << "and so does every write after it";
    EXPECT_EQ(report.values[7], 2);
    EXPECT_EQ(fileLength(file + ".2"), 10000);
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
// write that meets it fails at any offset, whichever call it falls in, and
// the same when the kernel holds the writes before it.
TEST_F(KernelWrites, ASaveCutByAnInjectedLimitFailsAtEveryOffset) {
    for (uint32_t hold : {0u, 1u << 20})
        for (int32_t depth : {1, 4, 8, 24}) {
            kernelHoldWrites(hold);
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
                SCOPED_TRACE("writes held " + std::to_string(hold) + ", target " + std::to_string(target) +
                             ", limit " + std::to_string(limit) + " of " + std::to_string(full));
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
            EXPECT_EQ(host.save(file, target), RESULT_OK)
                << "a limit at the page's length leaves room for it";
            kernelLimitFileSize(-1);
            kernelHoldWrites(0);
        }
}

// Held or not, a file takes the same bytes, and reads and positions in the
// middle of the writes see every byte written before them, on either backend.
TEST_F(KernelWrites, HeldWritesReadAndSeekAsWritesThatGoThrough) {
    struct Outcome {
        Bytes seen;  // what the reads returned, and the positions told
        Bytes file;
    };
    auto script = [&](uint32_t hold, bool memory) {
        kernelSelectFileBackend(memory ? KERNEL_FILES_MEMORY : KERNEL_FILES_OS);
        kernelHoldWrites(hold);
        Outcome out;
        KernelHandle h = kernelOpen(file.c_str(), KERNEL_MODE_CREATE, KERNEL_PERMISSION_WRITE);
        EXPECT_NE(h, KERNEL_INVALID_HANDLE);
        uint32_t seed = 12345;
        auto next = [&](uint32_t bound) {
            seed = seed * 1103515245u + 12345u;
            return (seed >> 8) % bound;
        };
        Bytes data(700);
        for (int step = 0; step < 400; ++step) {
            switch (next(6)) {
                case 0:
                case 1:
                case 2: {
                    // Lines shorter than the hold, and now and then one longer.
                    const uint32_t size = next(8) == 0 ? 300 + next(400) : 1 + next(90);
                    for (uint32_t i = 0; i < size; ++i) data[i] = uint8_t(next(256));
                    EXPECT_EQ(kernelWrite(h, data.data(), size), int32_t(size));
                    break;
                }
                case 3: {
                    const int64_t end = kernelSeek(h, 0, KERNEL_SEEK_END);
                    out.seen.push_back(uint8_t(end));
                    out.seen.push_back(uint8_t(end >> 8));
                    EXPECT_GE(kernelSeek(h, int64_t(next(uint32_t(end) + 40)), KERNEL_SEEK_SET), 0);
                    break;
                }
                case 4: {
                    uint8_t got[120] = {};
                    const int32_t n = kernelRead(h, got, 1 + next(119));
                    out.seen.push_back(uint8_t(n));
                    out.seen.insert(out.seen.end(), got, got + (n > 0 ? n : 0));
                    break;
                }
                case 5: out.seen.push_back(uint8_t(kernelSeek(h, 0, 1))); break;
            }
        }
        kernelClose(h);
        kernelHoldWrites(0);
        if (memory) {
            const int64_t length = kernelMemoryFileLength(hostPath(file));
            out.file.resize(size_t(length > 0 ? length : 0));
            kernelMemoryFileGet(hostPath(file), 0, out.file.data(), out.file.size());
            kernelMemoryFileRemove(hostPath(file));
        } else {
            out.file = readFile(file);
        }
        kernelSelectFileBackend(KERNEL_FILES_OS);
        return out;
    };
    const uint64_t refused = kernelRefusedHeldWrites();
    for (bool memory : {false, true}) {
        const Outcome through = script(0, memory);
        ASSERT_GT(through.file.size(), 2000u);
        for (uint32_t hold : {64u, 1000u, 1u << 20}) {
            SCOPED_TRACE(std::string(memory ? "memory" : "disk") + " files, writes held " +
                         std::to_string(hold));
            const Outcome held = script(hold, memory);
            EXPECT_EQ(held.seen, through.seen);
            EXPECT_EQ(held.file, through.file);
        }
    }
    EXPECT_EQ(kernelRefusedHeldWrites(), refused);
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
