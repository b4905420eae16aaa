// pcxtool on a DCX file whose page 1 cannot be read: `add --replace 1` and
// `delete 1` repair it, on a copy or in place, and an added page keeps every
// page listed; the other pages read as before.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "BuiltHost.h"
#include "FilterLibrary.h"
#include "Host.h"
#include "TestHost.h"
#include "ToolRunner.h"

namespace {

using pcxhost::Picture;
using pcxhost::Rgb;
using toolrunner::builtHost;
using toolrunner::pcxtool;
using toolrunner::RunResult;

std::vector<Rgb> pageColors(const std::string& file, int32_t page) {
    const Picture p = builtHost().loadPicture(file, page);
    std::vector<Rgb> colors;
    for (int32_t y = 0; y < p.height; ++y)
        for (int32_t x = 0; x < p.width; ++x) colors.push_back(p.colorAt(x, y));
    return colors;
}

TEST(PcxtoolRepair, ABrokenPageOneIsReplacedOrDeletedAndTheOtherPagesStay) {
    testhost::TempDir dir;
    const std::string charts = dir.path("charts.dcx");
    RunResult made = pcxtool({"chart", charts, "--width", "64", "--height", "48"});
    ASSERT_EQ(made.exitCode, 0) << describe(made);
    const std::string cover = dir.path("cover.png");
    // The picture to insert is chart page 4, so a replaced page 1 must show the colours in
    // pages[3].
    ASSERT_EQ(pcxtool({"convert", charts, cover, "--page", "4"}).exitCode, 0);
    const testhost::Bytes good = testhost::readFile(charts);
    std::vector<std::vector<Rgb>> pages;
    for (int32_t page = 1; page <= 4; ++page) pages.push_back(pageColors(charts, page));

    testhost::Bytes broken = good;
    // The table of page offsets follows the 4-byte DCX signature, so offset 4 is page 1's entry;
    // the entries and data of pages 2 to 4 stay intact.
    testhost::putWord(broken, 4, uint32_t(good.size()) + 5000);  // page 1 listed past the end
    const std::string file = dir.path("broken.dcx");
    struct Case {
        std::vector<std::string> args;
        std::vector<int32_t> want;  // the chart page each page now shows (0: the broken one)
    } cases[] = {
        {{"add", file, cover, "--replace", "1"}, {4, 2, 3, 4}},
        {{"add", file, cover, "--replace", "1", "--in-place"}, {4, 2, 3, 4}},
        {{"delete", file, "1"}, {2, 3, 4}},
        {{"delete", file, "1", "--in-place"}, {2, 3, 4}},
        {{"add", file, cover}, {0, 2, 3, 4, 4}},
    };
    for (const Case& c : cases) {
        std::string what;
        for (const std::string& arg : c.args)
            what += (arg == file ? "FILE" : arg == cover ? "IN" : arg) + " ";
        // The commands change this file, so each case starts again from the broken bytes.
        testhost::writeFile(file, broken);
        RunResult r = pcxtool(c.args);
        ASSERT_EQ(r.exitCode, 0) << what << describe(r);
        const testhost::Bytes after = testhost::readFile(file);
        // Stops here on a wrong page count, because the loop below indexes the list by the
        // expected count.
        ASSERT_EQ(testhost::listedPages(after).size(), c.want.size()) << what;
        for (size_t i = 0; i < c.want.size(); ++i) {
            // Page 1 still cannot be decoded after a plain add, so its raw table entry is compared
            // instead.
            if (c.want[i] == 0)
                EXPECT_EQ(testhost::listedPages(after)[i], uint32_t(good.size()) + 5000) << what;
            else
                EXPECT_EQ(pageColors(file, int32_t(i + 1)), pages[size_t(c.want[i] - 1)])
                    << what << "page " << i + 1;
        }
    }
}

}  // namespace
