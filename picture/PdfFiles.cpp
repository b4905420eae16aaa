// PDF through qpdf: a page per picture, sized from its resolution (72 dpi
// when it has none), the picture kept losslessly: black and white as CCITT
// G4 (encoded by libtiff, or a TIFF page's own G4 data), palette, grey and
// colour pictures Flate, JPEG pages as their own bytes (DCT). Read back: PDF
// pages that hold one picture each, as scanners and this writer make them
// (G4, Flate, DCT and the other filters qpdf decodes), the resolution told
// from the page's size.
// qpdf 11 without its deprecated PointerHolder.
#define POINTERHOLDER_TRANSITION 4
#include <cmath>
#include <cstring>
#include <list>
#include <qpdf/Buffer.hh>
#include <qpdf/Pl_Buffer.hh>
#include <qpdf/Pl_Flate.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include "ImageFilesInternal.h"
#include "PageFilesInternal.h"

namespace pcxhost::detail {
namespace {

std::string points(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.4f", value);
    return text;
}

std::shared_ptr<Buffer> deflate(const uint8_t* data, size_t size) {
    Pl_Buffer buffer("image");
    Pl_Flate flate("image", &buffer, Pl_Flate::a_deflate);
    flate.write(data, size);
    flate.finish();
    return buffer.getBufferSharedPointer();
}

// The CCITTFaxDecode parameters of G4 data.
QPDFObjectHandle faxParameters(const G4Page& g4) {
    QPDFObjectHandle parms = QPDFObjectHandle::newDictionary();
    parms.replaceKey("/K", QPDFObjectHandle::newInteger(-1));
    parms.replaceKey("/Columns", QPDFObjectHandle::newInteger(g4.width));
    parms.replaceKey("/Rows", QPDFObjectHandle::newInteger(g4.height));
    if (g4.blackIs1) parms.replaceKey("/BlackIs1", QPDFObjectHandle::newBool(true));
    return parms;
}

class PdfWriter : public PageWriter {
   public:
    explicit PdfWriter(std::filesystem::path file) : file_(std::move(file)) { pdf_.emptyPDF(); }
    bool multiPage() const override { return true; }

    void add(const Picture& page) override {
        try {
            QPDFObjectHandle image = QPDFObjectHandle::newStream(&pdf_);
            QPDFObjectHandle dict = image.getDict();
            dict.replaceKey("/Type", QPDFObjectHandle::newName("/XObject"));
            dict.replaceKey("/Subtype", QPDFObjectHandle::newName("/Image"));
            dict.replaceKey("/Width", QPDFObjectHandle::newInteger(page.width));
            dict.replaceKey("/Height", QPDFObjectHandle::newInteger(page.height));
            if (isBlackAndWhite(page)) {
                const std::vector<uint8_t> g4 = encodeG4(page);
                dict.replaceKey("/ColorSpace", QPDFObjectHandle::newName("/DeviceGray"));
                dict.replaceKey("/BitsPerComponent", QPDFObjectHandle::newInteger(1));
                G4Page shape;
                shape.width = page.width;
                shape.height = page.height;
                image.replaceStreamData(std::string(g4.begin(), g4.end()),
                                        QPDFObjectHandle::newName("/CCITTFaxDecode"), faxParameters(shape));
            } else {
                const Picture p =
                    page.kind == PixelKind::Indexed && (page.palette.size() > 256 || isGreyPicture(page))
                        ? greyOrRgb(page)
                        : page;
                int32_t bits = 8;
                if (p.kind == PixelKind::Indexed) {
                    bits = p.palette.size() <= 2    ? 1
                           : p.palette.size() <= 4  ? 2
                           : p.palette.size() <= 16 ? 4
                                                    : 8;
                    std::string lookup;
                    for (const Rgb& c : p.palette) lookup += {char(c.r), char(c.g), char(c.b)};
                    dict.replaceKey(
                        "/ColorSpace",
                        QPDFObjectHandle::newArray({QPDFObjectHandle::newName("/Indexed"),
                                                    QPDFObjectHandle::newName("/DeviceRGB"),
                                                    QPDFObjectHandle::newInteger(int(p.palette.size()) - 1),
                                                    QPDFObjectHandle::newString(lookup)}));
                } else {
                    dict.replaceKey(
                        "/ColorSpace",
                        QPDFObjectHandle::newName(p.kind == PixelKind::Grey ? "/DeviceGray" : "/DeviceRGB"));
                }
                dict.replaceKey("/BitsPerComponent", QPDFObjectHandle::newInteger(bits));
                std::vector<uint8_t> samples;
                if (bits == 8) {
                    samples = p.pixels;
                } else {
                    const size_t stride = (size_t(p.width) * size_t(bits) + 7) / 8;
                    samples.resize(stride * size_t(p.height));
                    for (int32_t y = 0; y < p.height; ++y)
                        packIndices(p.row(y), p.width, bits, samples.data() + size_t(y) * stride);
                }
                image.replaceStreamData(deflate(samples.data(), samples.size()),
                                        QPDFObjectHandle::newName("/FlateDecode"),
                                        QPDFObjectHandle::newNull());
            }
            addPage(image, page);
        } catch (const std::exception& error) {
            cannotWrite(file_, std::string("qpdf could not make the page: ") + error.what() + ".");
        }
    }

    bool addJpeg(const std::vector<uint8_t>& jpeg, const Picture& facts) override {
        if (facts.kind != PixelKind::Grey && facts.kind != PixelKind::Rgb) return false;
        try {
            QPDFObjectHandle image = QPDFObjectHandle::newStream(&pdf_);
            QPDFObjectHandle dict = image.getDict();
            dict.replaceKey("/Type", QPDFObjectHandle::newName("/XObject"));
            dict.replaceKey("/Subtype", QPDFObjectHandle::newName("/Image"));
            dict.replaceKey("/Width", QPDFObjectHandle::newInteger(facts.width));
            dict.replaceKey("/Height", QPDFObjectHandle::newInteger(facts.height));
            dict.replaceKey("/ColorSpace", QPDFObjectHandle::newName(
                                               facts.kind == PixelKind::Grey ? "/DeviceGray" : "/DeviceRGB"));
            dict.replaceKey("/BitsPerComponent", QPDFObjectHandle::newInteger(8));
            image.replaceStreamData(std::string(jpeg.begin(), jpeg.end()),
                                    QPDFObjectHandle::newName("/DCTDecode"), QPDFObjectHandle::newNull());
            addPage(image, facts);
        } catch (const std::exception& error) {
            cannotWrite(file_, std::string("qpdf could not make the page: ") + error.what() + ".");
        }
        return true;
    }

    bool addG4(G4Page g4) override {
        try {
            QPDFObjectHandle image = QPDFObjectHandle::newStream(&pdf_);
            QPDFObjectHandle dict = image.getDict();
            dict.replaceKey("/Type", QPDFObjectHandle::newName("/XObject"));
            dict.replaceKey("/Subtype", QPDFObjectHandle::newName("/Image"));
            dict.replaceKey("/Width", QPDFObjectHandle::newInteger(g4.width));
            dict.replaceKey("/Height", QPDFObjectHandle::newInteger(g4.height));
            dict.replaceKey("/ColorSpace", QPDFObjectHandle::newName("/DeviceGray"));
            dict.replaceKey("/BitsPerComponent", QPDFObjectHandle::newInteger(1));
            // The bytes stay with the writer until the file is written: qpdf copies nothing.
            held_.push_back(std::move(g4.data));
            image.replaceStreamData(std::make_shared<Buffer>(held_.back().data(), held_.back().size()),
                                    QPDFObjectHandle::newName("/CCITTFaxDecode"), faxParameters(g4));
            Picture shape;
            shape.width = g4.width;
            shape.height = g4.height;
            shape.xDpi = g4.xDpi;
            shape.yDpi = g4.yDpi;
            addPage(image, shape);
        } catch (const std::exception& error) {
            cannotWrite(file_, std::string("qpdf could not make the page: ") + error.what() + ".");
        }
        return true;
    }

    void finish() override {
        if (pages_ == 0) cannotHold(file_, "there was no page to write.");
        try {
            QPDFWriter writer(pdf_, file_.string().c_str());
            writer.setStaticID(true);
            // Every picture is coded already and the few bytes that draw each
            // page are not worth a compressor each: streams go out as they are.
            writer.setDecodeLevel(qpdf_dl_none);
            writer.setCompressStreams(false);
            writer.write();
        } catch (const std::exception& error) {
            cannotWrite(file_, std::string("cannot write the PDF file: ") + error.what() + ".");
        }
    }

   private:
    // A page the size the picture prints at, the picture filling it.
    void addPage(QPDFObjectHandle image, const Picture& page) {
        const double xDpi = page.xDpi > 0 ? page.xDpi : 72, yDpi = page.yDpi > 0 ? page.yDpi : 72;
        const double width = page.width * 72.0 / xDpi, height = page.height * 72.0 / yDpi;
        QPDFObjectHandle contents = QPDFObjectHandle::newStream(
            &pdf_, "q " + points(width) + " 0 0 " + points(height) + " 0 0 cm /Im0 Do Q\n");
        QPDFObjectHandle pageObject = pdf_.makeIndirectObject(QPDFObjectHandle::newDictionary());
        pageObject.replaceKey("/Type", QPDFObjectHandle::newName("/Page"));
        pageObject.replaceKey(
            "/MediaBox",
            QPDFObjectHandle::newArray({QPDFObjectHandle::newInteger(0), QPDFObjectHandle::newInteger(0),
                                        QPDFObjectHandle::newReal(points(width)),
                                        QPDFObjectHandle::newReal(points(height))}));
        QPDFObjectHandle xobjects = QPDFObjectHandle::newDictionary();
        xobjects.replaceKey("/Im0", image);
        QPDFObjectHandle resources = QPDFObjectHandle::newDictionary();
        resources.replaceKey("/XObject", xobjects);
        pageObject.replaceKey("/Resources", resources);
        pageObject.replaceKey("/Contents", contents);
        QPDFPageDocumentHelper(pdf_).addPage(QPDFPageObjectHelper(pageObject), false);
        ++pages_;
    }

    std::filesystem::path file_;
    QPDF pdf_;
    int32_t pages_ = 0;
    std::list<std::vector<uint8_t>> held_;  // the G4 pages' own bytes
};

class PdfReader : public PageReader {
   public:
    PdfReader(std::filesystem::path file, uint64_t maxPixels)
        : file_(std::move(file)), maxPixels_(maxPixels) {
        try {
            pdf_.setSuppressWarnings(true);
            pdf_.processFile(file_.string().c_str());
            pages_ = QPDFPageDocumentHelper(pdf_).getAllPages();
        } catch (const std::exception& error) {
            badPicture(file_, std::string("not a readable PDF file: ") + error.what() + ".");
        }
        if (pages_.empty()) badPicture(file_, "the PDF file has no page.");
    }
    FileFormat format() const override { return FileFormat::Pdf; }
    int32_t pageCount() const override { return int32_t(pages_.size()); }

    PageFacts describe(int32_t page) override {
        PageFacts facts;
        try {
            QPDFObjectHandle image = imageOf(page);
            QPDFObjectHandle dict = image.getDict();
            facts.width = int32_t(dict.getKey("/Width").getIntValue());
            facts.height = int32_t(dict.getKey("/Height").getIntValue());
            facts.bitsPerPixel = int32_t(dict.getKey("/BitsPerComponent").getIntValue()) * components(dict);
            resolution(page, facts.width, facts.height, &facts.xDpi, &facts.yDpi);
            QPDFObjectHandle filter = dict.getKey("/Filter");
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
            throw;
        } catch (const std::exception& error) {
            badPicture(file_, std::string("the PDF page cannot be read: ") + error.what() + ".");
        }
    }

   private:
    QPDFObjectHandle imageOf(int32_t page) {
        if (page < 1 || page > pageCount()) badPicture(file_, "the PDF file has no such page.");
        std::map<std::string, QPDFObjectHandle> images = pages_[size_t(page - 1)].getImages();
        if (images.size() != 1)
            badPicture(file_, "the PDF page is not one picture (it holds " + std::to_string(images.size()) +
                                  "); only such pages are read.");
        return images.begin()->second;
    }

    // Samples per pixel of the image's colour space (an indexed one counts 1).
    int32_t components(QPDFObjectHandle dict) {
        QPDFObjectHandle space = dict.getKey("/ColorSpace");
        if (dict.getKey("/ImageMask").isBool() && dict.getKey("/ImageMask").getBoolValue()) return 1;
        if (space.isArray() && space.getArrayNItems() >= 1) {
            const std::string kind = space.getArrayItem(0).getName();
            if (kind == "/Indexed") return 1;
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
        badPicture(file_, "the PDF picture's colour space is not one that is read.");
    }

    void resolution(int32_t page, int32_t width, int32_t height, int32_t* xDpi, int32_t* yDpi) {
        QPDFObjectHandle box = pages_[size_t(page - 1)].getMediaBox();
        if (!box.isRectangle()) return;
        const QPDFObjectHandle::Rectangle r = box.getArrayAsRectangle();
        const double w = std::fabs(r.urx - r.llx), h = std::fabs(r.ury - r.lly);
        if (w > 0 && h > 0) {
            *xDpi = int32_t(std::lround(width * 72.0 / w));
            *yDpi = int32_t(std::lround(height * 72.0 / h));
        }
    }

    Picture decode(int32_t page) {
        QPDFObjectHandle image = imageOf(page);
        QPDFObjectHandle dict = image.getDict();
        const int64_t width = dict.getKey("/Width").getIntValue(),
                      height = dict.getKey("/Height").getIntValue();
        checkPictureSize(file_, uint64_t(std::max<int64_t>(width, 0)), uint64_t(std::max<int64_t>(height, 0)),
                         maxPixels_);
        QPDFObjectHandle filter = dict.getKey("/Filter"), parms = dict.getKey("/DecodeParms");
        if (filter.isArray() && filter.getArrayNItems() == 1) filter = filter.getArrayItem(0);
        if (parms.isArray() && parms.getArrayNItems() == 1) parms = parms.getArrayItem(0);
        const std::string filterName = filter.isName() ? filter.getName() : "";
        QPDFObjectHandle decodeArray = dict.getKey("/Decode");
        const bool inverted =
            decodeArray.isArray() && decodeArray.getArrayNItems() >= 2 &&
            decodeArray.getArrayItem(0).getNumericValue() > decodeArray.getArrayItem(1).getNumericValue();
        Picture picture;
        if (filterName == "/CCITTFaxDecode") {
            const int64_t k =
                parms.isDictionary() && parms.hasKey("/K") ? parms.getKey("/K").getIntValue() : 0;
            if (k >= 0) badPicture(file_, "the PDF page is CCITT G3, which is not read; G4 is.");
            const bool blackIs1 = parms.isDictionary() && parms.getKey("/BlackIs1").isBool() &&
                                  parms.getKey("/BlackIs1").getBoolValue();
            std::shared_ptr<Buffer> raw = image.getRawStreamData();
            picture = decodeG4(file_, raw->getBuffer(), raw->getSize(), int32_t(width), int32_t(height),
                               blackIs1 != inverted);
        } else if (filterName == "/DCTDecode") {
            std::shared_ptr<Buffer> raw = image.getRawStreamData();
            picture = decodeJpeg(file_, raw->getBuffer(), raw->getSize(), maxPixels_);
        } else {
            picture = samples(image, int32_t(width), int32_t(height), inverted);
        }
        resolution(page, picture.width, picture.height, &picture.xDpi, &picture.yDpi);
        return picture;
    }

    Picture samples(QPDFObjectHandle image, int32_t width, int32_t height, bool inverted) {
        QPDFObjectHandle dict = image.getDict();
        const int32_t bits = int32_t(dict.getKey("/BitsPerComponent").getIntValue());
        if (bits != 1 && bits != 2 && bits != 4 && bits != 8 && bits != 16)
            badPicture(file_, "the PDF picture has " + std::to_string(bits) + " bits per sample.");
        const int32_t channels = components(dict);
        std::shared_ptr<Buffer> data;
        try {
            data = image.getStreamData(qpdf_dl_specialized);
        } catch (const std::exception& error) {
            badPicture(file_, std::string("the PDF picture's data cannot be decoded: ") + error.what() + ".");
        }
        const size_t stride = (size_t(width) * size_t(channels) * size_t(bits) + 7) / 8;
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
            const size_t entries = size_t(space.getArrayItem(2).getIntValue()) + 1, step = greyBase ? 1 : 3;
            for (size_t i = 0; i < entries && (i + 1) * step <= table.size(); ++i) {
                const auto v = [&](size_t c) { return uint8_t(table[i * step + (greyBase ? 0 : c)]); };
                picture.palette.push_back(Rgb{v(0), v(1), v(2)});
            }
            if (picture.palette.empty()) badPicture(file_, "the PDF picture's palette is empty.");
        }
        picture.allocate();
        const uint8_t* src = data->getBuffer();
        const uint32_t top = (1u << std::min(bits, 16)) - 1u;
        for (int32_t y = 0; y < height; ++y) {
            const uint8_t* row = src + size_t(y) * stride;
            uint8_t* dst = picture.row(y);
            for (int32_t x = 0; x < width; ++x) {
                uint8_t values[4] = {};
                for (int32_t c = 0; c < channels && c < 4; ++c) {
                    const size_t index = size_t(x) * size_t(channels) + size_t(c);
                    uint32_t v = 0;
                    if (bits == 16)
                        v = uint32_t(row[2 * index]) << 8 | row[2 * index + 1];
                    else if (bits == 8)
                        v = row[index];
                    else
                        v = (row[index * size_t(bits) / 8] >>
                             (8 - bits - int32_t(index * size_t(bits) % 8))) &
                            ((1u << bits) - 1u);
                    values[c] = indexed ? uint8_t(v) : scaleSample(inverted ? top - v : v, top);
                }
                if (indexed) {
                    dst[x] = values[0] < picture.palette.size() ? values[0] : 0;
                } else if (channels == 1) {
                    dst[x] = values[0];
                } else if (channels == 3) {
                    std::memcpy(dst + 3 * x, values, 3);
                } else {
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
    std::vector<QPDFPageObjectHelper> pages_;
};

}  // namespace

std::unique_ptr<PageReader> openPdfReader(const std::filesystem::path& file, uint64_t maxPixels) {
    return std::make_unique<PdfReader>(file, maxPixels);
}

std::unique_ptr<PageWriter> openPdfWriter(const std::filesystem::path& file) {
    return std::make_unique<PdfWriter>(file);
}

}  // namespace pcxhost::detail
