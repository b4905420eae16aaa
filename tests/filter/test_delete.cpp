// Deleting pages: only the directory changes, the pages after the deleted one
// move one place forward in the list, and nothing else in the file moves.
#include <gtest/gtest.h>

#include "PcxFormat.h"
#include "SaveHost.h"
#include "TestHost.h"

namespace {

using testhost::Bytes;

// Runs fltDeletePage on DCX files built in a temporary directory and checks the result code, the
// bytes left on disk and, in places, the kernel write count. The fixture saves three small
// pictures as PCX pages and joins them into one file; erase() writes a starting file and deletes a
// page from it, and withDirectory() patches the starting bytes into the expected file. Two derived
// fixtures run tables of refused requests and of injected kernel faults. Other tests combine a
// deletion with a save, or start from a broken entry, and load pages back to compare colours.
class Delete : public testhost::LeakCheckedTest {
   protected:
    void SetUp() override {
        testhost::LeakCheckedTest::SetUp();
        // The widths are 4, 5 and 6, so a page loaded from the wrong place differs in size as well
        // as in colours.
        for (uint32_t i = 0; i < 3; ++i) {
            pictures_.push_back(testhost::makePicture(4 + int32_t(i), 3, 8, i + 1));
            testhost::SaveHost host(pictures_.back());
            // One file name serves all three pages, so each is read into memory before the next
            // save.
            std::string file = dir_.path("page.pcx");
            EXPECT_EQ(host.save(file, 8), RESULT_OK);
            pages_.push_back(testhost::readFile(file));
        }
        threePages_ = testhost::makeDcx(pages_);
        p1_ = 4100;
        // Pages lie back to back from 4100, so each offset is the one before plus that page's
        // size.
        p2_ = p1_ + uint32_t(pages_[0].size());
        p3_ = p2_ + uint32_t(pages_[1].size());
    }

    // Writes the starting file anew on each call, so a test may call this repeatedly. The call
    // counts are reset right before the deletion, so a count read afterwards belongs to that call.
    ResultCode erase(const Bytes& before, int32_t pageNumber) {
        testhost::writeFile(path_, before);
        DeletePageRequest request{};
        request.fileName = testhost::hostPath(path_);
        request.pageNumber = pageNumber;
        kernelResetCallCounts();
        return fltDeletePage(&request);
    }

    // Takes the file by value and patches the copy: magic, entries, closing zero. Bytes after that
    // zero stay as they were, so a comparison also proves that the deletion left them alone. With
    // two entries left of three, the new zero is at 12 and the old one at 16 remains.
    Bytes withDirectory(Bytes file, const std::vector<uint32_t>& entries) {
        testhost::putWord(file, 0, DCX_MAGIC);
        for (size_t i = 0; i < entries.size(); ++i) testhost::putWord(file, 4 + 4 * i, entries[i]);
        testhost::putWord(file, 4 + 4 * entries.size(), 0);
        return file;
    }

    // Must stay declared before path_, whose initialiser calls it; members are initialised in
    // declaration order.
    testhost::TempDir dir_;
    std::string path_ = dir_.path("file.dcx");
    std::vector<testhost::Picture> pictures_;
    std::vector<Bytes> pages_;
    Bytes threePages_;
    uint32_t p1_ = 0, p2_ = 0, p3_ = 0;
};

TEST_F(Delete, MiddlePageLeavesItsBytesUnlisted) {
    ASSERT_EQ(erase(threePages_, 2), RESULT_OK);
    EXPECT_EQ(testhost::readFile(path_), withDirectory(threePages_, {p1_, p3_}));
    // One write carries the whole shortened directory, and no page data is written.
    EXPECT_EQ(kernelCallCount(KERNEL_OP_WRITE), 1u);
    // The old page 3 now loads as page 2.
    testhost::LoadResult loaded = testhost::loadDescribed(path_, 2);
    ASSERT_EQ(loaded.result, RESULT_OK);
    EXPECT_EQ(testhost::loadedColours(loaded, 6, 3, 8), testhost::pictureColours(pictures_[2]));
}

TEST_F(Delete, MinusOneDeletesTheLastPage) {
    ASSERT_EQ(erase(threePages_, -1), RESULT_OK);
    EXPECT_EQ(testhost::readFile(path_), withDirectory(threePages_, {p1_, p2_}));
}

TEST_F(Delete, TheLastPageIsKept) {
    Bytes two = testhost::makeDcx({pages_[0], pages_[1]});
    ASSERT_EQ(erase(two, 1), RESULT_OK);
    Bytes one = testhost::readFile(path_);
    // With page 1 gone, the remaining entry is the old second page, still at its old offset behind
    // the unlisted bytes.
    EXPECT_EQ(one, withDirectory(two, {uint32_t(4100 + pages_[0].size())}));
    // A DCX file with a single page refuses the deletion, so a file cannot be emptied this way.
    EXPECT_EQ(erase(one, 1), RESULT_NOT_MULTIPAGE);
    EXPECT_EQ(testhost::readFile(path_), one);
}

struct RefusalCase {
    const char* name;
    // Names the contents instead of holding them: the parameter table is built before SetUp has
    // made any page.
    enum { ThreePages, Plain, Empty, OnePage, Full } file;
    int32_t pageNumber;
    ResultCode result;
};

class DeleteRefusals : public Delete, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(DeleteRefusals, LeaveTheFileUntouched) {
    const RefusalCase& c = GetParam();
    Bytes before;
    switch (c.file) {
        case RefusalCase::ThreePages: before = threePages_; break;
        case RefusalCase::Plain: before = pages_[0]; break;
        case RefusalCase::Empty: break;
        case RefusalCase::OnePage: before = testhost::makeDcx({pages_[0]}); break;
        // 1023 entries fill the directory: the last one ends at 4 + 4 * 1023 = 4096, and the
        // closing zero takes the bytes up to 4100. Deletion is refused here for the first, a
        // middle and the last page alike.
        case RefusalCase::Full: before = testhost::makeDcx(std::vector<Bytes>(1023, pages_[0])); break;
    }
    EXPECT_EQ(erase(before, c.pageNumber), c.result);
    // Comparing bytes alone would miss a rewrite of identical contents, so the write count must be
    // zero too.
    EXPECT_EQ(kernelCallCount(KERNEL_OP_WRITE), 0u);
    EXPECT_EQ(testhost::readFile(path_), before);
}

// Of the negative numbers, -1 means the last page, while -2 is out of range. Page 0 gives a
// different result in a one-page file than in a three-page one: the check for a single page takes
// precedence over the range check.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeleteRefusals,
    ::testing::Values(RefusalCase{"PageBeyondTheCount", RefusalCase::ThreePages, 4, RESULT_PAGE_OUT_OF_RANGE},
                      RefusalCase{"MinusTwo", RefusalCase::ThreePages, -2, RESULT_PAGE_OUT_OF_RANGE},
                      RefusalCase{"PageZero", RefusalCase::ThreePages, 0, RESULT_PAGE_OUT_OF_RANGE},
                      RefusalCase{"PlainPcx", RefusalCase::Plain, 1, RESULT_NOT_MULTIPAGE},
                      RefusalCase{"EmptyFile", RefusalCase::Empty, 1, RESULT_NOT_MULTIPAGE},
                      RefusalCase{"OnePage", RefusalCase::OnePage, 1, RESULT_NOT_MULTIPAGE},
                      RefusalCase{"OnePageZero", RefusalCase::OnePage, 0, RESULT_NOT_MULTIPAGE},
                      RefusalCase{"FullFirst", RefusalCase::Full, 1, RESULT_PAGE_OUT_OF_RANGE},
                      RefusalCase{"FullMiddle", RefusalCase::Full, 500, RESULT_PAGE_OUT_OF_RANGE},
                      RefusalCase{"FullLast", RefusalCase::Full, -1, RESULT_PAGE_OUT_OF_RANGE}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

TEST_F(Delete, RequestChecks) {
    EXPECT_EQ(fltDeletePage(nullptr), RESULT_NULL_ARGUMENT);
    DeletePageRequest request{};
    // A valid page number makes sure that the failures below come from the file name.
    request.pageNumber = 1;
    EXPECT_EQ(fltDeletePage(&request), RESULT_NO_FILE_NAME);
    std::string missing = dir_.path("missing.dcx");
    request.fileName = testhost::hostPath(missing);
    EXPECT_EQ(fltDeletePage(&request), RESULT_OPEN_FAILED);
}

struct DeleteFault {
    const char* name;
    KernelOperation operation;
    // Counts calls of this operation alone, starting at 1: the seek before the write is number 3,
    // after the seek to 0 and the seek to the end.
    uint64_t nth;
    KernelFaultKind kind;
    ResultCode result;
    // True where the file must be byte for byte as before; false where the deletion goes through
    // despite the fault.
    bool untouched;
};

class DeleteFaults : public Delete, public ::testing::WithParamInterface<DeleteFault> {};

// The calls: open, alloc, seek 0, read the window, seek to the end, seek 0, write.
TEST_P(DeleteFaults, ReportTheFailureAndLoseNoPage) {
    const DeleteFault& f = GetParam();
    // 700 entries make a directory of 4 + 4 * 700 + 4 = 2808 bytes, long enough for a short read
    // or write to cut it in the middle.
    std::vector<Bytes> many(700, pages_[0]);
    many[699] = pages_[2];
    Bytes before = testhost::makeDcx(many);
    testhost::writeFile(path_, before);
    DeletePageRequest request{};
    request.fileName = testhost::hostPath(path_);
    request.pageNumber = 3;
    kernelArmFault(f.operation, f.nth, f.kind);
    EXPECT_EQ(fltDeletePage(&request), f.result);
    // Proves that the call meant to fail was reached; without this, a case expecting RESULT_OK
    // could pass with no fault at all.
    EXPECT_EQ(kernelFaultsFired(), 1u);
    Bytes after = testhost::readFile(path_);
    if (f.untouched) {
        EXPECT_EQ(after, before);
    } else {
        // A completed deletion changes the directory but not the length, since the deleted page's
        // bytes stay in the file.
        EXPECT_EQ(after.size(), before.size());
    }
}

INSTANTIATE_TEST_SUITE_P(
    EveryCall, DeleteFaults,
    ::testing::Values(
        DeleteFault{"Open", KERNEL_OP_OPEN, 1, KERNEL_FAULT_FAIL, RESULT_OPEN_FAILED, true},
        DeleteFault{"Alloc", KERNEL_OP_ALLOC, 1, KERNEL_FAULT_FAIL, RESULT_OUT_OF_MEMORY, true},
        // A fresh handle stands at offset 0 already.
        DeleteFault{"SeekBeforeRead", KERNEL_OP_SEEK, 1, KERNEL_FAULT_FAIL, RESULT_OK, false},
        // A failed read is not taken for a file without the magic.
        DeleteFault{"ReadFails", KERNEL_OP_READ, 1, KERNEL_FAULT_FAIL, RESULT_READ_FAILED, true},
        DeleteFault{"ReadShort", KERNEL_OP_READ, 1, KERNEL_FAULT_SHORT, RESULT_READ_FAILED, true},
        DeleteFault{"SeekBeforeWrite", KERNEL_OP_SEEK, 3, KERNEL_FAULT_FAIL, RESULT_SEEK_FAILED, true},
        DeleteFault{"WriteFails", KERNEL_OP_WRITE, 1, KERNEL_FAULT_FAIL, RESULT_WRITE_FAILED, true},
        // A write that comes up short is finished: the page is deleted.
        DeleteFault{"WriteShort", KERNEL_OP_WRITE, 1, KERNEL_FAULT_SHORT, RESULT_OK, false}),
    [](const ::testing::TestParamInfo<DeleteFault>& info) { return std::string(info.param.name); });

// Saving and deleting together: a page deleted and one added keep the rest.
TEST_F(Delete, DeleteThenAddKeepsTheOtherPages) {
    testhost::writeFile(path_, threePages_);
    DeletePageRequest request{};
    request.fileName = testhost::hostPath(path_);
    request.pageNumber = 1;
    ASSERT_EQ(fltDeletePage(&request), RESULT_OK);
    testhost::Picture picture = testhost::makePicture(9, 2, 24, 4);
    testhost::SaveHost host(picture);
    // Two pages are left after the deletion, so page 3 is one past the count and the save appends.
    ASSERT_EQ(host.save(path_, 24, 3), RESULT_OK);
    // The new page starts at the original file size, because the deletion did not shorten the
    // file.
    EXPECT_EQ(testhost::listedPages(testhost::readFile(path_)),
              (std::vector<uint32_t>{p2_, p3_, uint32_t(threePages_.size())}));
    testhost::LoadResult loaded = testhost::loadDescribed(path_, 3);
    ASSERT_EQ(loaded.result, RESULT_OK);
    EXPECT_EQ(testhost::loadedColours(loaded, 9, 2, 24), testhost::pictureColours(picture));
}

}  // namespace

namespace {

// A page whose entry points past the end of the file, or at 2^31 or beyond,
// cannot be read, but the directory alone deletes it, and a replacement goes
// in place: the other pages stay where they lie and read as before. (Pages of
// 24 bits: an 8-bit page before unlisted bytes would look for its trailer
// before the next listed page instead.)
TEST_F(Delete, ABrokenEntryIsDeletedOrReplacedInPlace) {
    std::vector<testhost::Picture> pictures;
    std::vector<Bytes> pages;
    for (uint32_t i = 0; i < 3; ++i) {
        pictures.push_back(testhost::makePicture(4 + int32_t(i), 3, 24, i + 1));
        testhost::SaveHost host(pictures.back());
        std::string file = dir_.path("page.pcx");
        EXPECT_EQ(host.save(file, 24), RESULT_OK);
        pages.push_back(testhost::readFile(file));
    }
    const Bytes threePages = testhost::makeDcx(pages);
    const std::vector<uint32_t> offsets = testhost::listedPages(threePages);
    // The offsets are one just past the end, the largest signed 32-bit number, and one that is -1
    // when read as signed.
    for (uint32_t broken : {uint32_t(threePages.size()) + 5000, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
        for (int32_t pageNumber : {1, 2}) {
            SCOPED_TRACE("page " + std::to_string(pageNumber) + " listed at " + std::to_string(broken));
            std::vector<uint32_t> entries = offsets;
            entries[size_t(pageNumber - 1)] = broken;
            const Bytes before = withDirectory(threePages, entries);
            testhost::writeFile(path_, before);
            FileInfo info{};
            // Confirms that the page really is unreadable, so the deletion and the replacement
            // below cannot depend on decoding it.
            ASSERT_EQ(testhost::describe(path_, pageNumber, &info), RESULT_BAD_FORMAT);

            // The others, in their order, listed as the given pages.
            std::vector<size_t> others;
            // Collects zero-based indexes of the intact pages: for page 2 this gives 0 and 2.
            for (size_t i = 0; i < 3; ++i)
                if (int32_t(i + 1) != pageNumber) others.push_back(i);
            // Picture others[k] must load as page listedAs[k], so one check serves both the
            // renumbered and the unchanged list. A failed ASSERT in here leaves the lambda, not
            // the test.
            auto expectOthers = [&](const std::vector<int32_t>& listedAs) {
                for (size_t k = 0; k < others.size(); ++k) {
                    testhost::LoadResult loaded = testhost::loadDescribed(path_, listedAs[k]);
                    ASSERT_EQ(loaded.result, RESULT_OK) << "page " << listedAs[k];
                    const testhost::Picture& picture = pictures[others[k]];
                    EXPECT_EQ(testhost::loadedColours(loaded, picture.width, picture.height, 24),
                              testhost::pictureColours(picture))
                        << "page " << listedAs[k];
                }
            };

            ASSERT_EQ(erase(before, pageNumber), RESULT_OK);
            std::vector<uint32_t> kept;
            for (size_t i : others) kept.push_back(entries[i]);
            EXPECT_EQ(testhost::listedPages(testhost::readFile(path_)), kept);
            // The two intact pages close up to numbers 1 and 2, whichever page was deleted.
            expectOthers({1, 2});

            // The deletion changed the file, so the replacement starts again from the broken one.
            testhost::writeFile(path_, before);
            testhost::Picture picture = testhost::makePicture(7, 2, 24, 9);
            testhost::SaveHost host(picture);
            ASSERT_EQ(host.save(path_, 24, pageNumber, PAGE_MODE_REPLACE), RESULT_OK);
            const Bytes after = testhost::readFile(path_);
            std::vector<uint32_t> replaced = entries;
            // The replacement is appended at the old end of the file and its entry points there,
            // not at the broken offset.
            replaced[size_t(pageNumber - 1)] = uint32_t(before.size());
            EXPECT_EQ(testhost::listedPages(after), replaced);
            // std::equal reads as many bytes from after as from before, so a shorter file must
            // stop the test here.
            ASSERT_GE(after.size(), before.size());
            // The directory in use is 20 bytes: 4 for the magic, 3 * 4 for the entries and 4 for
            // the closing zero.
            EXPECT_TRUE(std::equal(before.begin() + 20, before.end(), after.begin() + 20))
                << "every byte but the directory's stays";
            testhost::LoadResult loaded = testhost::loadDescribed(path_, pageNumber);
            ASSERT_EQ(loaded.result, RESULT_OK);
            EXPECT_EQ(testhost::loadedColours(loaded, 7, 2, 24), testhost::pictureColours(picture));
            // Replacing keeps the numbering, unlike deleting: with page 1 replaced, the others are
            // still pages 2 and 3.
            expectOthers(pageNumber == 1 ? std::vector<int32_t>{2, 3} : std::vector<int32_t>{1, 3});
        }
    }
}

}  // namespace
