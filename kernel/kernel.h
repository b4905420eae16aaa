// The host's imaging kernel as the filter sees it: memory, file access and two
// bitmap services, declared as the host's kernel exports them, by the ordinal
// noted beside each. This header and the ordinal table (imgkernel.def) are all
// of the host's kernel that the filter knows; the rest of this folder is our
// stand-in for that kernel (see README.md). The stand-in exports the
// operations by ordinal only on Windows, as the host's kernel does, and by
// name elsewhere.
#ifndef IMGKERNEL_KERNEL_H
#define IMGKERNEL_KERNEL_H

#include <stdint.h>

#include "pcxflt.h"

#if defined(_WIN32)
#if defined(IMGKERNEL_BUILD)
#define IMGKERNEL_API __declspec(dllexport)
#else
#define IMGKERNEL_API __declspec(dllimport)
#endif
#else
#define IMGKERNEL_API __attribute__((visibility("default")))
#endif

typedef int64_t KernelHandle;

enum {
    KERNEL_INVALID_HANDLE = -1,
    KERNEL_SEEK_SET = 0,
    KERNEL_SEEK_END = 2,
};

// Open modes with the permission each is used with.
enum {
    KERNEL_MODE_READ = 0,        // existing file, read only        (permission 0x100)
    KERNEL_MODE_UPDATE = 2,      // existing file, read and write   (permission 0x80)
    KERNEL_MODE_CREATE = 0x102,  // created or emptied, read/write  (permission 0x80)
    KERNEL_PERMISSION_READ = 0x100,
    KERNEL_PERMISSION_WRITE = 0x80,
};

#ifdef __cplusplus
extern "C" {
#endif

/* 135 */ IMGKERNEL_API void* kernelAlloc(uint64_t count, uint64_t size, int32_t line,
                                          const wchar_t* sourceFile);
/* 137 */ IMGKERNEL_API void kernelFree(void* block, int32_t line, const wchar_t* sourceFile);
/* 146 */ IMGKERNEL_API void kernelFill(void* block, int32_t value, uint64_t size);
/* 145 */ IMGKERNEL_API void kernelMove(void* destination, const void* source, uint64_t size);
/* 184 */ IMGKERNEL_API KernelHandle kernelOpen(const PcxPathChar* fileName, int32_t mode,
                                                int32_t permission);
/* 183 */ IMGKERNEL_API void kernelClose(KernelHandle handle);
// Bytes transferred (fewer than asked at the end of the file, 0 when nothing is
// left), or -1 when the operating system reports an error.
/* 185 */ IMGKERNEL_API int32_t kernelRead(KernelHandle handle, void* buffer, uint32_t size);
/* 188 */ IMGKERNEL_API int32_t kernelWrite(KernelHandle handle, const void* buffer, uint32_t size);
// The new position from the start, or -1 when it cannot be reached.
/* 187 */ IMGKERNEL_API int64_t kernelSeek(KernelHandle handle, int64_t offset, int32_t origin);
/* 216 */ IMGKERNEL_API void kernelSetPalette(BitmapDescriptor* bitmap, const PaletteEntry* palette,
                                              int32_t count);
/* 67 */ IMGKERNEL_API void kernelFreeBitmap(BitmapDescriptor* bitmap);

#ifdef __cplusplus
}
#endif

#endif  // IMGKERNEL_KERNEL_H
