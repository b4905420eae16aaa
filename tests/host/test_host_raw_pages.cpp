// Pages stored uncompressed: encoding 0 and exactly as long as their header
// and raw rows (and a 256-colour trailer). The host reads their rows as they
// are and hands them on as the filter hands on the same rows decoded from
// run-length data, at every layout of planes and bits the filter loads; any
// other encoding-0 page is the filter's run-length data, as before.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "FilterLibrary.h"
#include "Host.h"
#include "TestHost.h"

namespace {

using testhost::Bytes;

const pcxhost::FilterLibrary& filter() {
    static pcxhost::FilterLibrary library(std::string(PCX_BUILD_DIR) + "/" +
                                          pcxhost::platform::filterFileName());
    return library;
}

struct Layout {
    const char* name;
    int32_t width;
    uint8_t bitsPerPlane, planes;
    int16_t bytesPerLine;  // 0: as a writer gives it
    bool trailer;
};

const Layout LAYOUTS[] = {
    {"1 x 1 bit", 37, 1, 1, 0, false},
    {"1 x 1 bit, a trailer after it", 37, 1, 1, 0, true},
    {"1 x 2 bits", 19, 2, 1, 0, false},
    {"1 x 4 bits", 11, 4, 1, 0, false},
    {"1 x 8 bits, the 256-colour trailer", 13, 8, 1, 0, true},
    {"1 x 8 bits, no trailer", 13, 8, 1, 0, false},
    {"1 x 8 bits, a line longer than the pixels", 13, 8, 1, 20, true},
    {"1 x 8 bits, a line shorter than the pixels", 13, 8, 1, 8, true},
    {"2 x 1 bit", 29, 1, 2, 0, false},
    {"3 x 1 bit", 29, 1, 3, 0, false},
    {"4 x 1 bit", 45, 1, 4, 0, false},
    {"3 x 8 bits", 15, 8, 3, 0, false},
    {"3 x 8 bits, an odd line as GraphicsMagick writes it", 15, 8, 3, 15, true},
    {"4 x 2 bits", 9, 2, 4, 0, false},
};

constexpr int32_t HEIGHT = 6;

Bytes trailer() {
    Bytes t = {12};
    for (int i = 0; i < 256; ++i) t.insert(t.end(), {uint8_t(i), uint8_t(255 - i), uint8_t(i / 2)});
    return t;
}

// The rows of the layout: every byte value, 0xC0 and above among them.
Bytes rowsOf(const testhost::HeaderFields& h) {
    Bytes rows(size_t(HEIGHT) * h.planes * size_t(h.bytesPerLine));
    uint32_t seed = 24;
    for (uint8_t& b : rows) b = uint8_t((seed = seed * 1103515245u + 12345u) >> 23);
    return rows;
}

testhost::HeaderFields headerOf(const Layout& l, uint8_t encoding) {
    testhost::HeaderFields h = testhost::shapedHeader(l.width, HEIGHT, l.bitsPerPlane, l.planes);
    if (l.bytesPerLine != 0) h.bytesPerLine = l.bytesPerLine;
    for (int i = 0; i < 48; ++i) h.palette16[i] = uint8_t(17 * i);
    h.encoding = encoding;
    return h;
}

void expectSamePage(const pcxhost::PackedPage& got, const pcxhost::PackedPage& want) {
    EXPECT_EQ(got.layout.bitsPerPixel, want.layout.bitsPerPixel);
    EXPECT_EQ(got.layout.palette, want.layout.palette);
    ASSERT_EQ(got.rows.size(), want.rows.size());
    for (int32_t y = 0; y < want.info.height; ++y)
        EXPECT_EQ(Bytes(got.row(y), got.row(y) + got.layout.packedBytes()),
                  Bytes(want.row(y), want.row(y) + want.layout.packedBytes()))
            << "row " << y;
}

class RawPages : public testhost::LeakCheckedTest {
   protected:
    testhost::TempDir dir;
    pcxhost::PcxHost host{filter()};
};

// Each layout stored raw, alone and as page 2 of a DCX file (its end the
// next page's start), loads as the same rows run-length encoded.
TEST_F(RawPages, ReadAsTheFilterReadsTheSameRowsRunLengthEncoded) {
    for (const Layout& l : LAYOUTS) {
        SCOPED_TRACE(l.name);
        const testhost::HeaderFields raw = headerOf(l, 0);
        const Bytes rows = rowsOf(raw);
        const Bytes end = l.trailer ? trailer() : Bytes{};
        const Bytes rawPage = testhost::makePage(raw, rows, end);
        const Bytes rlePage = testhost::makePage(headerOf(l, 1), harness::encodeRuns(rows), end);
        testhost::writeFile(dir.path("raw.pcx"), rawPage);
        testhost::writeFile(dir.path("rle.pcx"), rlePage);
        const pcxhost::PackedPage want = host.loadPacked(dir.path("rle.pcx"), 1);
        expectSamePage(host.loadPacked(dir.path("raw.pcx"), 1), want);

        testhost::writeFile(dir.path("book.dcx"), testhost::makeDcx({rlePage, rawPage, rlePage}));
        expectSamePage(host.loadPacked(dir.path("book.dcx"), 2), want);
    }
}

// An encoding-0 page of any other length is run-length data, as the filter
// reads it: the same as that page with encoding 1, and noted. A page stored
// raw is not.
TEST_F(RawPages, AnyOtherLengthIsRunLengthDataAndNoted) {
    std::vector<pcxhost::PageDamage> noted;
    pcxhost::HostOptions options;
    options.onDamage = [&noted](const pcxhost::PageDamage& d) { noted.push_back(d); };
    const pcxhost::PcxHost watching(filter(), options);
    const Layout& l = LAYOUTS[4];  // 8 bits, the trailer after the rows
    const Bytes rows = rowsOf(headerOf(l, 0));
    struct Case {
        const char* name;
        Bytes data;
        bool raw;
    };
    Bytes longer = rows, shorter = rows;
    longer.push_back(0x01);
    shorter.pop_back();
    const Case cases[] = {
        {"exactly the rows", rows, true},
        {"a byte more", longer, false},
        {"a byte less", shorter, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testhost::writeFile(dir.path("zero.pcx"), testhost::makePage(headerOf(l, 0), c.data, trailer()));
        // Raw rows, or the same bytes read as run-length data.
        const Bytes encoded = c.raw ? harness::encodeRuns(rows) : c.data;
        testhost::writeFile(dir.path("one.pcx"), testhost::makePage(headerOf(l, 1), encoded, trailer()));
        noted.clear();
        const pcxhost::PackedPage got = watching.loadPacked(dir.path("zero.pcx"), 1);
        const bool storedRawNoted = std::any_of(noted.begin(), noted.end(), [](const pcxhost::PageDamage& d) {
            return d.kind == pcxhost::PageDamage::StoredRaw;
        });
        EXPECT_EQ(storedRawNoted, !c.raw);
        if (c.raw) {
            EXPECT_TRUE(noted.empty());
        }
        expectSamePage(got, host.loadPacked(dir.path("one.pcx"), 1));
    }
}

}  // namespace
