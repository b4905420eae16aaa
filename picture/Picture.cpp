/*
 * Stores and converts picture pixels: it sizes pixel buffers, looks at which colours a picture
 * holds, and moves rows between packed bits, one index per pixel, and RGB triplets. The colour
 * checks for byte-per-pixel pictures first mark which of the 256 byte values occur and then turn
 * only those into colours, while RGB pictures are walked pixel by pixel. The row functions choose
 * a routine by bit depth, and all of them put the leftmost pixel in the top bits of a byte. An
 * index past the palette counts as black throughout, so the checks and the conversions agree. No
 * state is kept between calls; callers own the buffers and must size them for the row's width.
 */
#include "Picture.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <unordered_set>

#if defined(__x86_64__) || defined(__i386__)
#include <tmmintrin.h>
#endif

namespace pcxhost {

// Neither coordinate is checked, so x and y must lie inside the picture and the rows must already
// be allocated. The pixel byte itself can hold any value, because an index past the palette comes
// back as black.
Rgb Picture::colorAt(int32_t x, int32_t y) const {
    const uint8_t* p = row(y) + size_t(x) * size_t(bytesPerPixel());
    switch (kind) {
        case PixelKind::Indexed: return *p < palette.size() ? palette[*p] : Rgb{};
        case PixelKind::Grey: return Rgb{*p, *p, *p};
        case PixelKind::Rgb: break;
    }
    return Rgb{p[0], p[1], p[2]};
}

// Sets every byte to 0, so earlier pixels are lost: the picture becomes black, or index 0
// throughout.
void Picture::allocate() { pixels.assign(rowBytes() * size_t(height), 0); }

// Only ever adds rows: a request for fewer rows than are already held returns without change.
// Width, height and kind must be set first, since the sizes come from them.
void Picture::growRows(int32_t rows) {
    // std::clamp requires its lower bound not to exceed the upper one, so height must be 0 or more
    // here.
    rows = std::clamp(rows, int32_t(0), height);
    const size_t need = rowBytes() * size_t(rows);
    if (need <= pixels.size()) return;
    if (need > pixels.capacity()) {
        // Doubling keeps the copies linear in the picture; never past the whole.
        const size_t whole = rowBytes() * size_t(height);
        // With rows of 100 bytes, height 50 and room for 1000 bytes, asking for 11 rows needs
        // 1100, so 2000 bytes are reserved; near the end the limit of 5000 takes over.
        pixels.reserve(std::min(whole, std::max(need, pixels.capacity() * 2)));
    }
    // The reserve above changed only the capacity; this makes the new rows part of the buffer and
    // fills them with zeros.
    pixels.resize(need, 0);
}

// An RGB picture comes back as a plain copy. Otherwise each pixel goes through colorAt, and the
// result has an empty palette but keeps the source's depth and resolution.
Picture toRgb(const Picture& picture) {
    if (picture.kind == PixelKind::Rgb) return picture;
    Picture out;
    out.width = picture.width;
    out.height = picture.height;
    out.kind = PixelKind::Rgb;
    out.sourceDepth = picture.sourceDepth;
    out.xDpi = picture.xDpi;
    out.yDpi = picture.yDpi;
    out.allocate();
    for (int32_t y = 0; y < picture.height; ++y) {
        uint8_t* dst = out.row(y);
        for (int32_t x = 0; x < picture.width; ++x, dst += 3) {
            Rgb c = picture.colorAt(x, y);
            dst[0] = c.r;
            dst[1] = c.g;
            dst[2] = c.b;
        }
    }
    return out;
}

namespace {

// Calls test for each distinct colour the picture uses (palette entries in
// use, grey levels present, or every RGB pixel); stops at the first false.
template <typename Test>
bool allColors(const Picture& picture, Test test) {
    if (picture.kind == PixelKind::Rgb) {
        // Stepping by whole triplets with i + 2 in range leaves out one or two stray bytes at the
        // end of the buffer. Repeated colours are tested again here, which costs less than
        // remembering them.
        for (size_t i = 0; i + 2 < picture.pixels.size(); i += 3)
            if (!test(Rgb{picture.pixels[i], picture.pixels[i + 1], picture.pixels[i + 2]})) return false;
        return true;
    }
    if (picture.kind == PixelKind::Indexed) {
        // Every colour the palette can give passes (an index past it gives
        // black): no pixel needs a look.
        bool all = picture.palette.size() >= 256 || test(Rgb{});
        // A failure here is not final: the failing entry may be one that no pixel uses, so the
        // pixels are then examined. A red entry in an otherwise black and white palette matters
        // only if some pixel points to it.
        for (const Rgb& c : picture.palette) all = all && test(c);
        if (all) return true;
    }
    bool used[256] = {};
    // Eight pixels at a time where they are all 0 or all 255, as most of a
    // black-and-white picture is.
    const uint8_t* pixels = picture.pixels.data();
    // The whole buffer is scanned without regard to rows, which works because rows have no padding
    // between them.
    const size_t count = picture.pixels.size();
    size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        uint64_t word;
        // Copying into a word avoids an unaligned or wrongly typed read, as the pixel data may
        // start at any address.
        std::memcpy(&word, pixels + i, 8);
        if (word == 0) {
            used[0] = true;
        } else if (word == ~uint64_t(0)) {
            used[255] = true;
        } else if ((word & ~uint64_t(0x0101010101010101)) == 0) {
            // Indices 0 and 1 only, as a page of two colours holds.
            used[0] |= word != 0x0101010101010101;
            // At least one byte is 1 because the all-zero word was taken by the first branch;
            // index 0 occurs too unless all eight bytes are 1.
            used[1] = true;
        } else {
            for (size_t k = 0; k < 8; ++k) used[pixels[i + k]] = true;
        }
    }
    for (; i < count; ++i) used[pixels[i]] = true;
    for (int v = 0; v < 256; ++v) {
        if (!used[v]) continue;
        Rgb c = picture.kind == PixelKind::Grey      ? Rgb{uint8_t(v), uint8_t(v), uint8_t(v)}
                : size_t(v) < picture.palette.size() ? picture.palette[size_t(v)]
                                                     : Rgb{};
        if (!test(c)) return false;
    }
    return true;
}

}  // namespace

// Goes through the rows once in ascending order, so a source that can only read forwards need not
// start over. With no rows or no width, both flags stay true and the colour list stays empty.
PictureSummary summarize(PictureRows& rows) {
    const Picture& shape = rows.shape();
    const size_t width = size_t(std::max(shape.width, 0));
    PictureSummary summary;
    std::unordered_set<uint32_t> seen;
    if (shape.kind == PixelKind::Rgb) {
        // Keys use only 24 bits, so this value equals none of them and the first pixel is always
        // examined.
        uint32_t last = 0xFFFFFFFFu;
        for (int32_t y = 0; y < shape.height; ++y) {
            const uint8_t* p = rows.row(y);
            for (size_t x = 0; x < width; ++x, p += 3) {
                const uint32_t key = uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
                // A run of one colour, even across a row end, is handled once; nothing new could
                // be learnt from the repeats.
                if (key == last) continue;
                last = key;
                // The set may grow to 257 entries and then stops: the extra one shows that there
                // are more than 256 colours, while memory stays bounded.
                if (seen.size() <= 256) seen.insert(key);
                const Rgb c{p[0], p[1], p[2]};
                if (summary.grey && !isGrey(c)) summary.grey = false;
                if (summary.blackAndWhite && !(c == Rgb{0, 0, 0} || c == Rgb{255, 255, 255}))
                    summary.blackAndWhite = false;
            }
            // All three answers must be settled before stopping. A grey picture, for example, is
            // read to the last row, since a later pixel could still be coloured.
            if (!summary.grey && !summary.blackAndWhite && seen.size() > 256) break;
        }
    } else {
        bool used[256] = {};
        for (int32_t y = 0; y < shape.height; ++y) {
            const uint8_t* p = rows.row(y);
            size_t x = 0;
            // Eight pixels at a time where they are all 0 or all 255, as most
            // of a black-and-white picture is.
            for (; x + 8 <= width; x += 8) {
                uint64_t word;
                std::memcpy(&word, p + x, 8);
                if (word == 0) {
                    used[0] = true;
                } else if (word == ~uint64_t(0)) {
                    used[255] = true;
                } else {
                    for (size_t k = 0; k < 8; ++k) used[p[x + k]] = true;
                }
            }
            for (; x < width; ++x) used[p[x]] = true;
        }
        // Marked by byte value, not by colour, so two palette entries of the same colour stay
        // apart here. For RGB pictures the list stays empty.
        summary.usedValues.assign(used, used + 256);
        for (int v = 0; v < 256; ++v) {
            if (!used[v]) continue;
            const Rgb c = shape.kind == PixelKind::Grey      ? Rgb{uint8_t(v), uint8_t(v), uint8_t(v)}
                          : size_t(v) < shape.palette.size() ? shape.palette[size_t(v)]
                                                             : Rgb{};
            // The set merges equal colours: if indices 3 and 7 are both white, they give one entry
            // in the colour list.
            seen.insert(packRgb(c));
            if (!isGrey(c)) summary.grey = false;
            if (!(c == Rgb{0, 0, 0} || c == Rgb{255, 255, 255})) summary.blackAndWhite = false;
        }
    }
    summary.colors.assign(seen.begin(), seen.end());
    // The set has no defined order, so sorting is what makes the list ascending.
    std::sort(summary.colors.begin(), summary.colors.end());
    return summary;
}

bool isBlackAndWhite(const Picture& picture) {
    return allColors(picture, [](Rgb c) { return c == Rgb{0, 0, 0} || c == Rgb{255, 255, 255}; });
}

bool isGreyPicture(const Picture& picture) {
    // Grey pixels have three equal channels by construction, so no scan is needed.
    if (picture.kind == PixelKind::Grey) return true;
    return allColors(picture, isGrey);
}

namespace {

// BITS-bit indices, the leftmost pixel in the top bits, a row byte at a time.
template <int BITS>
void unpackBits(const uint8_t* row, int32_t width, uint8_t* indices) {
    // With 2 bits there are four pixels to a byte and the shifts are 6, 4, 2 and 0, so byte 0xB4
    // gives indices 2, 3, 1, 0.
    constexpr int PER_BYTE = 8 / BITS;
    constexpr unsigned MASK = (1u << BITS) - 1u;
    int32_t x = 0;
    for (const int32_t whole = width - width % PER_BYTE; x < whole; x += PER_BYTE) {
        const unsigned byte = row[x / PER_BYTE];
        for (int k = 0; k < PER_BYTE; ++k) indices[x + k] = uint8_t((byte >> (8 - BITS * (k + 1))) & MASK);
    }
    // Pixels of a partly filled last byte: a 2-bit row of width 7 does four above and three here,
    // so nothing is written past indices[width - 1].
    for (; x < width; ++x)
        indices[x] = uint8_t((row[x / PER_BYTE] >> (8 - BITS * (x % PER_BYTE + 1))) & MASK);
}

// The reverse of unpackBits: indices 2, 3, 1, 0 at 2 bits become 0x80 | 0x30 | 0x04 = 0xB4. Bits
// of an index above the depth are masked off, so they cannot spill into a neighbouring pixel.
template <int BITS>
void packBits(const uint8_t* indices, int32_t width, uint8_t* row) {
    constexpr int PER_BYTE = 8 / BITS;
    constexpr unsigned MASK = (1u << BITS) - 1u;
    int32_t x = 0;
    for (const int32_t whole = width - width % PER_BYTE; x < whole; x += PER_BYTE) {
        unsigned byte = 0;
        for (int k = 0; k < PER_BYTE; ++k) byte |= (indices[x + k] & MASK) << (8 - BITS * (k + 1));
        row[x / PER_BYTE] = uint8_t(byte);
    }
    // The byte starts at 0 and takes only the pixels that exist, which leaves the bits after the
    // last pixel zero.
    if (x < width) {
        unsigned byte = 0;
        for (int k = 0; x + k < width; ++k) byte |= (indices[x + k] & MASK) << (8 - BITS * (k + 1));
        row[x / PER_BYTE] = uint8_t(byte);
    }
}

// A row of BITS-bit indices through the colour table, a row byte at a time.
// Every colour but the last of the row is stored as four bytes, the fourth
// overwritten by the next colour.
template <int BITS>
void indicesToRgb(const uint8_t* row, int32_t from, int32_t width, const uint8_t (*colours)[4],
                  uint8_t* rgb) {
    constexpr int PER_BYTE = 8 / BITS;
    constexpr unsigned MASK = (1u << BITS) - 1u;
    // Also covers an empty row and the case where a faster routine has already done every pixel.
    if (width <= from) return;
    // The last pixel is kept out of the block loops because a four-byte store there would write
    // one byte past the 3 * width bytes of the output.
    const int32_t last = width - 1;
    int32_t x = from;
    if constexpr (BITS == 8) {
        // Eight indices a load.
        for (; x + 8 <= last; x += 8) {
            uint64_t eight;
            std::memcpy(&eight, row + x, 8);
            // After the swap, index k sits in bits 8k to 8k + 7 on either byte order, so the loop
            // below can take the lowest byte first.
            if constexpr (std::endian::native == std::endian::big) eight = __builtin_bswap64(eight);
            uint8_t* out = rgb + 3 * size_t(x);
            for (int k = 0; k < 8; ++k) std::memcpy(out + 3 * k, colours[(eight >> (8 * k)) & 0xFF], 4);
        }
    }
    // x must start at a whole row byte, so from has to be a multiple of PER_BYTE. For 16 one-bit
    // pixels, last is 15 and whole is 8: the second byte is left to the loop below, as it contains
    // the last pixel.
    for (const int32_t whole = last - last % PER_BYTE; x < whole; x += PER_BYTE) {
        const unsigned byte = row[x / PER_BYTE];
        uint8_t* out = rgb + 3 * size_t(x);
        for (int k = 0; k < PER_BYTE; ++k)
            std::memcpy(out + 3 * k, colours[(byte >> (8 - BITS * (k + 1))) & MASK], 4);
    }
    for (; x <= last; ++x)
        std::memcpy(rgb + 3 * size_t(x),
                    colours[(row[x / PER_BYTE] >> (8 - BITS * (x % PER_BYTE + 1))) & MASK],
                    x == last ? 3 : 4);
}

#if defined(__x86_64__) || defined(__i386__)
// Sixteen 4-bit indices at a time: each channel of the 16 colours is one
// byte shuffle, and the three channels are woven into 48 bytes by three
// shuffles a block. Returns the pixels done, a multiple of 16 (from an even
// start, so that every load begins at a whole row byte).
__attribute__((target("ssse3"))) int32_t nibblesToRgbSsse3(const uint8_t* row, int32_t width,
                                                           const uint8_t (*colours)[4], uint8_t* rgb) {
    // Splits the colour table into one 16-byte table per channel, the form a byte shuffle can look
    // up with indices 0 to 15. All 16 colours are read, so the caller must have filled them all.
    alignas(16) uint8_t channel[3][16];
    for (int i = 0; i < 16; ++i)
        for (int c = 0; c < 3; ++c) channel[c][i] = colours[i][c];
    const __m128i red = _mm_load_si128(reinterpret_cast<const __m128i*>(channel[0]));
    const __m128i green = _mm_load_si128(reinterpret_cast<const __m128i*>(channel[1]));
    const __m128i blue = _mm_load_si128(reinterpret_cast<const __m128i*>(channel[2]));
    // Output byte j of block b takes channel (16b + j) % 3 of pixel (16b + j) / 3; -1 leaves it 0.
    alignas(16) static constexpr int8_t SELECT[3][3][16] = {
        {{0, -1, -1, 1, -1, -1, 2, -1, -1, 3, -1, -1, 4, -1, -1, 5},
         {-1, 0, -1, -1, 1, -1, -1, 2, -1, -1, 3, -1, -1, 4, -1, -1},
         {-1, -1, 0, -1, -1, 1, -1, -1, 2, -1, -1, 3, -1, -1, 4, -1}},
        {{-1, -1, 6, -1, -1, 7, -1, -1, 8, -1, -1, 9, -1, -1, 10, -1},
         {5, -1, -1, 6, -1, -1, 7, -1, -1, 8, -1, -1, 9, -1, -1, 10},
         {-1, 5, -1, -1, 6, -1, -1, 7, -1, -1, 8, -1, -1, 9, -1, -1}},
        {{-1, 11, -1, -1, 12, -1, -1, 13, -1, -1, 14, -1, -1, 15, -1, -1},
         {-1, -1, 11, -1, -1, 12, -1, -1, 13, -1, -1, 14, -1, -1, 15, -1},
         {10, -1, -1, 11, -1, -1, 12, -1, -1, 13, -1, -1, 14, -1, -1, 15}}};
    __m128i select[3][3];
    for (int b = 0; b < 3; ++b)
        for (int k = 0; k < 3; ++k)
            select[b][k] = _mm_load_si128(reinterpret_cast<const __m128i*>(SELECT[b][k]));
    // The 16-bit shift below drags bits in from the neighbouring byte; this mask removes them. It
    // also keeps the top bit of each index clear, since the shuffle would otherwise give 0 instead
    // of a colour.
    const __m128i low = _mm_set1_epi8(0x0F);
    int32_t x = 0;
    for (; x + 16 <= width; x += 16) {
        // Loads exactly eight bytes, which are 16 pixels, so the loop condition also keeps the
        // read inside the row.
        const __m128i packed = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + x / 2));
        // The leftmost pixel of a byte is its high nibble.
        const __m128i high = _mm_and_si128(_mm_srli_epi16(packed, 4), low);
        // Interleaving restores the pixel order: byte 0x3A becomes indices 3 and 10.
        const __m128i indices = _mm_unpacklo_epi8(high, _mm_and_si128(packed, low));
        const __m128i r = _mm_shuffle_epi8(red, indices);
        const __m128i g = _mm_shuffle_epi8(green, indices);
        const __m128i bl = _mm_shuffle_epi8(blue, indices);
        uint8_t* out = rgb + 3 * size_t(x);
        for (int b = 0; b < 3; ++b) {
            // Each output byte is chosen by one channel and zeroed by the other two, so OR joins
            // them. Byte 0 of block 1 is output byte 16: 16 % 3 = 1 and 16 / 3 = 5, the green of
            // pixel 5.
            const __m128i block = _mm_or_si128(
                _mm_or_si128(_mm_shuffle_epi8(r, select[b][0]), _mm_shuffle_epi8(g, select[b][1])),
                _mm_shuffle_epi8(bl, select[b][2]));
            // Three stores cover exactly 48 bytes for 16 pixels, so even a block that ends the row
            // does not write past it. The output may have any alignment.
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * b), block);
        }
    }
    return x;
}
#endif

void nibblesToRgb(const uint8_t* row, int32_t width, const uint8_t (*colours)[4], uint8_t* rgb) {
    int32_t done = 0;
#if defined(__x86_64__) || defined(__i386__)
    // The routine is compiled for SSSE3 whatever the rest of the build targets, so the processor
    // must be asked before it is called.
    if (__builtin_cpu_supports("ssse3")) done = nibblesToRgbSsse3(row, width, colours, rgb);
#endif
    // Finishes the pixels left over, or does the whole row when done is still 0. A multiple of 16
    // is even, so this starts at a whole row byte.
    indicesToRgb<4>(row, done, width, colours, rgb);
}

// The eight 1-bit indices of every byte value, leftmost first.
constexpr std::array<std::array<uint8_t, 8>, 256> spreadBytes() {
    std::array<std::array<uint8_t, 8>, 256> table{};
    for (int v = 0; v < 256; ++v)
        for (int k = 0; k < 8; ++k) table[size_t(v)][size_t(k)] = uint8_t((v >> (7 - k)) & 1);
    return table;
}

// 1-bit rows a byte (eight pixels) at a time, through a table.
void unpackOneBit(const uint8_t* row, int32_t width, uint8_t* indices) {
    // Computed at compile time, so calls only read it. Byte 0xA0, for instance, maps to 1, 0, 1,
    // 0, 0, 0, 0, 0.
    static constexpr std::array<std::array<uint8_t, 8>, 256> spread = spreadBytes();
    int32_t x = 0;
    for (; x + 8 <= width; x += 8) std::memcpy(indices + x, spread[row[x / 8]].data(), 8);
    for (; x < width; ++x) indices[x] = uint8_t((row[x / 8] >> (7 - x % 8)) & 1);
}

}  // namespace

void unpackIndices(const uint8_t* row, int32_t width, int32_t bitsPerPixel, uint8_t* indices) {
    switch (bitsPerPixel) {
        case 8: std::copy(row, row + width, indices); return;
        case 4: unpackBits<4>(row, width, indices); return;
        case 2: unpackBits<2>(row, width, indices); return;
        case 1: unpackOneBit(row, width, indices); return;
        // An unsupported depth gives index 0 for each pixel, so the output is always filled.
        default: std::fill(indices, indices + width, uint8_t(0)); return;
    }
}

void packIndices(const uint8_t* indices, int32_t width, int32_t bitsPerPixel, uint8_t* row) {
    switch (bitsPerPixel) {
        case 8: std::copy(indices, indices + width, row); return;
        case 4: packBits<4>(indices, width, row); return;
        case 2: packBits<2>(indices, width, row); return;
        case 1: packBits<1>(indices, width, row); return;
        default: break;
    }
    const size_t bytes = (size_t(width) * size_t(bitsPerPixel) + 7) / 8;
    std::fill(row, row + bytes, uint8_t(0));
    const int perByte = 8 / bitsPerPixel;
    const uint8_t mask = uint8_t((1u << bitsPerPixel) - 1u);
    for (int32_t x = 0; x < width; ++x) {
        int shift = 8 - bitsPerPixel * (x % perByte + 1);
        row[x / perByte] |= uint8_t((indices[x] & mask) << shift);
    }
}

// Builds a four-byte colour table once per row and then only looks indices up in it. The fourth
// byte is padding that lets the loops copy four bytes at a time.
void rowToRgb(const RowLayout& layout, const uint8_t* row, uint8_t* rgb) {
    const int32_t width = layout.width;
    if (layout.bitsPerPixel == 24) {
        std::copy(row, row + size_t(width) * 3, rgb);
        return;
    }
    // Every index the row's depth can hold gets its colour, black beyond the palette.
    uint8_t colours[256][4];
    // The number of values the depth can hold, such as 16 for 4 bits. Any depth outside 1 to 8
    // gives 0, so no table entries are set for it.
    const size_t indices =
        layout.bitsPerPixel >= 1 && layout.bitsPerPixel <= 8 ? size_t(1) << layout.bitsPerPixel : 0;
    // Entries past what the depth can address are ignored, which also keeps a long palette from
    // overrunning the table.
    const size_t entries = std::min(layout.palette.size(), indices);
    for (size_t i = 0; i < entries; ++i) {
        colours[i][0] = layout.palette[i].r;
        colours[i][1] = layout.palette[i].g;
        colours[i][2] = layout.palette[i].b;
        colours[i][3] = 0;
    }
    // A 4-bit row with 10 palette colours gets its 6 remaining entries cleared to black, so the
    // lookups need no range check.
    std::memset(colours + entries, 0, (indices - entries) * 4);
    switch (layout.bitsPerPixel) {
        case 8: indicesToRgb<8>(row, 0, width, colours, rgb); return;
        case 4: nibblesToRgb(row, width, colours, rgb); return;
        case 2: indicesToRgb<2>(row, 0, width, colours, rgb); return;
        case 1: indicesToRgb<1>(row, 0, width, colours, rgb); return;
        // Depths without a routine, such as 3, give a black row.
        default: std::fill(rgb, rgb + size_t(width) * 3, uint8_t(0)); return;
    }
}

}  // namespace pcxhost
