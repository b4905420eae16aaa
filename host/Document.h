// Editing PCX and DCX files page by page: the host's policy over the filter's
// page operations. An edit is made on a copy that takes the file's place only
// when complete (or on the file itself, when asked), and a file whose edit
// would cost a kept page its palette is rewritten from its pages instead.
#ifndef PCXHOST_DOCUMENT_H
#define PCXHOST_DOCUMENT_H

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <vector>

#include "FileLock.h"
#include "Host.h"
#include "PcxStructure.h"
#include "Picture.h"

namespace pcxhost {

struct PageEncoding {
    int32_t depth = 0;  // 1, 4, 8 or 24; 0 picks the picture's natural depth
    bool dither = false;
};

// A page of a PCX or DCX file.
struct PcxPage {
    std::filesystem::path file;
    int32_t page = 0;  // 0: none
};

// A page to be written. Its picture is made when its turn comes, so that the
// pages of a long edit are held in memory one at a time. A page copied from a
// PCX or DCX file names it in `from` and is saved through
// PcxHost::copyPage, which keeps its rows as they are where it can; its
// picture is then never made.
struct NewPage {
    std::function<Picture()> picture;
    PageEncoding encoding;
    PcxPage from = {};
};

enum class EditMode {
    ThroughCopy,  // edits go to a copy that takes the file's place when complete
    InPlace,      // edits go to the file itself: faster, but a failure may leave it half changed
};

class PcxDocument {
   public:
    // A PCX or DCX file that exists (a DCX file whose page 1 cannot be read
    // too, so that the page can be replaced or deleted); anything else is
    // refused with the filter's reason. The document holds the file's lock
    // (FileLock) as long as it lives, so that no other edit interleaves with
    // its edits; it waits for an edit in progress to end, or with waitForLock
    // false fails at once with HOST_FILE_LOCKED.
    static PcxDocument open(const PcxHost& host, std::filesystem::path file,
                            EditMode mode = EditMode::ThroughCopy, bool waitForLock = true);
    // The same, except that a missing file is a document of no pages, which
    // the first page added creates as a DCX file.
    static PcxDocument openOrNew(const PcxHost& host, std::filesystem::path file,
                                 EditMode mode = EditMode::ThroughCopy, bool waitForLock = true);

    const std::filesystem::path& file() const { return file_; }
    bool exists() const { return exists_; }
    int32_t pageCount() const { return pageCount_; }

    // Throws RESULT_PAGE_OUT_OF_RANGE unless the document has page `page`
    // (numbers start at 1), RESULT_OPEN_FAILED when there is no file.
    void requirePage(int32_t page) const;

    // The pages become pages `before`, `before` + 1, ...; the pages from
    // `before` on move behind them. `before` may be pageCount() + 1.
    // A document of no pages creates its file only where none has appeared
    // meanwhile; where another program has created it, the pages are added
    // to that file as an edit, under its lock (appended, or inserted before
    // page `before`).
    void insertPages(int32_t before, const std::vector<NewPage>& pages) { insertAt(before, pages, false); }
    void appendPages(const std::vector<NewPage>& pages) { insertAt(pageCount_ + 1, pages, true); }
    // The page takes the place of page `page`; the only page of a file is
    // replaced by a new file of the same kind (PCX or DCX).
    void replacePage(int32_t page, const NewPage& replacement);
    // Removes the pages from the directory; a DCX file keeps at least one.
    void deletePages(const std::set<int32_t>& pages);
    // Writes the file anew with only the bytes of its listed pages, each
    // copied byte for byte (its header and data, and an 8-bit page's
    // trailer), behind a directory of 1023 entries: the bytes of deleted
    // and replaced pages and of failed in-place adds are given back. Every
    // page decodes as before. Returns the bytes given back; a plain PCX file
    // is left as it is (0). A page whose entry points past the end is
    // refused: it has no bytes to keep. A page whose data runs on past its
    // end (a damaged last page, cut short) is put last, so that its rows
    // read the same bytes to the same end; one that runs on into the page
    // after it in the file is refused, as its bytes cannot be moved.
    uint64_t compact();
    // Every edit throws HostError when it fails. On a copy the file is then
    // as it was; in place it may hold part of the edit, and pageCount() says
    // how many pages it holds (pages added in place before a failure are
    // counted in its sentence: "Added 1 of 4 pages; 3 were not.").

    // True when removing `removed` would cost a kept 8-bit page its palette.
    // The filter leaves a removed page's bytes in the file, unlisted, and
    // finds an 8-bit page's palette at the end of the bytes up to the next
    // listed page start (in the file, whatever the directory's order), so the
    // page that lies before removed bytes would lose its palette; such files
    // are rewritten from the pages they keep. Only the directory and the
    // pages whose bytes would run on are read.
    bool needsRebuild(const std::set<int32_t>& removed) const;

   private:
    PcxDocument(const PcxHost& host, std::filesystem::path file, EditMode mode, bool waitForLock);
    void insertAt(int32_t before, const std::vector<NewPage>& pages, bool append);
    // Refuses, before anything is copied or written, a file so long that a
    // page added at its end would start at 2^31 or beyond.
    void requireRoomForAPage() const;
    // Runs the edit on the file or on a copy of it, as the mode says; after
    // a failure the page count is read again from what the file now holds.
    void edit(const std::function<void(const std::filesystem::path&)>& change);
    void recount();
    // Writes the file anew from its pages, `replacement` (if any) in place
    // of page `page`, the pages of `removed` left out.
    void rebuild(const std::set<int32_t>& removed, int32_t page, const NewPage* replacement) const;

    const PcxHost* host_;
    std::filesystem::path file_;
    EditMode mode_;
    bool waitForLock_ = true;
    bool exists_ = false;
    int32_t pageCount_ = 0;
    bool counted_ = true;  // false when the file no longer told its pages after a failed edit
    std::shared_ptr<FileLock> lock_;
};

// What became of page `index` of a write that goes on past pages that cannot
// be read: written (unreadable null), or left out for the failure given.
using PageOutcome = std::function<void(size_t index, const HostError* unreadable)>;

// Writes the pages, in order, into a new DCX file that takes the target's
// place when complete. With onPage, a page whose picture cannot be made (or
// whose PCX page cannot be loaded) is left out and the others are written,
// each outcome told to onPage; a failure to write ends the write either way,
// and so does a file left with no page. Returns the pages written.
int32_t writeDcx(const PcxHost& host, const std::filesystem::path& target, const std::vector<NewPage>& pages,
                 const PageOutcome& onPage = {});
// The same straight into the file named, written from its start (a file
// that seeks: the filter reads the directory back to add each page).
int32_t writeDcxInto(const PcxHost& host, const std::filesystem::path& file,
                     const std::vector<NewPage>& pages, const PageOutcome& onPage = {});

}  // namespace pcxhost

#endif  // PCXHOST_DOCUMENT_H
