// Memory: blocks from the C heap, each tracked with the source file and line
// that allocated it and the thread that did.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "kernel_internal.h"

namespace {

struct BlockRecord {
    uint64_t size;
    int32_t line;
    const wchar_t* sourceFile;
    std::thread::id owner;
};

struct BlockTable {
    std::mutex lock;
    std::unordered_map<const void*, BlockRecord> blocks;
};

BlockTable& table() {
    static BlockTable instance;
    return instance;
}

}  // namespace

extern "C" {

IMGKERNEL_API void* kernelAlloc(uint64_t count, uint64_t size, int32_t line, const wchar_t* sourceFile) {
    KernelFaultKind kind;
    if (kernelFaultFires(KERNEL_OP_ALLOC, &kind)) return nullptr;
    uint64_t bytes;
    if (__builtin_mul_overflow(count, size, &bytes)) return nullptr;
    // A request for 0 bytes still gets a block of its own, so that it can be freed.
    void* block = std::malloc(bytes == 0 ? 1 : size_t(bytes));
    if (block == nullptr) return nullptr;
    BlockTable& t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    t.blocks[block] = BlockRecord{bytes, line, sourceFile, std::this_thread::get_id()};
    return block;
}

IMGKERNEL_API void kernelFree(void* block, int32_t, const wchar_t*) {
    if (block == nullptr) return;
    BlockTable& t = table();
    {
        std::lock_guard<std::mutex> guard(t.lock);
        auto found = t.blocks.find(block);
        // A block the kernel did not hand out is never passed to free().
        if (found == t.blocks.end()) std::abort();
        t.blocks.erase(found);
    }
    std::free(block);
}

IMGKERNEL_API void kernelFill(void* block, int32_t value, uint64_t size) {
    if (size != 0) std::memset(block, value, size_t(size));
}

IMGKERNEL_API void kernelMove(void* destination, const void* source, uint64_t size) {
    if (size != 0) std::memmove(destination, source, size_t(size));
}

IMGKERNEL_API uint64_t kernelLiveBlockCount(void) {
    BlockTable& t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    return t.blocks.size();
}

IMGKERNEL_API uint64_t kernelThreadLiveBlockCount(void) { return kernelListThreadLiveBlocks(nullptr, 0); }

IMGKERNEL_API uint64_t kernelListThreadLiveBlocks(KernelBlockRecord* records, uint64_t maxRecords) {
    BlockTable& t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    uint64_t live = 0;
    for (const auto& [block, record] : t.blocks) {
        if (record.owner != std::this_thread::get_id()) continue;
        if (live < maxRecords)
            records[live] = KernelBlockRecord{block, record.size, record.line, record.sourceFile};
        ++live;
    }
    return live;
}

}  // extern "C"
