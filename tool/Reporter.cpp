/*
 * Prints messages on standard error and keeps one progress line redrawn in place. A message first
 * wipes that line, and the next step draws it again.
 */
#include "Reporter.h"

#include <cstdio>

#include "FilterLibrary.h"

namespace pcxtool {

void Reporter::error(const std::string& message) {
    std::lock_guard<std::mutex> guard(lock_);
    clearProgress();
    std::fprintf(stderr, "pcxtool: %s\n", message.c_str());
    std::fflush(stderr);
    failed_ = true;
}

void Reporter::note(const std::string& message) {
    std::lock_guard<std::mutex> guard(lock_);
    clearProgress();
    std::fprintf(stderr, "pcxtool: %s\n", message.c_str());
}

// Takes no lock, so call it before other threads start to report.
void Reporter::startProgress(size_t total) {
    progressTotal_ = total;
    progressDone_ = 0;
    progress_ = total > 1 && pcxhost::platform::stderrIsTerminal();
}

void Reporter::stepProgress(const std::string& item) {
    std::lock_guard<std::mutex> guard(lock_);
    ++progressDone_;
    if (!progress_) return;
    std::fprintf(stderr, "\rpcxtool: %zu of %zu done (%s)\x1b[K", progressDone_, progressTotal_,
                 item.c_str());
    std::fflush(stderr);
    shown_ = true;
}

void Reporter::endProgress() {
    std::lock_guard<std::mutex> guard(lock_);
    clearProgress();
    progress_ = false;
}

// The caller must already hold lock_, which cannot be locked twice by one thread.
void Reporter::clearProgress() {
    if (!shown_) return;
    std::fprintf(stderr, "\r\x1b[K");
    shown_ = false;
}

}  // namespace pcxtool
