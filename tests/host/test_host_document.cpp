// The host's document: pages appended, inserted, replaced and deleted keep
// every other page as it was (an 8-bit page's palette included, which is why
// some edits rebuild the file), on a copy or in place; refused edits and
// edits that fail part way leave the file as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "Document.h"
#include "FilterLibrary.h"
#include "Host.h"
#include "ResultCodes.h"
#include "TestHost.h"

namespace {

namespace fs = std::filesystem;
using pcxhost::EditMode;
using pcxhost::HostError;
using pcxhost::NewPage;
using pcxhost::PcxDocument;
using pcxhost::Picture;
using pcxhost::PixelKind;
using pcxhost::Rgb;

// The library is loaded on the first call and then shared by every test in the process. It must
// outlive each fixture's host, which is built from it, and a static local does.
const pcxhost::FilterLibrary& filter() {
    static pcxhost::FilterLibrary library(std::string(PCX_BUILD_DIR) + "/" +
                                          pcxhost::platform::filterFileName());
    return library;
}

// A page at its natural depth whose colours no other page shares: every
// index of an 8-bit page is used, so a page that lost its palette shows.
Picture pageOf(int32_t depth, uint8_t seed) {
    // The 23 x 13 page has 299 pixels, enough to reach all 256 indices of an 8-bit page, and the
    // step of 13 is odd, so none is skipped. The odd width also leaves padding in the packed rows
    // at 1 and 4 bits.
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

// The picture is captured by value because the page is made only when the edit calls the function,
// which may be after the caller's picture is gone.
NewPage newPage(const Picture& picture) {
    return NewPage{[picture] { return picture; }, {}};
}

// Members are built in the order they are declared, so dir must stay above file, which takes its
// path from it. Each test gets a new fixture and so an empty folder, but the cases inside one test
// reuse the same file.
class DocumentTest : public testhost::LeakCheckedTest {
   protected:
    testhost::TempDir dir;
    pcxhost::PcxHost host{filter()};
    const fs::path file = dir.path("pages.dcx");

    // A DCX file of pages at the given depths; returns the pages.
    std::vector<Picture> makeFile(const std::vector<int32_t>& depths) {
        // The seeds 3, 43, 83 and so on give each page its own colours, so pages in the wrong
        // order are noticed as well as damaged ones. Cases that call this again over an existing
        // file rely on writeDcx replacing it, not adding to it.
        std::vector<Picture> pages;
        std::vector<NewPage> made;
        for (size_t i = 0; i < depths.size(); ++i) pages.push_back(pageOf(depths[i], uint8_t(40 * i + 3)));
        for (const Picture& p : pages) made.push_back(newPage(p));
        pcxhost::writeDcx(host, file, made);
        return pages;
    }

    // Pages are compared by colour, so a page may be stored with another palette order and still
    // match. A failed ASSERT leaves only this function; the calling test goes on.
    void expectPages(const std::vector<Picture>& want, const std::string& what) {
        ASSERT_EQ(host.describe(file, 1).pageCount, int32_t(want.size())) << what;
        for (size_t i = 0; i < want.size(); ++i) {
            Picture got = host.loadPicture(file, int32_t(i + 1));
            ASSERT_EQ(got.width, want[i].width) << what << ", page " << i + 1;
            for (int32_t y = 0; y < want[i].height; ++y)
                for (int32_t x = 0; x < want[i].width; ++x)
                    ASSERT_EQ(got.colorAt(x, y), want[i].colorAt(x, y))
                        << what << ", page " << i + 1 << " at " << x << ", " << y;
        }
    }

    // The folder holds the file and nothing else (no temporary file left).
    void expectOnlyTheFile(const std::string& what) {
        // The count is needed because the loop alone would accept an empty folder. A test must not
        // put other files in the folder before calling this.
        size_t entries = 0;
        for (const auto& entry : fs::directory_iterator(file.parent_path())) {
            ++entries;
            EXPECT_EQ(entry.path().filename(), file.filename()) << what;
        }
        EXPECT_EQ(entries, 1u) << what;
    }
};

TEST_F(DocumentTest, EditsKeepEveryOtherPageAsItWas) {
    enum Kind { Append, Insert, Replace, Delete };
    struct Case {
        const char* name;
        std::vector<int32_t> depths;
        Kind kind;
        int32_t page;             // Insert: before; Replace: the page
        std::set<int32_t> pages;  // Delete
        // What counts is whether an 8-bit page stays: replacing the only page, or deleting both
        // 8-bit pages of {8, 1, 8}, needs no rebuild, while replacing page 2 of {1, 4, 8} does
        // because page 3 is kept.
        bool rebuilt;             // an 8-bit page is kept next to removed bytes
    } cases[] = {
        {"append", {1, 8, 24}, Append, 0, {}, false},
        {"insert before page 1", {8, 4, 8}, Insert, 1, {}, false},
        {"insert before page 3", {1, 8, 24}, Insert, 3, {}, false},
        {"replace a page without 8-bit pages", {1, 4, 24}, Replace, 2, {}, false},
        {"replace the page before an 8-bit one", {1, 4, 8}, Replace, 2, {}, true},
        {"replace the page after an 8-bit one", {8, 4, 1}, Replace, 2, {}, true},
        {"replace the only page", {8}, Replace, 1, {}, false},
        {"delete without 8-bit pages", {1, 4, 24, 1}, Delete, 0, {2, 4}, false},
        {"delete the page after an 8-bit one", {8, 1, 24}, Delete, 0, {2}, true},
        {"delete 8-bit pages only", {8, 1, 8}, Delete, 0, {1, 3}, false},
    };
    for (const Case& c : cases) {
        for (EditMode mode : {EditMode::ThroughCopy, EditMode::InPlace}) {
            const std::string what =
                std::string(c.name) + (mode == EditMode::InPlace ? ", in place" : ", on a copy");
            std::vector<Picture> want = makeFile(c.depths);
            const Picture added = pageOf(8, 201);
            PcxDocument document = PcxDocument::open(host, file, mode);
            // needsRebuild is asked before the edit, while the page numbers still refer to the
            // file as it was. A replaced page counts as removed, and inserting or appending
            // removes nothing, so those cases are not asked.
            if (c.kind == Replace || c.kind == Delete) {
                const std::set<int32_t> removed = c.kind == Replace ? std::set<int32_t>{c.page} : c.pages;
                EXPECT_EQ(document.needsRebuild(removed), c.rebuilt) << what;
            }
            switch (c.kind) {
                case Append:
                    document.appendPages({newPage(added)});
                    want.push_back(added);
                    break;
                case Insert:
                    // Two pages of different depths show that inserted pages keep their order.
                    // Inserting before page 3 of {1, 8, 24} makes them pages 3 and 4 and moves the
                    // 24-bit page to 5.
                    document.insertPages(c.page, {newPage(added), newPage(pageOf(24, 99))});
                    want.insert(want.begin() + (c.page - 1), {added, pageOf(24, 99)});
                    break;
                case Replace:
                    document.replacePage(c.page, newPage(added));
                    want[size_t(c.page - 1)] = added;
                    break;
                case Delete:
                    document.deletePages(c.pages);
                    // Erasing from the highest page down keeps the lower positions valid. For {2,
                    // 4} of four pages, erasing page 2 first would leave three entries, and the
                    // position of page 4 would then be past the last one.
                    for (auto page = c.pages.rbegin(); page != c.pages.rend(); ++page)
                        want.erase(want.begin() + (*page - 1));
                    break;
            }
            EXPECT_EQ(document.pageCount(), int32_t(want.size())) << what;
            expectPages(want, what);
            EXPECT_TRUE(testhost::isDcx(testhost::readFile(file.string()))) << what << ": still a DCX file";
            expectOnlyTheFile(what);
        }
    }
}

TEST_F(DocumentTest, PagesAddedToAMissingFileMakeADcxFile) {
    // Opening a missing file is no error here: the document starts with no pages, and inserting
    // before page 1 is allowed because that is one past the end.
    PcxDocument document = PcxDocument::openOrNew(host, file);
    EXPECT_FALSE(document.exists());
    EXPECT_EQ(document.pageCount(), 0);
    const Picture one = pageOf(1, 5), two = pageOf(8, 6);
    document.insertPages(1, {newPage(one), newPage(two)});
    EXPECT_TRUE(document.exists());
    expectPages({one, two}, "new file");
    EXPECT_TRUE(testhost::isDcx(testhost::readFile(file.string())));
}

TEST_F(DocumentTest, ReplacingTheOnlyPageOfAPlainPcxFileKeepsItPlain) {
    const fs::path plain = dir.path("plain.pcx");
    pcxhost::SaveOptions options;
    host.savePage(plain, pageOf(4, 1), options);
    PcxDocument document = PcxDocument::open(host, plain);
    const Picture added = pageOf(24, 2);
    document.replacePage(1, newPage(added));
    // One page replaced by one page needs no directory, so the file must not turn into a DCX file,
    // even though the new page has another depth.
    EXPECT_FALSE(testhost::isDcx(testhost::readFile(plain.string())));
    EXPECT_EQ(host.loadPicture(plain, 1).colorAt(3, 4), added.colorAt(3, 4));
}

TEST_F(DocumentTest, RefusedEditsNameTheReasonAndLeaveTheFile) {
    struct Case {
        const char* name;
        ResultCode code;
        // The lambdas capture nothing, so they convert to plain function pointers. They pass empty
        // pages or none, which means the refusal has to come before any page is made.
        void (*edit)(PcxDocument&);
    } cases[] = {
        {"insert beyond the end", RESULT_PAGE_OUT_OF_RANGE, [](PcxDocument& d) { d.insertPages(5, {}); }},
        {"replace page 0", RESULT_PAGE_OUT_OF_RANGE, [](PcxDocument& d) { d.replacePage(0, {}); }},
        {"replace beyond the end", RESULT_PAGE_OUT_OF_RANGE, [](PcxDocument& d) { d.replacePage(4, {}); }},
        {"delete beyond the end", RESULT_PAGE_OUT_OF_RANGE,
         [](PcxDocument& d) {
             // Page 2 exists and page 4 does not, so the whole set must be checked before anything
             // is deleted.
             d.deletePages({2, 4});
         }},
        {"delete every page", RESULT_NOT_MULTIPAGE,
         [](PcxDocument& d) {
             d.deletePages({1, 2, 3});
         }},
        {"more than 1023 pages", RESULT_WRITE_FAILED,
         [](PcxDocument& d) { d.appendPages(std::vector<NewPage>(1021, NewPage{})); }},
    };
    // The file is made once for all the cases, as each has to leave it byte for byte the same for
    // the next.
    makeFile({1, 8, 4});
    const testhost::Bytes before = testhost::readFile(file.string());
    for (const Case& c : cases) {
        PcxDocument document = PcxDocument::open(host, file);
        try {
            c.edit(document);
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const HostError& error) {
            EXPECT_EQ(error.code(), c.code) << c.name;
            EXPECT_EQ(error.file(), file) << c.name;
        }
        EXPECT_EQ(document.pageCount(), 3) << c.name;
        EXPECT_EQ(testhost::readFile(file.string()), before) << c.name;
        expectOnlyTheFile(c.name);
    }

    // openOrNew starts a new document only when the file is missing. A file that exists but is not
    // a PCX or DCX file is refused, so its contents are not replaced.
    const fs::path text = dir.path("notes.dcx");
    testhost::writeFile(text.string(), testhost::Bytes(300, 'x'));
    EXPECT_THROW(PcxDocument::open(host, text), HostError);
    EXPECT_THROW(PcxDocument::openOrNew(host, text), HostError);
    const fs::path missing = dir.path("missing.dcx");
    // For a missing file the reason is that it cannot be opened, not that the page is out of
    // range, and the refused edit must not create the file.
    try {
        PcxDocument::openOrNew(host, missing).replacePage(1, {});
        ADD_FAILURE() << "a page of a missing file was replaced";
    } catch (const HostError& error) {
        EXPECT_EQ(error.code(), RESULT_OPEN_FAILED);
    }
    EXPECT_FALSE(fs::exists(missing));
}

// A page that cannot be made part way through an edit: on a copy the file
// stays as it was; in place the pages written before it stay written.
TEST_F(DocumentTest, AnEditThatFailsPartWayLeavesTheFileOnlyWhenOnACopy) {
    // The return type has to be written out because the body only throws. The error comes when the
    // edit asks for the picture, after the page before it has been made.
    const NewPage broken{[]() -> Picture { throw HostError(RESULT_BAD_FORMAT, "input.pcx", 1); }, {}};
    for (EditMode mode : {EditMode::ThroughCopy, EditMode::InPlace}) {
        const bool inPlace = mode == EditMode::InPlace;
        std::vector<Picture> want = makeFile({8, 1});
        const testhost::Bytes before = testhost::readFile(file.string());
        const Picture added = pageOf(4, 77);
        PcxDocument document = PcxDocument::open(host, file, mode);
        EXPECT_THROW(document.insertPages(2, {newPage(added), broken}), HostError);
        if (inPlace) {
            want.insert(want.begin() + 1, added);
            expectPages(want, "in place");
        } else {
            EXPECT_EQ(testhost::readFile(file.string()), before);
        }
        // The document's own count must agree with the file after the exception: three pages in
        // place, where the first new page was written, and still two on a copy.
        EXPECT_EQ(document.pageCount(), int32_t(want.size()));
        expectOnlyTheFile(inPlace ? "in place" : "on a copy");
    }
}

}  // namespace
