// Cross-checks with PCX readers that no one here wrote: the files we save
// decode in ImageMagick, GraphicsMagick, netpbm's pcxtoppm and Pillow to the
// picture saved, and our DCX files open page by page in ImageMagick.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "SaveHost.h"
#include "TestHost.h"

namespace {

using testhost::Bytes;
using testhost::Picture;
using testhost::SaveHost;

const char* const IMAGEMAGICK = "/usr/bin/convert";
const char* const PCXTOPPM = "pcxtoppm";
const char* const PYTHON = "/usr/bin/python3";
const char* const GRAPHICSMAGICK = "gm";

std::string quoted(const std::string& word) { return "'" + word + "'"; }

// Red | green << 8 | blue << 16 of every pixel of a binary PPM, rows top first;
// empty when the file is not one of the expected size.
std::vector<uint32_t> readPpm(const std::string& path, int32_t width, int32_t height) {
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    int32_t w = 0, h = 0, maxValue = 0;
    auto skip = [&in] {
        while (in >> std::ws && in.peek() == '#') in.ignore(1 << 20, '\n');
    };
    in >> magic;
    skip();
    in >> w;
    skip();
    in >> h;
    skip();
    in >> maxValue;
    in.get();
    if (magic != "P6" || w != width || h != height || maxValue != 255) return {};
    std::vector<uint32_t> colours;
    for (int32_t i = 0; i < width * height; ++i) {
        int r = in.get(), g = in.get(), b = in.get();
        if (!in) return {};
        colours.push_back(uint32_t(r) | uint32_t(g) << 8 | uint32_t(b) << 16);
    }
    return colours;
}

struct Peer {
    const char* name;
    const char* program;
    // The shell command that decodes file into the PPM out.
    std::string (*command)(const std::string& file, const std::string& out);
    // False for pages the peer misreads whoever wrote them.
    bool (*reads)(int32_t depth, int32_t width);
};

std::string imageMagick(const std::string& file, const std::string& out) {
    return std::string(IMAGEMAGICK) + " " + quoted(file) + " -depth 8 ppm:" + quoted(out) + " 2>/dev/null";
}
std::string graphicsMagick(const std::string& file, const std::string& out) {
    return std::string(GRAPHICSMAGICK) + " convert " + quoted(file) + " -depth 8 ppm:" + quoted(out) +
           " 2>/dev/null";
}
std::string netpbm(const std::string& file, const std::string& out) {
    return std::string(PCXTOPPM) + " " + quoted(file) + " > " + quoted(out) + " 2>/dev/null";
}
std::string pillow(const std::string& file, const std::string& out) {
    return std::string(PYTHON) +
           " -c 'import sys; from PIL import Image; "
           "Image.open(sys.argv[1]).convert(\"RGB\").save(sys.argv[2], \"PPM\")' " +
           quoted(file) + " " + quoted(out) + " 2>/dev/null";
}

bool readsAll(int32_t, int32_t) { return true; }
// Pillow 9 knows no page of one 4-bit plane ("unknown PCX mode"), and takes
// the planes of a 24-bit page 1 or 3 pixels wide from the wrong places when
// its lines are padded to the even length the format asks for.
bool pillowReads(int32_t depth, int32_t width) {
    return depth != 4 && !(depth == 24 && (width == 1 || width == 3));
}

const Peer PEERS[] = {{"ImageMagick", IMAGEMAGICK, imageMagick, readsAll},
                      {"GraphicsMagick", GRAPHICSMAGICK, graphicsMagick, readsAll},
                      {"netpbm", PCXTOPPM, netpbm, readsAll},
                      {"Pillow", PYTHON, pillow, pillowReads}};

bool havePeer(const Peer& peer) {
    if (!testhost::haveTool(peer.program)) return false;
    if (peer.program == PYTHON)
        return testhost::run(std::string(PYTHON) + " -c 'import PIL' 2>/dev/null") == 0;
    return true;
}

// The black-and-white picture as a PBM file (1 is black).
void writePbm(const std::string& path, const Picture& picture) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << "P1\n" << picture.width << " " << picture.height << "\n";
    for (int32_t y = 0; y < picture.height; ++y) {
        for (int32_t x = 0; x < picture.width; ++x) out << (picture.colour(x, y) == 0 ? "1 " : "0 ");
        out << "\n";
    }
}

struct PeerCase {
    int32_t depth;
    int32_t width;
    int32_t height;
    int32_t rowOrigin;
    bool blackAndWhite;  // 1 bit: white then black, which the writer swaps
};

class SavePeers : public testhost::LeakCheckedTest, public ::testing::WithParamInterface<PeerCase> {
   protected:
    testhost::TempDir dir_;
};

TEST_P(SavePeers, DecodeToThePictureSaved) {
    const PeerCase& c = GetParam();
    Picture picture = testhost::makePicture(c.width, c.height, c.depth, uint32_t(c.width * 3 + c.depth));
    if (c.blackAndWhite) {
        picture.palette[0] = {255, 255, 255, 0};
        picture.palette[1] = {0, 0, 0, 0};
    } else if (c.depth == 1) {
        picture.palette[0] = {0, 0, 0, 0};
        picture.palette[1] = {255, 255, 255, 0};
    }
    SaveHost host(picture);
    host.setRowOrigin(c.rowOrigin);
    const std::string file = dir_.path("picture.pcx");
    ASSERT_EQ(host.save(file, c.depth), RESULT_OK);
    const std::vector<uint32_t> expected = testhost::pictureColours(picture);

    // ImageMagick 6 reads every one-bit PCX page with 0 as white and 1 as
    // black, whatever its palette says; netpbm's own PCX file of the same
    // picture tells what ImageMagick makes of a correct file.
    std::vector<uint32_t> imageMagickOneBit;
    if (c.depth == 1 && testhost::haveTool(IMAGEMAGICK) && testhost::haveTool("pbmtopcx")) {
        const std::string pbm = dir_.path("picture.pbm"), reference = dir_.path("reference.pcx");
        const std::string out = dir_.path("reference.ppm");
        writePbm(pbm, picture);
        ASSERT_EQ(testhost::run("pbmtopcx " + quoted(pbm) + " > " + quoted(reference) + " 2>/dev/null"), 0);
        ASSERT_EQ(testhost::run(imageMagick(reference, out)), 0);
        imageMagickOneBit = readPpm(out, c.width, c.height);
        ASSERT_FALSE(imageMagickOneBit.empty());
    }

    int checked = 0;
    for (const Peer& peer : PEERS) {
        if (!havePeer(peer) || !peer.reads(c.depth, c.width)) continue;
        const bool oneBitImageMagick = c.depth == 1 && peer.command == imageMagick;
        if (oneBitImageMagick && imageMagickOneBit.empty()) continue;
        const std::string out = dir_.path(std::string(peer.name) + ".ppm");
        ASSERT_EQ(testhost::run(peer.command(file, out)), 0) << peer.name << " cannot read the file";
        EXPECT_EQ(readPpm(out, c.width, c.height), oneBitImageMagick ? imageMagickOneBit : expected)
            << peer.name;
        ++checked;
    }
    if (checked == 0) GTEST_SKIP() << "no PCX reader installed";
}

std::vector<PeerCase> peerCases() {
    std::vector<PeerCase> all;
    for (int32_t depth : {1, 4, 8, 24})
        for (int32_t width : {1, 5, 16, 37})
            for (int32_t origin : {ROW_ORIGIN_TOP, ROW_ORIGIN_BOTTOM})
                all.push_back({depth, width, 9, origin, false});
    all.push_back({1, 21, 7, ROW_ORIGIN_TOP, true});
    all.push_back({1, 64, 3, ROW_ORIGIN_BOTTOM, true});
    all.push_back({8, 300, 70, ROW_ORIGIN_TOP, false});
    all.push_back({24, 300, 70, ROW_ORIGIN_BOTTOM, false});
    return all;
}

INSTANTIATE_TEST_SUITE_P(EveryDepth, SavePeers, ::testing::ValuesIn(peerCases()),
                         [](const ::testing::TestParamInfo<PeerCase>& info) {
                             const PeerCase& c = info.param;
                             return std::to_string(c.depth) + "bit_" + std::to_string(c.width) + "x" +
                                    std::to_string(c.height) +
                                    (c.rowOrigin == ROW_ORIGIN_BOTTOM ? "_bottomUp" : "") +
                                    (c.blackAndWhite ? "_whiteThenBlack" : "");
                         });

// Pages added, inserted and replaced one after the other: ImageMagick opens
// every page of the DCX file as the picture now listed there.
TEST(SavePeersDcx, EveryPageOpensInImageMagick) {
    if (!testhost::haveTool(IMAGEMAGICK)) GTEST_SKIP() << "ImageMagick is not installed";
    testhost::TempDir dir;
    const std::string file = dir.path("pages.dcx");
    struct Step {
        Picture picture;
        int32_t pageNumber;
        uint32_t flags;
    };
    std::vector<Picture> listed;
    auto save = [&](const Picture& picture, int32_t pageNumber, uint32_t flags, uint32_t saveFlags = 0) {
        SaveHost host(picture);
        ASSERT_EQ(host.save(file, picture.depth, pageNumber, flags, saveFlags), RESULT_OK);
    };
    Picture a = testhost::makePicture(20, 10, 8, 1), b = testhost::makePicture(13, 9, 24, 2),
            c = testhost::makePicture(30, 5, 4, 3), d = testhost::makePicture(17, 12, 8, 4);
    save(a, 1, 0);                      // a plain PCX file
    save(b, 1, 0, SAVE_FLAG_ADD_PAGE);  // a b: the plain file becomes a DCX file
    save(c, 1, PAGE_MODE_INSERT);       // c a b
    save(d, 2, PAGE_MODE_REPLACE);      // c d b
    listed = {c, d, b};
    for (size_t i = 0; i < listed.size(); ++i) {
        const std::string out = dir.path("page" + std::to_string(i) + ".ppm");
        ASSERT_EQ(
            testhost::run(std::string(IMAGEMAGICK) + " " + quoted(file + "[" + std::to_string(i) + "]") +
                          " -depth 8 ppm:" + quoted(out) + " 2>/dev/null"),
            0)
            << "page " << i + 1;
        EXPECT_EQ(readPpm(out, listed[i].width, listed[i].height), testhost::pictureColours(listed[i]))
            << "page " << i + 1;
    }
}

}  // namespace
