/*
 * Turns a name into text that can be printed, working on its bytes from left to right. A strict
 * UTF-8 decoder measures each character, and a first pass with it decides whether the name is
 * plain and can go out without escapes. Otherwise a second pass splits the name into printable
 * characters, copied whole, and control characters or stray bytes, escaped byte by byte. The path
 * overload only converts to a string and joins the same route.
 */
#include "DisplayName.h"

#include <cstdint>

namespace pcxhost {

namespace {

// The bytes of the UTF-8 character at name[i]; 0 when the byte there starts
// none (a stray continuation byte, an overlong form, a surrogate, a code
// point past U+10FFFF, a sequence cut short).
size_t characterBytes(std::string_view name, size_t i, uint32_t& cp) {
    const auto byte = [&](size_t k) { return uint8_t(name[k]); };
    const uint8_t lead = byte(i);
    const size_t length = lead < 0x80         ? 1
                          : (lead >> 5) == 6  ? 2
                          : (lead >> 4) == 14 ? 3
                          : (lead >> 3) == 30 ? 4
                                              : 0;
    // Checked before any continuation byte is read, so the loop below stays inside the view.
    if (length == 0 || i + length > name.size()) return 0;
    // Keeps the lead byte's payload bits: mask 0x1F, 0x0F or 0x07 for 2, 3 or 4 bytes. C3 A9 gives
    // 3, then 3 << 6 | 0x29 = U+00E9.
    cp = length == 1 ? lead : lead & (0x3Fu >> (length - 1));
    for (size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        cp = cp << 6 | (byte(i + k) & 0x3Fu);
    }
    // Indexed by length: C0 AF decodes to 0x2F, below 0x80, and is refused.
    static const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[length] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return 0;
    return length;
}

bool isControl(uint32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

// The bytes at name[i] that are shown escaped: a control character or a
// byte that starts no character (one at a time); 0 for a printable character.
size_t escapedBytes(std::string_view name, size_t i) {
    uint32_t cp = 0;
    const size_t length = characterBytes(name, i, cp);
    if (length == 0) return 1;
    // A C1 control counts whole: U+0085 is C2 85, so 2, shown as \302\205.
    return isControl(cp) ? length : 0;
}

void appendEscaped(std::string& out, uint8_t byte) {
    switch (byte) {
        case '\a': out += "\\a"; return;
        case '\b': out += "\\b"; return;
        case '\t': out += "\\t"; return;
        case '\n': out += "\\n"; return;
        case '\v': out += "\\v"; return;
        case '\f': out += "\\f"; return;
        case '\r': out += "\\r"; return;
        default: break;
    }
    // Always three digits, so that a digit following in the name is not read as part of the
    // escape.
    out += '\\';
    out += char('0' + (byte >> 6));
    out += char('0' + ((byte >> 3) & 7));
    out += char('0' + (byte & 7));
}

}  // namespace

std::string displayName(std::string_view name, NameQuotes quotes) {
    bool plain = true;
    for (size_t i = 0; i < name.size() && plain;) {
        uint32_t cp = 0;
        const size_t length = characterBytes(name, i, cp);
        // A length of 0 clears plain, which ends the loop although i stays put.
        plain = length > 0 && !isControl(cp);
        i += length;
    }
    if (plain) return quotes == NameQuotes::Always ? "'" + std::string(name) + "'" : std::string(name);

    if (quotes == NameQuotes::Never) {
        std::string out;
        for (size_t i = 0; i < name.size();) {
            const size_t n = escapedBytes(name, i);
            if (n == 0) {
                uint32_t cp = 0;
                const size_t length = characterBytes(name, i, cp);
                out.append(name, i, length);
                i += length;
            } else {
                for (size_t k = 0; k < n; ++k) appendEscaped(out, uint8_t(name[i + k]));
                i += n;
            }
        }
        return out;
    }

    std::string out;
    for (size_t i = 0; i < name.size();) {
        if (escapedBytes(name, i) > 0) {
            out += "$'";
            // Neighbouring escapes share one $'...': a, newline, tab, b becomes 'a'$'\n\t''b'.
            for (size_t n; i < name.size() && (n = escapedBytes(name, i)) > 0; i += n)
                for (size_t k = 0; k < n; ++k) appendEscaped(out, uint8_t(name[i + k]));
            out += '\'';
        } else {
            out += '\'';
            while (i < name.size() && escapedBytes(name, i) == 0) {
                uint32_t cp = 0;
                const size_t length = characterBytes(name, i, cp);
                // Single quotes allow no escape inside them, so the run is closed, \' added and
                // the run reopened.
                if (name[i] == '\'')
                    out += "'\\''";
                else
                    out.append(name, i, length);
                i += length;
            }
            out += '\'';
        }
    }
    return out;
}

std::string displayName(const std::filesystem::path& file, NameQuotes quotes) {
    return displayName(std::string_view(file.string()), quotes);
}

}  // namespace pcxhost
