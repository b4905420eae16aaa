// The host through the filter: pages saved at every depth load back as they
// were saved, pages are placed where asked, and failures name the file, the
// page and the result code without leaking files or memory.
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <thread>

#include "FilterLibrary.h"
#include "Host.h"
#include "ResultCodes.h"
#include "TestHost.h"
#include "kernel_control.h"

namespace {

using pcxhost::Picture;
using pcxhost::PixelKind;
using pcxhost::Placement;
using pcxhost::Rgb;

// The library object is built on the first call and then shared by every test here. The hosts
// built in the tests, such as the one with a pixel limit, are given this same object as the
// fixture's host.
const pcxhost::FilterLibrary& filter() {
    static pcxhost::FilterLibrary library(std::string(PCX_BUILD_DIR) + "/" +
                                          pcxhost::platform::filterFileName());
    return library;
}

// Google Test builds a new fixture for each test, so every test starts with its own folder and its
// own host. Members are destroyed in reverse order, so the host goes before the folder its files
// lie in.
class HostTest : public testhost::LeakCheckedTest {
   protected:
    testhost::TempDir dir;
    pcxhost::PcxHost host{filter()};
};

// A page of one colour can be told from the others by a single pixel, which is all pageColors
// reads. The size and kind are set before allocate(), which takes no arguments and has to find
// them in the picture.
Picture solid(int32_t width, int32_t height, Rgb color) {
    Picture p;
    p.width = width;
    p.height = height;
    p.kind = PixelKind::Rgb;
    p.sourceDepth = 24;
    p.allocate();
    for (size_t i = 0; i < p.pixels.size(); i += 3)
        p.pixels[i] = color.r, p.pixels[i + 1] = color.g, p.pixels[i + 2] = color.b;
    return p;
}

// A picture at one depth whose colours its palette holds exactly, odd-sized
// so that rows end inside a byte.
Picture sample(int32_t depth) {
    Picture p;
    p.width = 37;
    p.height = 11;
    p.xDpi = 300;
    p.yDpi = 150;
    if (depth == 24) {
        p.kind = PixelKind::Rgb;
        p.sourceDepth = 24;
        p.allocate();
        // The sum is cut to its low eight bits. The first pixel gets 0, 31, 62 and the second 94,
        // 125, 156, so neighbouring pixels and the three channels of a pixel differ, and a swapped
        // channel or a shifted row shows up.
        for (size_t i = 0; i < p.pixels.size(); ++i) p.pixels[i] = uint8_t(i * 31 + i / 3);
        return p;
    }
    // A 1-bit picture is grey and gets no palette, its pixels being 0 or 255 themselves. The 4 and
    // 8-bit ones hold palette indexes.
    p.kind = depth == 1 ? PixelKind::Grey : PixelKind::Indexed;
    p.sourceDepth = depth;
    p.allocate();
    if (depth == 1) {
        // 7 leaves 1 when divided by 3, so the test fails at every third byte: 0, 255, 255, 0 and
        // so on.
        for (size_t i = 0; i < p.pixels.size(); ++i) p.pixels[i] = (i * 7 % 3) ? 255 : 0;
        return p;
    }
    const int colors = 1 << depth;
    // Blue is 255 - i, so no two entries are alike even where red repeats, and a wrong index
    // always gives a wrong colour. At depth 4, entry 1 is red 15 (251 / 16), green 164 (1 ^ 0xA5)
    // and blue 254.
    for (int i = 0; i < colors; ++i)
        p.palette.push_back(Rgb{uint8_t(i * 251 / colors), uint8_t(i ^ 0xA5), uint8_t(255 - i)});
    // 13 is odd and the number of colours a power of two, so any run of that many bytes holds each
    // index once. At depth 4 the indexes begin 0, 13, 10, 7.
    for (size_t i = 0; i < p.pixels.size(); ++i) p.pixels[i] = uint8_t((i * 13) % size_t(colors));
    return p;
}

// The sizes are asserted first because the loops use want's coordinates on got as well. Colours
// are compared rather than stored bytes, so a picture may come back in another pixel kind and
// still match. A failed ASSERT leaves only this helper, and the calling test goes on.
void expectSameColors(const Picture& got, const Picture& want, const std::string& what) {
    ASSERT_EQ(got.width, want.width) << what;
    ASSERT_EQ(got.height, want.height) << what;
    for (int32_t y = 0; y < want.height; ++y)
        for (int32_t x = 0; x < want.width; ++x)
            ASSERT_EQ(got.colorAt(x, y), want.colorAt(x, y)) << what << " at " << x << ", " << y;
}

// The sizes and resolutions expected below are those sample() sets, so the two must change
// together. savePage returns the depth it wrote, which is checked against both the request and
// what describe reads from the file.
TEST_F(HostTest, PagesSavedAtEveryDepthLoadBackAsSaved) {
    for (int32_t depth : {1, 4, 8, 24}) {
        const std::string file = dir.path("page" + std::to_string(depth) + ".pcx");
        Picture picture = sample(depth);
        pcxhost::SaveOptions options;
        options.depth = depth;
        EXPECT_EQ(host.savePage(file, picture, options), depth);
        pcxhost::PageInfo info = host.describe(file, 1);
        EXPECT_EQ(info.bitsPerPixel, depth);
        EXPECT_EQ(info.width, 37);
        EXPECT_EQ(info.height, 11);
        EXPECT_EQ(info.xDpi, 300);
        EXPECT_EQ(info.yDpi, 150);
        EXPECT_EQ(info.pageCount, 1);
        EXPECT_EQ(info.compression, "Run Length");
        Picture loaded = host.loadPicture(file, 1);
        EXPECT_EQ(loaded.sourceDepth, depth);
        expectSameColors(loaded, picture, "depth " + std::to_string(depth));
    }
}

// With default options the depth returned is the sourceDepth sample() gave the picture. The three
// saves share one path, so each also has to write over the page before it.
TEST_F(HostTest, TheNaturalDepthIsChosenWhenNoneIsAsked) {
    const std::string file = dir.path("natural.pcx");
    EXPECT_EQ(host.savePage(file, sample(4), {}), 4);
    EXPECT_EQ(host.describe(file, 1).bitsPerPixel, 4);
    EXPECT_EQ(host.savePage(file, sample(1), {}), 1);
    EXPECT_EQ(host.savePage(file, sample(24), {}), 24);
}

// The colour of the top-left pixel of every page, in page order.
std::vector<Rgb> pageColors(const pcxhost::PcxHost& host, const std::string& file) {
    // Page numbers come from describeAll and each page is then loaded in full, so the list also
    // shows that every page of the file can still be read after an edit.
    std::vector<Rgb> colors;
    for (const pcxhost::PageInfo& page : host.describeAll(file))
        colors.push_back(host.loadPicture(file, page.pageNumber).colorAt(0, 0));
    return colors;
}

// A page copied from one file to another is written exactly as its loaded
// picture would be, whether its rows go through unchanged (at its own depth)
// or are converted: pages whose colours are only black and white go to 1
// bit, a 1-bit page whose palette is not black then white is mapped, bits
// past a row's last pixel are cleared, and other depths convert.
TEST_F(HostTest, ACopiedPageIsSavedAsItsPictureWouldBe) {
    // Saves a picture at the given depth and returns the bytes of the finished file, so that
    // sources of every depth can be kept in the table below and written out again under one name.
    auto saved = [&](const std::string& name, const Picture& picture, int32_t depth) {
        pcxhost::SaveOptions options;
        options.depth = depth;
        host.savePage(dir.path(name), picture, options);
        return testhost::readFile(dir.path(name));
    };
    // Only entries 0 and 1 are changed and only those two are used, every fifth pixel being white.
    // The palette still holds other colours, so a page counts as black and white by the pixels it
    // uses, not by its palette.
    auto blackAndWhite = [](int32_t depth) {
        Picture p = sample(depth);
        p.palette[0] = Rgb{0, 0, 0};
        p.palette[1] = Rgb{255, 255, 255};
        for (size_t i = 0; i < p.pixels.size(); ++i) p.pixels[i] = uint8_t(i % 5 == 0);
        return p;
    };
    // Builds a page that savePage is not asked for: a chosen two-colour palette, and padding bits
    // that are set. The header and the run-length data are therefore put together by hand.
    auto crafted1Bit = [](const uint8_t(&palette)[6], uint8_t rowByte) {
        testhost::HeaderFields header;
        header.bitsPerPlane = 1;
        header.xMax = 12;  // 13 pixels: the last three bits of each row are padding
        header.yMax = 3;
        header.bytesPerLine = 2;
        std::copy(palette, palette + 6, header.palette16);
        // Sized first: GCC 12 at -O3 takes inserts into an empty vector for overflows.
        testhost::Bytes data(16);
        // Each row is two runs of length one: 0xC1 is a count of 1 and the byte after it the
        // value. The count is needed because a value of 0xC0 or above, such as 0xFF, would itself
        // be read as a count. The xor makes the rows differ: 0xA7 gives A7, A6, A5, A4. The 0xFF
        // sets the last five pixels and the three padding bits.
        for (size_t y = 0; y < 4; ++y) {
            data[4 * y] = 0xC1;
            data[4 * y + 1] = uint8_t(rowByte ^ y);
            data[4 * y + 2] = 0xC1;
            data[4 * y + 3] = 0xFF;
        }
        return testhost::makePage(header, data);
    };
    const uint8_t blackWhite[6] = {0, 0, 0, 255, 255, 255}, whiteBlack[6] = {255, 255, 255, 0, 0, 0};
    // The indexes stay those of sample(8). Only the palette becomes the even ramp from black to
    // white.
    Picture grey = sample(8);
    for (int i = 0; i < 256; ++i) grey.palette[size_t(i)] = Rgb{uint8_t(i), uint8_t(i), uint8_t(i)};
    const struct Source {
        const char* name;
        testhost::Bytes bytes;
    } sources[] = {
        {"1 bit", saved("s1.pcx", sample(1), 1)},
        {"1 bit, padding bits set", crafted1Bit(blackWhite, 0xA7)},
        {"1 bit, white at index 0", crafted1Bit(whiteBlack, 0x3C)},
        {"4 bits", saved("s4.pcx", sample(4), 4)},
        {"4 bits of black and white", saved("s4bw.pcx", blackAndWhite(4), 4)},
        {"8 bits", saved("s8.pcx", sample(8), 8)},
        {"8 bits of black and white", saved("s8bw.pcx", blackAndWhite(8), 8)},
        {"8 bits of greys", saved("s8g.pcx", grey, 8)},
        {"24 bits", saved("s24.pcx", sample(24), 24)},
    };
    for (const Source& source : sources) {
        const std::string from = dir.path("from.pcx");
        testhost::writeFile(from, source.bytes);
        // The page's own depth is read from the file, as it decides which of the depths below is
        // the unchanged one.
        const int32_t own = host.describe(from, 1).bitsPerPixel;
        // These are 0, the page's own depth, a different one and 1 bit. A 4-bit page is tried at
        // 0, 4, 24 and 1, a 24-bit page at 0, 24, 8 and 1. A 1-bit page meets depth 1 twice, which
        // does no harm.
        for (int32_t depth : {0, own, own == 24 ? 8 : 24, 1})
            for (bool dither : {false, true}) {
                const std::string what = std::string(source.name) + " at depth " + std::to_string(depth) +
                                         (dither ? ", dithered" : "");
                pcxhost::SaveOptions options;
                options.depth = depth;
                options.dither = dither;
                const std::string copied = dir.path("copied.pcx"), converted = dir.path("converted.pcx");
                // The same page goes once through copyPage and once through loadPicture and
                // savePage with the same options. The whole files are compared, so header, palette
                // and padding bits must agree as well as the pixels.
                const int32_t copiedDepth = host.copyPage(from, 1, copied, options);
                EXPECT_EQ(copiedDepth, host.savePage(converted, host.loadPicture(from, 1), options)) << what;
                EXPECT_EQ(testhost::readFile(copied), testhost::readFile(converted)) << what;
            }
    }
}

// One options object is carried from step to step, and each step works on the file the last one
// left, so the order of the saves matters. Every colour is used for one page only, which makes the
// list of colours show the page order.
TEST_F(HostTest, PagesGoWhereThePlacementSays) {
    const std::string file = dir.path("pages.dcx");
    const Rgb red{200, 0, 0}, green{0, 200, 0}, blue{0, 0, 200}, grey{90, 90, 90}, white{255, 255, 255};
    pcxhost::SaveOptions options;
    options.placement = Placement::NewDcx;
    host.savePage(file, solid(5, 4, red), options);
    EXPECT_EQ(pageColors(host, file), (std::vector<Rgb>{red}));
    options.placement = Placement::Append;
    host.savePage(file, solid(5, 4, green), options);
    host.savePage(file, solid(5, 4, blue), options);
    EXPECT_EQ(pageColors(host, file), (std::vector<Rgb>{red, green, blue}));
    // Page numbers start at 1, and the new page takes the number asked for. Red, green, blue with
    // grey inserted at 2 becomes red, grey, green, blue.
    options.placement = Placement::Insert;
    options.page = 2;
    host.savePage(file, solid(5, 4, grey), options);
    EXPECT_EQ(pageColors(host, file), (std::vector<Rgb>{red, grey, green, blue}));
    // The insert has moved blue from page 3 to page 4, so this replaces blue and the file keeps
    // its four pages.
    options.placement = Placement::Replace;
    options.page = 4;
    host.savePage(file, solid(5, 4, white), options);
    EXPECT_EQ(pageColors(host, file), (std::vector<Rgb>{red, grey, green, white}));

    // The later pages move up by one, so grey becomes page 1.
    host.deletePage(file, 1);
    EXPECT_EQ(pageColors(host, file), (std::vector<Rgb>{grey, green, white}));
}

TEST_F(HostTest, APlainPcxFileThatGetsASecondPageBecomesADcxFile) {
    const std::string file = dir.path("one.pcx");
    host.savePage(file, solid(3, 3, {1, 2, 3}), {});
    pcxhost::SaveOptions append;
    append.placement = Placement::Append;
    host.savePage(file, solid(3, 3, {4, 5, 6}), append);
    EXPECT_EQ(pageColors(host, file), (std::vector<Rgb>{{1, 2, 3}, {4, 5, 6}}));
    // The kind of file is judged by its bytes, since the name still ends in .pcx after the change.
    testhost::Bytes bytes = testhost::readFile(file);
    EXPECT_TRUE(testhost::isDcx(bytes));
}

// A file that is neither PCX nor DCX (a plain PCX file whose header is
// damaged, a text file): the filter alone would take it for a new file. (A
// DCX file whose page 1 is damaged is kept as one: test_host_page_mode.)
TEST_F(HostTest, AddingToAFileThatCannotBeDescribedLeavesItAlone) {
    const std::string file = dir.path("damaged.pcx");
    host.savePage(file, solid(2, 2, {1, 1, 1}), {});
    testhost::Bytes damaged = testhost::readFile(file);
    // Clearing the first byte spoils the header while the rest of the file stays as it was saved.
    damaged[0] = 0;
    // The file is written anew for each of the two contents and compared after each placement, so
    // one attempt that changed it cannot hide behind the next. ADD_FAILURE is used instead of FAIL
    // so that the remaining placements still run.
    for (const testhost::Bytes& bytes : {damaged, testhost::Bytes(300, 'x')}) {
        testhost::writeFile(file, bytes);
        for (Placement placement : {Placement::Append, Placement::Insert, Placement::Replace}) {
            pcxhost::SaveOptions options;
            options.placement = placement;
            options.page = 2;
            try {
                host.savePage(file, solid(2, 2, {3, 3, 3}), options);
                ADD_FAILURE() << "saved into a file that is neither PCX nor DCX";
            } catch (const pcxhost::HostError& error) {
                EXPECT_EQ(error.code(), RESULT_BAD_FORMAT);
            }
            EXPECT_EQ(testhost::readFile(file), bytes);
        }
    }
}

// The second save with NewDcx must start the file again. Were it to add to it, the list would hold
// two colours.
TEST_F(HostTest, ANewDcxFileReplacesWhatWasThere) {
    const std::string file = dir.path("again.dcx");
    pcxhost::SaveOptions options;
    options.placement = Placement::NewDcx;
    host.savePage(file, solid(2, 2, {1, 1, 1}), options);
    host.savePage(file, solid(2, 2, {2, 2, 2}), options);
    EXPECT_EQ(pageColors(host, file), (std::vector<Rgb>{{2, 2, 2}}));
}

TEST_F(HostTest, DescribingAPageTheFileLacksIsAnError) {
    const std::string file = dir.path("two.dcx");
    pcxhost::SaveOptions options;
    options.placement = Placement::NewDcx;
    host.savePage(file, solid(2, 2, {9, 9, 9}), options);
    options.placement = Placement::Append;
    host.savePage(file, solid(2, 2, {8, 8, 8}), options);
    // The file has two pages, so these are the number just below the first, the one just past the
    // last and one far beyond.
    for (int32_t page : {0, 3, 1023}) {
        try {
            host.describe(file, page);
            FAIL() << "page " << page << " was described";
        } catch (const pcxhost::HostError& error) {
            EXPECT_EQ(error.code(), RESULT_PAGE_OUT_OF_RANGE) << page;
            EXPECT_EQ(error.file(), file);
        }
    }
}

TEST_F(HostTest, FailuresNameTheFileThePageAndTheCode) {
    const std::string damaged = dir.path("damaged.pcx");
    testhost::writeFile(damaged, testhost::Bytes(200, 0x41));
    // One file exists but holds no page, the other was never created, so the two failures must
    // carry different codes. The message has to contain the name of the code as well.
    struct Case {
        std::string file;
        ResultCode code;
    } cases[] = {{damaged, RESULT_BAD_FORMAT}, {dir.path("missing.pcx"), RESULT_OPEN_FAILED}};
    for (const Case& c : cases) {
        try {
            host.loadPicture(c.file, 1);
            FAIL() << c.file << " loaded";
        } catch (const pcxhost::HostError& error) {
            EXPECT_EQ(error.code(), c.code) << c.file;
            EXPECT_EQ(error.file(), c.file);
            EXPECT_NE(std::string(error.what()).find(pcxhost::resultName(c.code)), std::string::npos);
        }
    }
    try {
        host.savePage(dir.path("no-such-folder/x.pcx"), solid(2, 2, {}), {});
        FAIL() << "saved into a missing folder";
    } catch (const pcxhost::HostError& error) {
        EXPECT_EQ(error.code(), RESULT_CREATE_FAILED);
    }
}

TEST_F(HostTest, PagesBeyondThePixelLimitOrWithoutPixelsAreRefusedBeforeLoading) {
    const std::string file = dir.path("big.pcx");
    host.savePage(file, solid(20, 10, {5, 5, 5}), {});
    pcxhost::HostOptions small;
    // The page has 20 x 10 = 200 pixels, so a limit of 199 is one too few. Further down a limit of
    // 200 lets it load: the limit itself is still allowed.
    small.maxPixels = 199;
    pcxhost::PcxHost limited(filter(), small);
    // begin reports a failure, so the test passes only if the page is refused before the sink
    // hears of it.
    struct Refusing : pcxhost::RowSink {
        void begin(const pcxhost::PageInfo&, const pcxhost::RowLayout&) override { ADD_FAILURE() << "began"; }
        void row(int32_t, const uint8_t*) override {}
    } sink;
    try {
        limited.loadPage(file, 1, sink);
        FAIL() << "a page beyond the limit loaded";
    } catch (const pcxhost::HostError& error) {
        EXPECT_EQ(error.code(), pcxhost::HOST_PIXEL_LIMIT);
        EXPECT_EQ(error.page(), 1);
    }
    small.maxPixels = 200;
    EXPECT_NO_THROW(pcxhost::PcxHost(filter(), small).loadPicture(file, 1));

    // A header whose xMax lies before xMin has no pixels.
    testhost::HeaderFields fields;
    // Both bounds belong to the page, so its width comes to 5 - 10 + 1 = -4.
    fields.xMin = 10;
    fields.xMax = 5;
    fields.yMax = 3;
    const std::string empty = dir.path("empty.pcx");
    testhost::writeFile(empty, testhost::makePage(fields, testhost::Bytes(16, 0)));
    try {
        host.loadPicture(empty, 1);
        FAIL() << "a page of no pixels loaded";
    } catch (const pcxhost::HostError& error) {
        EXPECT_EQ(error.code(), pcxhost::HOST_EMPTY_PAGE);
    }
}

TEST_F(HostTest, RowsArriveInOrderWithThePagesPalette) {
    const std::string file = dir.path("rows.pcx");
    Picture picture = sample(4);
    pcxhost::SaveOptions options;
    options.depth = 4;
    host.savePage(file, picture, options);
    // begin copies the layout, so that it can be checked after loadPage has returned. The row
    // numbers are kept in the order they arrive, and for 11 rows they must run from 0 to 10 with
    // none missing or repeated.
    struct Recorder : pcxhost::RowSink {
        pcxhost::RowLayout layout;
        std::vector<int32_t> rows;
        bool ended = false;
        void begin(const pcxhost::PageInfo&, const pcxhost::RowLayout& l) override { layout = l; }
        void row(int32_t y, const uint8_t*) override { rows.push_back(y); }
        void end() override { ended = true; }
    } sink;
    host.loadPage(file, 1, sink);
    EXPECT_EQ(sink.layout.bitsPerPixel, 4);
    EXPECT_EQ(sink.layout.palette, picture.palette);
    EXPECT_EQ(sink.rows, (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    EXPECT_TRUE(sink.ended);
}

TEST_F(HostTest, ASinkThatFailsEndsTheLoadWithItsOwnErrorAndNothingLeaks) {
    const std::string file = dir.path("fail.pcx");
    host.savePage(file, sample(8), {});
    // Rows 0 to 2 are taken and row 3 throws, so the load is broken off halfway, with the page
    // open.
    struct Failing : pcxhost::RowSink {
        void begin(const pcxhost::PageInfo&, const pcxhost::RowLayout&) override {}
        void row(int32_t y, const uint8_t*) override {
            if (y == 3) throw std::runtime_error("disk full");
        }
    } sink;
    try {
        host.loadPage(file, 1, sink);
        FAIL() << "the load went on";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "disk full");
    }
    // The count is taken after the exception has left loadPage, so a handle still open at this
    // point was not closed on the way out.
    EXPECT_EQ(kernelThreadOpenHandleCount(), 0u);
}

TEST_F(HostTest, SavesAndLoadsRunOnManyThreadsAtOnce) {
    std::vector<std::thread> threads;
    // One slot for each thread, made before any thread starts. Each thread writes only its own
    // string and the vector never grows, so no lock is needed.
    std::vector<std::string> failures(8);
    // t is captured by value because it changes while the threads run. The rest is captured by
    // reference and outlives them, as they are joined below.
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            // An exception that left the thread's function would end the whole program, so its
            // text is kept and checked on the main thread.
            try {
                const std::string file = dir.path("thread" + std::to_string(t) + ".pcx");
                // Odd threads save 8-bit pages and even ones 24-bit pages, so different kinds of
                // page pass through the one shared host at the same time.
                Picture picture = sample(t % 2 ? 8 : 24);
                for (int round = 0; round < 5; ++round) {
                    host.savePage(file, picture, {});
                    Picture loaded = host.loadPicture(file, 1);
                    for (int32_t y = 0; y < picture.height; ++y)
                        for (int32_t x = 0; x < picture.width; ++x)
                            if (!(loaded.colorAt(x, y) == picture.colorAt(x, y)))
                                throw std::runtime_error("pixels differ");
                }
            } catch (const std::exception& error) {
                failures[size_t(t)] = error.what();
            }
        });
    // All threads are joined before the strings are read; reading earlier would race with their
    // writes.
    for (std::thread& thread : threads) thread.join();
    for (const std::string& failure : failures) EXPECT_EQ(failure, "");
}

}  // namespace

// The depths a save accepts, and the host's refusal of any other before the
// filter is asked: the file is left uncreated.
TEST_F(HostTest, ASaveTakesOnlyTheDepthsAPcxPageHolds) {
    // 0 is accepted as well, though the refusal's message below names only the four depths a page
    // can have.
    for (int32_t depth : {0, 1, 4, 8, 24}) EXPECT_TRUE(pcxhost::isSaveDepth(depth)) << depth;
    // These include the neighbours of the accepted depths, and 2 and 16, which a check for powers
    // of two would let through.
    for (int32_t depth : {-1, 2, 3, 5, 7, 9, 16, 23, 25, 32}) {
        EXPECT_FALSE(pcxhost::isSaveDepth(depth)) << depth;
        // Each depth has a file name of its own, so a file found at the end can only come from the
        // save just refused.
        const std::string file = dir.path("depth-" + std::to_string(depth) + ".pcx");
        pcxhost::SaveOptions options;
        options.depth = depth;
        try {
            host.savePage(file, solid(5, 3, Rgb{10, 20, 30}), options);
            ADD_FAILURE() << "a save at " << depth << " bits per pixel was taken";
        } catch (const pcxhost::HostError& error) {
            EXPECT_EQ(error.code(), RESULT_BAD_BITS_PER_PIXEL) << depth;
            EXPECT_NE(std::string(error.what())
                          .find("pages are saved at 1, 4, 8 or 24 bits per pixel, not " +
                                std::to_string(depth) + "."),
                      std::string::npos)
                << error.what();
        }
        EXPECT_FALSE(std::filesystem::exists(file)) << depth;
    }
}
