// The picture library's formats beside PNG and PNM: what each writer makes
// reads back through its reader with the same pixels (JPEG and lossy WebP
// within a PSNR bound) and the same resolution, multi-page files keep their
// pages, formats are told by content, and damaged files of every format give
// a PictureError, never a crash.
#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include <cmath>
#include <cstring>
#include <random>

#include "ImageFiles.h"
#include "PageFiles.h"
#include "PictureColours.h"
#include "PictureError.h"
#include "TestHost.h"

namespace {

using pcxhost::FileFormat;
using pcxhost::Picture;
using pcxhost::PixelKind;
using pcxhost::Rgb;

// Pictures of every kind the formats must keep: a fax-like black-and-white
// page, 16 and 200 palette colours, grey levels and colour gradients.
Picture drawn(const std::string& kind, int32_t width = 61, int32_t height = 37) {
    Picture p;
    p.width = width;
    p.height = height;
    p.xDpi = 204;
    p.yDpi = 196;
    if (kind == "bilevel") {
        p.kind = PixelKind::Grey;
        p.sourceDepth = 1;
    } else if (kind == "16 colours" || kind == "200 colours") {
        p.kind = PixelKind::Indexed;
        const int n = kind == "16 colours" ? 16 : 200;
        for (int i = 0; i < n; ++i)
            p.palette.push_back(Rgb{uint8_t(i * 37), uint8_t(255 - i), uint8_t(i * 11)});
        p.sourceDepth = n == 16 ? 4 : 8;
    } else if (kind == "grey") {
        p.kind = PixelKind::Grey;
        p.sourceDepth = 8;
    } else {
        p.kind = PixelKind::Rgb;
    }
    p.allocate();
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x) {
            uint8_t* px = p.row(y) + size_t(x) * size_t(p.bytesPerPixel());
            if (kind == "bilevel") {
                *px = ((x / 3 + y / 5) % 3 == 0 || x == y) ? 0 : 255;
            } else if (p.kind == PixelKind::Indexed) {
                *px = uint8_t((x * 7 + y * 3) % p.palette.size());
            } else if (kind == "grey") {
                *px = uint8_t((x + y) * 255 / (width + height - 2));
            } else {
                px[0] = uint8_t(x * 255 / (width - 1)), px[1] = uint8_t(y * 255 / (height - 1));
                px[2] = uint8_t((x + height - 1 - y) * 255 / (width + height - 2));
            }
        }
    return p;
}

using testhost::colorsOf;

double psnr(const Picture& a, const Picture& b) {
    const std::vector<Rgb> ca = colorsOf(a), cb = colorsOf(b);
    double sum = 0;
    for (size_t i = 0; i < ca.size(); ++i) {
        const double dr = ca[i].r - cb[i].r, dg = ca[i].g - cb[i].g, db = ca[i].b - cb[i].b;
        sum += dr * dr + dg * dg + db * db;
    }
    if (sum == 0) return 99;
    return 10 * std::log10(255.0 * 255.0 / (sum / (3.0 * double(ca.size()))));
}

void write(const std::string& file, FileFormat format, const std::vector<Picture>& pages,
           int32_t quality = 0) {
    pcxhost::WriteOptions options;
    options.quality = quality;
    std::unique_ptr<pcxhost::PageWriter> writer = pcxhost::openPageWriter(file, format, options);
    for (const Picture& page : pages) writer->add(page);
    writer->finish();
}

struct Format {
    FileFormat format;
    const char* extension;
    bool keepsResolution;
    std::vector<std::string> lossless;  // the kinds of picture it keeps exactly
};

const Format FORMATS[] = {
    {FileFormat::Tiff, "tiff", true, {"bilevel", "16 colours", "200 colours", "grey", "colour"}},
    {FileFormat::Bmp, "bmp", true, {"bilevel", "16 colours", "200 colours", "grey", "colour"}},
    {FileFormat::Gif, "gif", false, {"bilevel", "16 colours", "200 colours", "grey"}},
    {FileFormat::Webp, "webp", false, {"bilevel", "16 colours", "200 colours", "grey", "colour"}},
    {FileFormat::Pdf, "pdf", true, {"bilevel", "16 colours", "200 colours", "grey", "colour"}},
    {FileFormat::Png, "png", true, {"bilevel", "16 colours", "200 colours", "grey", "colour"}},
};

TEST(PictureFormats, WhatIsWrittenReadsBackPixelForPixel) {
    testhost::TempDir dir;
    for (const Format& f : FORMATS) {
        if (!pcxhost::canWrite(f.format)) continue;  // not in this build
        for (const std::string& kind : f.lossless) {
            const std::string file = dir.path(kind + "." + f.extension);
            const Picture page = drawn(kind);
            write(file, f.format, {page});
            std::unique_ptr<pcxhost::PageReader> reader = pcxhost::openPageReader(file, 1 << 24);
            ASSERT_EQ(reader->format(), f.format) << file;
            ASSERT_EQ(reader->pageCount(), 1) << file;
            const Picture back = reader->read(1);
            ASSERT_EQ(back.width, page.width) << file;
            ASSERT_EQ(back.height, page.height) << file;
            EXPECT_EQ(colorsOf(back), colorsOf(page)) << file;
            if (f.keepsResolution) {
                EXPECT_EQ(back.xDpi, 204) << file;
                EXPECT_EQ(back.yDpi, 196) << file;
            }
            const pcxhost::PageFacts facts = reader->describe(1);
            EXPECT_EQ(facts.width, page.width) << file;
            // Black and white is stored at 1 bit wherever the format has it.
            if (kind == "bilevel" && f.format != FileFormat::Webp && f.format != FileFormat::Png) {
                EXPECT_EQ(facts.bitsPerPixel, 1) << file;
            }
        }
    }
}

TEST(PictureFormats, LossyFormatsStayWithinAPsnrBound) {
    if (!pcxhost::canWrite(FileFormat::Jpeg)) GTEST_SKIP() << "no JPEG in this build";
    testhost::TempDir dir;
    struct Case {
        FileFormat format;
        const char* extension;
        int32_t quality;
        double bound;
    } cases[] = {{FileFormat::Jpeg, "jpg", 95, 38},
                 {FileFormat::Jpeg, "jpg", 50, 28},
                 {FileFormat::Webp, "webp", 90, 34}};
    for (const Case& c : cases)
        for (const char* kind : {"grey", "colour"}) {
            const std::string file =
                dir.path(std::string(kind) + std::to_string(c.quality) + "." + c.extension);
            const Picture page = drawn(kind, 160, 120);
            write(file, c.format, {page}, c.quality);
            const Picture back = pcxhost::openPageReader(file, 1 << 24)->read(1);
            EXPECT_GT(psnr(page, back), c.bound) << file;
            EXPECT_LT(psnr(page, back), 99) << file << " is lossy, not exact";
            if (c.format == FileFormat::Jpeg) {
                EXPECT_EQ(back.xDpi, 204);
                EXPECT_EQ(back.kind, std::string(kind) == "grey" ? PixelKind::Grey : PixelKind::Rgb);
            }
        }
}

TEST(PictureFormats, MultiPageFilesKeepEveryPageInOrder) {
    testhost::TempDir dir;
    std::vector<Picture> pages = {drawn("bilevel"), drawn("16 colours", 40, 30), drawn("grey"),
                                  drawn("bilevel")};
    pages[3].xDpi = 300, pages[3].yDpi = 300;
    for (FileFormat format : {FileFormat::Tiff, FileFormat::Pdf, FileFormat::Gif}) {
        if (!pcxhost::canWrite(format)) continue;
        const std::string file = dir.path("pages." + pcxhost::formatName(format));
        write(file, format, pages);
        std::unique_ptr<pcxhost::PageReader> reader = pcxhost::openPageReader(file, 1 << 24);
        ASSERT_EQ(reader->pageCount(), 4) << file;
        for (int32_t i = 0; i < 4; ++i) {
            const Picture back = reader->read(i + 1);
            if (format == FileFormat::Gif) {
                // One logical screen: a smaller frame shows on white.
                ASSERT_GE(back.width, pages[size_t(i)].width);
                for (int32_t y = 0; y < pages[size_t(i)].height; ++y)
                    for (int32_t x = 0; x < pages[size_t(i)].width; ++x)
                        ASSERT_EQ(back.colorAt(x, y), pages[size_t(i)].colorAt(x, y))
                            << file << " page " << i + 1;
                continue;
            }
            EXPECT_EQ(colorsOf(back), colorsOf(pages[size_t(i)])) << file << " page " << i + 1;
            EXPECT_EQ(back.xDpi, pages[size_t(i)].xDpi) << file << " page " << i + 1;
            EXPECT_EQ(back.yDpi, pages[size_t(i)].yDpi) << file << " page " << i + 1;
        }
    }
}

#if !defined(_WIN32)
// A PDF of several megabytes is written in blocks, its pages' coded bytes
// between them, with the file's space reserved ahead of each block: every
// page reads back, and no block reserved past the end stays with the file.
TEST(PictureFormats, ALargePdfReadsBackAndKeepsNoBlocksPastItsEnd) {
    if (!pcxhost::canWrite(FileFormat::Pdf)) GTEST_SKIP() << "no PDF in this build";
    testhost::TempDir dir;
    // Grey noise, which Flate cannot shrink, and black-and-white noise as G4.
    std::vector<Picture> pages;
    uint32_t seed = 7;
    for (int i = 0; i < 7; ++i) {
        Picture p = drawn(i % 3 == 2 ? "bilevel" : "grey", 700, 600);
        for (int32_t y = 0; y < p.height; ++y)
            for (int32_t x = 0; x < p.width; ++x) {
                seed = seed * 1103515245u + 12345u;
                p.row(y)[x] = p.sourceDepth == 1 ? ((seed >> 28) & 1 ? 255 : 0) : uint8_t(seed >> 24);
            }
        pages.push_back(std::move(p));
    }
    const std::string file = dir.path("large.pdf");
    write(file, FileFormat::Pdf, pages);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_GT(st.st_size, 2 << 20);
    EXPECT_LE(int64_t(st.st_blocks) * 512, int64_t(st.st_size) + 65536)
        << "blocks reserved past the end stayed allocated";
    std::unique_ptr<pcxhost::PageReader> reader = pcxhost::openPageReader(file, 1 << 24);
    ASSERT_EQ(reader->pageCount(), int32_t(pages.size()));
    for (size_t i = 0; i < pages.size(); ++i)
        EXPECT_EQ(colorsOf(reader->read(int32_t(i) + 1)), colorsOf(pages[i])) << "page " << i + 1;
}
#endif

TEST(PictureFormats, ContentNotNameTellsTheFormat) {
    testhost::TempDir dir;
    const std::string png = dir.path("really-a-png.pcx");
    pcxhost::writePicture(png, FileFormat::Png, drawn("grey"));
    EXPECT_EQ(pcxhost::sniffFile(png), FileFormat::Png);
    EXPECT_EQ(pcxhost::openPageReader(png, 1 << 24)->format(), FileFormat::Png);
    struct Case {
        std::string bytes;
        FileFormat format;
    } cases[] = {
        {"\xB1\x68\xDE\x3A", FileFormat::Dcx},
        {std::string("\x0A\x05\x01\x08", 4), FileFormat::Pcx},
        {"II*" + std::string(1, '\0'), FileFormat::Tiff},
        {std::string("MM\0*", 4), FileFormat::Tiff},
        {"\xFF\xD8\xFF\xE0", FileFormat::Jpeg},
        {std::string("RIFF\x10\0\0\0WEBPVP8L", 16), FileFormat::Webp},
        {"GIF89a", FileFormat::Gif},
        {"GIF87a", FileFormat::Gif},
        {"BM" + std::string(12, '\0'), FileFormat::Bmp},
        {"%PDF-1.4", FileFormat::Pdf},
        {"P5 1 1 255\n", FileFormat::Pnm},
        {"\x89PNG\r\n\x1A\n", FileFormat::Png},
        {"PK\x03\x04", FileFormat::Unknown},
        {"P9 1 1", FileFormat::Unknown},
        {"\n\nhello", FileFormat::Unknown},
        {"", FileFormat::Unknown},
    };
    for (const Case& c : cases)
        EXPECT_EQ(pcxhost::sniffFormat(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size()),
                  c.format)
            << c.bytes;
    const std::string zip = dir.path("archive.tiff");
    testhost::writeFile(zip, testhost::Bytes{'P', 'K', 3, 4, 0, 0, 0, 0});
    try {
        pcxhost::openPageReader(zip, 1 << 24);
        ADD_FAILURE() << "a ZIP file opened as a picture";
    } catch (const pcxhost::PictureError& error) {
        EXPECT_NE(std::string(error.what()).find("PNG, PNM"), std::string::npos) << error.what();
    }
}

// Every cut and a few flipped bytes of a file of each format: a PictureError
// or a picture of the size the file claims, never a crash (ASan runs this).
TEST(PictureFormats, DamagedFilesGiveAnErrorNotACrash) {
    testhost::TempDir dir;
    int refused = 0;
    for (const Format& f : FORMATS) {
        if (!pcxhost::canWrite(f.format)) continue;
        const std::string good = dir.path(std::string("good.") + f.extension);
        // Two pages where the format holds many.
        std::vector<Picture> pages = {drawn("16 colours")};
        if (f.format == FileFormat::Tiff || f.format == FileFormat::Pdf) pages.push_back(drawn("bilevel"));
        write(good, f.format, pages);
        const testhost::Bytes bytes = testhost::readFile(good);
        std::vector<testhost::Bytes> damaged;
        for (size_t cut : {size_t(8), size_t(20), bytes.size() / 3, bytes.size() / 2, bytes.size() - 9})
            damaged.emplace_back(bytes.begin(), bytes.begin() + std::ptrdiff_t(cut));
        for (size_t at : {size_t(10), size_t(30), bytes.size() / 2}) {
            testhost::Bytes flipped = bytes;
            for (size_t k = at; k < at + 16 && k < flipped.size(); ++k) flipped[k] ^= 0xA5;
            damaged.push_back(flipped);
        }
        for (size_t i = 0; i < damaged.size(); ++i) {
            const std::string file = dir.path("damaged-" + std::to_string(i) + "." + f.extension);
            testhost::writeFile(file, damaged[i]);
            try {
                std::unique_ptr<pcxhost::PageReader> reader = pcxhost::openPageReader(file, 1 << 24);
                for (int32_t page = 1; page <= reader->pageCount(); ++page) {
                    const pcxhost::PageFacts facts = reader->describe(page);
                    const Picture picture = reader->read(page);
                    EXPECT_EQ(picture.pixels.size(), picture.rowBytes() * size_t(picture.height)) << file;
                    (void)facts;
                }
            } catch (const pcxhost::PictureError& error) {
                EXPECT_FALSE(std::string(error.what()).empty());
                ++refused;
            }
        }
        // A file cut to a third is refused by every format.
        const std::string third = dir.path(std::string("third.") + f.extension);
        testhost::writeFile(third, damaged[2]);
        EXPECT_THROW(
            {
                std::unique_ptr<pcxhost::PageReader> reader = pcxhost::openPageReader(third, 1 << 24);
                for (int32_t page = 1; page <= reader->pageCount(); ++page) reader->read(page);
            },
            pcxhost::PictureError)
            << third;
    }
    EXPECT_GT(refused, 0);
}

TEST(PictureFormats, BmpReadsRunLengthAndTopDownBitmaps) {
    testhost::TempDir dir;
    // Hand-assembled bitmaps of 4 x 2 pixels, the palette red, green, blue, white.
    auto bmp = [](uint32_t bits, uint32_t compression, int32_t height, const testhost::Bytes& pixels) {
        testhost::Bytes out = {'B', 'M'};
        auto put32 = [&](uint32_t v) {
            for (int k = 0; k < 4; ++k) out.push_back(uint8_t(v >> (8 * k)));
        };
        auto put16 = [&](uint32_t v) {
            out.push_back(uint8_t(v));
            out.push_back(uint8_t(v >> 8));
        };
        const uint32_t offset = 14 + 40 + 16;
        put32(offset + uint32_t(pixels.size()));
        put32(0);
        put32(offset);
        put32(40);
        put32(4);
        put32(uint32_t(height));
        put16(1);
        put16(bits);
        put32(compression);
        put32(uint32_t(pixels.size()));
        put32(3780);
        put32(3780);
        put32(4);
        put32(0);
        for (uint32_t c : {0x00FF0000u, 0x0000FF00u, 0x000000FFu, 0x00FFFFFFu}) put32(c);
        out.insert(out.end(), pixels.begin(), pixels.end());
        return out;
    };
    const Rgb R{255, 0, 0}, G{0, 255, 0}, B{0, 0, 255}, W{255, 255, 255};
    struct Case {
        const char* what;
        testhost::Bytes file;
        std::vector<Rgb> colors;
    } cases[] = {
        // Bottom-up: the file's first row is the picture's last.
        {"8 bits", bmp(8, 0, 2, {0, 1, 2, 3, 3, 2, 1, 0}), {W, B, G, R, R, G, B, W}},
        {"8 bits top-down", bmp(8, 0, -2, {0, 1, 2, 3, 3, 2, 1, 0}), {R, G, B, W, W, B, G, R}},
        {"4 bits", bmp(4, 0, 2, {0x01, 0x23, 0, 0, 0x33, 0x00, 0, 0}), {W, W, R, R, R, G, B, W}},
        // RLE8: a run of 4 index 1 for the bottom row, then 4 pixels stored as they are.
        {"RLE8", bmp(8, 1, 2, {4, 1, 0, 0, 0, 4, 3, 2, 1, 0, 0, 1}), {W, B, G, R, G, G, G, G}},
        // RLE4: a run of 4 alternating 2 and 3, end of line, a delta right by 2, a run of 2 index 0.
        {"RLE4", bmp(4, 2, 2, {4, 0x23, 0, 0, 0, 2, 2, 0, 2, 0x00, 0, 1}), {R, R, R, R, B, W, B, W}},
    };
    for (const Case& c : cases) {
        const std::string file = dir.path(std::string(c.what) + ".bmp");
        testhost::writeFile(file, c.file);
        const Picture p = pcxhost::openPageReader(file, 1 << 20)->read(1);
        EXPECT_EQ(colorsOf(p), c.colors) << c.what;
        EXPECT_EQ(p.xDpi, 96) << c.what;
    }
}

// A bitmap of run-length codes (compression 1 RLE8 or 2 RLE4) with a
// palette of four colours: red, green, blue, white.
testhost::Bytes rleBitmap(int32_t width, int32_t height, uint32_t compression, const testhost::Bytes& codes) {
    testhost::Bytes out = {'B', 'M'};
    auto put32 = [&](uint32_t v) {
        for (int k = 0; k < 4; ++k) out.push_back(uint8_t(v >> (8 * k)));
    };
    const uint32_t offset = 14 + 40 + 16;
    put32(offset + uint32_t(codes.size()));
    put32(0);
    put32(offset);
    put32(40);
    put32(uint32_t(width));
    put32(uint32_t(height));
    put32(1 | (compression == 1 ? 8u : 4u) << 16);  // planes, bits
    put32(compression);
    put32(uint32_t(codes.size()));
    put32(3780);
    put32(3780);
    put32(4);
    put32(0);
    for (uint32_t c : {0x00FF0000u, 0x0000FF00u, 0x000000FFu, 0x00FFFFFFu}) put32(c);
    out.insert(out.end(), codes.begin(), codes.end());
    return out;
}

// Runs, stored pixels and deltas past a row's end are clipped there (as
// Pillow clips runs and ImageMagick stored pixels); a delta past the top ends
// the bitmap. Runs of 255 pixels that carry the column past 2^31 once wrapped
// it to a negative offset, and a 1 x 1 bitmap wrote 2 GiB before its pixels.
TEST(PictureFormats, BmpRunLengthCodesStayInsideThePicture) {
    testhost::TempDir dir;
    const Rgb R{255, 0, 0}, G{0, 255, 0}, B{0, 0, 255}, W{255, 255, 255};
    // Enough runs of 255 to carry a column past 2^31, then a run of index 3.
    auto pastTwoToThe31 = [](uint8_t value) {
        testhost::Bytes codes;
        const size_t runs = (size_t(1) << 31) / 255 + 2;
        codes.reserve(2 * runs + 4);
        for (size_t i = 0; i < runs; ++i) codes.insert(codes.end(), {255, value});
        codes.insert(codes.end(), {16, 0x33, 0, 1});
        return codes;
    };
    struct Case {
        const char* what;
        testhost::Bytes file;
        std::vector<Rgb> colors;  // top row first
    } cases[] = {
        {"RLE8 1 x 1, runs past 2^31", rleBitmap(1, 1, 1, pastTwoToThe31(1)), {G}},
        {"RLE4 1 x 1, runs past 2^31", rleBitmap(1, 1, 2, pastTwoToThe31(0x21)), {B}},
        {"a run past the row", rleBitmap(4, 2, 1, {6, 1, 0, 0, 4, 2, 0, 1}), {B, B, B, B, G, G, G, G}},
        {"two runs past the row",
         rleBitmap(4, 2, 1, {3, 1, 3, 3, 0, 0, 4, 2, 0, 1}),
         {B, B, B, B, G, G, G, W}},
        {"stored pixels past the row",
         rleBitmap(4, 2, 1, {0, 6, 1, 2, 3, 1, 2, 3, 0, 0, 4, 2, 0, 1}),
         {B, B, B, B, G, B, W, G}},
        {"a delta past the row's end",
         rleBitmap(4, 2, 1, {2, 1, 0, 2, 10, 0, 2, 3, 0, 0, 4, 2, 0, 1}),
         {B, B, B, B, G, G, R, R}},
        {"a delta past the top",
         rleBitmap(4, 2, 1, {4, 1, 0, 2, 0, 5, 4, 3, 0, 1}),
         {R, R, R, R, G, G, G, G}},
        {"RLE4 stored pixels past the row",
         rleBitmap(3, 2, 2, {0, 5, 0x12, 0x31, 0x20, 0, 0, 0, 3, 0x33, 0, 1}),
         {W, W, W, G, B, W}},
    };
    for (const Case& c : cases) {
        const std::string file = dir.path("rle.bmp");
        testhost::writeFile(file, c.file);
        const Picture p = pcxhost::openPageReader(file, 1 << 20)->read(1);
        EXPECT_EQ(colorsOf(p), c.colors) << c.what;
        std::unique_ptr<pcxhost::PictureRows> rows = pcxhost::openPageRows(file, 1 << 20);
        ASSERT_EQ(rows->shape().width, p.width) << c.what;
        for (int32_t y = 0; y < p.height; ++y)
            EXPECT_EQ(std::memcmp(rows->row(y), p.row(y), p.rowBytes()), 0) << c.what << ", row " << y;
    }
}

// Run-length bitmaps read by rows are decoded in blocks of about a megabyte
// from states found once: rows from every block, deltas that leap over
// blocks, codes that end the bitmap early, and back to the top again, are
// the rows the whole picture has.
TEST(PictureFormats, BmpRunLengthRowsAreTheWholePicturesRows) {
    testhost::TempDir dir;
    std::mt19937 random(17);
    for (uint32_t compression : {1u, 2u}) {
        for (bool endsEarly : {false, true}) {
            const int32_t width = 3001, height = 1500;  // 349 rows a block
            testhost::Bytes codes;
            for (int32_t y = 0; y < height; ++y) {
                if (endsEarly && y == 1100) break;
                if (y % 97 == 5) {
                    codes.insert(codes.end(), {0, 2, uint8_t(random() % 200), 255});  // a leap over rows
                    y += 254;
                    continue;
                }
                for (int k = 0; k < 6; ++k) {
                    if (random() % 3 == 0) {
                        const uint8_t n = uint8_t(3 + random() % 20);
                        codes.insert(codes.end(), {0, n});
                        const size_t bytes = compression == 1 ? n : (n + 1u) / 2;
                        for (size_t i = 0; i < bytes; ++i) codes.push_back(uint8_t(random() % 4 * 0x11));
                        if (bytes % 2) codes.push_back(0);
                    } else {
                        codes.insert(codes.end(),
                                     {uint8_t(1 + random() % 255), uint8_t(random() % 4 * 0x11)});
                    }
                }
                codes.insert(codes.end(), {0, 0});
            }
            codes.insert(codes.end(), {0, 1});
            const std::string file = dir.path("rle.bmp");
            testhost::writeFile(file, rleBitmap(width, height, compression, codes));
            const Picture whole = pcxhost::openPageReader(file, 1 << 24)->read(1);
            std::unique_ptr<pcxhost::PictureRows> rows = pcxhost::openPageRows(file, 1 << 24);
            for (int pass = 0; pass < 2; ++pass)
                for (int32_t y = 0; y < height; ++y)
                    ASSERT_EQ(std::memcmp(rows->row(y), whole.row(y), whole.rowBytes()), 0)
                        << "compression " << compression << ", row " << y << " of pass " << pass + 1;
        }
    }
}

}  // namespace
