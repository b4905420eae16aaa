/*
 * Writes messages, a progress line and a batch summary to standard error, with one mutex keeping
 * the output of several threads apart. A batch runs from startProgress through one stepProgress
 * per item to endProgress; watchRows and rows draw on the same line for a single large page.
 * shown_ records whether that line is on the terminal, so that a message can erase it first.
 */
#include "Reporter.h"

#include <cstdio>

#include "DisplayName.h"
#include "FilterLibrary.h"
#include "Inputs.h"
#include "TempFile.h"

namespace pcxtool {

using pcxhost::asGiven;

namespace {

// A message as it is shown. Its file names come quoted by displayName where
// the message is made; any control character left (in a library's words,
// say) is escaped here, so that none reaches the terminal.
std::string shown(const std::string& message) {
    return pcxhost::displayName(asGiven(message), pcxhost::NameQuotes::Never);
}

}  // namespace

void Reporter::error(const std::string& message) {
    std::lock_guard<std::mutex> guard(lock_);
    clearProgress();
    std::fprintf(stderr, "pcxtool: %s\n", shown(message).c_str());
    std::fflush(stderr);
    failed_ = true;
}

void Reporter::note(const std::string& message) {
    std::lock_guard<std::mutex> guard(lock_);
    clearProgress();
    std::fprintf(stderr, "pcxtool: %s\n", shown(message).c_str());
}

void Reporter::startProgress(size_t total) {
    std::lock_guard<std::mutex> guard(lock_);
    progressTotal_ = total;
    progressDone_ = 0;
    progressFailed_ = 0;
    // Without a terminal no line is drawn, but the counters still run, since endProgress needs
    // them for its summary.
    progress_ = total > 1 && pcxhost::platform::stderrIsTerminal();
}

void Reporter::stepProgress(const std::string& item, bool succeeded) {
    std::lock_guard<std::mutex> guard(lock_);
    ++progressDone_;
    if (!succeeded) ++progressFailed_;
    if (!progress_) return;
    showLine();
    // The carriage return goes back to the start of the line and the escape sequence erases what a
    // longer earlier text left behind.
    std::fprintf(stderr, "\rpcxtool: %zu of %zu done (%s)\x1b[K", progressDone_, progressTotal_,
                 pcxhost::displayName(asGiven(item)).c_str());
    std::fflush(stderr);
}

void Reporter::endProgress() {
    std::lock_guard<std::mutex> guard(lock_);
    clearProgress();
    progress_ = false;
    watching_ = false;
    if (progressTotal_ > 1) {
        // Counts the steps taken, not the announced total: 6 steps of 10 with 1 failure give "5
        // converted, 1 failed".
        const size_t converted = progressDone_ - progressFailed_;
        if (progressFailed_ == 0)
            std::fprintf(stderr, "pcxtool: %zu converted\n", converted);
        else
            std::fprintf(stderr, "pcxtool: %zu converted, %zu failed\n", converted, progressFailed_);
        std::fflush(stderr);
    }
    // With the total back at 0, a second call prints no second summary.
    progressTotal_ = 0;
}

void Reporter::watchRows(const std::string& item) {
    std::lock_guard<std::mutex> guard(lock_);
    watching_ = pcxhost::platform::stderrIsTerminal();
    rowsItem_ = pcxhost::displayName(asGiven(item));
    // No share equals -1, so a new item is drawn from its first row, even at 0%.
    rowsShare_ = -1;
}

void Reporter::rows(int64_t pixelsDone, int64_t pixels) {
    // Tested before the lock is taken, so rows of smaller pages cost no locking; the size test
    // also keeps the divisor below above zero.
    if (!watching_ || pixels < LARGE_PAGE_PIXELS) return;  // watching_ changes only between pages
    const int share = int(pixelsDone * 100 / pixels);
    std::lock_guard<std::mutex> guard(lock_);
    // Redraws only when the whole percentage changes: 5,000,000 of 20,000,000 pixels show 25%, and
    // the line then stays as it is until 26%.
    if (share == rowsShare_) return;
    rowsShare_ = share;
    showLine();
    std::fprintf(stderr, "\rpcxtool: %s %d%%\x1b[K", rowsItem_.c_str(), share);
    std::fflush(stderr);
}

// The caller must hold lock_, here and in clearProgress; neither takes it, as a std::mutex must
// not be locked twice by one thread.
void Reporter::showLine() {
    if (shown_) return;
    shown_ = true;
    pcxhost::clearLineOnInterrupt(true);
}

void Reporter::clearProgress() {
    if (!shown_) return;
    std::fprintf(stderr, "\r\x1b[K");
    std::fflush(stderr);
    shown_ = false;
    pcxhost::clearLineOnInterrupt(false);
}

}  // namespace pcxtool
