// A 5 x 7 pixel font for the labels of contact sheets and test charts:
// digits, capital letters and a few signs.
#ifndef PCXTOOL_FONT_H
#define PCXTOOL_FONT_H

#include <cstdint>
#include <functional>
#include <string>

namespace pcxtool {

constexpr int GLYPH_WIDTH = 5;
constexpr int GLYPH_HEIGHT = 7;

// Width in pixels of the text drawn at the given scale (one column of space
// between glyphs).
int textWidth(const std::string& text, int scale);

// Calls plot(x, y) for every pixel of the text, its top-left corner at (x, y).
// Letters are drawn as capitals; characters the font lacks as blanks.
void drawText(const std::string& text, int x, int y, int scale, const std::function<void(int, int)>& plot);

}  // namespace pcxtool

#endif  // PCXTOOL_FONT_H
