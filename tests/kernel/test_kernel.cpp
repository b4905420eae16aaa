// The kernel stand-in: real files byte for byte, tracked memory, fault
// injection and the bitmap services the host reads back.
#include <thread>
#include <vector>

#include "TestHost.h"

using namespace testhost;

namespace {

class Kernel : public LeakCheckedTest {
   protected:
    TempDir dir;
    std::string file = dir.path("data.bin");
};

int32_t readAll(KernelHandle handle, Bytes& out, uint32_t size) {
    out.assign(size, 0);
    return kernelRead(handle, out.data(), size);
}

}  // namespace

TEST_F(Kernel, OpenModes) {
    EXPECT_EQ(kernelOpen(file.c_str(), KERNEL_MODE_READ, KERNEL_PERMISSION_READ), KERNEL_INVALID_HANDLE);
    EXPECT_EQ(kernelOpen(file.c_str(), KERNEL_MODE_UPDATE, KERNEL_PERMISSION_WRITE), KERNEL_INVALID_HANDLE);
    EXPECT_EQ(kernelOpen(nullptr, KERNEL_MODE_READ, KERNEL_PERMISSION_READ), KERNEL_INVALID_HANDLE);
    EXPECT_EQ(kernelOpen(dir.path("").c_str(), KERNEL_MODE_READ, KERNEL_PERMISSION_READ),
              KERNEL_INVALID_HANDLE)
        << "a folder is not a file";

    // Create makes a missing file.
    KernelHandle h = kernelOpen(file.c_str(), KERNEL_MODE_CREATE, KERNEL_PERMISSION_WRITE);
    ASSERT_NE(h, KERNEL_INVALID_HANDLE);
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
    EXPECT_EQ(readAll(h, got, 100), 11);
    EXPECT_EQ(got[0], '2');
    kernelClose(h);
    EXPECT_EQ(readFile(file).size(), 13u);

    // Create empties an existing file, so a shorter page saved over it reads back as written.
    h = kernelOpen(file.c_str(), KERNEL_MODE_CREATE, KERNEL_PERMISSION_WRITE);
    ASSERT_NE(h, KERNEL_INVALID_HANDLE);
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
    EXPECT_EQ(kernelSeek(h, -101, KERNEL_SEEK_END), -1);
    EXPECT_EQ(kernelSeek(h, 0, 9), -1) << "unknown origin";
    EXPECT_EQ(kernelSeek(h, 90, KERNEL_SEEK_SET), 90);
    Bytes got;
    EXPECT_EQ(readAll(h, got, 64), 10) << "fewer than asked at the end";
    EXPECT_EQ(readAll(h, got, 64), 0) << "nothing left";
    EXPECT_EQ(kernelSeek(h, 1000, KERNEL_SEEK_SET), 1000) << "a position past the end may be sought";
    EXPECT_EQ(readAll(h, got, 4), 0);
    kernelClose(h);
    EXPECT_EQ(kernelRead(h, got.data(), 1), -1) << "a closed handle";
    EXPECT_EQ(kernelSeek(h, 0, KERNEL_SEEK_SET), -1);
    EXPECT_EQ(kernelSeek(-1, 0, KERNEL_SEEK_SET), -1);
}

TEST_F(Kernel, AllocationsAreTrackedWithTheirSource) {
    uint64_t before = kernelThreadLiveBlockCount();
    void* block = kernelAlloc(3, 5, 42, L"caller.cpp");
    ASSERT_NE(block, nullptr);
    KernelBlockRecord records[4];
    ASSERT_EQ(kernelListThreadLiveBlocks(records, 4), before + 1);
    bool seen = false;
    for (uint64_t i = 0; i < before + 1 && i < 4; ++i) {
        if (records[i].block != block) continue;
        seen = true;
        EXPECT_EQ(records[i].size, 15u);
        EXPECT_EQ(records[i].line, 42);
        EXPECT_EQ(std::wstring(records[i].sourceFile), L"caller.cpp");
    }
    EXPECT_TRUE(seen);
    kernelFill(block, 0, 15);
    kernelMove(static_cast<char*>(block) + 1, block, 10);  // overlapping ranges
    kernelFree(block, 43, L"caller.cpp");
    EXPECT_EQ(kernelThreadLiveBlockCount(), before);

    EXPECT_EQ(kernelAlloc(uint64_t(1) << 33, uint64_t(1) << 33, 1, L"x"), nullptr)
        << "count x size overflows";
    EXPECT_EQ(kernelAlloc(~uint64_t(0), 2, 1, L"x"), nullptr);
    void* empty = kernelAlloc(0, 16, 1, L"x");
    EXPECT_NE(empty, nullptr) << "an empty block can still be freed";
    kernelFree(empty, 1, L"x");
}

TEST_F(Kernel, FaultsFireOnTheChosenCall) {
    writeFile(file, Bytes(64, 1));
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
    EXPECT_EQ(kernelCallCount(KERNEL_OP_ALLOC), 3u);

    KernelHandle h = kernelOpen(file.c_str(), KERNEL_MODE_UPDATE, KERNEL_PERMISSION_WRITE);
    Bytes got;
    kernelArmFault(KERNEL_OP_READ, 1, KERNEL_FAULT_SHORT);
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
    EXPECT_EQ(kernelSeek(h, 0, KERNEL_SEEK_SET), 0);
    kernelClose(h);
    EXPECT_EQ(kernelFaultsFired(), 6u);
    kernelArmFault(KERNEL_OP_OPEN, 1, KERNEL_FAULT_FAIL);
    EXPECT_EQ(kernelOpen(file.c_str(), KERNEL_MODE_READ, KERNEL_PERMISSION_READ), KERNEL_INVALID_HANDLE);

    // Faults belong to the thread that armed them.
    kernelArmFault(KERNEL_OP_ALLOC, 1, KERNEL_FAULT_FAIL);
    void* elsewhere = nullptr;
    std::thread([&] { elsewhere = kernelAlloc(1, 8, 1, L"t"); }).join();
    EXPECT_NE(elsewhere, nullptr);
    kernelFree(elsewhere, 1, L"t");
    kernelClearFaults();
}

TEST_F(Kernel, PaletteCopiesAndFreedBitmaps) {
    BitmapDescriptor bitmap{};
    PaletteEntry entries[3] = {{1, 2, 3, 0}, {4, 5, 6, 0}, {7, 8, 9, 0}};
    PaletteEntry got[4] = {};
    EXPECT_EQ(kernelGetPalette(&bitmap, got, 4), -1);
    kernelSetPalette(&bitmap, entries, 3);
    entries[0].blue = 99;  // the kernel keeps its own copy
    ASSERT_EQ(kernelGetPalette(&bitmap, got, 4), 3);
    EXPECT_EQ(got[0].blue, 1);
    EXPECT_EQ(got[2].red, 9);

    struct Seen {
        BitmapDescriptor* bitmap = nullptr;
        int calls = 0;
    } seen;
    kernelSetFreeBitmapHook(
        [](BitmapDescriptor* b, void* context) {
            auto* s = static_cast<Seen*>(context);
            s->bitmap = b;
            ++s->calls;
        },
        &seen);
    kernelFreeBitmap(&bitmap);
    kernelSetFreeBitmapHook(nullptr, nullptr);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.bitmap, &bitmap);
    EXPECT_EQ(kernelFreeBitmapCount(&bitmap), 1u);
    EXPECT_EQ(kernelGetPalette(&bitmap, got, 4), -1) << "freeing the bitmap releases its palette";
    kernelForgetBitmap(&bitmap);
    EXPECT_EQ(kernelFreeBitmapCount(&bitmap), 0u);
}

TEST_F(Kernel, ManyThreadsAtOnce) {
    const int threads = 8;
    std::vector<std::thread> workers;
    std::vector<int> failures(threads, 0);
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            std::string name = dir.path("t" + std::to_string(t));
            for (int i = 0; i < 200; ++i) {
                void* block = kernelAlloc(1, 64, __LINE__, L"test_kernel.cpp");
                KernelHandle h = kernelOpen(name.c_str(), KERNEL_MODE_CREATE, KERNEL_PERMISSION_WRITE);
                if (block == nullptr || h == KERNEL_INVALID_HANDLE ||
                    kernelWrite(h, &t, sizeof t) != sizeof t)
                    ++failures[size_t(t)];
                kernelClose(h);
                kernelFree(block, __LINE__, L"test_kernel.cpp");
            }
            if (kernelThreadLiveBlockCount() != 0 || kernelThreadOpenHandleCount() != 0)
                ++failures[size_t(t)];
        });
    }
    for (auto& w : workers) w.join();
    for (int t = 0; t < threads; ++t) EXPECT_EQ(failures[size_t(t)], 0) << t;
}
