// PDF files read through qpdf: pages that hold one picture each, as scanners
// and our writer (PdfWriter.cpp) make them (G4, Flate, DCT and the other
// filters qpdf decodes), the resolution told from the page's size.
// qpdf 11 without its deprecated PointerHolder.
#define POINTERHOLDER_TRANSITION 4
#include <cmath>
#include <cstring>
#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>

#include "ImageFilesInternal.h"
#include "PageFilesInternal.h"

namespace pcxhost::detail {
namespace {

// The constructor opens the document and lists its pages, and the document stays open as long as
// the reader. describe tells a page's facts from the image's dictionary without decoding it; read
// decodes the samples. Both number pages from 1 and find the image through imageOf, and both take
// the resolution from the page's box.
class PdfReader : public PageReader {
   public:
    PdfReader(std::filesystem::path file, uint64_t maxPixels)
        : file_(std::move(file)), maxPixels_(maxPixels) {
        try {
            // Set before the file is parsed, so qpdf prints nothing about damage it can work
            // around; what it cannot comes as an exception.
            pdf_.setSuppressWarnings(true);
            pdf_.processFile(file_.string().c_str());
            pages_ = QPDFPageDocumentHelper(pdf_).getAllPages();
        } catch (const std::exception& error) {
            badPicture(file_, std::string("not a readable PDF file: ") + error.what() + ".");
        }
        // Outside the try, so this message is not wrapped in the one above.
        if (pages_.empty()) badPicture(file_, "the PDF file has no page.");
    }
    FileFormat format() const override { return FileFormat::Pdf; }
    int32_t pageCount() const override { return int32_t(pages_.size()); }

    // Costs no decoding, whatever the size of the picture.
    PageFacts describe(int32_t page) override {
        PageFacts facts;
        try {
            QPDFObjectHandle image = imageOf(page);
            QPDFObjectHandle dict = image.getDict();
            facts.width = int32_t(dict.getKey("/Width").getIntValue());
            facts.height = int32_t(dict.getKey("/Height").getIntValue());
            // Three channels of 8 bits give 24; an indexed picture of 4 bits stays at 4.
            facts.bitsPerPixel = int32_t(dict.getKey("/BitsPerComponent").getIntValue()) * components(dict);
            resolution(page, facts.width, facts.height, &facts.xDpi, &facts.yDpi);
            QPDFObjectHandle filter = dict.getKey("/Filter");
            // An array of one filter counts as that filter. A longer chain stays an array and is
            // reported as "Filters"; a single name loses its slash, "/DCTDecode" becoming
            // "DCTDecode".
            if (filter.isArray() && filter.getArrayNItems() == 1) filter = filter.getArrayItem(0);
            facts.compression = filter.isName()   ? filter.getName().substr(1)
                                : filter.isNull() ? "None"
                                                  : "Filters";
        } catch (const std::exception& error) {
            badPicture(file_, std::string("the PDF page cannot be read: ") + error.what() + ".");
        }
        return facts;
    }

    Picture read(int32_t page) override {
        try {
            return decode(page);
        } catch (const PictureError&) {
            // Already names the file and the reason; the handler below would wrap it in a second
            // message.
            throw;
        } catch (const std::exception& error) {
            badPicture(file_, std::string("the PDF page cannot be read: ") + error.what() + ".");
        }
    }

   private:
    QPDFObjectHandle imageOf(int32_t page) {
        if (page < 1 || page > pageCount()) badPicture(file_, "the PDF file has no such page.");
        // Only image objects in the page's own resources are counted, by resource name; inline
        // images and those nested in form objects are not.
        std::map<std::string, QPDFObjectHandle> images = pages_[size_t(page - 1)].getImages();
        if (images.size() != 1)
            badPicture(file_, "the PDF page is not one picture (it holds " + std::to_string(images.size()) +
                                  "); only such pages are read.");
        return images.begin()->second;
    }

    // Samples per pixel of the image's colour space (an indexed one counts 1).
    int32_t components(QPDFObjectHandle dict) {
        QPDFObjectHandle space = dict.getKey("/ColorSpace");
        // Tested before the space is looked into, since a stencil mask has one sample per pixel
        // and carries no colour space.
        if (dict.getKey("/ImageMask").isBool() && dict.getKey("/ImageMask").getBoolValue()) return 1;
        if (space.isArray() && space.getArrayNItems() >= 1) {
            const std::string kind = space.getArrayItem(0).getName();
            if (kind == "/Indexed") return 1;
            // An ICC profile is a stream, and its dictionary's /N tells the channels.
            if (kind == "/ICCBased" && space.getArrayNItems() >= 2)
                return int32_t(space.getArrayItem(1).getDict().getKey("/N").getIntValue());
            if (kind == "/CalGray") return 1;
            if (kind == "/CalRGB") return 3;
        }
        if (space.isName()) {
            const std::string name = space.getName();
            if (name == "/DeviceGray" || name == "/G") return 1;
            if (name == "/DeviceRGB" || name == "/RGB") return 3;
            if (name == "/DeviceCMYK" || name == "/CMYK") return 4;
        }
        // Reached by spaces such as /Separation or /Lab, and by a missing one.
        badPicture(file_, "the PDF picture's colour space is not one that is read.");
    }

    // Leaves both values as they were when the page has no usable box. Otherwise the picture is
    // taken to fill the page: 2480 pixels across 595.2 points are 2480 * 72 / 595.2 = 300 dpi.
    void resolution(int32_t page, int32_t width, int32_t height, int32_t* xDpi, int32_t* yDpi) {
        QPDFObjectHandle box = pages_[size_t(page - 1)].getMediaBox();
        if (!box.isRectangle()) return;
        const QPDFObjectHandle::Rectangle r = box.getArrayAsRectangle();
        // The corners may come in either order, hence the absolute values.
        const double w = std::fabs(r.urx - r.llx), h = std::fabs(r.ury - r.lly);
        if (w > 0 && h > 0) {
            *xDpi = dpiOfPage(width, w);
            *yDpi = dpiOfPage(height, h);
        }
    }

    Picture decode(int32_t page) {
        QPDFObjectHandle image = imageOf(page);
        QPDFObjectHandle dict = image.getDict();
        const int64_t width = dict.getKey("/Width").getIntValue(),
                      height = dict.getKey("/Height").getIntValue();
        // Checked before any data is decoded. A negative size is raised to 0 first, as the
        // unsigned cast would turn -1 into a huge number.
        checkPictureSize(file_, uint64_t(std::max<int64_t>(width, 0)), uint64_t(std::max<int64_t>(height, 0)),
                         maxPixels_);
        QPDFObjectHandle filter = dict.getKey("/Filter"), parms = dict.getKey("/DecodeParms");
        if (filter.isArray() && filter.getArrayNItems() == 1) filter = filter.getArrayItem(0);
        if (parms.isArray() && parms.getArrayNItems() == 1) parms = parms.getArrayItem(0);
        // Empty for no filter and for a chain of several, so both go to samples(), where qpdf
        // undoes the whole chain.
        const std::string filterName = filter.isName() ? filter.getName() : "";
        QPDFObjectHandle decodeArray = dict.getKey("/Decode");
        // /Decode [1 0] turns the samples round, [0 1] leaves them; only the first pair is
        // compared.
        const bool inverted =
            decodeArray.isArray() && decodeArray.getArrayNItems() >= 2 &&
            decodeArray.getArrayItem(0).getNumericValue() > decodeArray.getArrayItem(1).getNumericValue();
        Picture picture;
        if (filterName == "/CCITTFaxDecode") {
            // A missing /K counts as 0, the format's default, which means G3; only a negative one
            // is G4.
            const int64_t k =
                parms.isDictionary() && parms.hasKey("/K") ? parms.getKey("/K").getIntValue() : 0;
            if (k >= 0) badPicture(file_, "the PDF page is CCITT G3, which is not read; G4 is.");
            const bool blackIs1 = parms.isDictionary() && parms.getKey("/BlackIs1").isBool() &&
                                  parms.getKey("/BlackIs1").getBoolValue();
            std::shared_ptr<Buffer> raw = image.getRawStreamData();
            // Two reversals cancel out: /BlackIs1 true together with /Decode [1 0] passes false.
            picture = decodeG4(file_, raw->getBuffer(), raw->getSize(), int32_t(width), int32_t(height),
                               blackIs1 != inverted);
        } else if (filterName == "/DCTDecode") {
            std::shared_ptr<Buffer> raw = image.getRawStreamData();
            // Gets the pixel limit but not the dictionary's size: the JPEG data carries its own.
            picture = decodeJpeg(file_, raw->getBuffer(), raw->getSize(), maxPixels_);
        } else {
            picture = samples(image, int32_t(width), int32_t(height), inverted);
        }
        // Computed from the decoded picture's size, which for a JPEG may differ from the
        // dictionary's.
        resolution(page, picture.width, picture.height, &picture.xDpi, &picture.yDpi);
        return picture;
    }

    Picture samples(QPDFObjectHandle image, int32_t width, int32_t height, bool inverted) {
        QPDFObjectHandle dict = image.getDict();
        const int32_t bits = int32_t(dict.getKey("/BitsPerComponent").getIntValue());
        // The depths below 8 all divide 8, so no sample crosses a byte boundary in the unpacking
        // below.
        if (bits != 1 && bits != 2 && bits != 4 && bits != 8 && bits != 16)
            badPicture(file_, "the PDF picture has " + std::to_string(bits) + " bits per sample.");
        const int32_t channels = components(dict);
        std::shared_ptr<Buffer> data;
        try {
            // This level undoes the general filters and lossless ones such as run length, but not
            // DCT; qpdf throws when a filter is left over.
            data = image.getStreamData(qpdf_dl_specialized);
        } catch (const std::exception& error) {
            badPicture(file_, std::string("the PDF picture's data cannot be decoded: ") + error.what() + ".");
        }
        // Rows are packed and padded to whole bytes: 1001 grey pixels of 1 bit take (1001 + 7) / 8
        // = 126.
        const size_t stride = (size_t(width) * size_t(channels) * size_t(bits) + 7) / 8;
        // The loops below read without further bounds checks and rely on this one; surplus bytes
        // are ignored.
        if (data->getSize() < stride * size_t(height))
            badPicture(file_, "the PDF picture's data ends early.");
        QPDFObjectHandle space = dict.getKey("/ColorSpace");
        const bool indexed =
            space.isArray() && space.getArrayNItems() == 4 && space.getArrayItem(0).getName() == "/Indexed";
        Picture picture;
        picture.width = width;
        picture.height = height;
        picture.kind = indexed ? PixelKind::Indexed : channels == 1 ? PixelKind::Grey : PixelKind::Rgb;
        picture.sourceDepth = channels == 1 ? std::min(bits, 8) : 24;
        if (indexed) {
            QPDFObjectHandle base = space.getArrayItem(1), lookup = space.getArrayItem(3);
            const bool greyBase = base.isName() && base.getName() == "/DeviceGray";
            std::string table = lookup.isString() ? lookup.getStringValue() : "";
            if (lookup.isStream()) {
                std::shared_ptr<Buffer> b = lookup.getStreamData();
                table.assign(reinterpret_cast<const char*>(b->getBuffer()), b->getSize());
            }
            // The third element is the highest index, not the count, hence the 1 added.
            const size_t entries = size_t(space.getArrayItem(2).getIntValue()) + 1, step = greyBase ? 1 : 3;
            // A short table gives only its whole entries: 10 bytes of RGB make 3 colours, whatever
            // the highest index says.
            for (size_t i = 0; i < entries && (i + 1) * step <= table.size(); ++i) {
                // A grey base has one byte per entry, repeated for red, green and blue.
                const auto v = [&](size_t c) { return uint8_t(table[i * step + (greyBase ? 0 : c)]); };
                picture.palette.push_back(Rgb{v(0), v(1), v(2)});
            }
            // At least one entry must exist, as indices out of range fall back to entry 0 below.
            if (picture.palette.empty()) badPicture(file_, "the PDF picture's palette is empty.");
        }
        // Comes after the size and kind are set, and before row() is written to.
        picture.allocate();
        const uint8_t* src = data->getBuffer();
        // The largest sample value: 1 at 1 bit, 15 at 4, 65535 at 16.
        const uint32_t top = (1u << std::min(bits, 16)) - 1u;
        for (int32_t y = 0; y < height; ++y) {
            const uint8_t* row = src + size_t(y) * stride;
            uint8_t* dst = picture.row(y);
            for (int32_t x = 0; x < width; ++x) {
                uint8_t values[4] = {};
                for (int32_t c = 0; c < channels && c < 4; ++c) {
                    const size_t index = size_t(x) * size_t(channels) + size_t(c);
                    uint32_t v = 0;
                    // 16-bit samples have their high byte first; smaller ones fill a byte from its
                    // high bits. At 2 bits, sample 5 lies in byte 10 / 8 = 1, shifted down by 8 -
                    // 2 - 10 % 8 = 4 and masked with 3.
                    if (bits == 16)
                        v = uint32_t(row[2 * index]) << 8 | row[2 * index + 1];
                    else if (bits == 8)
                        v = row[index];
                    else
                        v = (row[index * size_t(bits) / 8] >>
                             (8 - bits - int32_t(index * size_t(bits) % 8))) &
                            ((1u << bits) - 1u);
                    // An index is kept as it is, since scaling would point it at another colour.
                    // Other samples are reversed in their own range before scaling: at 4 bits, 3
                    // becomes 12.
                    values[c] = indexed ? uint8_t(v) : scaleSample(inverted ? top - v : v, top);
                }
                if (indexed) {
                    dst[x] = values[0] < picture.palette.size() ? values[0] : 0;
                } else if (channels == 1) {
                    dst[x] = values[0];
                } else if (channels == 3) {
                    std::memcpy(dst + 3 * x, values, 3);
                } else {
                    // CMYK to RGB: each ink's remainder times that of black, with 127 added to
                    // round. Cyan 55 and black 127 give (200 * 128 + 127) / 255 = 100 for red.
                    for (int c = 0; c < 3; ++c)
                        dst[3 * x + c] = uint8_t(((255u - values[c]) * (255u - values[3]) + 127u) / 255u);
                }
            }
        }
        return picture;
    }

    std::filesystem::path file_;
    uint64_t maxPixels_;
    QPDF pdf_;
    // Handles to objects of pdf_, so declared after it and destroyed before it.
    std::vector<QPDFPageObjectHelper> pages_;
};

}  // namespace

// The file is parsed here, so an unreadable one throws now and not at the first page. The PDF
// module hands this function out through its table.
std::unique_ptr<PageReader> openPdfReader(const std::filesystem::path& file, uint64_t maxPixels) {
    return std::make_unique<PdfReader>(file, maxPixels);
}

}  // namespace pcxhost::detail
