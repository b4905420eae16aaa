/*
 * Answers questions about picture formats by walking one constant table, so a new format is mostly
 * a new row and a test of its first bytes. The queries by format go through formatEntry and give a
 * harmless default when it finds no row; the rest loop over the rows themselves. Row order
 * matters: sniffing returns the first match, and the lists for messages come out in table order.
 * Nothing here changes after start-up.
 */
#include "Formats.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string_view>
#include <vector>

#include "ImageFilesInternal.h"

namespace pcxhost {
namespace {

#ifdef PCXHOST_LIBRARY_FORMATS
// Sets only the read and write columns: without the library formats their rows stay in the table,
// so a TIFF is still recognised and named, while canRead and canWrite say no.
constexpr bool LIBRARY_FORMATS = true;
#else
constexpr bool LIBRARY_FORMATS = false;
#endif

// The size test comes first, so memcmp stays inside the bytes held. The length is the view's own,
// so a magic with zero bytes must be given as a view that counts them.
bool startsWith(const uint8_t* bytes, size_t size, std::string_view magic, size_t at = 0) {
    return size >= at + magic.size() && std::memcmp(bytes + at, magic.data(), magic.size()) == 0;
}

bool isDcx(const uint8_t* b, size_t n) {
    return n >= 4 && b[0] == 0xB1 && b[1] == 0x68 && b[2] == 0xDE && b[3] == 0x3A;
}
// A PCX header: the manufacturer byte and a version the filter knows (0 to
// 5); the filter judges the rest, the encoding byte among it (it reads every
// page as run-length data whatever that byte says).
bool isPcx(const uint8_t* b, size_t n) { return n >= 2 && b[0] == 0x0A && b[1] <= 5; }
bool isPng(const uint8_t* b, size_t n) { return startsWith(b, n, std::string_view("\x89PNG\r\n\x1A\n", 8)); }
// P1 to P7 and white space: PBM, PGM, PPM (plain or raw) and PAM.
bool isPnm(const uint8_t* b, size_t n) {
    // Bytes 9 to 13 are tab, line feed, vertical tab, form feed and carriage return.
    return n >= 3 && b[0] == 'P' && b[1] >= '1' && b[1] <= '7' && (b[2] == ' ' || (b[2] >= 9 && b[2] <= 13));
}
// Two letters alone would match plain text too easily, so a whole 14-byte file header must be
// there as well.
bool isBmp(const uint8_t* b, size_t n) { return startsWith(b, n, "BM") && n >= 14; }
bool isTiff(const uint8_t* b, size_t n) {
    using namespace std::string_view_literals;
    // The sv suffix keeps the zero bytes: from a plain literal the view would end at "MM" and
    // match any file that starts so. The forms with + are BigTIFF.
    return startsWith(b, n, "II*\0"sv) || startsWith(b, n, "MM\0*"sv) || startsWith(b, n, "II+\0"sv) ||
           startsWith(b, n, "MM\0+"sv);
}
bool isJpeg(const uint8_t* b, size_t n) { return n >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF; }
// RIFF also opens WAV and AVI files, so the type at byte 8 decides; the four bytes between are a
// length and are not looked at.
bool isWebp(const uint8_t* b, size_t n) { return startsWith(b, n, "RIFF") && startsWith(b, n, "WEBP", 8); }
bool isGif(const uint8_t* b, size_t n) { return startsWith(b, n, "GIF87a") || startsWith(b, n, "GIF89a"); }
bool isPdf(const uint8_t* b, size_t n) { return startsWith(b, n, "%PDF-"); }

constexpr bool L = LIBRARY_FORMATS;

// clang-format off
const FormatEntry FORMATS[] = {
    // format            name    id      extensions     many   forward read  write module     sniff
    {FileFormat::Pcx,  "PCX",  "pcx",  ".pcx",        false, false,  true, true, nullptr,   isPcx},
    {FileFormat::Dcx,  "DCX",  "dcx",  ".dcx",        true,  false,  true, true, nullptr,   isDcx},
    {FileFormat::Png,  "PNG",  "png",  ".png",        false, true,   true, true, nullptr,   isPng},
    {FileFormat::Pbm,  "PNM",  "pbm",  ".pbm",        false, true,   true, true, nullptr,   nullptr},
    {FileFormat::Pgm,  "PNM",  "pgm",  ".pgm",        false, true,   true, true, nullptr,   nullptr},
    {FileFormat::Ppm,  "PNM",  "ppm",  ".ppm",        false, true,   true, true, nullptr,   nullptr},
    {FileFormat::Pam,  "PNM",  "pam",  ".pam",        false, true,   true, true, nullptr,   nullptr},
    {FileFormat::Pnm,  "PNM",  "pnm",  ".pnm",        false, true,   true, true, nullptr,   isPnm},
    {FileFormat::Bmp,  "BMP",  "bmp",  ".bmp",        false, true,   true, true, nullptr,   isBmp},
    {FileFormat::Tiff, "TIFF", "tiff", ".tif .tiff",  true,  false,  L,    L,    "pcxtiff", isTiff},
    {FileFormat::Jpeg, "JPEG", "jpeg", ".jpg .jpeg",  false, true,   L,    L,    "pcxjpeg", isJpeg},
    {FileFormat::Webp, "WebP", "webp", ".webp",       false, true,   L,    L,    "pcxwebp", isWebp},
    {FileFormat::Gif,  "GIF",  "gif",  ".gif",        true,  true,   L,    L,    "pcxgif",  isGif},
    // Written by our own writer (G4 pages through the TIFF module), read through qpdf.
    {FileFormat::Pdf,  "PDF",  "pdf",  ".pdf",        true,  true,   L,    L,    "pcxpdf",  isPdf},
};
// clang-format on

// The extensions of a row, one at a time.
template <typename F>
void eachExtension(const FormatEntry& entry, F&& f) {
    // For ".tif .tiff" the space is found at 4: f gets ".tif" and ".tiff" remains. No space is
    // found then, so f gets the whole rest and the list becomes empty.
    std::string_view list = entry.extensions;
    while (!list.empty()) {
        const size_t space = list.find(' ');
        f(list.substr(0, space));
        list = space == std::string_view::npos ? std::string_view() : list.substr(space + 1);
    }
}

}  // namespace

FormatRows formatTable() { return {std::begin(FORMATS), std::end(FORMATS)}; }

const FormatEntry* formatEntry(FileFormat format) {
    for (const FormatEntry& entry : FORMATS)
        if (entry.format == format) return &entry;
    return nullptr;
}

FileFormat formatOf(const std::filesystem::path& file) {
    std::string ext = file.extension().string();
    // tolower is undefined for negative values, which a plain char can hold for non-ASCII letters,
    // hence the unsigned char.
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    FileFormat found = FileFormat::Unknown;
    for (const FormatEntry& entry : FORMATS)
        eachExtension(entry, [&](std::string_view named) {
            // The callback cannot stop the walk, so a later match would win; each extension
            // therefore belongs in one row only.
            if (!ext.empty() && named == ext) found = entry.format;
        });
    return found;
}

bool isPcxFormat(FileFormat format) { return format == FileFormat::Pcx || format == FileFormat::Dcx; }

bool isPnmFormat(FileFormat format) {
    const FormatEntry* entry = formatEntry(format);
    // Compares the text, not the pointers; the shared name is what groups the five PNM rows.
    return entry != nullptr && std::strcmp(entry->name, "PNM") == 0;
}

std::string formatName(FileFormat format) {
    const FormatEntry* entry = formatEntry(format);
    return entry != nullptr ? entry->id : "unknown";
}

bool holdsManyPages(FileFormat format) {
    const FormatEntry* entry = formatEntry(format);
    return entry != nullptr && entry->manyPages;
}

FileFormat sniffFormat(const uint8_t* bytes, size_t size) {
    // Rows without a sniffer are passed over, so a PBM file is reported as Pnm, whereas formatOf
    // gives Pbm for its extension.
    for (const FormatEntry& entry : FORMATS)
        if (entry.sniff != nullptr && entry.sniff(bytes, size)) return entry.format;
    return FileFormat::Unknown;
}

FileFormat sniffFile(const std::filesystem::path& file) {
    std::FILE* f = detail::openFile(file, "rb");
    if (f == nullptr) return FileFormat::Unknown;
    // Must hold the longest test above: BMP asks for 14 bytes, WebP for 12. Passing on the count
    // read keeps the zero padding of a short file from being taken for data.
    uint8_t magic[16] = {};
    const size_t got = std::fread(magic, 1, sizeof magic, f);
    std::fclose(f);
    return sniffFormat(magic, got);
}

bool canRead(FileFormat format) {
    const FormatEntry* entry = formatEntry(format);
    return entry != nullptr && entry->read;
}

bool canWrite(FileFormat format) {
    const FormatEntry* entry = formatEntry(format);
    return entry != nullptr && entry->write;
}

std::string readableFormats() {
    std::string out;
    const char* last = nullptr;
    for (const FormatEntry& entry : FORMATS) {
        // Compares only with the last name listed, so rows sharing a name must stay next to each
        // other for "PNM" to appear once.
        if (!entry.read || (last != nullptr && std::strcmp(last, entry.name) == 0)) continue;
        out += (out.empty() ? "" : ", ") + std::string(entry.name);
        last = entry.name;
    }
    return out;
}

std::string writableExtensions() {
    std::string out;
    for (const FormatEntry& entry : FORMATS)
        if (entry.write)
            eachExtension(entry,
                          [&](std::string_view ext) { out += (out.empty() ? "" : ", ") + std::string(ext); });
    return out;
}

std::string manyPageExtensions(const std::string& separator, const std::string& lastSeparator) {
    std::vector<std::string> names;
    for (const FormatEntry& entry : FORMATS) {
        if (!entry.manyPages) continue;
        std::string_view ext;
        // Each call overwrites the one before, leaving the last extension: ".tiff" for TIFF.
        eachExtension(entry, [&](std::string_view each) { ext = each; });
        names.emplace_back(ext);
    }
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        // With ", " and " or " the result is ".dcx, .tiff, .gif or .pdf"; an empty lastSeparator
        // falls back to separator.
        if (i > 0) out += i + 1 == names.size() && !lastSeparator.empty() ? lastSeparator : separator;
        out += names[i];
    }
    return out;
}

}  // namespace pcxhost
