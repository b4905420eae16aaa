// Cross-checks with PCX writers that no one here wrote: pictures encoded by
// netpbm's ppmtopcx, ImageMagick, GraphicsMagick and Pillow load, through the
// test host, to exactly the pixels they were made from.
#include <fstream>
#include <random>
#include <set>

#include "LoadHelpers.h"
#include "TestHost.h"

using namespace testhost;
using loadhelpers::colourOf;
using loadhelpers::Picture;
using loadhelpers::pixelAt;

namespace {

// The bare names are found through the shell's search path, while the absolute ones pin one
// binary, so that another program called convert or python3 earlier on the path is not run
// instead.
const char* const PPMTOPCX = "ppmtopcx";
const char* const IMAGEMAGICK = "/usr/bin/convert";
const char* const GRAPHICSMAGICK = "gm";
const char* const PYTHON = "/usr/bin/python3";

class PeerLoad : public LeakCheckedTest {
   protected:
    // googletest builds a new fixture for each test, so tests share no files. Within one test the
    // loops reuse the same names, and each case overwrites the files of the case before.
    TempDir dir;
};

// Distinct colours, far apart, with no component of exactly 1 (a one-bit
// page widens those to 255); greys only when asked.
std::vector<uint32_t> palette(std::mt19937& random, int count, bool grey) {
    std::vector<uint32_t> colours;
    // The limit on tries ends the loop when the distance rule leaves no room for another colour.
    // For greys that comes early: with steps of 5 from 0 to 255, at most 52 can fit.
    for (int tries = 0; int(colours.size()) < count && tries < 100000; ++tries) {
        uint32_t c = 0;
        if (grey) {
            uint32_t v = uint32_t(random() % 256);
            // Copies the value into all three components: 0x40 becomes 0x404040.
            c = v * 0x010101u;
        } else {
            for (int k = 0; k < 3; ++k) c = c << 8 | uint32_t(random() % 256);
        }
        bool usable = true;
        for (int k = 0; k < 3; ++k) usable &= ((c >> (8 * k)) & 0xFF) != 1;
        for (uint32_t other : colours) {
            // The distance of two colours is their largest difference in one component, and it
            // must be 5 or more. Beside 0x102030, 0x102034 is refused and 0x102035 is kept; a
            // duplicate has distance 0 and is refused too.
            int far = 0;
            for (int k = 0; k < 3; ++k)
                far = std::max(far, std::abs(int((c >> (8 * k)) & 0xFF) - int((other >> (8 * k)) & 0xFF)));
            usable &= far > 4;
        }
        if (usable) colours.push_back(c);
    }
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one.
    EXPECT_EQ(int(colours.size()), count) << "no room for so many colours that far apart";
    // Keeps the palette from being empty, since makePicture takes a remainder by its size.
    if (colours.empty()) colours.push_back(0);
    return colours;
}

// A picture of the given colours (all colours of the palette are used),
// with stretches of equal pixels so that runs form; 0 colours: any colour,
// mostly changing from pixel to pixel.
Picture makePicture(int32_t width, int32_t height, int colours, uint32_t seed, bool grey = false) {
    // The output of mt19937 is fixed by the standard, so a seed gives the same picture on every
    // run and a failure can be repeated.
    std::mt19937 random(seed);
    std::vector<uint32_t> chosen = colours > 0 ? palette(random, colours, grey) : std::vector<uint32_t>{};
    Picture p;
    p.width = width;
    p.height = height;
    uint32_t c = 0;
    for (int32_t i = 0; i < width * height; ++i) {
        // The first pixels go through the palette once, in order, which is how every colour comes
        // to be used. It needs at least as many pixels as colours: 45 x 9 gives 405, enough for
        // 200.
        if (colours > 0 && size_t(i) < chosen.size()) {
            // Otherwise c is drawn anew in 2 of 8 cases with a palette, so a colour lasts about
            // four pixels or longer, and in 7 of 8 without one. When nothing is drawn, the pixel
            // repeats the one before.
            c = chosen[size_t(i)];
        } else if (random() % 8 < (colours > 0 ? 2u : 7u)) {
            c = colours > 0 ? chosen[random() % chosen.size()] : uint32_t(random()) & 0xFFFFFF;
        }
        // Stored as red, green, blue: 0x102030 gives the bytes 16, 32, 48.
        p.rgb.push_back(uint8_t(c >> 16));
        p.rgb.push_back(uint8_t(c >> 8));
        p.rgb.push_back(uint8_t(c));
    }
    return p;
}

// The picture as PGM (greys) or PBM (black and white, 1 = black).
void writePgm(const std::string& path, const Picture& picture) {
    // Binary mode matters here: a sample with the value 10 must not be taken for a line end and
    // changed.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << "P5\n" << picture.width << " " << picture.height << "\n255\n";
    // Writes only the first byte of each triple, so the picture must be grey, with three equal
    // components.
    for (size_t i = 0; i < picture.rgb.size(); i += 3) out.put(char(picture.rgb[i]));
    ASSERT_TRUE(out.good());
}

void writePbm(const std::string& path, const Picture& picture) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << "P4\n" << picture.width << " " << picture.height << "\n";
    for (int32_t y = 0; y < picture.height; ++y) {
        // PBM rows start on a byte boundary. A width of 53 takes (53 + 7) / 8 = 7 bytes, and the
        // last three bits stay 0.
        Bytes row(size_t((picture.width + 7) / 8), 0);
        // The leftmost pixel is the highest bit: x = 10 is bit 0x80 >> 2 = 0x20 of byte 1.
        for (int32_t x = 0; x < picture.width; ++x)
            if (picture.at(x, y) == 0) row[size_t(x / 8)] |= uint8_t(0x80 >> (x % 8));
        out.write(reinterpret_cast<const char*>(row.data()), std::streamsize(row.size()));
    }
    ASSERT_TRUE(out.good());
}

Picture blackAndWhite(int32_t width, int32_t height, uint32_t seed) {
    Picture p = makePicture(width, height, 2, seed, true);
    for (size_t i = 0; i < p.rgb.size(); i += 3) {
        uint8_t v = p.rgb[i] == p.rgb[0] ? 0 : 255;
        p.rgb[i] = p.rgb[i + 1] = p.rgb[i + 2] = v;
    }
    return p;
}

// Loads the page as the host would and compares every pixel with the picture.
void expectPicture(const std::string& path, const Picture& picture, int32_t bitsPerPixel,
                   int32_t pageNumber = 1) {
    // The page is loaded once with a roomy buffer and once with one of 3 bytes, so that a result
    // depending on where a read ends shows up as a wrong pixel.
    for (uint32_t bufferSize : {4096u, 3u}) {
        SCOPED_TRACE("read buffer " + std::to_string(bufferSize));
        FileInfo info{};
        // A failing ASSERT leaves only this function; the caller's loop goes on to its next case.
        ASSERT_EQ(describe(path, pageNumber, &info), RESULT_OK);
        ASSERT_EQ(info.width, picture.width);
        ASSERT_EQ(info.height, picture.height);
        ASSERT_EQ(info.bitsPerPixel, bitsPerPixel);
        LoadResult loaded = loadDescribed(path, pageNumber, bufferSize);
        ASSERT_EQ(loaded.result, RESULT_OK);
        // Must hold before the loops below, which index the rows by the picture's height.
        ASSERT_EQ(loaded.rows.size(), size_t(picture.height));
        EXPECT_EQ(loaded.freeBitmapCalls, 0u);
        if (bitsPerPixel <= 8) {
            // A full palette is required, 16 entries at 4 bits, even if the picture has fewer
            // colours.
            ASSERT_EQ(loaded.palette.size(), size_t(1) << bitsPerPixel);
        }
        for (int32_t y = 0; y < picture.height; ++y) {
            for (int32_t x = 0; x < picture.width; ++x) {
                uint32_t value = pixelAt(loaded.rows[size_t(y)], x, bitsPerPixel);
                // Up to 8 bits the pixel is an index and is looked up first. Comparing colours and
                // not indexes leaves the writer free to order its palette as it likes.
                uint32_t colour = bitsPerPixel == 24 ? value : colourOf(loaded.palette.at(value));
                ASSERT_EQ(colour, picture.at(x, y)) << "pixel " << x << " of row " << y;
            }
        }
    }
}

// Single quotes keep spaces and dollar signs from the shell. The path itself must not contain a
// single quote, as none is escaped.
std::string shellWord(const std::string& path) { return "'" + path + "'"; }

}  // namespace

TEST_F(PeerLoad, Netpbm) {
    if (!haveTool(PPMTOPCX)) GTEST_SKIP() << "ppmtopcx is not installed";
    struct Case {
        const char* name;
        const char* options;
        int colours;
        int32_t bitsPerPixel;
        uint8_t bitsPerPlane, planes;  // the page ppmtopcx is expected to write
    };
    // The header's fields and the loaded depth are listed separately because one does not simply
    // give the other: three planes of 1 bit load at 4 bits per pixel, two planes at 2.
    const Case cases[] = {
        {"one plane", "", 2, 1, 1, 1},
        {"two planes", "", 4, 2, 1, 2},
        {"three planes", "", 7, 4, 1, 3},
        {"four planes", "", 16, 4, 1, 4},
        {"four planes for three colours", "-planes=4", 3, 4, 1, 4},
        {"packed 1 bit", "-packed", 2, 1, 1, 1},
        {"packed 2 bits", "-packed", 4, 2, 2, 1},
        {"packed 4 bits", "-packed", 13, 4, 4, 1},
        {"8 bits", "", 200, 8, 8, 1},
        {"8 bits for few colours", "-8bit", 5, 8, 8, 1},
        {"24 bits", "", 0, 24, 8, 3},
        {"24 bits for few colours", "-24bit", 6, 24, 8, 3},
        {"placed away from the origin", "-xpos=7 -ypos=3", 9, 4, 1, 4},
    };
    // Each picture takes the next seed, so a case inserted in the middle changes the pictures of
    // all cases after it.
    uint32_t seed = 1;
    for (const auto& c : cases) {
        // Both widths leave five pixels over after whole groups of eight, so one-bit rows end
        // inside a byte.
        for (auto [width, height] : {std::pair<int32_t, int32_t>{45, 9}, {301, 12}}) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(width) + " wide");
            Picture picture = makePicture(width, height, c.colours, seed++);
            std::string source = dir.path("source.ppm"), pcx = dir.path("netpbm.pcx");
            loadhelpers::writePpm(source, picture);
            ASSERT_EQ(run(std::string(PPMTOPCX) + " " + c.options + " " + shellWord(source) + " > " +
                          shellWord(pcx) + " 2>/dev/null"),
                      0);
            Bytes written = readFile(pcx);
            // 128 bytes is the length of a PCX header; bytes 3 and 65, read next, hold the bits
            // per plane and the number of planes.
            ASSERT_GE(written.size(), 128u);
            EXPECT_EQ(written[3], c.bitsPerPlane);
            EXPECT_EQ(written[65], c.planes);
            expectPicture(pcx, picture, c.bitsPerPixel);
        }
    }
}

TEST_F(PeerLoad, ImageMagick) {
    if (!haveTool(IMAGEMAGICK)) GTEST_SKIP() << "ImageMagick is not installed";
    struct Case {
        const char* name;
        const char* options;
        int colours;
        int32_t bitsPerPixel;
    };
    const Case cases[] = {
        {"24 bits", "", 0, 24},
        {"8-bit palette", "-type palette", 150, 8},
        {"8-bit palette of few colours", "-type palette", 3, 8},
    };
    uint32_t seed = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Picture picture = makePicture(77, 9, c.colours, seed++);
        std::string source = dir.path("source.ppm"), pcx = dir.path("magick.pcx");
        loadhelpers::writePpm(source, picture);
        ASSERT_EQ(
            run(std::string(IMAGEMAGICK) + " " + shellWord(source) + " " + c.options + " " + shellWord(pcx)),
            0);
        expectPicture(pcx, picture, c.bitsPerPixel);
    }
}

TEST_F(PeerLoad, ImageMagickDcx) {
    if (!haveTool(IMAGEMAGICK)) GTEST_SKIP() << "ImageMagick is not installed";
    // The two pages differ in width and height, so a loader that returned the wrong page would
    // already fail on the size.
    Picture first = makePicture(31, 5, 0, 200), second = makePicture(18, 11, 0, 201);
    std::string a = dir.path("a.ppm"), b = dir.path("b.ppm"), dcx = dir.path("pages.dcx");
    loadhelpers::writePpm(a, first);
    loadhelpers::writePpm(b, second);
    ASSERT_EQ(run(std::string(IMAGEMAGICK) + " " + shellWord(a) + " " + shellWord(b) + " " + shellWord(dcx)),
              0);
    FileInfo info{};
    ASSERT_EQ(describe(dcx, 1, &info), RESULT_OK);
    ASSERT_EQ(info.pageCount, 2);
    {
        SCOPED_TRACE("page 1");
        expectPicture(dcx, first, 24, 1);
    }
    {
        SCOPED_TRACE("page 2");
        expectPicture(dcx, second, 24, 2);
    }
}

TEST_F(PeerLoad, GraphicsMagickOneBit) {
    if (!haveTool(GRAPHICSMAGICK)) GTEST_SKIP() << "GraphicsMagick is not installed";
    Picture picture = blackAndWhite(53, 6, 300);
    std::string source = dir.path("source.pbm"), pcx = dir.path("gm.pcx");
    writePbm(source, picture);
    ASSERT_EQ(run(std::string(GRAPHICSMAGICK) + " convert " + shellWord(source) + " " + shellWord(pcx)), 0);
    expectPicture(pcx, picture, 1);
}

TEST_F(PeerLoad, Pillow) {
    // Python is started only if it was found; the import then fails with a non-zero exit code if
    // Pillow is absent.
    if (!haveTool(PYTHON) || run(std::string(PYTHON) + " -c 'import PIL' 2>/dev/null") != 0)
        GTEST_SKIP() << "Pillow is not installed";
    // Reads the source picture and saves it in the mode asked for; a palette
    // picture gets exactly the picture's colours as its palette.
    std::string script = dir.path("save.py");
    {
        // The inner block closes the stream, so the whole script is on disk before Python is
        // started.
        std::ofstream out(script);
        out << "import sys\n"
               "from PIL import Image\n"
               "source, target, mode = sys.argv[1:4]\n"
               "im = Image.open(source)\n"
               "if mode == 'P':\n"
               "    im = im.convert('RGB')\n"
               "    colours = sorted(set(im.getdata()))\n"
               "    index = {c: i for i, c in enumerate(colours)}\n"
               "    p = Image.new('P', im.size)\n"
               "    p.putpalette([v for c in colours for v in c] + [0] * (768 - 3 * len(colours)))\n"
               "    p.putdata([index[c] for c in im.getdata()])\n"
               "    im = p\n"
               "else:\n"
               "    im = im.convert(mode)\n"
               "im.save(target, 'PCX')\n";
    }
    struct Case {
        const char* mode;
        int colours;
        bool grey;
        int32_t bitsPerPixel;
    };
    const Case cases[] = {
        {"1", 2, true, 1},
        {"L", 30, true, 8},
        {"P", 60, false, 8},
        {"RGB", 0, false, 24},
    };
    uint32_t seed = 400;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("mode ") + c.mode);
        Picture picture = std::string(c.mode) == "1" ? blackAndWhite(61, 8, seed++)
                                                     : makePicture(61, 8, c.colours, seed++, c.grey);
        std::string source = dir.path("source.ppm"), pcx = dir.path("pillow.pcx");
        // Each source format opens in Pillow in the mode wanted: PBM as 1, PGM as L, PPM as RGB.
        // The script's conversion then changes no pixel.
        if (std::string(c.mode) == "1") {
            source = dir.path("source.pbm");
            writePbm(source, picture);
        } else if (c.grey) {
            source = dir.path("source.pgm");
            writePgm(source, picture);
        } else {
            loadhelpers::writePpm(source, picture);
        }
        // The order of the arguments must match the script's sys.argv[1:4]: source, target, mode.
        ASSERT_EQ(run(std::string(PYTHON) + " " + shellWord(script) + " " + shellWord(source) + " " +
                      shellWord(pcx) + " " + c.mode),
                  0);
        expectPicture(pcx, picture, c.bitsPerPixel);
    }
}
