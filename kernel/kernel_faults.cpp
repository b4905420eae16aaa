// Call counting and fault injection, per thread.
#include "kernel_internal.h"

namespace {

struct ArmedFault {
    uint64_t atCall = 0;  // 0: none armed; else the call count at which it fires
    KernelFaultKind kind = KERNEL_FAULT_FAIL;
};

struct ThreadFaults {
    uint64_t calls[KERNEL_OP_COUNT] = {};
    ArmedFault armed[KERNEL_OP_COUNT];
    uint64_t fired = 0;
};

thread_local ThreadFaults faults;

}  // namespace

bool kernelFaultFires(KernelOperation operation, KernelFaultKind* kind) {
    uint64_t call = ++faults.calls[operation];
    ArmedFault& armed = faults.armed[operation];
    if (armed.atCall == 0 || armed.atCall != call) return false;
    armed.atCall = 0;
    ++faults.fired;
    *kind = armed.kind;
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
    faults.armed[operation].atCall = nth == 0 ? 0 : faults.calls[operation] + nth;
    faults.armed[operation].kind = kind;
}

IMGKERNEL_API void kernelClearFaults(void) {
    for (auto& armed : faults.armed) armed.atCall = 0;
    faults.fired = 0;
}

IMGKERNEL_API uint64_t kernelFaultsFired(void) { return faults.fired; }

}  // extern "C"
