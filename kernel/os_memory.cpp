// In-memory file backend: files by name in this process's memory, for fuzzing
// and tests that want no system calls. A file is a length and the extents of
// bytes written; what lies between them reads as zeros and takes no memory,
// so a file may be made 4 GiB long (or longer) with a few kilobytes in it.
// Errors carry this system's own codes, as the operating system would give them.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kernel_internal.h"
#include "os.h"

namespace {

using Name = std::basic_string<PcxPathChar>;

// Bytes a single file may hold in its extents; past this a write fails as on a full disk.
constexpr uint64_t MAX_STORED = uint64_t(1) << 30;
// Most storage an emptied file keeps for its next bytes.
constexpr size_t SPARE_KEPT = size_t(16) << 20;
// Longest file length that seeks and writes may reach.
constexpr int64_t MAX_LENGTH = int64_t(1) << 48;

struct MemoryFile {
    std::mutex lock;
    int64_t length = 0;
    std::map<int64_t, std::vector<uint8_t>> extents;  // by start; neither overlapping nor touching
    uint64_t stored = 0;
    // The first extent's storage from before the file was last emptied, for
    // the next extent made: a file refilled over and over (a fuzz target's
    // scratch file) then grows in memory it already has.
    std::vector<uint8_t> spare;

    void clear() {
        length = 0;
        if (!extents.empty() && extents.begin()->second.capacity() <= SPARE_KEPT) {
            spare = std::move(extents.begin()->second);
            spare.clear();
        }
        extents.clear();
        stored = 0;
    }

    // Copies [at, at + size) into out; the caller keeps it inside the length.
    void read(int64_t at, uint8_t* out, int64_t size) const {
        const int64_t end = at + size;
        auto it = extents.upper_bound(at);
        if (it != extents.begin()) --it;
        int64_t cursor = at;
        for (; it != extents.end() && it->first < end; ++it) {
            const int64_t start = it->first;
            const int64_t stop = start + int64_t(it->second.size());
            if (stop <= cursor) continue;
            if (start > cursor) {
                std::memset(out + (cursor - at), 0, size_t(start - cursor));
                cursor = start;
            }
            const int64_t upto = std::min(stop, end);
            std::memcpy(out + (cursor - at), it->second.data() + (cursor - start), size_t(upto - cursor));
            cursor = upto;
        }
        if (cursor < end) std::memset(out + (cursor - at), 0, size_t(end - cursor));
    }

    // Stores [at, at + size); false when the file would hold too much.
    bool write(int64_t at, const uint8_t* bytes, int64_t size) {
        if (size <= 0) return true;
        const int64_t end = at + size;
        // The extent that holds or touches at, or a new one.
        auto it = extents.upper_bound(at);
        if (it != extents.begin()) {
            auto before = std::prev(it);
            if (before->first + int64_t(before->second.size()) >= at) it = before;
        }
        if (it == extents.end() || it->first > at) {
            if (stored + uint64_t(size) > MAX_STORED) return false;
            it = extents.emplace_hint(it, at, std::move(spare));
            spare = std::vector<uint8_t>();
        }
        std::vector<uint8_t>& data = it->second;
        const int64_t start = it->first;
        // Swallow the extents that the new bytes reach or touch.
        int64_t newEnd = std::max(end, start + int64_t(data.size()));
        auto next = std::next(it);
        while (next != extents.end() && next->first <= newEnd) {
            const int64_t nextEnd = next->first + int64_t(next->second.size());
            if (nextEnd > newEnd) {
                // Its bytes past the new ones stay.
                const int64_t keep = nextEnd - newEnd;
                const size_t old = data.size();
                if (int64_t(old) < newEnd - start) {
                    stored += uint64_t(newEnd - start) - old;
                    data.resize(size_t(newEnd - start));
                }
                data.insert(data.end(), next->second.end() - keep, next->second.end());
                stored += uint64_t(keep);
                newEnd = nextEnd;
            }
            stored -= next->second.size();
            next = extents.erase(next);
        }
        if (int64_t(data.size()) < end - start) {
            const uint64_t grow = uint64_t(end - start) - data.size();
            if (stored + grow > MAX_STORED) return false;
            data.resize(size_t(end - start));
            stored += grow;
        }
        std::memcpy(data.data() + (at - start), bytes, size_t(size));
        if (end > length) length = end;
        return true;
    }

    // Cuts or extends the length; bytes beyond a cut are dropped.
    void resize(int64_t newLength) {
        while (!extents.empty()) {
            auto last = std::prev(extents.end());
            const int64_t start = last->first;
            const int64_t stop = start + int64_t(last->second.size());
            if (stop <= newLength) break;
            if (start >= newLength) {
                stored -= last->second.size();
                extents.erase(last);
            } else {
                stored -= uint64_t(stop - newLength);
                last->second.resize(size_t(newLength - start));
            }
        }
        length = newLength;
    }
};

using NameView = std::basic_string_view<PcxPathChar>;

// Looks names up as they come, without a string made for each look-up.
struct NameHash {
    using is_transparent = void;
    size_t operator()(NameView name) const noexcept { return std::hash<NameView>{}(name); }
};

struct Store {
    std::mutex lock;
    std::unordered_map<Name, std::shared_ptr<MemoryFile>, NameHash, std::equal_to<>> files;
};

Store& store() {
    static Store instance;
    return instance;
}

std::atomic<bool> selected{false};

std::shared_ptr<MemoryFile> find(const PcxPathChar* name) {
    Store& s = store();
    std::lock_guard<std::mutex> guard(s.lock);
    auto found = s.files.find(NameView(name));
    return found == s.files.end() ? nullptr : found->second;
}

std::shared_ptr<MemoryFile> findOrMake(const PcxPathChar* name) {
    Store& s = store();
    std::lock_guard<std::mutex> guard(s.lock);
    auto found = s.files.find(NameView(name));
    if (found == s.files.end()) found = s.files.emplace(Name(name), std::make_shared<MemoryFile>()).first;
    return found->second;
}

int64_t fail(OsError error) {
    kernelNoteOsError(osErrorCode(error));
    return -1;
}

}  // namespace

struct MemoryHandle {
    std::shared_ptr<MemoryFile> file;  // a removed file lives on until its handles close
    int64_t position;
    bool writable;
};

bool memoryFilesSelected() { return selected.load(std::memory_order_relaxed); }

MemoryHandle* memoryOpen(const PcxPathChar* fileName, OsOpenMode mode) {
    std::shared_ptr<MemoryFile> file = mode == OsOpenMode::Create ? findOrMake(fileName) : find(fileName);
    if (!file) {
        fail(OsError::NotFound);
        return nullptr;
    }
    if (mode == OsOpenMode::Create) {
        std::lock_guard<std::mutex> guard(file->lock);
        file->clear();
    }
    MemoryHandle* handle = new (std::nothrow) MemoryHandle{file, 0, mode != OsOpenMode::Read};
    if (handle == nullptr) fail(OsError::OutOfMemory);
    return handle;
}

void memoryClose(MemoryHandle* handle) { delete handle; }

int64_t memoryRead(MemoryHandle* handle, void* buffer, uint32_t size) {
    MemoryFile& file = *handle->file;
    std::lock_guard<std::mutex> guard(file.lock);
    const int64_t left = file.length > handle->position ? file.length - handle->position : 0;
    const int64_t n = std::min<int64_t>(left, std::min<uint32_t>(size, 1u << 30));
    if (n > 0) file.read(handle->position, static_cast<uint8_t*>(buffer), n);
    handle->position += n;
    return n;
}

int64_t memoryWrite(MemoryHandle* handle, const void* buffer, uint32_t size) {
    if (!handle->writable) return fail(OsError::BadHandle);
    if (handle->position + int64_t(size) > MAX_LENGTH) return fail(OsError::FileTooLarge);
    MemoryFile& file = *handle->file;
    std::lock_guard<std::mutex> guard(file.lock);
    if (!file.write(handle->position, static_cast<const uint8_t*>(buffer), size))
        return fail(OsError::NoSpace);
    handle->position += size;
    return size;
}

int64_t memorySeek(MemoryHandle* handle, int64_t offset, int origin) {
    int64_t base = 0;
    if (origin == 1) {
        base = handle->position;
    } else if (origin == 2) {
        std::lock_guard<std::mutex> guard(handle->file->lock);
        base = handle->file->length;
    } else if (origin != 0) {
        return fail(OsError::InvalidArgument);
    }
    if ((offset < 0 && base + offset < 0) || (offset > 0 && offset > MAX_LENGTH - base))
        return fail(OsError::InvalidArgument);
    handle->position = base + offset;
    return handle->position;
}

int64_t memoryTell(const MemoryHandle* handle) { return handle->position; }

extern "C" {

IMGKERNEL_API void kernelSelectFileBackend(KernelFileBackend backend) {
    selected.store(backend == KERNEL_FILES_MEMORY, std::memory_order_relaxed);
}

IMGKERNEL_API int32_t kernelMemoryFilePut(const PcxPathChar* name, const void* bytes, uint64_t size) {
    if (name == nullptr || size > MAX_STORED) return 0;
    std::shared_ptr<MemoryFile> file = findOrMake(name);
    std::lock_guard<std::mutex> guard(file->lock);
    file->clear();
    return file->write(0, static_cast<const uint8_t*>(bytes), int64_t(size)) ? 1 : 0;
}

IMGKERNEL_API int32_t kernelMemoryFileWriteAt(const PcxPathChar* name, uint64_t offset, const void* bytes,
                                              uint64_t size) {
    if (name == nullptr || size > MAX_STORED || offset > uint64_t(MAX_LENGTH) - size) return 0;
    std::shared_ptr<MemoryFile> file = find(name);
    if (!file) return 0;
    std::lock_guard<std::mutex> guard(file->lock);
    return file->write(int64_t(offset), static_cast<const uint8_t*>(bytes), int64_t(size)) ? 1 : 0;
}

IMGKERNEL_API int32_t kernelMemoryFileResize(const PcxPathChar* name, uint64_t length) {
    if (name == nullptr || length > uint64_t(MAX_LENGTH)) return 0;
    std::shared_ptr<MemoryFile> file = find(name);
    if (!file) return 0;
    std::lock_guard<std::mutex> guard(file->lock);
    file->resize(int64_t(length));
    return 1;
}

IMGKERNEL_API int64_t kernelMemoryFileLength(const PcxPathChar* name) {
    if (name == nullptr) return -1;
    std::shared_ptr<MemoryFile> file = find(name);
    if (!file) return -1;
    std::lock_guard<std::mutex> guard(file->lock);
    return file->length;
}

IMGKERNEL_API uint64_t kernelMemoryFileStoredBytes(const PcxPathChar* name) {
    if (name == nullptr) return 0;
    std::shared_ptr<MemoryFile> file = find(name);
    if (!file) return 0;
    std::lock_guard<std::mutex> guard(file->lock);
    return file->stored;
}

IMGKERNEL_API uint64_t kernelMemoryFileGet(const PcxPathChar* name, uint64_t offset, void* buffer,
                                           uint64_t size) {
    if (name == nullptr) return 0;
    std::shared_ptr<MemoryFile> file = find(name);
    if (!file) return 0;
    std::lock_guard<std::mutex> guard(file->lock);
    if (offset >= uint64_t(file->length)) return 0;
    const uint64_t n = std::min<uint64_t>(size, uint64_t(file->length) - offset);
    file->read(int64_t(offset), static_cast<uint8_t*>(buffer), int64_t(n));
    return n;
}

IMGKERNEL_API int32_t kernelMemoryFileRemove(const PcxPathChar* name) {
    if (name == nullptr) return 0;
    Store& s = store();
    std::lock_guard<std::mutex> guard(s.lock);
    auto found = s.files.find(NameView(name));
    if (found == s.files.end()) return 0;
    s.files.erase(found);
    return 1;
}

}  // extern "C"
