// Output that appears under its name only when complete: written to a
// temporary file beside the target, then renamed over it. A target that is a
// symbolic link stands for the file it names: that file is written, and the
// link stays. A file of several hard links, or whose owner cannot be given to
// a new file, is written back into itself once complete instead, so that its
// links and owner stay; a renamed file takes the old one's mode and owner.
#ifndef PCXHOST_TEMP_FILE_H
#define PCXHOST_TEMP_FILE_H

#include <filesystem>
#include <functional>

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

    const std::filesystem::path& path() const { return temp_; }
    const std::filesystem::path& target() const { return target_; }
    // The file written: the target, or the file its symbolic links lead to.
    const std::filesystem::path& written() const { return real_; }
    // Puts the temporary file's content in the target's place.
    void commit();

   private:
    std::filesystem::path target_;
    std::filesystem::path real_;
    std::filesystem::path temp_;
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

// On SIGINT, SIGTERM and SIGHUP (Ctrl-C, Ctrl-Break and closing the console
// on Windows) the temporary files that exist are removed and the process
// exits with 128 + the signal's number: 130, 143, 129.
void removeTempFilesOnInterrupt();

// Runs write on a temporary file beside the target (a copy of the target with
// copyTarget), reports a failure about the temporary file (a HostError, or a
// PictureError as the host's) as one about the target, and puts the file in
// place once write has returned.
void writeThroughTemp(const std::filesystem::path& target, bool copyTarget,
                      const std::function<void(const std::filesystem::path&)>& write);

}  // namespace pcxhost

#endif  // PCXHOST_TEMP_FILE_H
