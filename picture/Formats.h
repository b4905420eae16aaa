// Every picture format, in one table: its name, the extensions that name it,
// whether a file holds many pages, whether this build reads and writes it,
// the module it needs, and how its first bytes are told. Sniffing, the
// formats named in messages and help, the extensions of completion and of
// the tests all come from here.
#ifndef PCXHOST_FORMATS_H
#define PCXHOST_FORMATS_H

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace pcxhost {

enum class FileFormat { Unknown, Pcx, Dcx, Png, Pbm, Pgm, Ppm, Pam, Pnm, Tiff, Jpeg, Webp, Gif, Bmp, Pdf };

struct FormatEntry {
    FileFormat format;
    const char* name;        // "TIFF": as messages and help name it; PBM to PNM are all "PNM"
    const char* id;          // "tiff": formatName, the extension of a temporary file
    const char* extensions;  // ".tif .tiff": each one names the format (lower case, compared without case)
    bool manyPages;          // a file holds any number of pages
    // Its writer only appends, never seeking nor reading back, and so can
    // write into a pipe as it goes (not TIFF, whose directories libtiff seeks
    // to write, nor DCX and PCX, which the filter seeks in).
    bool forwardOnly;
    bool read, write;    // in this build (PCX and DCX through the filter)
    const char* module;  // the format module it needs ("pcxtiff"), or nullptr
    // True when a file's first bytes are this format's; nullptr for a format
    // told by another row's rule (PBM to PAM are sniffed as PNM).
    bool (*sniff)(const uint8_t* bytes, size_t size);
};

// Every row, in the order messages list them (a range for `for`; the
// picture library's PDF reader is compiled as C++17 in some builds, so no
// std::span here).
struct FormatRows {
    const FormatEntry* first;
    const FormatEntry* last;
    const FormatEntry* begin() const { return first; }
    const FormatEntry* end() const { return last; }
    size_t size() const { return size_t(last - first); }
};
FormatRows formatTable();
// The row of a format; nullptr for Unknown.
const FormatEntry* formatEntry(FileFormat format);

// The format a file name's extension names (case does not matter).
FileFormat formatOf(const std::filesystem::path& file);
bool isPcxFormat(FileFormat format);  // PCX or DCX
bool isPnmFormat(FileFormat format);
// "png", "pcx", ...
std::string formatName(FileFormat format);
// Whether a file of the format holds many pages (DCX, TIFF, GIF, PDF).
bool holdsManyPages(FileFormat format);

// The format that a file's first bytes announce; Unknown when none does.
FileFormat sniffFormat(const uint8_t* bytes, size_t size);
// The same from the file; Unknown when it cannot be opened or is empty.
FileFormat sniffFile(const std::filesystem::path& file);

// Whether this build reads or writes the format (PCX and DCX through the filter).
bool canRead(FileFormat format);
bool canWrite(FileFormat format);
// "PCX, DCX, PNG, ..." of the formats this build reads, for messages.
std::string readableFormats();
// ".pcx, .dcx, .png, ..." of the extensions this build writes.
std::string writableExtensions();
// ".dcx, .tiff, .gif, .pdf": the last extension of each format of many
// pages (whether this build writes it or not), joined by separator, and by
// lastSeparator before the last one when it is given.
std::string manyPageExtensions(const std::string& separator = ", ", const std::string& lastSeparator = {});

}  // namespace pcxhost

#endif  // PCXHOST_FORMATS_H
