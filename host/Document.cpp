#include "Document.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "PageBytes.h"
#include "PcxStructure.h"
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

// Saves a new page into the file: copied from its PCX page, or made from its picture.
int32_t saveNewPage(const PcxHost& host, const fs::path& file, const NewPage& page,
                    const SaveOptions& options) {
    if (page.from.page > 0) return host.copyPage(page.from.file, page.from.page, file, options);
    return host.savePage(file, page.picture(), options);
}

// A kept page that cannot be read has no palette to lose.
bool describesAt8Bits(const PcxHost& host, const fs::path& file, int32_t page) {
    try {
        return host.describe(file, page).bitsPerPixel == 8;
    } catch (const HostError&) {
        return false;
    }
}

}  // namespace

PcxDocument::PcxDocument(const PcxHost& host, fs::path file, EditMode mode, bool waitForLock)
    : host_(&host), file_(std::move(file)), mode_(mode), waitForLock_(waitForLock) {}

PcxDocument PcxDocument::open(const PcxHost& host, fs::path file, EditMode mode, bool waitForLock) {
    PcxDocument document(host, std::move(file), mode, waitForLock);
    // Locked before the pages are counted, so that the count holds for the edit.
    document.lock_ = std::make_shared<FileLock>(document.file_, waitForLock);
    document.pageCount_ = host.pageCount(document.file_);  // refuses what is not PCX or DCX
    document.exists_ = true;
    return document;
}

PcxDocument PcxDocument::openOrNew(const PcxHost& host, fs::path file, EditMode mode, bool waitForLock) {
    if (fs::exists(file)) return open(host, std::move(file), mode, waitForLock);
    return PcxDocument(host, std::move(file), mode, waitForLock);
}

void PcxDocument::requirePage(int32_t page) const {
    if (!exists_)
        throw HostError(RESULT_OPEN_FAILED, file_, 0, "there is no file whose page could be replaced.");
    if (page < 1 || page > pageCount_)
        throw HostError(RESULT_PAGE_OUT_OF_RANGE, file_, page, "the file has " + pagesText(pageCount_) + ".");
}

bool PcxDocument::needsRebuild(const std::set<int32_t>& removed) const {
    if (!exists_) return false;
    DcxListing listing;
    if (!readDcxListing(file_, &listing) || !listing.dcx) {
        // No directory to go by: any kept 8-bit page decides.
        for (int32_t page = 1; page <= pageCount_; ++page)
            if (removed.count(page) == 0 && describesAt8Bits(*host_, file_, page)) return true;
        return false;
    }
    std::vector<uint32_t> kept;
    for (size_t i = 0; i < listing.offsets.size(); ++i)
        if (removed.count(int32_t(i + 1)) == 0) kept.push_back(listing.offsets[i]);
    // A kept page whose end moves now takes in removed bytes: it matters if at 8 bits.
    std::set<uint32_t> described;
    for (size_t i = 0; i < listing.offsets.size(); ++i) {
        const int32_t page = int32_t(i + 1);
        const uint32_t offset = listing.offsets[i];
        if (removed.count(page) != 0 || described.count(offset) != 0) continue;
        if (pageEnd(listing.offsets, offset, listing.fileSize) == pageEnd(kept, offset, listing.fileSize))
            continue;
        described.insert(offset);
        if (describesAt8Bits(*host_, file_, page)) return true;
    }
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
    counted_ = false;
    try {
        pageCount_ = host_->pageCount(file_);
        counted_ = true;
    } catch (const HostError&) {
        // The file no longer describes; the failure that led here is what the caller learns.
    }
}

void PcxDocument::requireRoomForAPage() const {
    std::error_code error;
    const uintmax_t size = fs::file_size(file_, error);
    if (error || canStartAPage(size)) return;
    throw HostError(RESULT_WRITE_FAILED, file_, 0,
                    "it is " + std::to_string(size) +
                        " bytes long; a new page goes at its end, and no page can start at 2^31 bytes "
                        "(2 GiB) or beyond.");
}

void PcxDocument::insertAt(int32_t before, const std::vector<NewPage>& pages, bool append) {
    auto check = [&] {
        if (before < 1 || before > pageCount_ + 1)
            throw HostError(RESULT_PAGE_OUT_OF_RANGE, file_, before,
                            "the file has " + pagesText(pageCount_) +
                                "; a page can be inserted before pages 1 to " +
                                std::to_string(pageCount_ + 1) + ".");
        if (pageCount_ + int64_t(pages.size()) > MAX_DCX_PAGES)
            throw HostError(RESULT_WRITE_FAILED, file_, 0,
                            "a DCX file holds at most " + std::to_string(MAX_DCX_PAGES) + " pages; it has " +
                                std::to_string(pageCount_) + ", and " + std::to_string(pages.size()) +
                                " more would make " + std::to_string(pageCount_ + int64_t(pages.size())) +
                                ".");
    };
    check();
    if (pages.empty()) return;
    auto addPages = [&](const fs::path& path) {
        bool fresh = !exists_;
        for (size_t i = 0; i < pages.size(); ++i) {
            Placement placement = fresh                  ? Placement::NewDcx
                                  : before <= pageCount_ ? Placement::Insert
                                                         : Placement::Append;
            saveNewPage(*host_, path, pages[i],
                        saveOptions(pages[i].encoding, placement, before + int32_t(i)));
            fresh = false;
        }
    };
    if (!exists_) {
        // Created only where no file is yet, so that two runs that both found
        // none do not both create it, the second wiping out the first's pages.
        if (writeThroughTempIfAbsent(file_, addPages)) {
            exists_ = true;
            pageCount_ += int32_t(pages.size());
            return;
        }
        // Another program created it meanwhile: an edit of that file, as if it had been there.
        lock_ = std::make_shared<FileLock>(file_, waitForLock_);
        pageCount_ = host_->pageCount(file_);
        exists_ = true;
        if (append) before = pageCount_ + 1;
        check();
    }
    requireRoomForAPage();
    const int32_t had = pageCount_;
    try {
        edit(addPages);
    } catch (const HostError& error) {
        // In place, the pages saved before the failure stay in the file: say
        // how many, so that a second run adds only the rest.
        if (mode_ != EditMode::InPlace || !counted_ || (pageCount_ == had && pages.size() == 1)) throw;
        const int32_t added = pageCount_ - had;
        const std::string sentence = error.detail().empty() ? resultText(error.code()) : error.detail();
        throw HostError(error.code(), error.file(), error.page(),
                        sentence + " Added " + std::to_string(added) + " of " + std::to_string(pages.size()) +
                            " pages; " + std::to_string(int64_t(pages.size()) - added) + " were not.");
    }
    pageCount_ += int32_t(pages.size());
}

void PcxDocument::replacePage(int32_t page, const NewPage& replacement) {
    requirePage(page);
    if (pageCount_ == 1) {
        // The only page: a new file of the same kind, so that a DCX file stays one.
        Placement placement = hasDcxMagic(file_) ? Placement::NewDcx : Placement::NewPcx;
        writeThroughTemp(file_, false, [&](const fs::path& path) {
            saveNewPage(*host_, path, replacement, saveOptions(replacement.encoding, placement));
        });
        return;
    }
    if (needsRebuild({page})) {
        rebuild({}, page, &replacement);
        return;
    }
    requireRoomForAPage();
    edit([&](const fs::path& path) {
        saveNewPage(*host_, path, replacement, saveOptions(replacement.encoding, Placement::Replace, page));
    });
}

void PcxDocument::deletePages(const std::set<int32_t>& pages) {
    if (pages.empty()) return;
    for (int32_t page : pages) requirePage(page);
    if (int32_t(pages.size()) >= pageCount_ && pageCount_ > 1)
        throw HostError(RESULT_NOT_MULTIPAGE, file_, 0,
                        "a DCX file keeps at least one page; not all can be deleted.");
    if (needsRebuild(pages)) {
        rebuild(pages, 0, nullptr);
    } else {
        edit([&](const fs::path& path) {
            // From the back, so that the numbers keep meaning what they meant.
            for (auto page = pages.rbegin(); page != pages.rend(); ++page) host_->deletePage(path, *page);
        });
    }
    pageCount_ -= int32_t(pages.size());
}

void PcxDocument::rebuild(const std::set<int32_t>& removed, int32_t page, const NewPage* replacement) const {
    const bool dcx = hasDcxMagic(file_);
    writeThroughTemp(file_, false, [&](const fs::path& path) {
        bool first = true;
        for (int32_t p = 1; p <= pageCount_; ++p) {
            if (removed.count(p) != 0) continue;
            const Placement placement = !first ? Placement::Append
                                        : dcx  ? Placement::NewDcx
                                               : Placement::NewPcx;
            if (p == page) {
                saveNewPage(*host_, path, *replacement, saveOptions(replacement->encoding, placement));
            } else {
                // Kept pages keep their depth.
                host_->copyPage(file_, p, path, saveOptions({}, placement));
            }
            first = false;
        }
    });
}

uint64_t PcxDocument::compact() {
    const PageList list = listPages(file_);
    if (!list.dcx) return 0;
    // The pieces of each page, in directory order; a page listed twice is kept once.
    struct Piece {
        uint64_t from, to;
    };
    std::vector<std::vector<Piece>> pieces;
    std::vector<size_t> pieceOf;  // for each entry
    std::vector<uint64_t> seen;
    // A page whose rows read to the file's end goes last, so that they do again.
    std::optional<size_t> last;
    for (size_t i = 0; i < list.offsets.size(); ++i) {
        const int32_t page = int32_t(i + 1);
        auto earlier = std::find(seen.begin(), seen.end(), list.offsets[i]);
        if (earlier != seen.end()) {
            pieceOf.push_back(pieceOf[size_t(earlier - seen.begin())]);
            seen.push_back(list.offsets[i]);
            continue;
        }
        const PageBytes bytes = scanPage(file_, list, page);
        if (!bytes.reachable)
            throw HostError(
                RESULT_BAD_FORMAT, file_, page,
                "its directory entry points past the end of the file, so it has no bytes to keep; "
                "delete the page first.");
        const uint64_t dataEnd = bytes.offset + PCX_HEADER_BYTES + bytes.dataBytes;
        std::vector<Piece> kept;
        if (bytes.dataRunsOut || dataEnd > bytes.end) {
            // Its rows read on past where the page ends: the bytes after it
            // follow it still only where it ends at the file's end.
            if (bytes.end != list.fileSize)
                throw HostError(RESULT_BAD_FORMAT, file_, page,
                                "its data runs on past the start of the page after it in the file, so its "
                                "bytes cannot be moved without changing it; the file is left as it is.");
            last = pieces.size();
            kept.push_back({bytes.offset, bytes.end});  // all the bytes its rows read
        } else if (bytes.trailer && dataEnd <= bytes.end - PCX_TRAILER_BYTES) {
            kept.push_back({bytes.offset, dataEnd});
            kept.push_back({bytes.end - PCX_TRAILER_BYTES, bytes.end});
        } else if (bytes.eightBitTrailerPage) {
            // No trailer where the filter looks: a shorter page could put one there.
            kept.push_back({bytes.offset, bytes.end});
        } else {
            kept.push_back({bytes.offset, dataEnd});
        }
        pieceOf.push_back(pieces.size());
        pieces.push_back(std::move(kept));
        seen.push_back(list.offsets[i]);
    }
    std::vector<size_t> order;  // of the pieces in the new file
    for (size_t k = 0; k < pieces.size(); ++k)
        if (k != last) order.push_back(k);
    if (last) order.push_back(*last);
    uint64_t newSize = DCX_DIRECTORY_BYTES;
    std::vector<uint64_t> newOffsets(pieces.size());
    for (size_t k : order) {
        newOffsets[k] = newSize;
        for (const Piece& piece : pieces[k]) newSize += piece.to - piece.from;
    }
    if (!canStartAPage(newOffsets[order.back()]))
        throw HostError(RESULT_WRITE_FAILED, file_, 0, "its pages would start at 2^31 or beyond.");
    if (newSize >= list.fileSize) return 0;

    writeThroughTemp(file_, false, [&](const fs::path& path) {
        PageCopier out(file_, path);
        std::vector<uint32_t> offsets;
        for (size_t piece : pieceOf) offsets.push_back(uint32_t(newOffsets[piece]));
        const auto directory = dcxDirectory(offsets);
        out.put(directory.data(), directory.size());
        for (size_t k : order)
            for (const Piece& piece : pieces[k]) out.copy(piece.from, piece.to - piece.from);
        out.finish();
    });
    return list.fileSize - newSize;
}

int32_t writeDcx(const PcxHost& host, const fs::path& target, const std::vector<NewPage>& pages,
                 const PageOutcome& onPage) {
    int32_t written = 0;
    writeThroughTemp(target, false,
                     [&](const fs::path& path) { written = writeDcxInto(host, path, pages, onPage); });
    return written;
}

int32_t writeDcxInto(const PcxHost& host, const fs::path& file, const std::vector<NewPage>& pages,
                     const PageOutcome& onPage) {
    int32_t written = 0;
    for (size_t i = 0; i < pages.size(); ++i) {
        const NewPage& page = pages[i];
        const SaveOptions options =
            saveOptions(page.encoding, written == 0 ? Placement::NewDcx : Placement::Append);
        if (!onPage) {
            saveNewPage(host, file, page, options);
        } else {
            // The page is read whole before anything of it is written, so
            // that one left out leaves nothing behind.
            PackedPage packed;
            Picture picture;
            try {
                if (page.from.page > 0)
                    packed = host.loadPacked(page.from.file, page.from.page);
                else
                    picture = page.picture();
            } catch (const HostError& error) {
                onPage(i, &error);
                continue;
            }
            if (page.from.page > 0)
                host.savePage(file, packed, options);
            else
                host.savePage(file, picture, options);
            onPage(i, nullptr);
        }
        ++written;
    }
    if (written == 0 && !pages.empty())
        throw HostError(HOST_BAD_REQUEST, file, 0, "no page could be read; nothing was written.");
    return written;
}

}  // namespace pcxhost
