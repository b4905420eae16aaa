// Putting a file back after a failed save.
#include "HostInternal.h"

namespace pcxhost::detail {

FileEnd fileEnd(uintmax_t length, DcxListing listing, Placement placement, int32_t page) {
    FileEnd end{length, std::move(listing), false};
    const std::vector<uint32_t>& offsets = end.listing.offsets;
    uint32_t first = 0;  // a plain file's contents become page 1, after the directory
    if (end.listing.dcx) {
        first = offsets.empty()
                    ? 8
                    : std::min(*std::min_element(offsets.begin(), offsets.end()), DCX_DIRECTORY_BYTES);
    }
    const bool replace = placement == Placement::Replace && page <= int64_t(offsets.size());
    end.grows = offsets.size() * 4 + (replace ? 8 : 12) > first;
    return end;
}

// After a failed save: back to the old length, or, where the pages moved to
// make room for the directory and are listed where they now lie, to the old
// length plus the distance they moved. A move cut short is left as it is.
void cutBack(const std::filesystem::path& file, const FileEnd& before) {
    DcxListing after;
    if (!readDcxListing(file, &after)) return;
    const std::vector<uint32_t>& was = before.listing.offsets;
    if (after.offsets.size() != was.size() || (before.listing.dcx && !after.dcx)) return;
    int64_t moved = -1;
    for (size_t i = 0; i < was.size(); ++i) {
        // An offset of 2^31 or more is never a page and never moves.
        if (!canStartAPage(was[i])) {
            if (after.offsets[i] != was[i]) return;
            continue;
        }
        const int64_t distance = int64_t(after.offsets[i]) - int64_t(was[i]);
        if (distance < 0 || (moved >= 0 && distance != moved)) return;
        moved = distance;
    }
    if (moved < 0)
        moved = 0;  // no page lies in the file
    else if (before.grows == (moved == 0))
        return;
    const uintmax_t length = before.length + uintmax_t(moved);
    std::error_code error;
    if (std::filesystem::file_size(file, error) > length && !error)
        std::filesystem::resize_file(file, length, error);
}

}  // namespace pcxhost::detail
