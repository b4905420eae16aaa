/*
 * Settles the name and format of each output file and converts one page into it. outputFormat goes
 * by the extension, pageFileName derives one name per page from a pattern, and convertPage picks a
 * route by the target's format, the input's kind and the wanted depth. Two of its routes pass rows
 * along without building a Picture here; the last one loads the whole page first.
 */
#include <algorithm>
#include <cctype>
#include <string>

#include "Commands.h"
#include "TempFile.h"
#include "Utf8Path.h"

namespace pcxtool {

using namespace pcxhost;
namespace fs = std::filesystem;

FileFormat outputFormat(const fs::path& file) {
    FileFormat format = formatOf(file);
    if (format == FileFormat::Unknown)
        throw UsageError("cannot tell the format of '" + file.string() +
                         "' from its extension (.pcx, .dcx, .png, .pbm, .pgm, .ppm, .pam or .pnm)");
    return format;
}

// A pattern holding a percent sign is expanded in place: "a%03d.png" with page 7 gives "a007.png".
// Any other gets the number before its extension: "out.png" with page 3 of 12 gives "out-03.png".
fs::path pageFileName(const std::string& pattern, int32_t page, int32_t count) {
    if (pattern.find('%') != std::string::npos) {
        std::string out;
        bool used = false;
        for (size_t i = 0; i < pattern.size(); ++i) {
            if (pattern[i] != '%') {
                out += pattern[i];
                continue;
            }
            // A doubled percent sign stands for one literal sign and does not count as the page
            // number, so "100%%" alone yields the same name for each page.
            if (i + 1 < pattern.size() && pattern[i + 1] == '%') {
                out += '%';
                ++i;
                continue;
            }
            size_t j = i + 1;
            bool zero = j < pattern.size() && pattern[j] == '0';
            size_t widthStart = j;
            while (j < pattern.size() && std::isdigit(static_cast<unsigned char>(pattern[j]))) ++j;
            // Refuses a pattern that ends before its 'd', another conversion letter, and a second
            // number, which used gives away.
            if (j >= pattern.size() || pattern[j] != 'd' || used)
                throw UsageError("the pattern '" + pattern + "' may hold one page number: %d or %0Nd");
            // For "%03d" the digits "03" give width 3 and the leading zero selects padding with
            // zeros; "%3d" pads with spaces, and "%d" has width 0 and no padding. A number longer
            // than the width is kept whole.
            int width = j > widthStart ? std::stoi(pattern.substr(widthStart, j - widthStart)) : 0;
            std::string number = std::to_string(page);
            if (int(number.size()) < width) number.insert(0, size_t(width) - number.size(), zero ? '0' : ' ');
            out += number;
            used = true;
            // Leaves i on the 'd', which the loop's own increment then steps over.
            i = j;
        }
        return pathFromUtf8(out);
    }
    fs::path base = pathFromUtf8(pattern);
    std::string number = std::to_string(page);
    // Padding to the width of the count makes the names sort in page order; a count below 1 is
    // taken as 1.
    size_t digits = std::to_string(std::max(count, 1)).size();
    if (number.size() < digits) number.insert(0, digits - number.size(), '0');
    fs::path name = pathFromUtf8(base.stem().string() + "-" + number + base.extension().string());
    return base.parent_path() / name;
}

void convertPage(const PcxHost& host, const InputPage& input, const fs::path& target, FileFormat format,
                 PageEncoding encoding, const ImageWriteOptions& write) {
    // Each branch writes to path, the name handed to the callback, and not to target.
    writeThroughTemp(target, false, [&](const fs::path& path) {
        if (isPcxFormat(format)) {
            SaveOptions options;
            options.depth = encoding.depth;
            options.dither = encoding.dither;
            options.placement = format == FileFormat::Dcx ? Placement::NewDcx : Placement::NewPcx;
            if (input.kind == InputKind::Picture) {
                // Row by row from the file: memory does not grow with the picture.
                std::unique_ptr<PictureRows> rows = openPictureRows(input.file, host.options().maxPixels);
                host.savePage(path, *rows, options);
            } else {
                host.copyPage(input.file, input.page, path, options);
            }
        } else if (input.kind == InputKind::Pcx && encoding.depth == 0) {
            // A page at its own depth is streamed as the filter delivers it.
            std::unique_ptr<RowSink> sink = makeImageWriter(path, format, write);
            host.loadPage(input.file, input.page, *sink);
        } else {
            // Reached by a picture input, or by a PCX page that is to change its depth; the whole
            // page is in memory during the conversion.
            writePicture(path, format, loadInput(host, input), encoding.depth, encoding.dither, write);
        }
    });
}

}  // namespace pcxtool
