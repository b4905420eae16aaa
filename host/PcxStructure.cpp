/*
 * Reads where the pages of a PCX or DCX file lie and what their headers say. readDcxListing turns
 * the directory into a list of offsets, or a plain file into a single page at 0; pageExtent
 * derives a page's bounds from that list, and the header and trailer readers work within them
 * through a PcxFileReader. Functions on a bare handle report failure by their result, while the
 * reader throws HostError. Both seek before reading, so they can share one handle in turn.
 */
#include "PcxStructure.h"

#include <string>

#include "FileReason.h"
#include "HostError.h"
#include "ResultCodes.h"

namespace pcxhost {
namespace {

// The format's numbers are little-endian; putting them together byte by byte works at any
// alignment and on any processor: E8 03 gives 1000.
uint32_t half(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }
uint32_t word(const uint8_t* p) { return half(p) | half(p + 2) << 16; }

// Up to size bytes from offset; fewer at the file's end, -1 when it cannot be read.
int64_t readAt(KernelHandle handle, uint64_t offset, uint8_t* buffer, uint32_t size) {
    if (kernelSeek(handle, int64_t(offset), KERNEL_SEEK_SET) != int64_t(offset)) return -1;
    uint32_t got = 0;
    // A read may give fewer bytes than asked for, so only 0 is taken as the file's end.
    while (got < size) {
        const int32_t n = kernelRead(handle, buffer + got, size - got);
        if (n < 0) return -1;
        if (n == 0) break;
        got += uint32_t(n);
    }
    return got;
}

}  // namespace

bool readDcxListing(KernelHandle handle, DcxListing* listing) {
    const int64_t size = kernelSeek(handle, 0, KERNEL_SEEK_END);
    if (size < 0) return false;
    uint8_t window[DCX_DIRECTORY_BYTES] = {};
    // Zeros fill what a short file lacks, but held decides which entries count, not the zeros.
    const int64_t held = readAt(handle, 0, window, sizeof window);
    if (held < 0) return false;
    *listing = DcxListing{};
    listing->fileSize = uint64_t(size);
    listing->dcx = held >= 4 && word(window) == DCX_MAGIC_NUMBER;
    if (!listing->dcx) {
        // An empty file has no page, yet the call succeeds; listPages is what rejects it.
        if (held > 0) listing->offsets.push_back(0);
        return true;
    }
    // The list ends at a zero entry or at an entry the file's end cuts off.
    for (int64_t i = 1; i <= MAX_DCX_PAGES && 4 * i + 4 <= held && word(window + 4 * i) != 0; ++i)
        listing->offsets.push_back(word(window + 4 * i));
    return true;
}

// False when the file cannot be opened or read; a file that is merely not DCX gives true with dcx
// unset.
bool readDcxListing(const std::filesystem::path& file, DcxListing* listing) {
    KernelHandle handle = kernelOpen(file.c_str(), KERNEL_MODE_READ, KERNEL_PERMISSION_READ);
    if (handle == KERNEL_INVALID_HANDLE) return false;
    const bool read = readDcxListing(handle, listing);
    kernelClose(handle);
    return read;
}

bool hasDcxMagic(const std::filesystem::path& file) {
    DcxListing listing;
    // An unreadable file also answers false, so false does not prove a plain PCX.
    return readDcxListing(file, &listing) && listing.dcx;
}

bool pointsPastEnd(const DcxListing& listing, int32_t page) {
    // A page that is not in the list has no entry to point anywhere, so the answer is false;
    // callers check the page number separately.
    if (page < 1 || size_t(page) > listing.offsets.size()) return false;
    const uint64_t offset = listing.offsets[size_t(page) - 1];
    // The whole header must fit: in a file of 1000 bytes an entry of 873 leaves 127 of the 128
    // bytes and counts as past the end. The sum is made in 64 bits and cannot wrap.
    return !canStartAPage(offset) || offset + PCX_HEADER_BYTES > listing.fileSize;
}

uint64_t pageEnd(const std::vector<uint32_t>& starts, uint64_t offset, uint64_t fileEnd) {
    // Entries need not be in order, so the nearest start above offset is searched for. With starts
    // 5000, 1000, 3000 and a file of 9000 bytes, the page at 1000 ends at 3000 and the one at 5000
    // at 9000. Entries equal to offset are passed over, so two entries for one page do not make it
    // empty.
    uint64_t end = fileEnd;
    // An entry of 2^31 or more starts no page, so it ends none either.
    for (uint64_t start : starts)
        if (start > offset && start < end && canStartAPage(start)) end = start;
    return end;
}

PageExtent pageExtent(const DcxListing& listing, int32_t page) {
    PageExtent extent;
    if (page < 1 || size_t(page) > listing.offsets.size()) return extent;
    extent.offset = listing.offsets[size_t(page) - 1];
    extent.end = pageEnd(listing.offsets, extent.offset, listing.fileSize);
    // Offset and end are filled in even for a page past the end, so callers must look at pastEnd
    // before using them.
    extent.pastEnd = pointsPastEnd(listing, page);
    return extent;
}

std::array<uint8_t, DCX_DIRECTORY_BYTES> dcxDirectory(const std::vector<uint32_t>& offsets) {
    // Starts as zeros, and the first zero entry after the offsets ends the list for
    // readDcxListing. An offset of 0 among them would therefore hide those that follow.
    std::array<uint8_t, DCX_DIRECTORY_BYTES> directory{};
    auto put = [&](size_t at, uint32_t value) {
        for (size_t k = 0; k < 4; ++k) directory[at + k] = uint8_t(value >> (8 * k));
    };
    put(0, DCX_MAGIC_NUMBER);
    // Offsets beyond MAX_DCX_PAGES are dropped without a sign; the caller has to limit the list.
    for (size_t i = 0; i < offsets.size() && i < size_t(MAX_DCX_PAGES); ++i) put(4 + 4 * i, offsets[i]);
    return directory;
}

int32_t PcxHeaderFields::height() const {
    // Both bounds are inclusive: 0 to 199 is 200 rows. Bounds in reverse order give 0 rather than
    // a negative count, which matters where the result is widened to unsigned.
    const int32_t rows = int32_t(yMax) - int32_t(yMin) + 1;
    return rows > 0 ? rows : 0;
}

bool readPcxHeader(PcxFileReader& reader, uint64_t offset, PcxHeaderFields* header) {
    uint8_t h[PCX_HEADER_BYTES];
    // A header cut short gives false and leaves *header as it was; a failed read throws. The
    // manufacturer byte is not judged here, so callers test it for 10.
    if (reader.read(offset, h, sizeof h) != sizeof h) return false;
    *header = PcxHeaderFields{};
    header->manufacturer = h[0];
    header->version = h[1];
    header->encoding = h[2];
    header->bitsPerPlane = h[3];
    // The coordinates are signed: FFFF is -1.
    header->xMin = int16_t(half(h + 4));
    header->yMin = int16_t(half(h + 6));
    header->xMax = int16_t(half(h + 8));
    header->yMax = int16_t(half(h + 10));
    for (size_t i = 0; i < sizeof header->palette16; ++i) header->palette16[i] = h[16 + i];
    header->planes = h[65];
    header->bytesPerLine = uint16_t(half(h + 66));
    header->paletteInfo = uint16_t(half(h + 68));
    return true;
}

bool isStoredRaw(PcxFileReader& reader, const PageExtent& extent, const PcxHeaderFields& header) {
    // Encoding 0 alone is not proof, as the length must agree as well. The last test keeps the
    // subtraction below from wrapping.
    if (header.encoding != 0 || extent.pastEnd || extent.end < extent.offset) return false;
    const uint64_t rows = uint64_t(header.height()) * header.rowBytes();
    // Without rows a bare header would have the matching length.
    if (rows == 0) return false;
    const uint64_t length = extent.end - extent.offset;
    // 100 rows of 80 bytes make 8000, so the page must be 8128 bytes long, or 8897 with a 769-byte
    // trailer. Any other length is treated as run-length data.
    if (length == PCX_HEADER_BYTES + rows) return true;
    return length == PCX_HEADER_BYTES + rows + PCX_TRAILER_BYTES && readTrailer(reader, extent.end);
}

bool readTrailer(PcxFileReader& reader, uint64_t end, uint8_t* colours) {
    // Keeps the offset below from wrapping in a tiny file.
    if (end < PCX_TRAILER_BYTES) return false;
    uint8_t trailer[PCX_TRAILER_BYTES];
    // The byte 12 marks the trailer, and the 768 colour bytes come after it.
    if (reader.read(end - PCX_TRAILER_BYTES, trailer, sizeof trailer) != sizeof trailer || trailer[0] != 12)
        return false;
    // Without a buffer this only tests for the trailer; with one, it needs room for 768 bytes and
    // is written only on success.
    if (colours != nullptr)
        for (size_t i = 1; i < sizeof trailer; ++i) colours[i - 1] = trailer[i];
    return true;
}

PcxFileReader::PcxFileReader(const std::filesystem::path& file) : file_(file) {
    // Cleared first, so that the reason in the exception comes from this open.
    clearFileReason();
    handle_ = kernelOpen(file.c_str(), KERNEL_MODE_READ, KERNEL_PERMISSION_READ);
    if (handle_ == KERNEL_INVALID_HANDLE) {
        throw HostError(RESULT_OPEN_FAILED, file, 0,
                        resultSentence(RESULT_OPEN_FAILED, fileReason(RESULT_OPEN_FAILED, file)));
    }
}

// Borrows the handle: the caller keeps it open as long as the reader is used and closes it
// afterwards.
PcxFileReader::PcxFileReader(KernelHandle handle, const std::filesystem::path& file)
    : file_(file), handle_(handle), owned_(false) {}

PcxFileReader::~PcxFileReader() {
    if (owned_) kernelClose(handle_);
}

uint64_t PcxFileReader::size() {
    // Moves the file position, which read does not mind because it seeks on each call.
    const int64_t end = kernelSeek(handle_, 0, KERNEL_SEEK_END);
    if (end < 0) throw HostError(RESULT_READ_FAILED, file_, 0, "the file's size could not be read.");
    return uint64_t(end);
}

// Returns fewer bytes than size only at the file's end, so callers compare the result with what
// they need; a failure throws.
uint32_t PcxFileReader::read(uint64_t offset, void* buffer, uint32_t size) {
    if (kernelSeek(handle_, int64_t(offset), KERNEL_SEEK_SET) < 0)
        throw HostError(RESULT_READ_FAILED, file_, 0, resultSentence(RESULT_SEEK_FAILED));
    uint32_t got = 0;
    while (got < size) {
        const int32_t n = kernelRead(handle_, static_cast<uint8_t*>(buffer) + got, size - got);
        if (n < 0) throw HostError(RESULT_READ_FAILED, file_, 0);
        if (n == 0) break;
        got += uint32_t(n);
    }
    return got;
}

DcxListing listPages(const std::filesystem::path& file) {
    PcxFileReader reader(file);
    DcxListing list;
    // The listing call has only a bool to give, so its failure becomes an exception here.
    if (!readDcxListing(reader.handle(), &list)) throw HostError(RESULT_READ_FAILED, file, 0);
    // Only the presence of an entry is checked; where each one points is left to pointsPastEnd.
    if (list.dcx) {
        if (list.offsets.empty())
            throw HostError(RESULT_BAD_FORMAT, file, 0, "its DCX directory lists no page.");
    } else {
        uint8_t manufacturer = 0;
        // The size test makes sure a whole header is there before the first byte is judged.
        if (list.fileSize < PCX_HEADER_BYTES || reader.read(0, &manufacturer, 1) != 1 || manufacturer != 10)
            throw HostError(RESULT_BAD_FORMAT, file, 0, "it is neither a PCX nor a DCX file.");
    }
    return list;
}

}  // namespace pcxhost
