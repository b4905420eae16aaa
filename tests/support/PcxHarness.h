// What the tests, the fuzz targets and the benchmarks share when they act as
// the filter's host: file names as the kernel takes them, a page described
// through fltInfo, the row stride of a host bitmap, and a plain run-length
// encoder for making page data. (The DCX magic is PcxFormat.h's DCX_MAGIC.)
// Header-only, with nothing beyond the filter's interface and the kernel, so
// that a fuzz target or a benchmark can take it without the test framework.
#ifndef PCX_HARNESS_H
#define PCX_HARNESS_H

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "kernel.h"
#include "pcxflt.h"

namespace pcxharness {

// A UTF-8 name as the kernel takes it: UTF-16 on Windows. The string lives as
// long as the program (a program makes few of them).
inline const PcxPathChar* hostPath(const std::string& path) {
    static std::mutex lock;
    static std::set<std::basic_string<PcxPathChar>> names;
#ifdef _WIN32
    // UTF-8 to UTF-16 by the standard library, so that no Windows header is needed here.
    const std::wstring name = std::filesystem::path(std::u8string(path.begin(), path.end())).wstring();
#else
    const std::string& name = path;
#endif
    std::lock_guard<std::mutex> guard(lock);
    return names.insert(name).first->c_str();
}

// The kernel's name back as UTF-8.
inline std::string utf8Path(const PcxPathChar* name) {
    if (name == nullptr) return {};
#ifdef _WIN32
    const std::u8string path = std::filesystem::path(name).u8string();
    return std::string(path.begin(), path.end());
#else
    return name;
#endif
}

// fltInfo on a handle the caller opened, with the caller's options when given.
inline ResultCode describeOpen(KernelHandle handle, int32_t pageNumber, FileInfo* info,
                               FileOptions* options = nullptr) {
    FileOptions own{};
    own.pageNumber = pageNumber;
    InfoRequest request{};
    request.fileHandle = handle;
    request.info = info;
    request.options = options != nullptr ? options : &own;
    return fltInfo(&request);
}

// fltInfo on the file, opened and closed through the kernel as a host does.
inline ResultCode describe(const PcxPathChar* name, int32_t pageNumber, FileInfo* info) {
    KernelHandle handle = kernelOpen(name, KERNEL_MODE_READ, KERNEL_PERMISSION_READ);
    if (handle == KERNEL_INVALID_HANDLE) return RESULT_OPEN_FAILED;
    ResultCode result = describeOpen(handle, pageNumber, info);
    kernelClose(handle);
    return result;
}

inline ResultCode describe(const std::string& path, int32_t pageNumber, FileInfo* info) {
    return describe(hostPath(path), pageNumber, info);
}

// Bytes of a host bitmap's row: the pixels' bits padded to 4 bytes.
constexpr int64_t rowStride(int64_t bitsPerPixel, int64_t width) {
    return (bitsPerPixel * width + 31) / 32 * 4;
}

// Run-length codes size bytes as a plain writer does: runs of up to 63 equal
// bytes, a single byte below 0xC0 as itself. Runs never cross the end of data.
inline void encodeRuns(const uint8_t* data, size_t size, std::vector<uint8_t>& out) {
    for (size_t i = 0; i < size;) {
        size_t run = 1;
        while (i + run < size && data[i + run] == data[i] && run < 63) ++run;
        if (run > 1 || data[i] >= 0xC0) out.push_back(uint8_t(0xC0 | run));
        out.push_back(data[i]);
        i += run;
    }
}

inline std::vector<uint8_t> encodeRuns(const std::vector<uint8_t>& data) {
    std::vector<uint8_t> out;
    encodeRuns(data.data(), data.size(), out);
    return out;
}

}  // namespace pcxharness

#endif  // PCX_HARNESS_H
