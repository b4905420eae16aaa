// A GIF written by pcxtool under a limit on the size of files (RLIMIT_FSIZE
// through the shell's ulimit -f, in blocks of 512 bytes, with SIGXFSZ
// ignored so that the write past it fails with EFBIG): at every limit, from
// nothing at all to the last block before the trailer, pcxtool says why it
// failed, is not killed, leaves no temporary file, and the GIF that was
// there before is as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "TestHost.h"
#include "ToolRunner.h"

namespace {

namespace fs = std::filesystem;
using toolrunner::pcxtool;
using toolrunner::runProgram;

std::string contents(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(GifFileSizeLimit, AWriteCutShortIsAClearErrorAndTheOldFileStays) {
#ifdef _WIN32
    GTEST_SKIP() << "the Windows build writes no GIF, and its shell sets no file size limit";
#endif
    testhost::TempDir dir;
    const std::string charts = dir.path("charts.dcx"), whole = dir.path("whole.gif");
    ASSERT_EQ(pcxtool({"chart", charts}).exitCode, 0);
    ASSERT_EQ(pcxtool({"convert", charts, whole}).exitCode, 0);
    const uintmax_t size = fs::file_size(whole);
    ASSERT_GT(size, 4096u);
    // Blocks of 512 bytes: none, one, half the file, and the block that the
    // trailer's byte would end (the last write, which giflib does not check).
    const std::vector<uintmax_t> limits{0, 1, size / 1024, (size - 1) / 512};
    const std::string folder = fs::path(dir.path("x")).parent_path().string() + "/limited";
    for (uintmax_t blocks : limits) {
        SCOPED_TRACE("ulimit -f " + std::to_string(blocks));
        fs::remove_all(folder);
        fs::create_directories(folder);
        const std::string out = folder + "/out.gif";
        std::ofstream(out) << "the old file";
        const auto r = runProgram(
            "/bin/sh", {"-c", "trap '' XFSZ; ulimit -f " + std::to_string(blocks) + " && exec \"$0\" \"$@\"",
                        toolrunner::pcxtoolPath(), "convert", charts, out});
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_NE(r.err.find("cannot write the GIF file: File too large."), std::string::npos) << r.err;
        std::vector<std::string> left;
        for (const auto& entry : fs::directory_iterator(folder))
            left.push_back(entry.path().filename().string());
        EXPECT_EQ(left, std::vector<std::string>{"out.gif"});
        EXPECT_EQ(contents(out), "the old file");
    }
}

}  // namespace
