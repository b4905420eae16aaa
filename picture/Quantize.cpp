/*
 * Reduces a picture's colours to a short palette and then maps colours to palette entries.
 * choosePalette condenses the pixels into weighted histogram cells, splits those cells into boxes
 * by median cut, and moves each box's mean colour through k-means rounds. After the histogram the
 * pixels are no longer read, so the later work grows with the number of distinct cells.
 * NearestColor works separately on a finished palette: it searches linearly at first and switches
 * to a per-colour cache after enough calls.
 */
#include "Quantize.h"

#include <algorithm>
#include <array>
#include <limits>

namespace pcxhost {
namespace {

// One occupied cell of the histogram: 6 bits per channel, with the mean of
// the colours that fell into it.
struct Cell {
    std::array<double, 3> color;
    // Number of pixels in the cell, used as its weight in means, spreads and the median.
    double count;
};

// The occupied cells of a small picture, from its colours sorted by cell:
// the same cells as the table of every cell gives, without its 8 MiB.
std::vector<Cell> sortedHistogram(PictureRows& rows) {
    const Picture& shape = rows.shape();
    std::vector<uint64_t> keys;  // cell << 24 | colour
    keys.reserve(size_t(shape.width) * size_t(shape.height));
    for (int32_t y = 0; y < shape.height; ++y) {
        const uint8_t* src = rows.row(y);
        for (int32_t x = 0; x < shape.width; ++x) {
            const Rgb c = shape.kind == PixelKind::Rgb    ? Rgb{src[3 * x], src[3 * x + 1], src[3 * x + 2]}
                          : shape.kind == PixelKind::Grey ? Rgb{src[x], src[x], src[x]}
                          : src[x] < shape.palette.size() ? shape.palette[src[x]]
                                                          : Rgb{};
            // Dropping two bits per channel groups near colours: (255, 0, 4) gives 63, 0 and 1, so
            // cell 63 * 4096 + 1 = 258049. With the colour below it a key takes 42 bits, hence the
            // 64-bit type.
            const uint64_t cell = uint64_t(c.r >> 2) << 12 | uint64_t(c.g >> 2) << 6 | uint64_t(c.b >> 2);
            keys.push_back(cell << 24 | packRgb(c));
        }
    }
    // Sorting brings each cell's pixels together and puts the cells in ascending order, the order
    // in which histogram() scans its table.
    std::sort(keys.begin(), keys.end());
    std::vector<Cell> occupied;
    for (size_t i = 0; i < keys.size();) {
        uint64_t sums[3] = {0, 0, 0}, count = 0;
        const uint64_t cell = keys[i] >> 24;
        // The inner loop alone advances i. It takes at least one key each time, because the first
        // key always matches its own cell.
        for (; i < keys.size() && keys[i] >> 24 == cell; ++i, ++count) {
            const Rgb c = unpackRgb(uint32_t(keys[i] & 0xFFFFFF));
            sums[0] += c.r, sums[1] += c.g, sums[2] += c.b;
        }
        const double n = double(count);
        occupied.push_back(Cell{{double(sums[0]) / n, double(sums[1]) / n, double(sums[2]) / n}, n});
    }
    return occupied;
}

std::vector<Cell> histogram(PictureRows& rows) {
    constexpr size_t cells = size_t(1) << 18;
    const Picture& shape = rows.shape();
    // Below 65536 pixels, sorting the keys takes less memory than the full table: 200 x 300 is
    // sorted, 256 x 256 uses the table.
    if (uint64_t(std::max(shape.width, 0)) * uint64_t(std::max(shape.height, 0)) < cells / 4)
        return sortedHistogram(rows);
    std::vector<uint64_t> counts(cells, 0);
    std::vector<std::array<uint64_t, 3>> sums(cells, {0, 0, 0});
    std::vector<uint8_t> rgb(size_t(std::max(shape.width, 0)) * 3);
    for (int32_t y = 0; y < shape.height; ++y) {
        const uint8_t* src = rows.row(y);
        const uint8_t* p = src;
        // Grey and indexed rows are expanded to RGB first, so one counting loop serves all kinds.
        // An index past the palette's end counts as a default Rgb.
        if (shape.kind != PixelKind::Rgb) {
            for (int32_t x = 0; x < shape.width; ++x) {
                const Rgb c = shape.kind == PixelKind::Grey   ? Rgb{src[x], src[x], src[x]}
                              : src[x] < shape.palette.size() ? shape.palette[src[x]]
                                                              : Rgb{};
                rgb[3 * size_t(x)] = c.r, rgb[3 * size_t(x) + 1] = c.g, rgb[3 * size_t(x) + 2] = c.b;
            }
            p = rgb.data();
        }
        for (int32_t x = 0; x < shape.width; ++x, p += 3) {
            size_t cell = size_t(p[0] >> 2) << 12 | size_t(p[1] >> 2) << 6 | size_t(p[2] >> 2);
            ++counts[cell];
            sums[cell][0] += p[0];
            sums[cell][1] += p[1];
            sums[cell][2] += p[2];
        }
    }
    std::vector<Cell> occupied;
    for (size_t cell = 0; cell < cells; ++cell) {
        if (counts[cell] == 0) continue;
        double count = double(counts[cell]);
        occupied.push_back(
            Cell{{sums[cell][0] / count, sums[cell][1] / count, sums[cell][2] / count}, count});
    }
    return occupied;
}

// A half-open range of the cell vector. The boxes together cover every cell once, so sorting
// inside one box leaves the others intact.
struct Box {
    size_t begin, end;
    double variance;  // summed weighted squared distance from the box's mean
    int axis;         // the axis of the widest spread
};

// Finds the weighted mean in one pass and the spread around it in a second. The range must not be
// empty, since the mean divides by its pixel count.
Box measure(const std::vector<Cell>& cells, size_t begin, size_t end) {
    double total = 0;
    std::array<double, 3> mean{0, 0, 0};
    for (size_t i = begin; i < end; ++i) {
        total += cells[i].count;
        for (int k = 0; k < 3; ++k) mean[size_t(k)] += cells[i].color[size_t(k)] * cells[i].count;
    }
    for (double& m : mean) m /= total;
    std::array<double, 3> spread{0, 0, 0};
    for (size_t i = begin; i < end; ++i)
        for (size_t k = 0; k < 3; ++k) {
            double d = cells[i].color[k] - mean[k];
            spread[k] += d * d * cells[i].count;
        }
    int axis = int(std::max_element(spread.begin(), spread.end()) - spread.begin());
    // A single cell cannot be split, so its variance is set to exactly 0 and rounding residue
    // cannot get it chosen.
    return Box{begin, end, end - begin > 1 ? spread[0] + spread[1] + spread[2] : 0.0, axis};
}

Rgb meanColor(const std::vector<Cell>& cells, size_t begin, size_t end) {
    double total = 0;
    std::array<double, 3> sum{0, 0, 0};
    for (size_t i = begin; i < end; ++i) {
        total += cells[i].count;
        for (size_t k = 0; k < 3; ++k) sum[k] += cells[i].color[k] * cells[i].count;
    }
    // Adding 0.5 before the cast rounds to nearest: 127.6 becomes 128.1, then 128.
    auto channel = [&](size_t k) { return uint8_t(std::clamp(sum[k] / total + 0.5, 0.0, 255.0)); };
    return Rgb{channel(0), channel(1), channel(2)};
}

Rgb cellColor(const Cell& cell) {
    auto channel = [&](size_t k) { return uint8_t(std::clamp(cell.color[k] + 0.5, 0.0, 255.0)); };
    return Rgb{channel(0), channel(1), channel(2)};
}

}  // namespace

std::vector<Rgb> choosePalette(const Picture& rgb, int maxColors) {
    PictureInMemory rows(rgb);
    return choosePalette(rows, maxColors);
}

std::vector<Rgb> choosePalette(PictureRows& rows, int maxColors) {
    std::vector<Cell> cells = histogram(rows);
    // A picture without pixels still yields one colour, so callers never get an empty palette.
    if (cells.empty()) return {Rgb{}};
    std::vector<Box> boxes{measure(cells, 0, cells.size())};
    while (boxes.size() < size_t(maxColors)) {
        auto widest = std::max_element(boxes.begin(), boxes.end(),
                                       [](const Box& a, const Box& b) { return a.variance < b.variance; });
        // Nothing divisible is left, as when the picture has fewer occupied cells than maxColors;
        // the palette is then shorter.
        if (widest->variance <= 0) break;
        // Copied because the box's own slot is overwritten by the left half before the right half
        // is measured.
        Box box = *widest;
        size_t axis = size_t(box.axis);
        std::sort(cells.begin() + long(box.begin), cells.begin() + long(box.end),
                  [axis](const Cell& a, const Cell& b) { return a.color[axis] < b.color[axis]; });
        // Split at the weighted median, keeping at least one cell on each side.
        double total = 0;
        for (size_t i = box.begin; i < box.end; ++i) total += cells[i].count;
        double half = total / 2, running = 0;
        size_t split = box.begin + 1;
        // Stopping before the last cell keeps the right side filled. Counts 1, 1, 8 have half 5;
        // the loop ends with 2 running, splitting into {1, 1} and {8}.
        for (size_t i = box.begin; i < box.end - 1; ++i) {
            running += cells[i].count;
            split = i + 1;
            if (running >= half) break;
        }
        *widest = measure(cells, box.begin, split);
        // Appended only after the write through widest, because growing the vector can invalidate
        // that iterator.
        boxes.push_back(measure(cells, split, box.end));
    }

    std::vector<Rgb> palette;
    for (const Box& box : boxes) palette.push_back(meanColor(cells, box.begin, box.end));

    // k-means over the histogram cells, each weighted by its pixel count.
    std::vector<size_t> owner(cells.size());
    for (int round = 0; round < 6; ++round) {
        std::vector<std::array<double, 4>> sums(palette.size(), {0, 0, 0, 0});
        for (size_t i = 0; i < cells.size(); ++i) {
            // Distances use the cell's rounded colour, while the sums below keep the unrounded
            // mean so that no precision is lost between rounds.
            Rgb c = cellColor(cells[i]);
            int32_t best = std::numeric_limits<int32_t>::max();
            size_t bestIndex = 0;
            for (size_t j = 0; j < palette.size(); ++j) {
                int32_t d = colorDistance(c, palette[j]);
                if (d < best) best = d, bestIndex = j;
            }
            owner[i] = bestIndex;
            for (size_t k = 0; k < 3; ++k) sums[bestIndex][k] += cells[i].color[k] * cells[i].count;
            sums[bestIndex][3] += cells[i].count;
        }
        bool moved = false;
        for (size_t j = 0; j < palette.size(); ++j) {
            // An entry that attracted no cell keeps its colour; dividing by its zero weight would
            // be meaningless.
            if (sums[j][3] == 0) continue;
            auto channel = [&](size_t k) {
                return uint8_t(std::clamp(sums[j][k] / sums[j][3] + 0.5, 0.0, 255.0));
            };
            Rgb next{channel(0), channel(1), channel(2)};
            moved |= !(next == palette[j]);
            palette[j] = next;
        }
        // With no entry changed, another round would assign the cells identically.
        if (!moved) break;
    }
    // Ordering by packed value makes equal colours adjacent, which std::unique needs. Entries that
    // k-means brought together are merged, so the result can be shorter than the number of boxes.
    std::sort(palette.begin(), palette.end(), [](Rgb a, Rgb b) { return packRgb(a) < packRgb(b); });
    palette.erase(std::unique(palette.begin(), palette.end()), palette.end());
    return palette;
}

NearestColor::NearestColor(std::vector<Rgb> palette) : palette_(std::move(palette)) {}

// Ties go to the lowest index, and an exact match ends the search early. The index fits its byte
// for palettes of up to 256 entries.
uint8_t NearestColor::search(Rgb c) const {
    int32_t best = std::numeric_limits<int32_t>::max();
    uint8_t bestIndex = 0;
    for (size_t j = 0; j < palette_.size(); ++j) {
        int32_t d = colorDistance(c, palette_[j]);
        if (d < best) {
            best = d;
            bestIndex = uint8_t(j);
            if (d == 0) break;
        }
    }
    return bestIndex;
}

uint8_t NearestColor::operator()(Rgb c) {
    if (cache_.empty()) {
        // The cache's 18 MiB pay off for a large palette over many pixels.
        if (palette_.size() <= 16 || ++searches_ < SEARCHES_BEFORE_CACHE) return search(c);
        cache_.assign(size_t(1) << 24, 0);
        known_.assign((size_t(1) << 24) / 64, 0);
    }
    uint32_t key = packRgb(c);
    uint64_t bit = uint64_t(1) << (key & 63);
    // The separate bit is needed because 0 is a valid index and cannot mark an unfilled entry. Key
    // 200 uses word 3, bit 8.
    if (known_[key >> 6] & bit) return cache_[key];
    uint8_t index = search(c);
    cache_[key] = index;
    known_[key >> 6] |= bit;
    return index;
}

}  // namespace pcxhost
