// --jobs caps every thread of a run, those inside each file's writing among
// them, and PCX_THREADS does the same for the library when --jobs is not
// given: `--jobs 1` and PCX_THREADS=1 start no thread beside the main one.
// pcxtool runs under onethread, which kills it (SIGSYS) as it starts a second;
// every case is also run with threads allowed, where it is killed, so that it
// is known to start threads when it may.
#ifdef __linux__
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ToolRunner.h"

namespace {

namespace fs = std::filesystem;
using toolrunner::pcxtool;
using toolrunner::runProgram;

const std::string onethread = std::string(PCX_BUILD_DIR) + "/onethread";

std::string bytesOf(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class PcxtoolThreads : public ::testing::Test {
   protected:
    void SetUp() override {
        dir_ = fs::path(PCX_BUILD_DIR) / "pcxtool-threads-test";
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        // A grey page of 5.2 MB: read ahead as PGM (above 4 MB), compressed in
        // stripes as PNG, written ahead as PGM (above 2 MB).
        const int width = 2600, height = 2000;
        std::string grey = "P5\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) grey += char((y / 7 + x / 5) % 256);
        std::ofstream(path("big.pgm"), std::ios::binary) << grey;
        // Black and white pages, which a PDF codes as G4 in tasks of their own.
        std::string bits = "P4\n904 1200\n";
        for (int y = 0; y < 1200; ++y)
            for (int x = 0; x < 904; x += 8) bits += char(((y + x) / 50) % 2 == 0 ? 0xF0 : 0x0F);
        for (const char* name : {"page1.pbm", "page2.pbm", "page3.pbm"})
            std::ofstream(path(name), std::ios::binary) << bits;
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    // pcxtool under onethread, with the variables.
    toolrunner::RunResult oneThread(const std::vector<std::string>& variables,
                                    std::vector<std::string> args) {
        std::vector<std::string> all = variables;
        all.push_back(toolrunner::pcxtoolPath());
        all.insert(all.end(), args.begin(), args.end());
        return runProgram(onethread, all);
    }

    fs::path dir_;
};

struct Case {
    const char* what;
    std::vector<std::string> args;  // names in the test's folder
    // Each output, converted back to the format of its input, has the input's bytes.
    std::vector<std::pair<std::string, std::string>> outputs;  // {output, input}
};

TEST_F(PcxtoolThreads, JobsOneAndPcxThreadsOneStartNoSecondThread) {
    const std::vector<Case> cases = {
        {"PGM read ahead, into PNG stripes", {"big.pgm", "out.png"}, {{"out.png", "big.pgm"}}},
        {"PGM read ahead, into PCX", {"big.pgm", "out.pcx"}, {{"out.pcx", "big.pgm"}}},
        {"PGM written ahead", {"big.pgm", "out.pgm"}, {{"out.pgm", "big.pgm"}}},
        {"bilevel pages coded as G4 into a PDF",
         {"page1.pbm", "page2.pbm", "page3.pbm", "out.pdf"},
         {{"out.pdf", "page1.pbm"}}},
        {"files at once into a folder",
         {"page1.pbm", "big.pgm", "page2.pbm", "folder/", "--format", "png"},
         {{"folder/page1.png", "page1.pbm"},
          {"folder/big.png", "big.pgm"},
          {"folder/page2.png", "page2.pbm"}}},
    };
    const int killed = 128 + SIGSYS;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto named = [&](std::vector<std::string> args) {
            for (std::string& arg : args)
                if (!arg.starts_with("--") && arg != "png") arg = path(arg);
            args.insert(args.begin(), "convert");
            return args;
        };
        // Allowed threads, it starts them: the check below can fail.
        toolrunner::RunResult allowed = oneThread({"PCX_THREADS=4"}, named(c.args));
        EXPECT_EQ(allowed.exitCode, killed) << "no second thread was started where threads were allowed";

        std::vector<std::string> jobsOne = named(c.args);
        jobsOne.insert(jobsOne.end(), {"--jobs", "1"});
        for (const auto& [variables, args] :
             {std::pair{std::vector<std::string>{"PCX_THREADS=8"}, jobsOne},
              std::pair{std::vector<std::string>{"PCX_THREADS=1"}, named(c.args)}}) {
            SCOPED_TRACE(variables.front() + (args.back() == "1" ? " and --jobs 1" : ""));
            fs::remove_all(dir_ / "folder");
            toolrunner::RunResult run = oneThread(variables, args);
            ASSERT_NE(run.exitCode, killed) << "a second thread was started";
            ASSERT_EQ(run.exitCode, 0) << run.err;
            for (const auto& [output, input] : c.outputs) {
                const std::string back = path("back" + fs::path(input).extension().string());
                ASSERT_EQ(pcxtool({"convert", path(output), back}).exitCode, 0) << output;
                EXPECT_TRUE(bytesOf(back) == bytesOf(path(input))) << output << " does not hold " << input;
            }
        }
    }
}

}  // namespace
#endif  // __linux__
