// pcxtool's edits of DCX files as users meet them: many at once on one file,
// through links, and the unlisted bytes they leave behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "FileLock.h"
#include "FilterLibrary.h"
#include "Host.h"
#include "TestHost.h"
#include "ToolRunner.h"

namespace {

namespace fs = std::filesystem;
using toolrunner::pcxtool;
using toolrunner::RunResult;

const pcxhost::PcxHost& host() {
    static pcxhost::FilterLibrary filter(toolrunner::filterPath());
    static pcxhost::PcxHost instance(filter);
    return instance;
}

std::string describe(const RunResult& r) {
    return "exit " + std::to_string(r.exitCode) + "\nstderr:\n" + r.err;
}

// An 8 x 8 grey picture of one level.
void writeGrey(const std::string& path, uint8_t level) {
    std::ofstream out(path, std::ios::binary);
    out << "P5\n8 8\n255\n" << std::string(64, char(level));
}

// The grey level of each page's first pixel, in page order; fails the test
// when a page cannot be read.
std::vector<int> pageLevels(const std::string& file) {
    std::vector<int> levels;
    for (const pcxhost::PageInfo& info : host().describeAll(file))
        levels.push_back(host().loadPicture(file, info.pageNumber).colorAt(0, 0).r);
    return levels;
}

class PcxtoolEdits : public ::testing::Test {
   protected:
    std::string path(const std::string& name) const { return dir.path(name); }
    testhost::TempDir dir;
};

// Eight edits at once, twenty times, through a copy and in place: every page
// each one added is there, once, and reads.
TEST_F(PcxtoolEdits, EditsAtOnceOfOneFileAllLand) {
    constexpr int EDITS = 8, TRIALS = 20;
    std::vector<std::string> inputs;
    for (int i = 0; i < EDITS; ++i) {
        inputs.push_back(path("in" + std::to_string(i) + ".pgm"));
        writeGrey(inputs.back(), uint8_t(20 + 20 * i));
    }
    writeGrey(path("base.pgm"), 250);
    for (bool inPlace : {false, true}) {
        for (int trial = 0; trial < TRIALS; ++trial) {
            SCOPED_TRACE((inPlace ? "in place, trial " : "through a copy, trial ") + std::to_string(trial));
            const std::string file = path("book.dcx");
            fs::remove(file);
            ASSERT_EQ(pcxtool({"convert", path("base.pgm"), file}).exitCode, 0);
            std::vector<RunResult> results(EDITS);
            std::vector<std::thread> edits;
            for (int i = 0; i < EDITS; ++i)
                edits.emplace_back([&, i] {
                    std::vector<std::string> args = {"add", file, inputs[size_t(i)]};
                    if (inPlace) args.push_back("--in-place");
                    results[size_t(i)] = pcxtool(args);
                });
            for (std::thread& edit : edits) edit.join();
            for (const RunResult& r : results) ASSERT_EQ(r.exitCode, 0) << describe(r);
            std::vector<int> levels = pageLevels(file);
            ASSERT_EQ(levels.size(), size_t(EDITS + 1));
            EXPECT_EQ(levels.front(), 250);
            std::multiset<int> added(levels.begin() + 1, levels.end());
            for (int i = 0; i < EDITS; ++i)
                EXPECT_EQ(added.count(20 + 20 * i), 1u) << "level " << 20 + 20 * i;
        }
    }
}

TEST_F(PcxtoolEdits, NoWaitFailsAtOnceWhileAnotherEditHoldsTheFile) {
    writeGrey(path("base.pgm"), 250);
    writeGrey(path("in.pgm"), 40);
    const std::string file = path("book.dcx");
    ASSERT_EQ(pcxtool({"convert", path("base.pgm"), file}).exitCode, 0);
    {
        // Another program's edit in progress holds the file's lock.
        pcxhost::FileLock held(file, true);
        RunResult busy = pcxtool({"add", file, path("in.pgm"), "--no-wait"});
        EXPECT_EQ(busy.exitCode, 1) << describe(busy);
        EXPECT_NE(busy.err.find("HOST_FILE_LOCKED"), std::string::npos) << busy.err;
        EXPECT_NE(busy.err.find("another program is editing the file"), std::string::npos) << busy.err;
        RunResult deleting = pcxtool({"delete", file, "1", "--no-wait"});
        EXPECT_EQ(deleting.exitCode, 1) << describe(deleting);
        EXPECT_NE(deleting.err.find("HOST_FILE_LOCKED"), std::string::npos) << deleting.err;
    }
    EXPECT_EQ(pageLevels(file), std::vector<int>({250}));
    RunResult free = pcxtool({"add", file, path("in.pgm"), "--no-wait"});
    EXPECT_EQ(free.exitCode, 0) << describe(free);
    EXPECT_EQ(pageLevels(file), std::vector<int>({250, 40}));
}

}  // namespace
