// Loading pages through fltLoad: the order of checks, the bitmap fields, the
// row callback, every page kind, DCX pages, damaged data, and the clean-up of
// every failure path.
#include <cstring>
#include <random>

#include "LoadHelpers.h"
#include "TestHost.h"

using namespace testhost;
using loadhelpers::colourOf;
using loadhelpers::encodeLiteral;
using loadhelpers::encodeRuns;
using loadhelpers::pixelAt;

namespace {

class Load : public LeakCheckedTest {
   protected:
    TempDir dir;
    std::string file = dir.path("page.pcx");
};

// The plane lines of one row of pixel values: packed bits for one plane,
// bit k of each value in plane k for one-bit planes, and red, green, blue
// bytes in planes 0, 1, 2 for three planes of 8 bits.
Bytes planeLines(const std::vector<uint32_t>& pixels, int bitsPerPlane, int planes, int32_t bytesPerLine) {
    // Plane k's line starts at k * bytesPerLine. The buffer starts zeroed because the pixels are
    // ORed into it, and bytes beyond the last pixel stay 0 as padding.
    Bytes lines(size_t(planes) * size_t(bytesPerLine), 0);
    for (size_t x = 0; x < pixels.size(); ++x) {
        for (int k = 0; k < planes; ++k) {
            // With one plane the value is stored whole. Pixel 0x123456 in three 8-bit planes gives
            // 0x12, 0x34 and 0x56; pixel 5 in one-bit planes sets its bit in planes 0 and 2.
            uint32_t value = planes == 1         ? pixels[x]
                             : bitsPerPlane == 8 ? (pixels[x] >> (16 - 8 * k)) & 0xFF
                                                 : (pixels[x] >> k) & 1;
            // Pixels fill a byte from its high end. At 2 bits per pixel, x = 5 starts at bit 10:
            // byte 1, bit 2 from the left, so the value is shifted up by 8 - 2 - 2 = 4.
            size_t bit = x * size_t(bitsPerPlane);
            lines[size_t(k) * size_t(bytesPerLine) + bit / 8] |=
                uint8_t(value << (8 - int(bit % 8) - bitsPerPlane));
        }
    }
    return lines;
}

// A page layout and the depth its rows are delivered in. The two differ for three one-bit planes:
// 3 bits a pixel in the file, 4 in the bitmap.
struct PageKind {
    const char* name;
    uint8_t bitsPerPlane;
    uint8_t planes;
    int32_t bitsPerPixel;  // of the delivered rows
};

const PageKind PAGE_KINDS[] = {
    {"1 bit", 1, 1, 1},      {"2 bits packed", 2, 1, 2}, {"4 bits packed", 4, 1, 4}, {"8 bits", 8, 1, 8},
    {"two planes", 1, 2, 2}, {"three planes", 1, 3, 4},  {"four planes", 1, 4, 4},   {"24 bits", 8, 3, 24},
};

// Pixels with stretches of equal values, so that runs form and cross lines.
std::vector<std::vector<uint32_t>> randomPicture(std::mt19937& random, int32_t width, int32_t height,
                                                 const PageKind& kind) {
    // Values are limited to what the planes can hold, not to the delivered depth: three planes
    // allow 0 to 7, though the rows have 4 bits a pixel. A larger value would lose its top bit in
    // planeLines and fail the comparison.
    uint32_t limit = kind.bitsPerPixel == 24 ? 0x1000000u : 1u << (kind.bitsPerPlane * kind.planes);
    std::vector<std::vector<uint32_t>> rows(size_t(height), std::vector<uint32_t>(size_t(width), 0));
    uint32_t value = 0;
    for (auto& row : rows)
        for (auto& pixel : row) {
            // value is declared outside both loops and redrawn for about one pixel in three, so a
            // stretch of equal pixels can go on from one row into the next.
            if (random() % 3 == 0) value = uint32_t(random()) % limit;
            pixel = value;
        }
    return rows;
}

struct MadePage {
    Bytes bytes;
    std::vector<std::vector<uint32_t>> pixels;
    HeaderFields header;
};

// Builds the rows, splits them into plane lines and encodes them as one stream. The pixels depend
// on the seed, size and kind, not on runs, so both encodings of one seed carry the same picture.
MadePage makeKind(const PageKind& kind, int32_t width, int32_t height, uint32_t seed, bool runs) {
    std::mt19937 random(seed);
    MadePage page;
    page.pixels = randomPicture(random, width, height, kind);
    page.header = shapedHeader(width, height, kind.bitsPerPlane, kind.planes);
    Bytes data;
    for (const auto& row : page.pixels) {
        Bytes lines = planeLines(row, kind.bitsPerPlane, kind.planes, page.header.bytesPerLine);
        data.insert(data.end(), lines.begin(), lines.end());
    }
    Bytes trailer;
    if (kind.bitsPerPlane * kind.planes == 8) {
        trailer.push_back(12);
        for (int i = 0; i < 768; ++i) trailer.push_back(uint8_t(i * 7));
    }
    page.bytes = makePage(page.header, runs ? encodeRuns(data) : encodeLiteral(data), trailer);
    return page;
}

// The row count is asserted first because the loop indexes loaded.rows. A failed ASSERT returns
// from this helper only, and the calling test goes on.
void expectPixels(const LoadResult& loaded, const MadePage& page, int32_t bitsPerPixel) {
    ASSERT_EQ(loaded.rows.size(), page.pixels.size());
    for (size_t y = 0; y < page.pixels.size(); ++y)
        for (size_t x = 0; x < page.pixels[y].size(); ++x)
            ASSERT_EQ(pixelAt(loaded.rows[y], int32_t(x), bitsPerPixel), page.pixels[y][x])
                << "pixel " << x << " of row " << y;
}

LoadResult loadKind(const std::string& path, const PageKind& kind, int32_t width, int32_t height,
                    LoadOptions options = {}) {
    return load(path, width, height, kind.bitsPerPixel, testhost::hostStride(width, kind.bitsPerPixel),
                options);
}

// A one-plane 8-bit page of the given rows (each bytesPerLine long), encoded literally.
Bytes eightBitPage(const std::vector<Bytes>& rows, const Bytes& trailer = {}) {
    // The width comes from the first row, and at(0) throws if there is none. The other rows need
    // the same length, or the lines in the data would shift against the header.
    HeaderFields f = shapedHeader(int32_t(rows.at(0).size()), int32_t(rows.size()), 8, 1);
    Bytes data;
    for (const auto& row : rows) data.insert(data.end(), row.begin(), row.end());
    return makePage(f, encodeLiteral(data), trailer);
}

// Row r is filled with base + r + 1. The 1 keeps the first row from being all zero, so a delivered
// row can be told from a cleared one.
std::vector<Bytes> numberedRows(int count, int32_t bytesPerLine, uint8_t base = 0) {
    std::vector<Bytes> rows;
    for (int r = 0; r < count; ++r) rows.emplace_back(size_t(bytesPerLine), uint8_t(base + r + 1));
    return rows;
}

// Colour n is (seed + 3n, seed + 3n + 1, seed + 3n + 2) modulo 256, so the red of colour 0 is the
// seed and tells which trailer was found.
Bytes trailerOf(uint8_t seed) {
    Bytes t = {12};
    for (int i = 0; i < 768; ++i) t.push_back(uint8_t(seed + i));
    return t;
}

// A callback that must not be reached: a call is recorded as a failure, and RESULT_OK is returned
// so that the load can still run to its end.
ResultCode ignoreRow(uint64_t, BitmapDescriptor*, uint8_t*, uint32_t, int32_t, int32_t, uint64_t) {
    ADD_FAILURE() << "no row expected";
    return RESULT_OK;
}

// fltLoad with a hand-made request, for the checks made before any row.
ResultCode loadRaw(const PcxPathChar* fileName, int32_t bitsPerPixel) {
    BitmapDescriptor bitmap{};
    bitmap.bitsPerPixel = bitsPerPixel;
    bitmap.height = 1;
    bitmap.bytesPerLine = 4;
    FileOptions options{};
    LoadRequest request{};
    request.fileName = fileName;
    request.bitmap = &bitmap;
    request.rowCallback = ignoreRow;
    request.readBufferSize = 64;
    request.options = &options;
    return fltLoad(&request);
}

}  // namespace

TEST_F(Load, LoadsEveryPageKindThroughAnyReadBuffer) {
    for (const auto& kind : PAGE_KINDS) {
        for (bool runs : {true, false}) {
            MadePage page = makeKind(kind, 37, 9, 1000 + kind.bitsPerPlane * 10 + kind.planes, runs);
            writeFile(file, page.bytes);
            // A one-byte buffer separates the count of a run from its value, 5 bytes cut the
            // stream at shifting places, and 4096 hold all the data of these pages at once.
            for (uint32_t bufferSize : {1u, 5u, 4096u}) {
                SCOPED_TRACE(std::string(kind.name) + (runs ? ", runs" : ", literal") + ", read buffer " +
                             std::to_string(bufferSize));
                LoadOptions options;
                options.readBufferSize = bufferSize;
                LoadResult loaded = loadKind(file, kind, 37, 9, options);
                EXPECT_EQ(loaded.result, RESULT_OK);
                expectPixels(loaded, page, kind.bitsPerPixel);
                EXPECT_EQ(loaded.freeBitmapCalls, 0u);
            }
        }
    }
}

// The depth is judged first: with a null file name as well, a bad depth still gives the depth
// error. Once the depth is good, the same null name is reported.
TEST_F(Load, RefusesBitmapDepthsBeforeTouchingTheFile) {
    for (int32_t depth : {0, 3, 12, 48, -1}) {
        kernelResetCallCounts();
        EXPECT_EQ(loadRaw(nullptr, depth), RESULT_BAD_BITS_PER_PIXEL) << depth;
        EXPECT_EQ(kernelCallCount(KERNEL_OP_OPEN), 0u);
        EXPECT_EQ(kernelCallCount(KERNEL_OP_ALLOC), 0u);
    }
    EXPECT_EQ(loadRaw(nullptr, 8), RESULT_NULL_ARGUMENT);
    EXPECT_EQ(fltLoad(nullptr), RESULT_NULL_ARGUMENT);
    LoadResult missing = load(dir.path("missing.pcx"), 4, 1, 8, 4);
    EXPECT_EQ(missing.result, RESULT_OPEN_FAILED);
    EXPECT_EQ(missing.bitmap.paletteSize, -1) << "the bitmap is untouched";

    // 16 and 32 bits are accepted; the rows come as the page has them.
    writeFile(file, eightBitPage(numberedRows(2, 4)));
    for (int32_t depth : {1, 2, 4, 8, 16, 24, 32}) {
        LoadResult loaded = load(file, 4, 2, depth, 4);
        EXPECT_EQ(loaded.result, RESULT_OK) << depth;
        EXPECT_EQ(loaded.rows.size(), 2u) << depth;
    }
}

// A row carries 3, the first row adds 4 and the last adds 8. With a single row both apply, giving
// 15; with two the flags are 7 and 11.
TEST_F(Load, FlagsMarkTheFirstAndLastRows) {
    struct Case {
        int32_t height;
        std::vector<uint32_t> flags;
    };
    const Case cases[] = {{1, {15}}, {2, {7, 11}}, {3, {7, 3, 11}}, {5, {7, 3, 3, 3, 11}}};
    // The page keeps five rows throughout, so the number delivered follows the bitmap's height and
    // not the page's.
    writeFile(file, eightBitPage(numberedRows(5, 4)));
    for (const auto& c : cases) {
        LoadResult loaded = load(file, 4, c.height, 8, 4);
        EXPECT_EQ(loaded.result, RESULT_OK);
        EXPECT_EQ(loaded.flags, c.flags) << "height " << c.height;
        std::vector<int32_t> indices;
        for (int32_t r = 0; r < c.height; ++r) indices.push_back(r);
        EXPECT_EQ(loaded.indices, indices);
    }
}

TEST_F(Load, ACallbackAnsweringOtherThanOneEndsTheLoadWithItsAnswer) {
    writeFile(file, eightBitPage(numberedRows(10, 4)));
    for (ResultCode answer : {0, 2, -100}) {
        LoadOptions options;
        // Row 5 is handed over before its answer can end the load, hence six rows and not five.
        options.stopAtRow = 5;
        options.stopResult = answer;
        LoadResult loaded = load(file, 4, 10, 8, 4, options);
        EXPECT_EQ(loaded.result, answer);
        EXPECT_EQ(loaded.rows.size(), 6u) << "rows 0 to 5 delivered";
        EXPECT_EQ(loaded.freeBitmapCalls, 0u) << "the bitmap keeps the rows it got";
    }
}

// With no rows to deliver the load still reads the header and the palette, so resolution, origin,
// colour order and colours are expected as for a full bitmap.
TEST_F(Load, AnEmptyBitmapGetsItsFieldsButNoRows) {
    HeaderFields f = shapedHeader(4, 1, 8, 1);
    f.hDpi = -2;
    f.vDpi = 300;
    writeFile(file, makePage(f, Bytes(4, 1), trailerOf(9)));
    for (int32_t height : {0, -3}) {
        LoadOptions options;
        options.colorOrder = 7;
        LoadResult loaded = load(file, 4, height, 8, 4, options);
        EXPECT_EQ(loaded.result, RESULT_OK);
        EXPECT_TRUE(loaded.rows.empty());
        EXPECT_EQ(loaded.bitmap.xResolution, -2) << "sign-extended";
        EXPECT_EQ(loaded.bitmap.yResolution, 300);
        EXPECT_EQ(loaded.bitmap.rowOrigin, 1);
        EXPECT_EQ(loaded.bitmap.colorOrder, 0);
        EXPECT_EQ(loaded.bitmap.paletteSize, 256);
        ASSERT_EQ(loaded.palette.size(), 256u);
        EXPECT_EQ(loaded.palette[1].red, 9 + 3);
    }
}

TEST_F(Load, KeepsColourOrderZeroOrOneAndReplacesAnyOther) {
    writeFile(file, eightBitPage(numberedRows(1, 4)));
    const std::pair<int32_t, int32_t> cases[] = {{0, 0}, {1, 1}, {2, 0}, {-1, 0}, {1000, 0}};
    for (auto [given, kept] : cases) {
        LoadOptions options;
        options.colorOrder = given;
        EXPECT_EQ(load(file, 4, 1, 8, 4, options).bitmap.colorOrder, kept) << given;
    }
}

TEST_F(Load, AnyVersionAndEncodingIsRunLengthDecoded) {
    for (auto [version, encoding] : {std::pair<uint8_t, uint8_t>{6, 1}, {5, 0}, {0, 7}}) {
        HeaderFields f = shapedHeader(2, 1, 8, 1);
        f.version = version;
        f.encoding = encoding;
        // 0xC2 means a run of two, giving 0x44 twice. A loader that took encoding 0 as raw bytes
        // would deliver 0xC2 first. Version 6 passes here although describing refuses it.
        writeFile(file, makePage(f, {0xC2, 0x44}));
        LoadResult loaded = load(file, 2, 1, 8, 4);
        EXPECT_EQ(loaded.result, RESULT_OK);
        ASSERT_EQ(loaded.rows.size(), 1u);
        EXPECT_EQ(loaded.rows[0][0], 0x44);
        EXPECT_EQ(loaded.rows[0][1], 0x44);
    }
}

TEST_F(Load, RefusedHeadersLeaveTheBitmapUntouched) {
    struct Case {
        const char* name;
        Bytes bytes;
    };
    HeaderFields wrongMarker = shapedHeader(4, 1, 8, 1);
    wrongMarker.manufacturer = 11;
    HeaderFields noPlanes = shapedHeader(4, 1, 8, 1);
    noPlanes.planes = 0;
    const Case cases[] = {
        {"marker 11", makePage(wrongMarker, Bytes(8, 1))},
        {"three bytes", {10, 5, 1}},
        {"no planes", makePage(noPlanes, Bytes(64, 1))},
        {"two planes of 2 bits", makePage(shapedHeader(4, 1, 2, 2), Bytes(64, 1))},
        {"two planes of 8 bits", makePage(shapedHeader(4, 1, 8, 2), Bytes(64, 1))},
        {"empty DCX directory", makeDcx({})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(file, c.bytes);
        LoadOptions options;
        // An accepted page would have this replaced by 0, so finding 5 again shows that the bitmap
        // was left alone. It is not freed either: a refused header leaves it with the caller.
        options.colorOrder = 5;
        LoadResult loaded = load(file, 4, 1, 8, 4, options);
        EXPECT_EQ(loaded.result, RESULT_BAD_FORMAT);
        EXPECT_TRUE(loaded.rows.empty());
        EXPECT_FALSE(loaded.paletteSet);
        EXPECT_EQ(loaded.bitmap.paletteSize, -1);
        EXPECT_EQ(loaded.bitmap.colorOrder, 5);
        EXPECT_EQ(loaded.bitmap.rowOrigin, 0);
        EXPECT_EQ(loaded.freeBitmapCalls, 0u);
    }
}

TEST_F(Load, SetsThePaletteOnlyWhenThePageHasOne) {
    HeaderFields f = shapedHeader(2, 1, 1, 1);
    // Three bytes a colour: byte 0 is the red of colour 0, byte 5 the blue of colour 1. 200 is
    // 0xC8 in the colours expected below.
    f.palette16[0] = 200;  // colour 0 red, colour 1 blue
    f.palette16[5] = 200;
    writeFile(file, makePage(f, {0x40, 0}));
    LoadResult oneBit = load(file, 2, 1, 1, 4);
    EXPECT_EQ(oneBit.bitmap.paletteSize, 2);
    ASSERT_EQ(oneBit.palette.size(), 2u);
    EXPECT_EQ(colourOf(oneBit.palette[0]), 0xC80000u);
    EXPECT_EQ(colourOf(oneBit.palette[1]), 0x0000C8u);

    writeFile(file, makePage(shapedHeader(2, 1, 8, 3), Bytes(6, 1)));
    LoadResult trueColour = load(file, 2, 1, 24, 8);
    EXPECT_EQ(trueColour.result, RESULT_OK);
    EXPECT_EQ(trueColour.bitmap.paletteSize, 0);
    EXPECT_FALSE(trueColour.paletteSet) << "no kernelSetPalette for a page without a palette";
}

TEST_F(Load, AShortLineInALongerBitmapRowLeavesTheRestCleared) {
    // 1 bit, 8 pixels wide: the page line is 2 bytes, the bitmap's row 4.
    HeaderFields f = shapedHeader(8, 3, 1, 1);
    // One byte would hold 8 pixels, but PCX lines have an even length. The second byte is
    // delivered with the line, and the last two of the 4-byte row are zero.
    ASSERT_EQ(f.bytesPerLine, 2);
    writeFile(file, makePage(f, {0xAB, 0x01, 0x02, 0x03, 0x04, 0x05}));
    LoadResult loaded = load(file, 8, 3, 1, 4);
    ASSERT_EQ(loaded.rows.size(), 3u);
    EXPECT_EQ(loaded.rows[0], (Bytes{0xAB, 0x01, 0, 0}));
    EXPECT_EQ(loaded.rows[1], (Bytes{0x02, 0x03, 0, 0}));
    EXPECT_EQ(loaded.rows[2], (Bytes{0x04, 0x05, 0, 0}));
}

TEST_F(Load, ALineLengthOfZeroOrBelowDeliversClearedRows) {
    for (int16_t bytesPerLine : {int16_t(0), int16_t(-4), int16_t(-32768)}) {
        for (uint8_t planes : {uint8_t(1), uint8_t(3)}) {
            SCOPED_TRACE("bytesPerLine " + std::to_string(bytesPerLine) + ", planes " +
                         std::to_string(planes));
            HeaderFields f = shapedHeader(8, 3, 8, planes);
            f.bytesPerLine = bytesPerLine;
            // The data is present and not zero, so cleared rows show that none of it was decoded
            // into them.
            writeFile(file, makePage(f, Bytes(100, 0x77)));
            int32_t depth = planes == 1 ? 8 : 24;
            LoadResult loaded = load(file, 8, 3, depth, 24);
            EXPECT_EQ(loaded.result, RESULT_OK);
            ASSERT_EQ(loaded.rows.size(), 3u);
            for (const auto& row : loaded.rows) EXPECT_EQ(row, Bytes(24, 0));
        }
    }
}

TEST_F(Load, DataEndingEarlyStillDeliversEveryRow) {
    // One plane: rows after the end arrive cleared; a run cut by the end
    // delivers what it had.
    writeFile(file, makePage(shapedHeader(4, 4, 8, 1), {1, 2, 3, 4, 0xC3, 9}));
    // 0xC3 9 asks for three 9s, and then the data ends: row 1 is 9, 9, 9 and a cleared byte.
    LoadResult onePlane = load(file, 4, 4, 8, 4);
    EXPECT_EQ(onePlane.result, RESULT_OK);
    EXPECT_EQ(onePlane.rows, (std::vector<Bytes>{{1, 2, 3, 4}, {9, 9, 9, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}}));

    // Several planes: the merge buffer keeps the last merged row.
    writeFile(file, makePage(shapedHeader(2, 3, 8, 3), {1, 2, 3, 4, 5, 6, 7, 8}));
    LoadResult planes = load(file, 2, 3, 24, 8);
    EXPECT_EQ(planes.result, RESULT_OK);
    // Planes of 2 bytes each: red 1 2, green 3 4, blue 5 6, merged into two pixels and 2 bytes of
    // padding. Row 1 has data for red alone (7, 8) and nothing reaches the blue plane, so nothing
    // is merged and the first row is delivered again, as it is for row 2.
    Bytes first = {1, 3, 5, 2, 4, 6, 0, 0};
    EXPECT_EQ(planes.rows, (std::vector<Bytes>{first, first, first}));

    // The last plane cut short: only its decoded bytes of each plane are merged.
    writeFile(file, makePage(shapedHeader(2, 2, 8, 3), {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
    // Row 1 decodes red 7 8, green 9 10 and a blue of 11 alone. One pixel can be merged, 7 9 11,
    // and the second keeps 2 4 6 from the row before.
    LoadResult cut = load(file, 2, 2, 24, 8);
    EXPECT_EQ(cut.rows, (std::vector<Bytes>{{1, 3, 5, 2, 4, 6, 0, 0}, {7, 9, 11, 2, 4, 6, 0, 0}}));
}

TEST_F(Load, AFailedReadEndsTheDataButNotTheLoad) {
    writeFile(file, eightBitPage(numberedRows(4, 4)));
    // Reads: the directory window, the header, then the data (the page is too
    // short to hold a trailer).
    kernelArmFault(KERNEL_OP_READ, 3, KERNEL_FAULT_FAIL);
    LoadResult loaded = load(file, 4, 4, 8, 4);
    EXPECT_EQ(kernelFaultsFired(), 1u);
    EXPECT_EQ(loaded.result, RESULT_OK);
    // A failed read counts as the end of the data. The page's rows hold 1 to 4, so the cleared
    // rows show that no byte of them got through.
    EXPECT_EQ(loaded.rows, std::vector<Bytes>(4, Bytes(4, 0)));
}

TEST_F(Load, AZeroByteReadBufferDeliversClearedRows) {
    writeFile(file, eightBitPage(numberedRows(2, 4)));
    LoadOptions options;
    options.readBufferSize = 0;
    LoadResult loaded = load(file, 4, 2, 8, 4, options);
    EXPECT_EQ(loaded.result, RESULT_OK);
    EXPECT_EQ(loaded.rows, std::vector<Bytes>(2, Bytes(4, 0)));
}

TEST_F(Load, AnEightBitPageTooShortForATrailerGetsTheIdentityRamp) {
    writeFile(file, eightBitPage(numberedRows(3, 4)));
    LoadResult loaded = load(file, 4, 3, 8, 4);
    EXPECT_EQ(loaded.result, RESULT_OK);
    EXPECT_EQ(loaded.freeBitmapCalls, 0u);
    ASSERT_EQ(loaded.palette.size(), 256u);
    for (uint32_t i = 0; i < 256; ++i) EXPECT_EQ(colourOf(loaded.palette[i]), i * 0x010101u) << i;
    EXPECT_EQ(loaded.rows, numberedRows(3, 4));
}

// The data is sought right after the header, wherever the search for the
// 256-colour trailer left the file.
TEST_F(Load, DecodingStartsAfterTheHeaderWhateverTheTrailerSearchFound) {
    Bytes marker11 = trailerOf(1);
    marker11[0] = 11;
    struct Case {
        const char* name;
        Bytes trailer;
        bool cutColours;  // reads: the directory, the header, the marker, the colours
    };
    const Case cases[] = {{"a trailer", trailerOf(1), false},
                          {"a marker of 11", marker11, false},
                          {"a trailer cut short", trailerOf(1), true},
                          {"no trailer", {}, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // 200 rows of 4 bytes make the page longer than a trailer even when it has none, so the
        // search reads a byte of pixel data as the marker and moves the position. Values from 192
        // up also have to be stored as runs of one, since their top two bits would mark a count.
        writeFile(file, eightBitPage(numberedRows(200, 4), c.trailer));
        // Clearing also resets the count of fired faults: the case after the cut one expects 0
        // again.
        kernelClearFaults();
        if (c.cutColours) kernelArmFault(KERNEL_OP_READ, 4, KERNEL_FAULT_SHORT);
        LoadResult loaded = load(file, 4, 200, 8, 4);
        EXPECT_EQ(loaded.result, RESULT_OK);
        EXPECT_EQ(loaded.rows, numberedRows(200, 4));
        EXPECT_EQ(kernelFaultsFired(), c.cutColours ? 1u : 0u);
    }
}

TEST_F(Load, PagesOfADcxFile) {
    // Three 8-bit pages, each with rows and a trailer of its own.
    std::vector<Bytes> pages;
    // Page p has rows of 10p + 1 and 10p + 2 and a trailer seeded with p, so rows and palette each
    // tell which page they came from.
    for (uint8_t p = 0; p < 3; ++p)
        pages.push_back(eightBitPage(numberedRows(2, 4, uint8_t(10 * p)), trailerOf(p)));
    writeFile(file, makeDcx(pages));
    struct Case {
        int32_t pageNumber;
        uint8_t page;  // 0-based page expected
    };
    const Case cases[] = {{1, 0}, {0, 0}, {-5, 0}, {2, 1}, {3, 2}, {4, 2}, {1024, 2}, {INT32_MAX, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE("page number " + std::to_string(c.pageNumber));
        LoadOptions options;
        options.pageNumber = c.pageNumber;
        LoadResult loaded = load(file, 4, 2, 8, 4, options);
        EXPECT_EQ(loaded.result, RESULT_OK);
        EXPECT_EQ(loaded.rows, numberedRows(2, 4, uint8_t(10 * c.page)));
        ASSERT_EQ(loaded.palette.size(), 256u);
        EXPECT_EQ(loaded.palette[0].red, c.page) << "the trailer just before the next page";
        EXPECT_EQ(loaded.palette[0].blue, c.page + 2);
    }
}

TEST_F(Load, ADcxPageEndsAtTheNearestPageStartWhateverTheDirectoryOrder) {
    // Pages A, B, C lie in that order in the file; the directory lists A, C, B.
    std::vector<Bytes> pages;
    for (uint8_t p = 0; p < 3; ++p)
        pages.push_back(eightBitPage(numberedRows(1, 4, uint8_t(10 * p)), trailerOf(p)));
    Bytes dcx = makeDcx(pages);
    // Entries 2 and 3 are at bytes 8 and 12, after the magic and entry 1. Swapping the offsets
    // changes the listing and leaves the pages where they lie.
    uint32_t b = getWord(dcx, 8), c = getWord(dcx, 12);
    putWord(dcx, 8, c);
    putWord(dcx, 12, b);
    writeFile(file, dcx);
    // Page 2 is now C and page 3 is B. If a page ended where the next listed one starts, C would
    // end before its own start, and B, last in the list, would run to the end of the file and take
    // C's trailer.
    for (auto [pageNumber, page] : {std::pair<int32_t, uint8_t>{1, 0}, {2, 2}, {3, 1}}) {
        LoadOptions options;
        options.pageNumber = pageNumber;
        LoadResult loaded = load(file, 4, 1, 8, 4, options);
        EXPECT_EQ(loaded.rows, numberedRows(1, 4, uint8_t(10 * page))) << pageNumber;
        ASSERT_EQ(loaded.palette.size(), 256u);
        EXPECT_EQ(loaded.palette[0].red, page) << pageNumber;
    }
}

TEST_F(Load, SeekFailures) {
    // Seeks: to 0 for the directory, to the end for the page end, to the page,
    // to the trailer, back to the data; the same for a plain page and a DCX page.
    const Bytes page = eightBitPage(numberedRows(2, 4), trailerOf(1));
    // The result and the number of bitmap frees expected when seek nth fails. Up to the seek to
    // the page the bitmap stays with the caller; by the seek to the trailer the header has been
    // accepted, and a failure frees the bitmap.
    struct Case {
        uint64_t nth;
        ResultCode result;
        uint64_t freeBitmapCalls;
    };
    const Case cases[] = {
        {1, RESULT_OK, 0},           // not examined: a fresh handle stands at 0 anyway
        {3, RESULT_BAD_FORMAT, 0},   // the page cannot be reached
        {4, RESULT_SEEK_FAILED, 1},  // the trailer cannot be reached
    };
    for (int32_t pageNumber : {1, 2}) {
        writeFile(file, pageNumber == 1 ? page : makeDcx({eightBitPage(numberedRows(1, 4)), page}));
        LoadOptions options;
        options.pageNumber = pageNumber;
        for (const auto& c : cases) {
            SCOPED_TRACE("page " + std::to_string(pageNumber) + ", seek " + std::to_string(c.nth));
            kernelClearFaults();
            kernelArmFault(KERNEL_OP_SEEK, c.nth, KERNEL_FAULT_FAIL);
            LoadResult loaded = load(file, 4, 2, 8, 4, options);
            EXPECT_EQ(kernelFaultsFired(), 1u);
            EXPECT_EQ(loaded.result, c.result);
            EXPECT_EQ(loaded.freeBitmapCalls, c.freeBitmapCalls);
            EXPECT_EQ(loaded.rows, c.result == RESULT_OK ? numberedRows(2, 4) : std::vector<Bytes>{});
        }
    }
}

TEST_F(Load, EveryAllocationFailureIsCleanedUp) {
    // Allocations: the directory window, then the line buffer (one plane) or
    // the plane and merge buffers, then the read buffer. The bitmap is freed
    // once the header was accepted.
    struct Case {
        const char* name;
        Bytes bytes;
        int32_t bitsPerPixel;
        // One entry for each allocation the load makes, so the length of the list is also the
        // number of allocations expected. The first is 0 because the directory window is allocated
        // before the header is read.
        std::vector<uint64_t> freeBitmapCalls;  // for the failure of allocation 1, 2, ...
        int32_t pageNumber = 1;
    };
    const Bytes onePlane = eightBitPage(numberedRows(2, 4), trailerOf(1));
    const Case cases[] = {
        {"one plane", onePlane, 8, {0, 1, 1}},
        {"three planes", makePage(shapedHeader(4, 2, 8, 3), Bytes(24, 3)), 24, {0, 1, 1, 1}},
        {"four 1-bit planes", makePage(shapedHeader(4, 2, 1, 4), Bytes(16, 5)), 4, {0, 1, 1, 1}},
        {"page 2 of a DCX file",
         makeDcx({makePage(shapedHeader(4, 2, 1, 1), Bytes(4, 0)), onePlane}),
         8,
         {0, 1, 1},
         2},
    };
    for (const auto& c : cases) {
        writeFile(file, c.bytes);
        // One round more than there are allocations: the last fault has nothing to hit, and the
        // load must succeed. An allocation added to the loader would make this round fail until
        // the lists are extended.
        for (uint64_t nth = 1; nth <= c.freeBitmapCalls.size() + 1; ++nth) {
            SCOPED_TRACE(std::string(c.name) + ", allocation " + std::to_string(nth));
            kernelClearFaults();
            kernelArmFault(KERNEL_OP_ALLOC, nth, KERNEL_FAULT_FAIL);
            {
                LeakGuard guard;
                LoadOptions options;
                options.pageNumber = c.pageNumber;
                LoadResult loaded = load(file, 4, 2, c.bitsPerPixel, 12, options);
                if (nth <= c.freeBitmapCalls.size()) {
                    EXPECT_EQ(kernelFaultsFired(), 1u);
                    EXPECT_EQ(loaded.result, RESULT_OUT_OF_MEMORY);
                    EXPECT_TRUE(loaded.rows.empty());
                    EXPECT_EQ(loaded.freeBitmapCalls, c.freeBitmapCalls[nth - 1]);
                } else {
                    EXPECT_EQ(kernelFaultsFired(), 0u) << "more allocations than expected";
                    EXPECT_EQ(loaded.result, RESULT_OK);
                    EXPECT_EQ(loaded.rows.size(), 2u);
                }
            }
        }
    }
}
