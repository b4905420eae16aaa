// The palette a loaded page gets, rule by rule.
#include <cstring>

#include "LoadHelpers.h"
#include "Palette.h"
#include "TestHost.h"

using namespace testhost;
using loadhelpers::colourOf;
using loadhelpers::KernelFile;

namespace {

class Palette : public LeakCheckedTest {};

using Colours = std::vector<uint32_t>;  // red << 16 | green << 8 | blue

// Each level is copied into all three components, so 85 (0x55) becomes 0x555555. Levels must stay
// within 0 to 255, or they spill into the neighbouring component.
Colours greys(std::initializer_list<uint32_t> levels) {
    Colours out;
    for (uint32_t v : levels) out.push_back(v << 16 | v << 8 | v);
    return out;
}

// The multiplication by 0x010101 repeats the level in each component. The last level, (count - 1)
// * step, must not pass 255: 16 colours in steps of 17 end exactly at 255, and 256 colours in
// steps of 1 do too.
Colours greyStep(int count, uint32_t step) {
    Colours out;
    for (int i = 0; i < count; ++i) out.push_back(uint32_t(i) * step * 0x010101u);
    return out;
}

// 16 header colours, each with distinct components: colour i is (i, 100 + i, 200 + i).
void distinctHeaderColours(HeaderFields& f) {
    // The three components run over separate ranges (0 to 15, 100 to 115, 200 to 215), so swapped
    // channels or a shifted index change the result visibly.
    for (int i = 0; i < 16; ++i) {
        f.palette16[3 * i] = uint8_t(i);
        f.palette16[3 * i + 1] = uint8_t(100 + i);
        f.palette16[3 * i + 2] = uint8_t(200 + i);
    }
}

// The first entries of what distinctHeaderColours stores, in packed form: colour 3 is (3, 103,
// 203), or 0x0367CB. A count of 4 also demands that the header's other twelve colours do not reach
// the palette.
Colours headerColours(int count) {
    Colours out;
    for (int i = 0; i < count; ++i)
        out.push_back(uint32_t(i) << 16 | uint32_t(100 + i) << 8 | uint32_t(200 + i));
    return out;
}

// Replaces only the first six bytes, in red, green, blue order; whatever f holds for the later
// colours stays.
void twoHeaderColours(HeaderFields& f, uint32_t c0, uint32_t c1) {
    uint8_t bytes[6] = {uint8_t(c0 >> 16), uint8_t(c0 >> 8), uint8_t(c0),
                        uint8_t(c1 >> 16), uint8_t(c1 >> 8), uint8_t(c1)};
    std::memcpy(f.palette16, bytes, 6);
}

HeaderFields page(uint8_t version, uint8_t bitsPerPlane, uint8_t planes) {
    HeaderFields f;
    f.version = version;
    f.bitsPerPlane = bitsPerPlane;
    f.planes = planes;
    return f;
}

// A size of 0 with no colours means that the page gets no palette; all 256 entries are then
// expected to be black.
struct PaletteCase {
    const char* name;
    HeaderFields header;
    int32_t size;
    Colours colours;  // the first entries; every other entry stays black
};

std::vector<PaletteCase> paletteCases() {
    std::vector<PaletteCase> cases;
    // The header is taken by value, so each case keeps its own copy while f goes on being changed.
    // The order of the statements below therefore matters: a field set for one case carries over
    // to the next until it is set again.
    auto add = [&](const char* name, HeaderFields f, int32_t size, Colours colours) {
        cases.push_back({name, f, size, std::move(colours)});
    };

    HeaderFields f = page(3, 1, 1);
    twoHeaderColours(f, 0xFF0000, 0x0000FF);
    add("version 3, one bit: black and white whatever the header says", f, 2, greys({0, 255}));
    f = page(3, 1, 2);
    distinctHeaderColours(f);
    add("version 3, two planes: four greys", f, 4, greys({0, 85, 170, 255}));
    f = page(3, 4, 1);
    distinctHeaderColours(f);
    add("version 3, four bits: sixteen greys", f, 16, greyStep(16, 17));
    // Three one-bit planes can only index 8 colours, yet the reported size is 16 and all sixteen
    // greys are filled in.
    add("version 3, three planes: sixteen greys", page(3, 1, 3), 16, greyStep(16, 17));
    add("version 3, 24 bits: no palette", page(3, 8, 3), 0, {});

    // The index bits select the components: bit 2 is red, bit 1 green, bit 0 blue, so entry 5 is
    // 0xFF00FF. The size is still reported as 16, with entries 8 to 15 black.
    Colours fixed = {0x000000, 0x0000FF, 0x00FF00, 0x00FFFF, 0xFF0000, 0xFF00FF, 0xFFFF00, 0xFFFFFF};
    f = page(4, 1, 3);
    distinctHeaderColours(f);
    add("version 4, three planes: eight fixed colours", f, 16, fixed);
    f.version = 5;
    add("version 5, three planes: the header's sixteen colours", f, 16, headerColours(16));
    f = page(4, 1, 4);
    distinctHeaderColours(f);
    add("four planes: the header's sixteen colours", f, 16, headerColours(16));
    f = page(5, 4, 1);
    distinctHeaderColours(f);
    add("one plane of four bits: the header's sixteen colours", f, 16, headerColours(16));
    f = page(5, 2, 1);
    distinctHeaderColours(f);
    add("two bits: the header's first four colours", f, 4, headerColours(4));
    f = page(5, 1, 2);
    distinctHeaderColours(f);
    add("two planes: the header's first four colours", f, 4, headerColours(4));

    f = page(5, 1, 1);
    twoHeaderColours(f, 0xFF0000, 0x0000FF);
    f.paletteInfo = 0;
    add("one bit, paletteInfo 0: black and white", f, 2, greys({0, 255}));
    f.paletteInfo = 3;
    add("one bit, paletteInfo 3: black and white", f, 2, greys({0, 255}));
    f.paletteInfo = 1;
    add("one bit, paletteInfo 1: the header's two colours", f, 2, {0xFF0000, 0x0000FF});
    // Closeness is judged per component, not by the sum: here all three differ by 4 and the pair
    // is rejected, while below a difference of 5 in red alone is enough to keep it.
    twoHeaderColours(f, 0x000000, 0x040404);
    add("one bit, colours 4 apart: black and white", f, 2, greys({0, 255}));
    twoHeaderColours(f, 0x000000, 0x050000);
    add("one bit, colours 5 apart: kept", f, 2, {0x000000, 0x050000});
    twoHeaderColours(f, 0x0A0B0C, 0x0A0B0C);
    add("one bit, equal colours: black and white", f, 2, greys({0, 255}));
    f.paletteInfo = 2;
    // Only the components equal to 1 are widened; 0xC8 stays, so 0x0101C8 becomes 0xFFFFC8.
    twoHeaderColours(f, 0x000000, 0x0101C8);
    add("one bit, components of 1 become 255", f, 2, {0x000000, 0xFFFFC8});
    // Closeness is tested on the stored values, before any 1 becomes 255. In the other order the
    // pair would be kept as white and then black, the reverse of what is expected here.
    twoHeaderColours(f, 0x010101, 0x000000);
    add("one bit, (1,1,1) against black: black and white", f, 2, greys({0, 255}));
    twoHeaderColours(f, 0x020000, 0x00FF02);
    add("one bit, components of 2 stay", f, 2, {0x020000, 0x00FF02});

    add("24 bits: no palette", page(5, 8, 3), 0, {});
    add("one plane of 16 bits: no palette", page(5, 16, 1), 0, {});
    return cases;
}

// size holds the palette size on success and the result code on failure, so a test checks either
// through one field.
struct Built {
    int32_t size;
    std::vector<PaletteEntry> palette;
};

Built build(KernelFile& file, const PcxHeader& header, uint32_t end) {
    Built b;
    // The entries start as zero, so those the builder leaves alone count as black in
    // expectColours.
    b.palette.assign(256, PaletteEntry{});
    // A success that never sets the size shows up as -1, which no case expects.
    int32_t size = -1;
    ResultCode result = pcxBuildPalette(file.handle(), header, int32_t(header.bitsPerPlane) * header.planes,
                                        end, b.palette.data(), &size);
    b.size = result == RESULT_OK ? size : result;
    return b;
}

PcxHeader headerOf(const Bytes& bytes, size_t at = 0) {
    PcxHeader h;
    std::memcpy(&h, bytes.data() + at, sizeof h);
    return h;
}

// Goes through all 256 entries whatever the size, so stray colours past the expected ones fail as
// well.
void expectColours(const Built& b, const Colours& colours) {
    for (size_t i = 0; i < 256; ++i) {
        uint32_t want = i < colours.size() ? colours[i] : 0;
        EXPECT_EQ(colourOf(b.palette[i]), want) << "entry " << i;
        EXPECT_EQ(b.palette[i].reserved, 0) << "entry " << i;
    }
}

// A trailer whose colour i is (i, 255 - i, i / 2).
Bytes distinctTrailer(uint8_t marker = 12) {
    // The marker and 256 colours of 3 bytes make 769 bytes. Colour 10, for example, is (10, 245,
    // 5).
    Bytes t = {marker};
    for (int i = 0; i < 256; ++i) {
        t.push_back(uint8_t(i));
        t.push_back(uint8_t(255 - i));
        t.push_back(uint8_t(i / 2));
    }
    return t;
}

Colours distinctTrailerColours() {
    Colours out;
    for (uint32_t i = 0; i < 256; ++i) out.push_back(i << 16 | (255 - i) << 8 | (i / 2));
    return out;
}

// Data bytes stay below 0xC0, so each is a literal in PCX encoding. With no trailer the 900 bytes
// still leave room for a look 769 bytes before the end: in a file of 1028 bytes that is offset
// 259, data byte 131, whose value 131 is not the marker 12.
Bytes eightBitPage(uint8_t version, const Bytes& trailer, size_t dataBytes = 900) {
    HeaderFields f = page(version, 8, 1);
    Bytes data(dataBytes);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i % 0xC0);
    return makePage(f, data, trailer);
}

}  // namespace

TEST_F(Palette, FollowsTheRuleForEveryPageKind) {
    for (const auto& c : paletteCases()) {
        SCOPED_TRACE(c.name);
        Bytes bytes = makePage(c.header, Bytes(1000, 0));
        KernelFile file(bytes);
        // The file is placed just after the header before the counts are reset, so this seek is
        // not charged to the builder.
        kernelSeek(file.handle(), PCX_HEADER_SIZE, KERNEL_SEEK_SET);
        kernelResetCallCounts();
        Built b = build(file, headerOf(bytes), uint32_t(bytes.size()));
        EXPECT_EQ(b.size, c.size);
        expectColours(b, c.colours);
        EXPECT_EQ(kernelCallCount(KERNEL_OP_READ), 0u) << "only 8-bit pages read a trailer";
        EXPECT_EQ(kernelCallCount(KERNEL_OP_SEEK), 0u);
    }
}

TEST_F(Palette, VersionThreeEightBitsIsTheGreyRampWithoutReadingTheTrailer) {
    // The trailer is valid and differs from the grey ramp, so using it would show in the colours
    // as well as in the read count.
    Bytes bytes = eightBitPage(3, distinctTrailer());
    KernelFile file(bytes);
    kernelSeek(file.handle(), PCX_HEADER_SIZE, KERNEL_SEEK_SET);
    kernelResetCallCounts();
    Built b = build(file, headerOf(bytes), uint32_t(bytes.size()));
    EXPECT_EQ(b.size, 256);
    expectColours(b, greyStep(256, 1));
    EXPECT_EQ(kernelCallCount(KERNEL_OP_READ), 0u);
}

struct TrailerCase {
    const char* name;
    Bytes trailer;
    bool cutColours;  // the read of the 768 colours comes up short
    Colours colours;
};

TEST_F(Palette, EightBitPagesTakeTheTrailerOrTheIdentityRamp) {
    const TrailerCase cases[] = {
        {"a trailer", distinctTrailer(), false, distinctTrailerColours()},
        {"a marker of 11", distinctTrailer(11), false, greyStep(256, 1)},
        {"a trailer cut short", distinctTrailer(), true, greyStep(256, 1)},
        {"no trailer at all", {}, false, greyStep(256, 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes bytes = eightBitPage(5, c.trailer);
        KernelFile file(bytes);
        kernelSeek(file.handle(), PCX_HEADER_SIZE, KERNEL_SEEK_SET);
        // The marker is the first read and the colours are the second. Armed for the second, the
        // fault leaves a good marker with incomplete colours, and the whole ramp is expected, with
        // no trailer colours mixed in.
        if (c.cutColours) kernelArmFault(KERNEL_OP_READ, 2, KERNEL_FAULT_SHORT);
        Built b = build(file, headerOf(bytes), uint32_t(bytes.size()));
        EXPECT_EQ(b.size, 256);
        expectColours(b, c.colours);
    }
}

TEST_F(Palette, TheTrailerIsFoundBeforeThePageEndNotTheFileEnd) {
    // Page 1 of a DCX file, followed by another page with a trailer of its own.
    Bytes first = eightBitPage(5, distinctTrailer());
    Bytes other = distinctTrailer();
    // Starting at 1 keeps the marker, so the second page's trailer is valid too and a search from
    // the end of the file would return 0x333333 throughout.
    for (size_t i = 1; i < other.size(); ++i) other[i] = 0x33;
    Bytes second = eightBitPage(5, other);
    Bytes dcx = makeDcx({first, second});
    KernelFile file(dcx);
    kernelSeek(file.handle(), DCX_DIRECTORY_SIZE + PCX_HEADER_SIZE, KERNEL_SEEK_SET);
    // The end is an offset in the whole file, not a length: the first page starts right after the
    // directory, so its own size is added to that.
    Built b = build(file, headerOf(dcx, DCX_DIRECTORY_SIZE), uint32_t(DCX_DIRECTORY_SIZE + first.size()));
    EXPECT_EQ(b.size, 256);
    expectColours(b, distinctTrailerColours());
}

TEST_F(Palette, APageEndingTooEarlyForATrailerGetsTheIdentityRamp) {
    Bytes bytes = eightBitPage(5, {}, 40);  // 168 bytes: no room for 769 before the end
    KernelFile file(bytes);
    kernelSeek(file.handle(), PCX_HEADER_SIZE, KERNEL_SEEK_SET);
    // The end is unsigned, so 168 - 769 would wrap to a huge offset. The expected outcome is a
    // success with the ramp, not a seek error.
    Built b = build(file, headerOf(bytes), uint32_t(bytes.size()));
    EXPECT_EQ(b.size, 256);
    expectColours(b, greyStep(256, 1));
}

TEST_F(Palette, AFailedSeekToTheTrailerIsReported) {
    Bytes bytes = eightBitPage(5, distinctTrailer());
    KernelFile file(bytes);
    // No positioning seek comes before this, so the first seek after arming is the builder's own.
    // Unlike a short read of the colours, its failure is not covered by the ramp: build passes the
    // result code on in size.
    kernelArmFault(KERNEL_OP_SEEK, 1, KERNEL_FAULT_FAIL);
    Built b = build(file, headerOf(bytes), uint32_t(bytes.size()));
    EXPECT_EQ(b.size, RESULT_SEEK_FAILED);
}
