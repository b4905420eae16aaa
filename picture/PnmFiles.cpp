// PNM by hand: PBM, PGM and PPM in their plain (P1-P3) and binary (P4-P6)
// forms, and PAM (P7). Samples up to 65535 are scaled to 8 bits.
#include <cctype>
#include <cstring>
#include <string>

#include "ImageFilesInternal.h"
#include "PictureError.h"

namespace pcxhost::detail {
namespace {

class PnmReader {
   public:
    PnmReader(std::FILE* file, const std::filesystem::path& name) : file_(file), name_(name) {}

    [[noreturn]] void bad(const std::string& what) const {
        throw PictureError::badPicture(name_, "not a readable PNM file: " + what + ".");
    }

    int get() { return std::getc(file_); }

    // Skips whitespace and comments, then reads an unsigned decimal number.
    uint64_t number() {
        int c = get();
        for (;;) {
            if (c == '#') {
                while (c != '\n' && c != '\r' && c != EOF) c = get();
            } else if (std::isspace(c)) {
                c = get();
            } else {
                break;
            }
        }
        if (c == EOF) bad("it ends early");
        if (!std::isdigit(c)) bad("a number was expected");
        uint64_t value = 0;
        while (std::isdigit(c)) {
            value = value * 10 + uint64_t(c - '0');
            if (value > 0xFFFFFFFFull) bad("a number is too large");
            c = get();
        }
        if (c != EOF && !std::isspace(c) && c != '#') bad("a number is followed by garbage");
        if (c == '#') std::ungetc(c, file_);
        return value;
    }

    // The next 0 or 1 of a plain PBM, with or without whitespace between them.
    int bit() {
        int c = get();
        while (c != EOF && (std::isspace(c) || c == '#')) {
            if (c == '#')
                while (c != '\n' && c != '\r' && c != EOF) c = get();
            c = get();
        }
        if (c == '0' || c == '1') return c - '0';
        bad(c == EOF ? "it ends early" : "a 0 or 1 was expected");
    }

    void bytes(uint8_t* data, size_t count) {
        if (std::fread(data, 1, count, file_) != count) bad("its pixel data ends early");
    }

    std::string line() {
        std::string text;
        int c = get();
        while (c != '\n' && c != EOF) {
            text += char(c);
            c = get();
        }
        if (c == EOF && text.empty()) bad("its header ends early");
        return text;
    }

   private:
    std::FILE* file_;
    const std::filesystem::path& name_;
};

enum class Samples { Bits, Grey, GreyAlpha, Rgb, RgbAlpha };

}  // namespace

Picture readPnm(std::FILE* file, const std::filesystem::path& name, uint64_t maxPixels) {
    PnmReader in(file, name);
    if (in.get() != 'P') in.bad("no P1 to P7 signature");
    const int kind = in.get() - '0';
    if (kind < 1 || kind > 7) in.bad("no P1 to P7 signature");

    uint64_t width = 0, height = 0, maxval = 1;
    Samples samples = Samples::Bits;
    bool pamBits = false;  // PAM BLACKANDWHITE: 1 is white, unlike PBM
    if (kind == 7) {
        uint64_t depth = 0;
        std::string tuple;
        bool haveWidth = false, haveHeight = false, haveDepth = false, haveMaxval = false;
        in.line();
        for (;;) {
            std::string text = in.line();
            size_t start = text.find_first_not_of(" \t\r");
            if (start == std::string::npos || text[start] == '#') continue;
            text = text.substr(start);
            size_t space = text.find_first_of(" \t");
            std::string key = text.substr(0, space);
            std::string value =
                space == std::string::npos ? "" : text.substr(text.find_first_not_of(" \t", space));
            while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back()))) value.pop_back();
            if (key == "ENDHDR") break;
            auto numeric = [&]() -> uint64_t {
                if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos ||
                    value.size() > 10)
                    in.bad("the header's " + key + " is not a number");
                return std::stoull(value);
            };
            if (key == "WIDTH")
                width = numeric(), haveWidth = true;
            else if (key == "HEIGHT")
                height = numeric(), haveHeight = true;
            else if (key == "DEPTH")
                depth = numeric(), haveDepth = true;
            else if (key == "MAXVAL")
                maxval = numeric(), haveMaxval = true;
            else if (key == "TUPLTYPE")
                tuple = value;
            else
                in.bad("the header has an unknown line " + key);
        }
        if (!haveWidth || !haveHeight || !haveDepth || !haveMaxval)
            in.bad("the header lacks a size, depth or maxval");
        if (tuple.rfind("BLACKANDWHITE", 0) == 0) pamBits = true;
        switch (depth) {
            case 1: samples = Samples::Grey; break;
            case 2: samples = Samples::GreyAlpha; break;
            case 3: samples = Samples::Rgb; break;
            case 4: samples = Samples::RgbAlpha; break;
            default: in.bad("a depth of " + std::to_string(depth) + " samples is not a picture it can read");
        }
    } else {
        width = in.number();
        height = in.number();
        if (kind != 1 && kind != 4) maxval = in.number();
        samples = kind == 1 || kind == 4     ? Samples::Bits
                  : (kind == 2 || kind == 5) ? Samples::Grey
                                             : Samples::Rgb;
    }
    if (maxval == 0 || maxval > 65535) in.bad("its maxval is not between 1 and 65535");
    checkPictureSize(name, width, height, maxPixels);

    Picture picture;
    picture.width = int32_t(width);
    picture.height = int32_t(height);
    const bool grey = samples == Samples::Bits || samples == Samples::Grey || samples == Samples::GreyAlpha;
    picture.kind = grey ? PixelKind::Grey : PixelKind::Rgb;
    if (samples == Samples::Bits || (pamBits && maxval == 1)) {
        picture.sourceDepth = 1;
    } else if (grey) {
        int bits = 1;
        while ((uint64_t(1) << bits) - 1 < maxval) ++bits;
        picture.sourceDepth = bits;
    } else {
        picture.sourceDepth = 24;
    }
    picture.allocate();

    const size_t channels = samples == Samples::Bits        ? 1
                            : samples == Samples::Grey      ? 1
                            : samples == Samples::GreyAlpha ? 2
                            : samples == Samples::Rgb       ? 3
                                                            : 4;
    const bool plain = kind >= 1 && kind <= 3;
    const size_t sampleBytes = maxval > 255 ? 2 : 1;
    std::vector<uint8_t> raw;
    std::vector<uint32_t> values(size_t(width) * channels);
    for (uint64_t y = 0; y < height; ++y) {
        uint8_t* dst = picture.row(int32_t(y));
        if (samples == Samples::Bits) {
            // PBM: 1 is black.
            if (kind == 1) {
                for (uint64_t x = 0; x < width; ++x) dst[x] = in.bit() ? 0 : 255;
            } else {
                raw.resize((size_t(width) + 7) / 8);
                in.bytes(raw.data(), raw.size());
                // Eight pixels a byte: 0 for a set bit (black), 255 for a clear one.
                uint64_t x = 0;
                for (; x + 8 <= width; x += 8) {
                    const unsigned bits = raw[x / 8];
                    for (unsigned k = 0; k < 8; ++k) dst[x + k] = (bits >> (7 - k)) & 1 ? 0 : 255;
                }
                for (; x < width; ++x) dst[x] = (raw[x / 8] >> (7 - x % 8)) & 1 ? 0 : 255;
            }
            continue;
        }
        if (!plain && sampleBytes == 1 && maxval == 255 &&
            (samples == Samples::Rgb || samples == Samples::Grey)) {
            // Bytes of 0..255 without opacity are the picture's own bytes.
            in.bytes(dst, size_t(width) * channels);
            continue;
        }
        if (plain) {
            for (uint32_t& v : values) v = uint32_t(in.number());
        } else {
            raw.resize(values.size() * sampleBytes);
            in.bytes(raw.data(), raw.size());
            for (size_t i = 0; i < values.size(); ++i)
                values[i] = sampleBytes == 2 ? uint32_t(raw[2 * i]) << 8 | raw[2 * i + 1] : raw[i];
        }
        for (uint64_t x = 0; x < width; ++x) {
            const uint32_t* v = values.data() + x * channels;
            switch (samples) {
                case Samples::Grey: dst[x] = scaleSample(v[0], uint32_t(maxval)); break;
                case Samples::GreyAlpha:
                    dst[x] =
                        overWhite(scaleSample(v[0], uint32_t(maxval)), scaleSample(v[1], uint32_t(maxval)));
                    break;
                case Samples::Rgb:
                case Samples::RgbAlpha: {
                    uint8_t a = samples == Samples::RgbAlpha ? scaleSample(v[3], uint32_t(maxval)) : 255;
                    for (size_t k = 0; k < 3; ++k)
                        dst[3 * x + k] = overWhite(scaleSample(v[k], uint32_t(maxval)), a);
                    break;
                }
                case Samples::Bits: break;
            }
        }
    }
    return picture;
}

namespace {

class PnmWriter : public ImageRowWriter {
   public:
    PnmWriter(std::FILE* file, std::filesystem::path name, FileFormat format, const OutputShape& shape)
        : file_(file), name_(std::move(name)), format_(format), shape_(shape) {
        std::string header;
        const std::string size = std::to_string(shape.width) + " " + std::to_string(shape.height);
        switch (format) {
            case FileFormat::Pbm: header = "P4\n" + size + "\n"; break;
            case FileFormat::Pgm: header = "P5\n" + size + "\n255\n"; break;
            case FileFormat::Ppm: header = "P6\n" + size + "\n255\n"; break;
            case FileFormat::Pam: {
                const bool rgb = shape.kind == OutputKind::Rgb;
                header = "P7\nWIDTH " + std::to_string(shape.width) + "\nHEIGHT " +
                         std::to_string(shape.height) + "\nDEPTH " + (rgb ? "3" : "1") +
                         "\nMAXVAL 255\nTUPLTYPE " + (rgb ? "RGB" : "GRAYSCALE") + "\nENDHDR\n";
                break;
            }
            default: throw PictureError::badRequest(name_, "no PNM kind was chosen.");
        }
        block_.reserve(BLOCK);
        put(header.data(), header.size());
        bits_.resize((size_t(shape.width) + 7) / 8);
    }

    void writeRow(const uint8_t* row) override {
        if (format_ == FileFormat::Pbm) {
            std::fill(bits_.begin(), bits_.end(), uint8_t(0));
            for (int32_t x = 0; x < shape_.width; ++x)
                if (row[x] < 128) bits_[size_t(x) / 8] |= uint8_t(0x80 >> (x % 8));
            put(bits_.data(), bits_.size());
            return;
        }
        put(row, size_t(shape_.width) * (shape_.kind == OutputKind::Rgb ? 3 : 1));
    }

    bool writeBlackBits(const uint8_t* bits) override {
        if (format_ != FileFormat::Pbm) return false;
        std::copy(bits, bits + bits_.size(), bits_.begin());
        if (shape_.width % 8 != 0) bits_.back() &= uint8_t(0xFF << (8 - shape_.width % 8));
        put(bits_.data(), bits_.size());
        return true;
    }

    void finish() override {
        flushBlock();
        if (std::fflush(file_) != 0) fail();
    }

   private:
    // Rows are gathered into blocks of about a megabyte, each handed to the
    // file with one write.
    static constexpr size_t BLOCK = size_t(1) << 20;
    void put(const void* data, size_t size) {
        const uint8_t* bytes = static_cast<const uint8_t*>(data);
        if (block_.size() + size > BLOCK) flushBlock();
        if (size >= BLOCK) {
            if (std::fwrite(bytes, 1, size, file_) != size) fail();
            return;
        }
        block_.insert(block_.end(), bytes, bytes + size);
    }
    void flushBlock() {
        if (!block_.empty() && std::fwrite(block_.data(), 1, block_.size(), file_) != block_.size()) fail();
        block_.clear();
    }
    [[noreturn]] void fail() {
        throw PictureError::fileFailed(name_, "cannot write the file: " + systemError() + ".");
    }

    std::FILE* file_;
    std::filesystem::path name_;
    FileFormat format_;
    OutputShape shape_;
    std::vector<uint8_t> bits_;
    std::vector<uint8_t> block_;
};

}  // namespace

std::unique_ptr<ImageRowWriter> openPnmWriter(std::FILE* file, const std::filesystem::path& name,
                                              FileFormat format, const OutputShape& shape) {
    return std::make_unique<PnmWriter>(file, name, format, shape);
}

}  // namespace pcxhost::detail
