// A full disk must not cut the directory update's move short: the write that
// extends the file to its new size comes first and reserves all the space the
// move needs, so on a full disk it fails before any byte has moved and the
// file keeps every page it had.
#if !defined(_WIN32)
#include <sys/statvfs.h>
#include <unistd.h>
#endif

#include <fstream>

#include "SaveHost.h"
#include "TestHost.h"

using namespace testhost;

namespace {

// A plain 1-bit page, followed by bytes that no reader looks at, of size bytes in all.
Bytes plainPage(size_t size) {
    HeaderFields f;
    f.bitsPerPlane = 1;
    f.xMax = 15;
    f.yMax = 1;
    f.bytesPerLine = 2;
    Bytes page = makePage(f, {0x12, 0x34, 0x56, 0x78});
    for (size_t i = page.size(); i < size; ++i) page.push_back(uint8_t(i * 13));
    return page;
}

#if !defined(_WIN32)
// A tmpfs of our own, mounted for the test and unmounted after it.
class SmallDisk {
   public:
    explicit SmallDisk(const std::string& where) : where_(where) {
        if (geteuid() != 0) {
            why_ = "mounting a file system needs root";
            return;
        }
        if (run("mount -t tmpfs -o size=256k pcxfull '" + where_ + "' 2>/dev/null") != 0) {
            why_ = "this machine does not let us mount a tmpfs";
            return;
        }
        mounted_ = true;
    }
    ~SmallDisk() {
        if (mounted_) run("umount '" + where_ + "'");
    }
    bool mounted() const { return mounted_; }
    const std::string& why() const { return why_; }
    // Fills the disk until exactly pages blocks are free.
    bool leaveFree(uint64_t pages) {
        struct statvfs st;
        if (statvfs(where_.c_str(), &st) != 0) return false;
        uint64_t block = st.f_bsize;
        if (st.f_bavail < pages) return false;
        std::ofstream filler(where_ + "/filler", std::ios::binary);
        Bytes chunk(size_t(block), 0x5A);
        for (uint64_t i = 0; i < st.f_bavail - pages; ++i)
            filler.write(reinterpret_cast<const char*>(chunk.data()), std::streamsize(chunk.size()));
        filler.close();
        return statvfs(where_.c_str(), &st) == 0 && st.f_bavail == pages;
    }

   private:
    std::string where_;
    std::string why_;
    bool mounted_ = false;
};

#endif

class FullDisk : public LeakCheckedTest {
   protected:
    TempDir dir;
};

}  // namespace

#if !defined(_WIN32)
// The old image must move 4100 bytes further into the file. Its last block is
// nearly full, so the move needs two new blocks: one inside the gap and the
// one that holds the new last byte. With one block free, a reservation of the
// last byte alone would succeed and the move would run out of space halfway.
TEST_F(FullDisk, AMoveThatDoesNotFitFailsBeforeAnyByteMoves) {
    SmallDisk disk(dir.path(""));
    if (!disk.mounted()) GTEST_SKIP() << disk.why() << "; the fault sweep covers the failing write instead";
    const std::string file = dir.path("page.pcx");
    const Bytes before = plainPage(4096 * 2 + 4094);
    writeFile(file, before);
    ASSERT_TRUE(disk.leaveFree(1)) << "cannot fill the disk to one free block";

    SaveHost host(makePicture(8, 2, 1, 3));
    ResultCode result = host.save(file, 1, 2, 0, SAVE_FLAG_ADD_PAGE);
    EXPECT_EQ(result, RESULT_WRITE_FAILED);
    EXPECT_EQ(host.releases.size(), 1u);
    EXPECT_EQ(readFile(file), before) << "the file must be exactly as it was: nothing moved, nothing grown";
    FileInfo info{};
    EXPECT_EQ(describe(file, 1, &info), RESULT_OK);
    EXPECT_EQ(info.pageCount, 1);
}

// With room for the move the same save works on the same small disk.
TEST_F(FullDisk, AMoveThatFitsSucceeds) {
    SmallDisk disk(dir.path(""));
    if (!disk.mounted()) GTEST_SKIP() << disk.why();
    const std::string file = dir.path("page.pcx");
    const Bytes before = plainPage(4096 * 2 + 4094);
    writeFile(file, before);
    ASSERT_TRUE(disk.leaveFree(4));

    SaveHost host(makePicture(8, 2, 1, 3));
    ASSERT_EQ(host.save(file, 1, 2, 0, SAVE_FLAG_ADD_PAGE), RESULT_OK);
    const Bytes after = readFile(file);
    ASSERT_GE(after.size(), before.size() + DCX_DIRECTORY_SIZE);
    EXPECT_TRUE(std::equal(before.begin(), before.end(), after.begin() + DCX_DIRECTORY_SIZE))
        << "the old image now starts at 4100";
    FileInfo info{};
    ASSERT_EQ(describe(file, 2, &info), RESULT_OK);
    EXPECT_EQ(info.pageCount, 2);
}

#endif

// Where no file system of our own can be had: the write that extends the file
// failing leaves the file exactly as it was.
TEST_F(FullDisk, TheExtendingWriteFailingMovesNothing) {
    const std::string file = dir.path("page.pcx");
    const Bytes before = plainPage(4096 * 2 + 4094);
    for (KernelFaultKind kind : {KERNEL_FAULT_FAIL, KERNEL_FAULT_SHORT}) {
        writeFile(file, before);
        SaveHost host(makePicture(8, 2, 1, 3));
        kernelArmFault(KERNEL_OP_WRITE, 1, kind);
        EXPECT_EQ(host.save(file, 1, 2, 0, SAVE_FLAG_ADD_PAGE), RESULT_WRITE_FAILED);
        EXPECT_EQ(kernelFaultsFired(), 1u);
        kernelClearFaults();
        EXPECT_EQ(readFile(file), before);
    }
}
