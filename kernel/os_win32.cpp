// Win32 backend of the kernel's file access. File names are UTF-16 strings,
// handed to CreateFileW as they are; bytes go to and from the file untranslated.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <new>

#include "os.h"

struct OsFile {
    HANDLE handle;
    int64_t position;
    int64_t reservedEnd;  // bytes before this offset already have space on the disk
    bool canReserve;      // false once the file system refused to set an allocation size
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
    if (handle == INVALID_HANDLE_VALUE) return nullptr;
    // Only plain disk files; a directory opened through some other path, a
    // console or a pipe is refused. (FileStandardInfo rather than
    // GetFileInformationByHandle, which also asks for the volume's serial
    // number: slow under Wine, and not needed here.)
    FILE_STANDARD_INFO information;
    if (GetFileType(handle) != FILE_TYPE_DISK ||
        !GetFileInformationByHandleEx(handle, FileStandardInfo, &information, sizeof information) ||
        information.Directory) {
        CloseHandle(handle);
        return nullptr;
    }
    // Create empties an existing file in place (keeping its identity and
    // attributes), as O_TRUNC does.
    if (mode == OsOpenMode::Create && information.EndOfFile.QuadPart != 0) {
        if (!SetEndOfFile(handle)) {
            CloseHandle(handle);
            return nullptr;
        }
        information.EndOfFile.QuadPart = 0;
    }
    const int64_t size = information.EndOfFile.QuadPart;
    OsFile* file = new (std::nothrow) OsFile{handle, 0, size, true};
    if (file == nullptr) CloseHandle(handle);
    return file;
}

void osClose(OsFile* file) {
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
    if (!GetFileSizeEx(file->handle, &length)) return -1;
    int64_t remaining = length.QuadPart > file->position ? length.QuadPart - file->position : 0;
    if (int64_t(ask) > remaining) ask = DWORD(remaining);
    if (ask == 0) return 0;
    DWORD got = 0;
    if (!ReadFile(file->handle, buffer, ask, &got, nullptr)) {
        if (GetLastError() == ERROR_HANDLE_EOF) return 0;
        return -1;
    }
    file->position += got;
    return got;
}

constexpr DWORD kDiskQuotaExceeded = 1295;  // ERROR_DISK_QUOTA_EXCEEDED, missing from mingw's headers

// Gives the file room for [offset, offset + size) before it is written, by
// raising its allocation size: NTFS reserves the clusters without moving the
// end of the file, so a write that would run out of disk fails before any byte
// of it lands. When the file system (or Wine) cannot set the allocation for
// another reason, the write itself tells.
static bool reserve(OsFile* file, int64_t offset, int64_t size) {
    int64_t end = offset + size;
    if (size <= 0 || end <= file->reservedEnd || !file->canReserve) return true;
    FILE_ALLOCATION_INFO allocation;
    allocation.AllocationSize.QuadPart = end;
    if (!SetFileInformationByHandle(file->handle, FileAllocationInfo, &allocation, sizeof allocation)) {
        DWORD error = GetLastError();
        if (error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL || error == kDiskQuotaExceeded)
            return false;
        file->canReserve = false;  // Wine answers ERROR_CALL_NOT_IMPLEMENTED: do not ask again
        return true;
    }
    file->reservedEnd = end;
    return true;
}

int64_t osWrite(OsFile* file, const void* buffer, uint32_t size) {
    if (!reserve(file, file->position, size)) return -1;
    const char* bytes = static_cast<const char*>(buffer);
    int64_t done = 0;
    while (done < int64_t(size)) {
        DWORD wrote = 0;
        if (!WriteFile(file->handle, bytes + done, DWORD(int64_t(size) - done), &wrote, nullptr) ||
            wrote == 0)
            break;
        done += wrote;
    }
    if (done == 0 && size != 0) return -1;
    file->position += done;
    if (file->position > file->reservedEnd) file->reservedEnd = file->position;
    return done;
}

int64_t osSeek(OsFile* file, int64_t offset, int origin) {
    DWORD method = origin == 0   ? FILE_BEGIN
                   : origin == 1 ? FILE_CURRENT
                   : origin == 2 ? FILE_END
                                 : 0xFFFFFFFFu;
    if (method == 0xFFFFFFFFu) return -1;
    LARGE_INTEGER distance;
    distance.QuadPart = offset;
    LARGE_INTEGER at;
    // A position before the start of the file is refused (ERROR_NEGATIVE_SEEK).
    if (!SetFilePointerEx(file->handle, distance, &at, method)) return -1;
    file->position = at.QuadPart;
    return at.QuadPart;
}
