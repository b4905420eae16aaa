// pcxtool on an archive batch, as real processes: a list of DCX files
// (sound, cut short, with a page pointing at rubbish, not pictures at all)
// given through --files-from as a file, through a pipe and NUL-separated;
// the manifest's records checked against the files written (their size, and
// their SHA-256 as sha256sum computes it); a run killed by SIGKILL part way
// and resumed from its manifest, after which every page is recorded once.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>
#endif

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "TestHost.h"
#include "ToolRunner.h"

namespace {

#ifndef _WIN32

namespace fs = std::filesystem;
using toolrunner::pcxtool;
using toolrunner::RunResult;

// What a page of the list is to become.
enum class Expect { Written, Damaged, Failed };

struct Archive {
    std::vector<std::string> names;                       // the list, in order
    std::map<std::pair<std::string, int>, Expect> pages;  // every page of the readable files
    std::set<std::string> unreadable;                     // inputs that fail as a whole
};

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The complete lines of a manifest, each parsed (a line that is no record,
// such as one cut short, is left out).
std::vector<nlohmann::json> records(const std::string& manifest) {
    std::vector<nlohmann::json> out;
    std::istringstream lines(slurp(manifest));
    for (std::string line; std::getline(lines, line);) {
        nlohmann::json record = nlohmann::json::parse(line, nullptr, false);
        if (record.is_object()) out.push_back(std::move(record));
    }
    return out;
}

// sha256sum's digests of the files, by name.
std::map<std::string, std::string> sha256sums(const std::vector<std::string>& files) {
    std::map<std::string, std::string> digests;
    if (files.empty()) return digests;
    const RunResult r = toolrunner::runProgram("sha256sum", files);
    EXPECT_EQ(r.exitCode, 0) << describe(r);
    std::istringstream lines(r.out);
    for (std::string digest, name; lines >> digest >> name;) digests[name] = digest;
    return digests;
}

class ManifestTest : public ::testing::Test {
   protected:
    // Files of four pages each: most sound, every seventh with its last page
    // cut short (loaded damaged), every eleventh with page 2 pointing at
    // rubbish (that page fails), and three that are no pictures at all.
    Archive makeArchive(int files, int width, int height) {
        Archive archive;
        const std::string chart = dir.path("chart.dcx");
        RunResult r =
            pcxtool({"chart", chart, "--width", std::to_string(width), "--height", std::to_string(height)});
        EXPECT_EQ(r.exitCode, 0) << describe(r);
        const testhost::Bytes sound = testhost::readFile(chart);
        fs::create_directories(dir.path("in"));
        for (int i = 0; i < files; ++i) {
            const std::string name = dir.path("in/f" + std::to_string(i) + ".dcx");
            testhost::Bytes bytes = sound;
            Expect last = Expect::Written, second = Expect::Written;
            if (i % 7 == 3) {
                const uint32_t lastPage = uint32_t(bytes[16]) | uint32_t(bytes[17]) << 8 |
                                          uint32_t(bytes[18]) << 16 | uint32_t(bytes[19]) << 24;
                bytes.resize(lastPage + 128 + (bytes.size() - lastPage - 128) / 2);
                last = Expect::Damaged;
            } else if (i % 11 == 5) {
                testhost::putWord(bytes, 8, uint32_t(bytes.size()));
                bytes.insert(bytes.end(), 200, 'z');
                second = Expect::Failed;
            }
            testhost::writeFile(name, bytes);
            archive.names.push_back(name);
            for (int page = 1; page <= 4; ++page)
                archive.pages[{name, page}] = page == 4 ? last : page == 2 ? second : Expect::Written;
        }
        for (int i = 0; i < 3; ++i) {
            const std::string name = dir.path("in/junk" + std::to_string(i) + ".dcx");
            testhost::writeFile(name, testhost::Bytes(100 + i, uint8_t('j')));
            archive.names.insert(
                archive.names.begin() + std::min<ptrdiff_t>(10 * i + 1, archive.names.size()), name);
            archive.unreadable.insert(name);
        }
        return archive;
    }

    // The names, each ended by `end` (the last only when lastEnded).
    std::string writeList(const Archive& archive, const std::string& end, bool lastEnded) {
        std::string text;
        for (size_t i = 0; i < archive.names.size(); ++i) {
            text += archive.names[i];
            if (i + 1 < archive.names.size() || lastEnded) text += end;
            if (i % 9 == 0) text += end;  // empty entries are skipped
        }
        const std::string list = dir.path(end == "\n"     ? "list.txt"
                                          : end == "\r\n" ? "list-crlf.txt"
                                                          : "list0.txt");
        testhost::writeFile(list, testhost::Bytes(text.begin(), text.end()));
        return list;
    }

    // Every page of the archive is in the manifest as expected, and written
    // (with no error) exactly once; each output is the file recorded.
    void checkManifest(const Archive& archive, const std::string& manifest) {
        std::map<std::pair<std::string, int>, int> writtenTimes;
        std::map<std::string, int> unreadableFailures;
        std::set<std::pair<std::string, int>> failedPages;
        std::vector<std::string> outputs;
        std::map<std::string, uint64_t> bytesOf;
        std::map<std::string, std::string> digestOf;
        const std::vector<std::string> keys = {"source", "page",   "output", "bytes",
                                               "sha256", "damage", "error"};
        for (const nlohmann::json& record : records(manifest)) {
            ASSERT_TRUE(record["source"].is_string()) << record.dump();
            const std::string source = record["source"];
            if (record["error"].is_null()) {
                const std::pair<std::string, int> page{source, record["page"].get<int>()};
                ++writtenTimes[page];
                const std::string output = record["output"];
                if (bytesOf.count(output) == 0) outputs.push_back(output);
                bytesOf[output] = record["bytes"].get<uint64_t>();
                digestOf[output] = record["sha256"];
                const auto expected = archive.pages.find(page);
                ASSERT_NE(expected, archive.pages.end()) << record.dump();
                if (expected->second == Expect::Damaged) {
                    ASSERT_TRUE(record["damage"].is_string()) << record.dump();
                    EXPECT_NE(record["damage"].get<std::string>().find("the data ends at about row"),
                              std::string::npos)
                        << record.dump();
                } else {
                    EXPECT_TRUE(record["damage"].is_null()) << record.dump();
                }
            } else {
                EXPECT_TRUE(record["output"].is_null() && record["bytes"].is_null() &&
                            record["sha256"].is_null())
                    << record.dump();
                ASSERT_TRUE(record["result"].is_string()) << record.dump();
                if (record["page"].is_null()) {
                    EXPECT_EQ(archive.unreadable.count(source), 1u) << record.dump();
                    EXPECT_EQ(record["result"], "HOST_BAD_PICTURE") << record.dump();
                    ++unreadableFailures[source];
                } else {
                    failedPages.insert({source, record["page"].get<int>()});
                    EXPECT_EQ(record["result"], "RESULT_BAD_FORMAT") << record.dump();
                }
            }
        }
        for (const auto& [page, expect] : archive.pages) {
            if (expect == Expect::Failed) {
                EXPECT_EQ(writtenTimes.count(page), 0u) << page.first << " page " << page.second;
                EXPECT_EQ(failedPages.count(page), 1u) << page.first << " page " << page.second;
            } else {
                EXPECT_EQ(writtenTimes[page], 1) << page.first << " page " << page.second;
            }
        }
        for (const std::string& name : archive.unreadable) EXPECT_GE(unreadableFailures[name], 1) << name;
        const std::map<std::string, std::string> sums = sha256sums(outputs);
        for (const std::string& output : outputs) {
            EXPECT_EQ(fs::file_size(output), bytesOf[output]) << output;
            EXPECT_EQ(sums.at(output), digestOf[output]) << output;
        }
        // The keys in the order of the record's definition.
        std::istringstream lines(slurp(manifest));
        for (std::string line; std::getline(lines, line);) {
            if (!nlohmann::json::parse(line, nullptr, false).is_object()) continue;
            size_t at = 0;
            for (const std::string& key : keys) {
                const size_t found = line.find("\"" + key + "\": ", at);
                ASSERT_NE(found, std::string::npos) << key << " in " << line;
                at = found;
            }
        }
    }

    // No temporary file is left beside the outputs.
    void checkNoTemporaries(const std::string& folder) {
        for (const fs::directory_entry& entry : fs::directory_iterator(folder))
            EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
    }

    testhost::TempDir dir;
};

// Runs pcxtool with its standard input fed from a real pipe.
RunResult pcxtoolFedBy(const std::string& input, const std::vector<std::string>& args) {
    int feed[2];
    if (::pipe(feed) != 0) return {};
    // Only the shell and pcxtool hold the reading end: the writing end is
    // ours alone, so that its close is the end of the list they read.
    ::fcntl(feed[1], F_SETFD, FD_CLOEXEC);
    std::string command = "'" + toolrunner::pcxtoolPath() + "'";
    for (const std::string& arg : args) command += " '" + arg + "'";
    command += " <&" + std::to_string(feed[0]);
    // The shell reads the pipe's end we do not write; the writer runs beside it.
    std::thread writer([&] {
        size_t done = 0;
        while (done < input.size()) {
            const ssize_t n = ::write(feed[1], input.data() + done, input.size() - done);
            if (n <= 0) break;
            done += size_t(n);
        }
        ::close(feed[1]);
    });
    const RunResult r = toolrunner::runProgram("sh", {"-c", command});
    writer.join();
    ::close(feed[0]);
    return r;
}

// The ways of giving the list; each run's manifest checked whole.
TEST_F(ManifestTest, ListsThroughAFileAPipeAndNulBytesGiveEveryPageItsRecord) {
    const Archive archive = makeArchive(42, 48, 40);
    struct Way {
        const char* name;
        std::string end;
        bool lastEnded;
        bool throughPipe;
    };
    // Lines as Windows ends them lose their CR too.
    for (const Way& way :
         {Way{"file", "\n", false, false}, Way{"pipe", "\n", true, true}, Way{"crlf", "\r\n", true, false},
          Way{"nul", std::string(1, '\0'), false, false}}) {
        SCOPED_TRACE(way.name);
        const std::string list = writeList(archive, way.end, way.lastEnded);
        const std::string out = dir.path(std::string("out-") + way.name);
        const std::string manifest = dir.path(std::string(way.name) + ".jsonl");
        std::vector<std::string> args = {"convert",    "--files-from", way.throughPipe ? "-" : list,
                                         out + "/",    "--format",     "png",
                                         "--manifest", manifest};
        if (way.end[0] == '\0') args.push_back("-0");
        const RunResult r = way.throughPipe ? pcxtoolFedBy(slurp(list), args) : pcxtool(args);
        EXPECT_EQ(r.exitCode, 1) << describe(r);  // some pages and inputs fail
        EXPECT_NE(r.err.find("converted, "), std::string::npos) << describe(r);
        checkManifest(archive, manifest);
        checkNoTemporaries(out);
    }
}

// Pages of one file into a file of many: all its pages share its record.
TEST_F(ManifestTest, PagesOfAFileOfManyShareItsRecord) {
    const Archive archive = makeArchive(8, 40, 30);
    const std::string manifest = dir.path("merged.jsonl");
    const std::string tiff = dir.path("all.tiff");
    std::vector<std::string> args = {"merge",
                                     tiff,
                                     "--keep-going",
                                     "--manifest",
                                     manifest,
                                     "--files-from",
                                     writeList(archive, "\n", true)};
    const RunResult r = pcxtool(args);
    EXPECT_EQ(r.exitCode, 1) << describe(r);
    checkManifest(archive, manifest);
    std::set<std::string> outputs;
    for (const nlohmann::json& record : records(manifest))
        if (record["error"].is_null()) outputs.insert(record["output"].get<std::string>());
    EXPECT_EQ(outputs, std::set<std::string>{tiff});
}

// Each input into a file of many pages of its own, going past the pages
// that fail: a record a page, all of an input's with its file.
TEST_F(ManifestTest, EachInputIntoAFileOfManyKeepsItsPagesRecords) {
    const Archive archive = makeArchive(12, 40, 30);
    const std::string manifest = dir.path("tiffs.jsonl");
    const std::string out = dir.path("tiffs");
    const RunResult r = pcxtool({"convert", "--files-from", writeList(archive, "\n", true), out + "/",
                                 "--format", "tiff", "--keep-going", "--manifest", manifest});
    EXPECT_EQ(r.exitCode, 1) << describe(r);
    checkManifest(archive, manifest);
    for (const nlohmann::json& record : records(manifest)) {
        if (!record["error"].is_null()) continue;
        const std::string stem = fs::path(record["source"].get<std::string>()).stem().string();
        EXPECT_EQ(record["output"], out + "/" + stem + ".tiff") << record.dump();
    }
    checkNoTemporaries(out);
}

// A run killed by SIGKILL part way, then resumed from its manifest: every
// page is recorded once, the pages done before are skipped and counted.
TEST_F(ManifestTest, AKilledRunResumesAndConvertsEveryPageOnce) {
    const Archive archive = makeArchive(44, 900, 700);
    const std::string list = writeList(archive, "\n", true);
    const std::string out = dir.path("out");
    const std::string manifest = dir.path("run.jsonl");
    const std::vector<std::string> args = {"convert",    "--files-from", list, out + "/",     "--format",
                                           "png",        "--jobs",       "1",  "--png-level", "9",
                                           "--manifest", manifest};
    std::vector<std::string> argv = {toolrunner::pcxtoolPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::vector<char*> pointers;
        for (std::string& arg : argv) pointers.push_back(arg.data());
        pointers.push_back(nullptr);
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execv(pointers[0], pointers.data());
        ::_exit(127);
    }
    // Killed once some files are recorded: a bounded wait, not a timing.
    int status = 0;
    bool ended = false;
    for (int i = 0; i < 20000 && !ended; ++i) {
        if (records(manifest).size() >= 12) break;
        ended = ::waitpid(child, &status, WNOHANG) == child;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_FALSE(ended) << "the run ended before it could be killed";
    ::kill(child, SIGKILL);
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    size_t doneBefore = 0;
    for (const nlohmann::json& record : records(manifest))
        if (record["error"].is_null()) ++doneBefore;
    ASSERT_GT(doneBefore, 0u);
    ASSERT_LT(doneBefore, archive.pages.size());
    // A line as a kill cuts it: passed over, and kept apart from what follows.
    const std::string cutLine = "{\"source\": \"" + archive.names.back() + "\", \"page\": 1, \"output\": \"";
    {
        std::ofstream cut(manifest, std::ios::app | std::ios::binary);
        cut << cutLine;
    }

    std::vector<std::string> resumed = args;
    resumed.push_back("--resume");
    const RunResult r = pcxtool(resumed);
    EXPECT_EQ(r.exitCode, 1) << describe(r);
    EXPECT_NE(r.err.find("skipped " + std::to_string(doneBefore) + " pages done before"), std::string::npos)
        << describe(r);
    checkManifest(archive, manifest);
    checkNoTemporaries(out);
    // The cut line stands alone: the record after it was not run into it.
    std::istringstream lines(slurp(manifest));
    size_t cutLines = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line == cutLine) ++cutLines;
        EXPECT_NE(line.compare(0, cutLine.size() + 1, cutLine + "{"), 0) << line;
    }
    EXPECT_EQ(cutLines, 1u);

    // Once more: nothing is left to write but the pages that fail.
    const RunResult again = pcxtool(resumed);
    const size_t written =
        size_t(std::count_if(archive.pages.begin(), archive.pages.end(),
                             [](const auto& page) { return page.second != Expect::Failed; }));
    EXPECT_NE(again.err.find("skipped " + std::to_string(written) + " pages done before"), std::string::npos)
        << describe(again);
    checkManifest(archive, manifest);
}

// An output changed since its record is written again on resuming.
TEST_F(ManifestTest, ResumingWritesAgainAnOutputThatChanged) {
    const Archive archive = makeArchive(2, 40, 30);
    const std::string manifest = dir.path("run.jsonl");
    const std::string out = dir.path("out");
    const std::vector<std::string> args = {
        "convert", archive.names[0], archive.names[2], out + "/", "--format", "png", "--manifest", manifest};
    RunResult r = pcxtool(args);
    ASSERT_EQ(r.exitCode, 0) << describe(r);
    // Same size, other bytes; and one removed.
    std::string changed = out + "/f0-2.png";
    testhost::Bytes bytes = testhost::readFile(changed);
    bytes[bytes.size() / 2] ^= 0xFF;
    testhost::writeFile(changed, bytes);
    fs::remove(out + "/f1-3.png");
    std::vector<std::string> resumed = args;
    resumed.push_back("--resume");
    r = pcxtool(resumed);
    ASSERT_EQ(r.exitCode, 0) << describe(r);
    EXPECT_NE(r.err.find("skipped 6 pages done before"), std::string::npos) << describe(r);
    std::map<std::string, int> writes;
    for (const nlohmann::json& record : records(manifest)) ++writes[record["output"].get<std::string>()];
    EXPECT_EQ(writes[changed], 2);
    EXPECT_EQ(writes[out + "/f1-3.png"], 2);
    EXPECT_EQ(writes[out + "/f0-1.png"], 1);
}

// One file of many pages from several inputs: skipped whole when all its
// pages are done, written again whole when it changed.
TEST_F(ManifestTest, ResumingSkipsAFileOfManyPagesOnlyWhenItIsWhole) {
    const Archive archive = makeArchive(2, 40, 30);
    const std::string manifest = dir.path("one.jsonl");
    const std::string tiff = dir.path("both.tiff");
    const std::vector<std::string> resumed = {"convert",    archive.names[0], archive.names[2], tiff,
                                              "--manifest", manifest,         "--resume"};
    RunResult r = pcxtool(resumed);  // a manifest not there yet: nothing done
    ASSERT_EQ(r.exitCode, 0) << describe(r);
    EXPECT_EQ(records(manifest).size(), 8u);
    r = pcxtool(resumed);
    ASSERT_EQ(r.exitCode, 0) << describe(r);
    EXPECT_NE(r.err.find("skipped 8 pages done before"), std::string::npos) << describe(r);
    EXPECT_EQ(records(manifest).size(), 8u);
    testhost::Bytes bytes = testhost::readFile(tiff);
    bytes.push_back(0);
    testhost::writeFile(tiff, bytes);
    r = pcxtool(resumed);
    ASSERT_EQ(r.exitCode, 0) << describe(r);
    EXPECT_EQ(r.err.find("skipped"), std::string::npos) << describe(r);
    EXPECT_EQ(records(manifest).size(), 16u);
    EXPECT_EQ(fs::file_size(tiff), records(manifest).back()["bytes"].get<uint64_t>());
}

// The manifest is appended to, never cut.
TEST_F(ManifestTest, AnExistingManifestIsAppendedTo) {
    const Archive archive = makeArchive(1, 40, 30);
    const std::string manifest = dir.path("kept.jsonl");
    const std::string before = "{\"a line\": \"of an earlier run\"}\n";
    testhost::writeFile(manifest, testhost::Bytes(before.begin(), before.end()));
    const RunResult r = pcxtool({"convert", archive.names[0], dir.path("one.tiff"), "--manifest", manifest});
    ASSERT_EQ(r.exitCode, 0) << describe(r);
    const std::string text = slurp(manifest);
    EXPECT_EQ(text.compare(0, before.size(), before), 0) << text;
    EXPECT_EQ(records(manifest).size(), 5u) << text;
}

// The mistakes of the command line, each refused before anything is written.
TEST_F(ManifestTest, MistakesInTheBatchOptionsAreUsageErrors) {
    const Archive archive = makeArchive(1, 40, 30);
    const std::string in = archive.names[0];
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"convert", in, "x.tiff", "--resume"}, "--resume needs --manifest FILE"},
        {{"convert", "--files-from", dir.path("none.txt"), "out/"}, "cannot read the list of inputs"},
        {{"convert", in, "x.tiff", "-0"}, "-0 (--null) is for the list of --files-from"},
        {{"convert", in, "-", "--format", "png", "--manifest", dir.path("m.jsonl")},
         "OUT cannot be standard output"},
        {{"convert", "--files-from", dir.path("empty.txt"), "out/"}, "the list of --files-from names none"},
        {{"convert", in, "x.png", "--page", "last-1-"}, "is not one page such as 3, last or last-1"},
        {{"merge", "x.tiff", "--files-from", dir.path("none.txt")}, "cannot read the list of inputs"},
    };
    testhost::writeFile(dir.path("empty.txt"), testhost::Bytes{'\n', '\n'});
    for (const Case& c : cases) {
        const RunResult r = pcxtool(c.args);
        EXPECT_EQ(r.exitCode, 2) << describe(r);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << describe(r);
        EXPECT_FALSE(fs::exists(dir.path("m.jsonl")));
    }
}

// --page takes last and last-N as --pages does.
TEST_F(ManifestTest, PageLastCountsFromTheLastPage) {
    const Archive archive = makeArchive(1, 40, 30);
    const std::string manifest = dir.path("last.jsonl");
    for (const auto& [page, number] : std::vector<std::pair<std::string, int>>{{"last", 4}, {"last-2", 2}}) {
        const RunResult r = pcxtool(
            {"convert", archive.names[0], dir.path(page + ".png"), "--page", page, "--manifest", manifest});
        ASSERT_EQ(r.exitCode, 0) << describe(r);
        const nlohmann::json record = records(manifest).back();
        EXPECT_EQ(record["page"], number) << page;
        EXPECT_EQ(record["output"], dir.path(page + ".png"));
    }
}

// A list of 100 000 names (none of them there, but the last) is read whole:
// every name is tried and recorded.
TEST_F(ManifestTest, AListOfAHundredThousandNamesIsTakenWhole) {
    const Archive archive = makeArchive(1, 40, 30);
    std::string text;
    for (int i = 0; i < 100000; ++i) text += dir.path("missing/m" + std::to_string(i) + ".dcx") + "\n";
    text += archive.names[0] + "\n";
    const std::string list = dir.path("long.txt");
    testhost::writeFile(list, testhost::Bytes(text.begin(), text.end()));
    const std::string manifest = dir.path("long.jsonl");
    const RunResult r = pcxtool(
        {"convert", "--files-from", list, dir.path("out") + "/", "--format", "tiff", "--manifest", manifest});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("1 converted, 100000 failed"), std::string::npos)
        << r.err.substr(r.err.size() > 500 ? r.err.size() - 500 : 0);
    const std::vector<nlohmann::json> all = records(manifest);
    ASSERT_EQ(all.size(), 100004u);
    EXPECT_EQ(std::count_if(all.begin(), all.end(),
                            [](const nlohmann::json& record) { return record["error"].is_null(); }),
              4);
}

#endif  // _WIN32

}  // namespace
