// File access: handles over the operating system backend, tracked so that a
// test can tell that every file a call opened was closed.
#include <mutex>
#include <thread>
#include <unordered_map>

#include "kernel_internal.h"
#include "os.h"

namespace {

struct HandleRecord {
    OsFile* file;
    std::thread::id owner;
};

struct HandleTable {
    std::mutex lock;
    std::unordered_map<KernelHandle, HandleRecord> handles;
    KernelHandle next = 3;
};

HandleTable& table() {
    static HandleTable instance;
    return instance;
}

OsFile* lookup(KernelHandle handle) {
    HandleTable& t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    auto found = t.handles.find(handle);
    return found == t.handles.end() ? nullptr : found->second.file;
}

}  // namespace

extern "C" {

IMGKERNEL_API KernelHandle kernelOpen(const PcxPathChar* fileName, int32_t mode, int32_t) {
    KernelFaultKind kind;
    if (kernelFaultFires(KERNEL_OP_OPEN, &kind)) return KERNEL_INVALID_HANDLE;
    if (fileName == nullptr) return KERNEL_INVALID_HANDLE;
    OsOpenMode osMode;
    switch (mode) {
        case KERNEL_MODE_READ: osMode = OsOpenMode::Read; break;
        case KERNEL_MODE_UPDATE: osMode = OsOpenMode::Update; break;
        case KERNEL_MODE_CREATE: osMode = OsOpenMode::Create; break;
        default: return KERNEL_INVALID_HANDLE;
    }
    OsFile* file = osOpen(fileName, osMode);
    if (file == nullptr) return KERNEL_INVALID_HANDLE;
    HandleTable& t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    KernelHandle handle = t.next++;
    t.handles[handle] = HandleRecord{file, std::this_thread::get_id()};
    return handle;
}

IMGKERNEL_API void kernelClose(KernelHandle handle) {
    OsFile* file = nullptr;
    {
        HandleTable& t = table();
        std::lock_guard<std::mutex> guard(t.lock);
        auto found = t.handles.find(handle);
        if (found == t.handles.end()) return;
        file = found->second.file;
        t.handles.erase(found);
    }
    osClose(file);
}

IMGKERNEL_API int32_t kernelRead(KernelHandle handle, void* buffer, uint32_t size) {
    KernelFaultKind kind;
    bool fault = kernelFaultFires(KERNEL_OP_READ, &kind, &size);
    OsFile* file = lookup(handle);
    if (file == nullptr || (fault && kind == KERNEL_FAULT_FAIL)) return -1;
    // Once a page's data has ended the decoder asks for 0 bytes on every
    // further line; that needs no trip to the operating system.
    if (size == 0) return 0;
    // A single transfer reports at most 2^31 - 1 bytes; a shorter count is a legal answer.
    if (size > 0x7FFFFFFFu) size = 0x7FFFFFFFu;
    return int32_t(osRead(file, buffer, size));
}

IMGKERNEL_API int32_t kernelWrite(KernelHandle handle, const void* buffer, uint32_t size) {
    KernelFaultKind kind;
    bool fault = kernelFaultFires(KERNEL_OP_WRITE, &kind, &size);
    OsFile* file = lookup(handle);
    if (file == nullptr || (fault && kind == KERNEL_FAULT_FAIL)) return -1;
    if (size > 0x7FFFFFFFu) size = 0x7FFFFFFFu;
    if (size == 0) return 0;
    return int32_t(osWrite(file, buffer, size));
}

IMGKERNEL_API int64_t kernelSeek(KernelHandle handle, int64_t offset, int32_t origin) {
    KernelFaultKind kind;
    if (kernelFaultFires(KERNEL_OP_SEEK, &kind)) return -1;
    OsFile* file = lookup(handle);
    if (file == nullptr) return -1;
    return osSeek(file, offset, origin);
}

IMGKERNEL_API uint64_t kernelOpenHandleCount(void) {
    HandleTable& t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    return t.handles.size();
}

IMGKERNEL_API uint64_t kernelThreadOpenHandleCount(void) {
    HandleTable& t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    uint64_t count = 0;
    for (const auto& [handle, record] : t.handles) count += record.owner == std::this_thread::get_id();
    return count;
}

}  // extern "C"
