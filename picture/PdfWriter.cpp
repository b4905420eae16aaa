// PDF files of picture pages, written here as the pages come: the header,
// then for every page its image, the few bytes that draw it and the page
// itself, and at the end the page tree, the catalogue and the cross-reference
// table. qpdf's writer (which still reads PDF files, in the PDF module) held
// every page until the end, and loading it cost more than a whole fax
// conversion; a PDF of one picture a page is a small fixed structure. Only
// what this writer emits is written here, no PDF in general.
//
// Pages: black and white as CCITT G4 (coded by libtiff in tasks of the
// executor, beside the caller, or a TIFF page's own G4 data), JPEG pages as their own bytes
// (DCT), palette, grey and colour pages Flate; each page the size the picture
// prints at, the picture filling it.
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <utility>

#include "Executor.h"
#include "FileOpen.h"
#include "ImageFilesInternal.h"
#include "OutputSpace.h"
#include "PageFilesInternal.h"

namespace pcxhost::detail {

double pagePoints(int32_t pixels, int32_t dpi) { return pixels * 72.0 / (dpi > 0 ? dpi : 72); }

int32_t dpiOfPage(int32_t pixels, double points) {
    return points > 0 ? int32_t(std::lround(pixels * 72.0 / points)) : 0;
}

namespace {

// Object 1 is the catalogue, object 2 the page tree, written last when its
// pages are known; every page's objects follow one another from 3.
constexpr uint32_t CATALOG = 1, PAGES = 2;

// Two FNV-1a hashes of what the file is made of: its identifier.
struct Identity {
    uint64_t a = 0xcbf29ce484222325u, b = 0x84222325cbf29ce4u;
    void add(const uint8_t* data, size_t size) {
        for (size_t i = 0; i < size; ++i) {
            a = (a ^ data[i]) * 0x100000001b3u;
            b = (b ^ data[i]) * 0x100000001b3u + 1;
        }
    }
    std::string hex() const {
        char text[40];
        std::snprintf(text, sizeof text, "%016llx%016llx", static_cast<unsigned long long>(a),
                      static_cast<unsigned long long>(b));
        return text;
    }
};

std::string number(double points) {
    char text[32];
    std::snprintf(text, sizeof text, "%.4f", points);
    return text;
}

// The file's bytes on their way out, gathered in a buffer of half a megabyte
// that is written once full, the space of those bytes reserved just before.
// A piece that does not fit is written from where it lies, with what was
// gathered before it, in one writev. One small buffer used over and over
// costs less than the fresh pages that holding whole pages' data would take.
class PdfOutput {
   public:
    explicit PdfOutput(const std::filesystem::path& name) : name_(name), fd_(create(name)), space_(fd_) {}
    ~PdfOutput() {
        if (fd_ >= 0) ::close(fd_);
    }
    PdfOutput(const PdfOutput&) = delete;
    PdfOutput& operator=(const PdfOutput&) = delete;

    // Bytes from the start of the file, written or still gathered.
    uint64_t at() const { return written_ + used_; }

    void put(const void* data, size_t size) {
        if (size == 0) return;
        // Left uninitialised: its pages are taken as they are filled.
        if (buffer_ == nullptr) buffer_.reset(new uint8_t[BLOCK]);
        if (size > BLOCK - used_) {
            write(data, size);
            return;
        }
        std::memcpy(buffer_.get() + used_, data, size);
        used_ += size;
    }

    // Writes what is gathered and closes the file.
    void finish() {
        write(nullptr, 0);
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0 && errno != EINTR) fail();
    }

   private:
    static constexpr size_t BLOCK = size_t(512) << 10;

    // The buffer's bytes, then size bytes of data.
    void write(const void* data, size_t size) {
        if (used_ + size == 0) return;
        if (const int full = space_.grow(written_ + used_ + size)) {
            errno = full;
            fail();
        }
        iovec parts[2] = {{buffer_.get(), used_}, {const_cast<void*>(data), size}};
        for (size_t first = used_ == 0 ? 1 : 0; first < 2;) {
            const ssize_t n = ::writev(fd_, parts + first, int(2 - first));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                if (n == 0) errno = EIO;
                fail();
            }
            // A short write goes on from the first byte it left.
            for (size_t done = size_t(n); done > 0;) {
                iovec& part = parts[first];
                const size_t step = std::min(done, part.iov_len);
                part.iov_base = static_cast<uint8_t*>(part.iov_base) + step;
                part.iov_len -= step;
                done -= step;
                if (part.iov_len == 0) ++first;
            }
            while (first < 2 && parts[first].iov_len == 0) ++first;
        }
        written_ += used_ + size;
        used_ = 0;
    }

    static int create(const std::filesystem::path& name) {
        const int fd = openDescriptor(name, O_WRONLY | O_CREAT | O_TRUNC, 0666);
        if (fd < 0) cannotWrite(name, "cannot create the file: " + systemError() + ".");
        return fd;
    }

    [[noreturn]] void fail() { cannotWrite(name_, "cannot write the file: " + systemError() + "."); }

    std::filesystem::path name_;
    int fd_;
    OutputSpace space_;
    uint64_t written_ = 0;  // bytes in the file
    std::unique_ptr<uint8_t[]> buffer_;
    size_t used_ = 0;  // bytes of the buffer gathered since
};

class PdfWriter : public PageWriter {
   public:
    explicit PdfWriter(std::filesystem::path file) : name_(std::move(file)), out_(name_) {
        // The comment of bytes above 127 tells transfer programs the file is binary.
        text("%PDF-1.3\n%\xbf\xf7\xa2\xfe\n");
        begin(CATALOG);
        text("<< /Type /Catalog /Pages 2 0 R >>\nendobj\n");
    }
    PdfWriter(const PdfWriter&) = delete;
    PdfWriter& operator=(const PdfWriter&) = delete;

    bool multiPage() const override { return true; }

    void add(const Picture& page) override {
        if (isBlackAndWhite(page)) {
            if (coding_.threads() <= 1) {
                // No thread beside the caller's: coded here, from the page itself.
                writePending();
                writeG4(codedG4(page));
                return;
            }
            // Coded in a task while the caller makes the next pages; written
            // in turn, a few pages (and 64 MiB of them) held at most. The copy
            // goes when its page is written, on this thread, as the next
            // copy comes: its memory is used again rather than given back.
            while (!pending_.empty() &&
                   (pending_.size() >= inFlight_ || pendingBytes_ + page.pixels.size() > (size_t(64) << 20)))
                writeFirstPending();
            pendingBytes_ += page.pixels.size();
            auto copy = std::make_shared<const Picture>(page);
            auto g4 = std::make_shared<G4Page>();
            TaskGroup::Task task = coding_.run([copy, g4] { *g4 = codedG4(*copy); });
            pending_.push_back({std::move(copy), std::move(g4), std::move(task)});
            return;
        }
        writePending();
        // Palettes of grey, and those beyond 256 colours, go as grey or colour samples.
        Picture resolved;
        const bool resolve =
            page.kind == PixelKind::Indexed && (page.palette.size() > 256 || isGreyPicture(page));
        if (resolve) resolved = greyOrRgb(page);
        const Picture& p = resolve ? resolved : page;
        int32_t bits = 8;
        std::string space;
        if (p.kind == PixelKind::Indexed) {
            bits = p.palette.size() <= 2 ? 1 : p.palette.size() <= 4 ? 2 : p.palette.size() <= 16 ? 4 : 8;
            space = "[ /Indexed /DeviceRGB " + std::to_string(p.palette.size() - 1) + " <";
            static constexpr char digits[] = "0123456789abcdef";
            for (const Rgb& c : p.palette)
                for (uint8_t v : {c.r, c.g, c.b}) space += {digits[v >> 4], digits[v & 15]};
            space += "> ]";
        } else {
            space = p.kind == PixelKind::Grey ? "/DeviceGray" : "/DeviceRGB";
        }
        const uint32_t image = next_, length = next_ + 1;
        next_ += 2;
        begin(image);
        text(imageHead(p.width, p.height, space, bits) + " /Filter /FlateDecode /Length " +
             std::to_string(length) + " 0 R >>\nstream\n");
        const uint64_t start = out_.at();
        deflateRows(p, bits);
        const uint64_t size = out_.at() - start;
        text("\nendstream\nendobj\n");
        begin(length);
        text(std::to_string(size) + "\nendobj\n");
        addPage(image, p.width, p.height, p.xDpi, p.yDpi);
    }

    bool addJpeg(const std::vector<uint8_t>& jpeg, const Picture& facts) override {
        // No data is no JPEG page: the caller adds the decoded picture instead.
        if (jpeg.empty() || facts.width <= 0 || facts.height <= 0) return false;
        if (facts.kind != PixelKind::Grey && facts.kind != PixelKind::Rgb) return false;
        writePending();
        const uint32_t image = next_++;
        begin(image);
        text(imageHead(facts.width, facts.height,
                       facts.kind == PixelKind::Grey ? "/DeviceGray" : "/DeviceRGB", 8) +
             " /Filter /DCTDecode /Length " + std::to_string(jpeg.size()) + " >>\nstream\n");
        identifyStream(jpeg.data(), jpeg.size());
        out_.put(jpeg.data(), jpeg.size());
        text("\nendstream\nendobj\n");
        addPage(image, facts.width, facts.height, facts.xDpi, facts.yDpi);
        return true;
    }

    bool addG4(G4Page g4) override {
        // Empty data is a page not held as G4 (and a PDF reader would take it as damaged).
        if (g4.data.empty() || g4.width <= 0 || g4.height <= 0) return false;
        writePending();
        writeG4(std::move(g4));
        return true;
    }

    void finish() override {
        writePending();
        if (pages_.empty()) cannotHold(name_, "there was no page to write.");
        begin(PAGES);
        std::string kids = "<< /Type /Pages /Count " + std::to_string(pages_.size()) + " /Kids [";
        for (size_t i = 0; i < pages_.size(); ++i) {
            kids += i % 10 == 0 ? '\n' : ' ';
            kids += std::to_string(pages_[i]);
            kids += " 0 R";
        }
        text(kids + " ] >>\nendobj\n");
        const uint64_t xref = out_.at();
        std::string table = "xref\n0 " + std::to_string(next_) + "\n0000000000 65535 f \n";
        char entry[24];
        for (uint32_t object = 1; object < next_; ++object) {
            std::snprintf(entry, sizeof entry, "%010llu 00000 n \n",
                          static_cast<unsigned long long>(offsets_[object]));
            table += entry;
        }
        text(table);
        const std::string id = identity_.hex();
        text("trailer << /Size " + std::to_string(next_) + " /Root 1 0 R /ID [<" + id + "><" + id +
             ">] >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n");
        out_.finish();
    }

   private:
    void writeFirstPending() {
        Pending& first = pending_.front();
        first.task.wait();
        std::shared_ptr<G4Page> g4 = std::move(first.g4);
        pendingBytes_ -= first.page->pixels.size();
        pending_.pop_front();
        writeG4(std::move(*g4));
    }

    static G4Page codedG4(const Picture& page) {
        G4Page g4;
        g4.data = encodeG4(page);
        g4.width = page.width;
        g4.height = page.height;
        g4.xDpi = page.xDpi;
        g4.yDpi = page.yDpi;
        return g4;
    }
    void writePending() {
        while (!pending_.empty()) writeFirstPending();
    }

    void writeG4(G4Page g4) {
        const uint32_t image = next_++;
        begin(image);
        text(imageHead(g4.width, g4.height, "/DeviceGray", 1) +
             " /Filter /CCITTFaxDecode /DecodeParms << /K -1 /Columns " + std::to_string(g4.width) +
             " /Rows " + std::to_string(g4.height) + (g4.blackIs1 ? " /BlackIs1 true" : "") + " >> /Length " +
             std::to_string(g4.data.size()) + " >>\nstream\n");
        identifyStream(g4.data.data(), g4.data.size());
        out_.put(g4.data.data(), g4.data.size());
        text("\nendstream\nendobj\n");
        addPage(image, g4.width, g4.height, g4.xDpi, g4.yDpi);
    }

    static std::string imageHead(int32_t width, int32_t height, const std::string& space, int32_t bits) {
        return "<< /Type /XObject /Subtype /Image /Width " + std::to_string(width) + " /Height " +
               std::to_string(height) + " /ColorSpace " + space + " /BitsPerComponent " +
               std::to_string(bits);
    }

    // The page's contents and the page, drawing the image object at the size
    // the picture prints at.
    void addPage(uint32_t image, int32_t width, int32_t height, int32_t xDpi, int32_t yDpi) {
        const std::string w = number(pagePoints(width, xDpi)), h = number(pagePoints(height, yDpi));
        const std::string draw = "q " + w + " 0 0 " + h + " 0 0 cm /Im0 Do Q\n";
        const uint32_t contents = next_++, page = next_++;
        begin(contents);
        text("<< /Length " + std::to_string(draw.size()) + " >>\nstream\n" + draw + "endstream\nendobj\n");
        begin(page);
        text("<< /Type /Page /Parent 2 0 R /MediaBox [ 0 0 " + w + " " + h +
             " ] /Resources << /XObject << /Im0 " + std::to_string(image) + " 0 R >> >> /Contents " +
             std::to_string(contents) + " 0 R >>\nendobj\n");
        pages_.push_back(page);
    }

    void begin(uint32_t object) {
        if (offsets_.size() <= object) offsets_.resize(object + 1);
        offsets_[object] = out_.at();
        text(std::to_string(object) + " 0 obj\n");
    }

    // Bytes that make the file's structure, which its identifier is hashed from.
    void text(const std::string& bytes) {
        identity_.add(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        out_.put(bytes.data(), bytes.size());
    }

    // Of a picture's coded bytes only their ends go into the identifier.
    void identifyStream(const uint8_t* bytes, size_t size) {
        const size_t end = std::min<size_t>(size, 256);
        identity_.add(bytes, end);
        identity_.add(bytes + size - end, end);
    }

    // The picture's rows at bits per sample, through zlib into the file.
    void deflateRows(const Picture& p, int32_t bits) {
        z_stream z{};
        if (deflateInit(&z, Z_DEFAULT_COMPRESSION) != Z_OK) cannotWrite(name_, "zlib could not start.");
        const size_t stride = (size_t(p.width) * size_t(p.bytesPerPixel()) * size_t(bits) + 7) / 8;
        std::vector<uint8_t> row(stride), out(1 << 16);
        bool failed = false;
        auto pump = [&](const uint8_t* data, size_t size, int flush) {
            z.next_in = const_cast<uint8_t*>(data);
            z.avail_in = uInt(size);
            int status = Z_OK;
            do {
                z.next_out = out.data();
                z.avail_out = uInt(out.size());
                status = deflate(&z, flush);
                if (status == Z_STREAM_ERROR) {
                    failed = true;
                    return;
                }
                const size_t made = out.size() - z.avail_out;
                if (made != 0) {
                    identity_.add(out.data(), std::min<size_t>(made, 64));
                    out_.put(out.data(), made);
                }
            } while (z.avail_out == 0 || (flush == Z_FINISH && status != Z_STREAM_END));
        };
        struct End {
            z_stream* z;
            ~End() { deflateEnd(z); }
        } end{&z};
        for (int32_t y = 0; y < p.height && !failed; ++y) {
            if (bits == 8) {
                pump(p.row(y), stride, Z_NO_FLUSH);
            } else {
                packIndices(p.row(y), p.width, bits, row.data());
                pump(row.data(), stride, Z_NO_FLUSH);
            }
        }
        if (!failed) pump(nullptr, 0, Z_FINISH);
        if (failed) cannotWrite(name_, "zlib could not compress the page.");
    }

    std::filesystem::path name_;
    PdfOutput out_;
    uint32_t next_ = PAGES + 1;      // the next object's number
    std::vector<uint64_t> offsets_;  // where every object starts, by number
    std::vector<uint32_t> pages_;    // the page objects, in order
    Identity identity_;
    // Bilevel pages being coded, in order.
    struct Pending {
        std::shared_ptr<const Picture> page;  // a copy
        std::shared_ptr<G4Page> g4;
        TaskGroup::Task task;
    };
    std::deque<Pending> pending_;
    size_t pendingBytes_ = 0;
    TaskGroup coding_;  // the pages being coded, ended or dropped when the writer goes
    size_t inFlight_ = size_t(std::clamp(coding_.threads(), 1, 8));
};

}  // namespace

std::unique_ptr<PageWriter> openPdfWriter(const std::filesystem::path& file) {
    return std::make_unique<PdfWriter>(file);
}

}  // namespace pcxhost::detail
