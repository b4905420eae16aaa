// Output that appears under its name only when complete: written to a
// temporary file beside the target, then renamed over it. A target that is a
// symbolic link stands for the file it names: that file is written, and the
// link stays. A file of several hard links, or whose owner cannot be given to
// a new file, is written back into itself once complete instead, so that its
// links and owner stay; a renamed file takes the old one's mode and owner.
//
// The temporary file is created once, exclusively (never through a link), with
// mode 0600 until it takes the old file's mode, and held open until it is put
// in place; its name in the folder is never given up and opened again. Code
// that opens files by name (the filter through the kernel, the picture
// writers) is handed path(): on Linux the name of the open descriptor in
// /proc/self/fd, which leads to this file whatever another user of a shared
// folder puts under the temporary name.
#ifndef PCXHOST_TEMP_FILE_H
#define PCXHOST_TEMP_FILE_H

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace pcxhost {

class TempFile {
   public:
    // Reserves a fresh name in the target's folder. With copyTarget the
    // temporary file starts as a copy of the target (for edits in place);
    // otherwise it does not exist until written.
    explicit TempFile(std::filesystem::path target, bool copyTarget = false);
    ~TempFile();  // removes the temporary file unless committed
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    // The name through which to write the file: the open file itself where
    // the system names descriptors (/proc/self/fd/N), else the temporary name.
    const std::filesystem::path& path() const { return handle_; }
    // The temporary file's name beside the target.
    const std::filesystem::path& name() const { return temp_; }
    const std::filesystem::path& target() const { return target_; }
    // The file written: the target, or the file its symbolic links lead to.
    const std::filesystem::path& written() const { return real_; }
    // Puts the temporary file's content in the target's place.
    void commit();
    // Puts the file under the target's name only when no file is there yet
    // (atomically): false, and nothing changed, when one is.
    bool commitIfAbsent();

   private:
    std::filesystem::path target_;
    std::filesystem::path real_;
    std::filesystem::path temp_;
    std::filesystem::path handle_;
#ifndef _WIN32
    int fd_ = -1;
#endif
    bool committed_ = false;
    int slot_ = -1;  // where an interrupt finds the file
};

// A temporary file of another kind (a copy of standard input, say) that an
// interrupt removes too, as long as this lives; removing it in the orderly
// way stays with its owner.
class RemovedOnInterrupt {
   public:
    explicit RemovedOnInterrupt(const std::filesystem::path& file);
    ~RemovedOnInterrupt();
    RemovedOnInterrupt(const RemovedOnInterrupt&) = delete;
    RemovedOnInterrupt& operator=(const RemovedOnInterrupt&) = delete;

   private:
    int slot_ = -1;
};

// A finished file is flushed to the disk before it takes the target's name,
// and its folder after, so that after a power cut the target is the old
// file or the new one, whole. While a FolderFlushes lives, each folder is
// flushed once, when the last one ends, instead of after every rename: for
// a program that puts many files in place in one run (pcxtool holds one for
// the length of a command), whose every folder flush would otherwise cost a
// journal commit of its own.
class FolderFlushes {
   public:
    FolderFlushes();
    ~FolderFlushes();
    FolderFlushes(const FolderFlushes&) = delete;
    FolderFlushes& operator=(const FolderFlushes&) = delete;
};

// On SIGINT, SIGTERM and SIGHUP (Ctrl-C, Ctrl-Break and closing the console
// on Windows) the temporary files that exist are removed and the process
// exits with 128 + the signal's number: 130, 143, 129. On SIGPIPE (the
// reader of a pipe we write closed it) they are removed too, and the process
// ends by SIGPIPE, saying nothing. A signal ignored from the start stays
// ignored.
void removeTempFilesOnInterrupt();

// Whether a line on standard error is being rewritten in place (a progress
// line on a terminal): an interrupt then clears it before the process ends.
void clearLineOnInterrupt(bool shown);

// A write past the file size limit (RLIMIT_FSIZE, `ulimit -f`) fails with
// EFBIG like any refused write, and is reported as such, instead of killing
// the process with SIGXFSZ before it can remove its temporary files. For a
// program's start (pcxtool calls it); a signal disposition is the process's.
void failWritesPastTheFileSizeLimit();

// Creates a file of our own in the system's temporary folder, exclusively,
// never through a link, and readable by us alone (0600), named
// PREFIX-RANDOM EXTENSION, and opens it for reading and writing: a copy of
// standard input, say. The name is known to an interrupt (held in
// *removedOnInterrupt) before the file exists. Throws HostError.
std::FILE* createPrivateTemporary(const std::string& prefix, const std::string& extension,
                                  std::filesystem::path* name,
                                  std::unique_ptr<RemovedOnInterrupt>* removedOnInterrupt);

// Runs write on a temporary file beside the target (a copy of the target with
// copyTarget), reports a failure about the temporary file (a HostError, or a
// PictureError as the host's) as one about the target, and puts the file in
// place once write has returned.
void writeThroughTemp(const std::filesystem::path& target, bool copyTarget,
                      const std::function<void(const std::filesystem::path&)>& write);
// The same for a file that is to be created: false, with the temporary file
// gone and nothing changed, when a file took the target's name meanwhile.
bool writeThroughTempIfAbsent(const std::filesystem::path& target,
                              const std::function<void(const std::filesystem::path&)>& write);

// Removes from the folder the temporary files of writers killed in the
// middle of a write (".NAME.tmp-" and 16 hexadecimal digits, as TempFile
// names them); returns how many. For a run that resumes one that was killed.
size_t removeLeftTemporaries(const std::filesystem::path& folder);

}  // namespace pcxhost

#endif  // PCXHOST_TEMP_FILE_H
