/*
 * Measures how many file bytes a page's run-length data takes, hands out rows stored uncompressed,
 * and builds new files from byte ranges. scanPage reads the header at the page's place and, if
 * asked, counts decoded bytes up to height times row length; pageStorage is a shorter path that
 * falls back on scanPage for encoding 0. RawRows takes its offset, header and height from a
 * PageBytes, so a scan has to come first. PageCopier writes in the order of its put and copy
 * calls, and finish ends the target.
 */
#include "PageBytes.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "FileReason.h"
#include "HostError.h"
#include "ResultCodes.h"
#include "kernel.h"

namespace pcxhost {
namespace {

// The step, 1048576 bytes, of the run-length walk and the copier; RawRows reads as many whole rows
// as fit in it, but at least one.
constexpr uint32_t BLOCK = 1u << 20;

}  // namespace

PageBytes scanPage(const std::filesystem::path& file, const PageList& list, int32_t page, bool walkData) {
    // A page outside the list throws here, before the file is opened; the overload with a reader
    // returns a default PageBytes instead.
    if (page < 1 || size_t(page) > list.offsets.size()) throw HostError(RESULT_PAGE_OUT_OF_RANGE, file, page);
    PcxFileReader reader(file);
    return scanPage(reader, list, page, walkData);
}

PageBytes pageStorage(PcxFileReader& reader, int32_t page) {
    // The first bytes hold a plain file's header, or a DCX directory up to the page's entry.
    uint8_t head[DCX_DIRECTORY_BYTES];
    // Entry n of a directory stands at 4 * n, after the magic number, so page 3 needs 4 * 3 + 4 =
    // 16 bytes. The lower bound of 8 also covers the encoding byte of a plain header.
    const uint32_t want = uint32_t(std::clamp<int64_t>(4 * int64_t(page) + 4, 8, sizeof head));
    const uint32_t got = reader.read(0, head, want);
    auto word = [](const uint8_t* p) {
        return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    };
    PageBytes bytes;
    if (got < 4 || word(head) != DCX_MAGIC_NUMBER) {
        if (got < 3 || head[2] != 0) {
            // A file too short to hold byte 2 keeps the default encoding, run-length.
            bytes.encoding = got < 3 ? bytes.encoding : head[2];
            return bytes;
        }
    } else if (page >= 1) {
        const uint64_t at = 4 * uint64_t(page);
        // The entry was cut off by the file's end or lies beyond the directory, so there is no
        // offset to follow.
        if (at + 4 > got) return bytes;
        uint8_t encoding = 1;
        // The encoding is byte 2 of the page's header, hence the + 2; one byte is read instead of
        // the whole header.
        if (reader.read(uint64_t(word(head + at)) + 2, &encoding, 1) != 1) return bytes;
        if (encoding != 0) {
            bytes.encoding = encoding;
            return bytes;
        }
    }
    // Reached for encoding 0, or for a page below 1 in a DCX file. Whether the rows really are raw
    // depends on where the page ends, which takes the whole list to tell.
    PageList list;
    if (!readDcxListing(reader.handle(), &list)) return PageBytes{};
    if (page < 1 || size_t(page) > list.offsets.size()) return PageBytes{};
    return scanPage(reader, list, page, false);
}

PageBytes scanPage(PcxFileReader& reader, const PageList& list, int32_t page, bool walkData) {
    PageBytes bytes;
    if (page < 1 || size_t(page) > list.offsets.size()) return bytes;
    const PageExtent extent = pageExtent(list, page);
    bytes.offset = extent.offset;
    bytes.end = list.fileSize;
    // Without a reachable header, end stays at the file's size and reachable stays false.
    if (extent.pastEnd) return bytes;
    bytes.end = extent.end;

    PcxHeaderFields header;
    if (!readPcxHeader(reader, bytes.offset, &header) || header.manufacturer != 10) return bytes;
    bytes.reachable = true;
    bytes.encoding = header.encoding;
    bytes.storedRaw = isStoredRaw(reader, extent, header);
    bytes.header = header;
    const uint64_t lineBytes = header.rowBytes();
    bytes.height = header.height();
    // A total of 0 skips the walk and its buffer: dataBytes then comes out as 0 and dataRunsOut as
    // false. The product is made in 64 bits, as height can reach 65536.
    const uint64_t total = walkData && !bytes.storedRaw ? uint64_t(bytes.height) * lineBytes : 0;

    // Every count byte and the byte it repeats, as the decoder meets them.
    std::vector<uint8_t> block(total > 0 ? BLOCK : 0);
    uint64_t at = bytes.offset + PCX_HEADER_BYTES, decoded = 0;
    bool pending = false;  // a count byte read; the byte it repeats starts the next block
    while (decoded < total) {
        const uint32_t got = reader.read(at, block.data(), BLOCK);
        if (got == 0) break;
        // When the last block ended on a count byte, byte 0 here is the value it repeats. It was
        // counted with its run, so it is stepped over and not taken for a new code.
        uint32_t i = pending ? 1 : 0;
        pending = false;
        while (i < got && decoded < total) {
            const uint8_t b = block[i];
            // A byte without both top bits set stands for itself and gives one decoded byte.
            if ((b & 0xC0) != 0xC0) {
                decoded += 1;
                i += 1;
            } else {
                // The low six bits are the run's length: C5 followed by 20 adds 5 decoded bytes
                // and takes 2 file bytes. A count of 0 adds nothing but still takes its two bytes,
                // so the walk moves on.
                decoded += b & 0x3F;
                pending = i + 1 == got;
                i += pending ? 1 : 2;
            }
        }
        at += i;
    }
    // A count byte that ends the file repeats a byte the file lacks.
    const bool valueMissing = pending && at >= list.fileSize;
    // The walk may stop on a count byte at a block's end; its value byte belongs to the page's
    // data too and is added to the length.
    if (pending && !valueMissing) at += 1;
    bytes.dataBytes = at - (bytes.offset + PCX_HEADER_BYTES);
    bytes.dataRunsOut = decoded < total || valueMissing;
    // Whole rows only: 1050 decoded bytes at 100 a row make 10. The minimum matters because a last
    // run can go past the total, and the zero test avoids a division by 0.
    bytes.rowsComplete = lineBytes == 0
                             ? bytes.height
                             : int32_t(std::min<uint64_t>(decoded / lineBytes, uint64_t(bytes.height)));
    if (bytes.storedRaw) {
        // isStoredRaw has matched the page's length to its rows exactly, so the size follows from
        // the header without a walk.
        bytes.dataBytes = walkData ? uint64_t(bytes.height) * lineBytes : 0;
        bytes.rowsComplete = bytes.height;
    }

    bytes.eightBitTrailerPage = int32_t(header.bitsPerPlane) * header.planes == 8;
    // The trailer must fit between the page's start and its end, or bytes of an earlier page could
    // pass for one.
    if (bytes.eightBitTrailerPage && bytes.end >= bytes.offset + PCX_TRAILER_BYTES)
        bytes.trailer = readTrailer(reader, bytes.end);
    return bytes;
}

namespace {

// Two one-bit planes: plane 0 gives each 2-bit pixel its low bit.
void mergeTwoBits(const uint8_t* p0, const uint8_t* p1, size_t count, uint8_t* out) {
    // Each source byte of 8 pixels becomes two output bytes of 4 pixels, so out needs 2 * count
    // bytes. With p0 = 80 and p1 = 80 (hex) the first pixel is 3 and the first byte C0.
    for (size_t i = 0; i < count; ++i)
        for (size_t half = 0; half < 2; ++half) {
            uint8_t byte = 0;
            for (int j = 0; j < 4; ++j) {
                const int bit = 7 - 4 * int(half) - j;
                const int pixel = ((p0[i] >> bit) & 1) | ((p1[i] >> bit) & 1) << 1;
                byte |= uint8_t(pixel << (6 - 2 * j));
            }
            out[2 * i + half] = byte;
        }
}

// Three or four one-bit planes: plane k gives each 4-bit pixel its bit k.
void mergeNibbles(const uint8_t* planes, size_t bytesPerLine, int planeCount, size_t count, uint8_t* out) {
    // Each column of 8 pixels becomes four bytes, the left pixel in the high nibble; out needs 4 *
    // count bytes. With plane 0 = 80, plane 2 = 40 (hex) and the others 0, the first byte is 14.
    for (size_t i = 0; i < count; ++i)
        for (int j = 0; j < 4; ++j) {
            uint8_t high = 0, low = 0;
            for (int k = 0; k < planeCount; ++k) {
                const uint8_t b = planes[size_t(k) * bytesPerLine + i];
                high |= uint8_t(((b >> (7 - 2 * j)) & 1) << k);
                low |= uint8_t(((b >> (6 - 2 * j)) & 1) << k);
            }
            out[4 * i + size_t(j)] = uint8_t(high << 4 | low);
        }
}

// The bytes of three planes side by side, plane 0's first.
void interleaveThree(const uint8_t* p0, const uint8_t* p1, const uint8_t* p2, size_t count, uint8_t* out) {
    for (size_t i = 0; i < count; ++i) {
        out[3 * i] = p0[i];
        out[3 * i + 1] = p1[i];
        out[3 * i + 2] = p2[i];
    }
}

}  // namespace

RawRows::RawRows(const std::filesystem::path& file, const PageBytes& page, size_t rowBytes)
    : reader_(file),
      header_(page.header),
      at_(page.offset + PCX_HEADER_BYTES),
      left_(uint64_t(page.height) * page.header.rowBytes()) {
    const size_t line = header_.bytesPerLine;
    const int32_t depth = int32_t(header_.bitsPerPlane) * header_.planes;
    // These sizes must match what next() writes for the same depth: the branches there fill
    // exactly this many bytes of row_.
    const size_t merged = header_.planes <= 1        ? line
                          : depth == 2               ? 2 * line
                          : depth == 3 || depth == 4 ? 4 * line
                                                     : 3 * line;
    // The merges write only the first part, so the zeros set here stay as the padding up to
    // rowBytes.
    row_.assign(std::max(merged, rowBytes), 0);
    const size_t encoded = size_t(header_.rowBytes());
    // Whole rows for each block, so that no row is split: 3000 bytes a row give 349 rows.
    blockRows_ = std::max<size_t>(1, BLOCK / std::max<size_t>(encoded, 1));
    block_.assign(blockRows_ * encoded, 0);
    // Marks the block as used up, which makes the first next() read from the file.
    blockNext_ = blockRows_;
}

const uint8_t* RawRows::next() {
    const size_t encoded = size_t(header_.rowBytes());
    if (blockNext_ == blockRows_) {
        // left_ keeps the last block from running into the trailer or the next page. Once it is 0,
        // further calls give rows of zeros.
        const uint32_t want = uint32_t(std::min<uint64_t>(block_.size(), left_));
        const uint32_t got = want > 0 ? reader_.read(at_, block_.data(), want) : 0;
        // Clears what a short read or the last, partly filled block leaves over; otherwise rows of
        // the previous block would show again.
        std::fill(block_.begin() + got, block_.end(), 0);
        // Advances by what was asked for, not by what came, so both counters stay in step with the
        // rows handed out.
        at_ += want;
        left_ -= want;
        blockNext_ = 0;
    }
    const uint8_t* planes = block_.data() + blockNext_++ * encoded;
    const size_t line = header_.bytesPerLine;
    const int32_t depth = int32_t(header_.bitsPerPlane) * header_.planes;
    if (header_.planes <= 1)
        std::memcpy(row_.data(), planes, line);
    else if (depth == 2)
        mergeTwoBits(planes, planes + line, line, row_.data());
    else if (depth == 3 || depth == 4)
        mergeNibbles(planes, line, header_.planes, line, row_.data());
    else if (header_.planes >= 3)
        interleaveThree(planes, planes + line, planes + 2 * line, line, row_.data());
    return row_.data();
}

PageCopier::PageCopier(const std::filesystem::path& source, const std::filesystem::path& target)
    : source_(source), target_(target), buffer_(BLOCK) {
    // Cleared before the opens, so that a reason reported below belongs to them and not to an
    // earlier failure.
    clearFileReason();
    in_ = kernelOpen(source.c_str(), KERNEL_MODE_READ, KERNEL_PERMISSION_READ);
    if (in_ == KERNEL_INVALID_HANDLE) {
        throw HostError(RESULT_OPEN_FAILED, source, 0,
                        resultSentence(RESULT_OPEN_FAILED, fileReason(RESULT_OPEN_FAILED, source)));
    }
    out_ = kernelOpen(target.c_str(), KERNEL_MODE_CREATE, KERNEL_PERMISSION_WRITE);
    if (out_ == KERNEL_INVALID_HANDLE) {
        // The destructor does not run for an object whose constructor throws, so the source is
        // closed by hand.
        kernelClose(in_);
        throw HostError(RESULT_CREATE_FAILED, target, 0,
                        resultSentence(RESULT_CREATE_FAILED, fileReason(RESULT_CREATE_FAILED, target)));
    }
}

PageCopier::~PageCopier() {
    // Only closes: a target left unfinished by an exception stays on disk for the caller to deal
    // with.
    if (in_ != KERNEL_INVALID_HANDLE) kernelClose(in_);
    if (out_ != KERNEL_INVALID_HANDLE) kernelClose(out_);
}

void PageCopier::put(const void* bytes, uint64_t size) {
    const uint8_t* at = static_cast<const uint8_t*>(bytes);
    while (size > 0) {
        const uint32_t step = uint32_t(std::min<uint64_t>(size, BLOCK));
        // A short write counts as a failure too, for the target would lack bytes in its middle.
        if (kernelWrite(out_, at, step) != int32_t(step)) {
            throw HostError(RESULT_WRITE_FAILED, target_, 0,
                            resultSentence(RESULT_WRITE_FAILED, fileReason(RESULT_WRITE_FAILED, target_)));
        }
        at += step;
        size -= step;
    }
}

void PageCopier::copy(uint64_t offset, uint64_t size) {
    // One seek is enough, because each read below moves the position on and put touches only the
    // other handle.
    if (kernelSeek(in_, int64_t(offset), KERNEL_SEEK_SET) != int64_t(offset))
        throw HostError(RESULT_READ_FAILED, source_, 0, resultSentence(RESULT_SEEK_FAILED));
    while (size > 0) {
        const uint32_t step = uint32_t(std::min<uint64_t>(size, BLOCK));
        // A range that reaches past the source's end fails here, before stale buffer bytes could
        // be written; steps already copied stay in the target.
        if (kernelRead(in_, buffer_.data(), step) != int32_t(step))
            throw HostError(RESULT_READ_FAILED, source_, 0);
        put(buffer_.data(), step);
        size -= step;
    }
}

void PageCopier::finish() {
    // The kernel reports nothing from a close: the last bytes must be in by now.
    kernelClose(out_);
    // Keeps the destructor from closing the handle twice. No put or copy may follow.
    out_ = KERNEL_INVALID_HANDLE;
}

}  // namespace pcxhost
