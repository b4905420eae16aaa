// Loading and saving whole pages through the filter's entry points, beside
// memset and memcpy of the same number of bytes. Throughput counts the bytes
// of the rows delivered to (loading) or taken from (saving) the host.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "BenchPictures.h"

namespace {

using bench::Picture;

// The two poster cases draw the same picture and differ only in how pageFile has it encoded. The
// value of a case is also part of its scratch file names, so two cases must not share one.
enum Case { SCAN_1, SCREEN_8, PHOTO_24, POSTER_4, POSTER_4_PLANES };

// Draws the case's picture on the first call and hands out the kept copy afterwards, so drawing
// stays out of the timed loops. Callers hold the reference for a whole benchmark, which works
// because a std::map does not move its elements when others are added.
const Picture& picture(Case which) {
    static std::map<Case, Picture> pictures;
    auto found = pictures.find(which);
    if (found != pictures.end()) return found->second;
    Picture p;
    switch (which) {
        case SCAN_1: p = bench::scannedPage(); break;
        case SCREEN_8: p = bench::screenshotPage(); break;
        case PHOTO_24: p = bench::photoPage(); break;
        case POSTER_4:
        case POSTER_4_PLANES: p = bench::posterPage(); break;
    }
    return pictures.emplace(which, std::move(p)).first->second;
}

// The rows a load delivers must hold the picture's pixels.
bool samePixels(const Picture& p, const bench::Bytes& rows, int32_t stride) {
    // The pixels' bytes without padding, rounded up: 2480 pixels at 1 bit give 310, 6000 pixels at
    // 4 bits give 3000. A longer stride is accepted and its padding is not compared.
    const size_t pixelBytes = size_t((int64_t(p.width) * p.depth + 7) / 8);
    if (stride < int32_t(pixelBytes) || rows.size() != size_t(stride) * size_t(p.height)) return false;
    for (int32_t y = 0; y < p.height; ++y)
        if (std::memcmp(rows.data() + size_t(y) * size_t(stride), p.row(y), pixelBytes) != 0) return false;
    return true;
}

// Our own encoding of the picture, written once and checked by loading it.
const std::string& pageFile(Case which) {
    // Keyed by case and not by picture, because the two poster cases need separate files from
    // equal pixels.
    static std::map<Case, std::string> files;
    auto found = files.find(which);
    if (found != files.end()) return found->second;
    const Picture& p = picture(which);
    std::string path = bench::scratchPath("load" + std::to_string(int(which)) + ".pcx");
    bench::Bytes encoded = bench::encodePage(p, which == POSTER_4_PLANES);
    bench::writeFile(path, encoded);
    bench::Bytes rows;
    int32_t stride = 0;
    // A wrong decoding would make the timings meaningless, so the whole run ends here, before
    // BM_Load's loop starts.
    if (bench::loadRows(path, 1, &rows, &stride) != RESULT_OK || !samePixels(p, rows, stride)) {
        std::fprintf(stderr, "loading case %d does not give back the picture\n", int(which));
        std::exit(1);
    }
    std::fprintf(stderr, "case %d: %dx%d, %d bits, %zu bytes encoded, %llu bytes of rows\n", int(which),
                 p.width, p.height, p.depth, encoded.size(), (unsigned long long)p.bytes());
    return files.emplace(which, path).first->second;
}

void BM_Load(benchmark::State& state, Case which) {
    // Making and checking the file happens here, outside the loop, so the first benchmark to need
    // it does not time it.
    const std::string& path = pageFile(which);
    const uint32_t readBuffer = uint32_t(state.range(0));
    uint64_t rowBytes = 0;
    for (auto _ : state) {
        if (bench::loadPage(path, 1, readBuffer, &rowBytes) != RESULT_OK) state.SkipWithError("load failed");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(rowBytes));
}

void BM_Save(benchmark::State& state, Case which) {
    const Picture& p = picture(which);
    const std::string path = bench::scratchPath("save" + std::to_string(int(which)) + ".pcx");
    // One save and one load before the loop show that the output is right; returning early leaves
    // the benchmark without timed iterations.
    if (bench::savePage(path, p) != RESULT_OK) {
        state.SkipWithError("save failed");
        return;
    }
    bench::Bytes rows;
    int32_t stride = 0;
    if (bench::loadRows(path, 1, &rows, &stride) != RESULT_OK || !samePixels(p, rows, stride)) {
        state.SkipWithError("the saved page does not load back as the picture");
        return;
    }
    for (auto _ : state) {
        if (bench::savePage(path, p) != RESULT_OK) state.SkipWithError("save failed");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(p.bytes()));
}

// The machine's limits over the same number of bytes, into a buffer of that size.
void BM_Memset(benchmark::State& state, Case which) {
    const uint64_t bytes = picture(which).bytes();
    // Filling with 1 touches the memory before timing, so the loop does not pay for the system's
    // first handing out of its pages.
    std::vector<uint8_t> target(bytes, 1);
    int value = 0;
    for (auto _ : state) {
        // The fill byte changes with each pass, and the two calls below keep the compiler from
        // dropping writes that nobody reads.
        std::memset(target.data(), value++ & 0xFF, bytes);
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}

void BM_Memcpy(benchmark::State& state, Case which) {
    const Picture& p = picture(which);
    std::vector<uint8_t> target(p.bytes());
    for (auto _ : state) {
        std::memcpy(target.data(), p.pixels.data(), p.bytes());
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(p.bytes()));
}

const struct {
    const char* name;
    Case which;
} CASES[] = {{"scan1_2480x3508", SCAN_1},
             {"screen8_6000x4000", SCREEN_8},
             {"photo24_6000x4000", PHOTO_24},
             {"poster4_6000x4000", POSTER_4},
             {"poster4planes_6000x4000", POSTER_4_PLANES}};

int registerAll() {
    for (const auto& c : CASES) {
        std::string name = c.name;
        benchmark::RegisterBenchmark(("load/" + name).c_str(), BM_Load, c.which)
            ->Arg(1 << 16)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        // BM_Save passes savePage only the picture, so POSTER_4_PLANES would repeat the POSTER_4
        // measurement.
        if (c.which != POSTER_4_PLANES)
            benchmark::RegisterBenchmark(("save/" + name).c_str(), BM_Save, c.which)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
        benchmark::RegisterBenchmark(("memset/" + name).c_str(), BM_Memset, c.which)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("memcpy/" + name).c_str(), BM_Memcpy, c.which)
            ->Unit(benchmark::kMillisecond);
    }
    // How the host's read buffer size weighs, on the page with the most data.
    for (int64_t size : {4096, 32768, 262144, 1 << 20, 4 << 20})
        benchmark::RegisterBenchmark("load_buffer/photo24_6000x4000", BM_Load, PHOTO_24)
            ->Arg(size)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    return 0;
}

// The int result exists only so that registering can run as an initializer, before main starts the
// benchmarks.
const int registered = registerAll();

}  // namespace

BENCHMARK_MAIN();
