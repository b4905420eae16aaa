/*
 * Draws four pictures of one size, at 1, 4, 8 and 24 bits, out of arithmetic on the pixel
 * coordinates. Each chart first makes a blank picture and, where it is indexed, fills the palette.
 * It then has title() paint a band across the top, and the height that title() returns is where
 * the pattern below starts. The band may be taller than a small picture, so the fills stop at the
 * picture's height and the pixel writers drop points outside it.
 */
#include "Charts.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "Font.h"

namespace pcxtool {

using pcxhost::Picture;
using pcxhost::PixelKind;
using pcxhost::Rgb;

namespace {

// Size, kind and depth are set before allocate(), which takes no arguments and has just these
// fields to go by.
Picture blank(int32_t width, int32_t height, PixelKind kind, int32_t depth) {
    Picture picture;
    picture.width = width;
    picture.height = height;
    picture.kind = kind;
    picture.sourceDepth = depth;
    picture.xDpi = 96;
    picture.yDpi = 96;
    picture.allocate();
    return picture;
}

// Writes one byte value (an index or a grey) at x, y when inside.
void put(Picture& picture, int x, int y, uint8_t value) {
    if (x < 0 || y < 0 || x >= picture.width || y >= picture.height) return;
    picture.row(y)[x] = value;
}

void putRgb(Picture& picture, int x, int y, Rgb c) {
    if (x < 0 || y < 0 || x >= picture.width || y >= picture.height) return;
    // Three bytes per pixel, in the order r, g, b. The cast makes the offset a size_t before it is
    // added to the row pointer.
    uint8_t* p = picture.row(y) + 3 * size_t(x);
    p[0] = c.r;
    p[1] = c.g;
    p[2] = c.b;
}

// One step for each full 160 pixels of width and at least 1: a width of 640 gives 4, a width of
// 100 gives 1.
int titleScale(int32_t width) { return std::max(1, width / 160); }

// The title on a band of its own colour across the top; the band's height.
template <typename Plot, typename Fill>
int title(const std::string& text, int32_t width, Plot plot, Fill fillBand) {
    const int scale = titleScale(width);
    // The glyph height plus a margin of two scale units above and two below, which is why the text
    // starts at 2 * scale.
    const int band = GLYPH_HEIGHT * scale + 4 * scale;
    // The band has to be filled before the text is drawn, or it would cover the title.
    fillBand(band);
    drawText(text, 2 * scale, 2 * scale, scale, [&](int x, int y) { plot(x, y); });
    return band;
}

Picture blackAndWhite(int32_t width, int32_t height) {
    // Kept as one grey byte per pixel even though the source depth is 1; the drawing below writes
    // just 0 and 255.
    Picture p = blank(width, height, PixelKind::Grey, 1);
    std::fill(p.pixels.begin(), p.pixels.end(), uint8_t(255));
    int top = title(
        "PCXTOOL 1 BIT", width, [&](int x, int y) { put(p, x, y, 255); },
        [&](int band) {
            for (int y = 0; y < band && y < height; ++y) std::fill(p.row(y), p.row(y) + width, uint8_t(0));
        });
    const int half = width / 2;
    // Left: checkerboards whose squares grow from 1 to 32 pixels, band by band.
    const int bands = 6;
    // At least 1, since a picture with fewer than six rows under the title would otherwise cause a
    // division by zero below.
    const int bandHeight = std::max(1, (height - top) / bands);
    for (int y = top; y < height; ++y) {
        // The cap catches rows left over by the division. With 100 rows below the title bandHeight
        // is 16, so rows 96 to 99 would land in a seventh band; they stay in the sixth, with
        // squares of 32 pixels.
        int size = 1 << std::min(bands - 1, (y - top) / bandHeight);
        // A square is black when its column and row numbers add up to an odd number.
        for (int x = 0; x < half; ++x) put(p, x, y, ((x / size + (y - top) / size) & 1) ? 0 : 255);
    }
    // Right: concentric rings.
    const double cx = half + (width - half) / 2.0, cy = top + (height - top) / 2.0;
    // Ring thickness, at least 2 pixels. A width of 640 gives 8, so a pixel 20 away from the
    // centre is in ring 2, which is even and white.
    const double ring = std::max(2.0, width / 80.0);
    for (int y = top; y < height; ++y)
        for (int x = half; x < width; ++x) {
            double r = std::hypot(x - cx, y - cy);
            put(p, x, y, (int(r / ring) & 1) ? 0 : 255);
        }
    return p;
}

Picture sixteenColors(int32_t width, int32_t height) {
    Picture p = blank(width, height, PixelKind::Indexed, 4);
    // The order matters: the title is drawn with index 15, white, on a band of index 0, black.
    p.palette = {{0, 0, 0},     {0, 0, 170},    {0, 170, 0},    {0, 170, 170},
                 {170, 0, 0},   {170, 0, 170},  {170, 85, 0},   {170, 170, 170},
                 {85, 85, 85},  {85, 85, 255},  {85, 255, 85},  {85, 255, 255},
                 {255, 85, 85}, {255, 85, 255}, {255, 255, 85}, {255, 255, 255}};
    int top = title(
        "PCXTOOL 4 BITS", width, [&](int x, int y) { put(p, x, y, 15); },
        [&](int band) {
            for (int y = 0; y < band && y < height; ++y) std::fill(p.row(y), p.row(y) + width, uint8_t(0));
        });
    // The upper two thirds below the title hold the bars: with 300 rows there, 200 are bars and
    // 100 are stripes.
    const int split = top + (height - top) * 2 / 3;
    for (int y = top; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // Multiplying before dividing spreads the 16 bars over the whole width. As x stays
            // below width, the result is between 0 and 15.
            int bar = x * 16 / width;
            // Below the bars, diagonal stripes of every colour.
            int stripe = ((x + y) / std::max(1, width / 64)) & 15;
            put(p, x, y, uint8_t(y < split ? bar : stripe));
        }
    return p;
}

Picture twoHundredFiftySixColors(int32_t width, int32_t height) {
    Picture p = blank(width, height, PixelKind::Indexed, 8);
    // A 6 x 6 x 6 colour cube in steps of 51, where a colour sits at index 36 * r + 6 * g + b. Its
    // last entry, 215, is white, and the title relies on that index.
    for (int r = 0; r < 6; ++r)
        for (int g = 0; g < 6; ++g)
            for (int b = 0; b < 6; ++b)
                p.palette.push_back(Rgb{uint8_t(51 * r), uint8_t(51 * g), uint8_t(51 * b)});
    // Forty greys fill indices 216 to 255, which completes the 256 entries. They run from 6 at i =
    // 0 over 12 at i = 1 to 255 at i = 39.
    for (int i = 0; i < 40; ++i) {
        uint8_t v = uint8_t(6 + i * 249 / 39);
        p.palette.push_back(Rgb{v, v, v});
    }
    int top = title(
        "PCXTOOL 8 BITS", width, [&](int x, int y) { put(p, x, y, 215); },
        [&](int band) {
            for (int y = 0; y < band && y < height; ++y) std::fill(p.row(y), p.row(y) + width, uint8_t(0));
        });
    // A 16 x 16 grid of swatches, one for every palette entry.
    for (int y = top; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // With 320 rows below the title and a width of 640, the pixel 100 rows down at x = 320
            // is in row 5, column 8, and gets index 88.
            int row = (y - top) * 16 / std::max(1, height - top), col = x * 16 / width;
            put(p, x, y, uint8_t(row * 16 + col));
        }
    return p;
}

// Each channel is a ramp over the wheel, clamped to 0 to 1. At h = 0 the three are 1, 0, 0, red;
// at h = 1 they are 1, 1, 0, yellow; at h = 5 they are 1, 0, 1, magenta.
Rgb hue(double h, double light) {
    // h in [0, 6): the colour wheel; light from 0 (black) over 0.5 (pure) to 1 (white).
    double r = std::clamp(std::abs(h - 3) - 1, 0.0, 1.0);
    double g = std::clamp(2 - std::abs(h - 2), 0.0, 1.0);
    double b = std::clamp(2 - std::abs(h - 4), 0.0, 1.0);
    auto shade = [&](double c) {
        // The lower half scales the channel towards black and the upper half blends it towards
        // white; both give c itself at 0.5, so there is no jump. A full channel at light 0.25
        // becomes 0.5 and is stored as 128.
        double v = light < 0.5 ? c * light * 2 : c + (1 - c) * (light - 0.5) * 2;
        return uint8_t(std::lround(std::clamp(v, 0.0, 1.0) * 255));
    };
    return Rgb{shade(r), shade(g), shade(b)};
}

Picture trueColor(int32_t width, int32_t height) {
    Picture p = blank(width, height, PixelKind::Rgb, 24);
    int top = title(
        "PCXTOOL 24 BITS", width,
        [&](int x, int y) {
            putRgb(p, x, y, Rgb{255, 255, 255});
        },
        [&](int band) {
            for (int y = 0; y < band && y < height; ++y)
                for (int x = 0; x < width; ++x) putRgb(p, x, y, Rgb{0, 0, 0});
        });
    // The bottom eighth below the title, at least one row, is a grey ramp.
    const int greyTop = height - std::max(1, (height - top) / 8);
    for (int y = top; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            if (y >= greyTop) {
                // Dividing by width - 1 lets the last column reach 255. The lower limit of 1
                // covers a picture one pixel wide.
                uint8_t v = uint8_t(x * 255 / std::max(1, width - 1));
                putRgb(p, x, y, Rgb{v, v, v});
                continue;
            }
            double h = 6.0 * x / width;
            // Runs from 1, white, in the first row below the title down to just above 0 in the row
            // before the grey ramp.
            double light = 1.0 - double(y - top) / std::max(1, greyTop - top);
            putRgb(p, x, y, hue(h, light));
        }
    return p;
}

}  // namespace

std::vector<Chart> drawCharts(int32_t width, int32_t height) {
    return {{1, blackAndWhite(width, height)},
            {4, sixteenColors(width, height)},
            {8, twoHundredFiftySixColors(width, height)},
            {24, trueColor(width, height)}};
}

}  // namespace pcxtool
