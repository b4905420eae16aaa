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

uint32_t half(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }

// A read-only kernel handle, closed on every way out.
class Reader {
   public:
    explicit Reader(const std::filesystem::path& file) : file_(file) {
        clearFileReason();
        handle_ = kernelOpen(file.c_str(), KERNEL_MODE_READ, KERNEL_PERMISSION_READ);
        if (handle_ == KERNEL_INVALID_HANDLE) {
            throw HostError(RESULT_OPEN_FAILED, file, 0,
                            resultSentence(RESULT_OPEN_FAILED, fileReason(RESULT_OPEN_FAILED, file)));
        }
    }
    ~Reader() { kernelClose(handle_); }
    KernelHandle handle() const { return handle_; }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    uint64_t size() {
        int64_t end = kernelSeek(handle_, 0, KERNEL_SEEK_END);
        if (end < 0) throw HostError(RESULT_READ_FAILED, file_, 0, "the file's size could not be read.");
        return uint64_t(end);
    }
    // Up to size bytes from offset; fewer only at the file's end.
    uint32_t read(uint64_t offset, void* buffer, uint32_t size) {
        if (kernelSeek(handle_, int64_t(offset), KERNEL_SEEK_SET) < 0)
            throw HostError(RESULT_READ_FAILED, file_, 0, resultSentence(RESULT_SEEK_FAILED));
        uint32_t got = 0;
        while (got < size) {
            int32_t n = kernelRead(handle_, static_cast<uint8_t*>(buffer) + got, size - got);
            if (n < 0) throw HostError(RESULT_READ_FAILED, file_, 0);
            if (n == 0) break;
            got += uint32_t(n);
        }
        return got;
    }

   private:
    std::filesystem::path file_;
    KernelHandle handle_;
};

}  // namespace

PageList listPages(const std::filesystem::path& file) {
    Reader reader(file);
    PageList list;
    if (!readDcxListing(reader.handle(), &list)) throw HostError(RESULT_READ_FAILED, file, 0);
    if (list.dcx) {
        if (list.offsets.empty())
            throw HostError(RESULT_BAD_FORMAT, file, 0, "its DCX directory lists no page.");
    } else {
        uint8_t manufacturer = 0;
        if (list.fileSize < PCX_HEADER_BYTES || reader.read(0, &manufacturer, 1) != 1 || manufacturer != 10)
            throw HostError(RESULT_BAD_FORMAT, file, 0, "it is neither a PCX nor a DCX file.");
    }
    return list;
}

PageBytes scanPage(const std::filesystem::path& file, const PageList& list, int32_t page, bool walkData) {
    if (page < 1 || size_t(page) > list.offsets.size()) throw HostError(RESULT_PAGE_OUT_OF_RANGE, file, page);
    PageBytes bytes;
    bytes.offset = list.offsets[size_t(page) - 1];
    bytes.end = list.fileSize;
    if (pointsPastEnd(list, page)) return bytes;
    for (uint64_t start : list.offsets)
        if (start > bytes.offset && start < bytes.end && start < PAGE_OFFSET_LIMIT) bytes.end = start;

    Reader reader(file);
    uint8_t header[PCX_HEADER_BYTES];
    if (reader.read(bytes.offset, header, sizeof header) != sizeof header || header[0] != 10) return bytes;
    bytes.reachable = true;
    bytes.encoding = header[2];
    const int32_t height = int32_t(int16_t(half(header + 10))) - int32_t(int16_t(half(header + 6))) + 1;
    const uint64_t lineBytes = uint64_t(header[65]) * half(header + 66);
    bytes.height = std::max(height, 0);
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
    if (pending && at < list.fileSize) at += 1;
    bytes.dataBytes = at - (bytes.offset + PCX_HEADER_BYTES);
    bytes.dataRunsOut = decoded < total;
    bytes.rowsComplete = lineBytes == 0
                             ? bytes.height
                             : int32_t(std::min<uint64_t>(decoded / lineBytes, uint64_t(bytes.height)));

    bytes.eightBitTrailerPage = header[3] == 8 && header[65] == 1;
    if (bytes.eightBitTrailerPage && bytes.end >= bytes.offset + PCX_TRAILER_BYTES) {
        uint8_t marker = 0;
        bytes.trailer = reader.read(bytes.end - PCX_TRAILER_BYTES, &marker, 1) == 1 && marker == 12;
    }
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
