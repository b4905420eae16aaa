// The width table is the Unicode East Asian Width property (W and F) and the
// emoji blocks, reduced to ranges: no library on both Debian and mingw-w64
// gives it (glibc's wcwidth needs a UTF-8 locale and does not exist on Windows).
#include "Text.h"

#include <cstdint>
#include <cstdio>

namespace pcxtool {

namespace {

// The code point at text[i], advancing i; -1 for bytes that are not UTF-8.
int32_t nextCodePoint(const std::string& text, size_t& i) {
    const auto byte = [&](size_t k) { return uint8_t(text[k]); };
    const uint8_t lead = byte(i);
    // The top bits of the lead byte give the length: 0xE2 shifted right by 4 is 14, so three
    // bytes. Continuation bytes and leads from 0xF8 up get 0.
    size_t length = lead < 0x80         ? 1
                    : (lead >> 5) == 6  ? 2
                    : (lead >> 4) == 14 ? 3
                    : (lead >> 3) == 30 ? 4
                                        : 0;
    // A sequence cut off by the end of the text fails here too, before any byte past the end is
    // read.
    if (length == 0 || i + length > text.size()) {
        ++i;
        return -1;
    }
    // The mask drops the length bits of the lead and keeps 5, 4 or 3 bits for lengths 2, 3 and 4.
    // E2 82 AC starts as 2, becomes 0x82 and ends as 0x20AC.
    int32_t cp = length == 1 ? lead : lead & (0x3F >> (length - 1));
    for (size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) {
            // Only the lead is skipped, so a good character after a broken sequence survives: E2
            // 41 gives -1 and then the letter A.
            ++i;
            return -1;
        }
        cp = cp << 6 | (byte(i + k) & 0x3F);
    }
    // Overlong forms, surrogates and code points past U+10FFFF are not UTF-8.
    static const int32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    // The table is indexed by length. C0 80 decodes to 0, below the 0x80 that two bytes must
    // reach, and is refused.
    if (cp < least[length] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
        ++i;
        return -1;
    }
    i += length;
    return cp;
}

// Both ends belong to the range.
struct Range {
    int32_t first, last;
};

// Some of these also lie inside WIDE ranges, such as 0x3099 and 0x1F3FB, so displayWidth has to
// test this table first.
const Range ZERO_WIDTH[] = {{0x0300, 0x036F},   {0x0483, 0x0489},  {0x0591, 0x05BD}, {0x0610, 0x061A},
                            {0x064B, 0x065F},   {0x0E31, 0x0E31},  {0x0E34, 0x0E3A}, {0x0E47, 0x0E4E},
                            {0x1AB0, 0x1AFF},   {0x1DC0, 0x1DFF},  {0x200B, 0x200F}, {0x20D0, 0x20FF},
                            {0x302A, 0x302D},   {0x3099, 0x309A},  {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F},
                            {0x1F3FB, 0x1F3FF}, {0xE0000, 0xE0FFF}};

const Range WIDE[] = {
    {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},   {0x23F0, 0x23F0},
    {0x23F3, 0x23F3},   {0x25FD, 0x25FE},   {0x2614, 0x2615},   {0x2648, 0x2653},   {0x267F, 0x267F},
    {0x2693, 0x2693},   {0x26A1, 0x26A1},   {0x26AA, 0x26AB},   {0x26BD, 0x26BE},   {0x26C4, 0x26C5},
    {0x26CE, 0x26CE},   {0x26D4, 0x26D4},   {0x26EA, 0x26EA},   {0x26F2, 0x26F3},   {0x26F5, 0x26F5},
    {0x26FA, 0x26FA},   {0x26FD, 0x26FD},   {0x2705, 0x2705},   {0x270A, 0x270B},   {0x2728, 0x2728},
    {0x274C, 0x274C},   {0x274E, 0x274E},   {0x2753, 0x2755},   {0x2757, 0x2757},   {0x2795, 0x2797},
    {0x27B0, 0x27B0},   {0x27BF, 0x27BF},   {0x2B1B, 0x2B1C},   {0x2B50, 0x2B50},   {0x2B55, 0x2B55},
    {0x2E80, 0x303E},   {0x3041, 0x33FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},
    {0xA960, 0xA97F},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE10, 0xFE19},   {0xFE30, 0xFE6F},
    {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x16FE0, 0x16FE4}, {0x17000, 0x18CFF}, {0x1B000, 0x1B2FF},
    {0x1F004, 0x1F004}, {0x1F0CF, 0x1F0CF}, {0x1F18E, 0x1F18E}, {0x1F191, 0x1F19A}, {0x1F200, 0x1F2FF},
    {0x1F300, 0x1F320}, {0x1F32D, 0x1F335}, {0x1F337, 0x1F37C}, {0x1F37E, 0x1F393}, {0x1F3A0, 0x1F3CA},
    {0x1F3CF, 0x1F3D3}, {0x1F3E0, 0x1F3F0}, {0x1F3F4, 0x1F3F4}, {0x1F3F8, 0x1F43E}, {0x1F440, 0x1F440},
    {0x1F442, 0x1F4FC}, {0x1F4FF, 0x1F53D}, {0x1F54B, 0x1F54E}, {0x1F550, 0x1F567}, {0x1F57A, 0x1F57A},
    {0x1F595, 0x1F596}, {0x1F5A4, 0x1F5A4}, {0x1F5FB, 0x1F64F}, {0x1F680, 0x1F6C5}, {0x1F6CC, 0x1F6CC},
    {0x1F6D0, 0x1F6D2}, {0x1F6D5, 0x1F6D7}, {0x1F6DC, 0x1F6DF}, {0x1F6EB, 0x1F6EC}, {0x1F6F4, 0x1F6FC},
    {0x1F7E0, 0x1F7EB}, {0x1F7F0, 0x1F7F0}, {0x1F90C, 0x1F93A}, {0x1F93C, 0x1F945}, {0x1F947, 0x1F9FF},
    {0x1FA70, 0x1FAFF}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD}};

// The array is taken by reference so that its length is deduced. The search is linear and does not
// depend on the order of the ranges.
template <size_t N>
bool within(const Range (&ranges)[N], int32_t cp) {
    for (const Range& r : ranges)
        if (cp >= r.first && cp <= r.last) return true;
    return false;
}

}  // namespace

// Returns the text as a JSON string with its quotes. Each -1 from nextCodePoint becomes one
// U+FFFD, so the result is valid UTF-8 whatever bytes come in, as file names may hold.
std::string jsonString(const std::string& text) {
    std::string out = "\"";
    for (size_t i = 0; i < text.size();) {
        const size_t start = i;
        const int32_t cp = nextCodePoint(text, i);
        if (cp < 0) {
            out += "\xEF\xBF\xBD";
        } else if (cp == '"') {
            out += "\\\"";
        } else if (cp == '\\') {
            out += "\\\\";
        } else if (cp == '\n') {
            out += "\\n";
        } else if (cp == '\t') {
            out += "\\t";
        } else if (cp < 0x20 || cp == 0x7F) {
            char buffer[16];
            std::snprintf(buffer, sizeof buffer, "\\u%04x", unsigned(cp));
            out += buffer;
        } else {
            // Other characters are copied as their original bytes, from start to where the decoder
            // stopped, without escaping.
            out.append(text, start, i - start);
        }
    }
    return out + "\"";
}

// Counts terminal columns rather than bytes or code points, for lining up text: an e followed by
// U+0301 takes 1, and U+4E2D takes 2 although it is three bytes long.
size_t displayWidth(const std::string& text) {
    size_t width = 0;
    for (size_t i = 0; i < text.size();) {
        const int32_t cp = nextCodePoint(text, i);
        if (cp < 0) {
            width += 1;  // shown as one replacement character
        } else if (cp == 0x200D || within(ZERO_WIDTH, cp)) {
        } else {
            width += within(WIDE, cp) ? 2 : 1;
        }
    }
    return width;
}

}  // namespace pcxtool
