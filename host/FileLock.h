// An exclusive lock on a file for the length of an edit, held against other
// processes and other threads alike, so that two edits of one DCX file never
// interleave.
#ifndef PCXHOST_FILE_LOCK_H
#define PCXHOST_FILE_LOCK_H

#include <filesystem>

namespace pcxhost {

class FileLock {
   public:
    // Locks the file the name names, waiting for an edit in progress to end
    // (or, with wait false, failing at once with HOST_FILE_LOCKED). An edit
    // through a copy puts a new file under the name: when that happens while
    // we wait, the new file is locked instead. A missing file fails with
    // RESULT_OPEN_FAILED and the reason.
    FileLock(const std::filesystem::path& file, bool wait);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

   private:
#ifdef _WIN32
    void* handle_ = nullptr;
#else
    int fd_ = -1;
#endif
};

}  // namespace pcxhost

#endif  // PCXHOST_FILE_LOCK_H
