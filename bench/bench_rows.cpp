// Row conversions of a 6000-pixel row, in megabytes of output per second:
// the filter's merge of four 1-bit planes into 4-bit pixels, and the host's
// indices-to-colours step at 1, 4 and 8 bits that every PPM or PNG of a
// palette page goes through.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "Picture.h"
#include "PlaneMerge.h"

namespace {

constexpr int32_t WIDTH = 6000;

std::vector<uint8_t> randomBytes(size_t count) {
    std::mt19937 random(5);
    std::vector<uint8_t> bytes(count);
    for (auto& b : bytes) b = uint8_t(random());
    return bytes;
}

void BM_MergeFourPlanes(benchmark::State& state) {
    const int32_t bytesPerLine = WIDTH / 8;
    const std::vector<uint8_t> planes = randomBytes(size_t(bytesPerLine) * 4);
    std::vector<uint8_t> merged(size_t(WIDTH) / 2);
    for (auto _ : state) {
        pcxMergePlanes(planes.data(), bytesPerLine, bytesPerLine, 4, merged.data());
        benchmark::DoNotOptimize(merged.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(merged.size()));
}

void BM_RowToRgb(benchmark::State& state) {
    const int32_t bits = int32_t(state.range(0));
    std::vector<pcxhost::Rgb> palette;
    for (int i = 0; i < (1 << bits); ++i)
        palette.push_back(pcxhost::Rgb{uint8_t(i), uint8_t(i * 7), uint8_t(i * 13)});
    const pcxhost::RowLayout layout{WIDTH, bits, palette};
    const std::vector<uint8_t> row = randomBytes(layout.packedBytes());
    std::vector<uint8_t> rgb(size_t(WIDTH) * 3);
    for (auto _ : state) {
        pcxhost::rowToRgb(layout, row.data(), rgb.data());
        benchmark::DoNotOptimize(rgb.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(rgb.size()));
}

BENCHMARK(BM_MergeFourPlanes);
BENCHMARK(BM_RowToRgb)->Arg(1)->Arg(4)->Arg(8);

}  // namespace

BENCHMARK_MAIN();
