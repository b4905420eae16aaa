// Pictures as the host holds them in memory, and the row layouts that the
// filter delivers and expects.
#ifndef PCXHOST_PICTURE_H
#define PCXHOST_PICTURE_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <new>
#include <type_traits>
#include <vector>

namespace pcxhost {

struct Rgb {
    uint8_t r = 0, g = 0, b = 0;
    friend bool operator==(const Rgb&, const Rgb&) = default;
};

inline uint32_t packRgb(Rgb c) { return uint32_t(c.r) << 16 | uint32_t(c.g) << 8 | c.b; }
inline Rgb unpackRgb(uint32_t v) { return Rgb{uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }
// Luma of ITU-R BT.601, rounded, 0..255.
inline uint8_t luma(Rgb c) { return uint8_t((299u * c.r + 587u * c.g + 114u * c.b + 500u) / 1000u); }
inline bool isGrey(Rgb c) { return c.r == c.g && c.g == c.b; }

enum class PixelKind {
    Indexed,  // one byte per pixel, an index into the palette
    Grey,     // one byte per pixel, 0 black .. 255 white
    Rgb,      // three bytes per pixel: red, green, blue
};

// Pixel bytes, contiguous, in one block of malloc's memory (freed with
// free), so that a block one binary made can be handed to another that
// links the same picture library and be taken over there without a copy
// (release and adopt; FormatModules.h hands pages over that way). Otherwise
// it is used as a std::vector<uint8_t>: bytes added by resize are zero.
class PixelBuffer {
   public:
    using value_type = uint8_t;
    using size_type = size_t;
    using difference_type = ptrdiff_t;
    using reference = uint8_t&;
    using const_reference = const uint8_t&;
    using pointer = uint8_t*;
    using const_pointer = const uint8_t*;
    using iterator = uint8_t*;
    using const_iterator = const uint8_t*;

    PixelBuffer() noexcept = default;
    explicit PixelBuffer(size_t size) { assign(size, 0); }
    PixelBuffer(size_t size, uint8_t value) { assign(size, value); }
    PixelBuffer(std::initializer_list<uint8_t> bytes) { assign(bytes.begin(), bytes.end()); }
    template <typename Iterator, typename = typename std::iterator_traits<Iterator>::iterator_category>
    PixelBuffer(Iterator first, Iterator last) {
        assign(first, last);
    }
    PixelBuffer(const std::vector<uint8_t>& bytes) { assign(bytes.begin(), bytes.end()); }
    PixelBuffer(const PixelBuffer& other) { assign(other.begin(), other.end()); }
    PixelBuffer(PixelBuffer&& other) noexcept
        : data_(other.data_), size_(other.size_), capacity_(other.capacity_) {
        other.data_ = nullptr;
        other.size_ = other.capacity_ = 0;
    }
    PixelBuffer& operator=(const PixelBuffer& other) {
        if (this != &other) assign(other.begin(), other.end());
        return *this;
    }
    PixelBuffer& operator=(PixelBuffer&& other) noexcept {
        if (this != &other) {
            std::free(data_);
            data_ = other.data_;
            size_ = other.size_;
            capacity_ = other.capacity_;
            other.data_ = nullptr;
            other.size_ = other.capacity_ = 0;
        }
        return *this;
    }
    PixelBuffer& operator=(std::initializer_list<uint8_t> bytes) {
        assign(bytes.begin(), bytes.end());
        return *this;
    }
    ~PixelBuffer() { std::free(data_); }

    // The block given up, null when there is none: whoever takes it frees it
    // with free. The buffer is left empty.
    uint8_t* release() noexcept {
        uint8_t* block = data_;
        data_ = nullptr;
        size_ = capacity_ = 0;
        return block;
    }
    // Takes over a block of malloc's memory that holds size bytes (null for
    // none), freeing what it held.
    void adopt(uint8_t* block, size_t size) noexcept {
        std::free(data_);
        data_ = block;
        size_ = capacity_ = block != nullptr ? size : 0;
    }

    uint8_t* data() noexcept { return data_; }
    const uint8_t* data() const noexcept { return data_; }
    size_t size() const noexcept { return size_; }
    size_t capacity() const noexcept { return capacity_; }
    bool empty() const noexcept { return size_ == 0; }
    uint8_t* begin() noexcept { return data_; }
    uint8_t* end() noexcept { return data_ + size_; }
    const uint8_t* begin() const noexcept { return data_; }
    const uint8_t* end() const noexcept { return data_ + size_; }
    const uint8_t* cbegin() const noexcept { return data_; }
    const uint8_t* cend() const noexcept { return data_ + size_; }
    uint8_t& operator[](size_t i) noexcept { return data_[i]; }
    const uint8_t& operator[](size_t i) const noexcept { return data_[i]; }
    uint8_t& front() noexcept { return data_[0]; }
    const uint8_t& front() const noexcept { return data_[0]; }
    uint8_t& back() noexcept { return data_[size_ - 1]; }
    const uint8_t& back() const noexcept { return data_[size_ - 1]; }

    void reserve(size_t room) {
        if (room > capacity_) grow(room);
    }
    void resize(size_t size, uint8_t value = 0) {
        if (size > capacity_) grow(size);
        if (size > size_) std::memset(data_ + size_, value, size - size_);
        size_ = size;
    }
    void clear() noexcept { size_ = 0; }
    void shrink_to_fit() {
        if (size_ == capacity_) return;
        if (size_ == 0) {
            std::free(release());
            return;
        }
        if (void* block = std::realloc(data_, size_)) {
            data_ = static_cast<uint8_t*>(block);
            capacity_ = size_;
        }
    }
    void push_back(uint8_t value) {
        if (size_ == capacity_) grow(capacity_ < 32 ? 64 : capacity_ * 2);
        data_[size_++] = value;
    }
    // Zero bytes of fresh room come from calloc, which large blocks get
    // from the system already zero.
    void assign(size_t size, uint8_t value) {
        if (size > capacity_) {
            std::free(release());
            void* block = value == 0 ? std::calloc(size, 1) : std::malloc(size);
            if (block == nullptr) throw std::bad_alloc();
            data_ = static_cast<uint8_t*>(block);
            capacity_ = size;
            if (value != 0) std::memset(data_, value, size);
        } else if (size > 0) {
            std::memset(data_, value, size);
        }
        size_ = size;
    }
    template <typename Iterator, typename = typename std::iterator_traits<Iterator>::iterator_category>
    void assign(Iterator first, Iterator last) {
        const size_t size = size_t(std::distance(first, last));
        if (size > capacity_) {
            std::free(release());
            grow(size);
        }
        if constexpr (contiguousBytes<Iterator>) {
            if (size > 0) std::memcpy(data_, &*first, size);
        } else {
            uint8_t* to = data_;
            for (; first != last; ++first) *to++ = uint8_t(*first);
        }
        size_ = size;
    }

    // A copy, for code that keeps pixels as a std::vector.
    operator std::vector<uint8_t>() const { return std::vector<uint8_t>(begin(), end()); }

    friend bool operator==(const PixelBuffer& a, const PixelBuffer& b) noexcept {
        return a.size_ == b.size_ && (a.size_ == 0 || std::memcmp(a.data_, b.data_, a.size_) == 0);
    }
    friend bool operator==(const PixelBuffer& a, const std::vector<uint8_t>& b) noexcept {
        return a.size_ == b.size() && (a.size_ == 0 || std::memcmp(a.data_, b.data(), a.size_) == 0);
    }

   private:
    // Iterators over bytes that lie one after another (the fuzz targets
    // built on qpdf compile this as C++17, without std::contiguous_iterator).
    template <typename Iterator>
    static constexpr bool contiguousBytes =
        std::is_same_v<Iterator, uint8_t*> || std::is_same_v<Iterator, const uint8_t*> ||
        std::is_same_v<Iterator, std::vector<uint8_t>::iterator> ||
        std::is_same_v<Iterator, std::vector<uint8_t>::const_iterator>;

    void grow(size_t room) {
        void* block = std::realloc(data_, room);
        if (block == nullptr) throw std::bad_alloc();
        data_ = static_cast<uint8_t*>(block);
        capacity_ = room;
    }

    uint8_t* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

// A whole picture, rows top first, without padding between rows.
struct Picture {
    int32_t width = 0;
    int32_t height = 0;
    PixelKind kind = PixelKind::Rgb;
    PixelBuffer pixels;
    std::vector<Rgb> palette;  // Indexed only
    // The depth the picture came with (a PCX page's depth, a PNG's bits per
    // sample for palette and grey pictures, 24 for colour); guides the depth
    // a save chooses when none is asked for.
    int32_t sourceDepth = 24;
    int32_t xDpi = 0;
    int32_t yDpi = 0;

    int bytesPerPixel() const { return kind == PixelKind::Rgb ? 3 : 1; }
    size_t rowBytes() const { return size_t(width) * size_t(bytesPerPixel()); }
    uint8_t* row(int32_t y) { return pixels.data() + size_t(y) * rowBytes(); }
    const uint8_t* row(int32_t y) const { return pixels.data() + size_t(y) * rowBytes(); }
    Rgb colorAt(int32_t x, int32_t y) const;
    void allocate();  // sizes pixels for width, height and kind
    // Room for rows 0 .. rows-1 (at most height), grown as a reader's decoded
    // rows arrive, so that memory follows the data a file holds and not what
    // its header claims; earlier rows keep their bytes, pointers from row()
    // taken before may move.
    void growRows(int32_t rows);
};

// A picture read a row at a time: its shape (a Picture whose pixels stay
// empty) and its rows, top first. Asking for a row before the last one asked
// starts over from the top, so a save can look at every row first and then
// read them again.
class PictureRows {
   public:
    virtual ~PictureRows() = default;
    virtual const Picture& shape() const = 0;
    // Row y in the shape's layout; valid until the next call.
    virtual const uint8_t* row(int32_t y) = 0;
    // True when every pixel is black or white by the file's own kind (PBM).
    virtual bool onlyBlackAndWhite() const { return false; }
    // Row y as bits, 1 for black, the leftmost pixel in the top bit (bits
    // beyond the last pixel undefined); null when the source has no such rows.
    virtual const uint8_t* blackBits(int32_t) { return nullptr; }
};

// A whole picture in memory, as rows.
class PictureInMemory : public PictureRows {
   public:
    explicit PictureInMemory(const Picture& picture) : picture_(picture) {}
    const Picture& shape() const override { return picture_; }
    const uint8_t* row(int32_t y) override { return picture_.row(y); }

   private:
    const Picture& picture_;
};

// What one look at every row tells of a picture's colours.
struct PictureSummary {
    bool blackAndWhite = true;  // every colour black or white
    bool grey = true;           // every colour a grey
    // The distinct colours (packRgb), ascending; once there are more than
    // 256, some of them only.
    std::vector<uint32_t> colors;
    // Indexed and Grey: the byte values the pixels use.
    std::vector<bool> usedValues;
};

// Reads the rows until nothing more can be learnt: to the last row, or for
// colour pictures until the colours are neither all grey, nor black and
// white, nor 256 or fewer.
PictureSummary summarize(PictureRows& rows);

// Lays a picture out as RGB, whatever its kind.
Picture toRgb(const Picture& picture);

// True when every colour of the picture is black or white.
bool isBlackAndWhite(const Picture& picture);
// True when every colour of the picture is a grey.
bool isGreyPicture(const Picture& picture);

// The layout of rows as the filter delivers them on load and takes them on
// save: 1, 2, 4 or 8 bits per pixel packed with the leftmost pixel in the
// most significant bits, or 24 bits as three bytes per pixel.
struct RowLayout {
    int32_t width = 0;
    int32_t bitsPerPixel = 0;
    std::vector<Rgb> palette;  // depths up to 8

    // Bytes that hold one row's pixels.
    size_t packedBytes() const { return (size_t(width) * size_t(bitsPerPixel) + 7) / 8; }
    // The host's stored row: packed bytes padded to a multiple of 4.
    int32_t strideBytes() const { return int32_t(((int64_t(width) * bitsPerPixel + 31) / 32) * 4); }
};

// Unpacks a row of 1, 2, 4 or 8 bits per pixel into one index per pixel.
void unpackIndices(const uint8_t* row, int32_t width, int32_t bitsPerPixel, uint8_t* indices);
// Packs one index per pixel into a row of 1, 2, 4 or 8 bits per pixel; the
// bits beyond the last pixel are zero.
void packIndices(const uint8_t* indices, int32_t width, int32_t bitsPerPixel, uint8_t* row);
// A delivered row as RGB triplets (3 × width bytes).
void rowToRgb(const RowLayout& layout, const uint8_t* row, uint8_t* rgb);

}  // namespace pcxhost

#endif  // PCXHOST_PICTURE_H
