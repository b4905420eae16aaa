// sheet and chart: pictures the tool draws, a contact sheet of a file's pages
// and the test charts.
#include <string>
#include <vector>

#include "Charts.h"
#include "Commands.h"
#include "DisplayName.h"
#include "PageFiles.h"
#include "Sheet.h"
#include "TempFile.h"
#include "Utf8Path.h"

namespace pcxtool {

using namespace pcxhost;
namespace fs = std::filesystem;

// Reduces the pages one after another to small pictures, composes the sheet from them and writes
// it as a single page. Only the thumbnails are kept from page to page, so a long file does not
// have to fit in memory at full size.
int commandSheet(Tool& tool, const Arguments& args) {
    const std::vector<std::string>& positional = args.positional();
    if (positional.size() != 2) throw UsageError("sheet needs DCX and OUT");
    const fs::path target = pathFromUtf8(positional[1]);
    const FileFormat format = outputFormat(target);
    const int32_t size = int32_t(args.number("size", 16, 1024).value_or(160));
    // 0 stands for no --columns and leaves the number per row to composeSheet; the option itself
    // starts at 1.
    const int32_t columns = int32_t(args.number("columns", 1, 1023).value_or(0));
    std::vector<SheetCell> cells;
    for (const InputPage& page :
         tool.inputs().pagesOf(std::vector<std::string>{positional[0]}, pageSelection(args))) {
        ThumbnailSink sink(size);
        // The number is set before the page is loaded. If loading fails, the cell is still added
        // below with an empty thumbnail, so the page keeps its place on the sheet.
        SheetCell cell{page.page, {}};
        try {
            // The host delivers a PCX page straight into the sink; a page of another format is
            // first loaded as a picture and then fed to the same sink.
            if (isPcxFormat(page.format)) {
                tool.host().loadPage(page.file, page.page, sink);
            } else {
                feedPicture(tool.inputs().load(page), sink);
            }
            cell.thumbnail = sink.thumbnail();
        } catch (const HostError& error) {
            tool.reporter().error(describeError(error));
        }
        cells.push_back(std::move(cell));
    }
    Picture sheet = composeSheet(cells, size, columns);
    // Both branches must write to the path they are handed and not to target, which is
    // writeThroughTemp's to fill.
    writeThroughTemp(target, false, [&](const fs::path& path) {
        if (isPcxFormat(format)) {
            SaveOptions options;
            // The sheet is saved at 24 bits whatever the depth of the pages on it.
            options.depth = 24;
            options.placement = format == FileFormat::Dcx ? Placement::NewDcx : Placement::NewPcx;
            tool.host().savePage(path, sheet, options);
        } else {
            std::unique_ptr<PageWriter> writer = openPageWriter(path, format);
            writer->add(sheet);
            writer->finish();
        }
    });
    return tool.status();
}

int commandChart(Tool& tool, const Arguments& args) {
    const std::vector<std::string>& positional = args.positional();
    if (positional.size() != 1) throw UsageError("chart needs OUT");
    const std::string& outName = positional[0];
    const fs::path target = pathFromUtf8(outName);
    // The format follows the extension, as for every output.
    const FileFormat format = outputFormat(target);
    const int32_t width = int32_t(args.number("width", 16, 8192).value_or(640));
    const int32_t height = int32_t(args.number("height", 16, 8192).value_or(480));
    const std::vector<Chart> charts = drawCharts(width, height);
    // The charts from `first` on (all of them, or one) into one file.
    auto write = [&](const fs::path& file, size_t first, size_t count) {
        // DCX goes through writeDcx and returns before writeThroughTemp, which serves the other
        // formats.
        if (format == FileFormat::Dcx) {
            std::vector<NewPage> pages;
            // Each page is a function that yields its picture when called. It captures the chart
            // itself by reference, not the loop's i, so charts must outlive the writing, as it
            // does here.
            for (size_t i = first; i < first + count; ++i)
                pages.push_back(
                    NewPage{[&chart = charts[i]] { return chart.picture; }, {charts[i].depth, false}});
            writeDcx(tool.host(), file, pages);
            return;
        }
        writeThroughTemp(file, false, [&](const fs::path& path) {
            // This branch and the next write charts[first] alone and ignore count; the loop after
            // them is what handles several pages.
            if (format == FileFormat::Pcx) {
                SaveOptions options;
                options.depth = charts[first].depth;
                options.placement = Placement::NewPcx;
                tool.host().savePage(path, charts[first].picture, options);
                return;
            }
            if (format == FileFormat::Png || isPnmFormat(format)) {
                // Rows at the chart's own depth, so that the 1-bit chart is a 1-bit PNG.
                std::unique_ptr<RowSink> sink = makeImageWriter(path, format, ImageWriteOptions{});
                feedPicture(charts[first].picture, *sink, charts[first].depth);
                return;
            }
            std::unique_ptr<PageWriter> writer = openPageWriter(path, format);
            for (size_t i = first; i < first + count; ++i) writer->add(charts[i].picture);
            writer->finish();
        });
    };
    const bool manyPages = isMultiPageFormat(format);
    // In a one-page format any % sends the name to pageFileName, even if it holds no page number.
    // In a format of many pages such a % is an ordinary character, and all charts go into one
    // file.
    if (holdsPageNumber(outName) || (!manyPages && outName.find('%') != std::string::npos)) {
        // A file per chart, numbered as pages are.
        std::vector<fs::path> names;
        // Numbers start at 1: with four charts, chart-%d.png gives chart-1.png to chart-4.png.
        for (size_t i = 0; i < charts.size(); ++i)
            names.push_back(pageFileName(outName, int32_t(i + 1), int32_t(charts.size())));
        // All names are made before the first chart is written, so a pattern that does not vary is
        // refused with nothing written, where otherwise each chart would replace the one before.
        if (names.front() == names.back())
            throw UsageError("the pattern " + displayName(outName, NameQuotes::Always) +
                             " gives every page the same name");
        for (size_t i = 0; i < charts.size(); ++i) write(names[i], i, 1);
        return 0;
    }
    if (manyPages) {
        write(target, 0, charts.size());
        return 0;
    }
    // A one-page format without a pattern takes the first chart, and the note says how to get the
    // rest.
    write(target, 0, 1);
    tool.reporter().note("wrote page 1 of " + std::to_string(charts.size()) + " into " +
                         displayName(outName, NameQuotes::Always) + "; a %d in the name writes every page");
    return 0;
}

}  // namespace pcxtool
