// A real full disk under pcxtool's PNG and PNM writers, which write from
// threads of their own, and its PDF writer, which reserves the file's space
// ahead of its writes: the conversion fails with the target's name, exits
// with 1, and leaves nothing on the disk.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <unistd.h>

#include <cstdlib>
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

TEST(PcxtoolFullDisk, OutputThatDoesNotFitFailsAndLeavesNothing) {
    testhost::TempDir dir;
    // A 24-bit page of noise: 3 MB as PPM, about as much as PNG or PDF.
    const int width = 1000, height = 1000;
    std::string ppm = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    uint32_t seed = 1;
    for (int i = 0; i < width * height * 3; ++i) {
        seed = seed * 1103515245u + 12345u;
        ppm += char(seed >> 24);
    }
    const std::string source = dir.path("noise.ppm"), pcx = dir.path("noise.pcx");
    testhost::writeFile(source, testhost::Bytes(ppm.begin(), ppm.end()));
    ASSERT_EQ(toolrunner::pcxtool({"convert", source, pcx}).exitCode, 0);

    const std::string mount = dir.path("small");
    SmallDisk disk(mount);
    if (!disk.mounted()) GTEST_SKIP() << disk.why();
    for (const char* name : {"out.png", "out.ppm", "out.pdf"}) {
        const std::string target = mount + "/" + name;
        toolrunner::RunResult r = toolrunner::pcxtool({"convert", pcx, target});
        EXPECT_EQ(r.exitCode, 1) << name;
        EXPECT_NE(r.err.find(name), std::string::npos) << r.err;
        EXPECT_TRUE(std::filesystem::is_empty(mount)) << name << ": the disk keeps a file";
    }
}

}  // namespace
#endif
