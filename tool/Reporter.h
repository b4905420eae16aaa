// Messages on standard error, and the progress line of long runs; safe to use
// from every worker thread.
#ifndef PCXTOOL_REPORTER_H
#define PCXTOOL_REPORTER_H

#include <cstddef>
#include <mutex>
#include <string>

namespace pcxtool {

class Reporter {
   public:
    // An error: the run ends with exit status 1.
    void error(const std::string& message);
    void note(const std::string& message);
    // A progress line, rewritten in place; only on a terminal.
    void startProgress(size_t total);
    void stepProgress(const std::string& item);
    void endProgress();
    bool failed() const { return failed_; }

   private:
    void clearProgress();

    std::mutex lock_;
    bool failed_ = false;
    bool progress_ = false;
    bool shown_ = false;
    size_t progressTotal_ = 0, progressDone_ = 0;
};

}  // namespace pcxtool

#endif  // PCXTOOL_REPORTER_H
