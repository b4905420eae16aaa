// Decode throughput in megabytes of decoded plane lines per second, for a
// large 24-bit page (photo-like, mostly plain bytes) and a large 1-bit page
// (a scanned text page, mostly long runs): the product's decoder beside the
// byte-at-a-time baseline, and whole loads through fltLoad. PCX files named
// on the command line after the benchmark options (bench/peers.sh's corpus,
// say) are decoded too, one benchmark each.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "Decoder.h"
#include "Harness.h"
#include "PcxFormat.h"
#include "ReferenceDecoder.h"
#include "kernel.h"
#include "pcxflt.h"

namespace {

using Bytes = std::vector<uint8_t>;

// bytesPerLine counts one plane of one row, while bitsPerPixel is the total over all planes.
struct Page {
    std::string path;
    int32_t width, height, bytesPerLine, planes, bitsPerPixel;
};

// pixelByte is called for each byte of a plane line, not each pixel, so at 1 bit its x counts
// groups of eight pixels.
Page writePage(const char* name, int32_t width, int32_t height, uint8_t bitsPerPlane, uint8_t planes,
               uint8_t (*pixelByte)(std::mt19937&, int32_t x, int32_t y, int32_t plane)) {
    Page page{
        std::string("/tmp/pcx-bench-") + name + ".pcx", width, height, 0, planes, bitsPerPlane * planes};
    page.bytesPerLine = harness::pcxLineBytes(width, bitsPerPlane);
    PcxHeader header;
    std::memset(&header, 0, sizeof header);
    header.manufacturer = PCX_MANUFACTURER;
    header.version = 5;
    header.encoding = 1;
    header.bitsPerPlane = bitsPerPlane;
    header.xMax = int16_t(width - 1);
    header.yMax = int16_t(height - 1);
    header.planes = planes;
    header.bytesPerLine = int16_t(page.bytesPerLine);
    header.paletteInfo = 1;
    // The struct's bytes go into the file as they lie in memory, so PcxHeader must have the file's
    // exact layout.
    Bytes file(reinterpret_cast<uint8_t*>(&header), reinterpret_cast<uint8_t*>(&header) + sizeof header);
    // A fixed seed, and a generator whose output the C++ standard defines, give the same file on
    // each run.
    std::mt19937 random(7);
    Bytes line(size_t(page.bytesPerLine));
    for (int32_t y = 0; y < height; ++y)
        for (int32_t k = 0; k < planes; ++k) {
            for (int32_t x = 0; x < page.bytesPerLine; ++x) line[size_t(x)] = pixelByte(random, x, y, k);
            harness::encodeRuns(line.data(), line.size(),
                                file);  // runs within one line, as PCX writers encode
        }
    std::ofstream(page.path, std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
    return page;
}

// A smooth photo-like picture with noise: few runs, many bytes above 0xC0.
uint8_t photoByte(std::mt19937& random, int32_t x, int32_t y, int32_t plane) {
    // The noise of -4 to 4 takes the value to between -4 and 259, hence the clamp. Without noise,
    // x / 3 would make three neighbouring bytes equal and create short runs.
    int value = (x / 3 + y / 2 + plane * 60) % 256 + int(random() % 9) - 4;
    return uint8_t(value < 0 ? 0 : value > 255 ? 255 : value);
}

// Mostly white (0xFF) with short stretches of "ink" in text-like bands.
uint8_t scanByte(std::mt19937& random, int32_t x, int32_t y, int32_t) {
    // Bands of 40 rows alternate between text and white. Across, x counts bytes, so four blocks of
    // 120 bytes (960 pixels each) carry text and the fifth is a gap.
    bool textBand = (y / 40) % 2 == 0 && (x / 120) % 5 != 4;
    // Inside a band one byte in four is random ink. Outside, the test stops before drawing a
    // number, so changing the bands also changes the ink that follows.
    if (!textBand || random() % 4 != 0) return 0xFF;
    return uint8_t(random());
}

const Page& photoPage() {
    // Made on first use, so a benchmark that is filtered out costs no time here. The callers fetch
    // the page before their timed loop starts.
    static const Page page = writePage("photo24", 2400, 1600, 8, 3, photoByte);
    return page;
}

const Page& scanPage() {
    static const Page page = writePage("scan1", 4960, 7016, 1, 1, scanByte);  // A4 at 600 dpi
    return page;
}

// Shared by the line decoders and the whole loads, so that their rates are measured with the same
// buffer size.
constexpr uint32_t READ_BUFFER = 32768;

// The decoder is a template argument, so both decoders run in the same loop without a call through
// a run-time pointer. Opening, seeking and closing the file are inside the timing.
template <int32_t (*DECODE)(uint8_t*, KernelHandle, int32_t, PcxDecoderState*)>
void decodePage(benchmark::State& state, const Page& page) {
    Bytes readBuffer(READ_BUFFER), line(size_t(page.bytesPerLine));
    for (auto _ : state) {
        KernelHandle handle = kernelOpen(page.path.c_str(), KERNEL_MODE_READ, KERNEL_PERMISSION_READ);
        // Decoding starts straight after the header. Each pass opens the file again and resets the
        // decoder, so nothing buffered is carried over.
        kernelSeek(handle, PCX_HEADER_SIZE, KERNEL_SEEK_SET);
        PcxDecoderState decoder;
        pcxStartDecoder(&decoder, readBuffer.data(), READ_BUFFER);
        int64_t produced = 0;
        for (int32_t y = 0; y < page.height; ++y)
            for (int32_t k = 0; k < page.planes; ++k)
                produced += DECODE(line.data(), handle, page.bytesPerLine, &decoder);
        kernelClose(handle);
        benchmark::DoNotOptimize(produced);
        // Each call should yield a full line. A decoder that stops early would otherwise look
        // fast, so a wrong total is reported as an error.
        if (produced != int64_t(page.height) * page.planes * page.bytesPerLine)
            state.SkipWithError("short decode");
    }
    // The rate counts decoded bytes, not file bytes. Starting the product with a 64-bit value
    // keeps the rest from overflowing 32 bits.
    state.SetBytesProcessed(int64_t(state.iterations()) * page.height * page.planes * page.bytesPerLine);
}

ResultCode countRow(uint64_t context, BitmapDescriptor*, uint8_t* row, uint32_t, int32_t, int32_t, uint64_t) {
    *reinterpret_cast<uint64_t*>(context) += row[0];
    return RESULT_OK;
}

// The request, bitmap and running sum are set up once and reused by each pass, so the loop times
// fltLoad alone.
void loadPage(benchmark::State& state, const Page& page) {
    BitmapDescriptor bitmap{};
    bitmap.width = page.width;
    bitmap.height = page.height;
    bitmap.bitsPerPixel = page.bitsPerPixel;
    bitmap.bytesPerLine = harness::hostStride(page.width, page.bitsPerPixel);
    FileOptions options{};
    uint64_t sum = 0;
    LoadRequest request{};
    request.fileName = page.path.c_str();
    request.bitmap = &bitmap;
    request.rowCallback = countRow;
    request.hostLoadContext = reinterpret_cast<uint64_t>(&sum);
    request.readBufferSize = READ_BUFFER;
    request.options = &options;
    for (auto _ : state) {
        if (fltLoad(&request) != RESULT_OK) state.SkipWithError("load failed");
        benchmark::DoNotOptimize(sum);
    }
    // Counts plane line bytes as decodePage does, not bitmap rows, so the two rates can be set
    // side by side.
    state.SetBytesProcessed(int64_t(state.iterations()) * page.height * page.planes * page.bytesPerLine);
}

void BM_Decode24Bit_Bulk(benchmark::State& s) { decodePage<pcxDecodeLine>(s, photoPage()); }
void BM_Decode24Bit_ByteAtATime(benchmark::State& s) { decodePage<reference::decodeLine>(s, photoPage()); }
void BM_Decode1Bit_Bulk(benchmark::State& s) { decodePage<pcxDecodeLine>(s, scanPage()); }
void BM_Decode1Bit_ByteAtATime(benchmark::State& s) { decodePage<reference::decodeLine>(s, scanPage()); }
void BM_Load24Bit(benchmark::State& s) { loadPage(s, photoPage()); }
void BM_Load1Bit(benchmark::State& s) { loadPage(s, scanPage()); }

// The page of a PCX file given by name, from its header.
bool readPage(const char* path, Page* page) {
    std::ifstream file(path, std::ios::binary);
    uint8_t h[PCX_HEADER_SIZE];
    if (!file.read(reinterpret_cast<char*>(h), sizeof h) || h[0] != PCX_MANUFACTURER) return false;
    // Joins two bytes, low one first, into a value from 0 to 65535: AF 09 becomes 2479.
    const auto word = [&](int at) { return int32_t(h[at] | h[at + 1] << 8); };
    page->path = path;
    // The bounds are inclusive, hence the added 1: columns 0 to 2479 make 2480. Bounds in the
    // wrong order give zero or less and are refused below.
    page->width = word(8) - word(4) + 1;
    page->height = word(10) - word(6) + 1;
    page->bytesPerLine = word(66);
    page->planes = h[65];
    page->bitsPerPixel = h[3] * h[65];
    return page->width > 0 && page->height > 0 && page->bytesPerLine > 0;
}

}  // namespace

BENCHMARK(BM_Decode24Bit_Bulk)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decode24Bit_ByteAtATime)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decode1Bit_Bulk)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decode1Bit_ByteAtATime)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Load24Bit)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Load1Bit)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    // Must come first: it takes the benchmark options out of argv and lowers argc, so what is left
    // can be read as file names.
    benchmark::Initialize(&argc, argv);
    std::vector<Page> files;
    for (int i = 1; i < argc; ++i) {
        Page page;
        if (!readPage(argv[i], &page)) {
            std::fprintf(stderr, "%s: not a PCX file\n", argv[i]);
            // One unreadable file ends the program before any benchmark has run.
            return 2;
        }
        files.push_back(page);
    }
    for (const Page& page : files) {
        // Without a slash find_last_of returns npos, and npos + 1 wraps to 0, so the whole path
        // becomes the name.
        const std::string name = page.path.substr(page.path.find_last_of('/') + 1);
        // The function runs later, from RunSpecifiedBenchmarks, so it keeps its own copy of the
        // page instead of a reference to the loop variable.
        benchmark::RegisterBenchmark(("BM_DecodeFile/" + name).c_str(), [page](benchmark::State& s) {
            decodePage<pcxDecodeLine>(s, page);
        })->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("BM_LoadFile/" + name).c_str(), [page](benchmark::State& s) {
            loadPage(s, page);
        })->Unit(benchmark::kMillisecond);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
