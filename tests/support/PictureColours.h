// A picture's pixels as colours, row by row: what tests compare whatever the
// picture's kind (palette, grey or RGB).
#ifndef PCX_PICTURE_COLOURS_H
#define PCX_PICTURE_COLOURS_H

#include <cstdint>
#include <vector>

#include "Picture.h"

namespace testhost {

inline std::vector<pcxhost::Rgb> colorsOf(const pcxhost::Picture& p) {
    std::vector<pcxhost::Rgb> colors;
    for (int32_t y = 0; y < p.height; ++y)
        for (int32_t x = 0; x < p.width; ++x) colors.push_back(p.colorAt(x, y));
    return colors;
}

}  // namespace testhost

#endif  // PCX_PICTURE_COLOURS_H
