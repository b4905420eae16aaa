// Describing pages of PCX and DCX files through fltInfo.
#include <cstring>

#include "TestHost.h"

using namespace testhost;

namespace {

// A path in a temporary directory of its own for each test. The fixture creates no file there, so
// tests write one before describing it.
class Info : public LeakCheckedTest {
   protected:
    TempDir dir;
    std::string file = dir.path("page.pcx");
};

std::string compression(const FileInfo& info) {
    std::string text;
    for (uint16_t c : info.compression) {
        if (c == 0) break;
        text.push_back(char(c));
    }
    return text;
}

}  // namespace

TEST_F(Info, DescribesAPlainPage) {
    HeaderFields f = shapedHeader(10, 10, 1, 1);
    f.hDpi = 300;
    // Stored as -1 in the signed 16-bit header field. A reader that widened it without the sign
    // would report 65535, so the check on yResolution tells the two apart.
    f.vDpi = int16_t(0xFFFF);
    writeFile(file, makePage(f, Bytes(40, 0)));
    FileInfo info;
    // A pattern instead of zeros, so that a byte the describer left alone can be told from one it
    // set to 0. structSize is set afterwards because the fill covers it too.
    std::memset(&info, 0xEE, sizeof info);
    info.structSize = 1234;
    ASSERT_EQ(describe(file, 1, &info), RESULT_OK);
    EXPECT_EQ(info.structSize, 1234u) << "structSize belongs to the host";
    EXPECT_EQ(info.format, 1u);
    EXPECT_EQ(info.width, 10);
    EXPECT_EQ(info.height, 10);
    EXPECT_EQ(info.bitsPerPixel, 1);
    EXPECT_EQ(uint64_t{info.imageSize}, 40u);
    EXPECT_EQ(info.xResolution, 300);
    EXPECT_EQ(info.yResolution, -1) << "resolutions are sign-extended";
    EXPECT_EQ(info.rowOrigin, 1);
    EXPECT_EQ(info.colorOrder, 0);
    EXPECT_EQ(info.pageNumber, 1);
    EXPECT_EQ(info.pageCount, 1);
    EXPECT_EQ(compression(info), "Run Length");
    EXPECT_EQ(info.compression[10], 0);
    EXPECT_EQ(info.hostBytes8[0], 0xEE) << "bytes the filter does not own stay as they were";
    EXPECT_EQ(info.compression[11], 0xEEEE) << "only the name and its terminator are written";
}

// The depth reported is bits per plane times planes, except that 3 one-bit planes come out as 4
// bits. Image size is the row padded to 32 bits, times the height: 17 pixels of 2 bits are 34
// bits, padded to 64, so 8 bytes a row and 16 for two rows. A refused depth is still reported as
// the plain product, such as 255.
TEST_F(Info, DepthTableAndImageSize) {
    struct Case {
        uint8_t bitsPerPlane, planes;
        int width, height;
        ResultCode result;
        int32_t bitsPerPixel;
        uint64_t imageSize;
    } cases[] = {
        {1, 1, 10, 10, RESULT_OK, 1, 40},
        {2, 1, 17, 2, RESULT_OK, 2, 16},
        {1, 2, 17, 2, RESULT_OK, 2, 16},
        {1, 3, 9, 1, RESULT_OK, 4, 8},
        {1, 4, 9, 1, RESULT_OK, 4, 8},
        {4, 1, 9, 1, RESULT_OK, 4, 8},
        {8, 1, 5, 3, RESULT_OK, 8, 24},
        {8, 3, 3, 2, RESULT_OK, 24, 24},
        {8, 2, 4, 4, RESULT_BAD_FORMAT, 16, 0},
        {8, 4, 4, 4, RESULT_BAD_FORMAT, 32, 0},
        {8, 0, 4, 4, RESULT_BAD_FORMAT, 0, 0},
        {16, 1, 4, 4, RESULT_BAD_FORMAT, 16, 0},
        {1, 255, 4, 4, RESULT_BAD_FORMAT, 255, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.bitsPerPlane) << " bits x " << int(c.planes) << " planes");
        writeFile(file, makePage(shapedHeader(c.width, c.height, c.bitsPerPlane, c.planes), {}));
        FileInfo info{};
        // A count no file could have, so that a refused depth shows the field was skipped and not
        // set to some ordinary value.
        info.pageCount = -7;
        ASSERT_EQ(describe(file, 1, &info), c.result);
        EXPECT_EQ(info.bitsPerPixel, c.bitsPerPixel);
        EXPECT_EQ(info.width, c.width);
        EXPECT_EQ(info.height, c.height);
        if (c.result == RESULT_OK) {
            EXPECT_EQ(uint64_t{info.imageSize}, c.imageSize);
        } else {
            EXPECT_EQ(info.format, 1u) << "the refused depth is reported with the size";
            EXPECT_EQ(info.pageCount, -7) << "nothing after the depth is written";
        }
    }
}

// Versions 0 and 5 pass and 6 is refused, while an encoding of 0 is let through. Loading is more
// lenient about the version: the Load tests decode a page marked version 6.
TEST_F(Info, HeaderChecks) {
    struct Case {
        const char* what;
        uint8_t manufacturer, version, encoding;
        ResultCode result;
    } cases[] = {
        {"version 5, encoding 0", 10, 5, 0, RESULT_OK}, {"version 0", 10, 0, 1, RESULT_OK},
        {"version 6", 10, 6, 1, RESULT_BAD_FORMAT},     {"version 255", 10, 255, 1, RESULT_BAD_FORMAT},
        {"marker 11", 11, 5, 1, RESULT_BAD_FORMAT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HeaderFields f = shapedHeader(4, 4, 8, 1);
        f.manufacturer = c.manufacturer;
        f.version = c.version;
        f.encoding = c.encoding;
        writeFile(file, makePage(f, {}));
        FileInfo info{};
        EXPECT_EQ(describe(file, 1, &info), c.result);
        if (c.result != RESULT_OK) {
            EXPECT_EQ(info.format, 0u) << "a refused header leaves the record untouched";
        }
    }
}

// Extents are max - min + 1 in signed arithmetic wider than 16 bits, so an odd one gives a zero or
// negative size and is described without an error. An incomplete header, by contrast, is refused.
TEST_F(Info, ShortFilesAndOddExtents) {
    for (size_t size : {0, 3, 127}) {
        SCOPED_TRACE(size);
        Bytes page = makePage(shapedHeader(4, 4, 8, 1), {});
        page.resize(size);
        writeFile(file, page);
        FileInfo info{};
        EXPECT_EQ(describe(file, 1, &info), RESULT_BAD_FORMAT);
    }
    HeaderFields f = shapedHeader(1, 1, 8, 1);
    f.xMin = 10;
    f.xMax = 9;
    writeFile(file, makePage(f, {}));
    FileInfo info{};
    ASSERT_EQ(describe(file, 1, &info), RESULT_OK);
    EXPECT_EQ(info.width, 0);
    EXPECT_EQ(uint64_t{info.imageSize}, 0u);

    f = shapedHeader(1, 1, 1, 1);
    // The widest span the fields can hold: 32767 + 32768 + 1 = 65536, one more than 16 unsigned
    // bits can represent.
    f.xMin = -32768;
    f.xMax = 32767;
    f.yMin = 0;
    f.yMax = -1;  // height 0
    writeFile(file, makePage(f, {}));
    ASSERT_EQ(describe(file, 1, &info), RESULT_OK);
    EXPECT_EQ(info.width, 65536);
    EXPECT_EQ(info.height, 0);
    EXPECT_EQ(uint64_t{info.imageSize}, 0u);

    f = shapedHeader(1, 1, 8, 3);
    f.xMax = -32768;  // width -32767: the padded row's bit count wraps as an unsigned value
    f.yMax = 1;
    writeFile(file, makePage(f, {}));
    ASSERT_EQ(describe(file, 1, &info), RESULT_OK);
    EXPECT_EQ(info.width, -32767);
    // 24 * -32767 is -786408, which as 32 unsigned bits is 4294180888. Padding it to whole 32-bit
    // words gives 536772612 bytes a row, and two rows make 1073545224.
    EXPECT_EQ(uint64_t{info.imageSize}, uint64_t((uint32_t(24 * -32767) + 31u) / 32u * 4u) * 2u);
}

namespace {

// A DCX file whose pages differ in width, so the page described can be told apart.
Bytes threePageDcx() {
    return makeDcx({makePage(shapedHeader(11, 1, 8, 1), {}), makePage(shapedHeader(22, 1, 8, 1), {}),
                    makePage(shapedHeader(33, 1, 8, 1), {})});
}

}  // namespace

// Numbers below 1 lead to the first page and numbers past the end to the last. The handle is
// opened here instead of through describe, so that the options and the file position can be
// examined after the call.
TEST_F(Info, FindsDcxPages) {
    writeFile(file, threePageDcx());
    struct Case {
        int32_t asked, found, width;
    } cases[] = {{1, 1, 11}, {2, 2, 22}, {3, 3, 33}, {7, 3, 33}, {0, 1, 11}, {-5, 1, 11}, {1024, 3, 33}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.asked);
        FileInfo info{};
        KernelHandle handle = kernelOpen(file.c_str(), KERNEL_MODE_READ, KERNEL_PERMISSION_READ);
        FileOptions options{};
        options.pageNumber = c.asked;
        ASSERT_EQ(harness::describeOpen(handle, &options, &info), RESULT_OK);
        EXPECT_EQ(options.pageNumber, c.asked) << "the host's page number is read, never written";
        EXPECT_EQ(info.pageNumber, c.found);
        EXPECT_EQ(info.pageCount, 3);
        EXPECT_EQ(info.width, c.width);
        // The handle stays open and stands just after the page's header.
        uint32_t offset = getWord(threePageDcx(), size_t(4 * c.found));
        // Moving by 0 from the current position (origin 1) returns where the handle stands. The
        // expected page start comes from the directory, whose word 0 is the magic, so page n's
        // entry is at byte 4 * n: byte 8 for page 2.
        EXPECT_EQ(kernelSeek(handle, 0, 1), int64_t(offset) + PCX_HEADER_SIZE);
        kernelClose(handle);
    }
}

TEST_F(Info, PlainFileIsOnePageWhateverIsAsked) {
    writeFile(file, makePage(shapedHeader(5, 5, 8, 1), Bytes(50, 1)));
    for (int32_t asked : {-1, 0, 1, 2, 1023, 5000}) {
        FileInfo info{};
        ASSERT_EQ(describe(file, asked, &info), RESULT_OK);
        EXPECT_EQ(info.pageNumber, 1);
        EXPECT_EQ(info.pageCount, 1);
    }
}

TEST_F(Info, DamagedDirectories) {
    Bytes page = makePage(shapedHeader(6, 1, 8, 1), {});
    FileInfo info{};

    // The first entry is zero: the magic stands where a header was looked for.
    Bytes empty(8, 0);
    putWord(empty, 0, DCX_MAGIC);
    // A complete page follows the directory, so the refusal comes from the zero entry and not from
    // a lack of data.
    empty.insert(empty.end(), page.begin(), page.end());
    writeFile(file, empty);
    EXPECT_EQ(describe(file, 1, &info), RESULT_BAD_FORMAT);

    // 1023 entries and no closing zero: the reader stops after 1023.
    Bytes full(DCX_DIRECTORY_SIZE, 0);
    putWord(full, 0, DCX_MAGIC);
    // Word 1024 lies just past the 1023 entries, and filling it too leaves no zero at which the
    // list could end. All the entries point at the same page, right behind the directory, so width
    // 6 is expected whichever one is picked.
    for (size_t i = 1; i <= 1024; ++i) putWord(full, 4 * i, DCX_DIRECTORY_SIZE);
    full.insert(full.end(), page.begin(), page.end());
    writeFile(file, full);
    ASSERT_EQ(describe(file, 2000, &info), RESULT_OK);
    EXPECT_EQ(info.pageCount, 1023);
    EXPECT_EQ(info.pageNumber, 1023);
    EXPECT_EQ(info.width, 6);

    // Offsets past the end, and at 2^31 and beyond, which no seek reaches as a
    // signed 32-bit page offset: no header is read from wherever the handle stood.
    for (uint32_t offset : {0x10000u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFF00u}) {
        SCOPED_TRACE(offset);
        Bytes far(DCX_DIRECTORY_SIZE, 0);
        putWord(far, 0, DCX_MAGIC);
        putWord(far, 4, DCX_DIRECTORY_SIZE);
        putWord(far, 8, offset);
        far.insert(far.end(), page.begin(), page.end());
        writeFile(file, far);
        // Page 1 has to succeed first: it shows that the directory is read, so the failure for
        // page 2 is due to its offset.
        ASSERT_EQ(describe(file, 1, &info), RESULT_OK);
        EXPECT_EQ(describe(file, 2, &info), RESULT_BAD_FORMAT);
    }
}

TEST_F(Info, AllocationFailureLeavesTheRecordUntouched) {
    writeFile(file, threePageDcx());
    FileInfo info{};
    // The first allocation of the call fails. It comes before any field is written, so the zeroed
    // record has to come back as it was.
    kernelArmFault(KERNEL_OP_ALLOC, 1, KERNEL_FAULT_FAIL);
    EXPECT_EQ(describe(file, 2, &info), RESULT_OUT_OF_MEMORY);
    EXPECT_EQ(kernelFaultsFired(), 1u);
    EXPECT_EQ(info.format, 0u);
    EXPECT_EQ(info.pageCount, 0);
}

TEST_F(Info, ShortOrFailedReadsAreBadFormat) {
    writeFile(file, threePageDcx());
    struct Case {
        uint64_t nth;
        KernelFaultKind kind;
        ResultCode result;
    } cases[] = {
        // The directory read is not examined: a failed one reads as a plain file at offset 0.
        {1, KERNEL_FAULT_FAIL, RESULT_BAD_FORMAT},
        {2, KERNEL_FAULT_FAIL, RESULT_BAD_FORMAT},
        {2, KERNEL_FAULT_SHORT, RESULT_BAD_FORMAT},
    };
    // Reads are counted within the call: 1 is the directory, 2 the header of page 2. After a
    // failed directory read the file is taken as plain, and the DCX magic at offset 0 is then
    // refused as a header.
    for (const Case& c : cases) {
        FileInfo info{};
        kernelArmFault(KERNEL_OP_READ, c.nth, c.kind);
        EXPECT_EQ(describe(file, 2, &info), c.result);
        kernelClearFaults();
    }
}

// Files written by independent tools, described with the sizes and depths they were made with.
class PeerInfo : public Info {};

namespace {

// A 37 x 23 picture of the given number of colours, as binary PPM.
Bytes testPicture(int colours) {
    const int width = 37, height = 23;
    std::string head = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    Bytes ppm(head.begin(), head.end());
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // The colour depends on c alone, and c * 37 modulo 256 differs for all c below 256, so
            // distinct values of c stay distinct colours. With 8 colours, pixel (1, 1) has c = 10
            // % 8 = 2 and is stored as 74, 233, 194.
            int c = (x * 7 + y * 3) % colours;
            ppm.push_back(uint8_t(c * 37));
            ppm.push_back(uint8_t(255 - c * 11));
            ppm.push_back(uint8_t((c * 97) & 0xFF));
        }
    return ppm;
}

}  // namespace

TEST_F(PeerInfo, NetpbmFiles) {
    if (!haveTool("ppmtopcx")) GTEST_SKIP() << "netpbm is not installed";
    struct Case {
        int colours;
        const char* options;
        int32_t bitsPerPixel;
    } cases[] = {
        {2, "", 1},          {2, "-packed", 1},    {4, "", 2},          {4, "-packed", 2},
        {8, "", 4},          {16, "", 4},          {16, "-packed", 4},  {16, "-8bit", 8},
        {200, "", 8},        {16, "-24bit", 24},   {2, "-planes 1", 1}, {4, "-planes 2", 2},
        {8, "-planes 3", 4}, {16, "-planes 4", 4},
    };
    std::string ppm = dir.path("in.ppm");
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.colours << " colours " << c.options);
        writeFile(ppm, testPicture(c.colours));
        ASSERT_EQ(run(std::string("ppmtopcx -quiet ") + c.options + " " + ppm + " > " + file), 0);
        FileInfo info{};
        ASSERT_EQ(describe(file, 1, &info), RESULT_OK);
        EXPECT_EQ(info.width, 37);
        EXPECT_EQ(info.height, 23);
        EXPECT_EQ(info.bitsPerPixel, c.bitsPerPixel);
        EXPECT_EQ(info.pageCount, 1);
        // At 24 bits, 37 pixels are 888 bits, padded to 896: 112 bytes a row, 2576 for the 23
        // rows.
        const uint64_t row = uint64_t(hostStride(37, c.bitsPerPixel));
        EXPECT_EQ(uint64_t{info.imageSize}, row * 23);
    }
}

TEST_F(PeerInfo, ImageMagickFiles) {
    if (!haveTool("/usr/bin/convert")) GTEST_SKIP() << "ImageMagick is not installed";
    struct Case {
        int colours;
        const char* options;
        int32_t bitsPerPixel;
    } cases[] = {
        {200, "-type truecolor", 24},
        {200, "-type palette", 8},
    };
    std::string ppm = dir.path("in.ppm");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        writeFile(ppm, testPicture(c.colours));
        ASSERT_EQ(run(std::string("/usr/bin/convert ") + ppm + " " + c.options + " " + file), 0);
        FileInfo info{};
        ASSERT_EQ(describe(file, 1, &info), RESULT_OK);
        EXPECT_EQ(info.width, 37);
        EXPECT_EQ(info.height, 23);
        EXPECT_EQ(info.bitsPerPixel, c.bitsPerPixel);
    }
    // A multi-page DCX file written by ImageMagick.
    std::string dcx = dir.path("pages.dcx");
    writeFile(ppm, testPicture(200));
    // An operator in convert acts on the pictures read so far, so the first two are halved to 19 x
    // 12, rounded up from 18.5 x 11.5, and the third stays 37 x 23. The width thus tells page 2
    // from page 3, and pageNumber tells it from page 1.
    ASSERT_EQ(run("/usr/bin/convert " + ppm + " " + ppm + " -resize 50% " + ppm + " " + dcx), 0);
    FileInfo info{};
    ASSERT_EQ(describe(dcx, 2, &info), RESULT_OK);
    EXPECT_EQ(info.pageCount, 3);
    EXPECT_EQ(info.pageNumber, 2);
    EXPECT_EQ(info.width, 19);
    EXPECT_EQ(info.height, 12);
}
