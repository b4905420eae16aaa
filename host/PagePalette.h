// The palette a PCX or DCX page gets, asked of the filter itself: a load that
// stops before its first row, once the filter has given the bitmap its
// palette. Its name says where in the file those colours are, so that what
// the host shows of a palette is what the filter delivers, never a rule of
// its own.
#ifndef PCXHOST_PAGE_PALETTE_H
#define PCXHOST_PAGE_PALETTE_H

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "FilterLibrary.h"
#include "Picture.h"

namespace pcxhost {

struct PagePalette {
    // As the filter gives them; none for a page it does not load or gives none.
    std::vector<Rgb> colours;
    // Where they are in the file, the first that holds them of:
    //   "grey ramp (version 3)"    a grey ramp, the header's version 3
    //   "256-colour trailer"       the trailer before the page's end
    //   "grey ramp (no trailer)"   the 256 greys of a page without that trailer
    //   "header (N colours)"       the header's colours
    //   "fixed (8 colours)"        the eight colours of three one-bit planes
    //   "fixed (black and white)"
    //   "none"
    // A palette of fewer colours in none of these places is the header's
    // colours as the filter reads them ("header (N colours)"); one of 256 is
    // "256 colours".
    std::string kind;
};

// Page `page` (from 1) of the file; never fails: a page that cannot be read
// gets "none".
PagePalette pagePalette(const FilterLibrary& filter, const std::filesystem::path& file, int32_t page);

}  // namespace pcxhost

#endif  // PCXHOST_PAGE_PALETTE_H
