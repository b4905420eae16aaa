// info: every page of every file as a table or as JSON.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "Commands.h"
#include "ResultCodes.h"
#include "Utf8Path.h"

namespace pcxtool {

using namespace pcxhost;
namespace fs = std::filesystem;

namespace {

std::string jsonString(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    char buffer[8];
                    std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
                    out += buffer;
                } else {
                    out += char(c);
                }
        }
    }
    return out + "\"";
}

std::string jsonError(const HostError& error) {
    return "{\"code\": " + std::to_string(error.code()) +
           ", \"name\": " + jsonString(resultName(error.code())) + ", \"message\": " +
           jsonString(error.detail().empty() ? resultText(error.code()) : error.detail()) + "}";
}

size_t displayWidth(const std::string& text) {
    size_t width = 0;
    for (unsigned char c : text) width += (c & 0xC0) != 0x80;
    return width;
}

}  // namespace

int commandInfo(Tool& tool, const Arguments& args) {
    const std::vector<std::string>& files = args.positional();
    if (files.empty()) throw UsageError("info needs at least one FILE");
    const bool json = args.has("json");

    struct Row {
        std::vector<std::string> cells;
    };
    std::vector<Row> rows;
    std::vector<std::string> jsonFiles;
    for (const std::string& name : files) {
        fs::path file = pathFromUtf8(name);
        std::vector<std::string> jsonPages;
        int32_t count = 0;
        try {
            count = tool.host().describe(file, 1).pageCount;
        } catch (const HostError& error) {
            tool.reporter().error(describeError(error));
            jsonFiles.push_back("{\"file\": " + jsonString(name) + ", \"error\": " + jsonError(error) + "}");
            continue;
        }
        for (int32_t page = 1; page <= count; ++page) {
            try {
                PageInfo info = tool.host().describe(file, page);
                std::string depth =
                    std::to_string(info.bitsPerPixel) + (info.bitsPerPixel == 1 ? " bit" : " bits");
                std::string resolution =
                    info.xDpi == 0 && info.yDpi == 0
                        ? "none"
                        : std::to_string(info.xDpi) + " × " + std::to_string(info.yDpi) + " dpi";
                rows.push_back(
                    Row{{name, std::to_string(page) + " of " + std::to_string(count),
                         std::to_string(info.width) + " × " + std::to_string(info.height), depth, resolution,
                         info.compression, std::to_string(info.imageSize) + " bytes"}});
                jsonPages.push_back("{\"page\": " + std::to_string(page) +
                                    ", \"width\": " + std::to_string(info.width) +
                                    ", \"height\": " + std::to_string(info.height) +
                                    ", \"bitsPerPixel\": " + std::to_string(info.bitsPerPixel) +
                                    ", \"xResolution\": " + std::to_string(info.xDpi) +
                                    ", \"yResolution\": " + std::to_string(info.yDpi) +
                                    ", \"compression\": " + jsonString(info.compression) +
                                    ", \"imageSize\": " + std::to_string(info.imageSize) + "}");
            } catch (const HostError& error) {
                tool.reporter().error(describeError(error));
                rows.push_back(Row{{name, std::to_string(page) + " of " + std::to_string(count),
                                    "unreadable: " + resultName(error.code())}});
                jsonPages.push_back("{\"page\": " + std::to_string(page) +
                                    ", \"error\": " + jsonError(error) + "}");
            }
        }
        std::string pages;
        for (size_t i = 0; i < jsonPages.size(); ++i) pages += (i ? ",\n    " : "\n    ") + jsonPages[i];
        jsonFiles.push_back("{\"file\": " + jsonString(name) + ", \"pageCount\": " + std::to_string(count) +
                            ", \"pages\": [" + pages + "\n  ]}");
    }

    if (json) {
        std::string out = "[";
        for (size_t i = 0; i < jsonFiles.size(); ++i) out += (i ? ",\n  " : "\n  ") + jsonFiles[i];
        out += jsonFiles.empty() ? "]\n" : "\n]\n";
        std::fputs(out.c_str(), stdout);
        return tool.status();
    }
    if (rows.empty()) return 1;
    const std::vector<std::string> header = {"FILE",       "PAGE",        "SIZE",      "DEPTH",
                                             "RESOLUTION", "COMPRESSION", "IMAGE SIZE"};
    std::vector<size_t> widths(header.size(), 0);
    for (size_t k = 0; k < header.size(); ++k) widths[k] = displayWidth(header[k]);
    for (const Row& row : rows)
        for (size_t k = 0; k < row.cells.size(); ++k)
            widths[k] = std::max(widths[k], displayWidth(row.cells[k]));
    auto print = [&](const std::vector<std::string>& cells) {
        std::string line;
        for (size_t k = 0; k < cells.size(); ++k) {
            line += cells[k];
            if (k + 1 < cells.size()) line += std::string(widths[k] - displayWidth(cells[k]) + 2, ' ');
        }
        std::printf("%s\n", line.c_str());
    };
    print(header);
    for (const Row& row : rows) print(row.cells);
    return tool.status();
}

}  // namespace pcxtool
