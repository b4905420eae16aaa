// The DCX directory on save, checked byte for byte on disk: append, insert,
// replace, a plain PCX file or an empty file given a directory, the directory
// grown by moving the file's contents, the full directory.
#include <gtest/gtest.h>

#include <filesystem>

#include "DirectoryUpdate.h"
#include "PcxFormat.h"
#include "SaveHost.h"
#include "TestHost.h"

namespace {

using testhost::Bytes;
using testhost::putWord;

// Stand-in page contents: every byte tells where it came from.
Bytes pageBytes(size_t size, uint8_t tag) {
    Bytes b(size);
    for (size_t i = 0; i < size; ++i) b[i] = uint8_t(tag + i * 7 + i / 251);
    b[0] = PCX_MANUFACTURER;
    return b;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// The magic, the entries and a closing zero, padded with zeros to area bytes.
Bytes directory(std::vector<uint32_t> entries, size_t area = DCX_DIRECTORY_SIZE) {
    Bytes d(area, 0);
    putWord(d, 0, DCX_MAGIC);
    for (size_t i = 0; i < entries.size(); ++i) putWord(d, 4 + 4 * i, entries[i]);
    putWord(d, 4 + 4 * entries.size(), 0);
    return d;
}

// bytes with the first part replaced by head.
Bytes overwrite(Bytes bytes, const Bytes& head) {
    if (bytes.size() < head.size()) bytes.resize(head.size());
    std::copy(head.begin(), head.end(), bytes.begin());
    return bytes;
}

class DirectoryUpdate : public testhost::LeakCheckedTest {
   protected:
    struct Outcome {
        ResultCode result;
        Bytes file;
        FileOptions options;
        uint64_t writes;
    };

    // Runs the whole update on a file holding before; arm sets up faults once
    // the call counts are reset.
    template <typename Arm = void (*)()>
    Outcome update(
        const Bytes& before, int32_t pageNumber, uint32_t flags, Arm arm = [] {}) {
        testhost::writeFile(path_, before);
        FileOptions options{};
        options.pageNumber = pageNumber;
        options.flags = flags | 0x10000;  // a host bit that must stay
        KernelHandle handle = kernelOpen(path_.c_str(), KERNEL_MODE_UPDATE, KERNEL_PERMISSION_WRITE);
        EXPECT_NE(handle, KERNEL_INVALID_HANDLE);
        kernelResetCallCounts();
        arm();
        ResultCode result = dcxUpdateDirectory(handle, &options);
        uint64_t writes = kernelCallCount(KERNEL_OP_WRITE);
        kernelClose(handle);
        EXPECT_EQ(options.flags & 0x10000, 0x10000u);
        return {result, testhost::readFile(path_), options, writes};
    }

    testhost::TempDir dir_;
    std::string path_ = dir_.path("file.dcx");
};

TEST_F(DirectoryUpdate, EmptyFileGetsItsFirstDirectory) {
    Outcome o = update({}, 1, 0);
    ASSERT_EQ(o.result, RESULT_OK);
    EXPECT_EQ(o.file, directory({4100}));
}

TEST_F(DirectoryUpdate, PlainPcxAppendedTo) {
    Bytes old = pageBytes(777, 1);
    Outcome o = update(old, 2, 0);
    ASSERT_EQ(o.result, RESULT_OK);
    EXPECT_EQ(o.file, concat({directory({4100, 777 + 4100}), old}));
}

TEST_F(DirectoryUpdate, PlainPcxInsertedBefore) {
    Bytes old = pageBytes(777, 1);
    Outcome o = update(old, 1, PAGE_MODE_INSERT);
    ASSERT_EQ(o.result, RESULT_OK);
    EXPECT_EQ(o.file, concat({directory({777 + 4100, 4100}), old}));
}

// 20 bytes fit below the first page: nothing moves, and the bytes of the
// directory area beyond them are not written.
TEST_F(DirectoryUpdate, InsertAtPageOneWithoutAMove) {
    Bytes p1 = pageBytes(300, 1), p2 = pageBytes(200, 2);
    Bytes before = testhost::makeDcx({p1, p2});
    std::fill(before.begin() + 16, before.begin() + DCX_DIRECTORY_SIZE, 0x33);
    const uint32_t end = uint32_t(before.size());
    Outcome o = update(before, 1, PAGE_MODE_INSERT);
    ASSERT_EQ(o.result, RESULT_OK);
    Bytes head(20);
    putWord(head, 0, DCX_MAGIC);
    putWord(head, 4, end);
    putWord(head, 8, 4100);
    putWord(head, 12, 4100 + 300);
    putWord(head, 16, 0);
    EXPECT_EQ(o.file, overwrite(before, head));
    EXPECT_EQ(o.writes, 1u);
}

TEST_F(DirectoryUpdate, ReplaceLeavesTheOldPageUnlisted) {
    Bytes before = testhost::makeDcx({pageBytes(100, 1), pageBytes(110, 2), pageBytes(120, 3)});
    std::fill(before.begin() + 20, before.begin() + DCX_DIRECTORY_SIZE, 0x33);
    const uint32_t end = uint32_t(before.size());
    Outcome o = update(before, 2, PAGE_MODE_REPLACE | PAGE_MODE_INSERT);
    ASSERT_EQ(o.result, RESULT_OK);
    Bytes head(20);
    putWord(head, 0, DCX_MAGIC);
    putWord(head, 4, 4100);
    putWord(head, 8, end);
    putWord(head, 12, 4100 + 210);
    putWord(head, 16, 0);
    EXPECT_EQ(o.file, overwrite(before, head));
}

// A DCX file written elsewhere whose first page starts at 16, right behind its
// directory: a third entry does not fit, so everything from 16 on moves.
TEST_F(DirectoryUpdate, ForeignDirectoryGrowsByMovingThePages) {
    Bytes p1 = pageBytes(500, 1), p2 = pageBytes(600, 2);
    Bytes before = concat({directory({16, 516}, 16), p1, p2});
    const uint32_t distance = 4100 - 16;
    Outcome o = update(before, 3, 0);
    ASSERT_EQ(o.result, RESULT_OK);
    EXPECT_EQ(o.file,
              concat({directory({4100, 516 + distance, uint32_t(before.size()) + distance}), p1, p2}));
}

TEST_F(DirectoryUpdate, ForeignDirectoryReplacedInPlace) {
    Bytes p1 = pageBytes(500, 1), p2 = pageBytes(600, 2);
    Bytes before = concat({directory({16, 516}, 16), p1, p2});
    Outcome o = update(before, 1, PAGE_MODE_REPLACE);
    ASSERT_EQ(o.result, RESULT_OK);
    Bytes expected = before;
    putWord(expected, 4, uint32_t(before.size()));
    EXPECT_EQ(o.file, expected);
}

TEST_F(DirectoryUpdate, EightByteDcxFile) {
    Outcome o = update(directory({}, 8), 1, 0);
    ASSERT_EQ(o.result, RESULT_OK);
    EXPECT_EQ(o.file, directory({4100}));
}

TEST_F(DirectoryUpdate, PageNumberBelowOneInsertsBeforePageOne) {
    Bytes before = testhost::makeDcx({pageBytes(100, 1), pageBytes(110, 2)});
    Outcome o = update(before, 0, PAGE_MODE_INSERT);
    ASSERT_EQ(o.result, RESULT_OK);
    EXPECT_EQ(o.options.pageNumber, 1);
    EXPECT_EQ(o.options.flags & PAGE_MODE_INSERT, PAGE_MODE_INSERT);
    EXPECT_EQ(testhost::listedPages(o.file), (std::vector<uint32_t>{uint32_t(before.size()), 4100, 4200}));
}

TEST_F(DirectoryUpdate, PageNumberBeyondTheCountAppends) {
    Bytes before = testhost::makeDcx({pageBytes(100, 1), pageBytes(110, 2), pageBytes(120, 3)});
    Outcome o = update(before, 5, PAGE_MODE_REPLACE | PAGE_MODE_INSERT);
    ASSERT_EQ(o.result, RESULT_OK);
    EXPECT_EQ(o.options.pageNumber, 5);
    EXPECT_EQ(o.options.flags & (PAGE_MODE_REPLACE | PAGE_MODE_INSERT), 0u);
    EXPECT_EQ(testhost::listedPages(o.file),
              (std::vector<uint32_t>{4100, 4200, 4310, uint32_t(before.size())}));
}

class FullDirectory : public DirectoryUpdate {
   protected:
    void SetUp() override {
        DirectoryUpdate::SetUp();
        std::vector<uint32_t> entries;
        for (uint32_t i = 0; i < 1023; ++i) entries.push_back(4100 + 10 * i);
        before_ = directory(entries);
        before_.resize(4100 + 10 * 1023, 0x44);
    }
    Bytes before_;
};

TEST_F(FullDirectory, RefusesAddingAndInsertingWithoutWriting) {
    for (uint32_t flags : {0u, uint32_t(PAGE_MODE_INSERT)}) {
        Outcome o = update(before_, 7, flags);
        EXPECT_EQ(o.result, RESULT_WRITE_FAILED);
        EXPECT_EQ(o.file, before_);
        EXPECT_EQ(o.writes, 0u);
    }
}

TEST_F(FullDirectory, ReplacingTheLastPageWritesTheWholeArea) {
    Outcome o = update(before_, 1023, PAGE_MODE_REPLACE);
    ASSERT_EQ(o.result, RESULT_OK);
    Bytes expected = before_;
    putWord(expected, 4 * 1023, uint32_t(before_.size()));
    EXPECT_EQ(o.file, expected);
    EXPECT_EQ(testhost::listedPages(o.file).size(), 1023u);
}

// One entry short of full: appending fills the area up to its closing zero.
TEST_F(DirectoryUpdate, AppendingThe1023rdPage) {
    std::vector<uint32_t> entries;
    for (uint32_t i = 0; i < 1022; ++i) entries.push_back(4100 + 10 * i);
    Bytes before = directory(entries);
    before.resize(4100 + 10 * 1022, 0x44);
    Outcome o = update(before, 2000, 0);
    ASSERT_EQ(o.result, RESULT_OK);
    entries.push_back(uint32_t(before.size()));
    EXPECT_EQ(o.file, overwrite(before, directory(entries)));
    EXPECT_EQ(testhost::listedPages(o.file).size(), 1023u);
}

// A move of several times the 32 KiB buffer, source and target overlapping.
TEST_F(DirectoryUpdate, MoveOfALargeFile) {
    Bytes p1 = pageBytes(150000, 1), p2 = pageBytes(70001, 2);
    Bytes before = concat({directory({16, 16 + 150000}, 16), p1, p2});
    const uint32_t distance = 4100 - 16;
    Outcome o = update(before, 1, PAGE_MODE_INSERT);
    ASSERT_EQ(o.result, RESULT_OK);
    EXPECT_EQ(o.file, concat({directory({uint32_t(before.size()) + distance, 4100, 4100 + 150000}), p1, p2}));
}

TEST_F(DirectoryUpdate, OpenGapBeyondTheEndFillsWithZeros) {
    Bytes before = pageBytes(10, 9);
    testhost::writeFile(path_, before);
    KernelHandle handle = kernelOpen(path_.c_str(), KERNEL_MODE_UPDATE, KERNEL_PERMISSION_WRITE);
    EXPECT_EQ(dcxOpenGap(handle, 20, 5), RESULT_OK);
    EXPECT_EQ(dcxOpenGap(handle, 3, 0), RESULT_OK);
    kernelClose(handle);
    Bytes expected = before;
    expected.resize(25, 0);
    EXPECT_EQ(testhost::readFile(path_), expected);
}

TEST_F(DirectoryUpdate, OpenGapInsideMovesTheTail) {
    Bytes before = pageBytes(100000, 3);
    testhost::writeFile(path_, before);
    KernelHandle handle = kernelOpen(path_.c_str(), KERNEL_MODE_UPDATE, KERNEL_PERMISSION_WRITE);
    EXPECT_EQ(dcxOpenGap(handle, 40000, 33000), RESULT_OK);
    kernelClose(handle);
    Bytes expected(before.begin(), before.begin() + 40000);
    expected.resize(73000, 0);
    expected.insert(expected.end(), before.begin() + 40000, before.end());
    EXPECT_EQ(testhost::readFile(path_), expected);
}

struct GapFault {
    const char* name;
    KernelOperation operation;
    uint64_t nth;
    KernelFaultKind kind;
    ResultCode result;
};

class OpenGapFaults : public DirectoryUpdate, public ::testing::WithParamInterface<GapFault> {};

TEST_P(OpenGapFaults, ReportTheFailedStep) {
    const GapFault& f = GetParam();
    testhost::writeFile(path_, pageBytes(70000, 4));
    KernelHandle handle = kernelOpen(path_.c_str(), KERNEL_MODE_UPDATE, KERNEL_PERMISSION_WRITE);
    kernelArmFault(f.operation, f.nth, f.kind);
    EXPECT_EQ(dcxOpenGap(handle, 100, 4000), f.result);
    EXPECT_EQ(kernelFaultsFired(), 1u);
    kernelClose(handle);
}

// Calls of a move of 69900 bytes: seek to the end, seek and write of the last
// byte, then three chunks of seek, read, seek, write; then the zeros.
INSTANTIATE_TEST_SUITE_P(
    EveryStep, OpenGapFaults,
    ::testing::Values(GapFault{"Alloc", KERNEL_OP_ALLOC, 1, KERNEL_FAULT_FAIL, RESULT_OUT_OF_MEMORY},
                      GapFault{"SeekEnd", KERNEL_OP_SEEK, 1, KERNEL_FAULT_FAIL, RESULT_SEEK_FAILED},
                      GapFault{"SeekLastByte", KERNEL_OP_SEEK, 2, KERNEL_FAULT_FAIL, RESULT_SEEK_FAILED},
                      GapFault{"WriteLastByte", KERNEL_OP_WRITE, 1, KERNEL_FAULT_FAIL, RESULT_WRITE_FAILED},
                      GapFault{"SeekSource", KERNEL_OP_SEEK, 5, KERNEL_FAULT_FAIL, RESULT_SEEK_FAILED},
                      GapFault{"ShortRead", KERNEL_OP_READ, 2, KERNEL_FAULT_SHORT, RESULT_READ_FAILED},
                      GapFault{"SeekTarget", KERNEL_OP_SEEK, 6, KERNEL_FAULT_FAIL, RESULT_SEEK_FAILED},
                      GapFault{"ShortChunkWrite", KERNEL_OP_WRITE, 3, KERNEL_FAULT_SHORT,
                               RESULT_WRITE_FAILED},
                      GapFault{"SeekGap", KERNEL_OP_SEEK, 9, KERNEL_FAULT_FAIL, RESULT_SEEK_FAILED},
                      GapFault{"ShortZeros", KERNEL_OP_WRITE, 5, KERNEL_FAULT_SHORT, RESULT_WRITE_FAILED}),
    [](const ::testing::TestParamInfo<GapFault>& info) { return std::string(info.param.name); });

// The two steps around the page: after the move the directory lists the old
// pages where they now lie, without the new one; only the second step names it.
TEST_F(DirectoryUpdate, ReserveListsThePagesWhereTheyLieAfterAMove) {
    Bytes p1 = pageBytes(500, 1), p2 = pageBytes(600, 2);
    Bytes before = concat({directory({16, 516}, 16), p1, p2});
    testhost::writeFile(path_, before);
    KernelHandle handle = kernelOpen(path_.c_str(), KERNEL_MODE_UPDATE, KERNEL_PERMISSION_WRITE);
    FileOptions options{};
    options.pageNumber = 1;
    options.flags = PAGE_MODE_INSERT;
    DcxDirectoryPlan plan;
    ASSERT_EQ(dcxReserveDirectory(handle, options.pageNumber, options.flags, &plan), RESULT_OK);
    const uint32_t distance = 4100 - 16;
    EXPECT_EQ(plan.pageOffset, int64_t(before.size() + distance));
    Bytes moved = testhost::readFile(path_);
    EXPECT_EQ(moved.size(), before.size() + distance);
    EXPECT_EQ(testhost::listedPages(moved), (std::vector<uint32_t>{4100, 516 + distance}));

    EXPECT_EQ(kernelSeek(handle, 0, KERNEL_SEEK_END), int64_t(plan.pageOffset));
    Bytes page = pageBytes(50, 5);
    ASSERT_EQ(kernelWrite(handle, page.data(), uint32_t(page.size())), int32_t(page.size()));
    ASSERT_EQ(dcxWriteDirectory(handle, &plan), RESULT_OK);
    dcxReleaseDirectory(&plan);
    kernelClose(handle);
    EXPECT_EQ(testhost::readFile(path_),
              concat({directory({uint32_t(before.size()) + distance, 4100, 516 + distance}), p1, p2, page}));
}

// A damaged file whose only entry points beyond its end: the gap fills the
// file up to 4100, where the new page then starts and is named.
TEST_F(DirectoryUpdate, EntryBeyondTheEndAndAMove) {
    Bytes before(8);
    putWord(before, 0, DCX_MAGIC);
    putWord(before, 4, 10);
    Outcome o = update(before, 2, 0);
    ASSERT_EQ(o.result, RESULT_OK);
    EXPECT_EQ(o.file, directory({4100, 4100}));
}

// Without a move, a page is never put under the directory bytes still to be written.
TEST_F(DirectoryUpdate, EntryBeyondTheEndWithoutAMove) {
    Bytes before(12);
    putWord(before, 0, DCX_MAGIC);
    putWord(before, 4, 9000);
    Outcome o = update(before, 2, 0);
    ASSERT_EQ(o.result, RESULT_OK);
    Bytes expected(16);
    putWord(expected, 0, DCX_MAGIC);
    putWord(expected, 4, 9000);
    putWord(expected, 8, 16);
    EXPECT_EQ(o.file, expected);
}

// A directory read that comes up short must not be taken for a shorter
// directory, nor a failed one for a plain PCX file.
TEST_F(DirectoryUpdate, ShortWindowReadChangesNothing) {
    std::vector<Bytes> pages;
    for (int i = 0; i < 700; ++i) pages.push_back(pageBytes(20, uint8_t(i)));
    Bytes before = testhost::makeDcx(pages);
    for (KernelFaultKind kind : {KERNEL_FAULT_SHORT, KERNEL_FAULT_FAIL}) {
        Outcome o = update(before, 1, 0, [kind] { kernelArmFault(KERNEL_OP_READ, 1, kind); });
        EXPECT_EQ(o.result, RESULT_READ_FAILED);
        EXPECT_EQ(o.file, before);
    }
}

// Readers seek page offsets as signed 32-bit numbers: a page that would start
// at 2^31 is refused before anything is written, a move included.
TEST_F(DirectoryUpdate, PageOffsetAtTwoGigabytesIsRefused) {
    Bytes p1 = pageBytes(300, 1);
    struct Case {
        Bytes head;
        uint64_t size;
    };
    for (const Case& c :
         {Case{concat({directory({4100}), p1}), uint64_t(1) << 31}, Case{p1, (uint64_t(1) << 31) - 4000}}) {
        testhost::writeFile(path_, c.head);
        std::filesystem::resize_file(path_, c.size);
        FileOptions options{};
        options.pageNumber = 2;
        KernelHandle handle = kernelOpen(path_.c_str(), KERNEL_MODE_UPDATE, KERNEL_PERMISSION_WRITE);
        kernelResetCallCounts();
        EXPECT_EQ(dcxUpdateDirectory(handle, &options), RESULT_WRITE_FAILED);
        EXPECT_EQ(kernelCallCount(KERNEL_OP_WRITE), 0u);
        kernelClose(handle);
        EXPECT_EQ(std::filesystem::file_size(path_), c.size);
    }
}

}  // namespace
