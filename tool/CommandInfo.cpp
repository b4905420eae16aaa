// info: every page of every file of every readable format as a table or as
// JSON; for PCX and DCX files also what the header and directory hold.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "Commands.h"
#include "DisplayName.h"
#include "PagePalette.h"
#include "PcxDetails.h"
#include "ResultCodes.h"
#include "Text.h"
#include "Utf8Path.h"

namespace pcxtool {

using namespace pcxhost;
namespace fs = std::filesystem;

namespace {

// An error without a detail of its own gets the general text of its code, so the message has a
// source either way.
std::string jsonError(const HostError& error) {
    return "{\"code\": " + std::to_string(error.code()) +
           ", \"name\": " + jsonString(resultName(error.code())) + ", \"message\": " +
           jsonString(asGiven(error.detail().empty() ? resultText(error.code()) : error.detail())) + "}";
}

std::string resolutionText(int32_t xDpi, int32_t yDpi) {
    // Only two zeros count as no resolution: 0 and 300 give "0 × 300 dpi".
    if (xDpi == 0 && yDpi == 0) return "none";
    return std::to_string(xDpi) + " × " + std::to_string(yDpi) + " dpi";
}

// What a page looks like to info, whatever its format.
struct PageRow {
    int32_t page = 0, count = 0;
    std::string format;
    int32_t width = 0, height = 0, bitsPerPixel = 0, xDpi = 0, yDpi = 0;
    std::string compression;
    uint64_t imageSize = 0;
    // Points into the PcxDetails of the file being described and is not owned, so a row must be
    // turned into text before those details go. Null for formats other than PCX and DCX, and for a
    // page the details do not reach.
    const PcxPageDetails* pcx = nullptr;
};

std::string pageJson(const PageRow& r) {
    std::string out =
        "{\"page\": " + std::to_string(r.page) + ", \"format\": " + jsonString(r.format) +
        ", \"width\": " + std::to_string(r.width) + ", \"height\": " + std::to_string(r.height) +
        ", \"bitsPerPixel\": " + std::to_string(r.bitsPerPixel) +
        ", \"xResolution\": " + std::to_string(r.xDpi) + ", \"yResolution\": " + std::to_string(r.yDpi) +
        ", \"compression\": " + jsonString(r.compression) + ", \"imageSize\": " + std::to_string(r.imageSize);
    // A negative version leaves the "pcx" object out even when details are there. pageCells makes
    // the same test, so the table and the JSON agree on which pages show header values.
    if (r.pcx != nullptr && r.pcx->version >= 0)
        out += ", \"pcx\": {\"version\": " + std::to_string(r.pcx->version) +
               ", \"encoding\": " + std::to_string(r.pcx->encoding) +
               ", \"planes\": " + std::to_string(r.pcx->planes) +
               ", \"bitsPerPlane\": " + std::to_string(r.pcx->bitsPerPlane) +
               ", \"palette\": " + jsonString(r.pcx->palette) +
               ", \"pageOffset\": " + std::to_string(r.pcx->offset) +
               ", \"encodedBytes\": " + std::to_string(r.pcx->encodedBytes) + "}";
    return out + "}";
}

// name: the file's name as displayName shows it. The table quotes a name
// that holds control characters or stray bytes wherever it goes, a terminal,
// a pipe or a file: it is a line per page for people and line-minded tools
// alike, and --json gives every name as it is.
std::vector<std::string> pageCells(const std::string& name, const PageRow& r) {
    // The order must match the first eight names of the header in commandInfo, since cells and
    // columns are paired by position alone.
    std::vector<std::string> cells = {
        name,
        r.format,
        std::to_string(r.page) + " of " + std::to_string(r.count),
        std::to_string(r.width) + " × " + std::to_string(r.height),
        std::to_string(r.bitsPerPixel) + (r.bitsPerPixel == 1 ? " bit" : " bits"),
        resolutionText(r.xDpi, r.yDpi),
        r.compression,
        std::to_string(r.imageSize) + " bytes"};
    // Five more cells, in the order of the five columns that commandInfo adds for PCX pages; a row
    // therefore has 8 or 13 cells.
    if (r.pcx != nullptr && r.pcx->version >= 0) {
        cells.push_back(std::to_string(r.pcx->planes) + " × " + std::to_string(r.pcx->bitsPerPlane));
        cells.push_back(std::to_string(r.pcx->version));
        cells.push_back(r.pcx->palette);
        cells.push_back(std::to_string(r.pcx->offset));
        cells.push_back(std::to_string(r.pcx->encodedBytes));
    }
    return cells;
}

}  // namespace

// Collects table rows and JSON side by side, file by file, and prints one of the two at the end. A
// failure is reported and the loop goes on, at two levels: an error on opening or counting costs
// the whole file, an error on describing costs one page.
int commandInfo(Tool& tool, const Arguments& args) {
    const std::vector<std::string>& files = args.positional();
    if (files.empty()) throw UsageError("info needs at least one FILE");
    const bool json = args.has("json");

    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> jsonFiles;
    bool anyPcx = false;
    for (const std::string& name : files) {
        std::vector<std::string> jsonPages;
        int32_t count = 0;
        fs::path file;
        FileFormat format = FileFormat::Unknown;
        // Declared outside the try block because the rows of the page loop point into its pages.
        PcxDetails details;
        try {
            file = tool.inputs().open(name);
            format = tool.inputs().formatOf(file);
            if (isPcxFormat(format)) {
                // From the directory, as check counts them: a broken page 1
                // does not hide the pages after it.
                count = tool.host().pageCount(file);
                details = readPcxDetails(file);
            } else {
                // Here the page count is taken from the first page of an unrestricted selection,
                // which must not be empty.
                count = tool.inputs().pagesOf(file, PageSelection()).front().count;
            }
        } catch (const HostError& error) {
            tool.reporter().error(describeError(error));
            // A file that fails as a whole gets an object with "error" in place of "pageCount" and
            // "pages", and no row in the table.
            jsonFiles.push_back("{\"file\": " + jsonString(name) + ", \"error\": " + jsonError(error) + "}");
            continue;
        }
        for (int32_t page = 1; page <= count; ++page) {
            PageRow row;
            row.page = page;
            row.count = count;
            try {
                if (isPcxFormat(format)) {
                    PageInfo info = tool.host().describe(file, page);
                    row.format = details.dcx ? "DCX" : "PCX";
                    row.width = info.width, row.height = info.height, row.bitsPerPixel = info.bitsPerPixel;
                    row.xDpi = info.xDpi, row.yDpi = info.yDpi, row.compression = info.compression;
                    row.imageSize = info.imageSize;
                    // The host's count and the details come from separate reads and may differ in
                    // length, so the index is checked; page 1 is element 0. A page beyond the
                    // details keeps its general facts and a null pcx.
                    if (size_t(page) <= details.pages.size()) {
                        PcxPageDetails& pcx = details.pages[size_t(page - 1)];
                        // Looked up only for pages whose version is not negative, as the palette
                        // is not shown for the others.
                        if (pcx.version >= 0) pcx.palette = pagePalette(tool.filter(), file, page).kind;
                        // The filter names run-length data; the host reads these rows raw.
                        if (pcx.storedRaw) row.compression = "stored uncompressed";
                        // The address stays good because the vector is not resized while this
                        // file's pages are described.
                        row.pcx = &pcx;
                    }
                    // Once set it stays set: a single such page in any file widens the header for
                    // the whole table.
                    anyPcx |= row.pcx != nullptr;
                } else {
                    const PageFacts facts = tool.inputs().describe(InputPage{file, format, page, count, {}});
                    row.format = formatName(format);
                    // The lambda takes unsigned char because toupper is undefined for negative
                    // values other than EOF, which a plain char can hold.
                    std::transform(row.format.begin(), row.format.end(), row.format.begin(),
                                   [](unsigned char c) { return char(std::toupper(c)); });
                    if (format == FileFormat::Webp) row.format = "WebP";
                    row.width = facts.width, row.height = facts.height, row.bitsPerPixel = facts.bitsPerPixel;
                    row.xDpi = facts.xDpi, row.yDpi = facts.yDpi, row.compression = facts.compression;
                    RowLayout layout;
                    layout.width = facts.width;
                    layout.bitsPerPixel = facts.bitsPerPixel;
                    // Worked out here from the row layout, whereas the host supplies it for PCX
                    // pages. With rows padded to 4 bytes, as the help describes, 101 pixels at 8
                    // bits take 104 bytes, and 50 such rows 5200. A negative height counts as 0
                    // and so cannot wrap to a huge unsigned number.
                    row.imageSize = uint64_t(layout.strideBytes()) * uint64_t(std::max(facts.height, 0));
                }
                rows.push_back(pageCells(displayName(name), row));
                jsonPages.push_back(pageJson(row));
            } catch (const HostError& error) {
                tool.reporter().error(describeError(error));
                // Four cells only, so the reason stands in the SIZE column, where the first
                // readable value would be.
                rows.push_back({displayName(name), "", std::to_string(page) + " of " + std::to_string(count),
                                "unreadable: " + resultName(error.code())});
                jsonPages.push_back("{\"page\": " + std::to_string(page) +
                                    ", \"error\": " + jsonError(error) + "}");
            }
        }
        std::string pages;
        // The comma goes before every entry but the first, so none trails; a file of no pages
        // gives an empty array.
        for (size_t i = 0; i < jsonPages.size(); ++i) pages += (i ? ",\n    " : "\n    ") + jsonPages[i];
        jsonFiles.push_back("{\"file\": " + jsonString(name) + ", \"pageCount\": " + std::to_string(count) +
                            ", \"pages\": [" + pages + "\n  ]}");
    }

    if (json) {
        std::string out = "[";
        for (size_t i = 0; i < jsonFiles.size(); ++i) out += (i ? ",\n  " : "\n  ") + jsonFiles[i];
        out += jsonFiles.empty() ? "]\n" : "\n]\n";
        // Written with fputs because the text is no format string: a % in a file name must come
        // out as it is.
        std::fputs(out.c_str(), stdout);
        return tool.status();
    }
    // No rows means that no file yielded a page, so the run fails without printing a bare header.
    if (rows.empty()) return 1;
    std::vector<std::string> header = {"FILE",  "FORMAT",     "PAGE",        "SIZE",
                                       "DEPTH", "RESOLUTION", "COMPRESSION", "IMAGE SIZE"};
    if (anyPcx)
        header.insert(header.end(), {"PLANES × BITS", "VERSION", "PALETTE", "OFFSET", "ENCODED BYTES"});
    std::vector<size_t> widths(header.size(), 0);
    // Measured with displayWidth and not in bytes, as the × of the cells takes two bytes in UTF-8
    // and would push the columns out of line.
    for (size_t k = 0; k < header.size(); ++k) widths[k] = displayWidth(header[k]);
    // Rows of 4, 8 and 13 cells mix here; each one widens only the columns it reaches.
    for (const std::vector<std::string>& row : rows)
        for (size_t k = 0; k < row.size() && k < widths.size(); ++k)
            widths[k] = std::max(widths[k], displayWidth(row[k]));
    auto print = [&](const std::vector<std::string>& cells) {
        std::string line;
        for (size_t k = 0; k < cells.size(); ++k) {
            line += cells[k];
            // The subtraction cannot go below zero, since widths already holds the largest width
            // of each column, header included. A cell of 7 in a column of 10 gets 3 + 2 spaces;
            // the last cell gets none, so lines do not end in blanks.
            if (k + 1 < cells.size()) line += std::string(widths[k] - displayWidth(cells[k]) + 2, ' ');
        }
        std::printf("%s\n", line.c_str());
    };
    print(header);
    for (const std::vector<std::string>& row : rows) print(row);
    return tool.status();
}

}  // namespace pcxtool
