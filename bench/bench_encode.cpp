// The run-length encoder on its own, in bytes of plane lines per second:
// the three planes of the photograph (short runs, many single bytes), the
// lines of the scanned page (long runs of white), and the worst case of
// bytes that each need a count byte.
#include <benchmark/benchmark.h>

#include <vector>

#include "BenchPictures.h"
#include "Encoder.h"

namespace {

// The picture's plane lines one after another, each lineLength bytes.
struct Lines {
    int32_t lineLength = 0;
    std::vector<uint8_t> bytes;
};

Lines photoPlanes() {
    const bench::Picture p = bench::photoPage();
    Lines lines;
    lines.lineLength = (p.width + 1) & ~1;
    lines.bytes.assign(size_t(lines.lineLength) * 3 * size_t(p.height), 0);
    for (int32_t y = 0; y < p.height; ++y)
        for (int32_t plane = 0; plane < 3; ++plane) {
            uint8_t* line = lines.bytes.data() + (size_t(y) * 3 + size_t(plane)) * size_t(lines.lineLength);
            for (int32_t x = 0; x < p.width; ++x) line[x] = p.row(y)[3 * x + plane];
        }
    return lines;
}

Lines scanLines() {
    const bench::Picture p = bench::scannedPage();
    Lines lines;
    lines.lineLength = (p.width + 15) / 16 * 2;
    lines.bytes.assign(size_t(lines.lineLength) * size_t(p.height), 0);
    for (int32_t y = 0; y < p.height; ++y)
        for (int32_t x = 0; x < (p.width + 7) / 8; ++x)
            lines.bytes[size_t(y) * size_t(lines.lineLength) + size_t(x)] = p.row(y)[x];
    return lines;
}

Lines highSingles() {
    Lines lines;
    lines.lineLength = 6000;
    lines.bytes.resize(size_t(lines.lineLength) * 1000);
    for (size_t i = 0; i < lines.bytes.size(); ++i) lines.bytes[i] = uint8_t(0xC0 + i % 2);
    return lines;
}

void BM_EncodeLines(benchmark::State& state, Lines (*make)(), PcxEncoderPath path) {
    const Lines lines = make();
    std::vector<uint8_t> encoded(size_t(2 * lines.lineLength + 2));
    const size_t count = lines.bytes.size() / size_t(lines.lineLength);
    uint64_t written = 0;
    for (auto _ : state) {
        for (size_t k = 0; k < count; ++k)
            written += pcxEncodeLineUpTo(path, lines.bytes.data() + k * size_t(lines.lineLength),
                                         encoded.data(), lines.lineLength);
        benchmark::DoNotOptimize(encoded.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(lines.bytes.size()));
    state.counters["ratio"] =
        double(written) / double(lines.bytes.size()) / double(state.iterations() ? state.iterations() : 1);
}

// Each page by the fastest path the processor has, and by the SSSE3 and byte-at-a-time paths.
BENCHMARK_CAPTURE(BM_EncodeLines, photo24_6000x4000, photoPlanes, PcxEncoderPath::Avx2)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EncodeLines, photo24_6000x4000_ssse3, photoPlanes, PcxEncoderPath::Ssse3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EncodeLines, photo24_6000x4000_bytes, photoPlanes, PcxEncoderPath::Bytes)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EncodeLines, scan1_2480x3508, scanLines, PcxEncoderPath::Avx2)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EncodeLines, scan1_2480x3508_ssse3, scanLines, PcxEncoderPath::Ssse3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EncodeLines, high_singles, highSingles, PcxEncoderPath::Avx2)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EncodeLines, high_singles_ssse3, highSingles, PcxEncoderPath::Ssse3)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
