// Call counting and fault injection, per thread.
#include "kernel_internal.h"

namespace {

// Counts each thread's kernel calls by operation and decides which of them fail or fall short.
// kernelOpen, kernelRead, kernelWrite and kernelSeek ask kernelFaultFires first, which compares
// the new count with the faults armed earlier. The state is thread-local, so it needs no lock and
// a fault hits only the thread that armed it.
struct ArmedFault {
    uint64_t atCall = 0;  // 0: none armed; else the call count at which it fires
    KernelFaultKind kind = KERNEL_FAULT_FAIL;
    uint64_t shortTo = ~uint64_t(0);  // the bytes a short fault transfers; all ones: half
};

struct ExtraFault {
    KernelOperation operation = KERNEL_OP_ALLOC;
    ArmedFault fault;
};

struct ThreadFaults {
    uint64_t calls[KERNEL_OP_COUNT] = {};
    ArmedFault armed[KERNEL_OP_COUNT];
    ExtraFault extra[8];
    uint64_t fired = 0;
};

thread_local ThreadFaults faults;

}  // namespace

bool kernelFaultFires(KernelOperation operation, KernelFaultKind* kind, uint32_t* size) {
    uint64_t call = ++faults.calls[operation];
    // The slot of kernelArmFault takes precedence over the extra ones; at most one fault fires per
    // call.
    ArmedFault* armed = faults.armed[operation].atCall == call ? &faults.armed[operation] : nullptr;
    for (ExtraFault& extra : faults.extra)
        if (armed == nullptr && extra.operation == operation && extra.fault.atCall == call)
            armed = &extra.fault;
    if (armed == nullptr) return false;
    // Disarms the fault and frees an extra slot for reuse; counts start at 1, so 0 never matches.
    armed->atCall = 0;
    ++faults.fired;
    *kind = armed->kind;
    // For a request of 100 bytes, all ones gives 50, shortTo 30 gives 30 and shortTo 200 leaves
    // 100.
    if (size != nullptr && armed->kind == KERNEL_FAULT_SHORT)
        *size = armed->shortTo == ~uint64_t(0) ? *size / 2
                : armed->shortTo < *size       ? uint32_t(armed->shortTo)
                                               : *size;
    return true;
}

extern "C" {

IMGKERNEL_API uint64_t kernelCallCount(KernelOperation operation) {
    return operation < KERNEL_OP_COUNT ? faults.calls[operation] : 0;
}

IMGKERNEL_API void kernelResetCallCounts(void) {
    for (auto& count : faults.calls) count = 0;
}

IMGKERNEL_API void kernelArmFault(KernelOperation operation, uint64_t nth, KernelFaultKind kind) {
    if (operation >= KERNEL_OP_COUNT) return;
    // Stored as an absolute count: after 5 calls, nth 2 is kept as 7. Resetting the counts does
    // not adjust it, so reset first and arm afterwards.
    faults.armed[operation].atCall = nth == 0 ? 0 : faults.calls[operation] + nth;
    faults.armed[operation].kind = kind;
}

IMGKERNEL_API void kernelArmFaultAt(KernelOperation operation, uint64_t nth, KernelFaultKind kind,
                                    uint64_t bytes) {
    if (operation >= KERNEL_OP_COUNT || nth == 0) return;
    for (ExtraFault& extra : faults.extra) {
        // A slot with atCall 0 is free; when all eight are armed, the request is dropped.
        if (extra.fault.atCall != 0) continue;
        extra.operation = operation;
        extra.fault = ArmedFault{faults.calls[operation] + nth, kind, bytes};
        return;
    }
}

IMGKERNEL_API void kernelClearFaults(void) {
    for (auto& armed : faults.armed) armed.atCall = 0;
    for (auto& extra : faults.extra) extra.fault.atCall = 0;
    faults.fired = 0;
}

IMGKERNEL_API uint64_t kernelFaultsFired(void) { return faults.fired; }

}  // extern "C"
