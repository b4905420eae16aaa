// A page far larger than the memory a conversion may take: 20000 x 20000
// pixels (400 MB decoded) convert to PNG row by row, within a stated bound on
// the peak resident memory of the pcxtool process.
#include <gtest/gtest.h>
#include <png.h>

#include <cstdio>
#include <iostream>
#include <memory>

#include "TestHost.h"
#include "ToolRunner.h"

namespace {

constexpr int32_t SIDE = 20000;
// The bound: a fraction of the page's 400 MB; a whole-page buffer breaks it.
constexpr long MAX_RSS_KILOBYTES = 64 * 1024;

uint8_t expectedValue(int32_t x, int32_t y) { return uint8_t(y / 97 + x / 61); }

// An 8-bit page whose value changes every 61 pixels and every 97 rows, with a
// grey 256-colour trailer.
void writeBigPage(const std::string& path) {
    testhost::HeaderFields fields;
    fields.bitsPerPlane = 8;
    fields.xMax = SIDE - 1;
    fields.yMax = SIDE - 1;
    fields.bytesPerLine = SIDE;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    testhost::Bytes header = testhost::makeHeader(fields);
    std::fwrite(header.data(), 1, header.size(), f);
    testhost::Bytes pixels(SIDE), line;
    for (int32_t y = 0; y < SIDE; ++y) {
        for (int32_t x = 0; x < SIDE; ++x) pixels[size_t(x)] = expectedValue(x, y);
        line.clear();
        harness::encodeRuns(pixels.data(), pixels.size(), line);
        std::fwrite(line.data(), 1, line.size(), f);
    }
    std::fputc(12, f);
    for (int i = 0; i < 256; ++i)
        for (int k = 0; k < 3; ++k) std::fputc(i, f);
    ASSERT_EQ(std::fclose(f), 0);
}

// Reads the PNG row by row and counts the pixels that differ from the page.
uint64_t wrongPixels(const std::string& path, png_uint_32& width, png_uint_32& height) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return ~uint64_t(0);
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // Nothing on this frame changes after setjmp but what the heap holds.
    auto row = std::make_unique<std::vector<uint8_t>>();
    auto wrong = std::make_unique<uint64_t>(0);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        std::fclose(f);
        return ~uint64_t(0);
    }
    png_init_io(png, f);
    png_read_info(png, info);
    width = png_get_image_width(png, info);
    height = png_get_image_height(png, info);
    if (png_get_color_type(png, info) != PNG_COLOR_TYPE_GRAY || png_get_bit_depth(png, info) != 8)
        longjmp(png_jmpbuf(png), 1);
    row->resize(png_get_rowbytes(png, info));
    for (png_uint_32 y = 0; y < height; ++y) {
        png_read_row(png, row->data(), nullptr);
        for (png_uint_32 x = 0; x < width; ++x) *wrong += (*row)[x] != expectedValue(int32_t(x), int32_t(y));
    }
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(f);
    return *wrong;
}

TEST(PcxtoolMemory, AHugePageConvertsToPngWithinTheMemoryBound) {
    testhost::TempDir dir;
    const std::string pcx = dir.path("big.pcx"), png = dir.path("big.png");
    writeBigPage(pcx);
    toolrunner::RunResult r = toolrunner::pcxtool({"convert", pcx, png});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_LT(r.maxRssKilobytes, MAX_RSS_KILOBYTES) << "peak resident memory of the conversion";
    RecordProperty("peak_rss_kilobytes", std::to_string(r.maxRssKilobytes));
    std::cout << "peak resident memory: " << r.maxRssKilobytes << " KiB for a page of "
              << SIDE * SIDE / 1000000 << " MB\n";
    png_uint_32 width = 0, height = 0;
    EXPECT_EQ(wrongPixels(png, width, height), 0u);
    EXPECT_EQ(width, png_uint_32(SIDE));
    EXPECT_EQ(height, png_uint_32(SIDE));
}

}  // namespace
