// Editing and reading multi-page DCX files of scanned 1-bit pages: inserting
// a page before page 1, replacing page 100, deleting page 100 and loading
// the last page, on files of 50, 200 and 800 pages. The edits touch the
// directory and the file's end only, so their cost should not grow with the
// file; before each edit the file is put back as it was (outside the timing)
// by rewriting its directory and cutting it to its old length.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "BenchPictures.h"
#include "PcxFormat.h"

namespace {

constexpr int DISTINCT_PAGES = 8;

const bench::Picture& scanned(int i) {
    static std::map<int, bench::Picture> pages;
    auto found = pages.find(i);
    if (found != pages.end()) return found->second;
    return pages.emplace(i, bench::scannedPage(2480, 3508, 100 + uint32_t(i))).first->second;
}

const bench::Bytes& encodedScan(int i) {
    static std::map<int, bench::Bytes> pages;
    auto found = pages.find(i);
    if (found != pages.end()) return found->second;
    return pages.emplace(i, bench::encodePage(scanned(i))).first->second;
}

struct DcxFile {
    std::string path;
    bench::Bytes directory;  // the first DCX_DIRECTORY_SIZE bytes as made
    uint64_t size = 0;
};

void put32(bench::Bytes& b, size_t at, uint32_t v) {
    for (int k = 0; k < 4; ++k) b[at + k] = uint8_t(v >> (8 * k));
}

// A DCX file of our own making: the full directory area, then the pages.
const DcxFile& dcxFile(int pages) {
    static std::map<int, DcxFile> files;
    auto found = files.find(pages);
    if (found != files.end()) return found->second;
    DcxFile file;
    file.path = bench::scratchPath("pages" + std::to_string(pages) + ".dcx");
    file.directory.assign(DCX_DIRECTORY_SIZE, 0);
    put32(file.directory, 0, DCX_MAGIC);
    FILE* out = std::fopen(file.path.c_str(), "wb");
    if (out == nullptr) std::abort();
    std::fwrite(file.directory.data(), 1, file.directory.size(), out);
    uint64_t offset = DCX_DIRECTORY_SIZE;
    for (int i = 0; i < pages; ++i) {
        const bench::Bytes& page = encodedScan(i % DISTINCT_PAGES);
        put32(file.directory, 4 + 4 * size_t(i), uint32_t(offset));
        std::fwrite(page.data(), 1, page.size(), out);
        offset += page.size();
    }
    std::fseek(out, 0, SEEK_SET);
    std::fwrite(file.directory.data(), 1, file.directory.size(), out);
    std::fclose(out);
    file.size = offset;
    std::fprintf(stderr, "%d-page DCX file: %.1f MB\n", pages, double(offset) / 1e6);
    return files.emplace(pages, std::move(file)).first->second;
}

void restore(const DcxFile& file) {
    FILE* f = std::fopen(file.path.c_str(), "r+b");
    if (f == nullptr) std::abort();
    std::fwrite(file.directory.data(), 1, file.directory.size(), f);
    std::fflush(f);
    if (::ftruncate(::fileno(f), off_t(file.size)) != 0) std::abort();
    std::fclose(f);
}

void BM_InsertBeforeFirst(benchmark::State& state) {
    const DcxFile& file = dcxFile(int(state.range(0)));
    const bench::Picture& page = scanned(DISTINCT_PAGES - 1);
    for (auto _ : state) {
        state.PauseTiming();
        restore(file);
        state.ResumeTiming();
        if (bench::savePage(file.path, page, 1, PAGE_MODE_INSERT) != RESULT_OK)
            state.SkipWithError("insert failed");
    }
}

void BM_ReplacePage100(benchmark::State& state) {
    const DcxFile& file = dcxFile(int(state.range(0)));
    const bench::Picture& page = scanned(DISTINCT_PAGES - 1);
    for (auto _ : state) {
        state.PauseTiming();
        restore(file);
        state.ResumeTiming();
        if (bench::savePage(file.path, page, 100 < state.range(0) ? 100 : 1, PAGE_MODE_REPLACE) != RESULT_OK)
            state.SkipWithError("replace failed");
    }
}

void BM_DeletePage100(benchmark::State& state) {
    const DcxFile& file = dcxFile(int(state.range(0)));
    for (auto _ : state) {
        state.PauseTiming();
        restore(file);
        state.ResumeTiming();
        DeletePageRequest request{};
        request.fileName = file.path.c_str();
        request.pageNumber = 100 < state.range(0) ? 100 : 1;
        if (fltDeletePage(&request) != RESULT_OK) state.SkipWithError("delete failed");
    }
}

void BM_LoadLastPage(benchmark::State& state) {
    const DcxFile& file = dcxFile(int(state.range(0)));
    restore(file);
    uint64_t rowBytes = 0;
    for (auto _ : state) {
        if (bench::loadPage(file.path, int32_t(state.range(0)), 1 << 16, &rowBytes) != RESULT_OK)
            state.SkipWithError("load failed");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(rowBytes));
}

// The edits' share that is the directory alone: deleting and inserting the
// same small page, with no picture to encode.
void BM_DeleteAndReinsertSmallPage(benchmark::State& state) {
    const DcxFile& file = dcxFile(int(state.range(0)));
    bench::Picture tiny = bench::scannedPage(16, 16, 7);
    for (auto _ : state) {
        state.PauseTiming();
        restore(file);
        state.ResumeTiming();
        DeletePageRequest request{};
        request.fileName = file.path.c_str();
        request.pageNumber = 1;
        if (fltDeletePage(&request) != RESULT_OK ||
            bench::savePage(file.path, tiny, 1, PAGE_MODE_INSERT) != RESULT_OK)
            state.SkipWithError("edit failed");
    }
}

BENCHMARK(BM_InsertBeforeFirst)
    ->Arg(50)
    ->Arg(200)
    ->Arg(800)
    ->Iterations(100)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ReplacePage100)
    ->Arg(50)
    ->Arg(200)
    ->Arg(800)
    ->Iterations(100)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_DeletePage100)
    ->Arg(50)
    ->Arg(200)
    ->Arg(800)
    ->Iterations(500)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_DeleteAndReinsertSmallPage)
    ->Arg(50)
    ->Arg(200)
    ->Arg(800)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_LoadLastPage)->Arg(50)->Arg(200)->Arg(800)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
