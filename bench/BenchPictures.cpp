/*
 * Draws synthetic pages into memory, encodes them as PCX bytes and runs them through the filter's
 * load and save calls. Each page function takes its draws from one seeded generator in a fixed
 * sequence, so a draw added, dropped or moved changes the rest of the picture and the files made
 * from it. A picture reaches disk either through encodePage and writeFile, which do not involve
 * the filter, or through savePage, which serves its rows to fltSave. Loads ask for the page's
 * shape first, then receive rows in a callback. The callbacks find their state through an address
 * passed along with the request.
 */
#include "BenchPictures.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "Harness.h"
#include "kernel.h"

namespace bench {

namespace {

// xorshift32: small, fast and the same on every machine.
struct Random {
    uint32_t state;
    // The added 1 gives seed 0 a state of 1. From a state of 0 the shifts and xors would yield 0
    // for ever.
    explicit Random(uint32_t seed) : state(seed * 2654435761u + 1) {}
    uint32_t next() {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    }
    // n is the divisor and must be above zero; callers that compute it have to rule out an empty
    // range.
    int32_t below(int32_t n) { return int32_t(next() % uint32_t(n)); }
    // Both ends can come up: between(1, 3) is 1 + below(3), so 1, 2 or 3.
    int32_t between(int32_t lo, int32_t hi) { return lo + below(hi - lo + 1); }
};

Picture blank(int32_t width, int32_t height, int32_t depth, uint8_t fill) {
    Picture p;
    p.width = width;
    p.height = height;
    p.depth = depth;
    p.stride = harness::hostStride(width, depth);
    // bytes() multiplies stride by height, so both must be set before this line. The fill is a
    // byte, not a pixel: below 8 bits it sets several pixels at once.
    p.pixels.assign(p.bytes(), fill);
    return p;
}

// Callers pass red, green, blue, but the entry is laid out blue first; keeping the swap here
// spares every palette below from repeating it.
PaletteEntry entry(int r, int g, int b) { return PaletteEntry{uint8_t(b), uint8_t(g), uint8_t(r), 0}; }

// 1-bit drawing: bit set = white (palette entry 1).
void blackRect(Picture& p, int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
    // Clipping here lets callers draw over the edges freely. The right and bottom bounds are
    // exclusive, so a rectangle that is empty or wholly outside runs no loop.
    x0 = std::max(x0, 0), y0 = std::max(y0, 0);
    x1 = std::min(x1, p.width), y1 = std::min(y1, p.height);
    for (int32_t y = y0; y < y1; ++y) {
        uint8_t* row = p.pixels.data() + int64_t(y) * p.stride;
        // The leftmost pixel is the top bit. For x = 10 this is byte 1 with mask 0x80 >> 2 = 0x20,
        // so the byte is ANDed with 0xDF and its other seven pixels stay.
        for (int32_t x = x0; x < x1; ++x) row[x >> 3] &= uint8_t(~(0x80 >> (x & 7)));
    }
}

// 8-bit drawing.
void fillRect(Picture& p, int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint8_t colour) {
    x0 = std::max(x0, 0), y0 = std::max(y0, 0);
    x1 = std::min(x1, p.width), y1 = std::min(y1, p.height);
    // Without this test a negative width would reach memset as a huge unsigned length. An empty
    // range of rows needs no test, since the loop then does not run.
    if (x0 >= x1) return;
    for (int32_t y = y0; y < y1; ++y)
        std::memset(p.pixels.data() + int64_t(y) * p.stride + x0, colour, x1 - x0);
}

void setNibble(Picture& p, int32_t x, int32_t y, uint8_t colour) {
    // Two pixels share a byte, the even x in the high half. There is no clipping, so x and y must
    // lie inside the picture, and colour must be 0 to 15 or it would spill into the neighbour.
    uint8_t& byte = p.pixels[int64_t(y) * p.stride + (x >> 1)];
    byte = (x & 1) ? uint8_t((byte & 0xF0) | colour) : uint8_t((byte & 0x0F) | (colour << 4));
}

}  // namespace

Picture scannedPage(int32_t width, int32_t height, uint32_t seed) {
    Random random(seed);
    Picture p = blank(width, height, 1, 0xFF);
    p.palette = {entry(0, 0, 0), entry(255, 255, 255)};
    const int32_t margin = width / 12;
    const int32_t lineHeight = std::max(4, height / 70);  // about 50 pixels at 300 dpi
    const int32_t xHeight = lineHeight / 2;
    const int32_t stroke = std::max(2, lineHeight / 16);
    for (int32_t top = margin; top + lineHeight < height - margin; top += lineHeight) {
        if (random.below(9) == 0) continue;  // a paragraph break
        const int32_t base = top + lineHeight * 3 / 4;
        // One line in six ends early by up to half the page width, and one in eight is indented,
        // so the white runs at the line ends vary in length.
        int32_t lineEnd = width - margin - (random.below(6) == 0 ? random.below(width / 2) : 0);
        int32_t x = margin + (random.below(8) == 0 ? 4 * xHeight : 0);
        while (x < lineEnd) {
            int32_t letters = random.between(1, 9);
            for (int32_t l = 0; l < letters && x < lineEnd; ++l) {
                int32_t w = random.between(xHeight * 2 / 3, xHeight * 5 / 4);
                // One draw decides the whole letter: bit 0 is the ascender, bit 1 the descender,
                // and bits 2 to 6 switch on the left stem, right stem, top bar, base bar and
                // middle bar.
                uint32_t shape = random.next();
                int32_t y0 = base - xHeight;
                if (shape & 1) y0 = base - xHeight * 3 / 2;                            // ascender
                int32_t y1 = (shape & 2) && !(shape & 1) ? base + xHeight / 2 : base;  // descender
                if (shape & 4) blackRect(p, x, y0, x + stroke, y1);                    // left stem
                if (shape & 8) blackRect(p, x + w - stroke, base - xHeight, x + w, base);
                if (shape & 16) blackRect(p, x, base - xHeight, x + w, base - xHeight + stroke);
                if (shape & 32) blackRect(p, x, base - stroke, x + w, base);
                if (shape & 64) blackRect(p, x, base - xHeight / 2, x + w, base - xHeight / 2 + stroke);
                // The mask 0x3C covers the two stems and the top and base bars. A letter with none
                // of them gets a centre stem, so no letter is left blank; the middle bar is not in
                // the mask and may appear with it.
                if ((shape & 0x3C) == 0) blackRect(p, x + w / 2 - stroke / 2, y0, x + w / 2 + stroke, y1);
                // The step is at least four pixels beyond the letter's width, so the loop always
                // moves towards lineEnd. A letter begun just before lineEnd may reach past it.
                x += w + stroke * 2;
            }
            x += xHeight;  // the space between words
        }
    }
    // Speckles scale with the area: 2480 by 3508 pixels give 2174 black dots of 1 to 3 pixels a
    // side.
    for (int32_t i = 0; i < width * height / 4000; ++i) {
        int32_t x = random.below(width), y = random.below(height), s = random.between(1, 3);
        blackRect(p, x, y, x + s, y + s);
    }
    return p;
}

Picture screenshotPage(int32_t width, int32_t height, uint32_t seed) {
    Random random(seed);
    Picture p = blank(width, height, 8, 0);
    // The first 216 entries are a colour cube with index 36 * red + 6 * green + blue, each from 0
    // to 5 in steps of 51. Index 215 is therefore white, and index 53, the first title colour, is
    // (51, 102, 255).
    for (int i = 0; i < 216; ++i) p.palette.push_back(entry(i / 36 * 51, i / 6 % 6 * 51, i % 6 * 51));
    // Forty greys fill indices 216 to 255. The desktop uses the first sixteen, one for each band;
    // grey, index 250, has the level 34 * 255 / 39 = 222.
    for (int i = 0; i < 40; ++i) p.palette.push_back(entry(i * 255 / 39, i * 255 / 39, i * 255 / 39));
    const uint8_t black = 0, white = 215, grey = 250, title = 5 * 1 + 2 * 6 + 1 * 36, lightGrey = 252;
    // The desktop: a gradient in bands.
    for (int32_t y = 0; y < height; ++y)
        std::memset(p.pixels.data() + int64_t(y) * p.stride, uint8_t(216 + y * 16 / height), width);
    const int32_t windows = 24;
    for (int32_t i = 0; i < windows; ++i) {
        int32_t w = random.between(width / 8, width / 2), h = random.between(height / 8, height / 2);
        // A window is at most half the picture in each direction, so both arguments stay above
        // zero and the window lies wholly inside. The text and image loops below write pixels
        // without clipping and depend on that.
        int32_t x0 = random.below(width - w), y0 = random.below(height - h);
        fillRect(p, x0 - 2, y0 - 2, x0 + w + 2, y0 + h + 2, black);
        fillRect(p, x0, y0, x0 + w, y0 + h, random.below(3) == 0 ? lightGrey : white);
        fillRect(p, x0, y0, x0 + w, y0 + 40, uint8_t(title + random.below(4)));
        fillRect(p, x0 + w - 36, y0 + 6, x0 + w - 8, y0 + 34, uint8_t(5 * 36));  // close button
        int32_t sidebar = random.below(2) ? w / 5 : 0;
        if (sidebar) fillRect(p, x0, y0 + 40, x0 + sidebar, y0 + h, grey);
        // Lines of text: short strokes in one or two colours.
        uint8_t ink = random.below(4) == 0 ? uint8_t(random.below(216)) : black;
        // Glyphs are 14 rows high, so the 20 rows kept free here hold their unclipped writes above
        // the window's lower edge.
        for (int32_t ty = y0 + 60; ty + 20 < y0 + h; ty += 22) {
            int32_t tx = x0 + sidebar + 12, end = x0 + w - 12 - random.below(w / 3 + 1);
            while (tx < end) {
                int32_t word = random.between(3, 10);
                for (int32_t c = 0; c < word && tx + 8 < end; ++c) {
                    // The 29 low bits of one draw are reused over the 7 by 14 cell, and ink is
                    // limited to columns 0 and 5 and rows 0, 6 and 12. That gives letter-like
                    // strokes instead of noise.
                    uint32_t glyph = random.next();
                    for (int32_t gy = 0; gy < 14; ++gy)
                        for (int32_t gx = 0; gx < 7; ++gx)
                            if ((glyph >> ((gy * 7 + gx) % 29)) & 1 && (gx == 0 || gy % 6 == 0 || gx == 5))
                                p.pixels[int64_t(ty + gy) * p.stride + tx + gx] = ink;
                    tx += 9;
                }
                // Besides making the space between words, this step ends the line: with fewer than
                // nine pixels left the letter loop does nothing, and tx would otherwise never
                // reach end.
                tx += 9;
            }
        }
        // An image or icon inside some windows.
        if (random.below(3) == 0) {
            // The image shows the colour cube, red rising to the right and green downwards in six
            // steps each, with a random blue, so its indices stay within 0 to 215. If iw or ih is
            // 0, the loops do not run and the divisions by them are never reached.
            int32_t iw = std::min(w / 3, 400), ih = std::min(h / 3, 300);
            int32_t ix = x0 + w - iw - 20, iy = y0 + h - ih - 20;
            for (int32_t y = iy; y < iy + ih; ++y)
                for (int32_t x = ix; x < ix + iw; ++x)
                    p.pixels[int64_t(y) * p.stride + x] =
                        uint8_t(((x - ix) * 6 / iw) * 36 + ((y - iy) * 6 / ih) * 6 + random.below(6));
        }
    }
    // The task bar.
    fillRect(p, 0, height - 60, width, height, grey);
    for (int32_t x = 10; x + 50 < width / 2; x += 64)
        fillRect(p, x, height - 52, x + 48, height - 8, uint8_t(random.below(216)));
    return p;
}

// Each channel is the sum of a column wave and a row wave, both worked out once in tables. The
// pixel loop then needs additions alone, not sines and cosines for each pixel.
Picture photoPage(int32_t width, int32_t height, uint32_t seed) {
    Random random(seed);
    Picture p = blank(width, height, 24, 0);
    // Light and colour change slowly: a sum of a few waves across and down.
    std::vector<int32_t> across[3], down[3];
    for (int c = 0; c < 3; ++c) {
        across[c].resize(width);
        down[c].resize(height);
        double f1 = 1 + random.below(4), f2 = 2 + random.below(6), ph = random.below(628) / 100.0;
        for (int32_t x = 0; x < width; ++x)
            across[c][x] = int32_t(60 * std::sin(f1 * 3.14159 * x / width + ph) +
                                   25 * std::sin(f2 * 6.28318 * x / width));
        for (int32_t y = 0; y < height; ++y)
            down[c][y] = int32_t(110 + 50 * std::cos(f2 * 3.14159 * y / height + ph) +
                                 10 * std::sin(f1 * 9.4 * y / height));
    }
    for (int32_t y = 0; y < height; ++y) {
        uint8_t* row = p.pixels.data() + int64_t(y) * p.stride;
        for (int32_t x = 0; x < width; ++x) {
            // One draw serves all three channels, which take three bits each from separate bytes
            // of it; less 3, that is a noise of -3 to 4.
            uint32_t noise = random.next();
            for (int c = 0; c < 3; ++c) {
                int32_t v = across[c][x] + down[c][y] + int32_t((noise >> (8 * c)) & 7) - 3;
                // The waves add up to between -35 and 255, so with noise v can run from -38 to
                // 259. Without the clamp, -38 would wrap to 218 and leave bright dots in dark
                // areas.
                row[3 * x + c] = uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
            }
        }
    }
    return p;
}

Picture posterPage(int32_t width, int32_t height, uint32_t seed) {
    Random random(seed);
    // 0x77 sets both pixels of each byte to colour 7, the light grey of the table below.
    Picture p = blank(width, height, 4, 0x77);
    static const int rgb[16][3] = {{0, 0, 0},       {128, 0, 0},   {0, 128, 0},   {128, 128, 0},
                                   {0, 0, 128},     {128, 0, 128}, {0, 128, 128}, {192, 192, 192},
                                   {128, 128, 128}, {255, 0, 0},   {0, 255, 0},   {255, 255, 0},
                                   {0, 0, 255},     {255, 0, 255}, {0, 255, 255}, {255, 255, 255}};
    for (const auto& c : rgb) p.palette.push_back(entry(c[0], c[1], c[2]));
    for (int32_t shape = 0; shape < 60; ++shape) {
        int32_t cx = random.below(width), cy = random.below(height),
                r = random.between(width / 40, width / 6);
        uint8_t a = uint8_t(random.below(16)), b = uint8_t(random.below(16));
        bool dithered = random.below(3) == 0, round = random.below(2) == 0;
        for (int32_t y = std::max(0, cy - r); y < std::min(height, cy + r); ++y) {
            int32_t half = r;
            if (round) {
                int64_t dy = y - cy;
                // Half the width of the circle at this row: with r = 100 and dy = -60 it is 80. dy
                // never exceeds r in size, so the root is of zero or more; at dy = -r the row is
                // empty.
                half = int32_t(std::sqrt(double(int64_t(r) * r - dy * dy)));
            }
            int32_t x0 = std::max(0, cx - half), x1 = std::min(width, cx + half);
            for (int32_t x = x0; x < x1; ++x) {
                // The outline is the first and last four pixels of each row, counted after
                // clipping to the picture. Inside it, dithered shapes alternate a and b like a
                // chessboard.
                bool edge = x - x0 < 4 || x1 - x <= 4;
                uint8_t colour = edge ? 0 : dithered && ((x ^ y) & 1) ? b : a;
                setNibble(p, x, y, colour);
            }
        }
    }
    return p;
}

namespace {

void put16(Bytes& b, size_t at, int32_t v) {
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
}

}  // namespace

// Writes the header, then for each row all its planes in turn, then the palette trailer for 8-bit
// pictures. planes4 expects a 4-bit picture, because it reads the rows as nibbles; at 24 bits it
// has no effect.
Bytes encodePage(const Picture& picture, bool planes4) {
    const bool rgb = picture.depth == 24;
    const int32_t planes = rgb ? 3 : planes4 ? 4 : 1;
    const int32_t bitsPerPlane = rgb ? 8 : planes4 ? 1 : picture.depth;
    const int32_t lineBytes = harness::pcxLineBytes(picture.width, bitsPerPlane);
    Bytes out(128, 0);
    out[0] = 10, out[1] = 5, out[2] = 1, out[3] = uint8_t(bitsPerPlane);
    // The header holds the last column and row, not the size: a width of 2480 is stored as 2479,
    // bytes AF 09. The first column and row stay zero from the fill above.
    put16(out, 8, picture.width - 1);
    put16(out, 10, picture.height - 1);
    put16(out, 12, 300);
    put16(out, 14, 300);
    for (size_t i = 0; i < 16 && i < picture.palette.size() && picture.depth < 8; ++i) {
        out[16 + 3 * i] = picture.palette[i].red;
        out[17 + 3 * i] = picture.palette[i].green;
        out[18 + 3 * i] = picture.palette[i].blue;
    }
    out[65] = uint8_t(planes);
    put16(out, 66, lineBytes);
    put16(out, 68, 1);
    Bytes line(size_t(lineBytes) + 8);
    for (int32_t y = 0; y < picture.height; ++y) {
        const uint8_t* row = picture.row(y);
        for (int32_t k = 0; k < planes; ++k) {
            // The plane branch below only ORs bits in, so bits of the line before would show
            // through without this. It also keeps the padding at the line's end zero.
            std::fill(line.begin(), line.end(), 0);
            if (rgb) {
                for (int32_t x = 0; x < picture.width; ++x) line[x] = row[3 * x + k];
            } else if (planes4) {
                for (int32_t x = 0; x < picture.width; ++x) {
                    uint8_t nibble = (x & 1) ? row[x >> 1] & 15 : row[x >> 1] >> 4;
                    // Plane k collects bit k of each pixel: colour 5, binary 0101, sets its bit in
                    // planes 0 and 2.
                    if ((nibble >> k) & 1) line[x >> 3] |= uint8_t(0x80 >> (x & 7));
                }
            } else {
                // The two row lengths may be padded differently; taking the smaller keeps the copy
                // inside the source row.
                std::memcpy(line.data(), row, std::min(lineBytes, picture.stride));
            }
            harness::encodeRuns(line.data(), size_t(lineBytes), out);
        }
    }
    if (picture.depth == 8) {
        // The value 12 marks the palette that follows. Short palettes are filled up to 256
        // entries, so the trailer is 769 bytes whatever the picture holds.
        out.push_back(12);
        for (int i = 0; i < 256; ++i) {
            PaletteEntry e = i < int(picture.palette.size()) ? picture.palette[i] : PaletteEntry{};
            out.insert(out.end(), {e.red, e.green, e.blue});
        }
    }
    return out;
}

void writeFile(const std::string& path, const Bytes& bytes) {
    if (!harness::writeBytes(path, bytes.data(), bytes.size())) std::abort();
}

// ---- loading

namespace {

struct LoadHost {
    BitmapDescriptor bitmap;
    uint64_t touched = 0;
    uint64_t rowBytes = 0;
    Bytes* copy = nullptr;
};

ResultCode touchRow(uint64_t context, BitmapDescriptor* bitmap, uint8_t* row, uint32_t, int32_t, int32_t,
                    uint64_t) {
    auto* host = reinterpret_cast<LoadHost*>(context);
    int32_t length = bitmap->bytesPerLine;
    // Reads one byte at each end of the row, so the callback costs little beside the load being
    // timed. When copy is set, rows are appended in the order they arrive.
    host->touched += row[0] + row[length - 1];
    host->rowBytes += uint64_t(length);
    if (host->copy != nullptr) host->copy->insert(host->copy->end(), row, row + length);
    return RESULT_OK;
}

ResultCode runLoad(const std::string& path, int32_t pageNumber, uint32_t readBufferSize, LoadHost* host) {
    FileInfo info{};
    // The bitmap must match the page, so its shape is read first. This happens on each call and is
    // part of any time measured around loadPage.
    ResultCode described = harness::describe(path, pageNumber, &info);
    if (described != RESULT_OK) return described;
    host->bitmap = BitmapDescriptor{};
    host->bitmap.width = info.width;
    host->bitmap.height = info.height;
    host->bitmap.bitsPerPixel = info.bitsPerPixel;
    host->bitmap.bytesPerLine = harness::hostStride(info.width, info.bitsPerPixel);
    FileOptions options{};
    options.pageNumber = pageNumber;
    LoadRequest request{};
    request.fileName = path.c_str();
    request.bitmap = &host->bitmap;
    request.rowCallback = touchRow;
    request.hostLoadContext = reinterpret_cast<uint64_t>(host);
    request.readBufferSize = readBufferSize;
    request.options = &options;
    ResultCode result = fltLoad(&request);
    kernelFreeBitmap(&host->bitmap);
    return result;
}

}  // namespace

ResultCode loadPage(const std::string& path, int32_t pageNumber, uint32_t readBufferSize,
                    uint64_t* rowBytes) {
    LoadHost host;
    ResultCode result = runLoad(path, pageNumber, readBufferSize, &host);
    // Written on failure too, with the bytes delivered up to then.
    if (rowBytes != nullptr) *rowBytes = host.rowBytes;
    return result;
}

ResultCode loadRows(const std::string& path, int32_t pageNumber, Bytes* rows, int32_t* stride) {
    LoadHost host;
    rows->clear();
    host.copy = rows;
    ResultCode result = runLoad(path, pageNumber, 1 << 16, &host);
    *stride = host.bitmap.bytesPerLine;
    return result;
}

// ---- saving

namespace {

struct SaveHost {
    BitmapDescriptor source;  // first, so that releaseBitmap finds the host from it
    BitmapDescriptor prepared;
    const Picture* picture;
    Bytes rowBuffer;
    Bytes paletteBlock;
};

ResultCode prepare(BitmapDescriptor* source, BitmapDescriptor** prepared, int32_t, uint32_t*,
                   uint8_t** rowBuffer, int32_t, uint64_t, uint64_t, uint8_t** paletteBlock) {
    // The filter passes back the address of source, which is also the address of the host. The
    // buffers handed out belong to the host, so release clears the pointers and frees nothing.
    auto* host = reinterpret_cast<SaveHost*>(source);
    *prepared = &host->prepared;
    *rowBuffer = host->rowBuffer.data();
    *paletteBlock = host->paletteBlock.data();
    return 1;
}

ResultCode release(BitmapDescriptor*, BitmapDescriptor** prepared, uint32_t*, uint8_t** rowBuffer,
                   uint8_t** paletteBlock) {
    *prepared = nullptr;
    *rowBuffer = nullptr;
    *paletteBlock = nullptr;
    return 1;
}

ResultCode fetchRow(BitmapDescriptor* source, BitmapDescriptor*, uint8_t* rowBuffer, int32_t rowIndex,
                    int32_t, uint32_t, uint64_t, uint64_t, uint8_t*) {
    auto* host = reinterpret_cast<SaveHost*>(source);
    // Copies the row with its padding, so rowBuffer must hold at least stride bytes; savePage
    // allocates more than that.
    std::memcpy(rowBuffer, host->picture->row(rowIndex), size_t(host->picture->stride));
    return 1;
}

}  // namespace

ResultCode savePage(const std::string& path, const Picture& picture, int32_t pageNumber, uint32_t pageFlags,
                    uint32_t saveFlags) {
    SaveHost host{};
    host.picture = &picture;
    host.source.width = picture.width;
    host.source.height = picture.height;
    host.source.bitsPerPixel = picture.depth;
    host.source.bytesPerLine = picture.stride;
    host.source.rowOrigin = 1;
    host.source.xResolution = 300;
    host.source.yResolution = 300;
    host.source.paletteSize = int32_t(picture.palette.size());
    // Copied after the last field of source is set; a field filled in below this line would be
    // missing from prepared.
    host.prepared = host.source;
    host.rowBuffer.assign(size_t(picture.stride) + size_t(harness::pcxLineBytes(picture.width, 8)) + 16, 0);
    // Entries start 8 bytes into the block, with room for 256 after that. A longer palette would
    // run past its end.
    host.paletteBlock.assign(8 + 256 * sizeof(PaletteEntry), 0);
    if (!picture.palette.empty())
        std::memcpy(host.paletteBlock.data() + 8, picture.palette.data(),
                    picture.palette.size() * sizeof(PaletteEntry));
    FileOptions options{};
    options.pageNumber = pageNumber;
    options.flags = pageFlags;
    SaveRequest request{};
    request.fileName = path.c_str();
    request.bitmap = &host.source;
    request.targetBitsPerPixel = picture.depth;
    request.flags = saveFlags;
    request.options = &options;
    request.describeFile = harness::describeFile;
    request.prepareBitmap = prepare;
    request.releaseBitmap = release;
    request.getRow = fetchRow;
    return fltSave(&request);
}

// ---- scratch files

namespace {

struct Scratch {
    std::filesystem::path root;
    Scratch() {
        const char* tmp = std::getenv("TMPDIR");
        root =
            std::filesystem::path(tmp != nullptr ? tmp : "/tmp") / ("pcxbench." + std::to_string(::getpid()));
        std::filesystem::create_directories(root);
    }
    ~Scratch() {
        // With an error code remove_all reports failure instead of throwing, and an exception
        // leaving a destructor at exit would end the program.
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
};

}  // namespace

std::string scratchPath(const std::string& name) {
    // Made on the first call and removed at normal exit. std::abort, as in writeFile, skips that
    // removal and leaves the folder behind.
    static Scratch scratch;
    return (scratch.root / name).string();
}

}  // namespace bench
