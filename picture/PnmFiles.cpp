// PNM by hand: PBM, PGM and PPM in their plain (P1-P3) and binary (P4-P6)
// forms, and PAM (P7). Samples up to 65535 are scaled to 8 bits.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "Executor.h"
#include "ImageFilesInternal.h"
#include "OutputSpace.h"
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

    // Skips whitespace and comments, then reads an unsigned decimal number
    // of at most 32 bits.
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
        char digits[24];
        size_t n = 0;
        while (std::isdigit(c)) {
            if (n == sizeof digits) bad("a number is too large");
            digits[n++] = char(c);
            c = get();
        }
        if (c != EOF && !std::isspace(c) && c != '#') bad("a number is followed by garbage");
        if (c == '#') std::ungetc(c, file_);
        const std::optional<uint64_t> value = parseDecimal(std::string_view(digits, n), 0xFFFFFFFFull);
        if (!value) bad("a number is too large");
        return *value;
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

    // A line of a PAM header, without its end; a comment line may run to
    // any length (only its start is kept), other lines are short.
    std::string line() {
        std::string text;
        int c = get();
        while (c != '\n' && c != EOF) {
            if (text.size() < MAX_LINE) text += char(c);
            c = get();
        }
        if (c == EOF && text.empty()) bad("its header ends early");
        const size_t start = text.find_first_not_of(" \t\r");
        if (text.size() >= MAX_LINE && (start == std::string::npos || text[start] != '#'))
            bad("a header line is too long");
        return text;
    }

   private:
    static constexpr size_t MAX_LINE = 4096;
    std::FILE* file_;
    const std::filesystem::path& name_;
};

enum class Samples { Bits, Grey, GreyAlpha, Rgb, RgbAlpha };

// A header word for a message: its first characters, control bytes and
// bytes beyond ASCII as '?'.
std::string printable(std::string_view word) {
    std::string out;
    for (char c : word.substr(0, 32)) out += c >= ' ' && c <= '~' ? c : '?';
    if (word.size() > 32) out += "...";
    return out;
}

// Reads rows of a file's raw pixel data ahead, in blocks of whole rows of
// about 256 KiB, so that the reading overlaps the work on the rows before: a
// task of the executor reads into the blocks the rows are done with, in
// order, and ends when none is free; the next row wanted starts another. No
// task waits for anything, and with every thread busy the blocks are read
// here when their rows are wanted. A few blocks are kept: memory stays the
// same whatever the picture's height.
class BlockReader {
   public:
    BlockReader(std::FILE* file, size_t rowBytes, uint64_t rows)
        : file_(file),
          rowBytes_(rowBytes),
          rowsPerBlock_(std::max<size_t>(1, BLOCK / rowBytes)),
          rowsLeft_(rows) {
        for (auto& b : blocks_) b.resize(rowsPerBlock_ * rowBytes_);
    }
    ~BlockReader() {
        std::lock_guard<std::mutex> guard(lock_);
        stopping_ = true;  // the read under way ends after its block
    }
    BlockReader(const BlockReader&) = delete;
    BlockReader& operator=(const BlockReader&) = delete;

    // The next row's bytes, valid until the next call; null when the file
    // ends before it.
    const uint8_t* next() {
        if (used_ == have_) {
            std::unique_lock<std::mutex> guard(lock_);
            if (have_ != 0) {
                ++consumed_;  // the block handed out before is free again
                have_ = used_ = 0;
            }
            if (!reading_ && !ended_ && produced_ < consumed_ + COUNT) {
                reading_ = true;
                taken_ = false;
                guard.unlock();
                read_ = reads_.run([this] { readAhead(); });
                guard.lock();
            }
            while (produced_ == consumed_ && !ended_) {
                if (reading_ && !taken_) {
                    // No thread has taken the read: here, then.
                    guard.unlock();
                    read_.wait();
                    guard.lock();
                } else {
                    changed_.wait(guard);
                }
            }
            if (produced_ == consumed_) return nullptr;
            const size_t size = sizes_[consumed_ % COUNT];
            if (size == 0) return nullptr;
            have_ = size;
        }
        const uint8_t* row = blocks_[consumed_ % COUNT].data() + used_;
        used_ += rowBytes_;
        return row;
    }

   private:
    static constexpr size_t BLOCK = size_t(1) << 18;
    static constexpr size_t COUNT = 3;

    // The task: blocks read into those free, one after another.
    void readAhead() {
        std::unique_lock<std::mutex> guard(lock_);
        taken_ = true;
        // The block the reader holds stays untouched.
        while (!stopping_ && !ended_ && produced_ < consumed_ + COUNT) {
            const uint64_t rows = std::min<uint64_t>(rowsPerBlock_, rowsLeft_);
            uint8_t* into = blocks_[produced_ % COUNT].data();
            guard.unlock();
            const size_t want = size_t(rows) * rowBytes_;
            const size_t got = want == 0 ? 0 : std::fread(into, 1, want, file_);
            guard.lock();
            // Only whole rows count; a short block is the last.
            sizes_[produced_ % COUNT] = got / rowBytes_ * rowBytes_;
            rowsLeft_ -= rows;
            ++produced_;
            if (got < want || rowsLeft_ == 0) ended_ = true;
            changed_.notify_all();
        }
        reading_ = false;
        changed_.notify_all();
    }

    std::FILE* file_;
    const size_t rowBytes_;
    const size_t rowsPerBlock_;
    uint64_t rowsLeft_;  // rows not yet read
    std::vector<uint8_t> blocks_[COUNT];
    size_t sizes_[COUNT] = {};  // the bytes of whole rows in each block
    std::mutex lock_;
    std::condition_variable changed_;
    uint64_t produced_ = 0, consumed_ = 0;  // blocks read, and blocks handed out and given back
    bool ended_ = false, stopping_ = false;
    bool reading_ = false, taken_ = false;  // a read task handed in, and begun
    // The reader's place in its block (reader's thread only).
    size_t have_ = 0, used_ = 0;
    TaskGroup::Task read_;
    TaskGroup reads_;  // last: a read under way ends before the blocks go
};

}  // namespace

namespace {

// A PNM picture read a row at a time from its file.
class PnmRows : public PictureRows {
   public:
    PnmRows(std::FILE* file, bool owned, const std::filesystem::path& name, uint64_t maxPixels)
        : file_(file), owned_(owned), name_(name), in_(file, name_) {
        if (in_.get() != 'P') in_.bad("no P1 to P7 signature");
        kind_ = in_.get() - '0';
        if (kind_ < 1 || kind_ > 7) in_.bad("no P1 to P7 signature");

        if (kind_ == 7) {
            uint64_t depth = 0;
            std::string tuple;
            bool haveWidth = false, haveHeight = false, haveDepth = false, haveMaxval = false;
            in_.line();
            for (;;) {
                const std::string text = in_.line();
                const std::string_view line(text);
                const size_t start = line.find_first_not_of(" \t\r");
                if (start == std::string_view::npos || line[start] == '#') continue;
                const size_t space = line.find_first_of(" \t\r", start);
                const std::string_view key =
                    line.substr(start, space == std::string_view::npos ? line.npos : space - start);
                std::string_view value;
                if (space != std::string_view::npos) {
                    const size_t from = line.find_first_not_of(" \t\r", space);
                    const size_t to = line.find_last_not_of(" \t\r");
                    if (from != std::string_view::npos) value = line.substr(from, to + 1 - from);
                }
                if (key == "ENDHDR") break;
                auto numeric = [&]() -> uint64_t {
                    const std::string name(key);
                    if (value.empty() || value.find_first_not_of("0123456789") != std::string_view::npos)
                        in_.bad("the header's " + name + " is not a number");
                    const std::optional<uint64_t> number = parseDecimal(value, 0xFFFFFFFFull);
                    if (!number) in_.bad("the header's " + name + " is too large");
                    return *number;
                };
                if (key == "WIDTH")
                    width_ = numeric(), haveWidth = true;
                else if (key == "HEIGHT")
                    height_ = numeric(), haveHeight = true;
                else if (key == "DEPTH")
                    depth = numeric(), haveDepth = true;
                else if (key == "MAXVAL")
                    maxval_ = numeric(), haveMaxval = true;
                else if (key == "TUPLTYPE")
                    tuple = value;
                else
                    in_.bad("the header has an unknown line " + printable(key));
            }
            if (!haveWidth || !haveHeight || !haveDepth || !haveMaxval)
                in_.bad("the header lacks a size, depth or maxval");
            if (tuple.rfind("BLACKANDWHITE", 0) == 0) pamBits_ = true;
            switch (depth) {
                case 1: samples_ = Samples::Grey; break;
                case 2: samples_ = Samples::GreyAlpha; break;
                case 3: samples_ = Samples::Rgb; break;
                case 4: samples_ = Samples::RgbAlpha; break;
                default:
                    in_.bad("a depth of " + std::to_string(depth) + " samples is not a picture it can read");
            }
        } else {
            width_ = in_.number();
            height_ = in_.number();
            if (kind_ != 1 && kind_ != 4) maxval_ = in_.number();
            samples_ = kind_ == 1 || kind_ == 4     ? Samples::Bits
                       : (kind_ == 2 || kind_ == 5) ? Samples::Grey
                                                    : Samples::Rgb;
        }
        if (maxval_ == 0 || maxval_ > 65535) in_.bad("its maxval is not between 1 and 65535");
        checkPictureSize(name, width_, height_, maxPixels);

        shape_.width = int32_t(width_);
        shape_.height = int32_t(height_);
        const bool grey =
            samples_ == Samples::Bits || samples_ == Samples::Grey || samples_ == Samples::GreyAlpha;
        shape_.kind = grey ? PixelKind::Grey : PixelKind::Rgb;
        if (samples_ == Samples::Bits || (pamBits_ && maxval_ == 1)) {
            shape_.sourceDepth = 1;
        } else if (grey) {
            int bits = 1;
            while ((uint64_t(1) << bits) - 1 < maxval_) ++bits;
            shape_.sourceDepth = bits;
        } else {
            shape_.sourceDepth = 24;
        }
        const bool plain = kind_ >= 1 && kind_ <= 3;
        plain_ = plain;
        channels_ = samples_ == Samples::Bits        ? 1
                    : samples_ == Samples::Grey      ? 1
                    : samples_ == Samples::GreyAlpha ? 2
                    : samples_ == Samples::Rgb       ? 3
                                                     : 4;
        const uint64_t samplesPerRow = width_ * channels_;  // below 2^34
        rowData_ = kind_ == 4 ? (width_ + 7) / 8
                   : plain_   ? samplesPerRow
                              : samplesPerRow * (maxval_ > 255 ? 2 : 1);
        dataLeft_ = bytesLeft(file_);
        seekable_ = std::fgetpos(file_, &start_) == 0;
        // Rows stored as the bytes they are read into (or PBM bits) are read
        // ahead when there are more than a few blocks of them.
        const bool bitsRows = samples_ == Samples::Bits && kind_ == 4;
        const bool byteRows =
            !plain_ && maxval_ == 255 && (samples_ == Samples::Rgb || samples_ == Samples::Grey);
        rawRowBytes_ = bitsRows ? (size_t(width_) + 7) / 8 : size_t(width_) * channels_;
        aheadable_ = (bitsRows || byteRows) && uint64_t(rawRowBytes_) * height_ > READ_AHEAD_FROM;
    }
    ~PnmRows() override {
        ahead_.reset();  // the read under way ends before the file closes
        if (owned_) std::fclose(file_);
    }

    const Picture& shape() const override { return shape_; }

    // The pixel data of the first rows must be in the file before memory is
    // taken for them: binary rows at their size, plain ones at a byte a
    // sample at least.
    void checkData(uint64_t rows) const {
        const std::optional<uint64_t> data = multiplied(rowData_, rows);
        if (dataLeft_ && (!data || *data > *dataLeft_)) in_.bad("its pixel data ends early");
    }

    const uint8_t* row(int32_t y) override {
        if (row_.empty()) {
            checkData(1);
            row_.resize(shape_.rowBytes());
        }
        moveTo(y);
        if (ahead()) {
            const uint8_t* raw = aheadRow();
            if (samples_ != Samples::Bits) return raw;
            expandBits(raw, width_, row_.data());
            return row_.data();
        }
        read(row_.data());
        return row_.data();
    }

    bool onlyBlackAndWhite() const override { return samples_ == Samples::Bits; }

    const uint8_t* blackBits(int32_t y) override {
        if (samples_ != Samples::Bits || kind_ != 4) return nullptr;
        checkData(1);
        moveTo(y);
        if (ahead()) return aheadRow();
        ++next_;
        raw_.resize((size_t(width_) + 7) / 8);
        in_.bytes(raw_.data(), raw_.size());
        return raw_.data();
    }

    // Reads on to row y, back from the first row when it lies behind.
    void moveTo(int32_t y) {
        if (y < next_) {
            ahead_.reset();
            if (!seekable_ || std::fsetpos(file_, &start_) != 0) in_.bad("it cannot be read a second time");
            next_ = 0;
        }
        while (next_ < y) {
            if (ahead())
                aheadRow();
            else
                read(row_.data());
        }
    }

    // Whether rows come from the reads ahead; starts them at the next row.
    // The first megabyte of rows is read here, so that a look at the first
    // rows only (the colours of a photograph) hands no task to the executor.
    bool ahead() {
        if (!aheadable_ || uint64_t(next_) * rawRowBytes_ < READ_HERE_FIRST) return false;
        if (ahead_ == nullptr)
            ahead_ = std::make_unique<BlockReader>(file_, rawRowBytes_, height_ - uint64_t(next_));
        return true;
    }

    const uint8_t* aheadRow() {
        const uint8_t* row = ahead_->next();
        if (row == nullptr) in_.bad("its pixel data ends early");
        ++next_;
        return row;
    }

    // PBM: eight pixels a byte, 0 for a set bit (black), 255 for a clear one.
    static void expandBits(const uint8_t* raw, uint64_t width, uint8_t* dst) {
        uint64_t x = 0;
        for (; x + 8 <= width; x += 8) {
            const unsigned bits = raw[x / 8];
            for (unsigned k = 0; k < 8; ++k) dst[x + k] = (bits >> (7 - k)) & 1 ? 0 : 255;
        }
        for (; x < width; ++x) dst[x] = (raw[x / 8] >> (7 - x % 8)) & 1 ? 0 : 255;
    }

    // The next row, into dst (the shape's row bytes).
    void read(uint8_t* dst) {
        ++next_;
        const uint64_t width = width_;
        const int kind = kind_;
        const Samples samples = samples_;
        const uint64_t maxval = maxval_;
        const size_t channels = channels_;
        const bool plain = plain_;
        const size_t sampleBytes = maxval > 255 ? 2 : 1;
        std::vector<uint8_t>& raw = raw_;
        std::vector<uint32_t>& values = values_;
        values.resize(size_t(width) * channels);
        PnmReader& in = in_;
        if (samples == Samples::Bits) {
            // PBM: 1 is black.
            if (kind == 1) {
                for (uint64_t x = 0; x < width; ++x) dst[x] = in.bit() ? 0 : 255;
            } else {
                raw.resize((size_t(width) + 7) / 8);
                in.bytes(raw.data(), raw.size());
                expandBits(raw.data(), width, dst);
            }
            return;
        }
        if (!plain && sampleBytes == 1 && maxval == 255 &&
            (samples == Samples::Rgb || samples == Samples::Grey)) {
            // Bytes of 0..255 without opacity are the picture's own bytes.
            in.bytes(dst, size_t(width) * channels);
            return;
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

   private:
    std::FILE* file_;
    bool owned_;
    std::filesystem::path name_;
    PnmReader in_;
    Picture shape_;
    int kind_ = 0;
    uint64_t width_ = 0, height_ = 0, maxval_ = 1;
    Samples samples_ = Samples::Bits;
    bool pamBits_ = false;  // PAM BLACKANDWHITE: 1 is white, unlike PBM
    bool plain_ = false;
    size_t channels_ = 1;
    std::fpos_t start_{};
    bool seekable_ = false;
    int32_t next_ = 0;
    std::vector<uint8_t> raw_, row_;
    std::vector<uint32_t> values_;
    // Reading ahead: above this many bytes of rows, in tasks, the bytes of a row rawRowBytes_.
    static constexpr uint64_t READ_AHEAD_FROM = uint64_t(4) << 20;
    static constexpr uint64_t READ_HERE_FIRST = uint64_t(1) << 20;
    bool aheadable_ = false;
    size_t rawRowBytes_ = 0;
    uint64_t rowData_ = 0;              // the fewest bytes a row takes in the file
    std::optional<uint64_t> dataLeft_;  // the bytes from the first row on, when known
    std::unique_ptr<BlockReader> ahead_;
};

}  // namespace

Picture readPnm(std::FILE* file, const std::filesystem::path& name, uint64_t maxPixels) {
    PnmRows rows(file, false, name, maxPixels);
    rows.checkData(uint64_t(rows.shape().height));
    Picture picture = rows.shape();
    for (int32_t y = 0; y < picture.height; ++y) {
        picture.growRows(y + 1);
        rows.read(picture.row(y));
    }
    return picture;
}

std::unique_ptr<PictureRows> openPnmRows(std::FILE* file, const std::filesystem::path& name,
                                         uint64_t maxPixels) {
    try {
        return std::make_unique<PnmRows>(file, true, name, maxPixels);
    } catch (...) {
        std::fclose(file);
        throw;
    }
}

namespace {

// Hands blocks to the file in tasks of the executor, so that the copy into
// the page cache overlaps the decoding of the rows that follow. One block is
// filled while the one before it is written; one write at a time, so the
// blocks reach the file in order.
class BlockWriter {
   public:
    explicit BlockWriter(std::FILE* file) : file_(file) {}
    ~BlockWriter() { write_.wait(); }  // a block handed in is written, even after a failure
    BlockWriter(const BlockWriter&) = delete;
    BlockWriter& operator=(const BlockWriter&) = delete;

    // Writes block[0, size) once the block before it is written; the block
    // is swapped with the one written before, which comes back holding the
    // carry bytes that followed size, and the same room. False when a write
    // failed (errno tells why).
    bool write(std::vector<uint8_t>& block, size_t size, size_t carry = 0) {
        write_.wait();
        if (failed_) return false;
        if (writing_.size() < block.size()) writing_.resize(block.size());
        std::memcpy(writing_.data(), block.data() + size, carry);
        std::swap(block, writing_);
        write_ = writes_.run([this, size] {
            if (std::fwrite(writing_.data(), 1, size, file_) != size) failed_ = true, error_ = errno;
        });
        return true;
    }
    // Waits for the last block; false when any write failed.
    bool drain() {
        write_.wait();
        if (failed_) errno = error_;
        return !failed_;
    }

   private:
    std::FILE* file_;
    std::vector<uint8_t> writing_;
    bool failed_ = false;
    int error_ = 0;
    TaskGroup::Task write_;
    TaskGroup writes_;  // last: a write under way ends before its block goes
};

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
        bits_.resize((size_t(shape.width) + 7) / 8);
        rowBytes_ = format == FileFormat::Pbm ? bits_.size()
                                              : size_t(shape.width) * (shape.kind == OutputKind::Rgb ? 3 : 1);
        // Room for a whole row from anywhere below the megabyte: the writes
        // ahead take whole megabytes, the rest carried into the next block.
        blockSize_ = BLOCK + std::max(rowBytes_, header.size());
        block_.resize(blockSize_);
        // A disk without room for the whole file fails here, before its first byte.
        if (const int full = reserveSpace(
                file_, header.size() + uint64_t(rowBytes_) * uint64_t(std::max(shape.height, 0)))) {
            errno = full;
            fail();
        }
        put(header.data(), header.size());
        // A file of less than two blocks is written from the caller.
        if (uint64_t(rowBytes_) * uint64_t(shape.height) > 2 * BLOCK)
            writer_ = std::make_unique<BlockWriter>(file_);
    }

    uint8_t* rowSlot() override {
        if (format_ == FileFormat::Pbm) return nullptr;
        makeRoom();
        return block_.data() + used_;
    }

    void writeRow(const uint8_t* row) override {
        if (format_ == FileFormat::Pbm) {
            std::fill(bits_.begin(), bits_.end(), uint8_t(0));
            for (int32_t x = 0; x < shape_.width; ++x)
                if (row[x] < 128) bits_[size_t(x) / 8] |= uint8_t(0x80 >> (x % 8));
            put(bits_.data(), bits_.size());
            return;
        }
        if (row == block_.data() + used_) {
            used_ += rowBytes_;  // converted in place, into rowSlot
            return;
        }
        put(row, rowBytes_);
    }

    bool writeBlackBits(const uint8_t* bits) override {
        if (format_ != FileFormat::Pbm) return false;
        makeRoom();
        uint8_t* out = block_.data() + used_;
        std::copy(bits, bits + rowBytes_, out);
        if (shape_.width % 8 != 0) out[rowBytes_ - 1] &= uint8_t(0xFF << (8 - shape_.width % 8));
        used_ += rowBytes_;
        return true;
    }

    void finish() override {
        flushBlock();
        if (writer_ != nullptr && !writer_->drain()) fail();
        if (std::fflush(file_) != 0) fail();
    }

   private:
    // Rows are gathered into blocks of about a megabyte, each handed to the
    // file with one write.
    static constexpr size_t BLOCK = size_t(1) << 20;
    void put(const void* data, size_t size) {
        makeRoom();
        std::memcpy(block_.data() + used_, data, size);
        used_ += size;
    }
    // Room for a row (or the header) at used_. Handed to the writes ahead,
    // blocks are whole megabytes, so that every write but the last starts
    // and ends on a page of the file.
    void makeRoom() {
        if (writer_ == nullptr) {
            if (used_ >= BLOCK) flushBlock();
            return;
        }
        while (used_ >= BLOCK) {
            if (!writer_->write(block_, BLOCK, used_ - BLOCK)) fail();
            used_ -= BLOCK;
        }
    }
    void flushBlock() {
        if (used_ == 0) return;
        if (writer_ != nullptr) {
            if (!writer_->write(block_, used_)) fail();
            if (block_.size() < blockSize_) block_.resize(blockSize_);
        } else if (std::fwrite(block_.data(), 1, used_, file_) != used_) {
            fail();
        }
        used_ = 0;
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
    size_t rowBytes_ = 0, blockSize_ = 0, used_ = 0;
    std::unique_ptr<BlockWriter> writer_;
};

}  // namespace

std::unique_ptr<ImageRowWriter> openPnmWriter(std::FILE* file, const std::filesystem::path& name,
                                              FileFormat format, const OutputShape& shape) {
    return std::make_unique<PnmWriter>(file, name, format, shape);
}

}  // namespace pcxhost::detail
