// PDF files read through qpdf: pages that hold one picture each, as scanners
// and our writer (PdfWriter.cpp) make them (G4, Flate, DCT and the other
// filters qpdf decodes), the resolution told from the page's size.
//
// A file is what its maker wrote, not what its header claims: the page tree
// is walked here, without recursion and with a bound on its depth, rather
// than through qpdf's page helpers; every size is worked out in checked
// 64-bit arithmetic from numbers that have been range-checked; and the
// picture's data is decoded through a pipeline that stops at the picture's
// size, while the picture grows only as decoded rows arrive.
// qpdf 11 without its deprecated PointerHolder.
#define POINTERHOLDER_TRANSITION 4
#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <qpdf/Buffer.hh>
#include <qpdf/FileInputSource.hh>
#include <qpdf/Pipeline.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFTokenizer.hh>
#include <set>

#include "ImageFilesInternal.h"
#include "PageFilesInternal.h"

namespace pcxhost::detail {
namespace {

// Deeper page trees are taken as damaged: real ones balance their pages a few
// levels deep, and a chain of nodes is only a way to make a reader recurse.
constexpr int32_t MAX_TREE_DEPTH = 256;
// The most bytes one byte of compressed data can become through one stage of
// Flate (at most 1032) or LZW (about 1400 on uniform data). A predictor row
// longer than this many times the stream's raw size cannot be filled, and its
// buffers are not set aside.
constexpr uint64_t MAX_INFLATION = 2048;
// qpdf parses every object of an object stream when the first is asked for,
// and holds each in about 2 KB: a stream of 100,000 small objects, 64 KB of
// Flate data, took 190 MB. Writers put 100 to a few hundred in each.
constexpr size_t MAX_OBJECTS_PER_STREAM = 10000;
// Objects as text shrink under Flate some 3 to 20 times; parsed, qpdf holds
// them in some 50 times the bytes of their text. An object stream that
// inflates more than this many times is taken as a bomb.
constexpr uint64_t MAX_OBJECT_STREAM_INFLATION = 256;
// qpdf keeps an entry for every object a cross-reference stream names. Real
// files spend some 20 bytes or more on an object; a stream may name one for
// every 4 bytes of its file, and 2^18 in any file.
constexpr uint64_t MIN_BYTES_PER_OBJECT = 4, MIN_OBJECTS_ALLOWED = uint64_t(1) << 18;
// Sections of the cross-reference (startxref, then /Prev and /XRefStm) looked at.
constexpr size_t MAX_XREF_SECTIONS = 256;

// What a page of the tree brings: the page and the attributes it inherits.
struct PdfPage {
    QPDFObjectHandle page;
    QPDFObjectHandle resources;
    QPDFObjectHandle mediaBox;
};

// Raised by BoundedSink once it holds all it takes, to stop the decoder.
struct DataComplete : std::runtime_error {
    DataComplete() : std::runtime_error("the picture's data is complete") {}
};

// The end of a decoding pipeline: hands on the first `need` bytes and then
// stops the decoder, so that no stream inflates past its picture.
class BoundedSink : public Pipeline {
   public:
    BoundedSink(uint64_t need, std::function<void(const uint8_t*, size_t)> take)
        : Pipeline("picture data", nullptr), need_(need), take_(std::move(take)) {}
    void write(unsigned char const* data, size_t size) override {
        const size_t n = size_t(std::min<uint64_t>(size, need_ - got_));
        if (n > 0) take_(data, n);
        got_ += n;
        if (got_ == need_) throw DataComplete();
    }
    void finish() override {}
    bool complete() const { return got_ == need_; }

   private:
    uint64_t need_, got_ = 0;
    std::function<void(const uint8_t*, size_t)> take_;
};

// Counts the bytes that pass.
class CountingSink : public Pipeline {
   public:
    CountingSink() : Pipeline("raw data", nullptr) {}
    void write(unsigned char const*, size_t size) override { count += size; }
    void finish() override {}
    uint64_t count = 0;
};

uint64_t checkedMul(uint64_t a, uint64_t b, bool* ok) {
    uint64_t r = 0;
    if (__builtin_mul_overflow(a, b, &r)) *ok = false;
    return r;
}

class PdfReader : public PageReader {
   public:
    PdfReader(std::filesystem::path file, uint64_t maxPixels)
        : file_(std::move(file)), maxPixels_(maxPixels) {
        try {
            pdf_.setSuppressWarnings(true);
            checkXrefStreams();
            if (std::FILE* f = openFile(file_, "rb"))
                pdf_.processFile(file_.string().c_str(), f, true);
            else
                pdf_.processFile(file_.string().c_str());  // which says why, in qpdf's words
            checkObjectStreams();
            collectPages();
        } catch (const PictureError&) {
            throw;
        } catch (const std::exception& error) {
            badPicture(file_, withReason("not a readable PDF file", error.what(), file_));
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
            facts.width = side(dict, "/Width");
            facts.height = side(dict, "/Height");
            facts.bitsPerPixel = bitsOf(dict) * components(dict);
            resolution(page, facts.width, facts.height, &facts.xDpi, &facts.yDpi);
            QPDFObjectHandle filter = dict.getKey("/Filter");
            if (filter.isArray() && filter.getArrayNItems() == 1) filter = filter.getArrayItem(0);
            facts.compression = filter.isName()   ? filter.getName().substr(1)
                                : filter.isNull() ? "None"
                                                  : "Filters";
        } catch (const PictureError&) {
            throw;
        } catch (const std::exception& error) {
            badPicture(file_, withReason("the PDF page cannot be read", error.what(), file_));
        }
        return facts;
    }

    Picture read(int32_t page) override {
        try {
            return decode(page);
        } catch (const PictureError&) {
            throw;
        } catch (const std::exception& error) {
            badPicture(file_, withReason("the PDF page cannot be read", error.what(), file_));
        }
    }

   private:
    [[noreturn]] void damagedTree(const std::string& why) {
        badPicture(file_, "the PDF file's page tree is damaged: " + why + ".");
    }

    // qpdf decodes every cross-reference stream it meets while it opens the
    // file, each whole in memory, and keeps an entry for each object it names:
    // the streams that startxref and the /Prev and /XRefStm entries lead to
    // are checked first, their filters as the picture's and the objects they
    // name against the file's size. A file whose sections cannot be found so
    // is left to qpdf, which then rebuilds its table from the objects it finds.
    void checkXrefStreams() {
        auto input = std::make_shared<FileInputSource>();
        try {
            if (std::FILE* f = openFile(file_, "rb"))
                input->setFile(file_.string().c_str(), f, true);
            else
                input->setFilename(file_.string().c_str());  // which says why, in qpdf's words
        } catch (const std::exception&) {
            return;  // qpdf says why
        }
        input->seek(0, SEEK_END);
        const qpdf_offset_t size = input->tell();
        const auto text = [&](qpdf_offset_t at, size_t n) {
            std::string out(n, '\0');
            input->seek(at, SEEK_SET);
            out.resize(input->read(out.data(), n));
            return out;
        };
        const std::string tail = text(std::max<qpdf_offset_t>(size - 1024, 0), 1024);
        const size_t found = tail.rfind("startxref");
        if (found == std::string::npos) return;
        const auto numberAt = [](const std::string& t, size_t at) -> int64_t {
            while (at < t.size() && std::isspace(static_cast<unsigned char>(t[at]))) ++at;
            int64_t n = -1;
            for (; at < t.size() && std::isdigit(static_cast<unsigned char>(t[at])) && n < (int64_t(1) << 50);
                 ++at)
                n = (n < 0 ? 0 : n * 10) + (t[at] - '0');
            return n;
        };
        QPDF scratch;  // the context references in the dictionaries point into
        scratch.emptyPDF();
        scratch.setSuppressWarnings(true);
        const uint64_t allowed = std::max(MIN_OBJECTS_ALLOWED, uint64_t(size) / MIN_BYTES_PER_OBJECT);
        std::vector<int64_t> todo{numberAt(tail, found + 9)};
        std::set<int64_t> seen;
        while (!todo.empty() && seen.size() < MAX_XREF_SECTIONS) {
            const int64_t at = todo.back();
            todo.pop_back();
            if (at < 0 || at >= size || !seen.insert(at).second) continue;
            const std::string head = text(at, 64);
            size_t skip = 0;
            while (skip < head.size() && std::isspace(static_cast<unsigned char>(head[skip]))) ++skip;
            qpdf_offset_t dictAt = -1;
            bool stream = false;
            if (head.compare(skip, 4, "xref") == 0) {
                // A table: its trailer follows it.
                for (qpdf_offset_t from = at; from < size && dictAt < 0; from += 65536 - 7) {
                    const size_t t = text(from, 65536).find("trailer");
                    if (t != std::string::npos) dictAt = from + qpdf_offset_t(t) + 7;
                }
            } else if (const size_t obj = head.find("obj"); obj != std::string::npos) {
                dictAt = at + qpdf_offset_t(obj) + 3;
                stream = true;
            }
            if (dictAt < 0) continue;
            QPDFObjectHandle dict;
            try {
                input->seek(dictAt, SEEK_SET);
                QPDFTokenizer tokenizer;
                bool empty = false;
                dict = QPDFObjectHandle::parse(input, "cross-reference", tokenizer, empty, nullptr, &scratch);
            } catch (const std::exception&) {
                continue;
            }
            if (!dict.isDictionary()) continue;
            if (stream && dict.getKey("/Type").isName() && dict.getKey("/Type").getName() == "/XRef") {
                const std::string whose =
                    "the PDF file's cross-reference stream at " + std::to_string(at) + "'s";
                QPDFObjectHandle length = dict.getKey("/Length");
                const uint64_t raw = length.isInteger() && length.getIntValue() >= 0
                                         ? uint64_t(length.getIntValue())
                                         : uint64_t(size);
                checkFilters(dict, std::min(raw, uint64_t(size)), UINT64_MAX, whose);
                uint64_t named = 0;
                QPDFObjectHandle index = dict.getKey("/Index"), count = dict.getKey("/Size");
                if (index.isArray()) {
                    for (int i = 1; i < index.getArrayNItems(); i += 2)
                        if (index.getArrayItem(i).isInteger() && index.getArrayItem(i).getIntValue() > 0)
                            named +=
                                uint64_t(std::min<int64_t>(index.getArrayItem(i).getIntValue(), INT32_MAX));
                } else if (count.isInteger() && count.getIntValue() > 0) {
                    named = uint64_t(std::min<int64_t>(count.getIntValue(), INT32_MAX));
                }
                if (named > allowed)
                    badPicture(file_, whose + " entries name " + std::to_string(named) +
                                          " objects, more than a file of its size holds.");
            }
            for (const char* key : {"/Prev", "/XRefStm"})
                if (dict.getKey(key).isInteger()) todo.push_back(dict.getKey(key).getIntValue());
        }
    }

    // Refuses object streams that hold more objects than a writer puts in
    // one, or whose data would inflate more than objects of text do, before
    // qpdf parses any of them: qpdf decodes an object stream whole, and holds
    // each object it parses in about 2 KB.
    void checkObjectStreams() {
        std::map<int, size_t> held;
        for (const auto& [object, entry] : pdf_.getXRefTable())
            if (entry.getType() == 2 && ++held[entry.getObjStreamNumber()] > MAX_OBJECTS_PER_STREAM)
                badPicture(file_, "the PDF file's object stream " +
                                      std::to_string(entry.getObjStreamNumber()) + " holds more than " +
                                      std::to_string(MAX_OBJECTS_PER_STREAM) +
                                      " objects; it is taken as damaged.");
        for (const auto& [number, objects] : held) {
            QPDFObjectHandle stream = pdf_.getObjectByID(number, 0);
            if (!stream.isStream()) continue;  // qpdf finds none of its objects
            const std::string whose = "the PDF file's object stream " + std::to_string(number) + "'s";
            const uint64_t raw = rawSize(stream);
            checkFilters(stream.getDict(), raw, UINT64_MAX, whose);
            bool ok = true;
            const uint64_t most = checkedMul(raw, MAX_OBJECT_STREAM_INFLATION, &ok) + 65536;
            if (!ok) continue;
            BoundedSink sink(most + 1, [](const uint8_t*, size_t) {});
            bool attempted = false;
            try {
                stream.pipeStreamData(&sink, &attempted, 0, qpdf_dl_generalized, true);
            } catch (const DataComplete&) {
            }
            if (sink.complete())
                badPicture(file_, whose + " data inflates more than " +
                                      std::to_string(MAX_OBJECT_STREAM_INFLATION) +
                                      " times over, as only a bomb needs.");
        }
    }

    // The pages in order, each with what it inherits (resources, media box),
    // from a walk of the tree that keeps its own stack: a node met twice (a
    // /Kids that leads back up, or one page listed again) and a tree deeper
    // than MAX_TREE_DEPTH are refused.
    void collectPages() {
        QPDFObjectHandle top = pdf_.getRoot().getKey("/Pages");
        if (!top.isDictionary()) badPicture(file_, "the PDF file has no page tree.");
        struct Node {
            QPDFObjectHandle node, resources, mediaBox;
            int32_t depth;
        };
        std::vector<Node> stack{{top, QPDFObjectHandle::newNull(), QPDFObjectHandle::newNull(), 1}};
        std::set<QPDFObjGen> seen;
        while (!stack.empty()) {
            Node n = stack.back();
            stack.pop_back();
            if (!n.node.isDictionary()) damagedTree("it holds something that is neither a page nor a node");
            if (n.node.isIndirect() && !seen.insert(n.node.getObjGen()).second)
                damagedTree(
                    "object " + std::to_string(n.node.getObjectID()) +
                    " is met twice (a /Kids entry leads back up the tree, or a page is listed again)");
            if (n.node.hasKey("/Resources")) n.resources = n.node.getKey("/Resources");
            if (n.node.hasKey("/MediaBox")) n.mediaBox = n.node.getKey("/MediaBox");
            QPDFObjectHandle kids = n.node.getKey("/Kids");
            const bool isNode = kids.isArray() || (n.node.getKey("/Type").isName() &&
                                                   n.node.getKey("/Type").getName() == "/Pages");
            if (!isNode) {
                pages_.push_back({n.node, n.resources, n.mediaBox});
                if (pages_.size() > size_t(INT32_MAX)) damagedTree("it holds too many pages");
                continue;
            }
            if (!kids.isArray()) continue;
            if (n.depth >= MAX_TREE_DEPTH)
                damagedTree("it is more than " + std::to_string(MAX_TREE_DEPTH) + " levels deep");
            // Pushed last to first, so that the first kid comes off the stack first.
            for (int i = kids.getArrayNItems(); i-- > 0;)
                stack.push_back({kids.getArrayItem(i), n.resources, n.mediaBox, n.depth + 1});
        }
    }

    QPDFObjectHandle imageOf(int32_t page) {
        if (page < 1 || page > pageCount()) badPicture(file_, "the PDF file has no such page.");
        QPDFObjectHandle xobjects = pages_[size_t(page - 1)].resources;
        if (xobjects.isDictionary()) xobjects = xobjects.getKey("/XObject");
        std::vector<QPDFObjectHandle> images;
        if (xobjects.isDictionary()) {
            for (const std::string& key : xobjects.getKeys()) {
                QPDFObjectHandle x = xobjects.getKey(key);
                if (x.isStream() && x.getDict().getKey("/Subtype").isName() &&
                    x.getDict().getKey("/Subtype").getName() == "/Image")
                    images.push_back(x);
            }
        }
        if (images.size() != 1)
            badPicture(file_, "the PDF page is not one picture (it holds " + std::to_string(images.size()) +
                                  "); only such pages are read.");
        return images.front();
    }

    // A picture's width or height: 1 .. 2^31 - 1.
    int32_t side(QPDFObjectHandle dict, const char* key) {
        QPDFObjectHandle value = dict.getKey(key);
        if (!value.isInteger() || value.getIntValue() < 1 || value.getIntValue() > INT32_MAX)
            badPicture(file_, std::string("the PDF picture's ") + (key + 1) + " is not a size in pixels.");
        return int32_t(value.getIntValue());
    }

    // Bits per sample: 1, 2, 4, 8 or 16 (1 for a mask, 8 where DCT data sets it).
    int32_t bitsOf(QPDFObjectHandle dict) {
        if (isMask(dict)) return 1;
        QPDFObjectHandle value = dict.getKey("/BitsPerComponent");
        const int64_t bits = value.isInteger() ? value.getIntValue() : 0;
        if (bits != 1 && bits != 2 && bits != 4 && bits != 8 && bits != 16)
            badPicture(file_, "the PDF picture has " + (value.isInteger() ? std::to_string(bits) : "no") +
                                  " bits per sample.");
        return int32_t(bits);
    }

    static bool isMask(QPDFObjectHandle dict) {
        return dict.getKey("/ImageMask").isBool() && dict.getKey("/ImageMask").getBoolValue();
    }

    // Samples per pixel of a colour space that is not indexed: 1, 3 or 4, or 0
    // for one that is not read. An ICC profile's /N must be one of those; a
    // profile of another /N is read through its /Alternate device space.
    static int32_t deviceComponents(QPDFObjectHandle space) {
        if (space.isArray() && space.getArrayNItems() == 1) space = space.getArrayItem(0);
        if (space.isName()) {
            const std::string name = space.getName();
            if (name == "/DeviceGray" || name == "/G" || name == "/CalGray") return 1;
            if (name == "/DeviceRGB" || name == "/RGB" || name == "/CalRGB") return 3;
            if (name == "/DeviceCMYK" || name == "/CMYK") return 4;
            return 0;
        }
        if (!space.isArray() || space.getArrayNItems() < 1 || !space.getArrayItem(0).isName()) return 0;
        const std::string kind = space.getArrayItem(0).getName();
        if (kind == "/CalGray") return 1;
        if (kind == "/CalRGB") return 3;
        if (kind == "/ICCBased" && space.getArrayNItems() >= 2 && space.getArrayItem(1).isStream()) {
            QPDFObjectHandle profile = space.getArrayItem(1).getDict();
            QPDFObjectHandle n = profile.getKey("/N");
            if (n.isInteger() && (n.getIntValue() == 1 || n.getIntValue() == 3 || n.getIntValue() == 4))
                return int32_t(n.getIntValue());
            QPDFObjectHandle alternate = profile.getKey("/Alternate");
            return alternate.isName() ? deviceComponents(alternate) : 0;
        }
        return 0;
    }

    static bool isIndexed(QPDFObjectHandle space) {
        return space.isArray() && space.getArrayNItems() == 4 && space.getArrayItem(0).isName() &&
               (space.getArrayItem(0).getName() == "/Indexed" || space.getArrayItem(0).getName() == "/I");
    }

    // Samples per pixel of the image's colour space (an indexed one counts 1).
    int32_t components(QPDFObjectHandle dict) {
        if (isMask(dict)) return 1;
        QPDFObjectHandle space = dict.getKey("/ColorSpace");
        if (isIndexed(space)) return 1;
        const int32_t n = deviceComponents(space);
        if (n == 0) badPicture(file_, "the PDF picture's colour space is not one that is read.");
        return n;
    }

    void resolution(int32_t page, int32_t width, int32_t height, int32_t* xDpi, int32_t* yDpi) {
        QPDFObjectHandle box = pages_[size_t(page - 1)].mediaBox;
        if (!box.isRectangle()) return;
        const QPDFObjectHandle::Rectangle r = box.getArrayAsRectangle();
        const double w = std::fabs(r.urx - r.llx), h = std::fabs(r.ury - r.lly);
        if (w > 0 && h > 0 && std::isfinite(w) && std::isfinite(h)) {
            *xDpi = dpiOfPage(width, w);
            *yDpi = dpiOfPage(height, h);
        }
    }

    // The stream's bytes as the file holds them, counted.
    static uint64_t rawSize(QPDFObjectHandle stream) {
        CountingSink counter;
        bool attempted = false;
        try {
            stream.pipeStreamData(&counter, &attempted, 0, qpdf_dl_none, true);
        } catch (const std::exception&) {
        }
        return counter.count;
    }

    // Checks a stream's filters before it is decoded: those qpdf decodes in
    // general, at most one that expands (Flate, LZW, run length: a stage more
    // only multiplies a bomb), and predictor rows no longer than maxRow nor
    // than the data could fill (qpdf sets two of them aside first). whose
    // names the stream in messages ("the PDF picture's").
    void checkFilters(QPDFObjectHandle dict, uint64_t raw, uint64_t maxRow, const std::string& whose) {
        QPDFObjectHandle filters = dict.getKey("/Filter"), parms = dict.getKey("/DecodeParms");
        std::vector<QPDFObjectHandle> filterList, parmList;
        if (filters.isArray()) {
            for (int i = 0; i < filters.getArrayNItems(); ++i) filterList.push_back(filters.getArrayItem(i));
        } else if (!filters.isNull()) {
            filterList.push_back(filters);
        }
        for (size_t i = 0; i < filterList.size(); ++i)
            parmList.push_back(parms.isArray() && int(i) < parms.getArrayNItems() ? parms.getArrayItem(int(i))
                               : parms.isDictionary()                             ? parms
                                                      : QPDFObjectHandle::newNull());
        int expanders = 0;
        for (size_t i = 0; i < filterList.size(); ++i) {
            const std::string name = filterList[i].isName() ? filterList[i].getName() : "";
            const bool flate = name == "/FlateDecode" || name == "/Fl",
                       lzw = name == "/LZWDecode" || name == "/LZW";
            if (flate || lzw || name == "/RunLengthDecode" || name == "/RL") {
                ++expanders;
            } else if (name != "/ASCIIHexDecode" && name != "/AHx" && name != "/ASCII85Decode" &&
                       name != "/A85") {
                badPicture(file_, whose + " filter " + (name.empty() ? std::string("?") : name.substr(1)) +
                                      " is not one that is read here.");
            }
            if (expanders > 1)
                badPicture(file_, whose + " data is decompressed twice over, as only a bomb needs.");
            QPDFObjectHandle p = parmList[i];
            if ((flate || lzw) && p.isDictionary() && p.getKey("/Predictor").isInteger() &&
                p.getKey("/Predictor").getIntValue() > 1) {
                const auto number = [&](const char* key, int64_t otherwise) {
                    QPDFObjectHandle v = p.getKey(key);
                    return v.isNull() ? otherwise : v.isInteger() ? v.getIntValue() : -1;
                };
                const int64_t columns = number("/Columns", 1), colors = number("/Colors", 1),
                              bpc = number("/BitsPerComponent", 8);
                bool ok = columns >= 1 && colors >= 1 && bpc >= 1 && bpc <= 16;
                const uint64_t bits = checkedMul(checkedMul(uint64_t(std::max<int64_t>(columns, 0)),
                                                            uint64_t(std::max<int64_t>(colors, 0)), &ok),
                                                 uint64_t(std::max<int64_t>(bpc, 0)), &ok);
                const uint64_t rowBytes = bits / 8 + (bits % 8 != 0);
                bool fill = true;
                const uint64_t fillable = checkedMul(raw, MAX_INFLATION, &fill) + 65536;
                if (!ok || rowBytes > maxRow || (fill && rowBytes > fillable))
                    badPicture(file_, whose + " predictor rows are not the picture's.");
            }
        }
    }

    // The stream's first `need` decoded bytes, handed to take as they come;
    // false when the stream ends early or cannot be decoded. The filters are
    // checked first (checkFilters).
    bool decodeStream(QPDFObjectHandle stream, uint64_t need, uint64_t maxRow,
                      const std::function<void(const uint8_t*, size_t)>& take) {
        checkFilters(stream.getDict(), rawSize(stream), maxRow, "the PDF picture's");
        BoundedSink sink(need, take);
        bool attempted = false, done = false;
        try {
            done = stream.pipeStreamData(&sink, &attempted, 0, qpdf_dl_specialized, true);
        } catch (const DataComplete&) {
        }
        return sink.complete() || (need == 0 && done);
    }

    Picture decode(int32_t page) {
        QPDFObjectHandle image = imageOf(page);
        QPDFObjectHandle dict = image.getDict();
        const int32_t width = side(dict, "/Width"), height = side(dict, "/Height");
        checkPictureSize(file_, uint64_t(width), uint64_t(height), maxPixels_);
        QPDFObjectHandle filter = dict.getKey("/Filter"), parms = dict.getKey("/DecodeParms");
        if (filter.isArray() && filter.getArrayNItems() == 1) filter = filter.getArrayItem(0);
        if (parms.isArray() && parms.getArrayNItems() == 1) parms = parms.getArrayItem(0);
        const std::string filterName = filter.isName() ? filter.getName() : "";
        QPDFObjectHandle decodeArray = dict.getKey("/Decode");
        const bool inverted =
            decodeArray.isArray() && decodeArray.getArrayNItems() >= 2 &&
            decodeArray.getArrayItem(0).isNumber() && decodeArray.getArrayItem(1).isNumber() &&
            decodeArray.getArrayItem(0).getNumericValue() > decodeArray.getArrayItem(1).getNumericValue();
        Picture picture;
        if (filterName == "/CCITTFaxDecode" || filterName == "/CCF") {
            const int64_t k =
                parms.isDictionary() && parms.getKey("/K").isInteger() ? parms.getKey("/K").getIntValue() : 0;
            if (k >= 0) badPicture(file_, "the PDF page is CCITT G3, which is not read; G4 is.");
            const bool blackIs1 = parms.isDictionary() && parms.getKey("/BlackIs1").isBool() &&
                                  parms.getKey("/BlackIs1").getBoolValue();
            std::shared_ptr<Buffer> raw = image.getRawStreamData();
            if (raw->getSize() == 0) badPicture(file_, "the PDF page's G4 data is damaged: it is empty.");
            // Every row is coded in one bit at least (a vertical step of 0).
            if (uint64_t(raw->getSize()) * 8 < uint64_t(height))
                badPicture(file_,
                           "the PDF page's G4 data is damaged: it holds fewer bits than the page has rows.");
            picture = decodeG4(file_, raw->getBuffer(), raw->getSize(), width, height, blackIs1 != inverted);
        } else if (filterName == "/DCTDecode" || filterName == "/DCT") {
            std::shared_ptr<Buffer> raw = image.getRawStreamData();
            if (raw->getSize() == 0) badPicture(file_, "the PDF page's JPEG data is damaged: it is empty.");
            picture = decodeJpeg(file_, raw->getBuffer(), raw->getSize(), maxPixels_);
        } else {
            picture = samples(image, width, height, inverted);
        }
        resolution(page, picture.width, picture.height, &picture.xDpi, &picture.yDpi);
        return picture;
    }

    // The palette of an indexed space, its entries in the base space's samples.
    std::vector<Rgb> palette(QPDFObjectHandle space) {
        QPDFObjectHandle base = space.getArrayItem(1), hival = space.getArrayItem(2),
                         lookup = space.getArrayItem(3);
        const int32_t step = deviceComponents(base);
        if (step == 0) badPicture(file_, "the PDF picture's palette is of a colour space that is not read.");
        if (!hival.isInteger() || hival.getIntValue() < 0 || hival.getIntValue() > 255)
            badPicture(file_, "the PDF picture's palette has no size of 1 to 256 entries.");
        const size_t entries = size_t(hival.getIntValue()) + 1;
        std::string table;
        if (lookup.isString()) {
            table = lookup.getStringValue();
        } else if (lookup.isStream()) {
            const uint64_t need = entries * size_t(step);
            if (!decodeStream(lookup, need, need, [&](const uint8_t* data, size_t size) {
                    table.append(reinterpret_cast<const char*>(data), size);
                }))
                badPicture(file_, "the PDF picture's palette cannot be decoded.");
        }
        std::vector<Rgb> colours;
        for (size_t i = 0; i < entries && (i + 1) * size_t(step) <= table.size(); ++i) {
            const auto v = [&](int c) { return uint8_t(table[i * size_t(step) + size_t(c)]); };
            if (step == 1) {
                colours.push_back(Rgb{v(0), v(0), v(0)});
            } else if (step == 3) {
                colours.push_back(Rgb{v(0), v(1), v(2)});
            } else {
                const auto ink = [&](int c) {
                    return uint8_t(((255u - v(c)) * (255u - v(3)) + 127u) / 255u);
                };
                colours.push_back(Rgb{ink(0), ink(1), ink(2)});
            }
        }
        if (colours.empty()) badPicture(file_, "the PDF picture's palette is empty.");
        return colours;
    }

    Picture samples(QPDFObjectHandle image, int32_t width, int32_t height, bool inverted) {
        QPDFObjectHandle dict = image.getDict();
        const int32_t bits = bitsOf(dict);
        const int32_t channels = components(dict);
        QPDFObjectHandle space = dict.getKey("/ColorSpace");
        const bool indexed = !isMask(dict) && isIndexed(space);
        if (indexed && bits > 8) badPicture(file_, "the PDF picture's palette indexes have 16 bits.");
        // channels is 1, 3 or 4 and bits at most 16: a row is under 2^38 bytes.
        const uint64_t stride = (uint64_t(width) * uint64_t(channels) * uint64_t(bits) + 7) / 8;
        bool ok = true;
        const uint64_t need = checkedMul(stride, uint64_t(height), &ok);
        if (!ok) badPicture(file_, "the PDF picture is too large.");
        Picture picture;
        picture.width = width;
        picture.height = height;
        picture.kind = indexed ? PixelKind::Indexed : channels == 1 ? PixelKind::Grey : PixelKind::Rgb;
        picture.sourceDepth = channels == 1 ? std::min(bits, 8) : 24;
        if (indexed) picture.palette = palette(space);
        const uint32_t top = (1u << bits) - 1u;
        // Rows are gathered as they are decoded and laid into the picture,
        // which grows a row at a time.
        std::vector<uint8_t> row;
        int32_t y = 0;
        const auto lay = [&]() {
            picture.growRows(y + 1);
            uint8_t* dst = picture.row(y);
            for (int32_t x = 0; x < width; ++x) {
                uint8_t values[4] = {};
                for (int32_t c = 0; c < channels; ++c) {
                    const size_t index = size_t(x) * size_t(channels) + size_t(c);
                    uint32_t v = 0;
                    if (bits == 16)
                        v = uint32_t(row[2 * index]) << 8 | row[2 * index + 1];
                    else if (bits == 8)
                        v = row[index];
                    else
                        v = (row[index * size_t(bits) / 8] >>
                             (8 - bits - int32_t(index * size_t(bits) % 8))) &
                            top;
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
            ++y;
            row.clear();
        };
        const auto take = [&](const uint8_t* data, size_t size) {
            while (size > 0) {
                const size_t n = size_t(std::min<uint64_t>(size, stride - row.size()));
                row.insert(row.end(), data, data + n);
                data += n;
                size -= n;
                if (row.size() == stride) lay();
            }
        };
        bool decoded = false;
        try {
            decoded = decodeStream(image, need, stride, take);
        } catch (const PictureError&) {
            throw;
        } catch (const std::bad_alloc&) {
            throw;
        } catch (const std::exception& error) {
            badPicture(file_, withReason("the PDF picture's data cannot be decoded", error.what(), file_));
        }
        if (!decoded || y != height) badPicture(file_, "the PDF picture's data ends early.");
        return picture;
    }

    std::filesystem::path file_;
    uint64_t maxPixels_;
    QPDF pdf_;
    std::vector<PdfPage> pages_;
};

}  // namespace

// The file is parsed here, so an unreadable one throws now and not at the first page. The PDF
// module hands this function out through its table.
std::unique_ptr<PageReader> openPdfReader(const std::filesystem::path& file, uint64_t maxPixels) {
    return std::make_unique<PdfReader>(file, maxPixels);
}

}  // namespace pcxhost::detail
