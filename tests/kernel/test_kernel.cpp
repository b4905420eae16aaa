// The kernel stand-in: real files byte for byte, tracked memory, fault
// injection, the bitmap services the host reads back, the reasons of failed
// file operations and the reads that met a file's end.
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "SaveHost.h"
#include "TestHost.h"

using namespace testhost;

namespace {

// The tests call the kernel's functions directly and compare return values, file contents and the
// kernel's own records; the last test reaches them through a filter save and load. Much of the
// state they check belongs to the calling thread: armed faults, the last file error, live blocks
// and open handles. Tests therefore take a baseline or clear a record before relying on it, and
// put back hooks, faults and error codes that would reach into later tests.
class Kernel : public LeakCheckedTest {
   protected:
    TempDir dir;
    // Must stay below dir: members are initialised in the order of their declaration, and this
    // path is built from dir.
    std::string file = dir.path("data.bin");
};

// The buffer keeps the size asked for even when fewer bytes arrive, so the returned count alone
// tells how much of it was read; -1 means failure.
int32_t readAll(KernelHandle handle, Bytes& out, uint32_t size) {
    out.assign(size, 0);
    return kernelRead(handle, out.data(), size);
}

}  // namespace

TEST_F(Kernel, OpenModes) {
    // The file does not exist yet, and neither read nor update mode may create it.
    EXPECT_EQ(kernelOpen(file.c_str(), KERNEL_MODE_READ, KERNEL_PERMISSION_READ), KERNEL_INVALID_HANDLE);
    EXPECT_EQ(kernelOpen(file.c_str(), KERNEL_MODE_UPDATE, KERNEL_PERMISSION_WRITE), KERNEL_INVALID_HANDLE);
    EXPECT_EQ(kernelOpen(nullptr, KERNEL_MODE_READ, KERNEL_PERMISSION_READ), KERNEL_INVALID_HANDLE);
    EXPECT_EQ(kernelOpen(dir.path("").c_str(), KERNEL_MODE_READ, KERNEL_PERMISSION_READ),
              KERNEL_INVALID_HANDLE)
        << "a folder is not a file";

    // Create makes a missing file.
    KernelHandle h = kernelOpen(file.c_str(), KERNEL_MODE_CREATE, KERNEL_PERMISSION_WRITE);
    ASSERT_NE(h, KERNEL_INVALID_HANDLE);
    // A text-mode stream on Windows would turn the line feed into two bytes and could take 0x1a
    // for the end of the file, so these three bytes show binary writing.
    EXPECT_EQ(kernelWrite(h, "0123456789\r\n\x1a", 13), 13);
    kernelClose(h);
    EXPECT_EQ(readFile(file), Bytes({'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', '\r', '\n', 0x1a}))
        << "bytes are written without translation";

    // Update keeps the content and writes in place.
    h = kernelOpen(file.c_str(), KERNEL_MODE_UPDATE, KERNEL_PERMISSION_WRITE);
    ASSERT_NE(h, KERNEL_INVALID_HANDLE);
    EXPECT_EQ(kernelSeek(h, 0, KERNEL_SEEK_SET), 0) << "a fresh handle stands at offset 0";
    EXPECT_EQ(kernelWrite(h, "ab", 2), 2);
    Bytes got;
    // Reads and writes share one position: after 2 bytes written, 13 - 2 = 11 remain and the first
    // of them is '2'.
    EXPECT_EQ(readAll(h, got, 100), 11);
    EXPECT_EQ(got[0], '2');
    kernelClose(h);
    EXPECT_EQ(readFile(file).size(), 13u);

    // Create empties an existing file, so a shorter page saved over it reads back as written.
    h = kernelOpen(file.c_str(), KERNEL_MODE_CREATE, KERNEL_PERMISSION_WRITE);
    ASSERT_NE(h, KERNEL_INVALID_HANDLE);
    // An end at 0 before any write shows that opening alone emptied the file.
    EXPECT_EQ(kernelSeek(h, 0, KERNEL_SEEK_END), 0);
    EXPECT_EQ(kernelWrite(h, "xyz", 3), 3);
    kernelClose(h);
    EXPECT_EQ(readFile(file), Bytes({'x', 'y', 'z'}));

    // Read-only handles cannot write.
    h = kernelOpen(file.c_str(), KERNEL_MODE_READ, KERNEL_PERMISSION_READ);
    EXPECT_EQ(kernelWrite(h, "q", 1), -1);
    kernelClose(h);
    EXPECT_EQ(kernelOpen(file.c_str(), 7, KERNEL_PERMISSION_READ), KERNEL_INVALID_HANDLE) << "unknown mode";
}

TEST_F(Kernel, SeeksAndReads) {
    writeFile(file, Bytes(100, 7));
    KernelHandle h = kernelOpen(file.c_str(), KERNEL_MODE_READ, KERNEL_PERMISSION_READ);
    ASSERT_NE(h, KERNEL_INVALID_HANDLE);
    EXPECT_EQ(kernelSeek(h, 0, KERNEL_SEEK_END), 100) << "offset 0 from the end is the size";
    EXPECT_EQ(kernelSeek(h, -1, KERNEL_SEEK_SET), -1) << "a negative position cannot be reached";
    // One byte further back than the 100-byte file reaches: 100 - 101 = -1.
    EXPECT_EQ(kernelSeek(h, -101, KERNEL_SEEK_END), -1);
    EXPECT_EQ(kernelSeek(h, 0, 9), -1) << "unknown origin";
    EXPECT_EQ(kernelSeek(h, 90, KERNEL_SEEK_SET), 90);
    Bytes got;
    // The position is 90 of 100, so 10 bytes are left for a request of 64.
    EXPECT_EQ(readAll(h, got, 64), 10) << "fewer than asked at the end";
    EXPECT_EQ(readAll(h, got, 64), 0) << "nothing left";
    EXPECT_EQ(kernelSeek(h, 1000, KERNEL_SEEK_SET), 1000) << "a position past the end may be sought";
    EXPECT_EQ(readAll(h, got, 4), 0);
    kernelClose(h);
    // The buffer still has 4 bytes from the last readAll, so the handle is the one invalid
    // argument here.
    EXPECT_EQ(kernelRead(h, got.data(), 1), -1) << "a closed handle";
    EXPECT_EQ(kernelSeek(h, 0, KERNEL_SEEK_SET), -1);
    EXPECT_EQ(kernelSeek(-1, 0, KERNEL_SEEK_SET), -1);
}

TEST_F(Kernel, AllocationsAreTrackedWithTheirSource) {
    // Blocks that are already live on this thread are counted first, so the checks below measure
    // just this test's allocation.
    uint64_t before = kernelThreadLiveBlockCount();
    void* block = kernelAlloc(3, 5, 42, L"caller.cpp");
    ASSERT_NE(block, nullptr);
    KernelBlockRecord records[4];
    // The result is compared with the number of live blocks, while the array has room for 4
    // records; the loop below therefore stops at whichever of the two is smaller.
    ASSERT_EQ(kernelListThreadLiveBlocks(records, 4), before + 1);
    bool seen = false;
    for (uint64_t i = 0; i < before + 1 && i < 4; ++i) {
        if (records[i].block != block) continue;
        seen = true;
        // A record holds the product of count and size, 3 * 5 = 15.
        EXPECT_EQ(records[i].size, 15u);
        EXPECT_EQ(records[i].line, 42);
        EXPECT_EQ(std::wstring(records[i].sourceFile), L"caller.cpp");
    }
    EXPECT_TRUE(seen);
    kernelFill(block, 0, 15);
    kernelMove(static_cast<char*>(block) + 1, block, 10);  // overlapping ranges
    kernelFree(block, 43, L"caller.cpp");
    EXPECT_EQ(kernelThreadLiveBlockCount(), before);

    // The product is 2^66, which wraps to 0 in 64 bits; without an overflow check it would pass
    // for the empty allocation that succeeds below.
    EXPECT_EQ(kernelAlloc(uint64_t(1) << 33, uint64_t(1) << 33, 1, L"x"), nullptr)
        << "count x size overflows";
    EXPECT_EQ(kernelAlloc(~uint64_t(0), 2, 1, L"x"), nullptr);
    void* empty = kernelAlloc(0, 16, 1, L"x");
    EXPECT_NE(empty, nullptr) << "an empty block can still be freed";
    kernelFree(empty, 1, L"x");
}

TEST_F(Kernel, FaultsFireOnTheChosenCall) {
    writeFile(file, Bytes(64, 1));
    // Allocations made before this point would otherwise be included in the count of 3 checked
    // below.
    kernelResetCallCounts();
    kernelArmFault(KERNEL_OP_ALLOC, 2, KERNEL_FAULT_FAIL);
    void* first = kernelAlloc(1, 8, 1, L"t");
    void* second = kernelAlloc(1, 8, 1, L"t");
    void* third = kernelAlloc(1, 8, 1, L"t");
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(second, nullptr);
    EXPECT_NE(third, nullptr) << "a fault fires once";
    kernelFree(first, 1, L"t");
    kernelFree(third, 1, L"t");
    // The refused allocation counts as a call too.
    EXPECT_EQ(kernelCallCount(KERNEL_OP_ALLOC), 3u);

    KernelHandle h = kernelOpen(file.c_str(), KERNEL_MODE_UPDATE, KERNEL_PERMISSION_WRITE);
    Bytes got;
    // The number counts calls from the moment of arming: 1 hits the next read, whatever reads came
    // before, and the write fault armed with 2 further down lets one write through.
    kernelArmFault(KERNEL_OP_READ, 1, KERNEL_FAULT_SHORT);
    // A short fault delivers half of what was asked, 5 of 10 here and 2 of 4 for the write below.
    EXPECT_EQ(readAll(h, got, 10), 5);
    kernelArmFault(KERNEL_OP_READ, 1, KERNEL_FAULT_FAIL);
    EXPECT_EQ(readAll(h, got, 10), -1);
    kernelArmFault(KERNEL_OP_WRITE, 2, KERNEL_FAULT_SHORT);
    EXPECT_EQ(kernelWrite(h, "abcd", 4), 4);
    EXPECT_EQ(kernelWrite(h, "abcd", 4), 2);
    kernelArmFault(KERNEL_OP_WRITE, 1, KERNEL_FAULT_FAIL);
    EXPECT_EQ(kernelWrite(h, "abcd", 4), -1);
    kernelArmFault(KERNEL_OP_SEEK, 1, KERNEL_FAULT_FAIL);
    EXPECT_EQ(kernelSeek(h, 0, KERNEL_SEEK_SET), -1);
    // The same seek works at once, since the fault was used up by the call before.
    EXPECT_EQ(kernelSeek(h, 0, KERNEL_SEEK_SET), 0);
    kernelClose(h);
    // One allocation, two reads, two writes and one seek have been hit so far; the open fault is
    // armed after this check.
    EXPECT_EQ(kernelFaultsFired(), 6u);
    kernelArmFault(KERNEL_OP_OPEN, 1, KERNEL_FAULT_FAIL);
    EXPECT_EQ(kernelOpen(file.c_str(), KERNEL_MODE_READ, KERNEL_PERMISSION_READ), KERNEL_INVALID_HANDLE);

    // Faults belong to the thread that armed them.
    kernelArmFault(KERNEL_OP_ALLOC, 1, KERNEL_FAULT_FAIL);
    void* elsewhere = nullptr;
    // The join has to come before elsewhere is read, as the worker writes it without a lock.
    std::thread([&] { elsewhere = kernelAlloc(1, 8, 1, L"t"); }).join();
    EXPECT_NE(elsewhere, nullptr);
    kernelFree(elsewhere, 1, L"t");
    // The fault armed above is still waiting on this thread, because the allocation ran on another
    // one; left there, it would fail a later allocation.
    kernelClearFaults();
}

TEST_F(Kernel, PaletteCopiesAndFreedBitmaps) {
    BitmapDescriptor bitmap{};
    PaletteEntry entries[3] = {{1, 2, 3, 0}, {4, 5, 6, 0}, {7, 8, 9, 0}};
    PaletteEntry got[4] = {};
    // A bitmap that was given no palette answers -1, not a count of 0.
    EXPECT_EQ(kernelGetPalette(&bitmap, got, 4), -1);
    kernelSetPalette(&bitmap, entries, 3);
    entries[0].blue = 99;  // the kernel keeps its own copy
    // The array has room for 4 entries, but the result is the 3 that were set.
    ASSERT_EQ(kernelGetPalette(&bitmap, got, 4), 3);
    EXPECT_EQ(got[0].blue, 1);
    EXPECT_EQ(got[2].red, 9);

    struct Seen {
        BitmapDescriptor* bitmap = nullptr;
        int calls = 0;
    } seen;
    // The lambda captures nothing, so that it converts to a plain function pointer; its state
    // travels through the context argument.
    kernelSetFreeBitmapHook(
        [](BitmapDescriptor* b, void* context) {
            auto* s = static_cast<Seen*>(context);
            s->bitmap = b;
            ++s->calls;
        },
        &seen);
    kernelFreeBitmap(&bitmap);
    // The hook holds a pointer to the local seen, so it must be taken out before this test
    // returns.
    kernelSetFreeBitmapHook(nullptr, nullptr);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.bitmap, &bitmap);
    // The count of frees can still be asked for after the bitmap is freed, and lasts until
    // kernelForgetBitmap drops it.
    EXPECT_EQ(kernelFreeBitmapCount(&bitmap), 1u);
    EXPECT_EQ(kernelGetPalette(&bitmap, got, 4), -1) << "freeing the bitmap releases its palette";
    kernelForgetBitmap(&bitmap);
    EXPECT_EQ(kernelFreeBitmapCount(&bitmap), 0u);
}

TEST_F(Kernel, ManyThreadsAtOnce) {
    const int threads = 8;
    std::vector<std::thread> workers;
    // Each worker writes to its own slot, so no lock is needed, and the expectations run on the
    // main thread after the joins.
    std::vector<int> failures(threads, 0);
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            // A file per thread keeps the workers from emptying each other's files, since create
            // mode truncates.
            std::string name = dir.path("t" + std::to_string(t));
            for (int i = 0; i < 200; ++i) {
                void* block = kernelAlloc(1, 64, __LINE__, L"test_kernel.cpp");
                KernelHandle h = kernelOpen(name.c_str(), KERNEL_MODE_CREATE, KERNEL_PERMISSION_WRITE);
                // The order matters: the write is tried only once both the block and the handle
                // are known to be good.
                if (block == nullptr || h == KERNEL_INVALID_HANDLE ||
                    kernelWrite(h, &t, sizeof t) != sizeof t)
                    ++failures[size_t(t)];
                kernelClose(h);
                kernelFree(block, __LINE__, L"test_kernel.cpp");
            }
            // These counts are kept per thread, so they have to be read inside the worker; the
            // main thread would see its own.
            if (kernelThreadLiveBlockCount() != 0 || kernelThreadOpenHandleCount() != 0)
                ++failures[size_t(t)];
        });
    }
    for (auto& w : workers) w.join();
    for (int t = 0; t < threads; ++t) EXPECT_EQ(failures[size_t(t)], 0) << t;
}

#ifdef _WIN32
constexpr int32_t NOT_FOUND = 2;             // ERROR_FILE_NOT_FOUND
constexpr int32_t A_FOLDER = 336;            // ERROR_DIRECTORY_NOT_SUPPORTED
constexpr int32_t NOT_OPEN_FOR_WRITING = 5;  // ERROR_ACCESS_DENIED
constexpr int32_t BAD_POSITION = 131;        // ERROR_NEGATIVE_SEEK
constexpr int32_t BAD_HANDLE = 6;            // ERROR_INVALID_HANDLE
constexpr int32_t DISK_FULL = 112;           // ERROR_DISK_FULL
#else
constexpr int32_t NOT_FOUND = ENOENT;
constexpr int32_t A_FOLDER = EISDIR;
// POSIX gives the same code for a write on a read-only handle and for an unknown handle, while the
// Windows codes above differ (5 and 6).
constexpr int32_t NOT_OPEN_FOR_WRITING = EBADF;
constexpr int32_t BAD_POSITION = EINVAL;
constexpr int32_t BAD_HANDLE = EBADF;
constexpr int32_t DISK_FULL = ENOSPC;
#endif

// What a host shows for a failed file operation: the operating system's code
// and its own words for it, kept per thread until the next failure or a clear.
TEST_F(Kernel, AFailedOperationKeepsTheOperatingSystemsReason) {
    writeFile(file, Bytes(10, 1));
    // The record is kept per thread and earlier tests run on this one, so it is cleared before the
    // "nothing failed" check.
    kernelClearFileError();
    KernelFileError error{};
    EXPECT_EQ(kernelLastFileError(&error), -1) << "nothing failed yet";
    // The struct started out zeroed, so -1 here shows that the call fills it in even when there is
    // no failure to report.
    EXPECT_EQ(error.operation, -1);

    KernelHandle reading = kernelOpen(file.c_str(), KERNEL_MODE_READ, KERNEL_PERMISSION_READ);
    ASSERT_NE(reading, KERNEL_INVALID_HANDLE);
    struct Case {
        const char* what;
        // Stored as a function so that each failure happens inside the loop, right before its
        // record is read; building the table runs none of them.
        std::function<bool()> call;  // true when the call failed
        int32_t operation;
        int32_t code;
    };
    const std::string missing = dir.path("missing.pcx");
    const std::string folder = dir.path("");
    const Case cases[] = {
        {"a missing file",
         [&] { return kernelOpen(missing.c_str(), KERNEL_MODE_READ, KERNEL_PERMISSION_READ) == -1; },
         KERNEL_OP_OPEN, NOT_FOUND},
        {"a folder",
         [&] { return kernelOpen(folder.c_str(), KERNEL_MODE_UPDATE, KERNEL_PERMISSION_WRITE) == -1; },
         KERNEL_OP_OPEN, A_FOLDER},
        {"a write on a read-only handle", [&] { return kernelWrite(reading, "x", 1) == -1; }, KERNEL_OP_WRITE,
         NOT_OPEN_FOR_WRITING},
        {"a seek before the start", [&] { return kernelSeek(reading, -5, KERNEL_SEEK_SET) == -1; },
         KERNEL_OP_SEEK, BAD_POSITION},
        {"a closed handle",
         [&] {
             char byte;
             return kernelRead(12345, &byte, 1) == -1;
         },
         KERNEL_OP_READ, BAD_HANDLE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(c.call());
        ASSERT_EQ(kernelLastFileError(&error), c.operation);
        EXPECT_EQ(error.code, c.code);
        // Tells a real failure from one made by an armed fault, which sets this to 1.
        EXPECT_EQ(error.injected, 0);
        EXPECT_GT(std::strlen(error.text), 3u);
#ifndef _WIN32
        EXPECT_EQ(std::string(error.text), std::strerror(c.code));
#endif
        // Calls that succeed leave the reason in place.
        EXPECT_EQ(kernelSeek(reading, 0, KERNEL_SEEK_END), 10);
        // A null pointer is accepted and gives the operation alone.
        EXPECT_EQ(kernelLastFileError(nullptr), c.operation);
    }
    // Texts differ between the reasons.
    KernelFileError missingError{}, folderError{};
    // The first text has to be fetched before the next open fails, because a new failure replaces
    // the record.
    kernelOpen(missing.c_str(), KERNEL_MODE_READ, KERNEL_PERMISSION_READ);
    kernelLastFileError(&missingError);
    kernelOpen(folder.c_str(), KERNEL_MODE_READ, KERNEL_PERMISSION_READ);
    kernelLastFileError(&folderError);
    EXPECT_STRNE(missingError.text, folderError.text);

#ifndef _WIN32
    // Permission denied: a file the caller may not write (root may write any
    // of its own, but not this one).
    std::string locked = dir.path("locked.pcx");
    writeFile(locked, Bytes(4, 0));
    ::chmod(locked.c_str(), 0400);
    // Root passes the permission bits set by chmod, so the 0400 file would open for it and the
    // test needs one that the system itself refuses.
    if (::geteuid() == 0) locked = "/sys/kernel/notes";
    // The file chosen for root need not exist on every system; without it this part is skipped, as
    // the open would fail for another reason.
    if (::access(locked.c_str(), F_OK) == 0) {
        EXPECT_EQ(kernelOpen(locked.c_str(), KERNEL_MODE_UPDATE, KERNEL_PERMISSION_WRITE), -1);
        ASSERT_EQ(kernelLastFileError(&error), KERNEL_OP_OPEN);
        EXPECT_EQ(error.code, EACCES);
        EXPECT_EQ(std::string(error.text), std::strerror(EACCES));
    }
#endif

    // Another thread's failures are its own.
    kernelClearFileError();
    std::thread([&] { kernelOpen(missing.c_str(), KERNEL_MODE_READ, KERNEL_PERMISSION_READ); }).join();
    EXPECT_EQ(kernelLastFileError(nullptr), -1);
    kernelClose(reading);
}

TEST_F(Kernel, AnInjectedFaultSaysSoOrReportsTheCodeItWasGiven) {
    writeFile(file, Bytes(10, 1));
    KernelHandle h = kernelOpen(file.c_str(), KERNEL_MODE_UPDATE, KERNEL_PERMISSION_WRITE);
    ASSERT_NE(h, KERNEL_INVALID_HANDLE);
    KernelFileError error{};
    kernelArmFault(KERNEL_OP_WRITE, 1, KERNEL_FAULT_FAIL);
    EXPECT_EQ(kernelWrite(h, "abc", 3), -1);
    ASSERT_EQ(kernelLastFileError(&error), KERNEL_OP_WRITE);
    EXPECT_EQ(error.injected, 1);
    // With no code set, an injected failure reports 0 and a text of its own; once a code is set,
    // as below, both code and text are those of the operating system's error.
    EXPECT_EQ(error.code, 0);
    EXPECT_NE(std::string(error.text).find("injected"), std::string::npos) << error.text;

    kernelSetInjectedErrorCode(DISK_FULL);
    kernelArmFault(KERNEL_OP_SEEK, 1, KERNEL_FAULT_FAIL);
    EXPECT_EQ(kernelSeek(h, 0, KERNEL_SEEK_SET), -1);
    ASSERT_EQ(kernelLastFileError(&error), KERNEL_OP_SEEK);
    EXPECT_EQ(error.injected, 1);
    EXPECT_EQ(error.code, DISK_FULL);
#ifndef _WIN32
    EXPECT_EQ(std::string(error.text), std::strerror(ENOSPC));
#endif
    // Put back to 0 so that faults in later tests do not report a full disk.
    kernelSetInjectedErrorCode(0);
    kernelClearFaults();
    kernelClose(h);
}

// Reads that meet the end: a short read that still delivers is the normal end
// of the data; a read that finds nothing left is what a host reports as data
// that ran out.
TEST_F(Kernel, ReadsThatMeetTheFilesEndAreCountedWithTheirPosition) {
    writeFile(file, Bytes(100, 7));
    KernelHandle h = kernelOpen(file.c_str(), KERNEL_MODE_READ, KERNEL_PERMISSION_READ);
    ASSERT_NE(h, KERNEL_INVALID_HANDLE);
    // The counts add up across reads, so the ones from before this test must go first.
    kernelClearReadEnd();
    KernelReadEnd end{};
    Bytes got;
    EXPECT_EQ(readAll(h, got, 64), 64);
    kernelGetReadEnd(&end);
    // A read that gets all 64 bytes leaves no trace, even though a later one will meet the end.
    EXPECT_EQ(end.shortReads, 0u);
    EXPECT_EQ(end.firstShortAt, -1);
    EXPECT_EQ(readAll(h, got, 64), 36);
    EXPECT_EQ(readAll(h, got, 0), 0) << "a read of nothing does not count";
    kernelGetReadEnd(&end);
    EXPECT_EQ(end.shortReads, 1u);
    EXPECT_EQ(end.emptyReads, 0u);
    // The position noted is where the data stopped, 64 + 36 = 100, not the 64 where the read
    // began.
    EXPECT_EQ(end.firstShortAt, 100);
    EXPECT_EQ(end.firstEmptyAt, -1);
    EXPECT_EQ(kernelSeek(h, 40, KERNEL_SEEK_SET), 40);
    // A full read in the middle of the file changes none of the counts.
    EXPECT_EQ(readAll(h, got, 10), 10);
    EXPECT_EQ(kernelSeek(h, 0, KERNEL_SEEK_END), 100);
    EXPECT_EQ(readAll(h, got, 10), 0);
    EXPECT_EQ(readAll(h, got, 10), 0);
    kernelGetReadEnd(&end);
    // An empty read counts as short as well: one partial and two empty reads make 3 short and 2
    // empty.
    EXPECT_EQ(end.shortReads, 3u);
    EXPECT_EQ(end.emptyReads, 2u);
    EXPECT_EQ(end.firstShortAt, 100);
    EXPECT_EQ(end.firstEmptyAt, 100);
    // The handle is noted with the position, so a host with several files open can tell which one
    // ran out.
    EXPECT_EQ(end.firstEmptyOn, h);

    kernelArmFault(KERNEL_OP_READ, 1, KERNEL_FAULT_FAIL);
    EXPECT_EQ(readAll(h, got, 10), -1);
    kernelGetReadEnd(&end);
    EXPECT_EQ(end.shortReads, 3u) << "a failed read is no end of file";
    kernelClearReadEnd();
    kernelGetReadEnd(&end);
    EXPECT_EQ(end.shortReads, 0u);
    EXPECT_EQ(end.emptyReads, 0u);
    EXPECT_EQ(end.firstEmptyAt, -1);
    EXPECT_EQ(end.firstEmptyOn, KERNEL_INVALID_HANDLE);
    kernelClose(h);
}

// Through the filter: a whole last page never finds its file exhausted,
// whatever the read buffer; the same page cut short does, at the cut.
TEST_F(Kernel, ALoadWhoseDataRunsOutMeetsTheEndAndAWholeOneDoesNot) {
    for (int32_t depth : {1, 4, 8, 24}) {
        const Picture picture = makePicture(45, 31, depth, uint32_t(depth) + 3);
        SaveHost host(picture);
        ASSERT_EQ(host.save(file, depth), RESULT_OK);
        const Bytes whole = readFile(file);
        // An 8-bit page ends with a 769-byte palette trailer after its line data; the other depths
        // end with the lines themselves.
        const size_t dataEnd = whole.size() - (depth == 8 ? 769 : 0);
        const std::string cutFile = dir.path("cut.pcx");
        // The cut lies a third of the way into the data behind the 128-byte header: with dataEnd
        // at 1028 it would be 128 + 900 / 3 = 428. The header stays whole, so the page can still
        // be described.
        const size_t cut = 128 + (dataEnd - 128) / 3;
        writeFile(cutFile, Bytes(whole.begin(), whole.begin() + ptrdiff_t(cut)));
        // Sizes from one byte to 1 MiB move the refill points, so the cut falls at the edge of a
        // buffer in some runs and inside one in others.
        for (uint32_t buffer : {1u, 2u, 3u, 7u, 64u, 100u, 4096u, 1u << 20}) {
            SCOPED_TRACE("depth " + std::to_string(depth) + ", read buffer " + std::to_string(buffer));
            KernelReadEnd end{};
            // Cleared before each load, or the cut file's empty reads would be charged to the next
            // whole one.
            kernelClearReadEnd();
            LoadResult loaded = loadDescribed(file, 1, buffer);
            ASSERT_EQ(loaded.result, RESULT_OK);
            kernelGetReadEnd(&end);
            // Only empty reads are checked: a buffer larger than the file gets a short read from a
            // whole page too, and that is normal.
            EXPECT_EQ(end.emptyReads, 0u) << "the whole page's data did not run out";

            kernelClearReadEnd();
            loaded = loadDescribed(cutFile, 1, buffer);
            ASSERT_EQ(loaded.result, RESULT_OK) << "damaged data still loads";
            kernelGetReadEnd(&end);
            EXPECT_GE(end.emptyReads, 1u);
            // The position must be the cut for every buffer size, as it is the file's end and not
            // the start of the last request.
            EXPECT_EQ(end.firstEmptyAt, int64_t(cut));
        }
    }
    kernelClearReadEnd();
}
