// A real full disk under pcxtool's PNG and PNM writers, which write from
// threads of their own, its PDF writer, which reserves the file's space
// ahead of its writes, and PCX output, whose writes the kernel holds and
// hands to the disk in large blocks: the conversion fails with the target's
// name, exits with 1, and leaves nothing on the disk.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "TestHost.h"
#include "ToolRunner.h"

namespace {

// A tmpfs of 512 KiB, mounted for the test and unmounted after it.
class SmallDisk {
   public:
    explicit SmallDisk(const std::string& where) : where_(where) {
        if (geteuid() != 0) {
            why_ = "mounting a file system needs root";
            return;
        }
        std::filesystem::create_directories(where_);
        mounted_ =
            std::system(("mount -t tmpfs -o size=512k pcxfull '" + where_ + "' 2>/dev/null").c_str()) == 0;
        if (!mounted_) why_ = "this machine does not let us mount a tmpfs";
    }
    ~SmallDisk() {
        if (mounted_) std::system(("umount '" + where_ + "'").c_str());
    }
    bool mounted() const { return mounted_; }
    const std::string& why() const { return why_; }

   private:
    std::string where_, why_;
    bool mounted_ = false;
};

// A 24-bit picture of noise as a PPM file: width x height x 3 bytes, and as
// many again as a PCX page, a PNG or a PDF.
std::string noisePpm(const testhost::TempDir& dir, int width, int height) {
    std::string ppm = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    uint32_t seed = 1;
    for (int i = 0; i < width * height * 3; ++i) {
        seed = seed * 1103515245u + 12345u;
        ppm += char(seed >> 24);
    }
    const std::string path = dir.path("noise" + std::to_string(width) + ".ppm");
    testhost::writeFile(path, testhost::Bytes(ppm.begin(), ppm.end()));
    return path;
}

TEST(PcxtoolFullDisk, OutputThatDoesNotFitFailsAndLeavesNothing) {
    testhost::TempDir dir;
    const std::string large = dir.path("noise.pcx");  // 3 MB
    ASSERT_EQ(toolrunner::pcxtool({"convert", noisePpm(dir, 1000, 1000), large}).exitCode, 0);
    // About 900 KB as PCX: more than the disk holds, less than the kernel
    // holds back, so that only the close of the file meets the full disk.
    const std::string small = noisePpm(dir, 400, 600);

    const std::string mount = dir.path("small");
    SmallDisk disk(mount);
    if (!disk.mounted()) GTEST_SKIP() << disk.why();
    const struct {
        const std::string& source;
        const char* name;
    } cases[] = {
        {large, "out.png"}, {large, "out.ppm"}, {large, "out.pdf"}, {large, "out.pcx"}, {small, "small.pcx"}};
    for (const auto& c : cases) {
        const std::string target = mount + "/" + c.name;
        toolrunner::RunResult r = toolrunner::pcxtool({"convert", c.source, target});
        EXPECT_EQ(r.exitCode, 1) << c.name;
        EXPECT_NE(r.err.find(c.name), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(std::strerror(ENOSPC)), std::string::npos) << r.err;
        EXPECT_TRUE(std::filesystem::is_empty(mount)) << c.name << ": the disk keeps a file";
    }
}

// Pages added in place to a DCX file until the disk is full: the file keeps
// the pages that went in, and the message says how many did, so that a
// second run adds only the rest instead of doubling them.
TEST(PcxtoolFullDisk, AnAddInPlaceThatRunsOutOfSpaceSaysHowManyPagesWentIn) {
    testhost::TempDir dir;
    const std::string noise = noisePpm(dir, 200, 200);  // about 150 KB as a PCX page
    const std::string mount = dir.path("small");
    SmallDisk disk(mount);
    if (!disk.mounted()) GTEST_SKIP() << disk.why();
    const std::string book = mount + "/book.dcx";
    ASSERT_EQ(toolrunner::pcxtool({"convert", noise, book}).exitCode, 0);

    toolrunner::RunResult r = toolrunner::pcxtool({"add", "--in-place", book, noise, noise, noise, noise});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find(std::strerror(ENOSPC)), std::string::npos) << r.err;
    toolrunner::RunResult check = toolrunner::pcxtool({"check", book});
    EXPECT_EQ(check.exitCode, 0) << check.out;
    const size_t pages = check.out.find(" pages, none damaged.");
    ASSERT_NE(pages, std::string::npos) << check.out;
    const int added = std::stoi(check.out.substr(check.out.rfind(' ', pages - 1) + 1)) - 1;
    ASSERT_GT(added, 0) << "the disk took none of the pages: " << r.err;
    ASSERT_LT(added, 4) << "the disk took every page: " << r.err;
    EXPECT_NE(r.err.find("Added " + std::to_string(added) + " of 4 pages; " + std::to_string(4 - added) +
                         " were not."),
              std::string::npos)
        << r.err;
}

}  // namespace
#endif
