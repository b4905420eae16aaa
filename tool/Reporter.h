// Messages on standard error, the progress line of long runs and the summary
// line of a batch; safe to use from every worker thread.
#ifndef PCXTOOL_REPORTER_H
#define PCXTOOL_REPORTER_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

namespace pcxtool {

class Reporter {
   public:
    // An error: the run ends with exit status 1. File names in a message
    // come as displayName shows them; items are file names, quoted here. A
    // copy of an input (standard input, a pipe) is named as the input was
    // (see asGiven).
    void error(const std::string& message);
    void note(const std::string& message);

    // A batch of `total` items (files or pages). On a terminal a progress
    // line counts them, rewritten in place; at the end one line sums them up
    // ("40 converted, 2 failed"), unless there was a single item, whose
    // success goes unsaid and whose failure has its own message.
    void startProgress(size_t total);
    void stepProgress(const std::string& item, bool succeeded = true);
    void endProgress();

    // The rows of one large page, as a share done on the progress line (only
    // on a terminal, and for pages of LARGE_PAGE_PIXELS or more): rows() is
    // called for each row loaded or saved while watchRows is on.
    static constexpr int64_t LARGE_PAGE_PIXELS = int64_t(1) << 24;
    void watchRows(const std::string& item);
    void rows(int64_t pixelsDone, int64_t pixels);

    bool failed() const { return failed_; }

   private:
    // The progress line is on the terminal, to be cleared before anything
    // else is written, and by an interrupt.
    void showLine();
    void clearProgress();

    std::mutex lock_;
    bool failed_ = false;
    bool progress_ = false;
    bool shown_ = false;
    size_t progressTotal_ = 0, progressDone_ = 0, progressFailed_ = 0;
    std::atomic<bool> watching_{false};
    std::string rowsItem_;
    int rowsShare_ = -1;
};

}  // namespace pcxtool

#endif  // PCXTOOL_REPORTER_H
