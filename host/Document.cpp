/*
 * Carries out page edits on a PCX or DCX file in one of three ways: page operations run through
 * edit, a rewrite of the kept pages by rebuild, or a new file written through writeThroughTemp.
 * Page numbers are checked against pageCount_ before anything is written. pageCount_ and exists_
 * mirror the file and change once a write has succeeded, because later calls rely on them for
 * their checks and their choice of placement.
 */
#include "Document.h"

#include <string>

#include "ResultCodes.h"
#include "TempFile.h"
#include "kernel.h"

namespace pcxhost {
namespace fs = std::filesystem;
namespace {

std::string pagesText(int32_t count) { return std::to_string(count) + (count == 1 ? " page" : " pages"); }

SaveOptions saveOptions(const PageEncoding& encoding, Placement placement, int32_t page = 0) {
    SaveOptions options;
    options.depth = encoding.depth;
    options.dither = encoding.dither;
    options.placement = placement;
    options.page = page;
    return options;
}

}  // namespace

bool hasDcxMagic(const fs::path& file) {
    KernelHandle handle = kernelOpen(file.c_str(), KERNEL_MODE_READ, KERNEL_PERMISSION_READ);
    if (handle == KERNEL_INVALID_HANDLE) return false;
    unsigned char magic[4] = {};
    int32_t got = kernelRead(handle, magic, sizeof magic);
    kernelClose(handle);
    return got == 4 && magic[0] == 0xB1 && magic[1] == 0x68 && magic[2] == 0xDE && magic[3] == 0x3A;
}

PcxDocument::PcxDocument(const PcxHost& host, fs::path file, EditMode mode)
    : host_(&host), file_(std::move(file)), mode_(mode) {}

PcxDocument PcxDocument::open(const PcxHost& host, fs::path file, EditMode mode) {
    PcxDocument document(host, std::move(file), mode);
    document.pageCount_ = host.describe(document.file_, 1).pageCount;  // refuses what is not PCX or DCX
    document.exists_ = true;
    return document;
}

PcxDocument PcxDocument::openOrNew(const PcxHost& host, fs::path file, EditMode mode) {
    if (fs::exists(file)) return open(host, std::move(file), mode);
    return PcxDocument(host, std::move(file), mode);
}

void PcxDocument::requirePage(int32_t page) const {
    if (!exists_)
        throw HostError(RESULT_OPEN_FAILED, file_, 0, "there is no file whose page could be replaced.");
    if (page < 1 || page > pageCount_)
        throw HostError(RESULT_PAGE_OUT_OF_RANGE, file_, page, "the file has " + pagesText(pageCount_) + ".");
}

bool PcxDocument::needsRebuild(const std::set<int32_t>& removed) const {
    if (!exists_) return false;
    // A kept 8-bit page counts wherever it stands: with page 1 at 8 bits, removing page 3 asks for
    // a rebuild although page 2 lies between them.
    for (const PageInfo& page : host_->describeAll(file_))
        if (removed.count(page.pageNumber) == 0 && page.bitsPerPixel == 8) return true;
    return false;
}

void PcxDocument::edit(const std::function<void(const fs::path&)>& change) {
    if (mode_ == EditMode::ThroughCopy) {
        writeThroughTemp(file_, true, change);
        return;
    }
    try {
        change(file_);
    } catch (...) {
        // Part of the change may have taken effect, say two of three inserts, so the count has to
        // follow the file. recount swallows a HostError of its own and then keeps the old count,
        // which lets the first failure travel on.
        recount();
        throw;
    }
}

void PcxDocument::recount() {
    try {
        pageCount_ = host_->describe(file_, 1).pageCount;
    } catch (const HostError&) {
        // The file no longer describes; the failure that led here is what the caller learns.
    }
}

void PcxDocument::insertPages(int32_t before, const std::vector<NewPage>& pages) {
    if (before < 1 || before > pageCount_ + 1)
        throw HostError(RESULT_PAGE_OUT_OF_RANGE, file_, before,
                        "the file has " + pagesText(pageCount_) +
                            "; a page can be inserted before pages 1 to " + std::to_string(pageCount_ + 1) +
                            ".");
    if (pageCount_ + int64_t(pages.size()) > MAX_DCX_PAGES)
        throw HostError(RESULT_WRITE_FAILED, file_, 0,
                        "a DCX file holds at most " + std::to_string(MAX_DCX_PAGES) + " pages; it has " +
                            std::to_string(pageCount_) + " and " + std::to_string(pages.size()) +
                            " more were given.");
    // Comes after the range check, so a bad position is refused even with nothing to insert.
    // Without this return, an empty call on a missing file would go on to set exists_.
    if (pages.empty()) return;
    auto addPages = [&](const fs::path& path) {
        // pageCount_ keeps its old value during the loop. With 5 pages and before = 3, two new
        // pages are inserted at 3 and 4; with before = 6 both are appended. With no file, the
        // first page creates the DCX and the rest are appended, since 1 <= 0 is false.
        bool fresh = !exists_;
        for (size_t i = 0; i < pages.size(); ++i) {
            Picture picture = pages[i].picture();
            Placement placement = fresh                  ? Placement::NewDcx
                                  : before <= pageCount_ ? Placement::Insert
                                                         : Placement::Append;
            host_->savePage(path, picture, saveOptions(pages[i].encoding, placement, before + int32_t(i)));
            fresh = false;
        }
    };
    if (!exists_)
        writeThroughTemp(file_, false, addPages);
    else
        edit(addPages);
    exists_ = true;
    pageCount_ += int32_t(pages.size());
}

void PcxDocument::replacePage(int32_t page, const NewPage& replacement) {
    requirePage(page);
    // Made before anything is written, so a picture that throws leaves the file as it was. It also
    // outlives the rebuild call below, which takes it by pointer.
    Picture picture = replacement.picture();
    if (pageCount_ == 1) {
        // The only page: a new file of the same kind, so that a DCX file stays one.
        Placement placement = hasDcxMagic(file_) ? Placement::NewDcx : Placement::NewPcx;
        writeThroughTemp(file_, false, [&](const fs::path& path) {
            host_->savePage(path, picture, saveOptions(replacement.encoding, placement));
        });
        return;
    }
    // The old page counts as removed, so its own depth does not matter, only that of the pages
    // that stay.
    if (needsRebuild({page})) {
        rebuild({}, page, &picture, replacement.encoding);
        return;
    }
    edit([&](const fs::path& path) {
        host_->savePage(path, picture, saveOptions(replacement.encoding, Placement::Replace, page));
    });
}

void PcxDocument::deletePages(const std::set<int32_t>& pages) {
    if (pages.empty()) return;
    for (int32_t page : pages) requirePage(page);
    // requirePage has passed each number and a set holds no duplicates, so a size equal to
    // pageCount_ means every page. A one-page document goes on to the host's deletePage.
    if (int32_t(pages.size()) >= pageCount_ && pageCount_ > 1)
        throw HostError(RESULT_NOT_MULTIPAGE, file_, 0,
                        "a DCX file keeps at least one page; not all can be deleted.");
    if (needsRebuild(pages)) {
        // Page 0 matches no page in rebuild, so the null replacement is never dereferenced.
        rebuild(pages, 0, nullptr, {});
    } else {
        edit([&](const fs::path& path) {
            // From the back, so that the numbers keep meaning what they meant.
            for (auto page = pages.rbegin(); page != pages.rend(); ++page) host_->deletePage(path, *page);
        });
    }
    pageCount_ -= int32_t(pages.size());
}

void PcxDocument::rebuild(const std::set<int32_t>& removed, int32_t page, const Picture* replacement,
                          const PageEncoding& encoding) const {
    const bool dcx = hasDcxMagic(file_);
    // Pages are read from file_ while path is being written, so this goes through a temporary file
    // even in InPlace mode.
    writeThroughTemp(file_, false, [&](const fs::path& path) {
        bool first = true;
        for (int32_t p = 1; p <= pageCount_; ++p) {
            if (removed.count(p) != 0) continue;
            // The first page kept creates the file, whatever its number: with page 1 of 3 removed,
            // page 2 starts the new file and page 3 is appended.
            const Placement placement = !first ? Placement::Append
                                        : dcx  ? Placement::NewDcx
                                               : Placement::NewPcx;
            if (p == page) {
                host_->savePage(path, *replacement, saveOptions(encoding, placement));
            } else {
                // Kept pages keep their depth.
                host_->savePage(path, host_->loadPicture(file_, p), saveOptions({}, placement));
            }
            first = false;
        }
    });
}

void writeDcx(const PcxHost& host, const fs::path& target, const std::vector<NewPage>& pages) {
    // Writing goes to path, so a page's picture function can still read from the target.
    writeThroughTemp(target, false, [&](const fs::path& path) {
        bool first = true;
        for (const NewPage& page : pages) {
            host.savePage(path, page.picture(),
                          saveOptions(page.encoding, first ? Placement::NewDcx : Placement::Append));
            first = false;
        }
    });
}

}  // namespace pcxhost
