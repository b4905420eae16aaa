// Output that appears under its name only when complete: written to a
// temporary file beside the target, then renamed over it.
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
    // Renames the temporary file over the target.
    void commit();

   private:
    std::filesystem::path target_;
    std::filesystem::path temp_;
    bool committed_ = false;
};

// Runs write on a temporary file beside the target (a copy of the target with
// copyTarget), reports a failure about the temporary file (a HostError, or a
// PictureError as the host's) as one about the target, and puts the file in
// place once write has returned.
void writeThroughTemp(const std::filesystem::path& target, bool copyTarget,
                      const std::function<void(const std::filesystem::path&)>& write);

}  // namespace pcxhost

#endif  // PCXHOST_TEMP_FILE_H
