// Saves into a DCX file that exists: a page 1 that cannot be read does not
// make the file look new (its directory is kept and the page can be repaired),
// and a save that fails leaves the file as it was, so that the last 8-bit page
// still finds its palette at the file's end.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "Document.h"
#include "FilterLibrary.h"
#include "Host.h"
#include "ResultCodes.h"
#include "TestHost.h"
#include "kernel_control.h"

namespace {

namespace fs = std::filesystem;
using pcxhost::EditMode;
using pcxhost::HostError;
using pcxhost::NewPage;
using pcxhost::PcxDocument;
using pcxhost::Picture;
using pcxhost::PixelKind;
using pcxhost::Placement;
using pcxhost::Rgb;
using testhost::Bytes;

const pcxhost::FilterLibrary& filter() {
    static pcxhost::FilterLibrary library(std::string(PCX_BUILD_DIR) + "/" +
                                          pcxhost::platform::filterFileName());
    return library;
}

// A page at its natural depth whose colours no other page shares; an 8-bit
// page uses every index, so one that lost its palette shows.
Picture pageOf(int32_t depth, uint8_t seed) {
    Picture p;
    p.width = 23;
    p.height = 13;
    p.sourceDepth = depth;
    if (depth == 24) {
        p.kind = PixelKind::Rgb;
        p.allocate();
        for (size_t i = 0; i < p.pixels.size(); ++i) p.pixels[i] = uint8_t(i * 29 + seed);
        return p;
    }
    p.kind = PixelKind::Indexed;
    const int colors = 1 << depth;
    for (int i = 0; i < colors; ++i)
        p.palette.push_back(Rgb{uint8_t(i * 7 + seed), uint8_t(i ^ seed), uint8_t(255 - i)});
    p.allocate();
    for (size_t i = 0; i < p.pixels.size(); ++i) p.pixels[i] = uint8_t((i * 13) % size_t(colors));
    return p;
}

NewPage newPage(const Picture& picture) {
    return NewPage{[picture] { return picture; }, {}};
}

pcxhost::SaveOptions placed(Placement placement, int32_t page = 0) {
    pcxhost::SaveOptions options;
    options.placement = placement;
    options.page = page;
    return options;
}

class PageModeTest : public testhost::LeakCheckedTest {
   protected:
    testhost::TempDir dir;
    pcxhost::PcxHost host{filter()};
    const fs::path file = dir.path("pages.dcx");

    std::vector<Picture> makeFile(const std::vector<int32_t>& depths) {
        std::vector<Picture> pages;
        std::vector<NewPage> made;
        for (size_t i = 0; i < depths.size(); ++i) pages.push_back(pageOf(depths[i], uint8_t(40 * i + 3)));
        for (const Picture& p : pages) made.push_back(newPage(p));
        pcxhost::writeDcx(host, file, made);
        return pages;
    }

    // Page `page` (from 1) of the file holds the picture, colour for colour.
    void expectPage(int32_t page, const Picture& want, const std::string& what) {
        Picture got = host.loadPicture(file, page);
        ASSERT_EQ(got.width, want.width) << what << ", page " << page;
        ASSERT_EQ(got.height, want.height) << what << ", page " << page;
        for (int32_t y = 0; y < want.height; ++y)
            for (int32_t x = 0; x < want.width; ++x)
                ASSERT_EQ(got.colorAt(x, y), want.colorAt(x, y))
                    << what << ", page " << page << " at " << x << ", " << y;
    }
};

// ---------------------------------------------------------------------------
// A broken page 1

enum class Breakage { PastTheEnd, At2To31, At2To32Less1, DamagedHeader };

struct BrokenFile {
    Breakage breakage;
    const char* name;
};

const BrokenFile BREAKAGES[] = {
    {Breakage::PastTheEnd, "page 1 listed past the end"},
    {Breakage::At2To31, "page 1 listed at 2^31"},
    {Breakage::At2To32Less1, "page 1 listed at 2^32 - 1"},
    {Breakage::DamagedHeader, "page 1's header damaged"},
};

void breakPageOne(const fs::path& file, Breakage breakage) {
    Bytes bytes = testhost::readFile(file.string());
    switch (breakage) {
        case Breakage::PastTheEnd: testhost::putWord(bytes, 4, uint32_t(bytes.size()) + 5000); break;
        case Breakage::At2To31: testhost::putWord(bytes, 4, 0x80000000u); break;
        case Breakage::At2To32Less1: testhost::putWord(bytes, 4, 0xFFFFFFFFu); break;
        case Breakage::DamagedHeader: bytes[testhost::getWord(bytes, 4)] = 0; break;
    }
    testhost::writeFile(file.string(), bytes);
}

// Replacing or deleting a page 1 that cannot be read repairs the file; pages
// added beside it keep it listed as it was. No other page is lost, whether
// the edit goes to the file itself or to a copy, and whether the pages kept
// include an 8-bit one (whose palette makes some edits rewrite the file).
TEST_F(PageModeTest, ABrokenPageOneCanBeRepairedAndNoListedPageIsLost) {
    enum Edit { Replace, Delete, Append, Insert };
    const char* editNames[] = {"replace page 1", "delete page 1", "append", "insert before page 2"};
    const Picture added = pageOf(24, 201);
    for (const std::vector<int32_t>& depths :
         {std::vector<int32_t>{4, 24, 1}, std::vector<int32_t>{4, 8, 24}})
        for (const BrokenFile& broken : BREAKAGES)
            for (EditMode mode : {EditMode::ThroughCopy, EditMode::InPlace})
                for (Edit edit : {Replace, Delete, Append, Insert}) {
                    const std::string what = std::string(broken.name) + ", " + editNames[edit] +
                                             (mode == EditMode::InPlace ? ", in place" : ", on a copy") +
                                             (depths[1] == 8 ? ", an 8-bit page kept" : "");
                    const std::vector<Picture> pages = makeFile(depths);
                    breakPageOne(file, broken.breakage);
                    const uint32_t brokenEntry = testhost::getWord(testhost::readFile(file.string()), 4);
                    EXPECT_THROW(host.describe(file, 1), HostError) << what;

                    PcxDocument document = PcxDocument::open(host, file, mode);
                    ASSERT_EQ(document.pageCount(), 3) << what;
                    // The broken page stays page 1 unless the edit removes it; nullptr stands for it.
                    std::vector<const Picture*> want{nullptr, &pages[1], &pages[2]};
                    switch (edit) {
                        case Replace:
                            document.replacePage(1, newPage(added));
                            want[0] = &added;
                            break;
                        case Delete:
                            document.deletePages({1});
                            want.erase(want.begin());
                            break;
                        case Append:
                            document.appendPages({newPage(added)});
                            want.push_back(&added);
                            break;
                        case Insert:
                            document.insertPages(2, {newPage(added)});
                            want.insert(want.begin() + 1, &added);
                            break;
                    }
                    EXPECT_EQ(document.pageCount(), int32_t(want.size())) << what;
                    const Bytes after = testhost::readFile(file.string());
                    ASSERT_EQ(testhost::listedPages(after).size(), want.size()) << what;
                    for (size_t i = 0; i < want.size(); ++i) {
                        if (want[i] != nullptr) {
                            expectPage(int32_t(i + 1), *want[i], what);
                        } else {
                            EXPECT_EQ(testhost::listedPages(after)[i], brokenEntry) << what;
                            EXPECT_THROW(host.describe(file, int32_t(i + 1)), HostError) << what;
                        }
                    }
                    { PcxDocument done = std::move(document); }  // gives back the edit's lock
                    EXPECT_EQ(PcxDocument::open(host, file).pageCount(), int32_t(want.size())) << what;
                }
}

// The only page of a DCX file, broken: it can be replaced (the file stays a
// DCX file), not deleted (a DCX file keeps a page), and never lost to a save.
TEST_F(PageModeTest, ABrokenOnlyPageCanBeReplacedAndIsNeverLostToASave) {
    const Picture added = pageOf(8, 77);
    for (const BrokenFile& broken : BREAKAGES) {
        makeFile({24});
        breakPageOne(file, broken.breakage);
        const Bytes before = testhost::readFile(file.string());
        try {
            PcxDocument::open(host, file).deletePages({1});
            ADD_FAILURE() << broken.name << ": the only page was deleted";
        } catch (const HostError& error) {
            EXPECT_EQ(error.code(), RESULT_NOT_MULTIPAGE) << broken.name;
        }
        EXPECT_EQ(testhost::readFile(file.string()), before) << broken.name;

        host.savePage(file, added, placed(Placement::Append));
        const Bytes appended = testhost::readFile(file.string());
        ASSERT_EQ(testhost::listedPages(appended).size(), 2u) << broken.name;
        EXPECT_EQ(testhost::listedPages(appended)[0], testhost::getWord(before, 4)) << broken.name;
        EXPECT_TRUE(std::equal(before.begin() + 4100, before.end(), appended.begin() + 4100)) << broken.name;
        expectPage(2, added, broken.name);

        testhost::writeFile(file.string(), before);
        PcxDocument document = PcxDocument::open(host, file);
        EXPECT_EQ(document.pageCount(), 1) << broken.name;
        document.replacePage(1, newPage(added));
        EXPECT_TRUE(testhost::isDcx(testhost::readFile(file.string()))) << broken.name;
        EXPECT_EQ(host.describe(file, 1).pageCount, 1) << broken.name;
        expectPage(1, added, broken.name);
    }
}

// ---------------------------------------------------------------------------
// A failed save

struct Save {
    const char* name;
    int32_t pagesAfter;  // in a file of two pages
    std::function<void(pcxhost::PcxHost&, const fs::path&, const Picture&)> run;
};

// Every way a page goes into the file it updates, with the file itself.
const std::vector<Save>& updatingSaves() {
    static const std::vector<Save> saves = {
        {"append", 3,
         [](pcxhost::PcxHost& host, const fs::path& file, const Picture& picture) {
             host.savePage(file, picture, placed(Placement::Append));
         }},
        {"insert before page 1", 3,
         [](pcxhost::PcxHost& host, const fs::path& file, const Picture& picture) {
             host.savePage(file, picture, placed(Placement::Insert, 1));
         }},
        {"replace page 1", 2,
         [](pcxhost::PcxHost& host, const fs::path& file, const Picture& picture) {
             host.savePage(file, picture, placed(Placement::Replace, 1));
         }},
        {"document append in place", 3,
         [](pcxhost::PcxHost& host, const fs::path& file, const Picture& picture) {
             PcxDocument::open(host, file, EditMode::InPlace).appendPages({newPage(picture)});
         }},
        {"document insert in place", 3,
         [](pcxhost::PcxHost& host, const fs::path& file, const Picture& picture) {
             PcxDocument::open(host, file, EditMode::InPlace).insertPages(2, {newPage(picture)});
         }},
    };
    return saves;
}

// A write failing at any point of the save (the page's header, a line, the
// palette trailer, the directory), refused or cut short: the save fails and
// the file is as it was, byte for byte, so every page listed reads as before
// and the last page, at 8 bits, keeps its palette. A short write the kernel
// finished after all lets the save succeed with every page in place.
TEST_F(PageModeTest, AFailedSaveLeavesTheFileAsItWas) {
    const Picture added = pageOf(24, 99);
    for (const Save& save : updatingSaves()) {
        const std::vector<Picture> pages = makeFile({24, 8});
        const Bytes before = testhost::readFile(file.string());
        kernelResetCallCounts();
        save.run(host, file, added);
        const uint64_t writes = kernelCallCount(KERNEL_OP_WRITE);
        ASSERT_GT(writes, 3u) << save.name;
        for (uint64_t nth = 1; nth <= writes; ++nth)
            for (KernelFaultKind kind : {KERNEL_FAULT_FAIL, KERNEL_FAULT_SHORT}) {
                const std::string what = std::string(save.name) + ", write " + std::to_string(nth) + " of " +
                                         std::to_string(writes) +
                                         (kind == KERNEL_FAULT_FAIL ? " refused" : " cut short");
                testhost::writeFile(file.string(), before);
                kernelArmFault(KERNEL_OP_WRITE, nth, kind);
                bool saved = true;
                try {
                    save.run(host, file, added);
                } catch (const HostError&) {
                    saved = false;
                }
                const uint64_t fired = kernelFaultsFired();
                kernelClearFaults();
                ASSERT_EQ(fired, 1u) << what;
                if (saved) {
                    ASSERT_EQ(kind, KERNEL_FAULT_SHORT) << what << ": a refused write reported as saved";
                    EXPECT_EQ(host.describe(file, 1).pageCount, save.pagesAfter) << what;
                    continue;
                }
                EXPECT_EQ(fs::file_size(file), before.size()) << what;
                EXPECT_EQ(testhost::readFile(file.string()), before) << what;
                expectPage(1, pages[0], what);
                expectPage(2, pages[1], what);
            }
    }
}

// The operating system's file size limit, reached anywhere in the page: the
// file is as it was. A plain 8-bit PCX file given a second page first becomes
// a DCX file that lists its picture as page 1; a save that fails after that
// leaves that DCX file, its page read as before, and nothing behind it.
TEST_F(PageModeTest, AFileSizeLimitInThePageLeavesTheFileAsItWas) {
    const Picture added = pageOf(24, 99);
    const std::vector<Picture> pages = makeFile({4, 8});
    const Bytes dcx = testhost::readFile(file.string());
    const fs::path plain = dir.path("plain.pcx");
    host.savePage(plain, pages[1], {});
    const Bytes pcx = testhost::readFile(plain.string());
    host.savePage(file, added, placed(Placement::Append));
    const int64_t pageBytes = int64_t(fs::file_size(file)) - int64_t(dcx.size());
    ASSERT_GT(pageBytes, 256);
    // In the header, at its end, in the lines, at the last byte.
    for (int64_t into : {int64_t(0), int64_t(1), int64_t(127), int64_t(128), pageBytes / 2, pageBytes - 1}) {
        for (const Save& save : updatingSaves()) {
            const std::string what = std::string(save.name) + ", limit " + std::to_string(into) + " bytes on";
            testhost::writeFile(file.string(), dcx);
            kernelLimitFileSize(int64_t(dcx.size()) + into);
            EXPECT_THROW(save.run(host, file, added), HostError) << what;
            kernelLimitFileSize(-1);
            EXPECT_EQ(testhost::readFile(file.string()), dcx) << what;
            expectPage(2, pages[1], what);
        }

        const std::string what = "plain file appended to, limit " + std::to_string(into) + " bytes on";
        testhost::writeFile(plain.string(), pcx);
        kernelLimitFileSize(int64_t(pcx.size()) + 4100 + into);
        EXPECT_THROW(host.savePage(plain, added, placed(Placement::Append)), HostError) << what;
        kernelLimitFileSize(-1);
        const Bytes after = testhost::readFile(plain.string());
        ASSERT_EQ(after.size(), pcx.size() + 4100) << what;
        EXPECT_EQ(testhost::listedPages(after), std::vector<uint32_t>{4100}) << what;
        EXPECT_TRUE(std::equal(pcx.begin(), pcx.end(), after.begin() + 4100)) << what;
        Picture got = host.loadPicture(plain, 1);
        for (int32_t y = 0; y < pages[1].height; ++y)
            for (int32_t x = 0; x < pages[1].width; ++x)
                ASSERT_EQ(got.colorAt(x, y), pages[1].colorAt(x, y)) << what << " at " << x << ", " << y;
    }
}

}  // namespace
