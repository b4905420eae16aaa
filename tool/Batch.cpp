// --files-from, --manifest and --resume.
#include "Batch.h"

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "DisplayName.h"
#include "FileOpen.h"
#include "ResultCodes.h"
#include "Sha256.h"
#include "Text.h"
#include "Utf8Path.h"

namespace pcxtool {

using namespace pcxhost;
namespace fs = std::filesystem;

std::vector<std::string> listedInputs(const Arguments& args) {
    const std::optional<std::string> list = args.value("files-from");
    const bool nul = args.has("null");
    if (!list) {
        if (nul) throw UsageError("-0 (--null) is for the list of --files-from");
        return {};
    }
    const bool standardInput = *list == "-";
    std::FILE* in = standardInput ? stdin : openFile(pathFromUtf8(*list), "rb");
    if (in == nullptr)
        throw UsageError("cannot read the list of inputs " + displayName(*list, NameQuotes::Always) + ": " +
                         systemReason(errno));
    // Standard input is already open, so its mode has to be set before the first read; the named
    // file gets "rb" when it is opened.
    if (standardInput) setBinaryMode(stdin);
    const char end = nul ? '\0' : '\n';
    std::vector<std::string> names;
    std::string name;
    char block[1 << 16];
    size_t got = 0;
    // name outlives each block, so a name that straddles two reads is still put together whole.
    while ((got = std::fread(block, 1, sizeof block, in)) > 0) {
        for (size_t i = 0; i < got; ++i) {
            if (block[i] != end) {
                name += block[i];
                continue;
            }
            // A line's CR before its newline (a list written on Windows) is no part of the name.
            if (!nul && !name.empty() && name.back() == '\r') name.pop_back();
            if (!name.empty()) names.push_back(std::move(name));
            // A moved-from string has no specified content; clearing it gives the next name an
            // empty start.
            name.clear();
        }
    }
    const bool failed = std::ferror(in) != 0;
    // Kept before fclose, which may change errno.
    const int reason = errno;
    if (!standardInput) std::fclose(in);
    if (failed)
        throw UsageError("cannot read the list of inputs " + displayName(*list, NameQuotes::Always) + ": " +
                         systemReason(reason));
    // The last name has no separator after it to trigger the push in the loop, so it gets the same
    // treatment here.
    if (!nul && !name.empty() && name.back() == '\r') name.pop_back();
    if (!name.empty()) names.push_back(std::move(name));
    return names;
}

Manifest::Manifest(const std::string& name) : name_(name) {
    // Append mode sends each write to the end whatever the read position is; the "+" allows the
    // look at the last byte below.
    file_ = openFile(pathFromUtf8(name), "ab+");
    if (file_ == nullptr)
        throw UsageError("cannot open the manifest " + displayName(name, NameQuotes::Always) + ": " +
                         systemReason(errno));
    // A last line that a kill cut short stays a line of its own, passed over
    // on resuming, rather than the start of this run's first record.
    const bool cut = std::fseek(file_, -1, SEEK_END) == 0 && std::fgetc(file_) != '\n';
    // C requires a reposition between a read and a write on the same stream. On an empty file the
    // seek to -1 fails, so cut is false and no blank line is written.
    std::fseek(file_, 0, SEEK_END);  // from reading to writing
    if (cut) put("\n");
}

Manifest::~Manifest() {
    if (file_ != nullptr) std::fclose(file_);
}

namespace {

std::string jsonOrNull(const std::string& text) { return text.empty() ? "null" : jsonString(text); }

}  // namespace

// Writes one record for each page, all with the same output, size and digest: a file of three
// pages gives three lines that differ in source, page and damage. This is why DoneBefore can check
// an output once for all its pages.
void Manifest::written(const WrittenFile& file) {
    // The lines of one file go out together.
    std::string lines;
    const std::string output = jsonString(utf8FromPath(file.path));
    for (const WrittenPage& page : file.pages)
        lines += "{\"source\": " + jsonString(page.source) + ", \"page\": " + std::to_string(page.page) +
                 ", \"output\": " + output + ", \"bytes\": " + std::to_string(file.bytes) +
                 ", \"sha256\": " + jsonString(file.sha256) + ", \"damage\": " + jsonOrNull(page.damage) +
                 ", \"error\": null}\n";
    put(lines);
}

// A page of 0 or less is written as null, as is an empty source. DoneBefore passes over such a
// record, since it names no page; one that does name its page cancels an earlier success of that
// page.
void Manifest::failed(ResultCode code, const std::string& message, const FailedAt& at) {
    put("{\"source\": " + jsonOrNull(at.source) +
        ", \"page\": " + (at.page > 0 ? std::to_string(at.page) : std::string("null")) +
        ", \"output\": null, \"bytes\": null, \"sha256\": null, \"damage\": null, \"error\": " +
        jsonString(asGiven(message)) + ", \"result\": " + jsonString(resultName(code)) + "}\n");
}

// The lock covers both the write and the flush, so records from different threads never mix within
// a line. The flush hands the lines to the system before the call returns, so they outlast a kill
// of the process. A short write or a failed flush throws HostError.
void Manifest::put(const std::string& lines) {
    std::lock_guard<std::mutex> guard(lock_);
    if (std::fwrite(lines.data(), 1, lines.size(), file_) != lines.size() || std::fflush(file_) != 0)
        throw HostError(HOST_FILE_FAILED, pathFromUtf8(name_), 0,
                        "cannot write the manifest: " + systemReason(errno) + ".");
}

namespace {

// The NUL keeps source and page apart: without it, page 12 of "a" and page 2 of "a1" would share
// the key "a12".
std::string pageKey(const std::string& source, int64_t page) { return source + '\0' + std::to_string(page); }

}  // namespace

// Replays the manifest from top to bottom, so done_ ends up with the latest state of each page.
// Nothing is checked on disk here; that waits until a page is asked for.
DoneBefore::DoneBefore(const std::string& manifest) {
    std::FILE* in = openFile(pathFromUtf8(manifest), "rb");
    if (in == nullptr) return;  // nothing done yet
    std::string line;
    char block[1 << 16];
    size_t got = 0;
    auto take = [&] {
        // With exceptions turned off, a malformed line parses to a discarded value, which is no
        // object, and so it is passed over without changing done_.
        const nlohmann::json record = nlohmann::json::parse(line, nullptr, false);
        if (!record.is_object() || !record.contains("source") || !record["source"].is_string() ||
            !record.contains("page") || !record["page"].is_number_integer())
            return;
        const std::string key = pageKey(record["source"].get<std::string>(), record["page"].get<int64_t>());
        const auto output = record.find("output");
        const auto bytes = record.find("bytes");
        const auto sha256 = record.find("sha256");
        const auto error = record.find("error");
        // From here on the record names a page, so anything short of a full success must also undo
        // an earlier one. Written, then failed, then written again leaves the page done with the
        // last output.
        if ((error != record.end() && !error->is_null()) || output == record.end() || !output->is_string() ||
            bytes == record.end() || !bytes->is_number_unsigned() || sha256 == record.end() ||
            !sha256->is_string()) {
            done_.erase(key);  // failed, or not a record of a page written: tried again
            return;
        }
        done_[key] = Output{output->get<std::string>(), bytes->get<uint64_t>(), sha256->get<std::string>()};
    };
    while ((got = std::fread(block, 1, sizeof block, in)) > 0) {
        for (size_t i = 0; i < got; ++i) {
            if (block[i] != '\n') {
                line += block[i];
                continue;
            }
            take();
            line.clear();
        }
    }
    // A last line without its newline was cut short by a kill: passed over.
    std::fclose(in);
}

// True only when the page is recorded and its output still matches on disk. The lock is held while
// the file is digested, so a second thread asking about the same output waits and then finds the
// answer in outputsChecked_ instead of reading the file again.
bool DoneBefore::operator()(const InputPage& page) {
    std::lock_guard<std::mutex> guard(lock_);
    const auto found = done_.find(pageKey(page.source, page.page));
    if (found == done_.end()) return false;
    const Output& output = found->second;
    const auto checked = outputsChecked_.find(output.name);
    if (checked != outputsChecked_.end()) return checked->second;
    // Read once for all the pages of a file of many.
    bool sound = false;
    try {
        const fs::path file = pathFromUtf8(output.name);
        std::error_code error;
        // The size is compared first because it is cheap: a missing or truncated output is ruled
        // out without reading its content.
        if (fs::is_regular_file(file, error) && fs::file_size(file, error) == output.bytes) {
            const FileDigest digest = digestFile(file);
            sound = digest.bytes == output.bytes && digest.sha256 == output.sha256;
        }
    } catch (const HostError&) {
        // An output that cannot be read counts as not done, rather than ending the run.
        sound = false;
    }
    // A negative answer is kept as well, so an output written again later in this run does not
    // change what its other pages are told.
    outputsChecked_[output.name] = sound;
    return sound;
}

}  // namespace pcxtool
