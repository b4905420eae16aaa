// Damaged files: every fixture of the suite, and pages saved by the filter,
// cut at every byte offset, must describe and load without a crash, a leak or
// a row that depends on memory the filter never wrote. A body of nothing but
// count bytes 0xC0 must be read once, forwards, whatever its size.
#include <cstdlib>  // first, so that __GLIBC__ is known below
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <filesystem>

#include "LoadHelpers.h"
#include "SaveHost.h"
#include "TestHost.h"

using namespace testhost;

namespace {

namespace fs = std::filesystem;

struct Fixture {
    std::string name;
    Bytes bytes;
};

// A page of several 1-bit planes, each line encoded by itself.
Bytes planesPage(uint8_t planes, int32_t width, int32_t height) {
    HeaderFields f;
    f.bitsPerPlane = 1;
    f.planes = planes;
    f.xMax = int16_t(width - 1);
    f.yMax = int16_t(height - 1);
    f.bytesPerLine = int16_t(pcxLineBytes(width, 1));
    for (int i = 0; i < 48; ++i) f.palette16[i] = uint8_t(i * 11);
    Bytes data;
    for (int32_t i = 0; i < height * planes; ++i) {
        Bytes line(size_t(f.bytesPerLine), uint8_t(i * 37));
        line[0] = 0xC7;
        Bytes encoded = loadhelpers::encodeRuns(line);
        data.insert(data.end(), encoded.begin(), encoded.end());
    }
    return makePage(f, data);
}

// Every file under tests/fixtures.
std::vector<std::string> fixtureFiles() {
    std::vector<std::string> all;
    const fs::path root = fs::path(PCX_SOURCE_DIR) / "tests" / "fixtures";
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string ext = entry.path().extension().string();
        if (entry.is_regular_file() && (ext == ".pcx" || ext == ".dcx")) all.push_back(entry.path().string());
    }
    std::sort(all.begin(), all.end());
    return all;
}

// Files the filter writes itself, and pages of several planes.
std::vector<Fixture> madeFiles(const TempDir& dir) {
    std::vector<Fixture> all;
    const std::string dcx = dir.path("saved.dcx");
    for (int32_t depth : {1, 4, 8, 24}) {
        const std::string plain = dir.path("saved.pcx");
        SaveHost host(makePicture(13, 5, depth, uint32_t(depth)));
        EXPECT_EQ(host.save(plain, depth), RESULT_OK);
        all.push_back({"saved " + std::to_string(depth) + "-bit page", readFile(plain)});
        SaveHost page(makePicture(7, 3, depth, uint32_t(depth) + 1));
        EXPECT_EQ(page.save(dcx, depth, 2, 0, SAVE_FLAG_ADD_PAGE), RESULT_OK);
    }
    all.push_back({"saved DCX file", readFile(dcx)});
    for (uint8_t planes : {2, 3, 4})
        all.push_back({std::to_string(planes) + " planes", planesPage(planes, 19, 4)});
    return all;
}

// glibc fills every new heap block with the complement of this byte, once
// its per-thread cache is off (that cache hands blocks back unfilled); the
// sanitizers' allocators keep their own fill.
bool perturbHeap(int pattern) {
#if defined(__GLIBC__)
    if (mallopt(M_PERTURB, pattern) == 0) return false;
    void* probe = kernelAlloc(1, 64, __LINE__, L"" __FILE__);
    bool filled = static_cast<uint8_t*>(probe)[17] == uint8_t(~pattern);
    kernelFree(probe, __LINE__, L"" __FILE__);
    return filled;
#else
    (void)pattern;
    return false;
#endif
}

LoadResult loadPage(const std::string& path, int32_t page) {
    FileInfo info{};
    int32_t width = 16, height = 4, depth = 8;
    if (describe(path, page, &info) == RESULT_OK) {
        width = std::max(info.width, 0);
        height = std::min(info.height, 64);
        depth = info.bitsPerPixel;
    }
    LoadOptions options;
    options.pageNumber = page;
    options.readBufferSize = 97;
    return load(path, width, height, depth, std::min(hostStride(width, depth), 1 << 16), options);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || !defined(__GLIBC__)
// The heap fills below need glibc's own allocator.
constexpr bool NO_HEAP_FILLS = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool NO_HEAP_FILLS = true;
#else
constexpr bool NO_HEAP_FILLS = false;
#endif
#else
constexpr bool NO_HEAP_FILLS = false;
#endif

class Truncation : public LeakCheckedTest {
   protected:
    TempDir dir;
    void TearDown() override {
#if defined(__GLIBC__)
        mallopt(M_PERTURB, 0);
#endif
        LeakCheckedTest::TearDown();
    }
};

}  // namespace

// Cuts the file at every byte from its end down to nothing; each cut is
// described and loaded twice, over heap blocks filled differently.
void cutEverywhere(const TempDir& dir, const Fixture& fixture) {
    const bool perturbs = perturbHeap(0x5A) && perturbHeap(0xC3);
    if (!NO_HEAP_FILLS) {
        ASSERT_TRUE(perturbs) << "the heap does not fill new blocks";
    }
    const std::string path = dir.path("cut");
    writeFile(path, fixture.bytes);
    for (size_t cut = fixture.bytes.size() + 1; cut-- > 0;) {
        fs::resize_file(path, cut);
        for (int32_t page : {1, 2, 1023}) {
            FileInfo info{};
            ResultCode described = describe(path, page, &info);
            ASSERT_TRUE(described == RESULT_OK || described == RESULT_BAD_FORMAT)
                << fixture.name << " cut at " << cut << ": " << described;
        }
        perturbHeap(0x5A);
        LoadResult first = loadPage(path, 1);
        perturbHeap(0xC3);
        LoadResult second = loadPage(path, 1);
        ASSERT_TRUE(first.result == RESULT_OK || first.result == RESULT_BAD_FORMAT)
            << fixture.name << " cut at " << cut << ": " << first.result;
        ASSERT_EQ(first.freeBitmapCalls, 0u);
        ASSERT_EQ(second.result, first.result);
        ASSERT_EQ(second.rows, first.rows)
            << fixture.name << " cut at " << cut << ": rows depend on memory the load never wrote";
    }
}

// Runs the current test again in a child process whose heap cache is off, so
// that heap fills reach every block. False when this process should run it.
bool ranInPerturbedChild() {
    if (NO_HEAP_FILLS || std::getenv("PCX_PERTURBED_CHILD") != nullptr) return false;
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string filter = std::string(test->test_suite_name()) + "." + test->name();
    std::string command = "PCX_PERTURBED_CHILD=1 GLIBC_TUNABLES=glibc.malloc.tcache_count=0 '" +
                          fs::read_symlink("/proc/self/exe").string() + "' --gtest_filter='" + filter +
                          "' >/dev/null 2>&1";
    EXPECT_EQ(run(command), 0) << "the test failed in its child process: " << command;
    return true;
}

class CutFixture : public Truncation, public ::testing::WithParamInterface<std::string> {};

TEST_P(CutFixture, AtEveryByte) {
    if (ranInPerturbedChild()) return;
    cutEverywhere(dir, {fs::path(GetParam()).filename().string(), readFile(GetParam())});
}

INSTANTIATE_TEST_SUITE_P(Fixtures, CutFixture, ::testing::ValuesIn(fixtureFiles()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             std::string name = fs::path(info.param).filename().string();
                             for (char& c : name)
                                 if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                             return name;
                         });

TEST_F(Truncation, SavedFilesAtEveryByte) {
    if (ranInPerturbedChild()) return;
    for (const Fixture& fixture : madeFiles(dir)) {
        SCOPED_TRACE(fixture.name);
        cutEverywhere(dir, fixture);
    }
}

// 0xC0 counts nothing and takes the byte after it, so a body of nothing else
// stores no byte at all. It is read forwards through the read buffer once:
// the reads grow with the body's size divided by the buffer, plus one read
// that finds the end for each row left.
TEST_F(Truncation, ABodyOfEmptyRunsIsReadOnce) {
    const std::string path = dir.path("empty-runs.pcx");
    HeaderFields f;
    f.xMax = 63;
    f.yMax = 7;
    f.bytesPerLine = 64;
    const uint32_t buffer = 512;
    for (size_t size : {size_t(4096), size_t(65536), size_t(1) << 20}) {
        writeFile(path, makePage(f, Bytes(size, 0xC0)));
        kernelResetCallCounts();
        LoadOptions options;
        options.readBufferSize = buffer;
        LoadResult loaded = load(path, 64, 8, 8, 64, options);
        const uint64_t reads = kernelCallCount(KERNEL_OP_READ);
        ASSERT_EQ(loaded.result, RESULT_OK);
        ASSERT_EQ(loaded.rows.size(), 8u);
        for (const Bytes& row : loaded.rows) EXPECT_EQ(row, Bytes(64, 0)) << "empty runs store nothing";
        // The directory window, the header, the trailer's marker, the body
        // in blocks, and the reads that find the end.
        const uint64_t blocks = (size + buffer - 1) / buffer;
        EXPECT_GE(reads, blocks) << size << " bytes";
        EXPECT_LE(reads, blocks + 8 + 5) << size << " bytes";
    }
}
