// Many threads loading, describing, saving and deleting pages of different
// files at once. The filter keeps no state between calls and shares nothing
// between them; run under ThreadSanitizer by scripts/test-threads.
#include <atomic>
#include <thread>
#include <vector>

#include "SaveHost.h"
#include "TestHost.h"

using namespace testhost;

namespace {

constexpr int THREADS = 12;
constexpr int ROUNDS = 6;

struct Work {
    std::string path;
    int32_t depth;
    uint32_t seed;
};

// One thread's work: a DCX file grown page by page, every page described and
// loaded back after each save, then pages deleted again. The thread's blocks
// and files are its own, so its leak counts are checked on the thread.
void exercise(const Work& work, std::atomic<int>* failures) {
    const uint64_t blocks = kernelThreadLiveBlockCount();
    const uint64_t handles = kernelThreadOpenHandleCount();
    auto fail = [&](const char* what) {
        ADD_FAILURE() << work.path << ": " << what;
        ++*failures;
    };
    std::vector<Picture> saved;
    for (int round = 0; round < ROUNDS; ++round) {
        Picture picture =
            makePicture(17 + round * 5, 3 + round, work.depth, work.seed * 31 + uint32_t(round));
        SaveHost host(picture);
        // The first save makes a plain file, the others append pages.
        uint32_t flags = round == 0 ? 0u : uint32_t(SAVE_FLAG_ADD_PAGE);
        if (host.save(work.path, work.depth, round == 0 ? 1 : 2, 0, flags) != RESULT_OK) return fail("save");
        if (host.releases.size() != 1) return fail("releaseBitmap calls");
        saved.push_back(picture);
        for (size_t page = 0; page < saved.size(); ++page) {
            FileInfo info{};
            if (describe(work.path, int32_t(page + 1), &info) != RESULT_OK) return fail("describe");
            if (info.pageCount != int32_t(saved.size()) || info.pageNumber != int32_t(page + 1))
                return fail("page count");
            const Picture& want = saved[page];
            if (info.width != want.width || info.height != want.height || info.bitsPerPixel != work.depth)
                return fail("described size");
            LoadResult loaded = loadDescribed(work.path, int32_t(page + 1), 64 + uint32_t(round) * 100);
            if (loaded.result != RESULT_OK) return fail("load");
            if (loadedColours(loaded, want.width, want.height, want.depth) != pictureColours(want))
                return fail("pixels read back");
        }
    }
    // Deleting the last page, then page 1, leaves pages 2 .. n-1.
    DeletePageRequest last{hostPath(work.path), -1};
    DeletePageRequest first{hostPath(work.path), 1};
    if (fltDeletePage(&last) != RESULT_OK || fltDeletePage(&first) != RESULT_OK) return fail("delete");
    FileInfo info{};
    if (describe(work.path, 1, &info) != RESULT_OK || info.pageCount != ROUNDS - 2)
        return fail("after delete");
    if (info.width != saved[1].width) return fail("page 1 after delete");
    if (kernelThreadLiveBlockCount() != blocks) return fail("blocks left on the thread");
    if (kernelThreadOpenHandleCount() != handles) return fail("files left open on the thread");
}

class Threads : public LeakCheckedTest {
   protected:
    TempDir dir;
};

}  // namespace

TEST_F(Threads, DifferentFilesAtOnce) {
    static const int32_t depths[] = {1, 4, 8, 24};
    std::vector<Work> work;
    for (int t = 0; t < THREADS; ++t)
        work.push_back({dir.path("file" + std::to_string(t) + ".dcx"), depths[t % 4], uint32_t(t + 1)});
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (const Work& w : work) threads.emplace_back(exercise, std::cref(w), &failures);
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(kernelLiveBlockCount(), 0u) << "blocks left in the process";
    EXPECT_EQ(kernelOpenHandleCount(), 0u) << "files left open in the process";
}

// Threads whose kernel calls fail now and then run beside threads whose calls
// never fail: a failure on one thread changes nothing on another.
TEST_F(Threads, FailuresStayOnTheirThread) {
    const Picture picture = makePicture(33, 9, 8, 5);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            const std::string path = dir.path("faulty" + std::to_string(t) + ".pcx");
            const bool faulty = t % 2 == 1;
            const uint64_t blocks = kernelThreadLiveBlockCount();
            for (int round = 0; round < 40; ++round) {
                SaveHost host(picture);
                if (faulty)
                    kernelArmFault(KernelOperation(round % KERNEL_OP_COUNT), 1 + uint64_t(round % 3),
                                   round % 2 ? KERNEL_FAULT_SHORT : KERNEL_FAULT_FAIL);
                ResultCode saved = host.save(path, 8, 1);
                kernelClearFaults();
                if (host.releases.size() != 1) ++failures;
                if (faulty) continue;
                LoadResult loaded = loadDescribed(path, 1, 256);
                if (saved != RESULT_OK || loaded.result != RESULT_OK ||
                    loadedColours(loaded, picture.width, picture.height, 8) != pictureColours(picture))
                    ++failures;
            }
            if (kernelThreadLiveBlockCount() != blocks || kernelThreadOpenHandleCount() != 0) ++failures;
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
}
