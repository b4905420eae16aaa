/*
 * Converts a picture to packed rows of a chosen colour depth, and picks the depth that suits a
 * picture. Setting up settles the palette and a mode: plain 24-bit copy, a table per byte value,
 * an exact colour lookup, grey levels or the nearest colour. After that row() maps a single source
 * row to palette indices and packs them. With dithering, rows are tied together by the error rows
 * carried from one to the next, so they are cheapest from top to bottom; a request out of order
 * starts the diffusion again at the first row.
 */
#include "DepthConversion.h"

#include <algorithm>
#include <set>

namespace pcxhost {
namespace {

// Only a strictly smaller distance replaces the best so far, so a tie goes to the earlier level:
// with 10 and 20, the value 15 picks 10.
size_t nearestLevel(const std::vector<uint8_t>& levels, int32_t value) {
    size_t best = 0;
    int32_t bestDistance = 1 << 30;
    for (size_t i = 0; i < levels.size(); ++i) {
        int32_t d = std::abs(value - int32_t(levels[i]));
        if (d < bestDistance) bestDistance = d, best = i;
    }
    return best;
}

}  // namespace

// rows_ is set from the object inMemory_ holds, so inMemory_ has to be initialised first. No
// summary is passed; setUp() makes one when it needs it.
DepthConverter::DepthConverter(const Picture& picture, int32_t depth, bool dither)
    : inMemory_(std::make_unique<PictureInMemory>(picture)),
      rows_(*inMemory_),
      picture_(picture),
      depth_(depth),
      dither_(dither) {
    setUp(nullptr);
}

// inMemory_ stays null here, which tells setUp() that the rows come from the caller. A null
// summary is allowed.
DepthConverter::DepthConverter(PictureRows& rows, const PictureSummary* summary, int32_t depth, bool dither)
    : rows_(rows), picture_(rows.shape()), depth_(depth), dither_(dither) {
    setUp(summary);
}

void DepthConverter::setUp(const PictureSummary* given) {
    const Picture& picture = picture_;
    const int32_t depth = depth_;
    PictureSummary found;
    // Summarizing is put off until something asks for it and then done once. The result lives in a
    // local, so nothing may keep the pointer after setUp() returns.
    auto summary = [&]() -> const PictureSummary& {
        if (given == nullptr) {
            found = summarize(rows_);
            given = &found;
        }
        return *given;
    };
    const size_t width = size_t(std::max(picture.width, 0));
    rgbRow_.resize(width * 3);
    indexRow_.resize(width);
    if (depth == 24) {
        mode_ = Mode::Copy24;
        return;
    }
    // 16 colours at depth 4, 256 at depth 8.
    const size_t maxColors = size_t(1) << depth;

    if (depth == 1) {
        // Black and white: index 1 is white, as the header's palette says.
        palette_ = {Rgb{0, 0, 0}, Rgb{255, 255, 255}};
        // Colours have to be weighed into a grey here. The grey branch further down can take red
        // alone, as its pictures have equal channels. Set before setUpGreyLevels(), which reads
        // it.
        lumaGrey_ = true;
        // Without diffusion every pixel maps alone, so rows from a file are
        // not looked at first (and exact stays false).
        if (dither_ || inMemory_ != nullptr || given != nullptr)
            exact_ = summary().blackAndWhite;
        else
            exact_ = false;
        setUpGreyLevels({0, 255});
        return;
    }

    const bool grey = summary().grey;
    if (picture.kind == PixelKind::Indexed) {
        const std::vector<bool>& used = summary().usedValues;
        size_t usedCount = size_t(std::count(used.begin(), used.end(), true));
        if (picture.palette.size() <= maxColors) {
            // The picture's own palette and indices, unchanged.
            palette_ = picture.palette;
            mode_ = Mode::Lut;
            // Indices keep their value; one beyond the palette becomes 0.
            for (int v = 0; v < 256; ++v) lut_[v] = uint8_t(v < int(palette_.size()) ? v : 0);
            return;
        }
        // The palette is too long but few of its entries are in use, so those are renumbered
        // without gaps: values 3, 9 and 200 become 0, 1 and 2. Table entries for unused values do
        // not matter, as no pixel looks them up.
        if (usedCount <= maxColors) {
            for (int v = 0; v < 256; ++v) {
                if (!used[size_t(v)]) continue;
                lut_[v] = uint8_t(palette_.size());
                palette_.push_back(size_t(v) < picture.palette.size() ? picture.palette[size_t(v)] : Rgb{});
            }
            mode_ = Mode::Lut;
            return;
        }
    }

    if (grey) {
        // Grey levels present, exact when they fit.
        std::vector<bool> present(256, false);
        if (picture.kind == PixelKind::Rgb) {
            for (uint32_t c : summary().colors) present[c >> 16] = true;  // a grey picture has 256 at most
        } else {
            const std::vector<bool>& used = summary().usedValues;
            for (int v = 0; v < 256; ++v)
                if (used[size_t(v)])
                    present[picture.kind == PixelKind::Grey      ? size_t(v)
                            : size_t(v) < picture.palette.size() ? picture.palette[size_t(v)].r
                                                                 : 0] = true;
        }
        std::vector<uint8_t> levels;
        if (depth == 8) {
            for (int v = 0; v < 256; ++v) levels.push_back(uint8_t(v));  // the identity ramp holds every grey
        } else {
            for (int v = 0; v < 256; ++v)
                if (present[size_t(v)]) levels.push_back(uint8_t(v));
            if (levels.size() > maxColors) {
                exact_ = false;
                levels.clear();
                // Too many greys, so an even ramp takes their place: at depth 4 the steps are 255
                // * i / 15, that is 0, 17, 34 and so on up to 255.
                for (size_t i = 0; i < maxColors; ++i) levels.push_back(uint8_t(255 * i / (maxColors - 1)));
            }
        }
        // Same order as the levels, so one index serves both the palette and levels_.
        for (uint8_t level : levels) palette_.push_back(Rgb{level, level, level});
        setUpGreyLevels(std::move(levels));
        return;
    }

    const std::vector<uint32_t>& distinct = summary().colors;
    // Few enough colours to keep each one. mapRow() looks them up without a fallback, so the
    // summary must list every colour that the rows contain.
    if (distinct.size() <= maxColors) {
        for (uint32_t key : distinct) {
            exactRgb_.emplace(key, uint8_t(palette_.size()));
            palette_.push_back(unpackRgb(key));
        }
        mode_ = Mode::ExactRgb;
        return;
    }
    exact_ = false;
    palette_ = choosePalette(rows_, int(maxColors));
    nearest_ = std::make_unique<NearestColor>(palette_);
    mode_ = Mode::NearestRgb;
    if (!dither_ && picture.kind == PixelKind::Indexed) {
        // Each palette entry maps to one target entry: a table serves every pixel.
        for (size_t v = 0; v < picture.palette.size() && v < 256; ++v)
            lut_[v] = (*nearest_)(picture.palette[v]);
        mode_ = Mode::Lut;
    }
    if (dither_) {
        // Three channels per cell and two cells more than pixels: pixel x uses cell x + 1, which
        // leaves a guard cell at each end.
        errorThis_.assign((width + 2) * 3, 0);
        errorNext_.assign((width + 2) * 3, 0);
    }
}

// Relies on exact_ and lumaGrey_, which the caller must have settled before.
void DepthConverter::setUpGreyLevels(std::vector<uint8_t> levels) {
    levels_ = std::move(levels);
    for (int v = 0; v < 256; ++v) greyIndex_[v] = uint8_t(nearestLevel(levels_, v));
    mode_ = Mode::GreyLevels;
    // When each grey has its own level there is no error to spread. Turning dithering off gives
    // the same pixels and lets rows be asked for in any order.
    if (!dither_ || exact_) {
        dither_ = false;
        if (picture_.kind != PixelKind::Rgb) {
            // Grey or indexed: one table from byte value to target index.
            mode_ = Mode::Lut;
            for (int v = 0; v < 256; ++v) {
                uint8_t g;
                if (picture_.kind == PixelKind::Grey) {
                    g = uint8_t(v);
                } else {
                    Rgb c = size_t(v) < picture_.palette.size() ? picture_.palette[size_t(v)] : Rgb{};
                    g = lumaGrey_ ? luma(c) : c.r;
                }
                lut_[v] = greyIndex_[g];
            }
        }
        return;
    }
    const size_t width = size_t(std::max(picture_.width, 0));
    errorThis_.assign(width + 2, 0);
    errorNext_.assign(width + 2, 0);
}

// Brings a row of whatever kind to three bytes per pixel, so the other modes need only one form of
// input.
void DepthConverter::sourceRgb(int32_t y, uint8_t* rgb) const {
    const uint8_t* src = rows_.row(y);
    const size_t width = size_t(picture_.width);
    switch (picture_.kind) {
        case PixelKind::Rgb: std::copy(src, src + width * 3, rgb); return;
        case PixelKind::Grey:
            for (size_t x = 0; x < width; ++x) rgb[3 * x] = rgb[3 * x + 1] = rgb[3 * x + 2] = src[x];
            return;
        case PixelKind::Indexed:
            for (size_t x = 0; x < width; ++x) {
                Rgb c = src[x] < picture_.palette.size() ? picture_.palette[src[x]] : Rgb{};
                rgb[3 * x] = c.r;
                rgb[3 * x + 1] = c.g;
                rgb[3 * x + 2] = c.b;
            }
            return;
    }
}

uint8_t DepthConverter::sourceGrey(const uint8_t* rgb, int32_t x) const {
    const uint8_t* p = rgb + 3 * size_t(x);
    // Without weighing, the first channel is enough: the grey levels were then set up for a
    // picture whose channels are equal.
    return lumaGrey_ ? luma(Rgb{p[0], p[1], p[2]}) : p[0];
}

// Writes one index byte per pixel; packing is left to row(). With dithering it also moves the
// error rows on, so each call must be for the row after the last one.
void DepthConverter::mapRow(int32_t y, uint8_t* indices) {
    const int32_t width = picture_.width;
    if (mode_ == Mode::Lut) {
        const uint8_t* src = rows_.row(y);
        for (int32_t x = 0; x < width; ++x) indices[x] = lut_[src[x]];
        return;
    }
    sourceRgb(y, rgbRow_.data());
    const uint8_t* rgb = rgbRow_.data();
    if (mode_ == Mode::ExactRgb) {
        for (int32_t x = 0; x < width; ++x) {
            const uint8_t* p = rgb + 3 * size_t(x);
            // The key has red in the top byte, like the summary's colours; at() throws for a
            // colour that is not among them.
            indices[x] = exactRgb_.at(uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]);
        }
        return;
    }
    if (!dither_) {
        for (int32_t x = 0; x < width; ++x) {
            if (mode_ == Mode::GreyLevels) {
                indices[x] = greyIndex_[sourceGrey(rgb, x)];
            } else {
                const uint8_t* p = rgb + 3 * size_t(x);
                indices[x] = (*nearest_)(Rgb{p[0], p[1], p[2]});
            }
        }
        return;
    }

    // Floyd-Steinberg, left to right; errors are kept in sixteenths, with one
    // guard cell at each end of the row.
    std::fill(errorNext_.begin(), errorNext_.end(), 0);
    if (mode_ == Mode::GreyLevels) {
        for (int32_t x = 0; x < width; ++x) {
            // The sixteenths are divided only here, once all shares have been added, so that small
            // ones are not rounded away one by one.
            int32_t value = int32_t(sourceGrey(rgb, x)) + errorThis_[size_t(x) + 1] / 16;
            // Keeps the value inside the 256-entry table and stops errors from piling up beyond
            // what a pixel can show.
            value = std::clamp(value, 0, 255);
            uint8_t index = greyIndex_[value];
            indices[x] = index;
            // With levels 0 and 255, a grey of 100 maps to 0 and leaves an error of 100. The right
            // neighbour is owed 700 sixteenths and gains 43; if it is 100 too, it becomes 143 and
            // turns white.
            int32_t error = value - int32_t(levels_[index]);
            errorThis_[size_t(x) + 2] += error * 7;
            errorNext_[size_t(x)] += error * 3;
            errorNext_[size_t(x) + 1] += error * 5;
            errorNext_[size_t(x) + 2] += error * 1;
        }
    } else {
        for (int32_t x = 0; x < width; ++x) {
            const uint8_t* p = rgb + 3 * size_t(x);
            int32_t value[3];
            for (size_t k = 0; k < 3; ++k)
                value[k] = std::clamp(int32_t(p[k]) + errorThis_[(size_t(x) + 1) * 3 + k] / 16, 0, 255);
            uint8_t index = (*nearest_)(Rgb{uint8_t(value[0]), uint8_t(value[1]), uint8_t(value[2])});
            indices[x] = index;
            // The error is measured against the colour that will be shown, for each channel on its
            // own.
            Rgb chosen = nearest_->palette()[index];
            int32_t error[3] = {value[0] - chosen.r, value[1] - chosen.g, value[2] - chosen.b};
            for (size_t k = 0; k < 3; ++k) {
                errorThis_[(size_t(x) + 2) * 3 + k] += error[k] * 7;
                errorNext_[size_t(x) * 3 + k] += error[k] * 3;
                errorNext_[(size_t(x) + 1) * 3 + k] += error[k] * 5;
                errorNext_[(size_t(x) + 2) * 3 + k] += error[k] * 1;
            }
        }
    }
    // What was gathered for the row below becomes current; the old row is cleared at the start of
    // the next dithered call.
    std::swap(errorThis_, errorNext_);
}

void DepthConverter::row(int32_t y, uint8_t* out) {
    if (mode_ == Mode::Copy24) {
        sourceRgb(y, out);
        return;
    }
    // The bits can be used directly only if the table maps black to 0 and white to 1. If
    // blackBits() has none to give, the usual way below is taken.
    if (mode_ == Mode::Lut && depth_ == 1 && picture_.kind == PixelKind::Grey && lut_[0] == 0 &&
        lut_[255] == 1) {
        // Black and white bits from the file: index 1 is white, so the bits inverted.
        if (const uint8_t* bits = rows_.blackBits(y)) {
            const size_t bytes = (size_t(picture_.width) + 7) / 8;
            for (size_t i = 0; i < bytes; ++i) out[i] = uint8_t(~bits[i]);
            // Inverting also flips the unused bits at the end. For a width of 10 the mask is 0xC0,
            // which keeps the last byte's top two bits and zeroes the rest.
            if (picture_.width % 8 != 0) out[bytes - 1] &= uint8_t(0xFF << (8 - picture_.width % 8));
            return;
        }
    }
    if (dither_ && y != nextRow_) {
        // The diffusion must see every row above this one: start again from the top.
        std::fill(errorThis_.begin(), errorThis_.end(), 0);
        // The indices are thrown away; only the errors that these rows leave behind are wanted.
        // The cost grows with y.
        for (int32_t r = 0; r < y; ++r) mapRow(r, indexRow_.data());
    }
    mapRow(y, indexRow_.data());
    nextRow_ = y + 1;
    packIndices(indexRow_.data(), picture_.width, depth_, out);
}

int32_t naturalDepth(const Picture& picture) {
    PictureInMemory rows(picture);
    return naturalDepth(picture, summarize(rows));
}

// The tests run from the smallest depth up, and the first that fits wins. The source's own depth
// counts as well as the number of colours: 10 colours from an 8-bit palette picture stay at 8
// bits.
int32_t naturalDepth(const Picture& shape, const PictureSummary& summary) {
    if (shape.sourceDepth == 1 && summary.blackAndWhite) return 1;
    const size_t colors = summary.colors.size();
    // Two colours alone are not enough, because depth 1 has a fixed palette of black and white; a
    // red and blue picture goes on to the tests below.
    if (colors <= 2 && summary.blackAndWhite && shape.sourceDepth <= 8) return 1;
    if (colors <= 16 && shape.sourceDepth <= 4) return 4;
    if (colors <= 256 && shape.kind != PixelKind::Rgb) return 8;
    if (colors <= 256 && shape.sourceDepth <= 8) return 8;
    return 24;
}

}  // namespace pcxhost
