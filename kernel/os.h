// The kernel stand-in's operating-system file calls, behind one small
// interface so that a POSIX and a Win32 backend can sit side by side. Nothing
// else in the stand-in talks to the operating system; the host's kernel has
// backends of its own, which the filter never sees.
#ifndef IMGKERNEL_OS_H
#define IMGKERNEL_OS_H

#include <cstddef>
#include <cstdint>

#include "pcxflt.h"

struct OsFile;

enum class OsOpenMode { Read, Update, Create };

// Every call that fails notes the operating system's code for the reason
// with kernelNoteOsError before it returns.

// Null when the file cannot be opened. Create makes a missing file and empties an existing one.
OsFile* osOpen(const PcxPathChar* fileName, OsOpenMode mode);
void osClose(OsFile* file);
// Bytes transferred at the current position, or -1 on an error. May transfer fewer than asked.
int64_t osRead(OsFile* file, void* buffer, uint32_t size);
// Bytes the operating system has taken when the call returns; fewer than
// asked (or -1 when none) only where it refused the rest. Writing past the
// file's end first reserves the space on the disk, so that a full disk fails
// the write before any byte of it lands (-1, nothing written).
int64_t osWrite(OsFile* file, const void* buffer, uint32_t size);
// origin 0 = from the start, 1 = from the current position, 2 = from the end;
// the new position, or -1 when it cannot be reached.
int64_t osSeek(OsFile* file, int64_t offset, int origin);
// Where the next read or write takes place.
int64_t osTell(const OsFile* file);

// The in-memory backend (os_memory.cpp), with the same contract; a host
// selects it for the files opened from then on.
struct MemoryHandle;
bool memoryFilesSelected();
MemoryHandle* memoryOpen(const PcxPathChar* fileName, OsOpenMode mode);
void memoryClose(MemoryHandle* file);
int64_t memoryRead(MemoryHandle* file, void* buffer, uint32_t size);
int64_t memoryWrite(MemoryHandle* file, const void* buffer, uint32_t size);
int64_t memorySeek(MemoryHandle* file, int64_t offset, int origin);
int64_t memoryTell(const MemoryHandle* file);

// The reasons that code outside the backends gives, as this system's codes.
enum class OsError {
    NotFound,
    IsDirectory,
    FileTooLarge,
    NoSpace,
    InvalidArgument,
    BadHandle,
    AccessDenied,
    OutOfMemory
};
int32_t osErrorCode(OsError error);
// The operating system's text for one of its codes, UTF-8, zero-terminated.
void osErrorText(int32_t code, char* text, size_t capacity);

#endif  // IMGKERNEL_OS_H
