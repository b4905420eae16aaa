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

constexpr uint32_t BLOCK = 1u << 20;

}  // namespace

PageBytes scanPage(const std::filesystem::path& file, const PageList& list, int32_t page, bool walkData) {
    if (page < 1 || size_t(page) > list.offsets.size()) throw HostError(RESULT_PAGE_OUT_OF_RANGE, file, page);
    const PageExtent extent = pageExtent(list, page);
    PageBytes bytes;
    bytes.offset = extent.offset;
    bytes.end = list.fileSize;
    if (extent.pastEnd) return bytes;
    bytes.end = extent.end;

    PcxFileReader reader(file);
    PcxHeaderFields header;
    if (!readPcxHeader(reader, bytes.offset, &header) || header.manufacturer != 10) return bytes;
    bytes.reachable = true;
    bytes.encoding = header.encoding;
    const uint64_t lineBytes = header.rowBytes();
    bytes.height = header.height();
    const uint64_t total = walkData ? uint64_t(bytes.height) * lineBytes : 0;

    // Every count byte and the byte it repeats, as the decoder meets them.
    std::vector<uint8_t> block(total > 0 ? BLOCK : 0);
    uint64_t at = bytes.offset + PCX_HEADER_BYTES, decoded = 0;
    bool pending = false;  // a count byte read; the byte it repeats starts the next block
    while (decoded < total) {
        const uint32_t got = reader.read(at, block.data(), BLOCK);
        if (got == 0) break;
        uint32_t i = pending ? 1 : 0;
        pending = false;
        while (i < got && decoded < total) {
            const uint8_t b = block[i];
            if ((b & 0xC0) != 0xC0) {
                decoded += 1;
                i += 1;
            } else {
                decoded += b & 0x3F;
                pending = i + 1 == got;
                i += pending ? 1 : 2;
            }
        }
        at += i;
    }
    // A count byte that ends the file repeats a byte the file lacks.
    const bool valueMissing = pending && at >= list.fileSize;
    if (pending && !valueMissing) at += 1;
    bytes.dataBytes = at - (bytes.offset + PCX_HEADER_BYTES);
    bytes.dataRunsOut = decoded < total || valueMissing;
    bytes.rowsComplete = lineBytes == 0
                             ? bytes.height
                             : int32_t(std::min<uint64_t>(decoded / lineBytes, uint64_t(bytes.height)));

    bytes.eightBitTrailerPage = int32_t(header.bitsPerPlane) * header.planes == 8;
    if (bytes.eightBitTrailerPage && bytes.end >= bytes.offset + PCX_TRAILER_BYTES)
        bytes.trailer = readTrailer(reader, bytes.end);
    return bytes;
}

PageCopier::PageCopier(const std::filesystem::path& source, const std::filesystem::path& target)
    : source_(source), target_(target), buffer_(BLOCK) {
    clearFileReason();
    in_ = kernelOpen(source.c_str(), KERNEL_MODE_READ, KERNEL_PERMISSION_READ);
    if (in_ == KERNEL_INVALID_HANDLE) {
        throw HostError(RESULT_OPEN_FAILED, source, 0,
                        resultSentence(RESULT_OPEN_FAILED, fileReason(RESULT_OPEN_FAILED, source)));
    }
    out_ = kernelOpen(target.c_str(), KERNEL_MODE_CREATE, KERNEL_PERMISSION_WRITE);
    if (out_ == KERNEL_INVALID_HANDLE) {
        kernelClose(in_);
        throw HostError(RESULT_CREATE_FAILED, target, 0,
                        resultSentence(RESULT_CREATE_FAILED, fileReason(RESULT_CREATE_FAILED, target)));
    }
}

PageCopier::~PageCopier() {
    if (in_ != KERNEL_INVALID_HANDLE) kernelClose(in_);
    if (out_ != KERNEL_INVALID_HANDLE) kernelClose(out_);
}

void PageCopier::put(const void* bytes, uint64_t size) {
    const uint8_t* at = static_cast<const uint8_t*>(bytes);
    while (size > 0) {
        const uint32_t step = uint32_t(std::min<uint64_t>(size, BLOCK));
        if (kernelWrite(out_, at, step) != int32_t(step)) {
            throw HostError(RESULT_WRITE_FAILED, target_, 0,
                            resultSentence(RESULT_WRITE_FAILED, fileReason(RESULT_WRITE_FAILED, target_)));
        }
        at += step;
        size -= step;
    }
}

void PageCopier::copy(uint64_t offset, uint64_t size) {
    if (kernelSeek(in_, int64_t(offset), KERNEL_SEEK_SET) != int64_t(offset))
        throw HostError(RESULT_READ_FAILED, source_, 0, resultSentence(RESULT_SEEK_FAILED));
    while (size > 0) {
        const uint32_t step = uint32_t(std::min<uint64_t>(size, BLOCK));
        if (kernelRead(in_, buffer_.data(), step) != int32_t(step))
            throw HostError(RESULT_READ_FAILED, source_, 0);
        put(buffer_.data(), step);
        size -= step;
    }
}

void PageCopier::finish() {
    // The kernel reports nothing from a close: the last bytes must be in by now.
    kernelClose(out_);
    out_ = KERNEL_INVALID_HANDLE;
}

}  // namespace pcxhost
