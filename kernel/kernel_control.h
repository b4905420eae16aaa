// Our kernel stand-in's own control interface, for our host and tests: it is
// not part of the host's kernel, and the filter never calls anything declared here.
//
// Allocation and handle tracking is kept for the whole process and for each
// thread; fault injection and call counting work on the calling thread only,
// so that tests on different threads do not disturb each other.
#ifndef IMGKERNEL_KERNEL_CONTROL_H
#define IMGKERNEL_KERNEL_CONTROL_H

#include <stdint.h>

#include "kernel.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KernelBlockRecord {
    const void* block;
    uint64_t size;
    int32_t line;
    const wchar_t* sourceFile;
} KernelBlockRecord;

// Live blocks: process-wide, and those allocated by the calling thread.
IMGKERNEL_API uint64_t kernelLiveBlockCount(void);
IMGKERNEL_API uint64_t kernelThreadLiveBlockCount(void);
// Copies up to maxRecords of the calling thread's live blocks; returns how many are live.
IMGKERNEL_API uint64_t kernelListThreadLiveBlocks(KernelBlockRecord* records, uint64_t maxRecords);

// Open file handles: process-wide, and those opened by the calling thread.
IMGKERNEL_API uint64_t kernelOpenHandleCount(void);
IMGKERNEL_API uint64_t kernelThreadOpenHandleCount(void);

typedef enum KernelOperation {
    KERNEL_OP_ALLOC = 0,
    KERNEL_OP_OPEN = 1,
    KERNEL_OP_READ = 2,
    KERNEL_OP_WRITE = 3,
    KERNEL_OP_SEEK = 4,
    KERNEL_OP_COUNT = 5
} KernelOperation;

typedef enum KernelFaultKind {
    KERNEL_FAULT_FAIL = 0,  // alloc null, open/seek/read/write -1
    KERNEL_FAULT_SHORT = 1  // read/write transfer fewer bytes than asked (half, rounded down)
} KernelFaultKind;

// Calls of each operation made on this thread since the last reset.
IMGKERNEL_API uint64_t kernelCallCount(KernelOperation operation);
IMGKERNEL_API void kernelResetCallCounts(void);

// Makes the nth call (1 = the next one) of the operation on this thread fail
// in the given way. One fault may be armed per operation; it fires once.
IMGKERNEL_API void kernelArmFault(KernelOperation operation, uint64_t nth, KernelFaultKind kind);
// Arms a fault beside the one kernelArmFault holds for the operation (up to
// eight on this thread), counted the same way; a short read or write then
// transfers at most `bytes` bytes instead of half. kernelClearFaults clears them.
IMGKERNEL_API void kernelArmFaultAt(KernelOperation operation, uint64_t nth, KernelFaultKind kind,
                                    uint64_t bytes);
IMGKERNEL_API void kernelClearFaults(void);
// How many armed faults have fired on this thread since the last clear.
IMGKERNEL_API uint64_t kernelFaultsFired(void);

// The palette that kernelSetPalette last gave this bitmap: copies up to
// maxEntries entries and returns the count set, or -1 when none is held.
IMGKERNEL_API int32_t kernelGetPalette(const BitmapDescriptor* bitmap, PaletteEntry* entries,
                                       int32_t maxEntries);
// How many times kernelFreeBitmap was called for this bitmap.
IMGKERNEL_API uint64_t kernelFreeBitmapCount(const BitmapDescriptor* bitmap);
// The host drops everything the kernel holds for a bitmap it is done with.
IMGKERNEL_API void kernelForgetBitmap(const BitmapDescriptor* bitmap);

// Called by kernelFreeBitmap after the kernel released its own copy of the
// palette, so that the host can release the bitmap's pixel storage.
typedef void (*KernelFreeBitmapHook)(BitmapDescriptor* bitmap, void* context);
IMGKERNEL_API void kernelSetFreeBitmapHook(KernelFreeBitmapHook hook, void* context);

#ifdef __cplusplus
}
#endif

#endif  // IMGKERNEL_KERNEL_CONTROL_H
