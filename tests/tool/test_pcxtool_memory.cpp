// Pages far larger than the memory a conversion may take: 20000 x 20000
// pixels (400 MB decoded) convert to PNG row by row, and large PBM and PPM
// pictures to PCX, within a stated bound on the peak resident memory of the
// pcxtool process; and a page that goes through a format module (JPEG,
// TIFF) is held once, not once more for crossing into the module or out.
#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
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

// Writes a PNM file of the given header, a row at a time from draw(y, row).
template <typename Draw>
void writePnm(const std::string& path, const std::string& header, size_t rowBytes, int32_t height,
              Draw draw) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(header.data(), 1, header.size(), f);
    std::vector<uint8_t> row(rowBytes);
    for (int32_t y = 0; y < height; ++y) {
        draw(y, row.data());
        std::fwrite(row.data(), 1, row.size(), f);
    }
    ASSERT_EQ(std::fclose(f), 0);
}

bool sameFiles(const std::string& a, const std::string& b) {
    std::FILE* fa = std::fopen(a.c_str(), "rb");
    std::FILE* fb = std::fopen(b.c_str(), "rb");
    bool same = fa != nullptr && fb != nullptr;
    std::vector<char> ba(1 << 20), bb(1 << 20);
    while (same) {
        size_t na = std::fread(ba.data(), 1, ba.size(), fa), nb = std::fread(bb.data(), 1, bb.size(), fb);
        same = na == nb && std::equal(ba.begin(), ba.begin() + long(na), bb.begin());
        if (na == 0) break;
    }
    if (fa != nullptr) std::fclose(fa);
    if (fb != nullptr) std::fclose(fb);
    return same;
}

// A PBM and a PPM of 200 colours (saved with --depth 8, so every pixel is
// looked at for the palette before the first row is saved) convert to PCX within the bound, and back
// to the very files they came from.
TEST(PcxtoolMemory, LargePicturesConvertToPcxWithinTheMemoryBound) {
    testhost::TempDir dir;
    struct Case {
        const char* name;
        int32_t width, height;
    };
    for (const Case& c : {Case{"page.pbm", SIDE, SIDE}, Case{"poster.ppm", 12000, 6000}}) {
        const std::string source = dir.path(c.name), pcx = dir.path("out.pcx");
        const std::string back = dir.path(std::string("back.") + (c.name + std::string(c.name).size() - 3));
        const bool bits = std::string(c.name).find(".pbm") != std::string::npos;
        const std::string size = std::to_string(c.width) + " " + std::to_string(c.height) + "\n";
        if (bits) {
            writePnm(source, "P4\n" + size, size_t(c.width + 7) / 8, c.height, [](int32_t y, uint8_t* row) {
                for (int32_t i = 0; i < (SIDE + 7) / 8; ++i)
                    row[i] = uint8_t(y % 50 < 30 && i % 9 < 6 ? 0x5A + y : 0);
            });
        } else {
            writePnm(source, "P6\n" + size + "255\n", size_t(c.width) * 3, c.height,
                     [&](int32_t y, uint8_t* row) {
                         for (int32_t x = 0; x < c.width; ++x) {
                             const uint32_t color = uint32_t((x / 37 + y / 23) % 200) * 2654435761u;
                             row[3 * x] = uint8_t(color >> 24), row[3 * x + 1] = uint8_t(color >> 16),
                                     row[3 * x + 2] = uint8_t(color >> 8);
                         }
                     });
        }
        std::vector<std::string> args{"convert", source, pcx};
        if (!bits) args.insert(args.end(), {"--depth", "8"});
        toolrunner::RunResult r = toolrunner::pcxtool(args);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_LT(r.maxRssKilobytes, MAX_RSS_KILOBYTES) << "peak resident memory of " << c.name << " -> PCX";
        std::cout << "peak resident memory: " << r.maxRssKilobytes << " KiB for " << c.name << "\n";
        toolrunner::RunResult info = toolrunner::pcxtool({"info", pcx});
        EXPECT_NE(info.out.find(bits ? "1 bit" : "8 bits"), std::string::npos) << info.out;
        toolrunner::RunResult again = toolrunner::pcxtool({"convert", pcx, back});
        ASSERT_EQ(again.exitCode, 0) << again.err;
        EXPECT_TRUE(sameFiles(back, source)) << c.name;
        std::filesystem::remove(source);
        std::filesystem::remove(back);
    }
}

// What each conversion holds at most, in pages of the picture's size (P):
// a page read through the JPEG or TIFF module and written as PCX row by row,
// or read from PCX and written as TIFF, takes P and the libraries; PCX to
// JPEG holds the page read and what the coder lays out, under 2 P. A copy of the page as it crosses into
// or out of the module adds a whole P. The sanitizer builds' allocator keeps
// memory of its own, so there only the conversions are checked.
TEST(PcxtoolMemory, APageThroughAFormatModuleIsHeldOnce) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    constexpr bool checkMemory = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    constexpr bool checkMemory = false;
#else
    constexpr bool checkMemory = true;
#endif
#else
    constexpr bool checkMemory = true;
#endif
    constexpr int32_t width = 4000, height = 3000;
    constexpr long pageKilobytes = long(width) * height * 3 / 1024;
    testhost::TempDir dir;
    const std::string ppm = dir.path("photo.ppm");
    writePnm(ppm, "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n",
             size_t(width) * 3, height, [](int32_t y, uint8_t* row) {
                 for (int32_t x = 0; x < width; ++x)
                     row[3 * x] = uint8_t(x / 16), row[3 * x + 1] = uint8_t(y / 12),
                             row[3 * x + 2] = uint8_t(x ^ y);
             });
    toolrunner::RunResult made = toolrunner::pcxtool({"convert", ppm, dir.path("photo.pcx")});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    struct Case {
        const char* from;
        const char* to;
        long pagesAtMost;  // in halves of P
    };
    for (const Case& c : {Case{"photo.pcx", "photo.jpg", 5}, Case{"photo.pcx", "photo.tif", 3},
                          Case{"photo.jpg", "back.pcx", 3}, Case{"photo.tif", "back2.pcx", 3}}) {
        toolrunner::RunResult r = toolrunner::pcxtool({"convert", dir.path(c.from), dir.path(c.to)});
        ASSERT_EQ(r.exitCode, 0) << c.from << " -> " << c.to << ": " << r.err;
        if (checkMemory) {
            EXPECT_LT(r.maxRssKilobytes, c.pagesAtMost * pageKilobytes / 2)
                << "peak resident memory of " << c.from << " -> " << c.to << ", for a page of "
                << pageKilobytes << " KiB";
        }
        std::cout << "peak resident memory: " << r.maxRssKilobytes << " KiB for " << c.from << " -> " << c.to
                  << "\n";
    }
    toolrunner::RunResult info = toolrunner::pcxtool({"info", dir.path("back2.pcx")});
    EXPECT_NE(info.out.find("4000 × 3000"), std::string::npos) << info.out;
    EXPECT_TRUE(sameFiles(dir.path("back2.pcx"), dir.path("photo.pcx")));
}

}  // namespace
