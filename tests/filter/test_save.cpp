// Saving pages: round trips through the loader at every depth, the callback
// protocol and its arguments, where the page goes, the flags, and every
// kernel call failing in turn.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>

#include "PcxFormat.h"
#include "SaveHost.h"
#include "TestHost.h"

namespace {

using testhost::Bytes;
using testhost::Picture;
using testhost::SaveHost;

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// The magic word comes first, then one offset per page, then a zero word that ends the list; the
// rest of the area stays zero. Callers that overlay an existing directory pass an area of 4 *
// entries + 8 bytes, which is just the used part. The area must be at least that large.
Bytes directory(std::vector<uint32_t> entries, size_t area = DCX_DIRECTORY_SIZE) {
    Bytes d(area, 0);
    testhost::putWord(d, 0, DCX_MAGIC);
    for (size_t i = 0; i < entries.size(); ++i) testhost::putWord(d, 4 + 4 * i, entries[i]);
    testhost::putWord(d, 4 + 4 * entries.size(), 0);
    return d;
}

class Save : public testhost::LeakCheckedTest {
   protected:
    // The bytes of the picture saved as a file of its own.
    Bytes savedAlone(const Picture& picture, int32_t target) {
        // A save to its own file name gives the reference bytes of a page, which other tests then
        // look for behind a directory or among other pages. The old file is removed first so that
        // nothing of an earlier save can affect the result.
        SaveHost host(picture);
        std::string file = dir_.path("alone.pcx");
        std::filesystem::remove(file);
        // This has to be EXPECT, because an ASSERT can't be used in a function that returns a
        // value.
        EXPECT_EQ(host.save(file, target), RESULT_OK);
        return testhost::readFile(file);
    }

    // Members are initialised in the order they are declared, and path_ is built from dir_, so
    // dir_ must stay first.
    testhost::TempDir dir_;
    std::string path_ = dir_.path("saved.pcx");
};

// ---------------------------------------------------------------- round trips

struct RoundTrip {
    int32_t depth;
    int32_t width;
    int32_t height;
    int32_t rowOrigin;
};

// Save already brings in the test base class, so only the parameter interface is added;
// TestWithParam would bring in a second one.
class SaveRoundTrip : public Save, public ::testing::WithParamInterface<RoundTrip> {};

TEST_P(SaveRoundTrip, LoadsAsThePictureSaved) {
    const RoundTrip& c = GetParam();
    Picture picture = testhost::makePicture(c.width, c.height, c.depth, uint32_t(c.width + c.height));
    SaveHost host(picture);
    host.setRowOrigin(c.rowOrigin);
    ASSERT_EQ(host.save(path_, c.depth), RESULT_OK);

    FileInfo info{};
    ASSERT_EQ(testhost::describe(path_, 1, &info), RESULT_OK);
    EXPECT_EQ(info.width, c.width);
    EXPECT_EQ(info.height, c.height);
    EXPECT_EQ(info.bitsPerPixel, c.depth);
    // The two resolutions differ, so a save or load that swapped the axes would be noticed.
    EXPECT_EQ(info.xResolution, 300);
    EXPECT_EQ(info.yResolution, 150);
    testhost::LoadResult loaded = testhost::loadDescribed(path_);
    ASSERT_EQ(loaded.result, RESULT_OK);
    // Colours are compared instead of pixel values, since a page may store other indices for the
    // same picture, as the white-then-black page does.
    EXPECT_EQ(testhost::loadedColours(loaded, c.width, c.height, c.depth), testhost::pictureColours(picture));
}

// Four depths, eleven widths and two row origins make 88 cases. The height follows from the width
// and lies between 3 and 7: width 33 gives 33 % 5 + 3 = 6.
std::vector<RoundTrip> roundTrips() {
    std::vector<RoundTrip> all;
    for (int32_t depth : {1, 4, 8, 24})
        for (int32_t width : {1, 2, 3, 7, 9, 16, 17, 31, 33, 200, 701})
            for (int32_t origin : {ROW_ORIGIN_TOP, ROW_ORIGIN_BOTTOM})
                all.push_back({depth, width, width % 5 + 3, origin});
    return all;
}

INSTANTIATE_TEST_SUITE_P(EveryDepth, SaveRoundTrip, ::testing::ValuesIn(roundTrips()),
                         [](const ::testing::TestParamInfo<RoundTrip>& info) {
                             // Test names must be unique and hold only letters, digits and
                             // underscores. Depth, width and origin already tell the cases apart;
                             // an example is 8bit_33x6_bottomUp.
                             return std::to_string(info.param.depth) + "bit_" +
                                    std::to_string(info.param.width) + "x" +
                                    std::to_string(info.param.height) +
                                    (info.param.rowOrigin == ROW_ORIGIN_BOTTOM ? "_bottomUp" : "_topDown");
                         });

// White then black is stored as black then white with every bit flipped:
// the colours come back as saved, and a row byte 0x0F is stored as 0xF0.
TEST_F(Save, WhiteThenBlackKeepsEveryPixelsColour) {
    Picture picture = testhost::makePicture(16, 3, 1);
    picture.palette[0] = {255, 255, 255, 0};
    picture.palette[1] = {0, 0, 0, 0};
    // Only the top row is set here, because the checks on the stored bytes look at the first row
    // alone.
    for (int32_t x = 0; x < 16; ++x) picture.pixels[size_t(x)] = (x % 8) >= 4;  // row bytes 0x0F 0x0F
    SaveHost host(picture);
    ASSERT_EQ(host.save(path_, 1), RESULT_OK);
    Bytes file = testhost::readFile(path_);
    ASSERT_GE(file.size(), 131u);
    // The header's palette starts at byte 16 with three bytes a colour, so these six bytes are
    // entries 0 and 1, now black and white.
    EXPECT_EQ((Bytes(file.begin() + 16, file.begin() + 22)), (Bytes{0, 0, 0, 255, 255, 255}));
    // Pixel data follows the 128-byte header. A byte with its two top bits set is a run length:
    // 0xC2 means that the next byte is repeated twice, which covers both bytes of the row.
    EXPECT_EQ(file[128], 0xC2);
    EXPECT_EQ(file[129], 0xF0);
    testhost::LoadResult loaded = testhost::loadDescribed(path_);
    ASSERT_EQ(loaded.result, RESULT_OK);
    EXPECT_EQ(testhost::loadedColours(loaded, 16, 3, 1), testhost::pictureColours(picture));
}

// A 4-bit page of an 8-bit bitmap takes the sixteen grey levels.
TEST_F(Save, FourBitsOfAnEightBitBitmapAreGrey) {
    Picture picture = testhost::makePicture(9, 4, 4);
    SaveHost host(picture);
    // The picture still has 4-bit pixels; only the depth reported for the prepared bitmap changes,
    // and that is what makes the page take grey levels instead of the picture's palette.
    host.prepared.bitsPerPixel = 8;
    ASSERT_EQ(host.save(path_, 4), RESULT_OK);
    // The expected palette is filled in after the save. The step of 17 spreads sixteen levels over
    // the full range: entry 1 is 17 and entry 15 is 255.
    for (uint32_t i = 0; i < 16; ++i)
        picture.palette[i] = {uint8_t(17 * i), uint8_t(17 * i), uint8_t(17 * i), 0};
    testhost::LoadResult loaded = testhost::loadDescribed(path_);
    ASSERT_EQ(loaded.result, RESULT_OK);
    EXPECT_EQ(testhost::loadedColours(loaded, 9, 4, 4), testhost::pictureColours(picture));
}

// ------------------------------------------------------------ the page bytes

TEST_F(Save, EightBitPageEndsWithTheTrailer) {
    Picture picture = testhost::makePicture(6, 2, 8);
    SaveHost host(picture);
    ASSERT_EQ(host.save(path_, 8), RESULT_OK);
    Bytes file = testhost::readFile(path_);
    // The sum is the header plus the trailer, one marker byte and 256 colours of three bytes. A
    // file that is only as long as that would hold no pixel data.
    ASSERT_GT(file.size(), 128u + 769u);
    Bytes trailer(file.end() - 769, file.end());
    EXPECT_EQ(trailer[0], 12);
    // Colours follow the marker byte as red, green, blue. Entry 255 ends at offset 3 + 765 = 768,
    // the last byte of the trailer.
    for (size_t i = 0; i < 256; ++i) {
        ASSERT_EQ(trailer[1 + 3 * i], picture.palette[i].red);
        ASSERT_EQ(trailer[2 + 3 * i], picture.palette[i].green);
        ASSERT_EQ(trailer[3 + 3 * i], picture.palette[i].blue);
    }
}

// At 24 bits byte p of every pixel makes plane p, and the pad byte of an odd
// width is 0: width 3 gives plane lines of 4 bytes, the last one 0.
TEST_F(Save, TwentyFourBitPlanesAndTheirPadByte) {
    Picture picture;
    picture.width = 3;
    picture.height = 1;
    picture.depth = 24;
    // The lowest byte of a pixel goes to plane 0: 0x302010 gives 0x10, 0x20 and 0x30 to planes 0,
    // 1 and 2.
    picture.pixels = {0x302010, 0x312111, 0x322212};
    picture.palette.resize(256);
    SaveHost host(picture);
    ASSERT_EQ(host.save(path_, 24), RESULT_OK);
    Bytes file = testhost::readFile(path_);
    // No byte equals its neighbour and all are below 0xC0, so the run-length coding stores each
    // one as itself and the planes can be read straight from the file.
    EXPECT_EQ(Bytes(file.begin() + 128, file.end()),
              (Bytes{0x10, 0x11, 0x12, 0x00, 0x20, 0x21, 0x22, 0x00, 0x30, 0x31, 0x32, 0x00}));
}

// Whatever the host leaves in the bytes beyond the pixels, the same picture
// gives the same file.
TEST_F(Save, OddWidthsGiveTheSameBytesWhateverTheHostsPadding) {
    for (int32_t depth : {1, 4, 8, 24}) {
        // Widths whose pixels fill an odd number of bytes of each line.
        const int32_t width = depth == 1 ? 8 : 5;
        // Bytes of a row that hold pixels: five 4-bit pixels need 2.5 bytes, rounded up to 3, and
        // five 24-bit pixels need 15. At 24 bits it is the plane line of 5 bytes that is odd.
        const long pixelBytes = depth == 1 ? 1 : depth == 4 ? 3 : depth == 8 ? 5 : 15;
        Picture picture = testhost::makePicture(width, 4, depth);
        Bytes first = savedAlone(picture, depth);
        SaveHost host(picture);
        // Only whole bytes after the pixels are overwritten. At 4 bits the unused half of the
        // third byte keeps its value.
        for (Bytes& row : host.storageRows) std::fill(row.begin() + pixelBytes, row.end(), 0x5C);
        // The row buffer starts out with a different filler, so bytes that getRow doesn't write
        // would also show up in the file if the save took them over.
        std::fill(host.rowBuffer.begin(), host.rowBuffer.end(), 0x3E);
        std::filesystem::remove(path_);
        ASSERT_EQ(host.save(path_, depth), RESULT_OK);
        EXPECT_EQ(testhost::readFile(path_), first) << depth << " bits";
    }
}

// ------------------------------------------------------------- the protocol

TEST_F(Save, CallbacksAndTheirArgumentsInOrder) {
    Picture picture = testhost::makePicture(5, 3, 8);
    SaveHost host(picture);
    // Both counts are taken just before the save, so the values recorded in the release callback
    // can be compared with them whatever else is live on this thread.
    const uint64_t blocks = kernelThreadLiveBlockCount();
    const uint64_t handles = kernelThreadOpenHandleCount();
    ASSERT_EQ(host.save(path_, 8, 1, 0, 0x20000), RESULT_OK);

    EXPECT_EQ(host.calls,
              (std::vector<std::string>{"prepareBitmap", "getRow", "getRow", "getRow", "releaseBitmap"}));
    ASSERT_EQ(host.prepares.size(), 1u);
    const testhost::PrepareCall& p = host.prepares[0];
    EXPECT_EQ(p.source, &host.source);
    EXPECT_EQ(p.target, 8);
    EXPECT_EQ(p.flagsIn, 0x20000u);
    EXPECT_EQ(p.one, 1);
    EXPECT_EQ(p.arg1, uint64_t(host.request.callbackArg1));
    EXPECT_EQ(p.arg2, uint64_t(host.request.callbackArg2));
    ASSERT_EQ(host.rows.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        const testhost::RowCall& r = host.rows[i];
        EXPECT_EQ(r.source, &host.source);
        EXPECT_EQ(r.prepared, &host.prepared);
        EXPECT_EQ(r.rowBuffer, host.rowBuffer.data());
        // Rows are numbered from 0. This host has its default origin, so the index rises with each
        // call; RowOrder covers the other direction.
        EXPECT_EQ(r.index, int32_t(i));
        EXPECT_EQ(r.one, 1);
        EXPECT_EQ(r.flags, 0x20000u);
        EXPECT_EQ(r.arg1, uint64_t(host.request.callbackArg1));
        EXPECT_EQ(r.arg2, uint64_t(host.request.callbackArg2));
        EXPECT_EQ(r.paletteBlock, host.paletteBlock.data());
    }
    ASSERT_EQ(host.releases.size(), 1u);
    const testhost::ReleaseCall& r = host.releases[0];
    EXPECT_EQ(r.source, &host.source);
    // releaseBitmap must get the same slot addresses that prepareBitmap was given, since what
    // prepareBitmap stored there is how the release finds what to give back.
    EXPECT_EQ(r.preparedSlot, p.preparedSlot);
    EXPECT_EQ(r.flagsSlot, p.flagsSlot);
    EXPECT_EQ(r.rowSlot, p.rowSlot);
    EXPECT_EQ(r.paletteSlot, p.paletteSlot);
    // The file is closed before the bitmap goes back, the encoder buffer freed after.
    EXPECT_EQ(r.openHandles, handles);
    EXPECT_EQ(r.liveBlocks, blocks + 1);
}

// Page 2 is asked for because page 1 without flags rewrites the file and never calls describeFile.
TEST_F(Save, DescribeFileArguments) {
    SaveHost host(testhost::makePicture(4, 2, 8));
    ASSERT_EQ(host.save(path_, 8, 2), RESULT_OK);
    EXPECT_EQ(host.calls.front(), "prepareBitmap");
    EXPECT_EQ(host.calls[1], "describeFile");
    ASSERT_EQ(host.describes.size(), 1u);
    const testhost::DescribeCall& d = host.describes[0];
    EXPECT_EQ(d.fileName, host.request.fileName);
    EXPECT_EQ(d.infoSize, FILE_INFO_SIZE);
    EXPECT_EQ(d.reserved, 0);
    EXPECT_EQ(d.reserved64, 0u);
    EXPECT_EQ(d.structSize, uint32_t(FILE_INFO_SIZE));
    // The count is set to 1 before the call, so a callback that fails without touching it leaves a
    // one-page description. The FailedOnePage cases of Placement depend on this.
    EXPECT_EQ(d.pageCount, 1);
    EXPECT_TRUE(d.zeroElsewhere);
}

// The target depth is checked before any callback runs, so there is nothing to release and no file
// is created.
TEST_F(Save, TargetsOutsideTheFourDepthsCallNoCallback) {
    for (int32_t target : {0, 2, 16, 32, -1}) {
        SaveHost host(testhost::makePicture(4, 2, 8));
        EXPECT_EQ(host.save(path_, target), RESULT_BAD_BITS_PER_PIXEL);
        EXPECT_TRUE(host.calls.empty());
    }
    EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST_F(Save, PrepareBitmapResult) {
    // Zero is a failure here just like a negative result. Either value is returned unchanged, and
    // releaseBitmap still runs because prepareBitmap was called.
    for (ResultCode prepared : {0, -3}) {
        SaveHost host(testhost::makePicture(4, 2, 8));
        host.prepareResult = prepared;
        host.prepareSetsFlags = true;
        host.flagsAfterPrepare = 0x90;
        EXPECT_EQ(host.save(path_, 8, 2), prepared);
        EXPECT_EQ(host.calls, (std::vector<std::string>{"prepareBitmap", "releaseBitmap"}));
        // Flags written by prepareBitmap reach the request even when the save stops there.
        EXPECT_EQ(host.request.flags, 0x90u);
        EXPECT_FALSE(std::filesystem::exists(path_));
    }
    SaveHost host(testhost::makePicture(4, 2, 8));
    // A positive result other than RESULT_OK still counts as prepared, and the save goes on and
    // returns its own result. The other two callbacks are stricter: a 2 from getRow ends the save,
    // and a 2 from describeFile is not taken as a match.
    host.prepareResult = 2;
    EXPECT_EQ(host.save(path_, 8), RESULT_OK);
    EXPECT_EQ(host.releases.size(), 1u);
}

TEST_F(Save, GetRowFailureEndsTheSave) {
    SaveHost host(testhost::makePicture(4, 5, 8));
    host.failRowAt = 2;
    host.failRowResult = 2;
    EXPECT_EQ(host.save(path_, 8), 2);
    // Rows count from 0, so failing at row 2 leaves three recorded calls: two that worked and the
    // one that failed. The last two rows are not fetched.
    EXPECT_EQ(host.rows.size(), 3u);
    ASSERT_EQ(host.releases.size(), 1u);
    EXPECT_EQ(host.calls.back(), "releaseBitmap");
}

struct RowOrderCase {
    int32_t rowOrigin;
    std::vector<int32_t> indices;
};

class RowOrder : public Save, public ::testing::WithParamInterface<RowOrderCase> {};

TEST_P(RowOrder, FetchesStorageRowsTopRowFirst) {
    SaveHost host(testhost::makePicture(4, 3, 8));
    // Just the origin field is changed, as the test looks at which indices are asked for and not
    // at the colours that come back.
    host.source.rowOrigin = GetParam().rowOrigin;
    ASSERT_EQ(host.save(path_, 8), RESULT_OK);
    std::vector<int32_t> indices;
    for (const auto& r : host.rows) indices.push_back(r.index);
    EXPECT_EQ(indices, GetParam().indices);
}

// Only ROW_ORIGIN_BOTTOM reverses the order. Values such as 7 and 0 are read like ROW_ORIGIN_TOP,
// not refused.
INSTANTIATE_TEST_SUITE_P(Origins, RowOrder,
                         ::testing::Values(RowOrderCase{ROW_ORIGIN_BOTTOM, {2, 1, 0}},
                                           RowOrderCase{ROW_ORIGIN_TOP, {0, 1, 2}},
                                           RowOrderCase{7, {0, 1, 2}}, RowOrderCase{0, {0, 1, 2}}));

// The flag marks a save where source and page both have 24 bits. It is added after prepareBitmap
// has replaced the caller's flags, so the 0x1 passed in is gone while 0x8 and the added bit reach
// getRow.
TEST_F(Save, TwentyFourToTwentyFourFlag) {
    SaveHost host(testhost::makePicture(4, 2, 24));
    host.prepareSetsFlags = true;
    host.flagsAfterPrepare = 0x8;
    ASSERT_EQ(host.save(path_, 24, 1, 0, 0x1), RESULT_OK);
    for (const auto& r : host.rows) EXPECT_EQ(r.flags, 0x8u | SAVE_FLAG_24_TO_24);
    ASSERT_EQ(host.releases.size(), 1u);
    // The release callback sees the flags as prepareBitmap left them, without the added bit,
    // although the request ends up with it.
    EXPECT_EQ(host.releases[0].flags, 0x8u);
    EXPECT_EQ(host.request.flags, 0x8u | SAVE_FLAG_24_TO_24);

    SaveHost from8(testhost::makePicture(4, 2, 24));
    // With an 8-bit source the page still has 24 bits, but the flag stays off: the target depth
    // alone is not enough.
    from8.source.bitsPerPixel = 8;
    ASSERT_EQ(from8.save(path_, 24), RESULT_OK);
    for (const auto& r : from8.rows) EXPECT_EQ(r.flags & SAVE_FLAG_24_TO_24, 0u);
}

// A bitmap without rows makes a page that is only its header (and the trailer at 8 bits).
TEST_F(Save, HeightZeroSucceeds) {
    for (int32_t target : {1, 4, 8, 24}) {
        for (int32_t pageNumber : {1, 2}) {
            SaveHost host(testhost::makePicture(5, 0, target));
            std::filesystem::remove(path_);
            EXPECT_EQ(host.save(path_, target, pageNumber), RESULT_OK)
                << target << " bits, page " << pageNumber;
            EXPECT_TRUE(host.rows.empty());
            Bytes file = testhost::readFile(path_);
            size_t start = pageNumber == 1 ? 0 : DCX_DIRECTORY_SIZE;
            // Page 2 of a missing file puts the directory in front. At 8 bits that makes 4100 +
            // 128 + 769 = 4997 bytes, and at the other depths 4228.
            EXPECT_EQ(file.size(), start + 128 + (target == 8 ? 769 : 0));
        }
    }
}

// A bitmap without columns, or too large for the header's 16-bit fields, is
// refused before anything is opened.
TEST_F(Save, WidthsTheHeaderCannotHoldAreRefused) {
    struct Shape {
        int32_t target, width, height;
    };
    // The limit is 32767 for each field. An 8-bit line of 32767 bytes is padded to an even 32768,
    // one too many, while 32766 needs no padding. A width or height of 32769 puts the last column
    // or row at 32768.
    for (Shape s : {Shape{8, 0, 3}, Shape{1, 0, 3}, Shape{24, -4, 3}, Shape{8, 32767, 1}, Shape{1, 32769, 1},
                    Shape{8, 10, 32769}}) {
        SaveHost host(testhost::makePicture(4, 3, s.target));
        host.prepared.width = s.width;
        host.prepared.height = s.height;
        // The counts are reset after the host is built, so the zeros below speak for the save
        // alone.
        kernelResetCallCounts();
        EXPECT_EQ(host.save(path_, s.target, 2), RESULT_BAD_FORMAT) << s.width << "x" << s.height;
        EXPECT_EQ(host.calls, (std::vector<std::string>{"prepareBitmap", "releaseBitmap"}));
        EXPECT_EQ(kernelCallCount(KERNEL_OP_OPEN), 0u);
        EXPECT_EQ(kernelCallCount(KERNEL_OP_ALLOC), 0u);
    }
    EXPECT_FALSE(std::filesystem::exists(path_));
    // The largest widths that fit are written.
    SaveHost wide(testhost::makePicture(32766, 1, 8));
    EXPECT_EQ(wide.save(path_, 8), RESULT_OK);
}

// ------------------------------------------------------------- placement

TEST_F(Save, PageOneWithoutFlagsRewritesTheFile) {
    Bytes dcx = testhost::makeDcx(
        {savedAlone(testhost::makePicture(3, 3, 8, 1), 8), savedAlone(testhost::makePicture(3, 3, 8, 2), 8)});
    Picture picture = testhost::makePicture(6, 2, 4);
    Bytes alone = savedAlone(picture, 4);
    // Page numbers below 1 behave like page 1. Without flags the old two-page file is replaced as
    // a whole, and describeFile isn't asked what it holds.
    for (int32_t pageNumber : {1, 0, -3}) {
        testhost::writeFile(path_, dcx);
        SaveHost host(picture);
        ASSERT_EQ(host.save(path_, 4, pageNumber), RESULT_OK);
        EXPECT_TRUE(host.describes.empty());
        EXPECT_EQ(testhost::readFile(path_), alone);
    }
}

TEST_F(Save, SecondPageOfAMissingFileFollowsANewDirectory) {
    Picture picture = testhost::makePicture(6, 2, 8);
    SaveHost host(picture);
    ASSERT_EQ(host.save(path_, 8, 2), RESULT_OK);
    EXPECT_EQ(host.describes.size(), 1u);
    // The page number doesn't leave a gap: although page 2 was asked for, the new directory lists
    // one page, which starts right after it at 4100.
    EXPECT_EQ(testhost::readFile(path_), concat({directory({4100}), savedAlone(picture, 8)}));
}

TEST_F(Save, AddPageTurnsAPlainFileIntoADcxFile) {
    Bytes first = savedAlone(testhost::makePicture(7, 3, 24, 5), 24);
    testhost::writeFile(path_, first);
    Picture picture = testhost::makePicture(6, 2, 8);
    SaveHost host(picture);
    // Page 1 with the insert flag would put the new page first. SAVE_FLAG_ADD_PAGE overrides both,
    // so the page comes last.
    ASSERT_EQ(host.save(path_, 8, 1, PAGE_MODE_INSERT | 0x1, SAVE_FLAG_ADD_PAGE), RESULT_OK);
    // The insert bit is cleared in the caller's options, while the unrelated bit 0x1 survives.
    EXPECT_EQ(host.options.flags, 0x1u);
    EXPECT_EQ(testhost::readFile(path_),
              concat({directory({4100, 4100 + uint32_t(first.size())}), first, savedAlone(picture, 8)}));
    testhost::LoadResult loaded = testhost::loadDescribed(path_, 2);
    ASSERT_EQ(loaded.result, RESULT_OK);
    EXPECT_EQ(testhost::loadedColours(loaded, 6, 2, 8), testhost::pictureColours(picture));
}

// The page goes at the end; the directory names it, every other page stays.
TEST_F(Save, InsertAndReplaceIntoADcxFile) {
    std::vector<Bytes> pages;
    for (uint32_t i = 0; i < 3; ++i) pages.push_back(savedAlone(testhost::makePicture(3 + i, 2, 8, i), 8));
    const Bytes before = testhost::makeDcx(pages);
    const uint32_t end = uint32_t(before.size());
    const uint32_t p1 = 4100, p2 = p1 + uint32_t(pages[0].size()), p3 = p2 + uint32_t(pages[1].size());
    Picture picture = testhost::makePicture(5, 5, 1);
    const Bytes page = savedAlone(picture, 1);
    struct Case {
        int32_t pageNumber;
        uint32_t flags;
        std::vector<uint32_t> listed;
    };
    // Inserting at 2 moves the later entries up by one. Replacing page 3 changes its entry only.
    // Replacing page 9 of three pages appends, and so does a save without either flag.
    for (const Case& c :
         {Case{2, PAGE_MODE_INSERT, {p1, end, p2, p3}}, Case{3, PAGE_MODE_REPLACE, {p1, p2, end}},
          Case{9, PAGE_MODE_REPLACE, {p1, p2, p3, end}}, Case{4, 0, {p1, p2, p3, end}}}) {
        testhost::writeFile(path_, before);
        SaveHost host(picture);
        ASSERT_EQ(host.save(path_, 1, c.pageNumber, c.flags), RESULT_OK);
        Bytes file = testhost::readFile(path_);
        Bytes head(before.size());
        std::copy(file.begin(), file.begin() + std::min(file.size(), before.size()), head.begin());
        Bytes expected = before;
        // Only the used part of the directory is laid over the old bytes: four entries take 4 * 4
        // + 8 = 24 bytes. The bytes of a replaced page also stay in the file, where no entry names
        // them any more.
        Bytes dir = directory(c.listed, 4 * c.listed.size() + 8);
        std::copy(dir.begin(), dir.end(), expected.begin());
        EXPECT_EQ(file, concat({expected, page})) << "page " << c.pageNumber;
    }
}

// describeFile's answers decide how the file is opened and where the page goes.
struct PlacementCase {
    const char* name;
    ResultCode describeResult;
    uint32_t format;
    bool setsPageCount;
    int32_t pageCount;
    int32_t pageNumber;
    uint32_t flags;
    // Updated keeps the old file and appends the page, NewDcx starts over with a directory and one
    // page, and SinglePage leaves a file that is the page alone.
    enum { Updated, NewDcx, SinglePage } outcome;
};

class Placement : public Save, public ::testing::WithParamInterface<PlacementCase> {};

TEST_P(Placement, FollowsTheDescription) {
    const PlacementCase& c = GetParam();
    Bytes p1 = savedAlone(testhost::makePicture(3, 2, 8, 1), 8),
          p2 = savedAlone(testhost::makePicture(4, 2, 8, 2), 8);
    // The file on disk is the same two-page DCX file in every case. Since only the description
    // differs, the outcome shows what the save makes of the answers and not of the file.
    Bytes before = testhost::makeDcx({p1, p2});
    testhost::writeFile(path_, before);
    Picture picture = testhost::makePicture(5, 3, 4);
    Bytes page = savedAlone(picture, 4);
    SaveHost host(picture);
    host.describeFromDisk = false;
    host.describeResult = c.describeResult;
    host.describeFormat = c.format;
    host.describeSetsPageCount = c.setsPageCount;
    host.describePageCount = c.pageCount;
    ASSERT_EQ(host.save(path_, 4, c.pageNumber, c.flags), RESULT_OK);
    Bytes file = testhost::readFile(path_);
    switch (c.outcome) {
        case PlacementCase::Updated: {
            std::vector<uint32_t> listed = testhost::listedPages(file);
            EXPECT_EQ(file.size(), before.size() + page.size());
            EXPECT_EQ(Bytes(file.begin() + DCX_DIRECTORY_SIZE, file.begin() + long(before.size())),
                      Bytes(before.begin() + DCX_DIRECTORY_SIZE, before.end()));
            // In every Updated case the new page is last in the directory, either appended or
            // replacing page 2 of 2, so the last entry must be the old file size.
            EXPECT_EQ(listed.back(), uint32_t(before.size()));
            break;
        }
        case PlacementCase::NewDcx: EXPECT_EQ(file, concat({directory({4100}), page})); break;
        case PlacementCase::SinglePage: EXPECT_EQ(file, page); break;
    }
}

// A file is updated in place only for result 1 with format 1, and even then a replace on a
// one-page description rewrites it. In the other cases the page count decides: no pages give a
// single page, and more give a new directory unless the one page is to be replaced.
INSTANTIATE_TEST_SUITE_P(
    Table, Placement,
    ::testing::Values(
        PlacementCase{"OursManyPages", 1, 1, true, 2, 2, 0, PlacementCase::Updated},
        PlacementCase{"OursManyPagesReplace", 1, 1, true, 2, 2, PAGE_MODE_REPLACE, PlacementCase::Updated},
        PlacementCase{"OursOnePage", 1, 1, true, 1, 2, 0, PlacementCase::Updated},
        PlacementCase{"OursOnePageReplace", 1, 1, true, 1, 1, PAGE_MODE_REPLACE, PlacementCase::SinglePage},
        PlacementCase{"OursNoPages", 1, 1, true, 0, 2, PAGE_MODE_REPLACE, PlacementCase::Updated},
        PlacementCase{"OtherFormatManyPages", 1, 2, true, 3, 2, 0, PlacementCase::NewDcx},
        PlacementCase{"FailedOnePage", -9, 1, false, 0, 2, 0, PlacementCase::NewDcx},
        PlacementCase{"FailedOnePageReplace", -9, 1, false, 0, 2, PAGE_MODE_REPLACE,
                      PlacementCase::SinglePage},
        PlacementCase{"FailedNoPages", 0, 1, true, 0, 2, 0, PlacementCase::SinglePage},
        PlacementCase{"ResultTwoIsNotOurs", 2, 1, true, 2, 2, 0, PlacementCase::NewDcx}),
    [](const ::testing::TestParamInfo<PlacementCase>& info) { return std::string(info.param.name); });

// The replace flag is read before SAVE_FLAG_ADD_PAGE clears it: a one-page
// file is rewritten as the new page, a longer one gets the page appended.
TEST_F(Save, AddPageWithReplace) {
    Bytes p1 = savedAlone(testhost::makePicture(3, 2, 8, 1), 8);
    Picture picture = testhost::makePicture(5, 3, 8);
    Bytes page = savedAlone(picture, 8);
    testhost::writeFile(path_, p1);
    SaveHost one(picture);
    ASSERT_EQ(one.save(path_, 8, 1, PAGE_MODE_REPLACE, SAVE_FLAG_ADD_PAGE), RESULT_OK);
    EXPECT_EQ(testhost::readFile(path_), page);
    // SAVE_FLAG_ADD_PAGE clears the replace flag in the options, although the flag has already
    // decided that the file is rewritten.
    EXPECT_EQ(one.options.flags, 0u);

    Bytes two = testhost::makeDcx({p1, p1});
    testhost::writeFile(path_, two);
    SaveHost host(picture);
    ASSERT_EQ(host.save(path_, 8, 1, PAGE_MODE_REPLACE, SAVE_FLAG_ADD_PAGE), RESULT_OK);
    // Three entries show that nothing was replaced: both old pages keep their offsets, and the
    // third entry is the old end of the file.
    EXPECT_EQ(testhost::listedPages(testhost::readFile(path_)),
              (std::vector<uint32_t>{4100, 4100 + uint32_t(p1.size()), uint32_t(two.size())}));
}

TEST_F(Save, OpenFailureIsACreateFailure) {
    SaveHost host(testhost::makePicture(5, 3, 8));
    // The folders don't exist, so the file can't be created. The open comes after prepareBitmap
    // and before the first row, hence one release and no rows.
    EXPECT_EQ(host.save(dir_.path("missing/folder/file.pcx"), 8), RESULT_CREATE_FAILED);
    EXPECT_EQ(host.releases.size(), 1u);
    EXPECT_TRUE(host.rows.empty());
}

// A damaged DCX file whose only entry points beyond its end: the new page
// starts where the file ends after the move, and the directory says so.
TEST_F(Save, EntryBeyondTheEndNamesWhereThePageIs) {
    Bytes before(8);
    testhost::putWord(before, 0, DCX_MAGIC);
    // The file is 8 bytes long and its entry says 10. There is no zero word to end the list
    // either; the file simply stops.
    testhost::putWord(before, 4, 10);
    testhost::writeFile(path_, before);
    Picture picture = testhost::makePicture(5, 3, 24);
    SaveHost host(picture);
    ASSERT_EQ(host.save(path_, 24, 2), RESULT_OK);
    // Once the directory area is grown to 4100 bytes no page data follows it, so the damaged entry
    // and the new page both get offset 4100.
    EXPECT_EQ(testhost::readFile(path_), concat({directory({4100, 4100}), savedAlone(picture, 24)}));
    testhost::LoadResult loaded = testhost::loadDescribed(path_, 2);
    ASSERT_EQ(loaded.result, RESULT_OK);
    EXPECT_EQ(testhost::loadedColours(loaded, 5, 3, 24), testhost::pictureColours(picture));
}

TEST_F(Save, FullDirectoryIsRefusedBeforeAnythingIsWritten) {
    // The directory holds 4100 bytes. Less the magic word and the closing zero, that leaves room
    // for 4092 / 4 = 1023 entries, so one more page can't be listed.
    std::vector<Bytes> pages(1023, savedAlone(testhost::makePicture(2, 1, 8), 8));
    Bytes before = testhost::makeDcx(pages);
    testhost::writeFile(path_, before);
    SaveHost host(testhost::makePicture(5, 3, 8));
    EXPECT_EQ(host.save(path_, 8, 2, PAGE_MODE_INSERT), RESULT_WRITE_FAILED);
    EXPECT_TRUE(host.rows.empty());
    EXPECT_EQ(testhost::readFile(path_), before);
    SaveHost replace(testhost::makePicture(5, 3, 8));
    // Replacing needs no additional entry and so works on a full directory. The refused save left
    // the file as it was, which is why the new page starts at the old size.
    EXPECT_EQ(replace.save(path_, 8, 1023, PAGE_MODE_REPLACE), RESULT_OK);
    EXPECT_EQ(testhost::listedPages(testhost::readFile(path_)).back(), uint32_t(before.size()));
}

// ------------------------------------------------------------ every fault

// The pages a file lists (a plain PCX file lists itself), each with its bytes.
std::vector<Bytes> listedPageBytes(const Bytes& file) {
    std::vector<uint32_t> listed = testhost::listedPages(file);
    if (!testhost::isDcx(file)) return {file};
    std::vector<Bytes> pages;
    for (uint32_t offset : listed) {
        uint32_t end = uint32_t(file.size());
        // A page ends at the nearest larger offset in the list, or at the end of the file. The
        // whole list is searched because entries need not rise: with 4100, 9000 and 5000, the page
        // at 4100 ends at 5000.
        for (uint32_t other : listed)
            if (other > offset && other < end) end = other;
        // An offset beyond the end of the file gives an empty page instead of a range that runs
        // backwards.
        pages.push_back(offset <= end ? Bytes(file.begin() + offset, file.begin() + end) : Bytes{});
    }
    return pages;
}

struct FaultScenario {
    const char* name;
    int32_t target;
    int32_t pageNumber;
    uint32_t flags;
    uint32_t saveFlags;
    // Foreign and Plain files lack a full directory area, so their pages must be moved before a
    // page is added. TwoPages already has the room.
    enum { NewFile, TwoPages, Foreign, Plain } file;
};

class SaveFaults : public Save, public ::testing::WithParamInterface<FaultScenario> {
   protected:
    Bytes before() {
        Bytes p1 = savedAlone(testhost::makePicture(100, 40, 8, 1), 8);
        Bytes p2 = savedAlone(testhost::makePicture(30, 5, 24, 2), 24);
        switch (GetParam().file) {
            case FaultScenario::NewFile: return {};
            case FaultScenario::TwoPages: return testhost::makeDcx({p1, p2});
            // Sixteen bytes hold the magic word, two entries and the closing zero, so the first
            // page starts right behind them and a third entry would overwrite it.
            case FaultScenario::Foreign: return testhost::makeDcx({p1, p2}, 12 + 4);
            case FaultScenario::Plain: return p1;
        }
        return {};
    }

    struct Run {
        ResultCode result;
        std::map<KernelOperation, uint64_t> calls;
        Bytes file;
        size_t releases;
        uint64_t fired;
    };

    // Saves the same picture over the same starting file each time, so two runs differ only in the
    // armed fault. With nth 0 no fault is armed, which gives the clean run.
    Run run(const Bytes& start, KernelOperation op, uint64_t nth, KernelFaultKind kind) {
        const FaultScenario& s = GetParam();
        std::filesystem::remove(path_);
        if (s.file != FaultScenario::NewFile) testhost::writeFile(path_, start);
        SaveHost host(testhost::makePicture(33, 7, s.target, 9));
        Run r;
        {
            // The guard lives in an inner block and is created after the host, so it covers the
            // save and not what the host holds.
            testhost::LeakGuard guard;
            kernelResetCallCounts();
            kernelClearFaults();
            if (nth > 0) kernelArmFault(op, nth, kind);
            r.result = host.save(path_, s.target, s.pageNumber, s.flags, s.saveFlags);
            // The number of fired faults is read before they are cleared. The clearing then keeps
            // a fault that was never reached from hitting a later call.
            r.fired = kernelFaultsFired();
            kernelClearFaults();
            for (KernelOperation o :
                 {KERNEL_OP_ALLOC, KERNEL_OP_OPEN, KERNEL_OP_READ, KERNEL_OP_WRITE, KERNEL_OP_SEEK})
                r.calls[o] = kernelCallCount(o);
        }
        r.file = testhost::readFile(path_);
        r.releases = host.releases.size();
        return r;
    }
};

const char* opName(KernelOperation op) {
    switch (op) {
        case KERNEL_OP_ALLOC: return "alloc";
        case KERNEL_OP_OPEN: return "open";
        case KERNEL_OP_READ: return "read";
        case KERNEL_OP_WRITE: return "write";
        case KERNEL_OP_SEEK: return "seek";
        default: return "?";
    }
}

// Each kernel call of the save fails in turn, and each read and write also
// comes up short: the save reports the failure, calls releaseBitmap once,
// leaves nothing allocated or open, and every page the file listed before is
// still listed with its bytes unchanged. A directory write that comes up
// short is finished, and the save succeeds. Only the calls of the move that
// grows the directory area may lose a listed page.
TEST_P(SaveFaults, EveryKernelCallFailingInTurn) {
    const FaultScenario& s = GetParam();
    const Bytes start = before();
    // The clean run supplies the number of calls to go through for each operation, and the file
    // that every successful run must match.
    const Run clean = run(start, KERNEL_OP_ALLOC, 0, KERNEL_FAULT_FAIL);
    ASSERT_EQ(clean.result, RESULT_OK);
    const bool directory = s.file != FaultScenario::NewFile || s.pageNumber > 1;
    const bool moves = s.file == FaultScenario::Foreign || s.file == FaultScenario::Plain;
    const std::vector<Bytes> pagesBefore = start.empty() ? std::vector<Bytes>{} : listedPageBytes(start);

    // Writes of the page itself: header, lines, trailer.
    uint64_t pageWrites;
    {
        // The same picture saved alone has no directory, so its write count is that of the page
        // itself. The lambdas below use it to tell page writes from directory writes by position.
        SaveHost alone(testhost::makePicture(33, 7, s.target, 9));
        kernelResetCallCounts();
        ASSERT_EQ(alone.save(dir_.path("alone.pcx"), s.target), RESULT_OK);
        pageWrites = kernelCallCount(KERNEL_OP_WRITE);
    }
    const uint64_t seeks = clean.calls.at(KERNEL_OP_SEEK);
    const uint64_t writes = clean.calls.at(KERNEL_OP_WRITE);
    // The directory update reads the window between seeks 1 and 2; the move
    // (and the directory rewritten right after it) makes every later call up
    // to the save's own seek to the end, read 2 on and the writes before the page.
    // The directory's writes: the one that names the new page, and the one
    // that lists the pages where a move or a first directory left them.
    auto directoryWrite = [&](uint64_t nth) {
        // The last write names the new page. If the page takes 8 writes and the whole save 10,
        // write 10 is that one and write 1 is the earlier directory. With 9 writes in all there is
        // only the last.
        return directory && (nth == writes || (writes > pageWrites + 1 && nth == writes - pageWrites - 1));
    };
    auto inMove = [&](KernelOperation op, uint64_t nth) {
        if (!moves) return false;
        // Seeks 1 and 2 surround the read of the window, and the last two belong to the save
        // itself: one to the end of the file, one back to the directory. What lies between is the
        // move.
        if (op == KERNEL_OP_SEEK) return nth >= 3 && nth <= seeks - 2;
        if (op == KERNEL_OP_READ) return nth >= 2;
        if (op == KERNEL_OP_WRITE) return nth <= writes - pageWrites - 1;
        return false;
    };

    for (KernelOperation op :
         {KERNEL_OP_ALLOC, KERNEL_OP_OPEN, KERNEL_OP_READ, KERNEL_OP_WRITE, KERNEL_OP_SEEK}) {
        for (KernelFaultKind kind : {KERNEL_FAULT_FAIL, KERNEL_FAULT_SHORT}) {
            // A short result makes sense only for calls that transfer bytes.
            if (kind == KERNEL_FAULT_SHORT && op != KERNEL_OP_READ && op != KERNEL_OP_WRITE) continue;
            for (uint64_t nth = 1; nth <= clean.calls.at(op); ++nth) {
                SCOPED_TRACE(std::string(opName(op)) + " call " + std::to_string(nth) +
                             (kind == KERNEL_FAULT_SHORT ? " short" : " failing"));
                Run r = run(start, op, nth, kind);
                // The save makes the same calls as the clean run up to the fault, so each armed
                // fault must be reached, and exactly once.
                EXPECT_EQ(r.fired, 1u);
                EXPECT_EQ(r.releases, 1u);

                ResultCode expected = RESULT_WRITE_FAILED;
                switch (op) {
                    case KERNEL_OP_ALLOC: expected = RESULT_OUT_OF_MEMORY; break;
                    case KERNEL_OP_OPEN: expected = RESULT_CREATE_FAILED; break;
                    case KERNEL_OP_READ: {
                        expected = RESULT_READ_FAILED;
                        // A short read of the window may still bring all a small file holds.
                        size_t delivered =
                            kind == KERNEL_FAULT_FAIL ? 0 : std::min<size_t>(start.size(), 2050);
                        // A short read brings at most 2050 of the 4100 bytes asked for. A file of
                        // 1500 bytes still arrives whole and the save succeeds; of a 3000-byte
                        // file 950 bytes are missing, and the read counts as failed.
                        if (nth == 1 && delivered >= std::min<size_t>(start.size(), 4100))
                            expected = RESULT_OK;
                        break;
                    }
                    case KERNEL_OP_WRITE:
                        // The rest of a short directory write is written afterwards, while a short
                        // write of page data ends the save.
                        expected = kind == KERNEL_FAULT_SHORT && directoryWrite(nth) ? RESULT_OK
                                                                                     : RESULT_WRITE_FAILED;
                        break;
                    case KERNEL_OP_SEEK:
                        // The seek to offset 0 before the directory is read is not
                        // examined (a fresh handle stands there); a failed seek to
                        // the end leaves no page offset below 2^31.
                        expected = !directory ? RESULT_SEEK_FAILED
                                   : nth == 1 ? RESULT_OK
                                   : nth == 2 ? RESULT_WRITE_FAILED
                                              : RESULT_SEEK_FAILED;
                        break;
                    default: break;
                }
                EXPECT_EQ(r.result, expected);
                if (r.result == RESULT_OK) {
                    // Success despite a fault is accepted only if the file equals that of the
                    // clean run byte for byte.
                    EXPECT_EQ(r.file, clean.file);
                    continue;
                }
                if (pagesBefore.empty() || inMove(op, nth)) continue;
                std::vector<Bytes> pagesAfter = listedPageBytes(r.file);
                // A failed save must not list its page, so the number of entries is unchanged.
                // Stopping here also keeps the indexing below within both lists.
                ASSERT_EQ(pagesAfter.size(), pagesBefore.size());
                for (size_t i = 0; i < pagesBefore.size(); ++i) {
                    // A page may look longer than before: the last one extends to the end of the
                    // file, where part of the new page may already be. So the size may grow, and
                    // only the old length is compared.
                    ASSERT_GE(pagesAfter[i].size(), pagesBefore[i].size()) << "page " << i + 1;
                    EXPECT_TRUE(
                        std::equal(pagesBefore[i].begin(), pagesBefore[i].end(), pagesAfter[i].begin()))
                        << "page " << i + 1 << " changed";
                }
            }
        }
    }
}

// The scenarios cover a file without a directory, a new directory, an append, a replace, and both
// ways of needing the move: a directory area that is too small and none at all.
INSTANTIATE_TEST_SUITE_P(
    Scenarios, SaveFaults,
    ::testing::Values(FaultScenario{"NewFile8", 8, 1, 0, 0, FaultScenario::NewFile},
                      FaultScenario{"NewDcx24", 24, 2, 0, 0, FaultScenario::NewFile},
                      FaultScenario{"Append24", 24, 3, 0, 0, FaultScenario::TwoPages},
                      FaultScenario{"Replace1", 1, 1, PAGE_MODE_REPLACE, 0, FaultScenario::TwoPages},
                      FaultScenario{"InsertWithMove8", 8, 1, PAGE_MODE_INSERT, 0, FaultScenario::Foreign},
                      FaultScenario{"PlainAddPage4", 4, 1, 0, SAVE_FLAG_ADD_PAGE, FaultScenario::Plain}),
    [](const ::testing::TestParamInfo<FaultScenario>& info) { return std::string(info.param.name); });

}  // namespace
