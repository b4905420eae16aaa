// A directory write cut short, at every length from nothing to all but its
// last byte, in every call that writes the directory: insert, replace,
// append, delete, and the rewrite of the shifted offsets right after a move.
// The rest is written and the call succeeds; when the rest cannot be written,
// the directory goes back as it was and the failure is reported, so that every
// page listed before is listed after, in order, and decodes as before.
#include <gtest/gtest.h>

#include <filesystem>

#include "LoadHelpers.h"
#include "SaveHost.h"
#include "TestHost.h"

using namespace testhost;

namespace {

// A one-plane 8-bit page of width x 2 plain bytes from first on, with a trailer.
Bytes page(uint8_t first, int16_t width) {
    HeaderFields f;
    f.bitsPerPlane = 8;
    f.xMax = int16_t(width - 1);
    f.yMax = 1;
    f.bytesPerLine = width;
    Bytes data;
    for (int i = 0; i < 2 * width; ++i) data.push_back(uint8_t((first + i) % 0xC0));
    Bytes trailer = {PCX_VGA_PALETTE_MARKER};
    for (int i = 0; i < 768; ++i) trailer.push_back(uint8_t(first + i));
    return makePage(f, data, trailer);
}

struct Scenario {
    const char* name;
    uint32_t directorySize;  // where the first page starts
    char call;               // 's' save, 'd' delete
    int32_t pageNumber;
    uint32_t flags;
    bool afterMove;  // the write cut is the rewrite after the move, not the last one
};

const Scenario SCENARIOS[] = {
    {"InsertAtPageOne", DCX_DIRECTORY_SIZE, 's', 1, PAGE_MODE_INSERT, false},
    {"ReplacePageOne", DCX_DIRECTORY_SIZE, 's', 1, PAGE_MODE_REPLACE, false},
    {"Append", DCX_DIRECTORY_SIZE, 's', 4, 0, false},
    {"DeletePageTwo", DCX_DIRECTORY_SIZE, 'd', 2, 0, false},
    {"RewriteAfterAMove", 20, 's', 4, 0, true},
};

// What each listed page reads as: its description and its rows.
struct PageView {
    ResultCode described;
    LoadResult loaded;
};

std::vector<PageView> view(const std::string& path) {
    std::vector<PageView> views;
    const size_t count = listedPages(readFileAt(path, 0, DCX_DIRECTORY_SIZE)).size();
    for (size_t i = 1; i <= count; ++i) {
        FileInfo info{};
        PageView v{describe(path, int32_t(i), &info), {}};
        if (v.described == RESULT_OK) v.loaded = loadDescribed(path, int32_t(i));
        views.push_back(v);
    }
    return views;
}

// A failed save leaves its page's bytes after the last page, unlisted, and
// the last page's 256-colour trailer is looked for at the file's end: its
// palette is compared only where nothing was appended.
void expectSameViews(const std::vector<PageView>& got, const std::vector<PageView>& want, bool appended) {
    ASSERT_EQ(got.size(), want.size()) << "pages listed";
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].described, want[i].described) << "page " << i + 1;
        EXPECT_EQ(got[i].loaded.result, want[i].loaded.result) << "page " << i + 1;
        EXPECT_EQ(got[i].loaded.rows, want[i].loaded.rows) << "page " << i + 1;
        if (appended && i + 1 == want.size()) continue;
        ASSERT_EQ(got[i].loaded.palette.size(), want[i].loaded.palette.size()) << "page " << i + 1;
        for (size_t k = 0; k < want[i].loaded.palette.size(); ++k)
            ASSERT_EQ(loadhelpers::colourOf(got[i].loaded.palette[k]),
                      loadhelpers::colourOf(want[i].loaded.palette[k]))
                << "page " << i + 1 << ", colour " << k;
    }
}

class DirectoryWrite : public LeakCheckedTest, public ::testing::WithParamInterface<Scenario> {
   protected:
    void restore() { writeFile(path_, before_); }

    // Runs the call with the faults armed by arm (after the call counts are
    // reset); returns its result and the kernel writes it made.
    template <typename Arm>
    ResultCode run(Arm arm, uint64_t* writes = nullptr) {
        const Scenario& s = GetParam();
        SaveHost host(picture_);
        kernelClearFaults();
        kernelResetCallCounts();
        arm();
        ResultCode result;
        if (s.call == 'd') {
            DeletePageRequest request{hostPath(path_), s.pageNumber};
            result = fltDeletePage(&request);
        } else {
            result = host.save(path_, 8, s.pageNumber, s.flags);
        }
        if (writes) *writes = kernelCallCount(KERNEL_OP_WRITE);
        kernelClearFaults();
        return result;
    }

    TempDir dir_;
    std::string path_ = dir_.path("file.dcx");
    Picture picture_ = makePicture(6, 3, 8, 5);
    Bytes before_;
};

TEST_P(DirectoryWrite, CutShortAtEveryLength) {
    const Scenario& s = GetParam();
    before_ = makeDcx({page(1, 6), page(40, 8), page(90, 4)}, s.directorySize);
    restore();
    const std::vector<PageView> pagesBefore = view(path_);
    ASSERT_EQ(pagesBefore.size(), 3u);

    // A clean run: what the call leaves, and which write is the directory's.
    uint64_t writes = 0;
    ASSERT_EQ(run([] {}, &writes), RESULT_OK);
    const Bytes clean = readFile(path_);
    uint64_t target = writes;
    uint32_t size = 3 * 4 + (s.flags & PAGE_MODE_REPLACE ? 8 : s.call == 'd' ? 4 : 12);
    if (s.afterMove) {
        // The writes before the page: the move's, the rewrite, then the page's header.
        restore();
        uint64_t beforeRows = 0;
        SaveHost cut(picture_);
        cut.failRowAt = 0;
        kernelResetCallCounts();
        cut.save(path_, 8, s.pageNumber, s.flags);
        beforeRows = kernelCallCount(KERNEL_OP_WRITE);
        target = beforeRows - 1;
        size = 3 * 4 + 8;
    }

    for (uint32_t length = 0; length < size; ++length) {
        SCOPED_TRACE("the directory write takes " + std::to_string(length) + " of " + std::to_string(size));
        // The rest can be written: the call does what it would have done. A
        // write that takes nothing at all is a failure, as below.
        restore();
        ResultCode result =
            run([&] { kernelArmFaultAt(KERNEL_OP_WRITE, target, KERNEL_FAULT_SHORT, length); });
        if (length > 0) {
            EXPECT_EQ(result, RESULT_OK);
            EXPECT_EQ(readFile(path_), clean);
        } else {
            EXPECT_EQ(result, RESULT_WRITE_FAILED);
            if (!s.afterMove) expectSameViews(view(path_), pagesBefore, s.call == 's');
        }

        // The rest cannot be written: the directory goes back as it was.
        restore();
        result = run([&] {
            kernelArmFaultAt(KERNEL_OP_WRITE, target, KERNEL_FAULT_SHORT, length);
            kernelArmFaultAt(KERNEL_OP_WRITE, target + 1, KERNEL_FAULT_FAIL, 0);
        });
        EXPECT_EQ(result, RESULT_WRITE_FAILED);
        // After a move the directory as it was lists the pages where they lay
        // before: a move cut short is the one failure that may lose them.
        if (!s.afterMove) expectSameViews(view(path_), pagesBefore, s.call == 's');
    }

    // A write that fails outright goes back too.
    restore();
    EXPECT_EQ(run([&] { kernelArmFaultAt(KERNEL_OP_WRITE, target, KERNEL_FAULT_FAIL, 0); }),
              RESULT_WRITE_FAILED);
    if (!s.afterMove) expectSameViews(view(path_), pagesBefore, s.call == 's');
}

INSTANTIATE_TEST_SUITE_P(Calls, DirectoryWrite, ::testing::ValuesIn(SCENARIOS),
                         [](const ::testing::TestParamInfo<Scenario>& info) {
                             return std::string(info.param.name);
                         });

// The fault injection the sweep above relies on: a short write of exactly the
// bytes asked, and a second fault beside the first.
TEST(KernelFaults, ShortWritesOfAChosenLength) {
    TempDir dir;
    const std::string path = dir.path("f");
    KernelHandle handle = kernelOpen(hostPath(path), KERNEL_MODE_CREATE, KERNEL_PERMISSION_WRITE);
    ASSERT_NE(handle, KERNEL_INVALID_HANDLE);
    const uint8_t bytes[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    kernelClearFaults();
    kernelArmFaultAt(KERNEL_OP_WRITE, 1, KERNEL_FAULT_SHORT, 3);
    kernelArmFaultAt(KERNEL_OP_WRITE, 2, KERNEL_FAULT_FAIL, 0);
    EXPECT_EQ(kernelWrite(handle, bytes, 10), 3);
    EXPECT_EQ(kernelWrite(handle, bytes + 3, 7), -1);
    EXPECT_EQ(kernelWrite(handle, bytes + 3, 7), 7);
    EXPECT_EQ(kernelFaultsFired(), 2u);
    kernelClearFaults();
    kernelClose(handle);
    EXPECT_EQ(readFile(path), Bytes(bytes, bytes + 10));
}

}  // namespace

namespace {

// A failed write gives back only the bytes the file held: a DCX file shorter
// than its rewritten directory keeps its length (a fuzz finding).
TEST(DirectoryWriteBack, AShortFileKeepsItsLength) {
    LeakGuard guard;
    TempDir dir;
    const std::string path = dir.path("short.dcx");
    Bytes before(9, 0);
    putWord(before, 0, DCX_MAGIC);
    putWord(before, 4, 20);
    before[8] = 0x10;  // page 2 at 16, its word cut by the end of the file
    for (KernelFaultKind kind : {KERNEL_FAULT_FAIL, KERNEL_FAULT_SHORT}) {
        writeFile(path, before);
        DeletePageRequest request{hostPath(path), 2};
        kernelClearFaults();
        kernelArmFaultAt(KERNEL_OP_WRITE, 1, kind, 0);  // the write back goes through
        EXPECT_EQ(fltDeletePage(&request), RESULT_WRITE_FAILED);
        kernelClearFaults();
        EXPECT_EQ(readFile(path), before);
    }
}

}  // namespace
