/*
 * Plays the host towards fltInfo and builds or reads back PCX and DCX bytes. The describe
 * overloads lead into one another: a UTF-8 path becomes a host name, the name a kernel handle, and
 * the handle goes into an InfoRequest for fltInfo. The word helpers work on directory entries, and
 * the encoders turn plane bytes into run-length codes. The one state kept between calls is the set
 * of names in hostPath, guarded by a mutex.
 */
#include "Harness.h"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#endif

#include <fstream>
#include <iterator>
#include <mutex>
#include <set>

#include "PcxFormat.h"

namespace harness {

std::basic_string<PcxPathChar> hostString(const std::string& text) {
#ifdef _WIN32
    std::wstring wide;
    // The explicit size means no terminator is counted; empty text or a failed conversion gives 0
    // and so an empty name.
    int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0);
    wide.resize(size_t(length > 0 ? length : 0));
    if (length > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), wide.data(), length);
    return wide;
#else
    return text;
#endif
}

const PcxPathChar* hostPath(const std::string& path) {
    // Node-based, so the strings never move; a program makes few of them.
    static std::mutex lock;
    static std::set<std::basic_string<PcxPathChar>> names;
    std::basic_string<PcxPathChar> name = hostString(path);
    std::lock_guard<std::mutex> guard(lock);
    // A name seen before is not stored again, so equal paths get the same pointer.
    return names.insert(std::move(name)).first->c_str();
}

std::string utf8Path(const PcxPathChar* name) {
    if (name == nullptr) return {};
#ifdef _WIN32
    int length = WideCharToMultiByte(CP_UTF8, 0, name, -1, nullptr, 0, nullptr, nullptr);
    // Passing -1 makes the length include the terminator, so 1 is an empty name and 0 a failure.
    if (length <= 1) return {};
    std::string path(size_t(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, name, -1, path.data(), length, nullptr, nullptr);
    path.resize(size_t(length - 1));
    return path;
#else
    return name;
#endif
}

bool writeBytes(const std::string& path, const uint8_t* data, size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
    // Closing flushes the buffer, so an error that appears only then still reaches good().
    out.close();
    return out.good();
}

Bytes readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

int32_t hostStride(int32_t width, int32_t bitsPerPixel) {
    // Five 24-bit pixels are 120 bits, which round up to 4 words, or 16 bytes.
    return int32_t(((int64_t(width) * bitsPerPixel + 31) / 32) * 4);
}

int32_t pcxLineBytes(int32_t width, int32_t bitsPerPlane) {
    // At one bit, 37 pixels need 5 bytes and become 6, while 16 pixels need 2 and stay at 2.
    return int32_t(((int64_t(width) * bitsPerPlane + 7) / 8 + 1) & ~int64_t(1));
}

ResultCode describeOpen(KernelHandle handle, FileOptions* options, FileInfo* info) {
    InfoRequest request{};
    request.fileHandle = handle;
    request.info = info;
    request.options = options;
    return fltInfo(&request);
}

ResultCode describeOpen(KernelHandle handle, int32_t pageNumber, FileInfo* info) {
    FileOptions options{};
    options.pageNumber = pageNumber;
    return describeOpen(handle, &options, info);
}

ResultCode describe(const PcxPathChar* fileName, int32_t pageNumber, FileInfo* info) {
    KernelHandle handle = kernelOpen(fileName, KERNEL_MODE_READ, KERNEL_PERMISSION_READ);
    if (handle == KERNEL_INVALID_HANDLE) return RESULT_OPEN_FAILED;
    ResultCode result = describeOpen(handle, pageNumber, info);
    kernelClose(handle);
    return result;
}

ResultCode describe(const std::string& path, int32_t pageNumber, FileInfo* info) {
    return describe(hostPath(path), pageNumber, info);
}

ResultCode describeFile(const PcxPathChar* fileName, FileInfo* info, int32_t, int32_t, uint64_t) {
    return describe(fileName, 1, info);
}

void putWord(Bytes& bytes, size_t offset, uint32_t value) {
    if (bytes.size() < offset + 4) bytes.resize(offset + 4, 0);
    for (size_t i = 0; i < 4; ++i) bytes[offset + i] = uint8_t(value >> (8 * i));
}

uint32_t getWord(const Bytes& bytes, size_t offset) {
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i)
        if (offset + i < bytes.size()) value |= uint32_t(bytes[offset + i]) << (8 * i);
    return value;
}

bool isDcx(const Bytes& file) { return file.size() >= 4 && getWord(file, 0) == DCX_MAGIC; }

std::vector<uint32_t> listedPages(const Bytes& file) {
    std::vector<uint32_t> pages;
    if (!isDcx(file)) return pages;
    // Entry i lies at byte 4 * i because the magic number fills the first word; an entry cut off
    // by the end of the file is not listed.
    for (size_t i = 1; i <= size_t(DCX_MAX_PAGES) && 4 * i + 4 <= file.size(); ++i) {
        uint32_t entry = getWord(file, 4 * i);
        if (entry == 0) break;
        pages.push_back(entry);
    }
    return pages;
}

void encodeRuns(const uint8_t* data, size_t size, Bytes& out) {
    for (size_t i = 0; i < size;) {
        size_t run = 1;
        while (i + run < size && run < 63 && data[i + run] == data[i]) ++run;
        // A byte from 0xC0 up would be read as a count, so even a single one needs a count before
        // it: 41 41 41 becomes C3 41, and a lone C5 becomes C1 C5.
        if (run > 1 || data[i] >= 0xC0) out.push_back(uint8_t(0xC0 | run));
        out.push_back(data[i]);
        i += run;
    }
}

Bytes encodeRuns(const Bytes& data) {
    Bytes out;
    encodeRuns(data.data(), data.size(), out);
    return out;
}

Bytes encodeLiteral(const Bytes& data) {
    Bytes out;
    for (uint8_t b : data) {
        if (b >= 0xC0) out.push_back(0xC1);
        out.push_back(b);
    }
    return out;
}

}  // namespace harness
