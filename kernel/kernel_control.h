// Our kernel stand-in's own control interface, for our host and tests: it is
// not part of the host's kernel, and the filter never calls anything declared here.
//
// Allocation and handle tracking is kept for the whole process and for each
// thread; fault injection, call counting, the file size limit, the reason of
// the last failed file operation and the reads that met a file's end belong
// to the calling thread only, so that hosts and tests on different threads do
// not disturb each other. The file backend is chosen for the whole process.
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

// Writes on this thread are refused past this many bytes of any file, the
// way an operating system's file size limit (RLIMIT_FSIZE) refuses them: a
// write that crosses the limit hands the bytes before it to the file and
// reports how many, a write at or beyond it fails with EFBIG
// (ERROR_FILE_TOO_LARGE on Windows). The bytes taken reach the operating
// system, so the limit fails writes at any offset of any call. -1 lifts it.
IMGKERNEL_API void kernelLimitFileSize(int64_t bytes);

// Writes to the files this thread opens for writing from now on are held in
// the kernel, up to `bytes` a file, and handed to the operating system in one
// transfer: when the next write would not fit, before any read or seek of the
// file, and at its close. A held write is reported complete when the kernel
// has its bytes, so the operating system's refusal of them (a full disk, a
// file size limit) comes later: the read, seek or write that hands them over
// fails with it (-1, the reason recorded as a write's), every later write of
// the file fails, and a refusal at the close is recorded as a failed write.
// A host that holds writes counts a call as failed when
// kernelRefusedHeldWrites grew during it, whatever the call returned. 0 (the
// default) writes every byte through before the write returns. Returns the
// setting it replaces, for the host to put back.
IMGKERNEL_API uint32_t kernelHoldWrites(uint32_t bytes);
// How many hand-overs of held writes the operating system refused on this thread.
IMGKERNEL_API uint64_t kernelRefusedHeldWrites(void);

// The operating system's reason for the calling thread's last failed file
// operation: an open, read, write or seek that answered -1, or a write that
// came up short. Every failure replaces the record; successful calls leave it
// as it is, so a host clears it before a call and reads it after one failed.
typedef struct KernelFileError {
    int32_t operation;  // KERNEL_OP_OPEN, _READ, _WRITE or _SEEK; -1 when none failed since the last clear
    int32_t code;       // errno on POSIX systems, GetLastError() on Windows; 0 when no code applies
    int32_t injected;   // 1 when a fault armed on this thread (kernelArmFault) made the call fail
    char text[256];     // the operating system's text for code (UTF-8, zero-terminated), e.g.
                        // "No space left on device"; for an injected fault without a code, a
                        // sentence that says so
} KernelFileError;

// Copies the record into *error and returns its operation (-1: no failure).
IMGKERNEL_API int32_t kernelLastFileError(KernelFileError* error);
IMGKERNEL_API void kernelClearFileError(void);
// The operating system code that faults armed on this thread report as their
// reason (0, the default: none, the text says the fault was injected).
IMGKERNEL_API void kernelSetInjectedErrorCode(int32_t code);

// Reads on the calling thread that met the end of the file before they had
// every byte they asked for. A load whose page data ran out shows as a read
// that found nothing left (emptyReads): the decoder asks for more only when
// it needs more, and a read that comes up short but delivers bytes is the
// normal end of the last page's data. A host clears the record before
// fltLoad and reads it after (or from its row callback, to learn the row at
// which the data ended). Reads of 0 bytes and reads that failed do not count.
typedef struct KernelReadEnd {
    uint64_t shortReads;        // reads that got fewer bytes than asked because the file ended
    uint64_t emptyReads;        // of those, the reads that got no byte at all
    int64_t firstShortAt;       // file position where the first short read ended (the file's end); -1: none
    int64_t firstEmptyAt;       // file position of the first read that got nothing; -1: none
    KernelHandle firstEmptyOn;  // the handle it was made on; KERNEL_INVALID_HANDLE: none
} KernelReadEnd;

IMGKERNEL_API void kernelGetReadEnd(KernelReadEnd* readEnd);
IMGKERNEL_API void kernelClearReadEnd(void);

// Where kernelOpen finds files: the operating system's (the default), or
// files kept in this process's memory by name, which cost no system call and
// may be made 4 GiB long or more with only the bytes written taking memory
// (the rest reads as zeros). The choice holds for the whole process and for
// every open from then on; open handles keep the backend they were opened on.
// A memory file behaves as a disk file does: mode 0x102 creates or empties
// it, reads stop at its length, a seek may pass the end, writing there fills
// the gap with zeros. The file size limit and every fault above apply to it.
typedef enum KernelFileBackend { KERNEL_FILES_OS = 0, KERNEL_FILES_MEMORY = 1 } KernelFileBackend;
IMGKERNEL_API void kernelSelectFileBackend(KernelFileBackend backend);

// Memory files, by the name that kernelOpen takes. Each returns 1 on success
// and 0 when the name is unknown (or, for Put and WriteAt, the bytes would
// exceed 1 GiB held in one file).
// Creates the file or replaces its content with size bytes.
IMGKERNEL_API int32_t kernelMemoryFilePut(const PcxPathChar* name, const void* bytes, uint64_t size);
// Writes size bytes at offset of an existing file, lengthening it as needed.
IMGKERNEL_API int32_t kernelMemoryFileWriteAt(const PcxPathChar* name, uint64_t offset, const void* bytes,
                                              uint64_t size);
// Sets the length: a longer file reads as zeros beyond its old end and holds no more memory.
IMGKERNEL_API int32_t kernelMemoryFileResize(const PcxPathChar* name, uint64_t length);
// The file's length, or -1 when there is no such file.
IMGKERNEL_API int64_t kernelMemoryFileLength(const PcxPathChar* name);
// Bytes the file holds in memory (its written extents), 0 when there is no such file.
IMGKERNEL_API uint64_t kernelMemoryFileStoredBytes(const PcxPathChar* name);
// Copies up to size bytes from offset; returns how many (0 past the end or for no such file).
IMGKERNEL_API uint64_t kernelMemoryFileGet(const PcxPathChar* name, uint64_t offset, void* buffer,
                                           uint64_t size);
// Forgets the name; handles open on the file keep it until they close.
IMGKERNEL_API int32_t kernelMemoryFileRemove(const PcxPathChar* name);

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
