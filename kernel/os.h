// The kernel stand-in's operating-system file calls, behind one small
// interface so that a POSIX and a Win32 backend can sit side by side. Nothing
// else in the stand-in talks to the operating system; the host's kernel has
// backends of its own, which the filter never sees.
#ifndef IMGKERNEL_OS_H
#define IMGKERNEL_OS_H

#include <cstdint>

#include "pcxflt.h"

struct OsFile;

enum class OsOpenMode { Read, Update, Create };

// Null when the file cannot be opened. Create makes a missing file and empties an existing one.
OsFile* osOpen(const PcxPathChar* fileName, OsOpenMode mode);
void osClose(OsFile* file);
// Bytes transferred at the current position, or -1 on an error. May transfer fewer than asked.
int64_t osRead(OsFile* file, void* buffer, uint32_t size);
// Writing past the file's end first reserves the space on the disk, so that a
// full disk fails the write before any byte of it lands (-1, nothing written).
int64_t osWrite(OsFile* file, const void* buffer, uint32_t size);
// origin 0 = from the start, 1 = from the current position, 2 = from the end;
// the new position, or -1 when it cannot be reached.
int64_t osSeek(OsFile* file, int64_t offset, int origin);
#endif  // IMGKERNEL_OS_H
