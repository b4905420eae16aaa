// Cross-checks with PCX readers and writers that no one here wrote:
// ImageMagick, GraphicsMagick, netpbm and Pillow. Files they make convert
// with pcxtool to the pixels their own decoders give; files pcxtool saves at
// every depth decode in them to the picture that was saved.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "BuiltHost.h"
#include "FilterLibrary.h"
#include "Host.h"
#include "ImageFiles.h"
#include "TestHost.h"
#include "ToolRunner.h"

namespace {

namespace fs = std::filesystem;
using pcxhost::Picture;
using pcxhost::Rgb;
using toolrunner::builtHost;
using toolrunner::pcxtool;
using toolrunner::runProgram;
using toolrunner::RunResult;

// ImageMagick by its Debian path: /usr/local/bin/convert is not ImageMagick.
const std::string imagemagick = "/usr/bin/convert";
const std::string python = "/usr/bin/python3";

// Flattens the picture row by row, so entry i is the pixel at x = i % width, y = i / width. The
// index that difference() reports can be turned back into a position that way.
std::vector<Rgb> colorsOf(const std::string& file) {
    Picture p = pcxhost::readPicture(file, 1 << 26);
    std::vector<Rgb> colors;
    for (int32_t y = 0; y < p.height; ++y)
        for (int32_t x = 0; x < p.width; ++x) colors.push_back(p.colorAt(x, y));
    return colors;
}

// The subtraction is done in int and stays within 0 to 255, so the casts lose nothing: 200,0,0
// becomes 55,255,255.
std::vector<Rgb> inverted(std::vector<Rgb> colors) {
    for (Rgb& c : colors) c = Rgb{uint8_t(255 - c.r), uint8_t(255 - c.g), uint8_t(255 - c.b)};
    return colors;
}

// How many pixels differ, and the first that does, for a readable failure.
std::string difference(const std::vector<Rgb>& got, const std::vector<Rgb>& want) {
    // Must come before the loop, which indexes want by the size of got. It also catches the empty
    // list that ours() and theirs() return after a failed run.
    if (got.size() != want.size())
        return std::to_string(got.size()) + " pixels where " + std::to_string(want.size()) + " were expected";
    size_t count = 0, first = 0;
    // The && lets count++ run only for a pixel that differs, so first is set once while count goes
    // on: differences at 5 and 9 leave count 2 and first 5.
    for (size_t i = 0; i < got.size(); ++i)
        if (!(got[i] == want[i]) && count++ == 0) first = i;
    // An empty string means equal. The tests compare the result with "", so that a failure prints
    // the text below instead of two long lists of colours.
    if (count == 0) return "";
    auto text = [](Rgb c) {
        return std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b);
    };
    return std::to_string(count) + " pixels differ, the first at " + std::to_string(first) + ": " +
           text(got[first]) + " where " + text(want[first]) + " was expected";
}

// One row of the table the tests are run over. SetUp calls available before any test calls decode.
struct Peer {
    const char* name;
    std::function<bool()> available;
    // Decodes a PCX file into a PPM file with the peer's own reader.
    std::function<RunResult(const std::string& pcx, const std::string& ppm)> decode;
};

// For the netpbm tools, which write the picture to standard output. After a failed run no file is
// written, and the result is passed on unchanged for the caller to check.
RunResult savedOutput(RunResult result, const std::string& file) {
    if (result.exitCode == 0)
        testhost::writeFile(file, testhost::Bytes(result.out.begin(), result.out.end()));
    return result;
}

// An interpreter alone is not enough, so the import is tried as well; Python exits with a non-zero
// code when the module is missing. The && avoids starting a Python that is not there.
bool havePillow() {
    return toolrunner::havePeer(python) && runProgram(python, {"-c", "import PIL"}).exitCode == 0;
}

// With -c, sys.argv[0] is "-c" itself, so the PCX file is argv[1] and the PPM file argv[2].
// Converting to RGB brings one-bit, grey and palette pages to the same form.
const char* pillowDecode =
    "import sys\nfrom PIL import Image\nImage.open(sys.argv[1]).convert('RGB').save(sys.argv[2])\n";
// Takes the mode as argv[3]. Mode P asks for an adaptive palette, made from the picture's own
// colours, where Pillow would otherwise use its fixed web palette.
const char* pillowEncode =
    "import sys\nfrom PIL import Image\nimage = Image.open(sys.argv[1])\nmode = sys.argv[3]\n"
    "image = image.convert(mode, palette=Image.ADAPTIVE) if mode == 'P' else image.convert(mode)\n"
    "image.save(sys.argv[2])\n";

// The names are also keys: makings(), imageMagickInvertsOneBit() and the tests compare against
// them, and peerName() makes them part of the test names, where googletest takes only letters,
// digits and underscores.
const Peer peers[] = {
    {"ImageMagick", [] { return toolrunner::havePeer(imagemagick); },
     [](const std::string& pcx, const std::string& ppm) {
         // The "ppm:" prefix fixes the output format whatever the file is called, and the depth
         // keeps samples to 8 bits even where ImageMagick works with 16.
         return runProgram(imagemagick, {pcx, "-depth", "8", "ppm:" + ppm});
     }},
    {"GraphicsMagick", [] { return toolrunner::havePeer("gm"); },
     [](const std::string& pcx, const std::string& ppm) {
         return runProgram("gm", {"convert", pcx, "-depth", "8", "ppm:" + ppm});
     }},
    {"netpbm", [] { return toolrunner::havePeer("pcxtoppm") && toolrunner::havePeer("ppmtopcx"); },
     [](const std::string& pcx, const std::string& ppm) {
         return savedOutput(runProgram("pcxtoppm", {pcx}), ppm);
     }},
    {"Pillow", havePillow,
     [](const std::string& pcx, const std::string& ppm) {
         return runProgram(python, {"-c", pillowDecode, pcx, ppm});
     }},
};

// Pictures drawn by pcxtool's own charts, odd-sized so that rows end inside
// a byte, and a few small ones with 2, 4 and 8 colours.
class PeerTest : public ::testing::TestWithParam<Peer> {
   protected:
    void SetUp() override {
        if (!GetParam().available()) GTEST_SKIP() << GetParam().name << " is not installed";
        charts = dir.path("charts.dcx");
        // Made first, since the conversions below read their pages from it. At 61 pixels a one-bit
        // row fills 7 bytes and 5 bits of an eighth. A failed ASSERT here keeps the test body from
        // running.
        ASSERT_EQ(pcxtool({"chart", charts, "--width", "61", "--height", "37"}).exitCode, 0);
        ASSERT_EQ(pcxtool({"convert", charts, dir.path("bw.pbm"), "--page", "1"}).exitCode, 0);
        ASSERT_EQ(pcxtool({"convert", charts, dir.path("sixteen.ppm"), "--page", "2"}).exitCode, 0);
        ASSERT_EQ(pcxtool({"convert", charts, dir.path("palette.ppm"), "--page", "3"}).exitCode, 0);
        ASSERT_EQ(pcxtool({"convert", charts, dir.path("colour.ppm"), "--page", "4"}).exitCode, 0);
        ASSERT_EQ(pcxtool({"convert", charts, dir.path("grey.pgm"), "--page", "4"}).exitCode, 0);
        // Neither colour is black or white, so a decoder that ignored the stored palette would
        // show up as a difference.
        writeColors("two.ppm", {{200, 0, 0}, {0, 0, 150}});
        writeColors("four.ppm", {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {255, 255, 255}});
        writeColors("eight.ppm", {{0, 0, 0},
                                  {255, 0, 0},
                                  {0, 255, 0},
                                  {0, 0, 255},
                                  {255, 255, 0},
                                  {0, 255, 255},
                                  {255, 0, 255},
                                  {255, 255, 255}});
    }

    // A 23 x 9 picture of diagonal stripes in the given colours.
    void writeColors(const std::string& name, const std::vector<Rgb>& colors) {
        std::string text = "P3 23 9 255\n";
        for (int y = 0; y < 9; ++y)
            for (int x = 0; x < 23; ++x) {
                // Stripes are two pixels wide: x = 3, y = 2 gives 5 / 2 = 2, the third colour. The
                // top row reaches 22 / 2 = 11, so even eight colours all appear in it.
                Rgb c = colors[size_t(x + y) / 2 % colors.size()];
                text += std::to_string(c.r) + " " + std::to_string(c.g) + " " + std::to_string(c.b) + "\n";
            }
        testhost::writeFile(dir.path(name), testhost::Bytes(text.begin(), text.end()));
    }

    // pcxtool's decoding of a PCX file, as colours.
    std::vector<Rgb> ours(const std::string& pcx) {
        // A suffix different from the one in theirs() keeps the two decodings of one PCX file
        // apart.
        const std::string ppm = pcx + ".ours.ppm";
        RunResult r = pcxtool({"convert", pcx, ppm});
        // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in
        // a function that returns one. The test is already marked failed when the empty list goes
        // back.
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return r.exitCode == 0 ? colorsOf(ppm) : std::vector<Rgb>{};
    }

    std::vector<Rgb> theirs(const std::string& pcx) {
        const std::string ppm = pcx + ".theirs.ppm";
        RunResult r = GetParam().decode(pcx, ppm);
        EXPECT_EQ(r.exitCode, 0) << GetParam().name << " could not decode " << pcx << ": " << r.err;
        return r.exitCode == 0 ? colorsOf(ppm) : std::vector<Rgb>{};
    }

    // ImageMagick 6 reads a one-bit plane as 1 = black, whatever the header's
    // palette says; every other reader takes the palette (black, then white).
    bool imageMagickInvertsOneBit(const std::string& pcx) const {
        // The name is compared first, so the host is asked about the file only when the peer is
        // ImageMagick.
        return std::string(GetParam().name) == "ImageMagick" &&
               builtHost().describe(pcx, 1).bitsPerPixel == 1;
    }

    // googletest builds a new fixture for each test, so the fixed file names below cannot meet
    // those of another test or peer.
    testhost::TempDir dir;
    std::string charts;
};

// How each peer writes PCX files: a source picture, a command, and the page
// kind it gives (what the header says, for the failure message).
struct Making {
    // Also becomes part of the PCX file's name, which keeps apart makings that share a source.
    const char* what;
    const char* source;
    std::function<RunResult(const std::string& in, const std::string& pcx)> make;
};

// A name that matches none of the branches gets Pillow's list at the end, so a new peer needs its
// own branch before that.
std::vector<Making> makings(const std::string& peer) {
    if (peer == "ImageMagick") {
        auto im = [](std::vector<std::string> options) {
            // Options are captured by copy, since the lambda is called after im() has returned and
            // its parameter is gone.
            return [options](const std::string& in, const std::string& pcx) {
                std::vector<std::string> args{in};
                args.insert(args.end(), options.begin(), options.end());
                args.push_back(pcx);
                return runProgram(imagemagick, args);
            };
        };
        return {{"three planes of 8 bits", "colour.ppm", im({})},
                {"256 colours", "palette.ppm", im({"-type", "Palette"})},
                {"16 colours", "sixteen.ppm", im({"-type", "Palette"})},
                {"black and white", "bw.pbm", im({})},
                {"grey", "grey.pgm", im({})}};
    }
    if (peer == "GraphicsMagick") {
        auto gm = [](std::vector<std::string> options) {
            return [options](const std::string& in, const std::string& pcx) {
                std::vector<std::string> args{"convert", in};
                args.insert(args.end(), options.begin(), options.end());
                args.push_back(pcx);
                return runProgram("gm", args);
            };
        };
        return {{"three planes of 8 bits", "colour.ppm", gm({})},
                {"256 colours", "palette.ppm", gm({"-type", "Palette"})},
                {"16 colours", "sixteen.ppm", gm({"-type", "Palette"})},
                {"one plane of 1 bit", "bw.pbm", gm({})},
                {"grey", "grey.pgm", gm({})}};
    }
    if (peer == "netpbm") {
        auto nb = [](std::vector<std::string> options) {
            return [options](const std::string& in, const std::string& pcx) {
                // The options go before the input name, and the PCX data comes from standard
                // output, unlike with the other peers, which are given the output's name.
                std::vector<std::string> args = options;
                args.push_back(in);
                return savedOutput(runProgram("ppmtopcx", args), pcx);
            };
        };
        // The sources are picked by their number of colours: 16 need four one-bit planes, 8 need
        // three and 4 need two, while -packed puts the same bits into one plane.
        return {{"four planes of 1 bit", "sixteen.ppm", nb({})},
                {"one plane of 4 bits", "sixteen.ppm", nb({"-packed"})},
                {"three planes of 1 bit", "eight.ppm", nb({})},
                {"two planes of 1 bit", "four.ppm", nb({})},
                {"one plane of 2 bits", "four.ppm", nb({"-packed"})},
                {"two colours in one plane of 1 bit", "two.ppm", nb({})},
                {"black and white", "bw.pbm", nb({})},
                {"256 colours", "palette.ppm", nb({})},
                {"three planes of 8 bits", "colour.ppm", nb({"-24bit"})},
                {"grey", "grey.pgm", nb({})}};
    }
    auto pil = [](const char* mode) {
        return [mode](const std::string& in, const std::string& pcx) {
            return runProgram(python, {"-c", pillowEncode, in, pcx, mode});
        };
    };
    return {{"mode 1", "bw.pbm", pil("1")},
            {"mode L", "grey.pgm", pil("L")},
            {"mode P", "colour.ppm", pil("P")},
            {"mode RGB", "colour.ppm", pil("RGB")}};
}

// Both sides decode the same PCX file and the source is not compared, so a peer may lose colours
// while writing, as Pillow does when it reduces colour.ppm to mode P.
TEST_P(PeerTest, FilesThePeerMakesConvertToThePixelsItsOwnDecoderGives) {
    for (const Making& making : makings(GetParam().name)) {
        const std::string pcx = dir.path(std::string(making.source) + "." + making.what + ".pcx");
        RunResult made = making.make(dir.path(making.source), pcx);
        ASSERT_EQ(made.exitCode, 0) << GetParam().name << " could not make " << making.what << ": "
                                    << made.err;
        std::vector<Rgb> want = theirs(pcx);
        if (imageMagickInvertsOneBit(pcx)) want = inverted(want);
        EXPECT_EQ(difference(ours(pcx), want), "") << GetParam().name << ", " << making.what;
    }
}

TEST_P(PeerTest, PagesPcxtoolSavesAtEveryDepthDecodeToThePictureSaved) {
    // Each chart's colours fit its depth's palette, so the decoding is exact.
    const struct {
        const char* source;
        const char* depth;
    } saves[] = {{"bw.pbm", "1"},   {"sixteen.ppm", "4"}, {"palette.ppm", "8"}, {"colour.ppm", "24"},
                 {"grey.pgm", "8"}, {"two.ppm", "4"},     {"four.ppm", "4"},    {"eight.ppm", "8"}};
    for (const auto& save : saves) {
        // Pillow 9 reads 4-bit pages only as four planes of 1 bit, not as the
        // single plane of 4 bits that the filter writes.
        if (std::string(GetParam().name) == "Pillow" && std::string(save.depth) == "4") continue;
        const std::string pcx = dir.path(std::string(save.source) + "." + save.depth + ".pcx");
        RunResult saved = pcxtool({"convert", dir.path(save.source), pcx, "--depth", save.depth});
        ASSERT_EQ(saved.exitCode, 0) << saved.err;
        std::vector<Rgb> got = theirs(pcx);
        if (imageMagickInvertsOneBit(pcx)) got = inverted(got);
        // The reference is the source picture, not pcxtool's reading of the PCX file, so a mistake
        // shared by its writer and reader would not cancel out.
        EXPECT_EQ(difference(got, colorsOf(dir.path(save.source))), "")
            << GetParam().name << " decoding " << save.source << " saved at " << save.depth << " bits";
    }
}

// Here colours are lost in saving, so the source cannot be the reference; the peer and pcxtool
// must instead agree on the file that was written.
TEST_P(PeerTest, ReducedColoursDecodeAsPcxtoolDecodesThem) {
    for (const char* depth : {"8", "4", "1"}) {
        if (std::string(GetParam().name) == "Pillow" && std::string(depth) == "4") continue;
        // "--depth" stands for no dithering: it only goes into the file name, as the option itself
        // is already in args.
        for (const char* dither : {"--dither", "--depth"}) {
            const std::string pcx = dir.path(std::string("reduced") + depth + dither + ".pcx");
            std::vector<std::string> args = {"convert", dir.path("colour.ppm"), pcx, "--depth", depth};
            if (std::string(dither) == "--dither") args.push_back(dither);
            RunResult saved = pcxtool(args);
            ASSERT_EQ(saved.exitCode, 0) << saved.err;
            std::vector<Rgb> got = theirs(pcx);
            if (imageMagickInvertsOneBit(pcx)) got = inverted(got);
            // The size of args tells the two runs apart in the message: 5 without dithering, 6
            // with it.
            EXPECT_EQ(difference(got, ours(pcx)), "")
                << GetParam().name << " at " << depth << " bits " << args.size();
        }
    }
}

std::string peerName(const ::testing::TestParamInfo<Peer>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Peers, PeerTest, ::testing::ValuesIn(peers), peerName);

}  // namespace
