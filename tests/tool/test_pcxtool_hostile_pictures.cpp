// Small crafted files of every other format against pcxtool: headers that
// claim huge pictures, damaged streams, deep or looping structures. Each file
// in tests/fixtures/hostile-pictures has a sidecar NAME.expect that says what
// to run and what must come of it:
//
//   # a comment: what the file is, and the fault it once caused
//   args: convert {in} {dir}/out.pcx     (the default; {in} the fixture, {dir} a fresh folder)
//   exit: 1                              (the exit status)
//   message: data ends early             (text stderr must hold; may repeat)
//
// Every run must end by exit, never by a signal, leave nothing in its folder
// but what exit 0 wrote, and stay within 64 MiB of resident memory under an
// address-space limit of 256 MiB (what a machine with little memory has).
// The sanitizer builds reserve address space of their own, so there only the
// results are checked.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "TestHost.h"
#include "ToolRunner.h"

namespace fs = std::filesystem;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool LIMITS_APPLY = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool LIMITS_APPLY = false;
#else
constexpr bool LIMITS_APPLY = true;
#endif
#else
constexpr bool LIMITS_APPLY = true;
#endif

constexpr long ADDRESS_SPACE_KILOBYTES = 256 * 1024;
constexpr long MAX_RSS_KILOBYTES = 64 * 1024;

const fs::path FIXTURES = fs::path(PCX_SOURCE_DIR) / "tests" / "fixtures" / "hostile-pictures";

struct Expectation {
    fs::path fixture;
    std::vector<std::string> args{"convert", "{in}", "{dir}/out.pcx"};
    int exit = -1;
    std::vector<std::string> messages;
};

std::vector<std::string> splitWords(const std::string& text) {
    std::vector<std::string> words;
    std::string word;
    for (char c : text) {
        if (c == ' ' || c == '\t') {
            if (!word.empty()) words.push_back(word);
            word.clear();
        } else {
            word += c;
        }
    }
    if (!word.empty()) words.push_back(word);
    return words;
}

std::string trimmed(const std::string& text) {
    size_t from = text.find_first_not_of(" \t\r"), to = text.find_last_not_of(" \t\r");
    return from == std::string::npos ? std::string() : text.substr(from, to - from + 1);
}

Expectation readExpectation(const fs::path& sidecar) {
    Expectation e;
    e.fixture = sidecar.parent_path() / sidecar.stem();
    std::ifstream in(sidecar);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string key = trimmed(line.substr(0, colon)), value = trimmed(line.substr(colon + 1));
        if (key == "args") e.args = splitWords(value);
        if (key == "exit") e.exit = std::stoi(value);
        if (key == "message") e.messages.push_back(value);
    }
    return e;
}

std::string substituted(std::string word, const std::string& in, const std::string& dir) {
    for (auto [from, to] : {std::pair<std::string, std::string>{"{in}", in}, {"{dir}", dir}})
        for (size_t at; (at = word.find(from)) != std::string::npos;) word.replace(at, from.size(), to);
    return word;
}

std::vector<Expectation> allExpectations() {
    std::vector<Expectation> all;
    if (!fs::is_directory(FIXTURES)) return all;
    for (const auto& entry : fs::directory_iterator(FIXTURES))
        if (entry.path().extension() == ".expect") all.push_back(readExpectation(entry.path()));
    std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.fixture < b.fixture; });
    return all;
}

TEST(HostilePictures, EveryFixtureHasItsExpectationAndEveryExpectationItsFile) {
    for (const auto& entry : fs::directory_iterator(FIXTURES)) {
        const fs::path& p = entry.path();
        if (p.extension() == ".expect") {
            EXPECT_TRUE(fs::exists(p.parent_path() / p.stem())) << p << " names no fixture";
        } else if (p.extension() != ".py" && p.filename() != "README.md") {
            EXPECT_TRUE(fs::exists(p.string() + ".expect")) << p << " has no .expect";
        }
    }
}

TEST(HostilePictures, RefusedOrReadWithinMemoryAndWithoutASignal) {
    const std::vector<Expectation> all = allExpectations();
    ASSERT_FALSE(all.empty());
    for (const Expectation& e : all) {
        SCOPED_TRACE(e.fixture.filename().string());
        ASSERT_GE(e.exit, 0) << "the .expect gives no exit status";
        testhost::TempDir dir;
        const std::string folder = fs::path(dir.path("x")).parent_path().string() + "/run";
        fs::create_directories(folder);
        std::vector<std::string> args;
        if (LIMITS_APPLY) {
            // The limit is set by a shell that then becomes pcxtool.
            args = {"-c", "ulimit -v " + std::to_string(ADDRESS_SPACE_KILOBYTES) + " && exec \"$0\" \"$@\"",
                    toolrunner::pcxtoolPath()};
        }
        for (const std::string& word : e.args) args.push_back(substituted(word, e.fixture.string(), folder));
        toolrunner::RunResult r = LIMITS_APPLY ? toolrunner::runProgram("/bin/sh", args)
                                               : toolrunner::runProgram(toolrunner::pcxtoolPath(), args);
        EXPECT_LT(r.exitCode, 128) << "ended by a signal: " << r.err;
        EXPECT_EQ(r.exitCode, e.exit) << r.err;
        for (const std::string& message : e.messages)
            EXPECT_NE(r.err.find(message), std::string::npos)
                << "stderr lacks \"" << message << "\": " << r.err;
        if (LIMITS_APPLY) {
            EXPECT_LT(r.maxRssKilobytes, MAX_RSS_KILOBYTES) << "peak resident memory";
        }
        if (r.exitCode != 0) {
            for (const auto& left : fs::directory_iterator(folder))
                ADD_FAILURE() << "left behind: " << left.path();
        }
    }
}

}  // namespace
