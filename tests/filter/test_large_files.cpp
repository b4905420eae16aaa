// Files whose size crosses 2^31 and 2^32, made sparse so that they cost no
// disk: every position and size is held in 64 bits, no page can be added to a
// file that ends at 2^31 or beyond (the page would start there), and the last
// page's 256-colour trailer is found at the file's real end.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "LoadHelpers.h"
#include "SaveHost.h"
#include "TestHost.h"

using namespace testhost;
using loadhelpers::colourOf;

namespace {

constexpr uint64_t TWO_GIB = uint64_t(1) << 31;
constexpr uint64_t FOUR_GIB = uint64_t(1) << 32;

// An 8-bit page of 4 x 2 plain bytes (below 0xC0, so each encodes as itself).
Bytes eightBitPage(uint8_t first, const Bytes& trailer) {
    HeaderFields f;
    f.bitsPerPlane = 8;
    f.xMax = 3;
    f.yMax = 1;
    f.bytesPerLine = 4;
    Bytes data;
    for (uint8_t i = 0; i < 8; ++i) data.push_back(uint8_t(first + i));
    return makePage(f, data, trailer);
}

std::vector<Bytes> rowsOf(uint8_t first) {
    std::vector<Bytes> rows(2);
    for (uint8_t i = 0; i < 8; ++i) rows[i / 4].push_back(uint8_t(first + i));
    return rows;
}

// A trailer whose colour i is (i + seed, 255 - i, i / 2).
Bytes trailer(uint8_t seed) {
    Bytes t = {PCX_VGA_PALETTE_MARKER};
    for (int i = 0; i < 256; ++i) {
        t.push_back(uint8_t(i + seed));
        t.push_back(uint8_t(255 - i));
        t.push_back(uint8_t(i / 2));
    }
    return t;
}

void expectTrailerColours(const LoadResult& loaded, uint8_t seed) {
    ASSERT_EQ(loaded.palette.size(), 256u);
    for (uint32_t i = 0; i < 256; ++i)
        ASSERT_EQ(colourOf(loaded.palette[i]), uint32_t(uint8_t(i + seed)) << 16 | (255 - i) << 8 | i / 2)
            << "entry " << i;
}

class LargeFile : public LeakCheckedTest, public ::testing::WithParamInterface<uint64_t> {
   protected:
    void SetUp() override {
        LeakCheckedTest::SetUp();
        // The holes take no space, but a file system without them would fill up.
        std::error_code error;
        std::filesystem::space_info space = std::filesystem::space(dir_.path(""), error);
        if (error || space.available < (uint64_t(1) << 30)) GTEST_SKIP() << "less than 1 GiB free";
    }

    // A DCX file of two 8-bit pages, each with its own trailer; page 2's lies
    // in the last 769 bytes of a file of size bytes, a hole before it.
    void makeFile(uint64_t size) {
        Bytes head = makeDcx({eightBitPage(1, trailer(1)), eightBitPage(101, {})});
        page2_ = getWord(head, 8);
        writeFile(path_, head);
        std::filesystem::resize_file(path_, size);
        {
            std::fstream out(path_, std::ios::binary | std::ios::in | std::ios::out);
            out.seekp(std::streamoff(size - PCX_VGA_PALETTE_SIZE));
            Bytes t = trailer(7);
            out.write(reinterpret_cast<const char*>(t.data()), std::streamsize(t.size()));
            ASSERT_TRUE(out.good());
        }
        head_ = readFileAt(path_, 0, 16384);
        tail_ = readFileAt(path_, size - 4096, 4096);
    }

    // The file as made: its size, first 16 KiB and last 4 KiB.
    void expectUnchanged(uint64_t size) {
        EXPECT_EQ(std::filesystem::file_size(path_), size);
        EXPECT_EQ(readFileAt(path_, 0, 16384), head_);
        EXPECT_EQ(readFileAt(path_, size - 4096, 4096), tail_);
    }

    void TearDown() override {
        std::filesystem::remove(path_);
        LeakCheckedTest::TearDown();
    }

    TempDir dir_;
    std::string path_ = dir_.path("large.dcx");
    Bytes head_, tail_;
    uint32_t page2_ = 0;
};

TEST_P(LargeFile, PagesLoadWithTheirTrailers) {
    const uint64_t size = GetParam();
    makeFile(size);
    FileInfo info{};
    ASSERT_EQ(describe(path_, 2, &info), RESULT_OK);
    EXPECT_EQ(info.pageCount, 2);
    LoadResult first = loadDescribed(path_, 1);
    ASSERT_EQ(first.result, RESULT_OK);
    EXPECT_EQ(first.rows, rowsOf(1));
    expectTrailerColours(first, 1);
    // The last page ends at the file's end, wherever that lies.
    LoadResult last = loadDescribed(path_, 2);
    ASSERT_EQ(last.result, RESULT_OK);
    EXPECT_EQ(last.rows, rowsOf(101));
    expectTrailerColours(last, 7);
}

// No page may start at 2^31 or beyond, and a save into the file would put its
// page at the file's end: refused before a byte is written, in every mode.
class LargeFileBeyondTheLimit : public LargeFile {};

TEST_P(LargeFileBeyondTheLimit, SavesAreRefusedUntouched) {
    const uint64_t size = GetParam();
    makeFile(size);
    struct Mode {
        int32_t pageNumber;
        uint32_t flags;
    };
    for (Mode mode : {Mode{3, 0}, Mode{1, PAGE_MODE_INSERT}, Mode{2, PAGE_MODE_REPLACE}}) {
        SCOPED_TRACE("page " + std::to_string(mode.pageNumber) + ", flags " + std::to_string(mode.flags));
        SaveHost host(makePicture(5, 3, 8));
        kernelResetCallCounts();
        EXPECT_EQ(host.save(path_, 8, mode.pageNumber, mode.flags), RESULT_WRITE_FAILED);
        EXPECT_EQ(kernelCallCount(KERNEL_OP_WRITE), 0u);
        expectUnchanged(size);
    }
}

#if !defined(_WIN32)
// Just below 2^31 a page still fits: it starts there and reads back, and the
// page before it now ends where it starts, trailer and all. (Not under Wine,
// whose allocation of the written end may fill the hole.)
class LargeFileBelowTheLimit : public LargeFile {};

TEST_P(LargeFileBelowTheLimit, APageStartsJustBelowTwoGibibytes) {
    const uint64_t size = GetParam();
    makeFile(size);
    Picture picture = makePicture(5, 3, 8);
    SaveHost host(picture);
    ASSERT_EQ(host.save(path_, 8, 3), RESULT_OK);
    EXPECT_EQ(listedPages(readFileAt(path_, 0, 16)), (std::vector<uint32_t>{4100, page2_, uint32_t(size)}));
    LoadResult added = loadDescribed(path_, 3);
    ASSERT_EQ(added.result, RESULT_OK);
    EXPECT_EQ(loadedColours(added, 5, 3, 8), pictureColours(picture));
    LoadResult before = loadDescribed(path_, 2);
    ASSERT_EQ(before.result, RESULT_OK);
    expectTrailerColours(before, 7);
}
#endif

std::string sizeName(const ::testing::TestParamInfo<uint64_t>& info) {
    switch (info.param) {
        case TWO_GIB - 1: return "TwoGiBLess1";
        case TWO_GIB: return "TwoGiB";
        case FOUR_GIB - 1: return "FourGiBLess1";
        case FOUR_GIB: return "FourGiB";
        default: return "FourGiBAnd" + std::to_string(info.param - FOUR_GIB);
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, LargeFile,
                         ::testing::Values(TWO_GIB - 1, TWO_GIB, FOUR_GIB - 1, FOUR_GIB, FOUR_GIB + 1000),
                         sizeName);
INSTANTIATE_TEST_SUITE_P(Sizes, LargeFileBeyondTheLimit,
                         ::testing::Values(TWO_GIB, FOUR_GIB - 1, FOUR_GIB, FOUR_GIB + 1000), sizeName);
#if !defined(_WIN32)
INSTANTIATE_TEST_SUITE_P(Sizes, LargeFileBelowTheLimit, ::testing::Values(TWO_GIB - 1), sizeName);
#endif

}  // namespace
