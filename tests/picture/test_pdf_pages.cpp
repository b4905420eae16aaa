// PDF pages as other makers write them, built here object by object: what a
// page inherits from its tree, colour spaces of every sample count, data
// that runs past its picture or stops short, filters stacked to make a bomb,
// and the writer's G4 and JPEG pages given no data.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PageFiles.h"
#include "PictureError.h"
#include "TestHost.h"

namespace {

using pcxhost::FileFormat;
using pcxhost::Picture;
using pcxhost::PixelKind;

// A PDF of the given objects, numbered from 1 (1 the catalogue), with its
// cross-reference table.
std::string pdfOf(const std::vector<std::string>& objects) {
    // Objects get their numbers from their place in the vector, so a reference such as "5 0 R" in
    // a test means the fifth string passed in.
    std::string out = "%PDF-1.4\n";
    std::vector<size_t> offsets;
    for (size_t i = 0; i < objects.size(); ++i) {
        // The offset is taken before the object is appended, so it points at its "N 0 obj" line.
        // The header is 9 bytes long, which puts object 1 at offset 9.
        offsets.push_back(out.size());
        out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const size_t xref = out.size();
    // The table has one entry more than there are objects, because entry 0 is the head of the free
    // list that every cross-reference table starts with.
    out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (size_t offset : offsets) {
        char entry[24];
        // An entry must be exactly 20 bytes, since readers find entry N by multiplication: 10
        // digits, a space, 5 digits, a space, the letter, a space and the newline. The buffer of
        // 24 leaves room for the closing null.
        std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", offset);
        out += entry;
    }
    out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
    return out;
}

std::string streamOf(const std::string& entries, const std::string& data) {
    // Length counts the data alone; the newline before endstream lies outside it.
    return "<< " + entries + " /Length " + std::to_string(data.size()) + " >>\nstream\n" + data +
           "\nendstream";
}

// One page of one image: the image's dictionary entries and data, the extra
// objects it refers to from 5 on.
std::string onePage(const std::string& entries, const std::string& data,
                    const std::vector<std::string>& extra = {}) {
    // These four take the numbers 1 to 4, the image being 4, so the first extra object becomes 5.
    std::vector<std::string> objects = {
        "<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 72 72] /Resources << /XObject << /Im0 4 0 R >> >> >>",
        streamOf("/Type /XObject /Subtype /Image " + entries, data)};
    objects.insert(objects.end(), extra.begin(), extra.end());
    return pdfOf(objects);
}

// Opens, describes and reads the page in one call, so a refusal at any of the three steps reaches
// the caller as the same exception.
Picture readOnly(const std::string& file) {
    std::unique_ptr<pcxhost::PageReader> reader = pcxhost::openPageReader(file, 1 << 24);
    EXPECT_EQ(reader->pageCount(), 1);
    reader->describe(1);
    return reader->read(1);
}

TEST(PdfPages, APageTakesResourcesAndMediaBoxFromItsTree) {
    if (!pcxhost::canRead(FileFormat::Pdf)) GTEST_SKIP() << "no PDF in this build";
    testhost::TempDir dir;
    // Both live on the /Pages node, two levels up; the page holds neither.
    const std::string file = dir.path("inherited.pdf");
    // By position: 2 is the root of the tree, 3 the node between, 4 the page and 5 the image.
    const std::string pdf = pdfOf({
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 /MediaBox [0 0 36 18]"
        " /Resources << /XObject << /Im0 5 0 R >> >> >>",
        "<< /Type /Pages /Parent 2 0 R /Kids [4 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 3 0 R >>",
        streamOf(
            "/Type /XObject /Subtype /Image /Width 4 /Height 2 /ColorSpace /DeviceGray /BitsPerComponent 8",
            "\x10\x20\x30\x40\x50\x60\x70\x80"),
    });
    testhost::writeFile(file, testhost::Bytes(pdf.begin(), pdf.end()));
    const Picture p = readOnly(file);
    ASSERT_EQ(p.width, 4);
    ASSERT_EQ(p.height, 2);
    EXPECT_EQ(p.xDpi, 8);  // 4 pixels over half an inch
    // 18 points are a quarter of an inch, and 2 rows over it give 8 again.
    EXPECT_EQ(p.yDpi, 8);
    EXPECT_EQ(p.pixels, (std::vector<uint8_t>{0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80}));
}

TEST(PdfPages, ColourSpacesDataAndFiltersAreReadOrRefusedByWhatTheyHold) {
    if (!pcxhost::canRead(FileFormat::Pdf)) GTEST_SKIP() << "no PDF in this build";
    // Four pixels of one byte per sample: the data is 4 bytes for grey, 12 for three samples and
    // 28 for seven, so the seven-sample case is refused for its colour space and not for its
    // length.
    const std::string grey2x2 = "/Width 2 /Height 2 /BitsPerComponent 8 ";
    // The run-length case is a valid picture under two layers. The outer 05 copies the next six
    // bytes, 03 40 40 40 40 80, and the last 80 ends it; the inner 03 then copies four bytes of 40
    // and its 80 ends it. Only the stacking can be the reason to refuse it. In the case of 2^30
    // samples the profile names itself as its alternate, so following alternates without a stop
    // would never end, and 2^30 samples times 4 pixels is 2^32, which is 0 in 32 bits.
    struct Case {
        const char* name;
        std::string pdf;
        const char* refusal;  // nullptr: read as a picture of kind
        // Compared only when refusal is nullptr; in the refused cases it is just a filler.
        PixelKind kind;
    } cases[] = {
        {"ICC profile of 3 samples",
         onePage(grey2x2 + "/ColorSpace [/ICCBased 5 0 R]", std::string(12, '\x40'), {streamOf("/N 3", "")}),
         nullptr, PixelKind::Rgb},
        {"ICC profile of 7 samples",
         onePage(grey2x2 + "/ColorSpace [/ICCBased 5 0 R]", std::string(28, '\x40'), {streamOf("/N 7", "")}),
         "colour space is not one that is read", PixelKind::Grey},
        {"ICC profile of 2 samples, its alternate grey",
         onePage(grey2x2 + "/ColorSpace [/ICCBased 5 0 R]", std::string(4, '\x40'),
                 {streamOf("/N 2 /Alternate /DeviceGray", "")}),
         nullptr, PixelKind::Grey},
        {"ICC profile of 2^30 samples, its alternate an ICC profile again",
         onePage(grey2x2 + "/ColorSpace [/ICCBased 5 0 R]", std::string(4, '\x40'),
                 {streamOf("/N 1073741824 /Alternate [/ICCBased 5 0 R]", "")}),
         "colour space is not one that is read", PixelKind::Grey},
        {"data past the picture's end, cut there",
         onePage(grey2x2 + "/ColorSpace /DeviceGray /Filter /ASCIIHexDecode", "10203040AABBCCDDEEFF>"),
         nullptr, PixelKind::Grey},
        {"data that stops a byte short",
         onePage(grey2x2 + "/ColorSpace /DeviceGray /Filter /ASCIIHexDecode", "102030>"), "ends early",
         PixelKind::Grey},
        {"run length over run length",
         onePage(grey2x2 + "/ColorSpace /DeviceGray /Filter [/RunLengthDecode /RunLengthDecode]",
                 std::string("\x05\x03\x40\x40\x40\x40\x80\x80", 8)),
         "decompressed twice over", PixelKind::Grey},
        {"a filter that is not read",
         onePage(grey2x2 + "/ColorSpace /DeviceGray /Filter /JBIG2Decode", std::string(4, '\0')),
         "filter JBIG2Decode is not one that is read", PixelKind::Grey},
        {"a palette of 300 entries",
         onePage(grey2x2 + "/ColorSpace [/Indexed /DeviceRGB 299 <000000>]", std::string(4, '\0')),
         "palette has no size", PixelKind::Indexed},
        {"a palette on CMYK",
         onePage(grey2x2 + "/ColorSpace [/Indexed /DeviceCMYK 1 <00000000000000FF>]",
                 std::string("\0\1\1\0", 4)),
         nullptr, PixelKind::Indexed},
        {"G4 data of fewer bits than rows",
         onePage("/Width 8 /Height 100 /BitsPerComponent 1 /ColorSpace /DeviceGray /Filter /CCITTFaxDecode"
                 " /DecodeParms << /K -1 /Columns 8 /Rows 100 >>",
                 "\xff\xff"),
         "fewer bits than the page has rows", PixelKind::Grey},
        {"a width of -1", onePage("/Width -1 /Height 2 /BitsPerComponent 8 /ColorSpace /DeviceGray", "xx"),
         "Width is not a size", PixelKind::Grey},
        {"12 bits per sample",
         onePage("/Width 2 /Height 2 /BitsPerComponent 12 /ColorSpace /DeviceGray", "xxxxxx"),
         "12 bits per sample", PixelKind::Grey},
    };
    testhost::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case overwrites the same file. The reader is local to readOnly, so it is gone
        // before the next write.
        const std::string file = dir.path("case.pdf");
        testhost::writeFile(file, testhost::Bytes(c.pdf.begin(), c.pdf.end()));
        if (c.refusal != nullptr) {
            try {
                readOnly(file);
                // Reached only when nothing was thrown. An exception of another type passes the
                // catch below and fails the test as well.
                ADD_FAILURE() << "read, not refused";
            } catch (const pcxhost::PictureError& error) {
                // A part of the message is enough, so the wording around it may change without
                // breaking the case.
                EXPECT_NE(std::string(error.what()).find(c.refusal), std::string::npos) << error.what();
            }
            continue;
        }
        const Picture p = readOnly(file);
        EXPECT_EQ(p.width, 2);
        EXPECT_EQ(p.height, 2);
        EXPECT_EQ(p.kind, c.kind);
        // Two rows and no more: the hex case decodes to 10 bytes, of which the picture may keep
        // only its 4.
        EXPECT_EQ(p.pixels.size(), p.rowBytes() * 2u);
    }
}

TEST(PdfPages, CmykPaletteEntriesAreTurnedIntoColours) {
    if (!pcxhost::canRead(FileFormat::Pdf)) GTEST_SKIP() << "no PDF in this build";
    testhost::TempDir dir;
    const std::string file = dir.path("cmyk-palette.pdf");
    // Entry 0 no ink (white), entry 1 full black ink.
    const std::string pdf = onePage(
        "/Width 2 /Height 1 /BitsPerComponent 8 /ColorSpace [/Indexed /DeviceCMYK 1 "
        "<00000000000000FF>]",
        std::string("\0\1", 2));
    testhost::writeFile(file, testhost::Bytes(pdf.begin(), pdf.end()));
    const Picture p = readOnly(file);
    // Fatal on failure, as the lines below index both entries.
    ASSERT_EQ(p.palette.size(), 2u);
    EXPECT_EQ(p.palette[0].r, 255);
    EXPECT_EQ(p.palette[0].g, 255);
    EXPECT_EQ(p.palette[1].r, 0);
    EXPECT_EQ(p.palette[1].b, 0);
}

TEST(PdfPages, TheWriterTakesNoG4OrJpegPageOfNoData) {
    if (!pcxhost::canWrite(FileFormat::Pdf)) GTEST_SKIP() << "no PDF in this build";
    testhost::TempDir dir;
    const std::string file = dir.path("out.pdf");
    std::unique_ptr<pcxhost::PageWriter> writer = pcxhost::openPageWriter(file, FileFormat::Pdf);
    pcxhost::G4Page g4;
    g4.width = 16;
    g4.height = 4;
    // The page has a size but no data. The refusal is a false return, not an exception, and the
    // writer must stay usable after it.
    EXPECT_FALSE(writer->addG4(g4)) << "an empty G4 page was taken";
    Picture facts;
    facts.width = 16;
    facts.height = 4;
    facts.kind = PixelKind::Grey;
    EXPECT_FALSE(writer->addJpeg({}, facts)) << "an empty JPEG page was taken";
    // Copied before allocate, so facts itself never holds pixels.
    Picture grey = facts;
    grey.allocate();
    // 64 pixels run from 1 to 190 without wrapping, each value different, so a shifted or swapped
    // byte would show.
    for (size_t i = 0; i < grey.pixels.size(); ++i) grey.pixels[i] = uint8_t(i * 3 + 1);
    writer->add(grey);
    // The writer is still alive when the file is opened below, so finish itself has to complete
    // the file.
    writer->finish();
    std::unique_ptr<pcxhost::PageReader> reader = pcxhost::openPageReader(file, 1 << 24);
    // One page, the grey one: neither refused page may leave a trace in the page count.
    ASSERT_EQ(reader->pageCount(), 1);
    EXPECT_EQ(reader->read(1).pixels, grey.pixels);
}

}  // namespace
