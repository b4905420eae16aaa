// Win32 backend of the kernel's file access. File names are UTF-16 strings,
// handed to CreateFileW as they are; bytes go to and from the file untranslated.
// Every write reaches Windows before the call returns. A run of writes past
// the file's end raises its allocation in large steps ahead of them; what was
// never written is given back when the file is closed.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdio>
#include <new>

#include "kernel_internal.h"
#include "os.h"

namespace {

constexpr int64_t RESERVE_AHEAD_MIN = 1 << 20;   // space is reserved this far beyond a write, at least,
constexpr int64_t RESERVE_AHEAD_MAX = 64 << 20;  // and at most

// Missing from mingw's headers.
constexpr DWORD kDiskQuotaExceeded = 1295;     // ERROR_DISK_QUOTA_EXCEEDED
constexpr DWORD kDirectoryNotSupported = 336;  // ERROR_DIRECTORY_NOT_SUPPORTED

int64_t fail(DWORD code) {
    kernelNoteOsError(int32_t(code));
    return -1;
}

}  // namespace

struct OsFile {
    HANDLE handle;
    int64_t position;
    int64_t reservedEnd;  // bytes before this offset already have space on the disk
    bool canReserve;      // false once the file system refused to set an allocation size
    bool reservedAhead;   // the allocation runs beyond what was written; trimmed on close
    bool wrote;           // a write went through this handle
};

OsFile* osOpen(const wchar_t* fileName, OsOpenMode mode) {
    DWORD access = GENERIC_READ;
    DWORD disposition = OPEN_EXISTING;
    switch (mode) {
        case OsOpenMode::Read: break;
        case OsOpenMode::Update: access |= GENERIC_WRITE; break;
        case OsOpenMode::Create:
            access |= GENERIC_WRITE;
            disposition = OPEN_ALWAYS;
            break;
    }
    // Other handles on the same file may read, write, rename or delete it, as
    // they may on POSIX systems; a host that describes a file while the filter
    // has it open depends on that.
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    HANDLE handle =
        CreateFileW(fileName, access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        // A folder is refused as access denied; say what it is.
        DWORD attributes =
            error == ERROR_ACCESS_DENIED ? GetFileAttributesW(fileName) : INVALID_FILE_ATTRIBUTES;
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
            error = kDirectoryNotSupported;
        fail(error);
        return nullptr;
    }
    // Only plain disk files; a directory opened through some other path, a
    // console or a pipe is refused. (FileStandardInfo rather than
    // GetFileInformationByHandle, which also asks for the volume's serial
    // number: slow under Wine, and not needed here.)
    FILE_STANDARD_INFO information;
    if (GetFileType(handle) != FILE_TYPE_DISK ||
        !GetFileInformationByHandleEx(handle, FileStandardInfo, &information, sizeof information) ||
        information.Directory) {
        fail(GetFileType(handle) != FILE_TYPE_DISK ? ERROR_BAD_FILE_TYPE : kDirectoryNotSupported);
        CloseHandle(handle);
        return nullptr;
    }
    // Create empties an existing file in place (keeping its identity and
    // attributes), as O_TRUNC does.
    if (mode == OsOpenMode::Create && information.EndOfFile.QuadPart != 0) {
        if (!SetEndOfFile(handle)) {
            fail(GetLastError());
            CloseHandle(handle);
            return nullptr;
        }
        information.EndOfFile.QuadPart = 0;
    }
    const int64_t size = information.EndOfFile.QuadPart;
    OsFile* file = new (std::nothrow) OsFile{handle, 0, size, mode != OsOpenMode::Read, false, false};
    if (file == nullptr) {
        fail(ERROR_NOT_ENOUGH_MEMORY);
        CloseHandle(handle);
    }
    return file;
}

void osClose(OsFile* file) {
    if (file->reservedAhead) {
        // Give back the allocation beyond the end that was never written
        // (an allocation below the end would cut the file; the end is exact).
        FILE_STANDARD_INFO information;
        if (GetFileInformationByHandleEx(file->handle, FileStandardInfo, &information, sizeof information) &&
            information.AllocationSize.QuadPart > information.EndOfFile.QuadPart) {
            FILE_ALLOCATION_INFO allocation;
            allocation.AllocationSize.QuadPart = information.EndOfFile.QuadPart;
            (void)SetFileInformationByHandle(file->handle, FileAllocationInfo, &allocation,
                                             sizeof allocation);
        }
    }
    CloseHandle(file->handle);
    delete file;
}

int64_t osRead(OsFile* file, void* buffer, uint32_t size) {
    // One read of at most 1 GiB; a shorter count is a legal answer.
    DWORD ask = size > (1u << 30) ? (1u << 30) : size;
    // Never ask for more than the file still holds: Windows checks the whole
    // destination range before it reads, so a caller whose buffer is only as
    // large as the data it can get would otherwise see the read refused.
    LARGE_INTEGER length;
    if (!GetFileSizeEx(file->handle, &length)) return fail(GetLastError());
    int64_t remaining = length.QuadPart > file->position ? length.QuadPart - file->position : 0;
    if (int64_t(ask) > remaining) ask = DWORD(remaining);
    if (ask == 0) return 0;
    DWORD got = 0;
    if (!ReadFile(file->handle, buffer, ask, &got, nullptr)) {
        DWORD error = GetLastError();
        if (error == ERROR_HANDLE_EOF) return 0;
        return fail(error);
    }
    file->position += got;
    return got;
}

// Gives the file room for [offset, offset + size) before it is written, by
// raising its allocation size: NTFS reserves the clusters without moving the
// end of the file, so a write that would run out of disk fails before any byte
// of it lands. The allocation runs ahead of the write by a quarter of the
// file's length (1 to 64 MiB), stepping down to just the write when the disk
// has less; the first write asks for just itself, so that a file written in
// one go has nothing to trim. When the file system (or Wine) cannot set the allocation for
// another reason, the write itself tells.
static bool reserve(OsFile* file, int64_t offset, int64_t size) {
    const int64_t end = offset + size;
    if (size <= 0 || end <= file->reservedEnd || !file->canReserve) return true;
    int64_t ahead = end / 4;
    ahead = !file->wrote                ? 0
            : ahead < RESERVE_AHEAD_MIN ? RESERVE_AHEAD_MIN
            : ahead > RESERVE_AHEAD_MAX ? RESERVE_AHEAD_MAX
                                        : ahead;
    for (;; ahead /= 16) {
        FILE_ALLOCATION_INFO allocation;
        allocation.AllocationSize.QuadPart = end + ahead;
        if (SetFileInformationByHandle(file->handle, FileAllocationInfo, &allocation, sizeof allocation)) {
            file->reservedEnd = end + ahead;
            if (ahead > 0) file->reservedAhead = true;
            return true;
        }
        DWORD error = GetLastError();
        if (error != ERROR_DISK_FULL && error != ERROR_HANDLE_DISK_FULL && error != kDiskQuotaExceeded) {
            file->canReserve = false;  // Wine answers ERROR_CALL_NOT_IMPLEMENTED: do not ask again
            return true;
        }
        if (ahead == 0) {
            fail(error);
            return false;
        }
    }
}

int64_t osWrite(OsFile* file, const void* buffer, uint32_t size) {
    if (!reserve(file, file->position, size)) return -1;
    const char* bytes = static_cast<const char*>(buffer);
    int64_t done = 0;
    while (done < int64_t(size)) {
        DWORD wrote = 0;
        if (!WriteFile(file->handle, bytes + done, DWORD(int64_t(size) - done), &wrote, nullptr)) {
            fail(GetLastError());
            break;
        }
        if (wrote == 0) {
            fail(ERROR_WRITE_FAULT);
            break;
        }
        done += wrote;
    }
    if (done == 0 && size != 0) return -1;
    file->position += done;
    if (file->position > file->reservedEnd) file->reservedEnd = file->position;
    file->wrote = true;
    return done;
}

int64_t osSeek(OsFile* file, int64_t offset, int origin) {
    DWORD method = origin == 0   ? FILE_BEGIN
                   : origin == 1 ? FILE_CURRENT
                   : origin == 2 ? FILE_END
                                 : 0xFFFFFFFFu;
    if (method == 0xFFFFFFFFu) return fail(ERROR_INVALID_PARAMETER);
    LARGE_INTEGER distance;
    distance.QuadPart = offset;
    LARGE_INTEGER at;
    // A position before the start of the file is refused (ERROR_NEGATIVE_SEEK).
    if (!SetFilePointerEx(file->handle, distance, &at, method)) return fail(GetLastError());
    file->position = at.QuadPart;
    return at.QuadPart;
}

int64_t osTell(const OsFile* file) { return file->position; }

int32_t osErrorCode(OsError error) {
    switch (error) {
        case OsError::NotFound: return ERROR_FILE_NOT_FOUND;
        case OsError::IsDirectory: return kDirectoryNotSupported;
        case OsError::FileTooLarge: return ERROR_FILE_TOO_LARGE;
        case OsError::NoSpace: return ERROR_DISK_FULL;
        case OsError::InvalidArgument: return ERROR_INVALID_PARAMETER;
        case OsError::BadHandle: return ERROR_INVALID_HANDLE;
        case OsError::AccessDenied: return ERROR_ACCESS_DENIED;
        case OsError::OutOfMemory: return ERROR_NOT_ENOUGH_MEMORY;
    }
    return ERROR_GEN_FAILURE;
}

void osErrorText(int32_t code, char* text, size_t capacity) {
    if (capacity == 0) return;
    wchar_t message[256];
    DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                  DWORD(code), 0, message, 256, nullptr);
    // Without the line break that ends Windows' messages.
    while (length > 0 && (message[length - 1] == L'\n' || message[length - 1] == L'\r' ||
                          message[length - 1] == L' ' || message[length - 1] == L'.'))
        --length;
    int bytes = length == 0 ? 0
                            : WideCharToMultiByte(CP_UTF8, 0, message, int(length), text, int(capacity - 1),
                                                  nullptr, nullptr);
    if (bytes <= 0) bytes = snprintf(text, capacity, "Windows error %ld", long(code));
    text[bytes < int(capacity) ? bytes : int(capacity) - 1] = '\0';
}
