// Pictures read row by row: a PNM file of every kind gives the rows its whole
// reading gives, again after starting over, also from a pipe; and a page
// saved from rows is the very file saved from the whole picture, at every
// depth and with every way of reducing colours.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <thread>
#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#endif

#include "FilterLibrary.h"
#include "Host.h"
#include "ImageFiles.h"
#include "PageFiles.h"
#include "PictureError.h"
#include "TestHost.h"

namespace {

using pcxhost::Picture;
using pcxhost::PictureRows;

const pcxhost::FilterLibrary& filter() {
    static pcxhost::FilterLibrary library(std::string(PCX_BUILD_DIR) + "/" +
                                          pcxhost::platform::filterFileName());
    return library;
}

// PNM files of every kind, odd-sized, with fixed pseudo-random pixels.
struct PnmCase {
    const char* name;
    std::string bytes;
};

std::vector<PnmCase> pnmCases() {
    std::mt19937 random(3);
    auto binary = [&](std::string header, size_t count) {
        for (size_t i = 0; i < count; ++i) header += char(random());
        return header;
    };
    std::string plain = "P3\n# a comment\n5 3\n255\n";
    for (int i = 0; i < 15 * 3; ++i) plain += std::to_string(random() % 256) + (i % 7 == 6 ? "\n" : " ");
    std::string plainBits = "P1\n9 2\n";
    for (int i = 0; i < 18; ++i) plainBits += (random() % 2 ? "1" : "0");
    return {
        {"PPM", binary("P6\n33 7\n255\n", 33 * 7 * 3)},
        {"PPM of 16-bit samples", binary("P6\n13 5\n65535\n", 13 * 5 * 6)},
        {"PGM", binary("P5 21 9 255\n", 21 * 9)},
        {"PGM of maxval 15", std::string("P5 4 2 15\n") + char(0) + char(3) + char(15) + char(7) + char(1) +
                                 char(9) + char(12) + char(15)},
        {"PBM", binary("P4\n19 6\n", 3 * 6)},
        {"plain PPM", plain},
        {"plain PBM", plainBits},
        {"PAM with alpha",
         binary("P7\nWIDTH 6\nHEIGHT 4\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n", 6 * 4 * 4)},
    };
}

// Every row of the source twice over, as one picture's pixels each time.
void expectRowsTwice(PictureRows& rows, const Picture& whole, const std::string& what) {
    const Picture& shape = rows.shape();
    ASSERT_EQ(shape.width, whole.width) << what;
    ASSERT_EQ(shape.height, whole.height) << what;
    ASSERT_EQ(shape.kind, whole.kind) << what;
    EXPECT_EQ(shape.sourceDepth, whole.sourceDepth) << what;
    for (int pass = 0; pass < 2; ++pass)
        for (int32_t y = 0; y < shape.height; ++y) {
            const uint8_t* row = rows.row(y);
            EXPECT_TRUE(std::equal(row, row + whole.rowBytes(), whole.row(y)))
                << what << ": row " << y << " of pass " << pass + 1;
        }
    // A row asked for out of order is still the right one (each row is valid until the next call).
    for (int32_t y : {shape.height - 1, 0}) {
        const uint8_t* row = rows.row(y);
        EXPECT_TRUE(std::equal(row, row + whole.rowBytes(), whole.row(y))) << what << ": row " << y;
    }
}

TEST(PictureRows, PnmFilesOfEveryKindGiveTheirRowsAgainAndAgain) {
    testhost::TempDir dir;
    for (const PnmCase& c : pnmCases()) {
        const std::string path = dir.path("picture.pnm");
        testhost::writeFile(path, testhost::Bytes(c.bytes.begin(), c.bytes.end()));
        const Picture whole = pcxhost::readPicture(path, 1 << 20);
        std::unique_ptr<PictureRows> rows = pcxhost::openPictureRows(path, 1 << 20);
        expectRowsTwice(*rows, whole, c.name);
    }
}

TEST(PictureRows, ADamagedFileIsRefusedWhereItEnds) {
    testhost::TempDir dir;
    const std::string path = dir.path("short.ppm");
    const std::string bytes = "P6\n10 10\n255\n" + std::string(10 * 3 * 4, 'x');
    testhost::writeFile(path, testhost::Bytes(bytes.begin(), bytes.end()));
    std::unique_ptr<PictureRows> rows = pcxhost::openPictureRows(path, 1 << 20);
    for (int32_t y = 0; y < 4; ++y) rows->row(y);
    EXPECT_THROW(rows->row(4), pcxhost::PictureError);
    const std::string header = "P6\n10 10\n";  // no maxval
    testhost::writeFile(path, testhost::Bytes(header.begin(), header.end()));
    EXPECT_THROW(pcxhost::openPictureRows(path, 1 << 20), pcxhost::PictureError);
}

// Pictures of more than a few megabytes of rows, which are read ahead on a
// thread: every kind whose rows are stored as read, rows of odd lengths that
// do not divide the reading blocks.
TEST(PictureRows, LargePnmFilesGiveTheirRowsAgainAndAgain) {
    testhost::TempDir dir;
    std::mt19937 random(5);
    struct Large {
        const char* name;
        std::string header;
        size_t bytes;
    };
    const Large cases[] = {
        {"PPM", "P6\n1777 1013\n255\n", size_t(1777) * 1013 * 3},
        {"PGM", "P5\n3001 1499\n255\n", size_t(3001) * 1499},
        {"PBM", "P4\n9001 3700\n", size_t(1126) * 3700},
        {"PAM", "P7\nWIDTH 999\nHEIGHT 1700\nDEPTH 3\nMAXVAL 255\nENDHDR\n", size_t(999) * 1700 * 3}};
    for (const Large& c : cases) {
        std::string bytes = c.header;
        bytes.reserve(c.header.size() + c.bytes);
        for (size_t i = 0; i < c.bytes; ++i) bytes += char(random() % 7 == 0 ? random() : i / 97);
        const std::string path = dir.path("large.pnm");
        testhost::writeFile(path, testhost::Bytes(bytes.begin(), bytes.end()));
        const Picture whole = pcxhost::readPicture(path, 1 << 30);
        std::unique_ptr<PictureRows> rows = pcxhost::openPictureRows(path, 1 << 30);
        expectRowsTwice(*rows, whole, c.name);
        if (whole.sourceDepth == 1) {
            // PBM bits as stored: 1 is black.
            const size_t stored = (size_t(whole.width) + 7) / 8;
            for (int32_t y : {0, 1, whole.height / 2, whole.height - 1}) {
                const uint8_t* bits = rows->blackBits(y);
                ASSERT_NE(bits, nullptr);
                const char* expected = bytes.data() + c.header.size() + size_t(y) * stored;
                EXPECT_TRUE(std::equal(bits, bits + stored, reinterpret_cast<const uint8_t*>(expected)))
                    << "bits of row " << y;
            }
        }
    }
}

// A large file cut short gives every whole row before the cut, then refuses
// the row the cut falls in, however far ahead the reading has gone.
TEST(PictureRows, ALargeDamagedFileIsRefusedWhereItEnds) {
    testhost::TempDir dir;
    const std::string header = "P6\n2000 1000\n255\n";
    const size_t rowBytes = 2000 * 3;
    for (size_t rows : {size_t(0), size_t(1), size_t(700)}) {
        std::string bytes = header;
        for (size_t i = 0; i < rows * rowBytes + rowBytes / 2; ++i) bytes += char(i % 251);
        const std::string path = dir.path("cut.ppm");
        testhost::writeFile(path, testhost::Bytes(bytes.begin(), bytes.end()));
        std::unique_ptr<PictureRows> reader = pcxhost::openPictureRows(path, 1 << 30);
        for (size_t y = 0; y < rows; ++y) {
            const uint8_t* row = reader->row(int32_t(y));
            ASSERT_EQ(row[rowBytes - 1], uint8_t((y * rowBytes + rowBytes - 1) % 251)) << "row " << y;
        }
        EXPECT_THROW(reader->row(int32_t(rows)), pcxhost::PictureError) << rows << " whole rows";
    }
}

// BMP and PNG files of the peers' making (the fuzzers' seeds: ImageMagick,
// GraphicsMagick, netpbm and Pillow; every depth, RLE4 and RLE8, bit fields,
// top-down, OS/2, every PNG colour type and depth, interlaced) give the rows
// their whole reading gives, again and again.
TEST(PictureRows, BmpAndPngFilesOfThePeersGiveTheirRowsAgainAndAgain) {
    namespace fs = std::filesystem;
    size_t read = 0;
    for (const char* format : {"bmp", "png"}) {
        const fs::path folder = fs::path(PCX_SOURCE_DIR) / "fuzz" / "corpus" / format;
        for (const auto& entry : fs::directory_iterator(folder)) {
            const std::string name = entry.path().filename().string();
            bool byPeer = false;
            for (const char* maker : {"pillow-", "imagemagick-", "graphicsmagick-", "netpbm-", "crafted-"})
                byPeer |= name.rfind(maker, 0) == 0;
            if (!byPeer) continue;
            const Picture whole = pcxhost::openPageReader(entry.path(), 1 << 20)->read(1);
            std::unique_ptr<PictureRows> rows = pcxhost::openPageRows(entry.path(), 1 << 20);
            expectRowsTwice(*rows, whole, name);
            ++read;
        }
    }
    EXPECT_GE(read, size_t(40));
}

// A PNG file read by rows decodes a row at a time: a large picture's rows
// in order, after starting over, and a file cut short gives the rows before
// the cut, then refuses.
TEST(PictureRows, PngRowsArriveOneAtATime) {
    testhost::TempDir dir;
    Picture p;
    p.width = 1500;
    p.height = 900;
    p.kind = pcxhost::PixelKind::Rgb;
    p.allocate();
    std::mt19937 random(23);
    for (uint8_t& v : p.pixels) v = uint8_t(random() % 16 * 17);
    const std::string path = dir.path("large.png");
    pcxhost::writePicture(path, pcxhost::FileFormat::Png, p);
    std::unique_ptr<PictureRows> rows = pcxhost::openPictureRows(path, 1 << 30);
    expectRowsTwice(*rows, p, "a large PNG");
#ifdef _WIN32
    // The Windows build's PNG reader (on zlib) takes the file whole.
    return;
#endif
    testhost::Bytes bytes = testhost::readFile(path);
    bytes.resize(bytes.size() / 2);
    testhost::writeFile(path, bytes);
    rows = pcxhost::openPictureRows(path, 1 << 30);
    int32_t y = 0;
    try {
        for (; y < p.height; ++y) {
            const uint8_t* row = rows->row(y);
            ASSERT_TRUE(std::equal(row, row + p.rowBytes(), p.row(y))) << "row " << y;
        }
    } catch (const pcxhost::PictureError&) {
    }
    EXPECT_GT(y, 100);
    EXPECT_LT(y, p.height);
}

#if !defined(_WIN32)
TEST(PictureRows, APipeIsReadTwiceThroughATemporaryCopy) {
    testhost::TempDir dir;
    const std::string fifo = dir.path("pipe.ppm"), file = dir.path("file.ppm");
    const PnmCase c = pnmCases().front();
    testhost::writeFile(file, testhost::Bytes(c.bytes.begin(), c.bytes.end()));
    const Picture whole = pcxhost::readPicture(file, 1 << 20);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::thread writer([&] {
        std::FILE* f = std::fopen(fifo.c_str(), "wb");
        if (f == nullptr) return;
        std::fwrite(c.bytes.data(), 1, c.bytes.size(), f);
        std::fclose(f);
    });
    std::unique_ptr<PictureRows> rows = pcxhost::openPictureRows(fifo, 1 << 20);
    writer.join();
    expectRowsTwice(*rows, whole, "a PPM from a pipe");
}
#endif

// Pictures that take every path of choosing a depth and palette.
Picture drawn(const std::string& kind) {
    Picture p;
    p.width = 45;
    p.height = 23;
    p.xDpi = 200;
    p.yDpi = 100;
    std::mt19937 random(11);
    const bool rgb = kind != "grey" && kind != "black and white";
    p.kind = rgb ? pcxhost::PixelKind::Rgb : pcxhost::PixelKind::Grey;
    p.sourceDepth = kind == "black and white" ? 1 : rgb ? 24 : 8;
    p.allocate();
    for (int32_t y = 0; y < p.height; ++y)
        for (int32_t x = 0; x < p.width; ++x) {
            uint8_t* px = p.row(y) + size_t(x) * size_t(p.bytesPerPixel());
            if (kind == "photo") {
                for (int k = 0; k < 3; ++k) px[k] = uint8_t(random());
            } else if (kind == "few colours") {
                const uint32_t c = uint32_t((x / 5 + y / 3) % 12) * 0x15A3C7u;
                px[0] = uint8_t(c >> 16), px[1] = uint8_t(c >> 8), px[2] = uint8_t(c);
            } else if (kind == "grey RGB") {
                px[0] = px[1] = px[2] = uint8_t((x * 7 + y * 3) % 40 * 6);
            } else if (kind == "grey") {
                px[0] = uint8_t(x * 5 + y);
            } else {
                px[0] = (x + y) % 3 == 0 ? 0 : 255;
            }
        }
    return p;
}

// The picture as a PNM file (PBM for 1 bit), so that it is read back row by row.
std::string asPnm(const Picture& p, const std::string& path) {
    const bool rgb = p.kind == pcxhost::PixelKind::Rgb, bits = p.sourceDepth == 1;
    std::string bytes = std::string(rgb    ? "P6"
                                    : bits ? "P4"
                                           : "P5") +
                        "\n" + std::to_string(p.width) + " " + std::to_string(p.height) + "\n" +
                        (bits ? "" : "255\n");
    if (bits) {
        for (int32_t y = 0; y < p.height; ++y) {
            std::string row(size_t(p.width + 7) / 8, '\0');
            for (int32_t x = 0; x < p.width; ++x)
                if (p.row(y)[x] == 0) row[size_t(x) / 8] = char(row[size_t(x) / 8] | 0x80 >> (x % 8));
            bytes += row;
        }
    } else {
        bytes.append(reinterpret_cast<const char*>(p.pixels.data()), p.pixels.size());
    }
    testhost::writeFile(path, testhost::Bytes(bytes.begin(), bytes.end()));
    return path;
}

TEST(PictureRows, APageSavedFromRowsIsThePageSavedFromTheWholePicture) {
    testhost::TempDir dir;
    pcxhost::PcxHost host(filter());
    for (const char* kind : {"photo", "few colours", "grey RGB", "grey", "black and white"}) {
        Picture picture = drawn(kind);
        const std::string pnm = asPnm(picture, dir.path("picture.pnm"));
        // As read from the file, so that both saves start from the same picture.
        picture = pcxhost::readPicture(pnm, 1 << 20);
        for (int32_t depth : {0, 1, 4, 8, 24})
            for (bool dither : {false, true}) {
                pcxhost::SaveOptions options;
                options.depth = depth;
                options.dither = dither;
                const std::string whole = dir.path("whole.pcx"), streamed = dir.path("rows.pcx");
                const int32_t saved = host.savePage(whole, picture, options);
                std::unique_ptr<PictureRows> rows = pcxhost::openPictureRows(pnm, 1 << 20);
                EXPECT_EQ(host.savePage(streamed, *rows, options), saved) << kind << " at depth " << depth;
                EXPECT_TRUE(testhost::readFile(whole) == testhost::readFile(streamed))
                    << kind << " at depth " << depth << (dither ? ", dithered" : "");
            }
    }
}

}  // namespace
