// File access: handles over the operating system backend, tracked so that a
// test can tell that every file a call opened was closed; per thread, the
// reason for the last failed operation, the reads that met a file's end, the
// file size limit that tests impose, and the writes a host asked to be held.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_map>

#include "kernel_internal.h"
#include "os.h"

namespace {

// Writes held for a file (kernelHoldWrites): bytes that follow one another
// from the backend's position on, handed over in one call.
struct HeldWrites {
    uint8_t* bytes = nullptr;  // allocated at the first write
    uint32_t capacity = 0;
    uint32_t used = 0;
    int32_t refusal = 0;  // the reason the backend gave when it refused held bytes; 0: none refused
};

// One open file on either backend.
struct File {
    OsFile* os = nullptr;
    MemoryHandle* memory = nullptr;
    HeldWrites* held = nullptr;  // null: every write goes to the backend at once

    int64_t read(void* buffer, uint32_t size) {
        return memory ? memoryRead(memory, buffer, size) : osRead(os, buffer, size);
    }
    int64_t write(const void* buffer, uint32_t size);
    int64_t seek(int64_t offset, int origin) {
        return memory ? memorySeek(memory, offset, origin) : osSeek(os, offset, origin);
    }
    int64_t tell() const { return (memory ? memoryTell(memory) : osTell(os)) + (held ? held->used : 0); }
    // Hands the held bytes to the backend; false (the reason noted) when it
    // refused any of them. After a refusal every further write fails.
    bool handOver();
    void close() {
        if (memory)
            memoryClose(memory);
        else
            osClose(os);
        if (held) std::free(held->bytes);
        delete held;
    }

   private:
    int64_t backendWrite(const void* buffer, uint32_t size) {
        return memory ? memoryWrite(memory, buffer, size) : osWrite(os, buffer, size);
    }
};

struct HandleRecord {
    File file;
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

// The handle's file, or null. Only the thread that closes a handle ends its
// file, so the pointer stays good for the call that uses it.
File* lookup(KernelHandle handle) {
    HandleTable& t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    auto found = t.handles.find(handle);
    return found == t.handles.end() ? nullptr : &found->second.file;
}

struct ThreadFiles {
    int32_t noted = 0;  // the code the backend noted for the call in progress
    KernelFileError error{-1, 0, 0, {}};
    KernelReadEnd readEnd{0, 0, -1, -1, KERNEL_INVALID_HANDLE};
    int64_t sizeLimit = -1;
    int32_t injectedCode = 0;
    uint32_t holdBytes = 0;    // writes held per file opened from now on
    uint64_t refusedHeld = 0;  // hand-overs of held writes that the backend refused
};

thread_local ThreadFiles files;

// Starts a call: nothing noted yet.
void begin() { files.noted = 0; }

void recordFailure(KernelOperation operation, bool injected) {
    KernelFileError& e = files.error;
    e.operation = int32_t(operation);
    e.injected = injected ? 1 : 0;
    e.code = injected ? files.injectedCode : files.noted;
    if (e.code != 0)
        osErrorText(e.code, e.text, sizeof e.text);
    else if (injected)
        std::snprintf(e.text, sizeof e.text, "a fault injected by the kernel's control interface");
    else
        std::snprintf(e.text, sizeof e.text, "the operating system gave no reason");
}

// Fails the call with the backend's reason for it.
int32_t failed(KernelOperation operation, bool injected = false) {
    recordFailure(operation, injected);
    return -1;
}

int32_t failedWith(KernelOperation operation, OsError error) {
    files.noted = osErrorCode(error);
    return failed(operation);
}

bool File::handOver() {
    if (held == nullptr || held->used == 0) return true;
    const uint32_t size = held->used;
    held->used = 0;
    const int64_t done = backendWrite(held->bytes, size);
    if (done == int64_t(size)) return true;
    // The backend notes why it refused; a refusal without a reason is taken for a full disk.
    if (files.noted == 0) files.noted = osErrorCode(OsError::NoSpace);
    held->refusal = files.noted;
    ++files.refusedHeld;
    return false;
}

int64_t File::write(const void* buffer, uint32_t size) {
    if (held == nullptr) return backendWrite(buffer, size);
    if (held->refusal != 0) {
        // Bytes reported written earlier did not reach the file: nothing after them may land.
        files.noted = held->refusal;
        return -1;
    }
    if (uint64_t(held->used) + size > held->capacity && !handOver()) return -1;
    if (size >= held->capacity) return backendWrite(buffer, size);
    if (held->bytes == nullptr) {
        held->bytes = static_cast<uint8_t*>(std::malloc(held->capacity));
        if (held->bytes == nullptr) return backendWrite(buffer, size);
    }
    std::memcpy(held->bytes + held->used, buffer, size);
    held->used += size;
    return size;
}

}  // namespace

void kernelNoteOsError(int32_t code) { files.noted = code; }

extern "C" {

IMGKERNEL_API KernelHandle kernelOpen(const PcxPathChar* fileName, int32_t mode, int32_t) {
    begin();
    KernelFaultKind kind;
    if (kernelFaultFires(KERNEL_OP_OPEN, &kind)) return failed(KERNEL_OP_OPEN, true);
    if (fileName == nullptr) return failedWith(KERNEL_OP_OPEN, OsError::InvalidArgument);
    OsOpenMode osMode;
    switch (mode) {
        case KERNEL_MODE_READ: osMode = OsOpenMode::Read; break;
        case KERNEL_MODE_UPDATE: osMode = OsOpenMode::Update; break;
        case KERNEL_MODE_CREATE: osMode = OsOpenMode::Create; break;
        default: return failedWith(KERNEL_OP_OPEN, OsError::InvalidArgument);
    }
    File file;
    if (memoryFilesSelected())
        file.memory = memoryOpen(fileName, osMode);
    else
        file.os = osOpen(fileName, osMode);
    if (file.os == nullptr && file.memory == nullptr) return failed(KERNEL_OP_OPEN);
    if (files.holdBytes > 0 && osMode != OsOpenMode::Read)
        file.held = new (std::nothrow) HeldWrites{nullptr, files.holdBytes, 0, 0};
    HandleTable& t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    KernelHandle handle = t.next++;
    t.handles[handle] = HandleRecord{file, std::this_thread::get_id()};
    return handle;
}

IMGKERNEL_API void kernelClose(KernelHandle handle) {
    File file;
    {
        HandleTable& t = table();
        std::lock_guard<std::mutex> guard(t.lock);
        auto found = t.handles.find(handle);
        if (found == t.handles.end()) return;
        file = found->second.file;
        t.handles.erase(found);
    }
    begin();
    if (!file.handOver()) recordFailure(KERNEL_OP_WRITE, false);
    file.close();
}

IMGKERNEL_API int32_t kernelRead(KernelHandle handle, void* buffer, uint32_t size) {
    begin();
    KernelFaultKind kind;
    bool fault = kernelFaultFires(KERNEL_OP_READ, &kind, &size);
    if (fault && kind == KERNEL_FAULT_FAIL) return failed(KERNEL_OP_READ, true);
    File* file = lookup(handle);
    if (file == nullptr) return failedWith(KERNEL_OP_READ, OsError::BadHandle);
    if (!file->handOver()) return failed(KERNEL_OP_WRITE);
    // Once a page's data has ended the decoder asks for 0 bytes on every
    // further line; that needs no trip to the operating system.
    if (size == 0) return 0;
    // A single transfer reports at most 2^31 - 1 bytes; a shorter count is a legal answer.
    if (size > 0x7FFFFFFFu) size = 0x7FFFFFFFu;
    int64_t got = file->read(buffer, size);
    if (got < 0) return failed(KERNEL_OP_READ);
    // A disk file answers fewer bytes than asked only at its end (the backends
    // ask for at most 1 GiB at once, and a shorter request is not a short read).
    if (got < int64_t(size) && (size <= (1u << 30) || got < (1 << 30))) {
        KernelReadEnd& end = files.readEnd;
        const int64_t at = file->tell();
        if (end.shortReads++ == 0) end.firstShortAt = at;
        if (got == 0 && end.emptyReads++ == 0) {
            end.firstEmptyAt = at;
            end.firstEmptyOn = handle;
        }
    }
    return int32_t(got);
}

IMGKERNEL_API int32_t kernelWrite(KernelHandle handle, const void* buffer, uint32_t size) {
    begin();
    KernelFaultKind kind;
    bool fault = kernelFaultFires(KERNEL_OP_WRITE, &kind, &size);
    if (fault && kind == KERNEL_FAULT_FAIL) return failed(KERNEL_OP_WRITE, true);
    File* file = lookup(handle);
    if (file == nullptr) return failedWith(KERNEL_OP_WRITE, OsError::BadHandle);
    if (size > 0x7FFFFFFFu) size = 0x7FFFFFFFu;
    if (size == 0) return 0;
    bool limited = false;
    if (files.sizeLimit >= 0) {
        const int64_t room = files.sizeLimit - file->tell();
        if (room <= 0) return failedWith(KERNEL_OP_WRITE, OsError::FileTooLarge);
        if (room < int64_t(size)) {
            size = uint32_t(room);
            limited = true;
        }
    }
    int64_t done = file->write(buffer, size);
    if (done < 0) return failed(KERNEL_OP_WRITE);
    if (done < int64_t(size)) recordFailure(KERNEL_OP_WRITE, false);
    if (limited && done == int64_t(size)) {
        files.noted = osErrorCode(OsError::FileTooLarge);
        recordFailure(KERNEL_OP_WRITE, false);
    }
    return int32_t(done);
}

IMGKERNEL_API int64_t kernelSeek(KernelHandle handle, int64_t offset, int32_t origin) {
    begin();
    KernelFaultKind kind;
    if (kernelFaultFires(KERNEL_OP_SEEK, &kind)) return failed(KERNEL_OP_SEEK, true);
    File* file = lookup(handle);
    if (file == nullptr) return failedWith(KERNEL_OP_SEEK, OsError::BadHandle);
    if (!file->handOver()) return failed(KERNEL_OP_WRITE);
    int64_t at = file->seek(offset, origin);
    if (at < 0) return failed(KERNEL_OP_SEEK);
    return at;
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

IMGKERNEL_API void kernelLimitFileSize(int64_t bytes) { files.sizeLimit = bytes < 0 ? -1 : bytes; }

IMGKERNEL_API uint32_t kernelHoldWrites(uint32_t bytes) {
    const uint32_t before = files.holdBytes;
    files.holdBytes = bytes;
    return before;
}

IMGKERNEL_API uint64_t kernelRefusedHeldWrites(void) { return files.refusedHeld; }

IMGKERNEL_API int32_t kernelLastFileError(KernelFileError* error) {
    if (error != nullptr) *error = files.error;
    return files.error.operation;
}

IMGKERNEL_API void kernelClearFileError(void) { files.error = KernelFileError{-1, 0, 0, {}}; }

IMGKERNEL_API void kernelSetInjectedErrorCode(int32_t code) { files.injectedCode = code; }

IMGKERNEL_API void kernelGetReadEnd(KernelReadEnd* readEnd) {
    if (readEnd != nullptr) *readEnd = files.readEnd;
}

IMGKERNEL_API void kernelClearReadEnd(void) {
    files.readEnd = KernelReadEnd{0, 0, -1, -1, KERNEL_INVALID_HANDLE};
}

}  // extern "C"
