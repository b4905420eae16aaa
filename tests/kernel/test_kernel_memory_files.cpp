// The kernel's in-memory file backend: files by name that behave as disk
// files do, sparse beyond what was written, so that files crossing 2^31 and
// 2^32 bytes cost a few kilobytes.
#include <errno.h>

#include <random>

#include "SaveHost.h"
#include "TestHost.h"

using namespace testhost;

namespace {

#ifdef _WIN32
constexpr int32_t NOT_FOUND = 2;  // ERROR_FILE_NOT_FOUND
#else
constexpr int32_t NOT_FOUND = ENOENT;
#endif

class MemoryFiles : public LeakCheckedTest {
   protected:
    void SetUp() override {
        LeakCheckedTest::SetUp();
        kernelSelectFileBackend(KERNEL_FILES_MEMORY);
    }
    void TearDown() override {
        kernelSelectFileBackend(KERNEL_FILES_OS);
        for (const char* name : {"a.pcx", "b.dcx", "big.dcx", "model.bin"})
            kernelMemoryFileRemove(hostPath(name));
        LeakCheckedTest::TearDown();
    }
};

Bytes memoryFile(const char* name) {
    int64_t length = kernelMemoryFileLength(hostPath(name));
    Bytes bytes(length > 0 ? size_t(length) : 0);
    EXPECT_EQ(kernelMemoryFileGet(hostPath(name), 0, bytes.data(), bytes.size()), bytes.size());
    return bytes;
}

}  // namespace

TEST_F(MemoryFiles, BehaveAsDiskFilesDo) {
    const PcxPathChar* name = hostPath("a.pcx");
    kernelClearFileError();
    EXPECT_EQ(kernelOpen(name, KERNEL_MODE_READ, KERNEL_PERMISSION_READ), KERNEL_INVALID_HANDLE);
    KernelFileError error{};
    EXPECT_EQ(kernelLastFileError(&error), KERNEL_OP_OPEN);
    EXPECT_EQ(error.code, NOT_FOUND);
    EXPECT_EQ(kernelOpen(name, KERNEL_MODE_UPDATE, KERNEL_PERMISSION_WRITE), KERNEL_INVALID_HANDLE);

    const Bytes content = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    ASSERT_EQ(kernelMemoryFilePut(name, content.data(), content.size()), 1);
    KernelHandle h = kernelOpen(name, KERNEL_MODE_READ, KERNEL_PERMISSION_READ);
    ASSERT_NE(h, KERNEL_INVALID_HANDLE);
    uint8_t got[16] = {};
    EXPECT_EQ(kernelRead(h, got, 4), 4);
    EXPECT_EQ(got[3], 4);
    EXPECT_EQ(kernelRead(h, got, 16), 6) << "fewer than asked at the end";
    EXPECT_EQ(kernelRead(h, got, 16), 0);
    EXPECT_EQ(kernelSeek(h, 0, KERNEL_SEEK_END), 10);
    EXPECT_EQ(kernelSeek(h, -11, KERNEL_SEEK_END), -1);
    EXPECT_EQ(kernelSeek(h, 3, 9), -1);
    EXPECT_EQ(kernelWrite(h, "x", 1), -1) << "a read-only handle";
    kernelClose(h);

    // Update keeps the content; a write past the end fills the gap with zeros.
    h = kernelOpen(name, KERNEL_MODE_UPDATE, KERNEL_PERMISSION_WRITE);
    ASSERT_NE(h, KERNEL_INVALID_HANDLE);
    EXPECT_EQ(kernelSeek(h, 14, KERNEL_SEEK_SET), 14);
    EXPECT_EQ(kernelWrite(h, "ab", 2), 2);
    EXPECT_EQ(kernelSeek(h, 1, KERNEL_SEEK_SET), 1);
    EXPECT_EQ(kernelWrite(h, "Z", 1), 1);
    kernelClose(h);
    EXPECT_EQ(memoryFile("a.pcx"), Bytes({1, 'Z', 3, 4, 5, 6, 7, 8, 9, 10, 0, 0, 0, 0, 'a', 'b'}));

    // Create empties it; a removed file lives on for the handles open on it.
    h = kernelOpen(name, KERNEL_MODE_CREATE, KERNEL_PERMISSION_WRITE);
    ASSERT_NE(h, KERNEL_INVALID_HANDLE);
    EXPECT_EQ(kernelSeek(h, 0, KERNEL_SEEK_END), 0);
    EXPECT_EQ(kernelMemoryFileRemove(name), 1);
    EXPECT_EQ(kernelWrite(h, "abc", 3), 3);
    EXPECT_EQ(kernelSeek(h, 0, KERNEL_SEEK_SET), 0);
    EXPECT_EQ(kernelRead(h, got, 16), 3);
    kernelClose(h);
    EXPECT_EQ(kernelMemoryFileLength(name), -1);
    EXPECT_EQ(kernelOpenHandleCount(), 0u);
}

// Random writes, seeks and resizes against a plain byte vector: the extents
// must always read back as the vector does, and hold no byte twice.
TEST_F(MemoryFiles, ExtentsReadBackAsAPlainFile) {
    const PcxPathChar* name = hostPath("model.bin");
    std::mt19937 random(12345);
    for (int round = 0; round < 40; ++round) {
        Bytes model;
        ASSERT_EQ(kernelMemoryFilePut(name, nullptr, 0), 1);
        KernelHandle h = kernelOpen(name, KERNEL_MODE_UPDATE, KERNEL_PERMISSION_WRITE);
        ASSERT_NE(h, KERNEL_INVALID_HANDLE);
        for (int step = 0; step < 60; ++step) {
            const uint32_t at = random() % 3000;
            const uint32_t size = random() % (step % 7 == 0 ? 1500 : 90);
            if (step % 13 == 12) {
                ASSERT_EQ(kernelMemoryFileResize(name, at), 1);
                model.resize(at);
                continue;
            }
            Bytes bytes(size);
            for (auto& b : bytes) b = uint8_t(random() | 1);
            ASSERT_EQ(kernelSeek(h, at, KERNEL_SEEK_SET), at);
            ASSERT_EQ(kernelWrite(h, bytes.data(), size), int32_t(size));
            if (size > 0 && model.size() < at + size) model.resize(at + size);
            std::copy(bytes.begin(), bytes.end(), model.begin() + at);
            ASSERT_EQ(memoryFile("model.bin"), model) << "round " << round << ", step " << step;
        }
        EXPECT_LE(kernelMemoryFileStoredBytes(name), model.size());
        // Reads at every offset through the kernel agree as well.
        for (uint32_t at = 0; at < model.size(); at += 97) {
            uint8_t got[256];
            ASSERT_EQ(kernelSeek(h, at, KERNEL_SEEK_SET), at);
            const int32_t n = kernelRead(h, got, sizeof got);
            ASSERT_EQ(n, int32_t(std::min<size_t>(sizeof got, model.size() - at)));
            ASSERT_TRUE(std::equal(got, got + n, model.begin() + at));
        }
        kernelClose(h);
    }
}

// A file 2^32 + 1000 bytes long holds what was written and nothing more.
TEST_F(MemoryFiles, FilesCrossing4GiBAreSparse) {
    const PcxPathChar* name = hostPath("big.dcx");
    const int64_t length = (int64_t(1) << 32) + 1000;
    const Bytes head(5000, 0x11), tail(700, 0x22);
    ASSERT_EQ(kernelMemoryFilePut(name, head.data(), head.size()), 1);
    ASSERT_EQ(kernelMemoryFileResize(name, uint64_t(length)), 1);
    ASSERT_EQ(kernelMemoryFileWriteAt(name, uint64_t(length) - 700, tail.data(), tail.size()), 1);
    EXPECT_EQ(kernelMemoryFileLength(name), length);
    EXPECT_EQ(kernelMemoryFileStoredBytes(name), 5700u);

    KernelHandle h = kernelOpen(name, KERNEL_MODE_UPDATE, KERNEL_PERMISSION_WRITE);
    ASSERT_NE(h, KERNEL_INVALID_HANDLE);
    EXPECT_EQ(kernelSeek(h, 0, KERNEL_SEEK_END), length);
    for (int64_t at : {int64_t(1) << 31, (int64_t(1) << 32) - 2}) {
        uint8_t got[4] = {9, 9, 9, 9};
        ASSERT_EQ(kernelSeek(h, at - 2, KERNEL_SEEK_SET), at - 2);
        EXPECT_EQ(kernelRead(h, got, 4), 4);
        EXPECT_EQ(Bytes(got, got + 4), Bytes(4, 0)) << "the gap reads as zeros at " << at;
    }
    uint8_t last[800];
    ASSERT_EQ(kernelSeek(h, -800, KERNEL_SEEK_END), length - 800);
    ASSERT_EQ(kernelRead(h, last, 800), 800);
    EXPECT_EQ(last[99], 0);
    EXPECT_EQ(last[100], 0x22);
    EXPECT_EQ(last[799], 0x22);
    ASSERT_EQ(kernelWrite(h, "end", 3), 3);
    EXPECT_EQ(kernelSeek(h, 0, KERNEL_SEEK_END), length + 3);
    kernelClose(h);
    EXPECT_EQ(kernelMemoryFileStoredBytes(name), 5703u);
}

// The filter on memory files: a DCX built page by page loads back, and the
// injected size limit cuts a save as it cuts one on disk.
TEST_F(MemoryFiles, TheFilterSavesAndLoadsThem) {
    const Picture picture = makePicture(61, 17, 8, 5);
    for (int page = 1; page <= 3; ++page) {
        SaveHost host(picture);
        // The test host describes files on disk; this one is in memory.
        host.describeFromDisk = false;
        host.describePageCount = page - 1;
        ASSERT_EQ(host.save("b.dcx", 8, page), RESULT_OK);
    }
    EXPECT_EQ(listedPages(memoryFile("b.dcx")).size(), 3u);
    for (int page = 1; page <= 3; ++page) {
        LoadResult loaded = loadDescribed("b.dcx", page);
        ASSERT_EQ(loaded.result, RESULT_OK);
        EXPECT_EQ(loadedColours(loaded, 61, 17, 8), pictureColours(picture)) << "page " << page;
    }
    SaveHost host(picture);
    kernelLimitFileSize(500);
    EXPECT_EQ(host.save("a.pcx", 8), RESULT_WRITE_FAILED);
    kernelLimitFileSize(-1);
    EXPECT_EQ(kernelMemoryFileLength(hostPath("a.pcx")), 500);
}

// Files whose size crosses 2^31 and 2^32, sparse in memory: the last 8-bit
// page finds its trailer at the real end, and a save into a file that ends at
// 2^31 or beyond (where no page can start) is refused without touching it.
TEST_F(MemoryFiles, FilesAroundTwoAndFourGiB) {
    const Picture picture = makePicture(37, 11, 8, 9);
    {
        SaveHost host(picture);
        ASSERT_EQ(host.save("a.pcx", 8), RESULT_OK);
    }
    const Bytes page = memoryFile("a.pcx");
    ASSERT_GT(page.size(), 769u);
    const Bytes lines(page.begin(), page.end() - 769), trailer(page.end() - 769, page.end());
    const int64_t two = int64_t(1) << 31, four = int64_t(1) << 32;
    for (int64_t length : {two - 1, two, four - 1, four, four + 1000}) {
        SCOPED_TRACE("length " + std::to_string(length));
        const PcxPathChar* big = hostPath("big.dcx");
        // A plain page whose lines stand at the start and whose trailer ends the file.
        ASSERT_EQ(kernelMemoryFilePut(big, lines.data(), lines.size()), 1);
        ASSERT_EQ(kernelMemoryFileResize(big, uint64_t(length)), 1);
        ASSERT_EQ(kernelMemoryFileWriteAt(big, uint64_t(length) - 769, trailer.data(), 769), 1);
        LoadResult loaded = loadDescribed("big.dcx");
        ASSERT_EQ(loaded.result, RESULT_OK);
        EXPECT_EQ(loadedColours(loaded, 37, 11, 8), pictureColours(picture)) << "the palette of the trailer";

        // A DCX of that length with one page: adding a page fits only below 2^31.
        const Bytes dcx = makeDcx({page});
        ASSERT_EQ(kernelMemoryFilePut(big, dcx.data(), dcx.size()), 1);
        ASSERT_EQ(kernelMemoryFileResize(big, uint64_t(length)), 1);
        SaveHost host(picture);
        host.describeFromDisk = false;
        host.describePageCount = 1;
        const ResultCode result = host.save("big.dcx", 8, 1, 0, SAVE_FLAG_ADD_PAGE);
        const Bytes head = [&] {
            Bytes bytes(4100);
            kernelMemoryFileGet(big, 0, bytes.data(), bytes.size());
            return bytes;
        }();
        if (length >= two) {
            EXPECT_NE(result, RESULT_OK);
            EXPECT_EQ(kernelMemoryFileLength(big), length) << "the refused save left the file as it was";
            EXPECT_EQ(kernelMemoryFileStoredBytes(big), dcx.size());
            EXPECT_EQ(Bytes(head.begin(), head.begin() + 12), Bytes(dcx.begin(), dcx.begin() + 12));
            continue;
        }
        ASSERT_EQ(result, RESULT_OK);
        EXPECT_EQ(listedPages(head), std::vector<uint32_t>({getWord(dcx, 4), uint32_t(length)}));
        // (Page 1's bytes now run up to page 2, and zeros end them where its trailer was sought.)
        EXPECT_EQ(loadDescribed("big.dcx", 1).result, RESULT_OK);
        LoadResult added = loadDescribed("big.dcx", 2);
        ASSERT_EQ(added.result, RESULT_OK);
        EXPECT_EQ(loadedColours(added, 37, 11, 8), pictureColours(picture)) << "the page added at 2^31 - 1";
    }
}
