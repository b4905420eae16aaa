// Why a file operation failed, in the operating system's words, for the
// host's messages: "No such file or directory", "Permission denied", "No
// space left on device", and for a folder "it is a folder, not a file".
#ifndef PCXHOST_FILE_REASON_H
#define PCXHOST_FILE_REASON_H

#include <filesystem>
#include <string>

#include "FileOpen.h"
#include "pcxflt.h"

namespace pcxhost {

// Forgets what is known of the calling thread's last failed file operation;
// called before an operation whose failure is to be explained.
void clearFileReason();

// The reason for a failure reported with the code (RESULT_OPEN_FAILED,
// RESULT_CREATE_FAILED, RESULT_READ_FAILED, RESULT_WRITE_FAILED,
// RESULT_SEEK_FAILED) on the file; empty when none is known.
std::string fileReason(ResultCode code, const std::filesystem::path& file);

// systemReason(code), the text of an operating system error code, is the
// file-open helper's (FileOpen.h).
// The text of a code the kernel reports: errno on POSIX systems, a Windows
// error code on Windows (in POSIX's words where Windows has them).
std::string kernelCodeReason(int32_t code, const std::filesystem::path& file);

}  // namespace pcxhost

#endif  // PCXHOST_FILE_REASON_H
