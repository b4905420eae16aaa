// pcxtool when things go wrong, as users meet it: outputs that would collide,
// interrupts, files that cannot be read or written, damaged pages.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "TestHost.h"
#include "ToolRunner.h"

namespace {

namespace fs = std::filesystem;
using toolrunner::pcxtool;
using toolrunner::RunResult;

std::string describe(const RunResult& r) {
    return "exit " + std::to_string(r.exitCode) + "\nstderr:\n" + r.err;
}

void writeGrey(const std::string& path, uint8_t level, int width = 8, int height = 8) {
    std::ofstream out(path, std::ios::binary);
    out << "P5\n"
        << width << " " << height << "\n255\n"
        << std::string(size_t(width) * size_t(height), char(level));
}

class PcxtoolFailures : public ::testing::Test {
   protected:
    std::string path(const std::string& name) const { return dir.path(name); }
    testhost::TempDir dir;
};

// Two inputs of one name into one folder: refused before anything is
// written, naming both; inputs whose names differ still convert.
TEST_F(PcxtoolFailures, InputsThatWouldWriteOneFileTwiceAreRefusedBeforeAnyIsWritten) {
    fs::create_directories(path("d1"));
    fs::create_directories(path("d2"));
    writeGrey(path("grey.pgm"), 90);
    for (const char* name : {"d1/a.pcx", "d2/a.pcx", "d2/b.pcx", "d1/a-2.pcx"})
        ASSERT_EQ(pcxtool({"convert", path("grey.pgm"), path(name)}).exitCode, 0);
    ASSERT_EQ(pcxtool({"convert", path("grey.pgm"), path("grey.pgm"), path("d2/two.dcx")}).exitCode, 0);
    struct Case {
        std::vector<std::string> inputs;
        std::vector<std::string> options;
        std::string written;  // the name both would write
    };
    const std::vector<Case> cases = {
        {{"d2/b.pcx", "d1/a.pcx", "d2/a.pcx"}, {}, "a.png"},
        {{"d1/a.pcx", "d2/a.pcx"}, {"--format", "pcx"}, "a.pcx"},
        {{"d1/a.pcx", "d1/a.pcx"}, {}, "a.png"},
        // With --all, page 1 of two.dcx and the only page of two.pcx.
        {{"d2/two.dcx", "d1/two.pcx"}, {"--all"}, "two-1.png"},
    };
    ASSERT_EQ(pcxtool({"convert", path("grey.pgm"), path("d1/two.pcx")}).exitCode, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.inputs[0] + " " + c.inputs[1]);
        fs::remove_all(path("out"));
        std::vector<std::string> args = {"convert"};
        for (const std::string& input : c.inputs) args.push_back(path(input));
        args.push_back(path("out") + "/");
        args.insert(args.end(), c.options.begin(), c.options.end());
        RunResult r = pcxtool(args);
        EXPECT_EQ(r.exitCode, 1) << describe(r);
        EXPECT_NE(r.err.find(path(c.inputs[c.inputs.size() - 2])), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(path(c.inputs.back())), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.written), std::string::npos) << r.err;
        EXPECT_TRUE(!fs::exists(path("out")) || fs::is_empty(path("out"))) << "something was written";
    }
    RunResult fine =
        pcxtool({"convert", path("d1/a.pcx"), path("d2/b.pcx"), path("d1/a-2.pcx"), path("out/")});
    EXPECT_EQ(fine.exitCode, 0) << describe(fine);
    EXPECT_TRUE(fs::exists(path("out/a.png")) && fs::exists(path("out/b.png")) &&
                fs::exists(path("out/a-2.png")));
}

}  // namespace
