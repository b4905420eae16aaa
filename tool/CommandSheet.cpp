// sheet and chart: pictures the tool draws, a contact sheet of a file's pages
// and the test charts.
#include <string>
#include <vector>

#include "Charts.h"
#include "Commands.h"
#include "PageFiles.h"
#include "Sheet.h"
#include "TempFile.h"
#include "Utf8Path.h"

namespace pcxtool {

using namespace pcxhost;
namespace fs = std::filesystem;

// PCX pages go row by row from the host into the sink, while pages of other formats are loaded
// whole and then fed to it. Either way just the small picture is kept.
int commandSheet(Tool& tool, const Arguments& args) {
    const std::vector<std::string>& positional = args.positional();
    if (positional.size() != 2) throw UsageError("sheet needs DCX and OUT");
    const fs::path target = pathFromUtf8(positional[1]);
    // Settled before any page is read, so that an unknown extension is refused at once.
    const FileFormat format = outputFormat(target);
    const int32_t size = int32_t(args.number("size", 16, 1024).value_or(160));
    // 0 lies outside the accepted range and so can mark the option as not given; composeSheet then
    // picks the number of columns.
    const int32_t columns = int32_t(args.number("columns", 1, 1023).value_or(0));
    std::vector<SheetCell> cells;
    for (const InputPage& page :
         tool.inputs().pagesOf(std::vector<std::string>{positional[0]}, pageSelection(args))) {
        ThumbnailSink sink(size);
        SheetCell cell{page.page, {}};
        try {
            if (isPcxFormat(page.format)) {
                tool.host().loadPage(page.file, page.page, sink);
            } else {
                feedPicture(tool.inputs().load(page), sink);
            }
            cell.thumbnail = sink.thumbnail();
        } catch (const HostError& error) {
            // The cell is still added below, with its page number and an empty thumbnail, so a
            // damaged page keeps its place on the sheet.
            tool.reporter().error(describeError(error));
        }
        cells.push_back(std::move(cell));
    }
    Picture sheet = composeSheet(cells, size, columns);
    // The sheet is written to the path handed to the lambda, not to target, so target stays out of
    // the lambda's reach.
    writeThroughTemp(target, false, [&](const fs::path& path) {
        if (isPcxFormat(format)) {
            SaveOptions options;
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
    if (positional.size() != 1) throw UsageError("chart needs OUT.dcx");
    const fs::path target = pathFromUtf8(positional[0]);
    const int32_t width = int32_t(args.number("width", 16, 8192).value_or(640));
    const int32_t height = int32_t(args.number("height", 16, 8192).value_or(480));
    const std::vector<Chart> charts = drawCharts(width, height);
    std::vector<NewPage> pages;
    // The lambda refers to the chart inside charts and copies its picture when called, so charts
    // must outlive pages and must not grow or move before writeDcx has returned.
    for (const Chart& chart : charts)
        pages.push_back(NewPage{[&chart] { return chart.picture; }, {chart.depth, false}});
    writeDcx(tool.host(), target, pages);
    return 0;
}

}  // namespace pcxtool
