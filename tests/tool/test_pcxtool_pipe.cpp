// A picture that arrives through a pipe converts to PCX like one from a
// file: the tool does not take its first bytes to tell its kind, and the
// host copies it aside to read it twice.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <string>

#include "TestHost.h"
#include "ToolRunner.h"

namespace {

TEST(PcxtoolPipe, APnmPictureFromAPipeConvertsToPcx) {
    testhost::TempDir dir;
    struct Case {
        const char* name;
        std::string bytes;
    };
    std::string ppm = "P6\n7 3\n255\n", pbm = "P4\n13 2\n";
    for (int i = 0; i < 7 * 3 * 3; ++i) ppm += char(i * 37);
    pbm += std::string("\xA5\x18\x3C\xF0", 4);
    for (const Case& c : {Case{"colour.ppm", ppm}, Case{"page.pbm", pbm}}) {
        const std::string source = dir.path(c.name), pcx = dir.path("out.pcx"),
                          back = dir.path(c.name) + ".back";
        testhost::writeFile(source, testhost::Bytes(c.bytes.begin(), c.bytes.end()));
        toolrunner::RunResult r =
            toolrunner::runProgram("sh", {"-c", "cat '" + source + "' | '" + toolrunner::pcxtoolPath() +
                                                    "' convert /dev/stdin '" + pcx + "'"});
        ASSERT_EQ(r.exitCode, 0) << c.name << ": " << r.err;
        const std::string ext = std::string(c.name).substr(std::string(c.name).size() - 4);
        ASSERT_EQ(toolrunner::pcxtool({"convert", pcx, back + ext}).exitCode, 0);
        EXPECT_EQ(testhost::readFile(back + ext), testhost::readFile(source)) << c.name;
    }
}

}  // namespace
#endif
