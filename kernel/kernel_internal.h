// What the parts of the kernel stand-in share among themselves.
#ifndef IMGKERNEL_KERNEL_INTERNAL_H
#define IMGKERNEL_KERNEL_INTERNAL_H

#include <cstdint>

#include "kernel_control.h"

// Counts one call of the operation on this thread and tells whether an armed
// fault fires on it, and of which kind; a short fault cuts *size, when given.
bool kernelFaultFires(KernelOperation operation, KernelFaultKind* kind, uint32_t* size = nullptr);

// A file backend notes the operating system's code for why a call failed;
// the kernel keeps it as the calling thread's reason for that failure.
void kernelNoteOsError(int32_t code);

#endif  // IMGKERNEL_KERNEL_INTERNAL_H
