#include "TempFile.h"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
#endif

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <system_error>

#include "HostError.h"
#include "ResultCodes.h"

namespace pcxhost {
namespace {

std::string randomSuffix() {
    static std::atomic<uint64_t> counter{0};
    std::random_device device;
    uint64_t value = (uint64_t(device()) << 32) ^ uint64_t(device()) ^
                     uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                     (counter++ << 48);
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
    return text;
}

}  // namespace

TempFile::TempFile(std::filesystem::path target, bool copyTarget) : target_(std::move(target)) {
    std::filesystem::path folder = target_.parent_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        // Built on the native name, so that a name outside ASCII survives on Windows too.
        std::filesystem::path candidate = folder / ".";
        candidate += target_.filename().native();
        candidate += ".tmp-" + randomSuffix();
#ifdef _WIN32
        // Created here and now, never an existing file (msvcrt's fopen knows no "x").
        int fd = _wopen(candidate.c_str(), _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY, _S_IREAD | _S_IWRITE);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            throw HostError(HOST_FILE_FAILED, target_, 0,
                            std::string("cannot create a file beside it: ") + std::strerror(errno) + ".");
        }
        _close(fd);
#else
        // "x": created here and now, never an existing file.
        std::FILE* f = std::fopen(candidate.string().c_str(), "wbx");
        if (f == nullptr) {
            if (errno == EEXIST) continue;
            throw HostError(HOST_FILE_FAILED, target_, 0,
                            std::string("cannot create a file beside it: ") + std::strerror(errno) + ".");
        }
        std::fclose(f);
#endif
        temp_ = candidate;
        break;
    }
    if (temp_.empty())
        throw HostError(HOST_FILE_FAILED, target_, 0, "cannot find a free temporary name beside it.");
    std::error_code error;
    if (copyTarget) {
#ifdef _WIN32
        // libstdc++'s copy_file on Windows takes any two files for the same one
        // (their inode numbers are 0) and refuses to overwrite: copy with Win32.
        if (!CopyFileW(target_.c_str(), temp_.c_str(), FALSE))
            error = std::error_code(int(GetLastError()), std::system_category());
#else
        std::filesystem::copy_file(target_, temp_, std::filesystem::copy_options::overwrite_existing, error);
#endif
        if (error) {
            std::filesystem::remove(temp_, error);
            throw HostError(HOST_FILE_FAILED, target_, 0,
                            "cannot copy it for editing: " + error.message() + ".");
        }
    } else {
        // The filter creates the file itself; an existing file would be taken for a DCX file to add to.
        std::filesystem::remove(temp_, error);
    }
}

TempFile::~TempFile() {
    if (committed_) return;
    std::error_code error;
    std::filesystem::remove(temp_, error);
}

void TempFile::commit() {
    std::error_code error;
    std::filesystem::rename(temp_, target_, error);
    if (error)
        throw HostError(HOST_FILE_FAILED, target_, 0,
                        "cannot put the new file in place: " + error.message() + ".");
    committed_ = true;
}

void writeThroughTemp(const std::filesystem::path& target, bool copyTarget,
                      const std::function<void(const std::filesystem::path&)>& write) {
    TempFile temp(target, copyTarget);
    try {
        try {
            write(temp.path());
        } catch (const PictureError& error) {
            throw HostError(error);
        }
    } catch (const HostError& error) {
        if (error.file() == temp.path()) throw error.withFile(temp.target());
        throw;
    }
    temp.commit();
}

}  // namespace pcxhost
