// Colour reduction for saves at 4 and 8 bits: a palette chosen by median cut
// over a colour histogram and refined by a few rounds of k-means, and the
// mapping of colours to their nearest palette entry.
#ifndef PCXHOST_QUANTIZE_H
#define PCXHOST_QUANTIZE_H

#include <cstdint>
#include <memory>
#include <vector>

#include "Picture.h"

namespace pcxhost {

// At most maxColors colours that stand for the colours of an RGB picture.
std::vector<Rgb> choosePalette(const Picture& rgb, int maxColors);
// The same for a picture of any kind read row by row (one pass over the rows).
std::vector<Rgb> choosePalette(PictureRows& rows, int maxColors);

// Weighted squared distance between two colours.
inline int32_t colorDistance(Rgb a, Rgb b) {
    int32_t dr = int32_t(a.r) - b.r, dg = int32_t(a.g) - b.g, db = int32_t(a.b) - b.b;
    return 3 * dr * dr + 4 * dg * dg + 2 * db * db;
}

// The nearest palette entry of any colour, remembered per colour once found.
class NearestColor {
   public:
    explicit NearestColor(std::vector<Rgb> palette);
    uint8_t operator()(Rgb c);
    const std::vector<Rgb>& palette() const { return palette_; }

   private:
    uint8_t search(Rgb c) const;
    std::vector<Rgb> palette_;
    // Searches made before the cache is set up.
    static constexpr uint32_t SEARCHES_BEFORE_CACHE = 1u << 16;
    uint32_t searches_ = 0;
    std::vector<uint8_t> cache_;   // 2^24 entries, for palettes above 16 colours once used enough
    std::vector<uint64_t> known_;  // one bit per cache entry
};

}  // namespace pcxhost

#endif  // PCXHOST_QUANTIZE_H
