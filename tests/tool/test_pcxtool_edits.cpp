// pcxtool's edits of DCX files as users meet them: many at once on one file,
// through links, and the unlisted bytes they leave behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "BuiltHost.h"
#include "FileLock.h"
#include "FilterLibrary.h"
#include "Host.h"
#include "TestHost.h"
#include "ToolRunner.h"

namespace {

namespace fs = std::filesystem;
using toolrunner::builtHost;
using toolrunner::pcxtool;
using toolrunner::RunResult;

// An 8 x 8 grey picture of one level.
void writeGrey(const std::string& path, uint8_t level) {
    std::ofstream out(path, std::ios::binary);
    out << "P5\n8 8\n255\n" << std::string(64, char(level));
}

// The grey level of each page's first pixel, in page order; fails the test
// when a page cannot be read.
std::vector<int> pageLevels(const std::string& file) {
    std::vector<int> levels;
    for (const pcxhost::PageInfo& info : builtHost().describeAll(file))
        levels.push_back(builtHost().loadPicture(file, info.pageNumber).colorAt(0, 0).r);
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

// The bytes of a one-page PCX file that pcxtool makes of a grey picture at the depth.
testhost::Bytes pcxPage(const std::string& folder, uint8_t level, const std::string& depth) {
    const std::string picture = folder + "/page.pgm", page = folder + "/page.pcx";
    writeGrey(picture, level);
    RunResult r = pcxtool({"convert", picture, page, "--depth", depth});
    EXPECT_EQ(r.exitCode, 0) << describe(r);
    return testhost::readFile(page);
}

std::vector<std::vector<pcxhost::Rgb>> pagePixels(const std::string& file) {
    std::vector<std::vector<pcxhost::Rgb>> pages;
    for (const pcxhost::PageInfo& info : builtHost().describeAll(file)) {
        pcxhost::Picture picture = builtHost().loadPicture(file, info.pageNumber);
        std::vector<pcxhost::Rgb> pixels;
        for (int32_t y = 0; y < picture.height; ++y)
            for (int32_t x = 0; x < picture.width; ++x) pixels.push_back(picture.colorAt(x, y));
        pages.push_back(std::move(pixels));
    }
    return pages;
}

// compact keeps only the listed pages' bytes, byte for byte, in directory
// order, and every page looks as before; the unlisted bytes (between pages,
// and a tail) are given back.
TEST_F(PcxtoolEdits, CompactGivesBackUnlistedBytesAndKeepsEveryPageByteForByte) {
    const testhost::Bytes one = pcxPage(path(""), 200, "1"), eight = pcxPage(path(""), 90, "8"),
                          full = pcxPage(path(""), 30, "24");
    const testhost::Bytes junk(5000, 0xC7), tail(3000, 0x0C);
    // In the file: one, junk, eight, full, tail; listed: full, one, eight.
    testhost::Bytes file(4100, 0);
    auto place = [&](const testhost::Bytes& bytes) {
        // Grown, then copied into: GCC 12 at -O3 takes an insert at the end for
        // a move past the directory's 4100 bytes (-Warray-bounds).
        const size_t at = file.size();
        file.resize(at + bytes.size());
        std::copy(bytes.begin(), bytes.end(), file.begin() + std::ptrdiff_t(at));
        return uint32_t(at);
    };
    const uint32_t atOne = place(one);
    place(junk);
    const uint32_t atEight = place(eight);
    const uint32_t atFull = place(full);
    place(tail);
    testhost::putWord(file, 0, 0x3ADE68B1u);
    testhost::putWord(file, 4, atFull);
    testhost::putWord(file, 8, atOne);
    testhost::putWord(file, 12, atEight);
    const std::string book = path("book.dcx");
    testhost::writeFile(book, file);
    const auto before = pagePixels(book);
    ASSERT_EQ(before.size(), 3u);

    RunResult r = pcxtool({"compact", book});
    ASSERT_EQ(r.exitCode, 0) << describe(r);
    EXPECT_NE(r.out.find("3 pages, 8000 bytes given back"), std::string::npos) << r.out;
    const testhost::Bytes after = testhost::readFile(book);
    ASSERT_EQ(after.size(), 4100 + one.size() + eight.size() + full.size());
    EXPECT_EQ(testhost::getWord(after, 0), 0x3ADE68B1u);
    size_t at = 4100;
    int page = 1;
    for (const testhost::Bytes* bytes : {&full, &one, &eight}) {
        EXPECT_EQ(testhost::getWord(after, 4 * size_t(page)), at) << "page " << page;
        EXPECT_TRUE(std::equal(bytes->begin(), bytes->end(), after.begin() + std::ptrdiff_t(at)))
            << "page " << page;
        at += bytes->size();
        ++page;
    }
    EXPECT_EQ(testhost::getWord(after, 16), 0u);
    EXPECT_EQ(pagePixels(book), before);
    // Nothing more to give back; and pages added after it land as usual.
    r = pcxtool({"compact", book});
    EXPECT_NE(r.out.find("0 bytes given back"), std::string::npos) << r.out;
    writeGrey(path("in.pgm"), 40);
    ASSERT_EQ(pcxtool({"add", book, path("in.pgm"), "--insert", "2", "--in-place"}).exitCode, 0);
    EXPECT_EQ(pageLevels(book).size(), 4u);
}

// A page cut short at the file's end, listed first: its rows read to the
// file's end, which compact keeps it at, last; every page looks as before. A
// page whose data runs on into the page after it in the file cannot be moved
// without reading other bytes: compact refuses the file, naming the page, and
// leaves it as it was.
TEST_F(PcxtoolEdits, CompactKeepsAPageCutShortLastAndRefusesOneThatRunsIntoTheNext) {
    const testhost::Bytes one = pcxPage(path(""), 200, "1"), eight = pcxPage(path(""), 90, "8");
    const testhost::Bytes full = pcxPage(path(""), 30, "24");
    testhost::Bytes cut = full, countLast = full;
    cut.resize(128 + (cut.size() - 128) / 2);
    // The last run's count byte ends the file: every row is counted, and the
    // byte they repeat is missing.
    countLast.pop_back();
    ASSERT_EQ(countLast.back() & 0xC0, 0xC0);
    const testhost::Bytes junk(300, 0xC7);
    struct Case {
        const char* name;
        std::vector<const testhost::Bytes*> inFile;  // listed last to first
        bool refused;
    } cases[] = {{"cut short at the end", {&one, &eight, &cut}, false},
                 {"cut after a run's count byte", {&one, &eight, &countLast}, false},
                 {"running into the next page", {&one, &cut, &eight}, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testhost::Bytes file;
        file.reserve(4100 + 4 * full.size() + 4 * junk.size());
        file.resize(4100);
        testhost::putWord(file, 0, 0x3ADE68B1u);
        std::vector<uint32_t> at;
        for (const testhost::Bytes* bytes : c.inFile) {
            at.push_back(uint32_t(file.size()));
            file.insert(file.end(), bytes->begin(), bytes->end());
            // Bytes no page lists (given back after the 1-bit page; the 8-bit one keeps them, as
            // its trailer is looked for before the next page), none after the page cut short.
            if (bytes != &cut && bytes != &countLast) file.insert(file.end(), junk.begin(), junk.end());
        }
        for (size_t i = 0; i < at.size(); ++i) testhost::putWord(file, 4 + 4 * i, at[at.size() - 1 - i]);
        const std::string book = path("book.dcx");
        testhost::writeFile(book, file);
        const auto before = pagePixels(book);
        ASSERT_EQ(before.size(), 3u);

        RunResult r = pcxtool({"compact", book});
        if (c.refused) {
            EXPECT_EQ(r.exitCode, 1) << describe(r);
            EXPECT_NE(r.err.find("page 2: "), std::string::npos) << r.err;
            EXPECT_NE(r.err.find("runs on past the start of the page after it"), std::string::npos) << r.err;
            EXPECT_EQ(testhost::readFile(book), file);
        } else {
            EXPECT_EQ(r.exitCode, 0) << describe(r);
            EXPECT_NE(r.out.find("300 bytes given back"), std::string::npos) << r.out;
            EXPECT_LT(testhost::readFile(book).size(), file.size());
        }
        EXPECT_EQ(pagePixels(book), before);
    }
}

// A page of eight one-bit planes takes its colours from a trailer as an
// 8-bit page does: compact keeps it, and the page's colours with it.
TEST_F(PcxtoolEdits, CompactKeepsTheTrailerOfEightOneBitPlanes) {
    testhost::HeaderFields fields = testhost::shapedHeader(8, 2, 1, 8);
    testhost::Bytes trailer{12};
    for (int i = 0; i < 256; ++i)
        trailer.insert(trailer.end(), {uint8_t(i), uint8_t(255 - i), uint8_t(7 * i)});
    testhost::Bytes data;
    for (int i = 0; i < 2 * 8 * fields.bytesPerLine; ++i) data.push_back(i % 2 ? 0x55 : 0xA0);
    const testhost::Bytes planes = testhost::makePage(fields, data, trailer), junk(300, 0xC7);
    testhost::Bytes file(4100, 0);
    testhost::putWord(file, 0, 0x3ADE68B1u);
    file.insert(file.end(), junk.begin(), junk.end());
    testhost::putWord(file, 4, uint32_t(file.size()));
    file.insert(file.end(), planes.begin(), planes.end());
    const std::string book = path("book.dcx");
    testhost::writeFile(book, file);
    const auto before = pagePixels(book);
    ASSERT_EQ(before.size(), 1u);
    RunResult r = pcxtool({"compact", book});
    EXPECT_EQ(r.exitCode, 0) << describe(r);
    EXPECT_NE(r.out.find("300 bytes given back"), std::string::npos) << r.out;
    EXPECT_EQ(pagePixels(book), before);
}

// A page whose directory entry points past the end can be deleted and
// replaced, in place and through a copy, page 1 too; compact refuses it,
// naming it, until it is gone.
TEST_F(PcxtoolEdits, ABrokenPageCanBeDeletedOrReplacedAndCompactNamesIt) {
    writeGrey(path("in.pgm"), 40);
    const testhost::Bytes one = pcxPage(path(""), 200, "1"), four = pcxPage(path(""), 120, "4");
    for (int broken : {1, 2}) {
        for (const char* mode : {"--in-place", ""}) {
            SCOPED_TRACE("page " + std::to_string(broken) + " broken " + mode);
            testhost::Bytes file = testhost::makeDcx({one, four, one});
            testhost::putWord(file, 4 * size_t(broken), uint32_t(file.size() + 1000));
            const std::string book = path("book.dcx");
            testhost::writeFile(book, file);
            RunResult r = pcxtool({"compact", book});
            EXPECT_EQ(r.exitCode, 1) << describe(r);
            EXPECT_NE(r.err.find("page " + std::to_string(broken) + ": "), std::string::npos) << r.err;
            EXPECT_NE(r.err.find("points past the end"), std::string::npos) << r.err;

            std::vector<std::string> replace = {
                "add", book, path("in.pgm"), "--replace", std::to_string(broken), "--depth", "1"};
            if (*mode) replace.push_back(mode);
            r = pcxtool(replace);
            ASSERT_EQ(r.exitCode, 0) << describe(r);
            EXPECT_EQ(pageLevels(book).size(), 3u);
            testhost::writeFile(book, file);
            std::vector<std::string> erase = {"delete", book, std::to_string(broken)};
            if (*mode) erase.push_back(mode);
            r = pcxtool(erase);
            ASSERT_EQ(r.exitCode, 0) << describe(r);
            EXPECT_EQ(pageLevels(book).size(), 2u);
            r = pcxtool({"compact", book});
            EXPECT_EQ(r.exitCode, 0) << describe(r);
            EXPECT_EQ(pageLevels(book).size(), 2u);
        }
    }
}

#ifndef _WIN32

// The files of a folder, hidden temporary files included.
std::set<std::string> filesIn(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

// Edits through a symbolic link change the file it names, and the link stays.
TEST_F(PcxtoolEdits, AnEditThroughASymbolicLinkChangesTheFileItNames) {
    writeGrey(path("base.pgm"), 250);
    writeGrey(path("in.pgm"), 40);
    fs::create_directory(path("real"));
    const std::string real = path("real/book.dcx"), link = path("book.dcx");
    ASSERT_EQ(pcxtool({"convert", path("base.pgm"), real}).exitCode, 0);
    fs::create_symlink("real/book.dcx", link);  // relative, as users make them
    const std::set<std::string> before = filesIn(dir.path("")), inReal = filesIn(path("real"));

    for (const std::vector<std::string>& edit :
         {std::vector<std::string>{"add", link, path("in.pgm")},
          std::vector<std::string>{"add", link, path("in.pgm"), "--insert", "1"},
          std::vector<std::string>{"delete", link, "2"},
          std::vector<std::string>{"add", link, path("base.pgm"), "--replace", "1"}}) {
        RunResult r = pcxtool(edit);
        ASSERT_EQ(r.exitCode, 0) << edit[0] << " " << describe(r);
        ASSERT_TRUE(fs::is_symlink(link)) << edit[0];
        EXPECT_EQ(fs::read_symlink(link), fs::path("real/book.dcx"));
        EXPECT_EQ(filesIn(dir.path("")), before) << "a temporary file left beside the link";
        EXPECT_EQ(filesIn(path("real")), inReal) << "a temporary file left beside the file";
    }
    EXPECT_EQ(pageLevels(real), std::vector<int>({250, 40}));
}

// Editing one name of a file of two hard links changes the file under both.
TEST_F(PcxtoolEdits, AnEditKeepsHardLinksTogether) {
    writeGrey(path("base.pgm"), 250);
    writeGrey(path("in.pgm"), 40);
    const std::string one = path("one.dcx"), two = path("two.dcx");
    ASSERT_EQ(pcxtool({"convert", path("base.pgm"), one}).exitCode, 0);
    fs::create_hard_link(one, two);
    struct stat before {};
    ASSERT_EQ(::stat(one.c_str(), &before), 0);
    ASSERT_EQ(pcxtool({"add", one, path("in.pgm")}).exitCode, 0);
    ASSERT_EQ(pcxtool({"add", two, path("in.pgm"), "--insert", "1"}).exitCode, 0);
    struct stat after {};
    ASSERT_EQ(::stat(one.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_nlink, 2u);
    EXPECT_EQ(pageLevels(one), std::vector<int>({40, 250, 40}));
    EXPECT_EQ(pageLevels(two), std::vector<int>({40, 250, 40}));
    EXPECT_EQ(filesIn(dir.path("")), std::set<std::string>({"base.pgm", "in.pgm", "one.dcx", "two.dcx"}));
}

// The file's mode and owner survive every way an edit reaches it: a copy
// edited, a file rebuilt from its pages (it keeps 8-bit pages), the only
// page replaced by a new file.
TEST_F(PcxtoolEdits, AnEditKeepsTheModeAndOwnerOfTheFile) {
    writeGrey(path("base.pgm"), 250);
    writeGrey(path("in.pgm"), 40);
    const std::string file = path("book.dcx");
    struct Case {
        const char* name;
        std::string depth;  // of the pages
        std::vector<std::vector<std::string>> edits;
        int level;  // of the page left
    };
    const std::vector<Case> cases = {
        {"through a copy", "1", {{"add", file, path("in.pgm"), "--depth", "1"}, {"delete", file, "1"}}, 0},
        {"rebuilt from its pages", "8", {{"add", file, path("in.pgm")}, {"delete", file, "1"}}, 40},
        {"the only page replaced", "8", {{"add", file, path("in.pgm"), "--replace", "1"}}, 40},
    };
    const bool root = ::geteuid() == 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(file);
        ASSERT_EQ(pcxtool({"convert", path("base.pgm"), file, "--depth", c.depth}).exitCode, 0);
        ASSERT_EQ(::chmod(file.c_str(), 0604), 0);
        if (root) {
            // Another user's file, which only root can make.
            ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
        }
        struct stat before {};
        ASSERT_EQ(::stat(file.c_str(), &before), 0);
        for (const std::vector<std::string>& edit : c.edits) {
            RunResult r = pcxtool(edit);
            ASSERT_EQ(r.exitCode, 0) << edit[0] << " " << describe(r);
            struct stat after {};
            ASSERT_EQ(::stat(file.c_str(), &after), 0);
            EXPECT_EQ(after.st_mode & 07777, 0604u) << edit[0];
            EXPECT_EQ(after.st_uid, before.st_uid) << edit[0];
            EXPECT_EQ(after.st_gid, before.st_gid) << edit[0];
        }
        EXPECT_EQ(pageLevels(file), std::vector<int>({c.level}));
    }
}

#endif

}  // namespace
