// Every entry point over the hand-made hostile fixtures of
// tests/fixtures/hostile: files whose header fields disagree with each other,
// whose runs cross lines, rows and the end of the file, whose trailers are cut
// or missing, and whose DCX directories point into themselves, past the end,
// at 2^31, at one place, out of order or never close.
#include <algorithm>
#include <filesystem>
#include <map>

#include "SaveHost.h"
#include "TestHost.h"

using namespace testhost;

namespace {

namespace fs = std::filesystem;

const fs::path FIXTURES = fs::path(PCX_SOURCE_DIR) / "tests" / "fixtures" / "hostile";
constexpr ResultCode OK = RESULT_OK, BAD = RESULT_BAD_FORMAT, MULTI = RESULT_NOT_MULTIPAGE,
                     RANGE = RESULT_PAGE_OUT_OF_RANGE, FULL = RESULT_WRITE_FAILED;

struct Expectation {
    ResultCode describe1;   // fltInfo of page 1
    ResultCode load1;       // fltLoad of page 1 (into the described bitmap, or 8 bits 8 x 4)
    int32_t pageCount;      // reported with page 1, when described
    ResultCode deleteLast;  // fltDeletePage of page -1
    ResultCode append;      // fltSave of a new page with SAVE_FLAG_ADD_PAGE
};

// What each fixture must give.
const std::map<std::string, Expectation>& expectations() {
    static const std::map<std::string, Expectation> table = {
        {"all-count-bytes.pcx", {OK, OK, 1, MULTI, OK}},
        {"bpl-larger-than-width.pcx", {OK, OK, 1, MULTI, OK}},
        {"bpl-largest-many-planes.pcx", {OK, OK, 1, MULTI, OK}},
        {"bpl-most-negative.pcx", {OK, OK, 1, MULTI, OK}},
        {"bpl-negative.pcx", {OK, OK, 1, MULTI, OK}},
        {"bpl-odd.pcx", {OK, OK, 1, MULTI, OK}},
        {"bpl-smaller-than-width.pcx", {OK, OK, 1, MULTI, OK}},
        {"bpl-zero.pcx", {OK, OK, 1, MULTI, OK}},
        {"count-byte-last.pcx", {OK, OK, 1, MULTI, OK}},
        {"dcx-1023-pages-then-garbage.dcx", {OK, OK, 1023, RANGE, FULL}},
        {"dcx-empty-directory.dcx", {BAD, BAD, 0, MULTI, OK}},
        {"dcx-first-page-at-16.dcx", {OK, OK, 2, OK, OK}},
        {"dcx-magic-only.dcx", {BAD, BAD, 0, MULTI, OK}},
        {"dcx-no-closing-zero.dcx", {OK, OK, 1023, RANGE, FULL}},
        {"dcx-offset-2-pow-31.dcx", {OK, OK, 2, OK, OK}},
        {"dcx-offset-all-ones.dcx", {BAD, BAD, 0, OK, OK}},
        {"dcx-offset-at-entries.dcx", {BAD, BAD, 0, MULTI, OK}},
        {"dcx-offset-beyond-2-pow-31.dcx", {BAD, BAD, 0, OK, OK}},
        {"dcx-offset-beyond-end.dcx", {OK, OK, 2, OK, OK}},
        {"dcx-offset-into-directory.dcx", {BAD, BAD, 0, OK, OK}},
        {"dcx-offset-wraps-to-zero-when-moved.dcx", {OK, OK, 3, OK, OK}},
        {"dcx-offsets-all-equal.dcx", {OK, OK, 3, OK, OK}},
        {"dcx-offsets-unsorted.dcx", {OK, OK, 3, OK, OK}},
        {"dcx-partial-last-entry.dcx", {BAD, BAD, 0, OK, OK}},
        {"empty.pcx", {BAD, BAD, 0, MULTI, OK}},
        {"header-short.pcx", {BAD, BAD, 0, MULTI, OK}},
        {"height-0.pcx", {OK, OK, 1, MULTI, OK}},
        {"height-65535.pcx", {OK, OK, 1, MULTI, OK}},
        {"height-negative.pcx", {OK, OK, 1, MULTI, OK}},
        {"manufacturer-wrong.pcx", {BAD, BAD, 0, MULTI, OK}},
        {"planes-0.pcx", {BAD, BAD, 0, MULTI, OK}},
        {"planes-2-at-8-bits.pcx", {BAD, BAD, 0, MULTI, OK}},
        {"planes-255-at-1-bit.pcx", {BAD, OK, 0, MULTI, OK}},
        {"planes-255-at-8-bits.pcx", {BAD, OK, 0, MULTI, OK}},
        {"planes-3-at-2-bits.pcx", {BAD, OK, 0, MULTI, OK}},
        {"planes-4-at-8-bits.pcx", {BAD, OK, 0, MULTI, OK}},
        {"run-crosses-file-end.pcx", {OK, OK, 1, MULTI, OK}},
        {"run-crosses-line-end.pcx", {OK, OK, 1, MULTI, OK}},
        {"run-crosses-row-end.pcx", {OK, OK, 1, MULTI, OK}},
        {"run-of-nothing-then-end.pcx", {OK, OK, 1, MULTI, OK}},
        {"three-bytes.pcx", {BAD, BAD, 0, MULTI, OK}},
        {"trailer-cut-short.pcx", {OK, OK, 1, MULTI, OK}},
        {"trailer-longer-than-file.pcx", {OK, OK, 1, MULTI, OK}},
        {"trailer-missing.pcx", {OK, OK, 1, MULTI, OK}},
        {"trailer-wrong-marker.pcx", {OK, OK, 1, MULTI, OK}},
        {"version-6.pcx", {BAD, OK, 0, MULTI, OK}},
        {"width-0.pcx", {OK, OK, 1, MULTI, OK}},
        {"width-65535.pcx", {OK, OK, 1, MULTI, OK}},
        {"width-negative.pcx", {OK, OK, 1, MULTI, OK}},
    };
    return table;
}

std::vector<std::string> fixtureNames() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(FIXTURES)) {
        std::string name = entry.path().filename().string();
        if (name.ends_with(".pcx") || name.ends_with(".dcx")) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The bitmap a host makes from a description, or a small 8-bit one when the
// page cannot be described; tall or wide pages are cut to keep the work small.
LoadResult loadAs(const std::string& path, int32_t page, const FileInfo* info, uint32_t readBufferSize,
                  int32_t depth = 0, int32_t bytesPerLine = -1) {
    int32_t width = info ? info->width : 8, height = info ? info->height : 4;
    int32_t bpp = depth ? depth : info ? info->bitsPerPixel : 8;
    height = std::min(height, 64);
    int32_t stride = bytesPerLine >= 0 ? bytesPerLine : hostStride(std::max(width, 0), bpp);
    LoadOptions options;
    options.pageNumber = page;
    options.readBufferSize = readBufferSize;
    return load(path, width, height, bpp, std::min(stride, 1 << 16), options);
}

// The directory as the filter reads it: a last word cut by the end of the file counts with zeros.
std::vector<uint32_t> directoryOf(Bytes file) {
    file.resize(std::max<size_t>(file.size(), DCX_DIRECTORY_SIZE), 0);
    return listedPages(file);
}

class Hostile : public LeakCheckedTest, public ::testing::WithParamInterface<std::string> {
   protected:
    TempDir dir;
    std::string original = (FIXTURES / GetParam()).string();
    std::string copy = dir.path("copy");
    const Expectation& expected = expectations().at(GetParam());
};

}  // namespace

TEST(HostileFixtures, EveryFixtureHasItsExpectation) {
    std::vector<std::string> listed;
    for (const auto& [name, expectation] : expectations()) listed.push_back(name);
    EXPECT_EQ(fixtureNames(), listed) << "regenerate with tests/fixtures/hostile/make_hostile.py";
}

TEST_P(Hostile, DescribesAndLoadsWithinItsBuffers) {
    FileInfo info{};
    ResultCode described = describe(original, 1, &info);
    EXPECT_EQ(described, expected.describe1);
    if (described == RESULT_OK) {
        EXPECT_EQ(info.pageCount, expected.pageCount);
    }
    const FileInfo* shape = described == RESULT_OK ? &info : nullptr;

    LoadResult first = loadAs(original, 1, shape, 4096);
    EXPECT_EQ(first.result, expected.load1);
    EXPECT_EQ(first.freeBitmapCalls, 0u) << "the bitmap is freed only when a buffer is missing";
    // The rows do not depend on the size of the read buffer.
    for (uint32_t size : {1u, 2u, 3u, 127u, 1u << 20}) {
        LoadResult other = loadAs(original, 1, shape, size);
        EXPECT_EQ(other.result, first.result) << "read buffer " << size;
        EXPECT_EQ(other.rows, first.rows) << "read buffer " << size;
    }
    // Bitmaps that disagree with the page: every accepted depth, lines of
    // 0, 1 and many bytes. The host reads bytesPerLine bytes of each row.
    for (int32_t depth : {1, 2, 4, 8, 16, 24, 32}) {
        for (int32_t bytesPerLine : {0, 1, 3, 5000}) {
            LoadResult odd = loadAs(original, 1, shape, 64, depth, bytesPerLine);
            EXPECT_EQ(odd.result, expected.load1) << depth << " bits, " << bytesPerLine << " bytes";
            if (odd.result == RESULT_OK) {
                EXPECT_EQ(odd.rows.size(), first.rows.size());
            }
        }
    }
    // Every page of the file and the page numbers beyond it.
    for (int32_t page : {-1, 0, 2, 3, 1023, 1024, 0x7FFFFFFF}) {
        FileInfo other{};
        ResultCode result = describe(original, page, &other);
        if (result == RESULT_OK) {
            EXPECT_GE(other.pageNumber, 1);
            EXPECT_LE(other.pageNumber, other.pageCount);
            loadAs(original, page, &other, 100);
        }
    }
}

TEST_P(Hostile, DeletionWritesOnlyTheDirectory) {
    const Bytes before = readFile(original);
    writeFile(copy, before);
    DeletePageRequest request{hostPath(copy), -1};
    EXPECT_EQ(fltDeletePage(&request), expected.deleteLast);
    const Bytes after = readFile(copy);
    if (expected.deleteLast != RESULT_OK) {
        EXPECT_EQ(after, before) << "a refused deletion leaves the file alone";
        return;
    }
    const std::vector<uint32_t> pages = directoryOf(before);
    std::vector<uint32_t> kept(pages.begin(), pages.end() - 1);
    EXPECT_EQ(directoryOf(after), kept);
    size_t rewritten = pages.size() * 4 + 4;
    ASSERT_GE(after.size(), before.size());
    EXPECT_TRUE(std::equal(before.begin() + std::ptrdiff_t(std::min(rewritten, before.size())), before.end(),
                           after.begin() + std::ptrdiff_t(std::min(rewritten, before.size()))))
        << "bytes behind the directory stay";
    for (int32_t page : {0, -2, 1024}) {
        DeletePageRequest refused{hostPath(copy), page};
        EXPECT_NE(fltDeletePage(&refused), RESULT_OK) << "page " << page;
    }
}

TEST_P(Hostile, AddingAPageKeepsEveryReadablePage) {
    const Bytes before = readFile(original);
    writeFile(copy, before);
    // What each listed page decodes to before the save.
    const std::vector<uint32_t> pages = directoryOf(before);
    const size_t count = std::min<size_t>(pages.size(), 8);
    std::vector<LoadResult> old;
    std::vector<ResultCode> oldDescribed;
    for (size_t i = 0; i < count; ++i) {
        FileInfo info{};
        oldDescribed.push_back(describe(original, int32_t(i + 1), &info));
        old.push_back(oldDescribed.back() == RESULT_OK ? loadAs(original, int32_t(i + 1), &info, 4096)
                                                       : LoadResult{});
    }

    Picture picture = makePicture(9, 3, 4, 7);
    SaveHost host(picture);
    ResultCode result = host.save(copy, 4, 2, 0, SAVE_FLAG_ADD_PAGE);
    EXPECT_EQ(result, expected.append);
    EXPECT_EQ(host.releases.size(), 1u);
    const Bytes after = readFile(copy);
    if (result != RESULT_OK) {
        EXPECT_EQ(after, before);
        return;
    }
    const std::vector<uint32_t> now = directoryOf(after);
    ASSERT_FALSE(now.empty()) << "the file is a DCX file after a page was added";
    // A file the host takes for one of ours keeps every page it listed and
    // gains one; any other file is made anew with the page alone.
    const bool dcx = isDcx(before);
    const size_t listedBefore = dcx ? pages.size() : before.empty() ? 0 : 1;
    EXPECT_EQ(now.size(), describeOnDisk(original).ours ? listedBefore + 1 : 1)
        << "pages listed after the save";
    FileInfo info{};
    ASSERT_EQ(describe(copy, int32_t(now.size()), &info), RESULT_OK) << "the new page is the last";
    LoadResult added = loadAs(copy, int32_t(now.size()), &info, 4096);
    EXPECT_EQ(loadedColours(added, 9, 3, 4), pictureColours(picture));
    // Its readable pages stay readable.
    if (dcx && now.size() == pages.size() + 1) {
        for (size_t i = 0; i < count; ++i) {
            if (oldDescribed[i] != RESULT_OK) continue;
            FileInfo again{};
            EXPECT_EQ(describe(copy, int32_t(i + 1), &again), RESULT_OK) << "page " << i + 1;
            LoadResult reloaded = loadAs(copy, int32_t(i + 1), &again, 4096);
            EXPECT_EQ(reloaded.result, old[i].result) << "page " << i + 1;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, Hostile, ::testing::ValuesIn(fixtureNames()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             std::string name = info.param;
                             for (char& c : name)
                                 if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                             return name;
                         });
