// What pcxtool takes for archive batches: the names of the inputs from a
// list (--files-from, one a line or NUL-separated with -0), the manifest of
// every page written or failed (--manifest, JSON lines appended as each file
// is complete) and a run that resumes from it (--resume).
#ifndef PCXTOOL_BATCH_H
#define PCXTOOL_BATCH_H

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Arguments.h"
#include "Inputs.h"
#include "Plan.h"
#include "ResultCodes.h"

namespace pcxtool {

// The names of --files-from FILE ("-": standard input), one a line (a last
// line without its newline counts; empty lines are skipped), or separated by
// NUL bytes with -0 (--null); a line's CR before its newline is dropped. Nothing without --files-from; a
// UsageError for -0 without it and for a list that cannot be read.
std::vector<std::string> listedInputs(const Arguments& args);

// The manifest, opened for appending (created when missing, never cut):
// one record a page, a line each, flushed as each file is complete.
class Manifest {
   public:
    // A UsageError when the file cannot be opened.
    explicit Manifest(const std::string& name);
    ~Manifest();
    Manifest(const Manifest&) = delete;
    Manifest& operator=(const Manifest&) = delete;

    void written(const pcxhost::WrittenFile& file);
    void failed(ResultCode code, const std::string& message, const pcxhost::FailedAt& at);

   private:
    void put(const std::string& lines);
    std::string name_;
    std::FILE* file_ = nullptr;
    std::mutex lock_;
};

// The pages a manifest records as done: a record without an error whose
// output is there with its size and SHA-256. A line a kill cut short (or
// any line that is not a record) is passed over; of two records of a page
// the later counts.
class DoneBefore {
   public:
    explicit DoneBefore(const std::string& manifest);
    bool operator()(const pcxhost::InputPage& page);

   private:
    struct Output {
        std::string name;
        uint64_t bytes = 0;
        std::string sha256;
    };
    std::map<std::string, Output> done_;          // by source and page
    std::map<std::string, bool> outputsChecked_;  // by output name
    std::mutex lock_;
};

}  // namespace pcxtool

#endif  // PCXTOOL_BATCH_H
