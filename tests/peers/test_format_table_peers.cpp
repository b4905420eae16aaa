// The format table held against files ImageMagick (and, for PDF, Pillow) makes: every extension of
// every format names it, and every format this build reads is told by its
// first bytes from a file of that format, as pcxtool then reads it.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "Formats.h"
#include "TestHost.h"
#include "ToolRunner.h"

namespace {

namespace fs = std::filesystem;
using pcxhost::FileFormat;
using pcxhost::FormatEntry;
using toolrunner::RunResult;

const std::string imagemagick = "/usr/bin/convert";
const std::string python = "/usr/bin/python3";

std::vector<std::string> extensionsOf(const FormatEntry& entry) {
    std::vector<std::string> out;
    std::string list = entry.extensions;
    for (size_t at = 0; at < list.size();) {
        const size_t space = std::min(list.find(' ', at), list.size());
        out.push_back(list.substr(at, space - at));
        at = space + 1;
    }
    return out;
}

// The row whose rule tells a file of the entry's format: its own, or that of
// the row of the same name that has one (PBM to PAM are told as PNM).
FileFormat sniffedAs(const FormatEntry& entry) {
    if (entry.sniff != nullptr) return entry.format;
    for (const FormatEntry& other : pcxhost::formatTable())
        if (other.sniff != nullptr && std::string(other.name) == entry.name) return other.format;
    return FileFormat::Unknown;
}

TEST(FormatTable, EveryFormatHasOneRowAndEveryExtensionOneFormat) {
    for (int f = int(FileFormat::Pcx); f <= int(FileFormat::Pdf); ++f)
        EXPECT_NE(pcxhost::formatEntry(FileFormat(f)), nullptr) << "format " << f << " has no row";
    EXPECT_EQ(pcxhost::formatEntry(FileFormat::Unknown), nullptr);
    std::set<std::string> seen;
    for (const FormatEntry& entry : pcxhost::formatTable()) {
        EXPECT_NE(sniffedAs(entry), FileFormat::Unknown) << entry.id << " has no rule that tells it";
        for (const std::string& ext : extensionsOf(entry)) {
            EXPECT_TRUE(seen.insert(ext).second) << ext << " names two formats";
            EXPECT_EQ(pcxhost::formatOf("x" + ext), entry.format) << ext;
            std::string upper = ext;
            for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
            EXPECT_EQ(pcxhost::formatOf("X" + upper), entry.format) << upper;
        }
    }
    EXPECT_EQ(pcxhost::formatOf("x.xyz"), FileFormat::Unknown);
    EXPECT_EQ(pcxhost::formatOf("pcx"), FileFormat::Unknown);
}

TEST(FormatTable, EveryFormatReadIsToldFromAFileAPeerMakes) {
    if (!toolrunner::havePeer(imagemagick) || !toolrunner::havePeer(python))
        GTEST_SKIP() << "ImageMagick or Python is not installed (or not in reach of this build)";
    testhost::TempDir dir;
    size_t sniffed = 0;
    for (const FormatEntry& entry : pcxhost::formatTable()) {
        for (const std::string& ext : extensionsOf(entry)) {
            // A named file of the format, and the same bytes under a name that names none.
            const std::string file = dir.path(std::string("peer") + ext);
            // ImageMagick's policy on Debian refuses to write PDF: Pillow writes it.
            RunResult made =
                entry.format == FileFormat::Pdf
                    ? toolrunner::runProgram(python,
                                             {"-c",
                                              "import sys; from PIL import Image; "
                                              "Image.linear_gradient('L').resize((24, 16)).save(sys.argv[1])",
                                              file})
                    : toolrunner::runProgram(imagemagick,
                                             {"-size", "24x16", "gradient:red-blue", "-depth", "8", file});
            ASSERT_EQ(made.exitCode, 0) << ext << " " << describe(made);
            const std::string unnamed =
                dir.path(std::string("peer-") + entry.id + "-" + ext.substr(1) + ".bin");
            fs::copy_file(file, unnamed, fs::copy_options::overwrite_existing);
            if (!pcxhost::canRead(entry.format)) continue;
            EXPECT_EQ(pcxhost::sniffFile(unnamed), sniffedAs(entry)) << ext;
            // pcxtool reads it by its content, and names the format of the row.
            RunResult info = toolrunner::pcxtool({"info", unnamed});
            EXPECT_EQ(info.exitCode, 0) << ext << " " << describe(info);
            EXPECT_NE(info.out.find("24 × 16"), std::string::npos) << ext << " " << describe(info);
            ++sniffed;
        }
    }
    EXPECT_GE(sniffed, 11u);  // PCX, DCX, PNG, five PNM and BMP at least, in every build
}

}  // namespace
