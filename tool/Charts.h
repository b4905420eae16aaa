// Test charts that the project draws itself, one for each depth a page can be
// saved at, so that a tour and the tests need no picture from elsewhere.
#ifndef PCXTOOL_CHARTS_H
#define PCXTOOL_CHARTS_H

#include <vector>

#include "Picture.h"

namespace pcxtool {

struct Chart {
    int32_t depth;  // the depth the chart is meant to be saved at
    pcxhost::Picture picture;
};

// Charts of 1, 4, 8 and 24 bits per pixel, each width x height pixels.
std::vector<Chart> drawCharts(int32_t width, int32_t height);

}  // namespace pcxtool

#endif  // PCXTOOL_CHARTS_H
