// The formats beside PCX held against tools no one here wrote: libtiff's
// tiffinfo and tiffcp, poppler's pdfinfo and pdfimages, qpdf, ImageMagick,
// libwebp's cwebp and dwebp, Pillow. Fax pages go from DCX to a G4
// TIFF and a PDF and back with every pixel and resolution; files those tools
// make convert to the pixels they decode themselves, and what pcxtool writes
// decodes in them to the pages it came from (JPEG and lossy WebP by PSNR).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>

#include "BuiltHost.h"
#include "FilterLibrary.h"
#include "Host.h"
#include "ImageFiles.h"
#include "PageFiles.h"
#include "TestHost.h"
#include "ToolRunner.h"

namespace {

namespace fs = std::filesystem;
using pcxhost::Picture;
using pcxhost::PixelKind;
using pcxhost::Rgb;
using toolrunner::builtHost;
using toolrunner::pcxtool;
using toolrunner::runProgram;
using toolrunner::RunResult;

// The tests pass the same absolute paths to haveAll as to runProgram, so the program looked for is
// the one that runs. A changed path has to change in the gates too.
const std::string imagemagick = "/usr/bin/convert";
const std::string python = "/usr/bin/python3";

// Row by row from the top, so the pixel at (x, y) lands at index y * width + x. Going through
// colorAt turns grey and palette pictures into plain colours, which lets psnr compare pictures of
// different kinds.
std::vector<Rgb> colorsOf(const Picture& p) {
    std::vector<Rgb> colors;
    colors.reserve(size_t(p.width) * size_t(p.height));
    for (int32_t y = 0; y < p.height; ++y)
        for (int32_t x = 0; x < p.width; ++x) colors.push_back(p.colorAt(x, y));
    return colors;
}

// Not only PNM files come through here: the PDF tests also hand it PNG files, from pdfimages and
// from pcxtool.
Picture pnm(const std::string& file) { return pcxhost::readPicture(file, 1 << 28); }

// The mean squared error is taken over all three channels: if each one is off by 1 it is 1, and
// the result is 10 * log10(65025) = 48.1 dB. Pictures of different size give 0, which fails the
// callers' lower bounds instead of reading past the smaller one. Equal pictures give 99, as the
// formula would divide by zero.
double psnr(const Picture& a, const Picture& b) {
    if (a.width != b.width || a.height != b.height) return 0;
    const std::vector<Rgb> ca = colorsOf(a), cb = colorsOf(b);
    double sum = 0;
    for (size_t i = 0; i < ca.size(); ++i) {
        const double dr = ca[i].r - cb[i].r, dg = ca[i].g - cb[i].g, db = ca[i].b - cb[i].b;
        sum += dr * dr + dg * dg + db * db;
    }
    if (sum == 0) return 99;
    return 10 * std::log10(255.0 * 255.0 / (sum / (3.0 * double(ca.size()))));
}

// How many pixels differ, for a readable failure; empty when none.
std::string difference(const Picture& got, const Picture& want) {
    // The sizes must be settled first, because the loops below walk both pictures by the
    // dimensions or pixel count of got.
    if (got.width != want.width || got.height != want.height)
        return std::to_string(got.width) + " x " + std::to_string(got.height) + " where " +
               std::to_string(want.width) + " x " + std::to_string(want.height) + " was expected";
    size_t count = 0;
    // Two grey pictures are compared byte by byte, which is quick for the large fax pages. Any
    // other pair is compared by colour, so a palette page equals a true-colour one that shows the
    // same colours, and two palettes may hold them in a different order.
    if (got.kind == PixelKind::Grey && want.kind == PixelKind::Grey) {
        for (size_t i = 0; i < got.pixels.size(); ++i) count += got.pixels[i] != want.pixels[i];
    } else {
        for (int32_t y = 0; y < got.height; ++y)
            for (int32_t x = 0; x < got.width; ++x) count += !(got.colorAt(x, y) == want.colorAt(x, y));
    }
    return count == 0 ? "" : std::to_string(count) + " pixels differ";
}

bool haveAll(std::initializer_list<const char*> programs) {
    for (const char* p : programs)
        if (!toolrunner::havePeer(p)) return false;
    return true;
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    // The search moves on by one character, not by the length of the match, so overlapping matches
    // count too: "aa" is found twice in "aaa". The phrases searched for copy the tools' own
    // spacing, so a tool that lays out its report differently changes the count.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// A fax page of 1728 x 2200 pixels (fine mode, A4): lines of "text" in blocks
// that move with the page number, so that no two pages are alike.
Picture faxPage(int32_t number) {
    Picture p;
    p.width = 1728;
    p.height = 2200;
    p.kind = PixelKind::Grey;
    // The pixels are still one byte each, 0 for black and 255 for white; only the depth of the
    // source is one bit.
    p.sourceDepth = 1;
    p.xDpi = 204;
    p.yDpi = 196;
    p.pixels.assign(size_t(p.width) * size_t(p.height), 255);
    // The sixty lines stay inside the page: the last one starts at row 120 + 59 * 34 = 2126 and
    // ends at row 2143 of 2200, and the longest possible one ends before column 100 + 1499 = 1599
    // of 1728. The inner loops write through row() with no check of their own, so changed numbers
    // must keep within these limits.
    for (int32_t line = 0; line < 60; ++line) {
        const int32_t top = 120 + line * 34, length = 400 + (line * 97 + number * 131) % 1100;
        // Each line is 18 rows high with 16 white rows below it. The test inside divides it into
        // cells 9 pixels wide and 6 high and leaves every fifth cell white, in a place that moves
        // with the page number.
        for (int32_t y = top; y < top + 18; ++y)
            for (int32_t x = 100; x < 100 + length; ++x)
                if ((x / 9 + y / 6 + number) % 5 != 0) p.row(y)[x] = 0;
    }
    // One black pixel in each row, three columns further right than in the row above and wrapping
    // at the edge: page 1 has it at column 40 in row 0 and at 1729 % 1728 = 1 in row 563. No row
    // is left blank, and pages swapped by mistake differ here as well.
    for (int32_t y = 0; y < p.height; ++y) p.row(y)[(y * 3 + number * 40) % p.width] = 0;
    return p;
}

class FormatPeers : public ::testing::Test {
   protected:
    std::string path(const std::string& name) const { return dir.path(name); }
    // GoogleTest builds a new fixture object for each test, and with it a new TempDir. Names are
    // reused within one test, though, so an extracted file has to be read before the next run
    // writes it again.
    testhost::TempDir dir;
};

// The fax archive: 40 one-bit pages at 204 x 196 dpi in a DCX file,
// to a G4 TIFF and to a PDF, each checked by the other tools, and both back
// to DCX with every page's pixels and resolution.
TEST_F(FormatPeers, AFortyPageFaxGoesToG4TiffAndPdfAndBack) {
    if (!pcxhost::canWrite(pcxhost::FileFormat::Tiff)) GTEST_SKIP() << "no TIFF or PDF in this build";
    if (!haveAll({"tiffinfo", "pdfinfo", "pdfimages", "qpdf", "/usr/bin/python3"}) ||
        runProgram(python, {"-c", "import PIL"}).exitCode != 0)
        GTEST_SKIP() << "libtiff-tools, poppler-utils, qpdf or Pillow missing";
    const int32_t pages = 40;
    std::vector<std::string> args = {"merge", path("fax.dcx")};
    std::vector<Picture> source;
    for (int32_t i = 1; i <= pages; ++i) {
        source.push_back(faxPage(i));
        const std::string pbm = path("page" + std::to_string(i) + ".pbm");
        pcxhost::writePicture(pbm, pcxhost::FileFormat::Pbm, source.back());
        args.push_back(pbm);
    }
    args.insert(args.end(), {"--dpi", "204x196"});
    RunResult r = pcxtool(args);
    ASSERT_EQ(r.exitCode, 0) << describe(r);

    // DCX to TIFF: one G4 directory per page, with the resolution.
    r = pcxtool({"convert", path("fax.dcx"), path("fax.tiff")});
    ASSERT_EQ(r.exitCode, 0) << describe(r);
    RunResult tags = runProgram("tiffinfo", {path("fax.tiff")});
    ASSERT_EQ(tags.exitCode, 0) << describe(tags);
    EXPECT_EQ(count(tags.out, "Compression Scheme: CCITT Group 4"), size_t(pages))
        << tags.out.substr(0, 3000);
    EXPECT_EQ(count(tags.out, "Resolution: 204, 196 pixels/inch"), size_t(pages));
    EXPECT_EQ(count(tags.out, "Image Width: 1728 Image Length: 2200"), size_t(pages));
    EXPECT_EQ(count(tags.out, "Bits/Sample: 1"), size_t(pages));
    // Pillow (through its own libtiff binding) writes every page as PBM.
    r = runProgram(python, {"-c",
                            "import sys\nfrom PIL import Image, ImageSequence\n"
                            "for i, page in enumerate(ImageSequence.Iterator(Image.open(sys.argv[1]))):\n"
                            "    page.convert('1').save(sys.argv[2] % i)\n",
                            path("fax.tiff"), path("tiff-%d.pbm")});
    ASSERT_EQ(r.exitCode, 0) << describe(r);
    for (int32_t i = 0; i < pages; ++i)
        EXPECT_EQ(difference(pnm(path("tiff-" + std::to_string(i) + ".pbm")), source[size_t(i)]), "")
            << "page " << i + 1 << " as Pillow reads the TIFF";

    // DCX to PDF: pages of 1728/204 x 2200/196 inches, CCITT images whose
    // pixels poppler extracts unchanged, and a file qpdf finds sound.
    r = pcxtool({"convert", path("fax.dcx"), path("fax.pdf")});
    ASSERT_EQ(r.exitCode, 0) << describe(r);
    EXPECT_EQ(runProgram("qpdf", {"--check", path("fax.pdf")}).exitCode, 0);
    RunResult sizes = runProgram("pdfinfo", {"-f", "1", "-l", std::to_string(pages), path("fax.pdf")});
    ASSERT_EQ(sizes.exitCode, 0) << describe(sizes);
    EXPECT_NE(sizes.out.find("Pages:           40"), std::string::npos) << sizes.out;
    // 1728 * 72 / 204 = 609.882 and 2200 * 72 / 196 = 808.163 points.
    EXPECT_EQ(count(sizes.out, " size:  609.882 x 808.163 pts"), size_t(pages)) << sizes.out.substr(0, 2000);
    RunResult list = runProgram("pdfimages", {"-list", path("fax.pdf")});
    EXPECT_EQ(count(list.out, " image    1728  2200  gray    1   1  ccitt  no "), size_t(pages)) << list.out;
    EXPECT_EQ(count(list.out, "   204   196 "), size_t(pages)) << list.out;
    r = runProgram("pdfimages", {path("fax.pdf"), path("pdf")});
    ASSERT_EQ(r.exitCode, 0) << describe(r);
    for (int32_t i = 0; i < pages; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "pdf-%03d.pbm", i);
        EXPECT_EQ(difference(pnm(path(name)), source[size_t(i)]), "")
            << "page " << i + 1 << " from pdfimages";
    }

    // Both back to DCX (the PDF through pcxtool's own reader of one picture a page).
    for (const char* from : {"fax.tiff", "fax.pdf"}) {
        const std::string back = path(std::string(from) + ".dcx");
        r = pcxtool({"convert", path(from), back});
        ASSERT_EQ(r.exitCode, 0) << describe(r);
        ASSERT_EQ(builtHost().describe(back, 1).pageCount, pages) << from;
        for (int32_t i = 1; i <= pages; ++i) {
            const pcxhost::PageInfo info = builtHost().describe(back, i);
            EXPECT_EQ(info.bitsPerPixel, 1) << from << " page " << i;
            EXPECT_EQ(info.xDpi, 204) << from << " page " << i;
            EXPECT_EQ(info.yDpi, 196) << from << " page " << i;
            EXPECT_EQ(difference(builtHost().loadPicture(back, i), source[size_t(i - 1)]), "")
                << from << " page " << i;
        }
    }
}

// A folder of JPEG scans (made by ImageMagick) becomes one DCX file of
// 24-bit pages, and one PDF that holds the JPEG files' own bytes.
TEST_F(FormatPeers, AFolderOfJpegScansBecomesOneDcxAndOnePdf) {
    if (!pcxhost::canWrite(pcxhost::FileFormat::Jpeg)) GTEST_SKIP() << "no JPEG in this build";
    if (!haveAll({"/usr/bin/convert", "pdfimages"})) GTEST_SKIP() << "ImageMagick or poppler missing";
    fs::create_directories(path("scans"));
    std::vector<std::string> scans;
    const char* gradients[] = {"gradient:white-navy", "gradient:khaki-maroon", "plasma:fractal",
                               "gradient:grey-black"};
    for (int i = 0; i < 4; ++i) {
        scans.push_back(path("scans/scan" + std::to_string(i + 1) + ".jpg"));
        RunResult made =
            runProgram(imagemagick, {"-seed", "7", "-size", "300x200", gradients[i], "-units",
                                     "PixelsPerInch", "-density", "150", "-quality", "92", scans.back()});
        ASSERT_EQ(made.exitCode, 0) << describe(made);
    }
    std::vector<std::string> args = {"convert"};
    args.insert(args.end(), scans.begin(), scans.end());
    args.push_back(path("book.dcx"));
    RunResult r = pcxtool(args);
    ASSERT_EQ(r.exitCode, 0) << describe(r);
    ASSERT_EQ(builtHost().describe(path("book.dcx"), 1).pageCount, 4);
    for (int i = 0; i < 4; ++i) {
        const std::string ppm = path("scan" + std::to_string(i + 1) + ".ppm");
        ASSERT_EQ(runProgram(imagemagick, {scans[size_t(i)], ppm}).exitCode, 0);
        const Picture page = builtHost().loadPicture(path("book.dcx"), i + 1);
        EXPECT_GT(psnr(page, pnm(ppm)), 40) << scans[size_t(i)];
        EXPECT_EQ(builtHost().describe(path("book.dcx"), i + 1).xDpi, 150);
    }

    // Into a PDF the JPEG files go as they are: pdfimages gives their bytes back.
    args.back() = path("book.pdf");
    r = pcxtool(args);
    ASSERT_EQ(r.exitCode, 0) << describe(r);
    RunResult list = runProgram("pdfimages", {"-list", path("book.pdf")});
    EXPECT_EQ(count(list.out, " jpeg "), size_t(4)) << list.out;
    ASSERT_EQ(runProgram("pdfimages", {"-j", path("book.pdf"), path("out")}).exitCode, 0);
    for (int i = 0; i < 4; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "out-%03d.jpg", i);
        EXPECT_EQ(testhost::readFile(path(name)), testhost::readFile(scans[size_t(i)])) << name;
    }
}

// A bilevel page of any size, drawn differently for every number: bars and
// a diagonal that reach the right edge, where the last byte is padding.
Picture bilevelPage(int32_t number, int32_t width, int32_t height) {
    // No resolution is set here; callers that need one set it themselves or pass it to the tool
    // that makes the file. The width must not be zero, since the diagonal is taken modulo the
    // width, and 3 + number is a divisor as well, so number may be 0 but not -3.
    Picture p;
    p.width = width;
    p.height = height;
    p.kind = PixelKind::Grey;
    p.sourceDepth = 1;
    p.pixels.assign(size_t(width) * size_t(height), 255);
    // Bands of seven rows alternate: one in three holds bars, the other two just one diagonal
    // pixel in each row. With number 1 the first bar band is rows 14 to 20, where (2 + 1) % 3 is
    // 0; there cells of five pixels are black except one in four. In row 0 the single black pixel
    // is at column 17.
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x)
            if ((y / 7 + number) % 3 == 0 ? (x / 5 + y) % (3 + number) != 0
                                          : x == (y * 3 + number * 17) % width)
                p.row(y)[x] = 0;
    return p;
}

// The images of a PDF as poppler's pdfimages -list tells them.
struct ListedImage {
    int32_t width = 0, height = 0, xPpi = 0, yPpi = 0;
    std::string encoding;
};

// The exit code is not looked at: a failed run gives an empty list, and the callers compare the
// length of the list with the number of images they expect before they use it.
std::vector<ListedImage> listImages(const std::string& pdf) {
    std::vector<ListedImage> images;
    const RunResult list = runProgram("pdfimages", {"-list", pdf});
    size_t line = 0;
    for (size_t end = list.out.find('\n'); end != std::string::npos;
         line = end + 1, end = list.out.find('\n', line)) {
        std::vector<std::string> fields;
        size_t at = line;
        while (at < end) {
            const size_t start = list.out.find_first_not_of(' ', at);
            if (start == std::string::npos || start >= end) break;
            // The next blank may lie in a later line, or nowhere at all when the text ends, so the
            // field is cut at the end of this line. That also ends the loop after the last field.
            at = std::min(list.out.find(' ', start), end);
            fields.push_back(list.out.substr(start, at - start));
        }
        // Splitting at blanks gives the columns fixed places: 3 and 4 are the size, 8 the filter.
        // The object ID takes two places, 10 and 11, so the resolutions are at 12 and 13. The
        // heading has "type" in place 2 and the dashed line has a single field, so both are passed
        // over, as are entries of other types such as masks.
        if (fields.size() < 14 || fields[2] != "image") continue;
        images.push_back(ListedImage{std::stoi(fields[3]), std::stoi(fields[4]), std::stoi(fields[12]),
                                     std::stoi(fields[13]), fields[8]});
    }
    return images;
}

// The bytes of each page's strips or tiles as tiffinfo -s places them.
std::vector<testhost::Bytes> codedPages(const std::string& tiff) {
    // The pieces of a page are joined in the order tiffinfo lists them. For a page in one strip or
    // tile that is its whole G4 stream; for the others it is several streams one after another,
    // which the caller expects not to find in the PDF.
    const RunResult info = runProgram("tiffinfo", {"-s", tiff});
    std::vector<testhost::Bytes> pages;
    for (size_t at = info.out.find(" Strips:"), tiles = info.out.find(" Tiles:");
         at != std::string::npos || tiles != std::string::npos;) {
        // A search that finds nothing gives npos, the largest size_t, so the minimum picks
        // whichever heading comes next even when the file has only strips or only tiles.
        const size_t from = std::min(at, tiles);
        pages.emplace_back();
        size_t entry = info.out.find('\n', from);
        unsigned long long offset = 0, size = 0;
        // Each line after the heading is tried as "number: [offset, size]". The number is read but
        // not stored, so a full match counts 2, and the first line of another form ends the page's
        // list.
        while (entry != std::string::npos &&
               std::sscanf(info.out.c_str() + entry + 1, " %*u: [ %llu, %llu]", &offset, &size) == 2) {
            const testhost::Bytes part = testhost::readFileAt(tiff, offset, size_t(size));
            pages.back().insert(pages.back().end(), part.begin(), part.end());
            entry = info.out.find('\n', entry + 1);
        }
        // Both searches start again just past the heading handled now. The loop has no step of its
        // own, so without these two lines it would never end.
        at = info.out.find(" Strips:", from + 1);
        tiles = info.out.find(" Tiles:", from + 1);
    }
    return pages;
}

// The file with the first page's StripByteCounts (a little-endian TIFF's
// first directory, one LONG) set to count.
testhost::Bytes withStripBytes(testhost::Bytes tiff, uint32_t count) {
    // Reads a little-endian number by starting at its highest byte: the bytes 2C 01 give 1, then 1
    // << 8 | 0x2C = 300. Access through at() throws if a position lies outside the file.
    const auto get = [&](size_t at, int bytes) {
        uint32_t v = 0;
        for (int i = bytes - 1; i >= 0; --i) v = v << 8 | tiff.at(at + size_t(i));
        return v;
    };
    // Bytes 4 to 7 of a TIFF hold the position of its first directory: a two-byte count and then
    // entries of twelve bytes each, with the tag at 0, the type at 2, the number of values at 4
    // and the value at 8.
    const size_t ifd = get(4, 4);
    for (uint32_t i = 0, n = get(ifd, 2); i < n; ++i) {
        const size_t entry = ifd + 2 + 12 * size_t(i);
        // Tag 279 is StripByteCounts and type 4 a LONG. The number of values must be one: a single
        // LONG sits in the entry itself, while for several strips these four bytes would be the
        // position of a table, and writing a size there would damage something else.
        if (get(entry, 2) != 279 || get(entry + 2, 2) != 4 || get(entry + 4, 4) != 1) continue;
        // Lowest byte first: 1500000000 is 0x59682F00 and is written as 00 2F 68 59.
        for (int b = 0; b < 4; ++b) tiff.at(entry + 8 + size_t(b)) = uint8_t(count >> (8 * b));
        return tiff;
    }
    // The failure is recorded without stopping the test, and the bytes go back unchanged.
    ADD_FAILURE() << "no StripByteCounts LONG in the first directory";
    return tiff;
}

// Turns a byte end for end: 0x01 becomes 0x80 and 0x16 becomes 0x68. A TIFF with lsb-to-msb fill
// order stores its codes this way round, while a CCITT stream in a PDF starts at the high bit, so
// the two can only be compared after this.
uint8_t reversed(uint8_t byte) {
    uint8_t out = 0;
    for (int bit = 0; bit < 8; ++bit) out = uint8_t(out | (((byte >> bit) & 1) << (7 - bit)));
    return out;
}

// G4 TIFF pages as ImageMagick and tiffcp write them (min-is-white and
// min-is-black, either fill order, one strip, many strips, tiles) go into a
// PDF that qpdf finds sound, whose pictures poppler decodes to the pages'
// pixels at their resolution. A page held in one strip or in one tile of its
// size keeps its very G4 bytes; the others are decoded and coded again.
TEST_F(FormatPeers, G4TiffPagesGoIntoPdfWithTheirPixels) {
    if (!pcxhost::canWrite(pcxhost::FileFormat::Pdf)) GTEST_SKIP() << "no TIFF or PDF in this build";
    if (!haveAll({"/usr/bin/convert", "tiffcp", "tiffinfo", "pdfimages", "qpdf"}))
        GTEST_SKIP() << "ImageMagick, libtiff-tools, poppler-utils or qpdf missing";
    // Pages whose width is no multiple of 8, and pages the size of a tile.
    std::vector<Picture> odd, even;
    // 301 pixels take 37 whole bytes and 5 bits, so the last byte of each row has three bits of
    // padding, which must not turn up as pixels.
    for (int32_t i = 1; i <= 3; ++i) odd.push_back(bilevelPage(i, 301, 203));
    // Tile sides have to be multiples of 16, and 320 and 208 both are, so one tile can match these
    // pages exactly. The numbers 4 and 5 keep the pages different from the odd ones.
    for (int32_t i = 1; i <= 2; ++i) even.push_back(bilevelPage(i + 3, 320, 208));
    // ASSERT_EQ leaves the function it stands in with a plain return, so this lambda can return
    // nothing, and a failure here ends the lambda but not the test.
    const auto makeTiff = [&](const std::vector<Picture>& pages, const std::string& name,
                              std::vector<std::string> options) {
        std::vector<std::string> args;
        for (size_t i = 0; i < pages.size(); ++i) {
            args.push_back(path(name + std::to_string(i) + ".pbm"));
            pcxhost::writePicture(args.back(), pcxhost::FileFormat::Pbm, pages[i]);
        }
        args.insert(args.end(), {"-units", "PixelsPerInch", "-density", "204x196"});
        args.insert(args.end(), options.begin(), options.end());
        args.insert(args.end(), {"-compress", "Group4", path(name)});
        const RunResult made = runProgram(imagemagick, args);
        ASSERT_EQ(made.exitCode, 0) << describe(made);
    };
    makeTiff(odd, "white.tif", {});
    makeTiff(odd, "black.tif", {"-define", "quantum:polarity=min-is-black"});
    makeTiff(even, "even.tif", {"-define", "quantum:polarity=min-is-black"});

    // Whether the bytes can be kept follows from how a 301 x 203 page is cut up: 16 rows to a
    // strip make 13 strips, 64 rows make 4, and tiles of 64 x 64 make 20. The tile of 304 x 208
    // holds the whole page, but its stream also codes columns and rows the page does not have.
    // Only the 320 x 208 tile has the size of its page.
    struct Case {
        std::string name;
        std::string from;                 // "" for ImageMagick's own file, else tiffcp's source
        std::vector<std::string> tiffcp;  // its options
        std::string tags;                 // what tiffinfo tells of the file, to show the case is made
        bool kept;                        // the G4 bytes go in unchanged
    } cases[] = {
        {"white.tif", "", {}, "min-is-white", true},
        {"black.tif", "", {}, "min-is-black", true},
        {"white-lsb.tif", "white.tif", {"-c", "g4", "-f", "lsb2msb"}, "lsb-to-msb", true},
        {"black-lsb.tif", "black.tif", {"-c", "g4", "-f", "lsb2msb"}, "lsb-to-msb", true},
        {"strips.tif", "white.tif", {"-c", "g4", "-r", "16"}, "Rows/Strip: 16", false},
        {"black-strips.tif", "black.tif", {"-c", "g4", "-r", "64", "-f", "lsb2msb"}, "Rows/Strip: 64", false},
        {"tiles.tif", "white.tif", {"-c", "g4", "-t", "-w", "64", "-l", "64"}, "Tile Width: 64", false},
        {"wide-tile.tif",
         "black.tif",
         {"-c", "g4", "-t", "-w", "304", "-l", "208"},
         "Tile Width: 304",
         false},
        {"one-tile.tif", "even.tif", {"-c", "g4", "-t", "-w", "320", "-l", "208"}, "Tile Width: 320", true},
    };
    // The sources tiffcp copies from are made before this loop, so the cases do not depend on each
    // other's order.
    for (const Case& c : cases) {
        const std::string tiff = path(c.name), pdf = path(c.name + ".pdf");
        if (!c.from.empty()) {
            std::vector<std::string> args = c.tiffcp;
            args.insert(args.end(), {path(c.from), tiff});
            const RunResult made = runProgram("tiffcp", args);
            ASSERT_EQ(made.exitCode, 0) << c.name << " " << describe(made);
        }
        const RunResult tags = runProgram("tiffinfo", {tiff});
        // Shows that the tool really made the variant the case is about; otherwise the case could
        // pass without testing it.
        ASSERT_NE(tags.out.find(c.tags), std::string::npos) << c.name << "\n" << tags.out;
        ASSERT_EQ(count(tags.out, "Compression Scheme: CCITT Group 4"), c.name == "one-tile.tif" ? 2u : 3u)
            << c.name;
        const std::vector<Picture>& source = c.name == "one-tile.tif" ? even : odd;

        RunResult r = pcxtool({"convert", tiff, pdf});
        ASSERT_EQ(r.exitCode, 0) << c.name << " " << describe(r);
        EXPECT_EQ(runProgram("qpdf", {"--check", pdf}).exitCode, 0) << c.name;
        const std::vector<ListedImage> images = listImages(pdf);
        ASSERT_EQ(images.size(), source.size()) << c.name;
        for (const ListedImage& image : images) {
            EXPECT_EQ(image.encoding, "ccitt") << c.name;
            EXPECT_EQ(image.width, source.front().width) << c.name;
            EXPECT_EQ(image.height, source.front().height) << c.name;
            EXPECT_EQ(image.xPpi, 204) << c.name;
            EXPECT_EQ(image.yPpi, 196) << c.name;
        }
        r = runProgram("pdfimages", {pdf, path(c.name)});
        ASSERT_EQ(r.exitCode, 0) << describe(r);
        // With -ccitt the stream comes out undecoded, in a .ccitt file, while the run before it
        // wrote the decoded pixels as .pbm. The first tests what a reader sees, the second whether
        // the coder ran again.
        r = runProgram("pdfimages", {"-ccitt", pdf, path(c.name + ".g4")});
        ASSERT_EQ(r.exitCode, 0) << describe(r);
        const std::vector<testhost::Bytes> coded = codedPages(tiff);
        ASSERT_EQ(coded.size(), source.size()) << c.name;
        const bool lsb = tags.out.find("lsb-to-msb") != std::string::npos;
        for (size_t i = 0; i < source.size(); ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "-%03zu", i);
            EXPECT_EQ(difference(pnm(path(c.name + name + ".pbm")), source[i]), "")
                << c.name << " page " << i + 1;
            testhost::Bytes stored = coded[i];
            if (lsb)
                for (uint8_t& byte : stored) byte = reversed(byte);
            const bool same = testhost::readFile(path(c.name + ".g4" + name + ".ccitt")) == stored;
            // Checked in both directions: a one-piece page that was coded again fails, and so does
            // a page of many pieces whose streams were simply put one after another.
            EXPECT_EQ(same, c.kept) << c.name << " page " << i + 1
                                    << (c.kept ? ": the G4 bytes were coded again"
                                               : ": the pieces' bytes cannot be the page's");
        }
    }

    // A page whose strip claims more bytes than the file holds (1.5 GB) is
    // refused as damaged, without memory for the claim.
    const testhost::Bytes white = testhost::readFile(path("white.tif"));
    // withStripBytes reads and writes little-endian numbers only, and a little-endian TIFF starts
    // with "II".
    ASSERT_EQ(white.at(0), 'I') << "ImageMagick wrote a big-endian TIFF";
    // The first claim is as long as the file, which already runs past its end because the strip
    // cannot begin before the eight-byte header is over. The second is too large to reserve memory
    // for within the limit checked below.
    for (uint32_t claim : {uint32_t(white.size()), 1500000000u}) {
        const testhost::Bytes damaged = withStripBytes(white, claim);
        std::FILE* f = std::fopen(path("claim.tif").c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(damaged.data(), 1, damaged.size(), f);
        // fwrite may leave data in a buffer, so a failed write can first show when the file is
        // closed.
        ASSERT_EQ(std::fclose(f), 0);
        const RunResult r = pcxtool({"convert", path("claim.tif"), path("claim.pdf")});
        EXPECT_NE(r.exitCode, 0) << claim << " " << describe(r);
        EXPECT_NE(r.err.find("damaged"), std::string::npos) << claim << " " << describe(r);
        EXPECT_FALSE(fs::exists(path("claim.pdf"))) << claim;
        // 64 MiB for the whole process, against the 1.5 GB the larger claim asks for: memory taken
        // and filled on the word of the file would show here.
        EXPECT_LT(r.maxRssKilobytes, 64 * 1024) << claim;
    }

    // The pages named, and a new resolution, keep the bytes too; a new depth
    // decodes the pages and gives the same pixels (coded min-is-white).
    struct Options {
        std::vector<std::string> args;
        std::vector<size_t> pages;  // of the source, from 0
        int32_t xPpi, yPpi;
    } runs[] = {
        {{"--pages", "3,1"}, {2, 0}, 204, 196},
        {{"--dpi", "300x150"}, {0, 1, 2}, 300, 150},
        {{"--depth", "1", "--page", "2"}, {1}, 204, 196},
        {{"--depth", "8", "--dither", "--pages", "2-"}, {1, 2}, 204, 196},
    };
    // Indexed by the page of the source, not by the image in the PDF: for "3,1" image 0 is
    // compared with coded[2] and image 1 with coded[0], so the order in which the pages were named
    // is tested as well.
    const std::vector<testhost::Bytes> coded = codedPages(path("black-lsb.tif"));
    for (const Options& o : runs) {
        std::string label;
        for (const std::string& a : o.args) label += a + " ";
        // Each run writes the same options.pdf and the same extracted names. A run with fewer
        // pages leaves files of an earlier one behind, so the loop below goes only as far as this
        // run's own page count.
        std::vector<std::string> args = {"convert", path("black-lsb.tif"), path("options.pdf")};
        args.insert(args.end(), o.args.begin(), o.args.end());
        const RunResult r = pcxtool(args);
        ASSERT_EQ(r.exitCode, 0) << label << describe(r);
        EXPECT_EQ(runProgram("qpdf", {"--check", path("options.pdf")}).exitCode, 0) << label;
        const std::vector<ListedImage> images = listImages(path("options.pdf"));
        ASSERT_EQ(images.size(), o.pages.size()) << label;
        ASSERT_EQ(runProgram("pdfimages", {path("options.pdf"), path("options")}).exitCode, 0);
        ASSERT_EQ(runProgram("pdfimages", {"-ccitt", path("options.pdf"), path("options")}).exitCode, 0);
        // Decided by the first option alone, so a run that changes the depth must name --depth
        // first, as the two here do.
        const bool kept = o.args.front() != "--depth";
        for (size_t i = 0; i < o.pages.size(); ++i) {
            EXPECT_EQ(images[i].xPpi, o.xPpi) << label;
            EXPECT_EQ(images[i].yPpi, o.yPpi) << label;
            char name[32];
            std::snprintf(name, sizeof name, "options-%03zu", i);
            EXPECT_EQ(difference(pnm(path(std::string(name) + ".pbm")), odd[o.pages[i]]), "")
                << label << "image " << i + 1;
            testhost::Bytes stored = coded[o.pages[i]];
            for (uint8_t& byte : stored) byte = reversed(byte);
            EXPECT_EQ(testhost::readFile(path(std::string(name) + ".ccitt")) == stored, kept)
                << label << "image " << i + 1;
        }
    }
}

// The PDF writer's every kind of page, checked by every PDF reader on the
// machine: qpdf finds the file sound with no warning, pdfinfo gives the page
// the size the picture prints at, pdfimages lists the image with its filter,
// size and resolution and extracts its very pixels, pdftoppm draws it over
// the whole page, and pcxtool reads it back.
TEST_F(FormatPeers, EveryKindOfPdfPageIsSoundInEveryReader) {
    if (!pcxhost::canWrite(pcxhost::FileFormat::Pdf)) GTEST_SKIP() << "no PDF in this build";
    if (!haveAll({"/usr/bin/convert", "pdfinfo", "pdfimages", "pdftoppm", "qpdf"}))
        GTEST_SKIP() << "ImageMagick, poppler-utils or qpdf missing";
    const std::string charts = path("charts.dcx");
    // The chart file gives four pages of 97 x 61: bilevel, 16 colours, 256 colours and 24-bit
    // colour. The odd width leaves unused bits or bytes at the end of rows in several of the
    // packings.
    ASSERT_EQ(pcxtool({"chart", charts, "--width", "97", "--height", "61"}).exitCode, 0);
    Picture grey;
    grey.width = 130;
    grey.height = 75;
    grey.kind = PixelKind::Grey;
    grey.sourceDepth = 8;
    grey.xDpi = 150;
    grey.yDpi = 300;
    grey.allocate();
    for (int32_t y = 0; y < grey.height; ++y)
        for (int32_t x = 0; x < grey.width; ++x) grey.row(y)[x] = uint8_t((x * 2 + y * 3) % 256);
    // PGM carries no resolution, so the 150 x 300 set above does not reach the file. That is what
    // the two grey cases rely on: one passes --dpi and gets it, the other passes nothing and must
    // come out at 72.
    pcxhost::writePicture(path("grey.pgm"), pcxhost::FileFormat::Pgm, grey);
    Picture fax = bilevelPage(2, 301, 203);
    fax.xDpi = 204, fax.yDpi = 196;
    pcxhost::writePicture(path("fax.pbm"), pcxhost::FileFormat::Pbm, fax);
    RunResult made = runProgram(imagemagick, {path("fax.pbm"), "-units", "PixelsPerInch", "-density",
                                              "204x196", "-compress", "Group4", path("fax.tif")});
    ASSERT_EQ(made.exitCode, 0) << describe(made);
    made = runProgram(imagemagick, {"-seed", "3", "-size", "120x90", "plasma:fractal", "-units",
                                    "PixelsPerInch", "-density", "120", "-quality", "90", path("photo.jpg")});
    ASSERT_EQ(made.exitCode, 0) << describe(made);

    struct Case {
        std::string label;
        std::vector<std::string> input;  // pcxtool's input and its options
        std::string encoding, color;     // as pdfimages -list tells them
        // Bits of one component, not of a pixel: the 24-bit page is 8 with "rgb", and the
        // 16-colour page is 4 with "index".
        int32_t bits;
        int32_t xDpi, yDpi;
        bool sameBytes;  // the input's bytes are the image's (a JPEG file)
    } cases[] = {
        {"G4 TIFF page, its G4 bytes", {path("fax.tif")}, "ccitt", "gray", 1, 204, 196, false},
        {"bilevel page, coded G4",
         {path("fax.pbm"), "--dpi", "204x196"},
         "ccitt",
         "gray",
         1,
         204,
         196,
         false},
        {"1-bit PCX page", {charts, "--page", "1"}, "ccitt", "gray", 1, 96, 96, false},
        {"grey page", {path("grey.pgm"), "--dpi", "150x300"}, "image", "gray", 8, 150, 300, false},
        {"grey page, no resolution", {path("grey.pgm")}, "image", "gray", 8, 72, 72, false},
        {"16-colour page", {charts, "--page", "2"}, "image", "index", 4, 96, 96, false},
        {"256-colour page", {charts, "--page", "3"}, "image", "index", 8, 96, 96, false},
        {"colour page", {charts, "--page", "4"}, "image", "rgb", 8, 96, 96, false},
        {"JPEG file, its bytes", {path("photo.jpg")}, "jpeg", "rgb", 8, 120, 120, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string pdf = path("case" + std::to_string(++n) + ".pdf");
        std::vector<std::string> args = {"convert", c.input.front(), pdf};
        // The first item of input is the file and stands before the output; the rest are options
        // and go after it.
        args.insert(args.end(), c.input.begin() + 1, c.input.end());
        RunResult r = pcxtool(args);
        ASSERT_EQ(r.exitCode, 0) << c.label << " " << describe(r);
        // What the page must hold: the input as pcxtool decodes it.
        const std::string want = path("want" + std::to_string(n) + ".png");
        // Item 2 is the output, after the command and the input. Replacing only that gives a PNG
        // made with the same options, so the checks below measure the PDF writer and not
        // differences in decoding the input.
        args[2] = want;
        ASSERT_EQ(pcxtool(args).exitCode, 0) << c.label;
        const Picture source = pnm(want);

        r = runProgram("qpdf", {"--check", pdf});
        EXPECT_EQ(r.exitCode, 0) << c.label << " " << describe(r);
        EXPECT_EQ(r.out.find("WARNING"), std::string::npos) << c.label << " " << r.out;
        EXPECT_EQ(r.err.find("WARNING"), std::string::npos) << c.label << " " << r.err;
        const RunResult info = runProgram("pdfinfo", {pdf});
        ASSERT_EQ(info.exitCode, 0) << c.label << " " << describe(info);
        EXPECT_EQ(info.err, "") << c.label;
        double width = 0, height = 0;
        const size_t at = info.out.find("Page size:");
        ASSERT_NE(at, std::string::npos) << info.out;
        // A blank in the format matches any number of blanks, so the padding pdfinfo puts after
        // the colon does not matter.
        ASSERT_EQ(std::sscanf(info.out.c_str() + at, "Page size: %lf x %lf", &width, &height), 2) << info.out;
        // A page is as large as its picture prints, at 72 points to the inch: 97 pixels at 96 dpi
        // are 72.75 points, 301 at 204 dpi are 106.235. The tolerance covers the rounding in
        // pdfinfo's text.
        EXPECT_NEAR(width, source.width * 72.0 / c.xDpi, 0.001) << c.label;
        EXPECT_NEAR(height, source.height * 72.0 / c.yDpi, 0.001) << c.label;
        EXPECT_NE(info.out.find("Pages:           1\n"), std::string::npos) << c.label << info.out;

        const RunResult list = runProgram("pdfimages", {"-list", pdf});
        EXPECT_EQ(list.err, "") << c.label;
        const std::vector<ListedImage> images = listImages(pdf);
        ASSERT_EQ(images.size(), 1u) << c.label << list.out;
        EXPECT_EQ(images[0].encoding, c.encoding) << c.label;
        EXPECT_EQ(images[0].width, source.width) << c.label;
        EXPECT_EQ(images[0].height, source.height) << c.label;
        EXPECT_EQ(images[0].xPpi, c.xDpi) << c.label;
        EXPECT_EQ(images[0].yPpi, c.yDpi) << c.label;
        EXPECT_NE(list.out.find(" " + c.color + " "), std::string::npos) << c.label << list.out;
        char bpc[16];
        // Joins the bits to the filter that follows them in the same row, as in " 8  image ",
        // since a bare 8 could be found in other columns.
        std::snprintf(bpc, sizeof bpc, " %d  %s ", c.bits, c.encoding.c_str());
        EXPECT_NE(list.out.find(bpc), std::string::npos) << c.label << list.out;

        const std::string out = path("image" + std::to_string(n));
        if (c.sameBytes) {
            ASSERT_EQ(runProgram("pdfimages", {"-j", pdf, out}).exitCode, 0);
            EXPECT_EQ(testhost::readFile(out + "-000.jpg"), testhost::readFile(c.input.front())) << c.label;
        } else {
            ASSERT_EQ(runProgram("pdfimages", {"-png", pdf, out}).exitCode, 0);
            EXPECT_EQ(difference(pnm(out + "-000.png"), source), "") << c.label << " from pdfimages";
        }
        // poppler draws the picture over the whole page: rendered at the
        // picture's resolution it is the picture's size and as dark.
        r = runProgram("pdftoppm", {"-gray", "-rx", std::to_string(c.xDpi), "-ry", std::to_string(c.yDpi),
                                    pdf, path("render" + std::to_string(n))});
        ASSERT_EQ(r.exitCode, 0) << c.label << " " << describe(r);
        // A file with one page gets the suffix -1 with no leading zeros.
        const Picture rendered = pnm(path("render" + std::to_string(n) + "-1.pgm"));
        // The page size is kept in points, and turning it back into pixels may round to one more
        // or less.
        EXPECT_NEAR(rendered.width, source.width, 1) << c.label;
        EXPECT_NEAR(rendered.height, source.height, 1) << c.label;
        // The rendering is grey while the source may be in colour, so both are reduced to luma and
        // averaged. A picture drawn over half the page would show: with a mean of 120 and the rest
        // white the result would be near 187, far outside the tolerance of 6, which leaves room
        // for smoothing and rounding.
        const auto meanGrey = [](const Picture& p) {
            double sum = 0;
            for (int32_t y = 0; y < p.height; ++y)
                for (int32_t x = 0; x < p.width; ++x) sum += pcxhost::luma(p.colorAt(x, y));
            return sum / (double(p.width) * double(p.height));
        };
        EXPECT_NEAR(meanGrey(rendered), meanGrey(source), 6) << c.label << " as pdftoppm draws it";
        // Back through pcxtool's own reader, with the resolution.
        const std::string back = path("back" + std::to_string(n) + ".png");
        r = pcxtool({"convert", pdf, back});
        ASSERT_EQ(r.exitCode, 0) << c.label << " " << describe(r);
        const Picture read = pnm(back);
        // A JPEG may be decoded a little differently on the two ways, so it is held to 45 dB, a
        // mean squared error of about 2. The other kinds are stored without loss and must match
        // exactly.
        if (c.sameBytes)
            EXPECT_GT(psnr(read, source), 45) << c.label;
        else
            EXPECT_EQ(difference(read, source), "") << c.label << " read back";
        // PNG keeps resolution in whole pixels per metre: 96 dpi is stored as 3780, which is
        // 96.012 dpi, so these checks also need the value rounded back to a whole number.
        EXPECT_EQ(read.xDpi, c.xDpi) << c.label;
        EXPECT_EQ(read.yDpi, c.yDpi) << c.label;
    }
}

// Three hundred pages of as many sizes: every object the cross-reference
// table names starts where it says, and the readers find every page in order.
TEST_F(FormatPeers, AManyPagePdfHasEveryObjectWhereItsTableSays) {
    if (!pcxhost::canWrite(pcxhost::FileFormat::Pdf)) GTEST_SKIP() << "no PDF in this build";
    if (!haveAll({"pdfinfo", "pdfimages", "qpdf"})) GTEST_SKIP() << "poppler-utils or qpdf missing";
    const int32_t pages = 300;
    std::vector<std::string> args = {"convert"};
    std::vector<Picture> source;
    for (int32_t i = 0; i < pages; ++i) {
        // Bilevel, grey and palette pages in turn, each of its own width.
        Picture p = bilevelPage(i, 20 + i, 9 + i % 7);
        // The black pixels become a grey of at most 199 and the white ones one of at least 206, so
        // the drawing can still be seen whatever the page number. Page index 1 has 1 on 254.
        if (i % 3 == 1)
            for (uint8_t& v : p.pixels) v = uint8_t(v == 0 ? i % 200 : 255 - i % 50);
        if (i % 3 == 2) {
            p.kind = PixelKind::Indexed;
            p.palette = {Rgb{uint8_t(i), 0, 0}, Rgb{0, uint8_t(i), 9}, Rgb{1, 2, uint8_t(255 - i)}};
            // Black becomes entry 1, and white becomes entry 0 on even and entry 2 on odd page
            // indexes, so each of the three palette entries is used by some page and a palette of
            // the wrong page or order changes the colours.
            for (uint8_t& v : p.pixels) v = v == 0 ? 1 : uint8_t(i % 2 * 2);
        }
        source.push_back(p);
        args.push_back(path("page" + std::to_string(i) + ".png"));
        pcxhost::writePicture(args.back(), pcxhost::FileFormat::Png, p);
    }
    args.push_back(path("many.pdf"));
    RunResult r = pcxtool(args);
    ASSERT_EQ(r.exitCode, 0) << describe(r);

    // The table's entries, read by hand.
    const testhost::Bytes bytes = testhost::readFile(path("many.pdf"));
    const std::string file(bytes.begin(), bytes.end());
    // Searched from the end, because the compressed images before it may hold any bytes, and the
    // last startxref is the one that counts.
    const size_t start = file.rfind("startxref\n");
    ASSERT_NE(start, std::string::npos);
    // Ten is the length of "startxref\n"; stoul then reads digits up to the line's end.
    const size_t xref = std::stoul(file.substr(start + 10));
    ASSERT_EQ(file.compare(xref, 7, "xref\n0 "), 0) << "startxref points at " << xref;
    // The number after "xref\n0 " counts the entries, object 0 included, so the real objects run
    // from 1 to objects - 1.
    const size_t objects = std::stoul(file.substr(xref + 7));
    EXPECT_GT(objects, size_t(3 * pages));
    // The first entry begins after the line with the count. Object 0 is never a real object: it is
    // the head of the free list, with generation 65535.
    size_t entry = file.find('\n', xref + 7) + 1;
    EXPECT_EQ(file.compare(entry, 20, "0000000000 65535 f \n"), 0);
    for (size_t object = 1; object < objects; ++object) {
        // An entry is exactly twenty bytes: ten digits of offset, a blank, five digits of
        // generation, a blank, the letter and a line end of two bytes. Readers jump straight to an
        // entry on that basis, so its second half is compared byte by byte.
        entry += 20;
        ASSERT_EQ(file.compare(entry + 10, 10, " 00000 n \n"), 0) << "entry " << object;
        // stoul reads decimal by default, so the leading zeros do not make the offset octal.
        const size_t offset = std::stoul(file.substr(entry, 10));
        // The header must start at the very byte named. An offset wrong by one fails here, even
        // where a reader would search nearby and find the object.
        const std::string head = std::to_string(object) + " 0 obj\n";
        EXPECT_EQ(file.compare(offset, head.size(), head), 0) << "object " << object << " at " << offset;
    }
    // The loop ends with entry on the last object, so twenty bytes further is the end of the
    // table. A count that is too small would leave another entry here instead of the trailer.
    EXPECT_EQ(file.compare(entry + 20, 8, "trailer "), 0);
    EXPECT_NE(file.find("/Size " + std::to_string(objects) + " ", entry), std::string::npos);

    r = runProgram("qpdf", {"--check", path("many.pdf")});
    // qpdf can rebuild a broken table and only warn about it, so the word is looked for as well as
    // the exit code.
    EXPECT_EQ(r.exitCode, 0) << describe(r);
    EXPECT_EQ(r.out.find("WARNING"), std::string::npos) << r.out;
    const RunResult info = runProgram("pdfinfo", {path("many.pdf")});
    EXPECT_NE(info.out.find("Pages:           300\n"), std::string::npos) << info.out;
    const std::vector<ListedImage> images = listImages(path("many.pdf"));
    ASSERT_EQ(images.size(), size_t(pages));
    ASSERT_EQ(runProgram("pdfimages", {"-png", path("many.pdf"), path("many")}).exitCode, 0);
    for (int32_t i = 0; i < pages; ++i) {
        EXPECT_EQ(images[size_t(i)].encoding, i % 3 == 0 ? "ccitt" : "image") << "page " << i + 1;
        char name[32];
        std::snprintf(name, sizeof name, "many-%03d.png", i);
        // Each page has its own width, 20 + i, so a page out of place is reported as a wrong size
        // before any pixel is compared.
        EXPECT_EQ(difference(pnm(path(name)), source[size_t(i)]), "") << "page " << i + 1;
    }
}

// Files of every format as the other tools write them convert with pcxtool
// to the pixels ImageMagick decodes from them.
TEST_F(FormatPeers, FilesOfOtherToolsGiveThePixelsTheyDecodeTo) {
    if (!pcxhost::canRead(pcxhost::FileFormat::Tiff)) GTEST_SKIP() << "no library formats in this build";
    if (!haveAll({"/usr/bin/convert", "tiffcp", "cwebp"}))
        GTEST_SKIP() << "ImageMagick, tiffcp or cwebp missing";
    // The sources: a colour picture, a grey one, one of 16 colours, a bilevel one.
    const std::string colour = path("colour.ppm"), grey = path("grey.pgm"), sixteen = path("sixteen.png"),
                      bilevel = path("bilevel.pbm");
    // The grey picture is drawn separately at the same size; the 16-colour and bilevel ones are
    // derived from this one. The width is larger than the height, which is what makes a missed
    // rotation visible later.
    ASSERT_EQ(
        runProgram(imagemagick, {"-seed", "3", "-size", "97x61", "plasma:fractal", "-depth", "8", colour})
            .exitCode,
        0);
    ASSERT_EQ(
        runProgram(imagemagick, {"-size", "97x61", "gradient:black-white", "-depth", "8", grey}).exitCode, 0);
    ASSERT_EQ(runProgram(imagemagick, {colour, "-colors", "16", "-type", "Palette", sixteen}).exitCode, 0);
    ASSERT_EQ(runProgram(imagemagick, {colour, "-threshold", "50%", bilevel}).exitCode, 0);
    struct Case {
        const char* name;
        std::string program;
        std::vector<std::string> args;  // make path(name) from a source
        // Below 99 it is a lower limit in dB. An error of one step in each sample gives 48.1 dB,
        // so the 45 of the 16-bit cases allows the difference between truncating and rounding but
        // not much more.
        double bound;                   // 99: every pixel
    } cases[] = {
        {"lzw.tif", "tiffcp", {"-c", "lzw"}, 99},
        {"packbits.tif", "tiffcp", {"-c", "packbits"}, 99},
        {"deflate.tif", "tiffcp", {"-c", "zip"}, 99},
        {"tiled.tif", "tiffcp", {"-t", "-w", "32", "-l", "32", "-c", "lzw"}, 99},
        {"jpeg.tif", "tiffcp", {"-c", "jpeg:90", "-r", "16"}, 30},
        {"g3.tif", "tiffcp", {"-c", "g3"}, 99},
        {"g4.tif", "tiffcp", {"-c", "g4"}, 99},
        // 16-bit samples: ImageMagick's reduction truncates where ours rounds.
        {"colour16.tif", imagemagick, {"-depth", "16"}, 45},
        {"grey16.tif", imagemagick, {"-depth", "16"}, 45},
        {"palette.tif", imagemagick, {"-type", "Palette"}, 99},
        {"rle8.bmp", imagemagick, {"-type", "Palette", "-compress", "RLE"}, 99},
        {"bmp3.bmp", imagemagick, {"-define", "bmp:format=bmp3"}, 99},
        {"bmp32.bmp", imagemagick, {"-define", "bmp:format=bmp4", "-type", "TrueColorAlpha"}, 99},
        {"frames.gif", imagemagick, {}, 99},
        {"lossless.webp", "cwebp", {"-lossless", "-quiet"}, 99},
        {"lossy.webp", "cwebp", {"-q", "90", "-quiet"}, 30},
        {"grey.jpg", imagemagick, {"-quality", "95"}, 30},
        {"rotated.jpg", python, {}, 30},
        {"cmyk.jpg", imagemagick, {"-colorspace", "CMYK"}, 25},
    };
    for (const Case& c : cases) {
        const std::string name = c.name, file = path(name);
        // Bilevel sources for the fax codecs, palette ones where a palette is asked for.
        const bool fax = name == "g3.tif" || name == "g4.tif";
        // The source is chosen by the name of the case, with rfind at position 0 as a test for a
        // prefix, so grey16.tif and grey.jpg both get the grey picture. A new case for a bilevel
        // or palette format must be added here, or it is made from the colour picture.
        std::string from = fax                                                                   ? bilevel
                           : name.rfind("grey", 0) == 0                                          ? grey
                           : name == "rle8.bmp" || name == "palette.tif" || name == "frames.gif" ? sixteen
                                                                                                 : colour;
        RunResult made;
        if (c.program == "tiffcp") {
            // tiffcp reads TIFF: the source becomes one through ImageMagick first.
            const std::string plain = path(name + ".src.tif");
            // Written without compression so that the codec under test is the one tiffcp applies.
            ASSERT_EQ(runProgram(imagemagick, {from, "-compress", "none", plain}).exitCode, 0);
            std::vector<std::string> args = c.args;
            args.insert(args.end(), {plain, file});
            made = runProgram("tiffcp", args);
        } else if (c.program == python) {
            // Pillow writes the EXIF orientation 6: the picture is turned a quarter right.
            made = runProgram(python,
                              {"-c",
                               "import sys\nfrom PIL import Image\nexif = Image.Exif()\nexif[0x0112] = 6\n"
                               "Image.open(sys.argv[1]).save(sys.argv[2], exif=exif, quality=95)\n",
                               from, file});
        } else if (c.program == "cwebp") {
            std::vector<std::string> args = c.args;
            args.insert(args.end(), {from, "-o", file});
            made = runProgram("cwebp", args);
        } else {
            std::vector<std::string> args = {from};
            args.insert(args.end(), c.args.begin(), c.args.end());
            // Two inputs make two frames, the second from the colour picture cut to 64 colours to
            // fit a GIF palette. Dithering is off. This replaces the argument list built above, so
            // options in the case's own args would be lost.
            if (name == "frames.gif") args = {from, colour, "-colors", "64", "+dither"};
            args.push_back(file);
            made = runProgram(imagemagick, args);
        }
        ASSERT_EQ(made.exitCode, 0) << name << " " << describe(made);

        // Every page: pcxtool's pixels beside ImageMagick's.
        const int32_t pages = name == "frames.gif" ? 2 : 1;
        for (int32_t page = 1; page <= pages; ++page) {
            const std::string ours = path(name + "-" + std::to_string(page) + ".ppm"),
                              theirs = path(name + "-" + std::to_string(page) + ".im.ppm");
            RunResult r = pcxtool({"convert", file, ours, "--page", std::to_string(page)});
            ASSERT_EQ(r.exitCode, 0) << name << " " << describe(r);
            // ImageMagick counts frames from 0 and pcxtool counts pages from 1, so page 2 is
            // compared with file[1].
            const std::string frame = file + "[" + std::to_string(page - 1) + "]";
            std::vector<std::string> decode = {frame};
            if (name == "rotated.jpg") decode.push_back("-auto-orient");
            if (name == "cmyk.jpg") decode.insert(decode.end(), {"-colorspace", "sRGB"});
            // ImageMagick has to be asked for what pcxtool is expected to do unasked: turn the
            // picture by its EXIF orientation and convert CMYK to RGB. The depth of 8 brings
            // 16-bit samples down to the range of ours.
            decode.insert(decode.end(), {"-depth", "8", "ppm:" + theirs});
            ASSERT_EQ(runProgram(imagemagick, decode).exitCode, 0) << name;
            const Picture got = pnm(ours), want = pnm(theirs);
            if (name == "rotated.jpg") {
                // The source is 97 x 61, so a quarter turn makes it 61 wide.
                EXPECT_EQ(got.width, 61) << "the EXIF orientation was not applied";
            }
            if (c.bound >= 99)
                EXPECT_EQ(difference(got, want), "") << name << " page " << page;
            else
                EXPECT_GT(psnr(got, want), c.bound) << name << " page " << page;
        }
    }
}

// A TIFF page of one uncompressed strip, written byte by byte (little
// endian): samples of any width, packed from the top bit of each row's first
// byte on (16-bit samples as 16-bit numbers), and a colour map when given.
testhost::Bytes handMadeTiff(uint32_t width, uint32_t height, uint16_t bits, uint16_t samples,
                             uint16_t photometric, const std::vector<uint32_t>& values,
                             const std::vector<uint16_t>& colourMap) {
    testhost::Bytes strip;
    for (uint32_t y = 0; y < height; ++y) {
        uint64_t acc = 0;
        int n = 0;
        for (uint32_t i = 0; i < width * samples; ++i) {
            const uint32_t v = values[size_t(y) * width * samples + i];
            if (bits == 16) {
                strip.push_back(uint8_t(v));
                strip.push_back(uint8_t(v >> 8));
                continue;
            }
            acc = acc << bits | v;
            for (n += bits; n >= 8; n -= 8) strip.push_back(uint8_t(acc >> (n - 8)));
        }
        if (n > 0) strip.push_back(uint8_t(acc << (8 - n)));
    }
    testhost::Bytes out;
    out.reserve(strip.size() + 512 + 6 * colourMap.size());
    for (int b : {0x49, 0x49, 42, 0, 0, 0, 0, 0})
        out.push_back(uint8_t(b));  // "II", 42, the directory's offset
    auto put16 = [](testhost::Bytes& b, uint32_t v) { b.insert(b.end(), {uint8_t(v), uint8_t(v >> 8)}); };
    auto put32 = [&](testhost::Bytes& b, uint32_t v) { put16(b, v & 0xFFFF), put16(b, v >> 16); };
    out.insert(out.end(), strip.begin(), strip.end());
    if (out.size() % 2 != 0) out.push_back(0);
    // Values that do not fit in an entry follow the directory.
    struct Entry {
        uint16_t tag, type;
        std::vector<uint32_t> values;
    };
    std::vector<Entry> entries = {
        {256, 4, {width}},   {257, 4, {height}},      {258, 3, std::vector<uint32_t>(samples, bits)},
        {259, 3, {1}},       {262, 3, {photometric}}, {273, 4, {8}},
        {277, 3, {samples}}, {278, 4, {height}},      {279, 4, {uint32_t(strip.size())}}};
    if (!colourMap.empty()) entries.push_back({320, 3, {colourMap.begin(), colourMap.end()}});
    const uint32_t directory = uint32_t(out.size());
    out[4] = uint8_t(directory), out[5] = uint8_t(directory >> 8);
    testhost::Bytes after;
    uint32_t afterAt = directory + 2 + 12 * uint32_t(entries.size()) + 4;
    put16(out, uint32_t(entries.size()));
    for (const Entry& e : entries) {
        put16(out, e.tag), put16(out, e.type), put32(out, uint32_t(e.values.size()));
        testhost::Bytes data;
        for (uint32_t v : e.values) e.type == 3 ? put16(data, v) : put32(data, v);
        if (data.size() <= 4) {
            data.resize(4);
            out.insert(out.end(), data.begin(), data.end());
        } else {
            put32(out, afterAt + uint32_t(after.size()));
            after.insert(after.end(), data.begin(), data.end());
        }
    }
    put32(out, 0);
    out.insert(out.end(), after.begin(), after.end());
    return out;
}

// Palette, grey and colour TIFF pages of every sample width from 1 to 16
// bits, 13 pixels wide so that samples straddle bytes: pcxtool gives the
// pixels ImageMagick decodes (palette colours exactly; grey and colour
// within ImageMagick's own rounding of one step), and a min-is-white page
// the inverse of its min-is-black twin.
TEST_F(FormatPeers, TiffSamplesOfEveryWidthGiveThePixelsImageMagickDecodes) {
    if (!pcxhost::canRead(pcxhost::FileFormat::Tiff)) GTEST_SKIP() << "no library formats in this build";
    if (!haveAll({"/usr/bin/convert"})) GTEST_SKIP() << "ImageMagick missing";
    const uint32_t width = 13, height = 5;
    uint32_t seed = 12345;
    auto random = [&](uint32_t below) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % below;
    };
    auto decoded = [&](const std::string& file) {
        const std::string ours = file + ".ppm";
        const RunResult r = pcxtool({"convert", file, ours});
        EXPECT_EQ(r.exitCode, 0) << file << " " << describe(r);
        return r.exitCode == 0 ? pcxhost::toRgb(pnm(ours)) : Picture{};
    };
    for (uint16_t bits = 1; bits <= 16; ++bits) {
        const uint32_t top = (1u << bits) - 1u;
        // Palette: colours of 8-bit steps (v * 257), so that no rounding is in play.
        struct Kind {
            const char* name;
            uint16_t photometric, samples;
        } kinds[] = {{"palette", 3, 1}, {"grey", 1, 1}, {"colour", 2, 3}};
        std::vector<uint32_t> greyValues;
        for (const Kind& kind : kinds) {
            SCOPED_TRACE(std::string(kind.name) + " of " + std::to_string(bits) + " bits");
            std::vector<uint32_t> values(size_t(width) * height * kind.samples);
            for (uint32_t& v : values) v = random(top + 1);
            // The extremes, whatever the draw.
            values[0] = 0, values[1] = top;
            std::vector<uint16_t> colourMap;
            if (kind.photometric == 3)
                for (uint32_t i = 0; i < 3 * (top + 1); ++i) colourMap.push_back(uint16_t(random(256) * 257));
            const std::string file = path(std::string(kind.name) + std::to_string(bits) + ".tif");
            testhost::writeFile(
                file, handMadeTiff(width, height, bits, kind.samples, kind.photometric, values, colourMap));
            const Picture got = decoded(file);
            const std::string theirs = file + ".im.ppm";
            ASSERT_EQ(runProgram(imagemagick, {file, "-depth", "8", "ppm:" + theirs}).exitCode, 0);
            const Picture want = pcxhost::toRgb(pnm(theirs));
            ASSERT_EQ(got.width, int32_t(width));
            ASSERT_EQ(got.height, int32_t(height));
            ASSERT_EQ(want.pixels.size(), got.pixels.size());
            int worst = 0;
            for (size_t i = 0; i < got.pixels.size(); ++i)
                worst = std::max(worst, std::abs(int(got.pixels[i]) - int(want.pixels[i])));
            EXPECT_LE(worst, kind.photometric == 3 ? 0 : 1) << "the largest difference from ImageMagick";
            if (kind.photometric != 1) continue;
            // The same samples min-is-white.
            const std::string white = path("white" + std::to_string(bits) + ".tif");
            testhost::writeFile(white, handMadeTiff(width, height, bits, 1, 0, values, {}));
            const Picture inverse = decoded(white);
            ASSERT_EQ(inverse.pixels.size(), got.pixels.size());
            size_t wrong = 0;
            for (size_t i = 0; i < got.pixels.size(); ++i) wrong += inverse.pixels[i] != 255 - got.pixels[i];
            EXPECT_EQ(wrong, 0u) << "min-is-white samples that are not the inverse of min-is-black";
        }
    }
}

// Strips and tiles beyond the 16 MiB that the TIFF reader decodes whole
// without a look at their data: one Deflate strip of a grey page (read a row
// at a time), one tile of a colour page, and one LZW strip of a CMYK page
// (libtiff's RGBA reader): the pixels ImageMagick decodes.
TEST_F(FormatPeers, TiffStripsAndTilesOfMoreThan16MiBGiveThePixelsImageMagickDecodes) {
    if (!pcxhost::canRead(pcxhost::FileFormat::Tiff)) GTEST_SKIP() << "no library formats in this build";
    if (!haveAll({"/usr/bin/convert", "tiffcp"})) GTEST_SKIP() << "ImageMagick or tiffcp missing";
    const std::string colour = path("colour.ppm"), grey = path("grey.pgm");
    ASSERT_EQ(
        runProgram(imagemagick, {"-size", "3008x2000", "gradient:red-blue", "-depth", "8", colour}).exitCode,
        0);
    ASSERT_EQ(
        runProgram(imagemagick, {"-size", "4500x4000", "gradient:black-white", "-depth", "8", grey}).exitCode,
        0);
    struct Case {
        const char* name;
        std::string source;
        std::vector<std::string> tiffcp;  // 18 MB of grey, 18 MB of colour, 24 MB of CMYK
    } cases[] = {
        {"grey-strip.tif", grey, {"-c", "zip", "-r", "4000"}},
        {"colour-tile.tif", colour, {"-c", "zip", "-t", "-w", "3008", "-l", "2000"}},
        {"cmyk-strip.tif", colour, {"-c", "lzw", "-r", "2000"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string plain = path(std::string(c.name) + ".src.tif"), file = path(c.name);
        std::vector<std::string> make = {c.source};
        if (std::string(c.name) == "cmyk-strip.tif") make.insert(make.end(), {"-colorspace", "CMYK"});
        make.insert(make.end(), {"-compress", "none", plain});
        ASSERT_EQ(runProgram(imagemagick, make).exitCode, 0);
        std::vector<std::string> args = c.tiffcp;
        args.insert(args.end(), {plain, file});
        ASSERT_EQ(runProgram("tiffcp", args).exitCode, 0);
        const std::string ours = file + ".ppm", theirs = file + ".im.ppm";
        const RunResult r = pcxtool({"convert", file, ours});
        ASSERT_EQ(r.exitCode, 0) << describe(r);
        std::vector<std::string> decode = {file};
        if (std::string(c.name) == "cmyk-strip.tif") decode.insert(decode.end(), {"-colorspace", "sRGB"});
        decode.insert(decode.end(), {"-depth", "8", "ppm:" + theirs});
        ASSERT_EQ(runProgram(imagemagick, decode).exitCode, 0);
        const Picture got = pnm(ours), want = pnm(theirs);
        if (std::string(c.name) == "cmyk-strip.tif")
            EXPECT_GT(psnr(got, want), 30);  // libtiff's CMYK to RGB is not ImageMagick's
        else
            EXPECT_EQ(difference(got, want), "");
    }
}

// Every page pcxtool writes in every format decodes in the other tools to
// the PCX page it came from.
TEST_F(FormatPeers, WhatPcxtoolWritesDecodesInTheOtherTools) {
    if (!pcxhost::canWrite(pcxhost::FileFormat::Tiff)) GTEST_SKIP() << "no library formats in this build";
    if (!haveAll({"/usr/bin/convert", "dwebp", "tiffinfo", "pdfimages"})) GTEST_SKIP() << "a peer is missing";
    const std::string charts = path("charts.dcx");
    ASSERT_EQ(pcxtool({"chart", charts, "--width", "97", "--height", "61"}).exitCode, 0);
    std::vector<Picture> pages;
    for (int32_t i = 1; i <= 4; ++i) pages.push_back(builtHost().loadPicture(charts, i));

    // Multi-page formats take all four pages.
    ASSERT_EQ(pcxtool({"convert", charts, path("all.tiff")}).exitCode, 0);
    ASSERT_EQ(pcxtool({"convert", charts, path("all.gif")}).exitCode, 0);
    ASSERT_EQ(pcxtool({"convert", charts, path("all.pdf")}).exitCode, 0);
    RunResult tags = runProgram("tiffinfo", {path("all.tiff")});
    EXPECT_EQ(count(tags.out, "Compression Scheme: CCITT Group 4"), size_t(1)) << tags.out;
    EXPECT_EQ(count(tags.out, "Compression Scheme: AdobeDeflate"), size_t(3)) << tags.out;
    EXPECT_EQ(count(tags.out, "Resolution: 96, 96 pixels/inch"), size_t(4)) << tags.out;
    EXPECT_EQ(count(tags.out, "Photometric Interpretation: palette color"), size_t(2)) << tags.out;
    ASSERT_EQ(runProgram("pdfimages", {"-png", path("all.pdf"), path("pdf")}).exitCode, 0);
    for (int32_t i = 0; i < 4; ++i) {
        const std::string im = path("tiff" + std::to_string(i) + ".ppm");
        ASSERT_EQ(runProgram(imagemagick,
                             {path("all.tiff") + "[" + std::to_string(i) + "]", "-depth", "8", "ppm:" + im})
                      .exitCode,
                  0);
        EXPECT_EQ(difference(pnm(im), pages[size_t(i)]), "") << "TIFF page " << i + 1;
        char name[32];
        std::snprintf(name, sizeof name, "pdf-%03d.png", i);
        EXPECT_EQ(difference(pnm(path(name)), pages[size_t(i)]), "") << "PDF page " << i + 1;
        const std::string gif = path("gif" + std::to_string(i) + ".ppm");
        ASSERT_EQ(runProgram(imagemagick,
                             {path("all.gif") + "[" + std::to_string(i) + "]", "-depth", "8", "ppm:" + gif})
                      .exitCode,
                  0);
        // GIF holds 256 colours: the 24-bit page is reduced to them.
        if (i < 3)
            EXPECT_EQ(difference(pnm(gif), pages[size_t(i)]), "") << "GIF page " << i + 1;
        else
            EXPECT_GT(psnr(pnm(gif), pages[size_t(i)]), 28) << "GIF page " << i + 1;
    }

    // Single-page formats, page by page.
    for (int32_t i = 1; i <= 4; ++i) {
        const std::string n = std::to_string(i);
        for (const char* ext : {"bmp", "webp", "jpg"})
            ASSERT_EQ(pcxtool({"convert", charts, path("p" + n + "." + ext), "--page", n}).exitCode, 0)
                << ext;
        ASSERT_EQ(
            pcxtool({"convert", charts, path("q" + n + ".webp"), "--page", n, "--quality", "90"}).exitCode,
            0);
        const Picture& want = pages[size_t(i - 1)];
        ASSERT_EQ(runProgram(imagemagick, {path("p" + n + ".bmp"), "-depth", "8", "ppm:" + path("bmp.ppm")})
                      .exitCode,
                  0);
        EXPECT_EQ(difference(pnm(path("bmp.ppm")), want), "") << "BMP page " << i;
        ASSERT_EQ(
            runProgram("dwebp", {"-quiet", path("p" + n + ".webp"), "-ppm", "-o", path("webp.ppm")}).exitCode,
            0);
        EXPECT_EQ(difference(pnm(path("webp.ppm")), want), "") << "lossless WebP page " << i;
        ASSERT_EQ(runProgram("dwebp", {"-quiet", path("q" + n + ".webp"), "-ppm", "-o", path("lossy.ppm")})
                      .exitCode,
                  0);
        // Lossy codecs on the sharp edges of the palette charts say little;
        // the black-and-white and the colour page hold them to a bound.
        if (i == 1 || i == 4) {
            EXPECT_GT(psnr(pnm(path("lossy.ppm")), want), 22) << "lossy WebP page " << i;
        }
        ASSERT_EQ(runProgram(imagemagick, {path("p" + n + ".jpg"), "-depth", "8", "ppm:" + path("jpeg.pnm")})
                      .exitCode,
                  0);
        if (i == 1 || i == 4) {
            EXPECT_GT(psnr(pnm(path("jpeg.pnm")), want), 22) << "JPEG page " << i;
        }
    }

    // A photograph-like picture through the lossy writers, decoded by the others.
    const std::string photo = path("photo.ppm");
    ASSERT_EQ(runProgram(imagemagick, {"-seed", "5", "-size", "160x120", "plasma:fractal", "-blur", "0x1",
                                       "-depth", "8", photo})
                  .exitCode,
              0);
    ASSERT_EQ(pcxtool({"convert", photo, path("photo.jpg")}).exitCode, 0);
    ASSERT_EQ(pcxtool({"convert", photo, path("photo.webp"), "--quality", "85"}).exitCode, 0);
    ASSERT_EQ(
        runProgram(imagemagick, {path("photo.jpg"), "-depth", "8", "ppm:" + path("photo-jpg.ppm")}).exitCode,
        0);
    ASSERT_EQ(
        runProgram("dwebp", {"-quiet", path("photo.webp"), "-ppm", "-o", path("photo-webp.ppm")}).exitCode,
        0);
    EXPECT_GT(psnr(pnm(path("photo-jpg.ppm")), pnm(photo)), 35);
    EXPECT_GT(psnr(pnm(path("photo-webp.ppm")), pnm(photo)), 30);
}

}  // namespace
