// File names that are not text, through the built pcxtool: a name may hold
// an escape sequence, a newline, a tab, DEL or bytes that are not UTF-8, and
// none of them may reach the terminal as they are. The table and every
// message show such a name in the shell's quoting ('x'$'\033''[31m.dcx');
// --json keeps it as JSON escapes.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "TestHost.h"
#include "ToolRunner.h"

namespace {

namespace fs = std::filesystem;
using toolrunner::pcxtool;
using toolrunner::runProgram;
using toolrunner::RunResult;

// The first byte that a terminal would act on or that is not UTF-8: a
// control character other than a line's end, DEL, a C1 control, or a stray
// byte; npos when there is none.
size_t firstUnsafeByte(const std::string& text) {
    for (size_t i = 0; i < text.size();) {
        const uint8_t b = uint8_t(text[i]);
        if (b == '\n') {
            ++i;
        } else if (b < 0x20 || b == 0x7F) {
            return i;
        } else if (b < 0x80) {
            ++i;
        } else {
            const size_t length = (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
            if (length == 0 || i + length > text.size()) return i;
            for (size_t k = 1; k < length; ++k)
                if ((uint8_t(text[i + k]) & 0xC0) != 0x80) return i;
            if (b == 0xC2 && uint8_t(text[i + 1]) < 0xA0) return i;  // U+0080..U+009F
            i += length;
        }
    }
    return std::string::npos;
}

struct Name {
    const char* what;
    std::string name;   // the file's own bytes
    std::string shown;  // as pcxtool shows it
};

// Names in the folder of the test, each a DCX file.
const std::vector<Name>& names() {
    static const std::vector<Name> list = {
        {"escape", "x\x1b[31m.dcx", "'x'$'\\033''[31m.dcx'"},
        {"newline", "two\nlines.dcx", "'two'$'\\n''lines.dcx'"},
        {"tab", "a\tb.dcx", "'a'$'\\t''b.dcx'"},
        {"DEL", "del\x7f.dcx", "'del'$'\\177''.dcx'"},
        {"not UTF-8", "bad\xff.dcx", "'bad'$'\\377''.dcx'"},
    };
    return list;
}

class PcxtoolNames : public ::testing::Test {
   protected:
    void SetUp() override {
#ifdef _WIN32
        GTEST_SKIP() << "Windows file names hold none of these characters";
#endif
        charts = path("charts.dcx");
        RunResult r = pcxtool({"chart", charts, "--width", "32", "--height", "24"});
        ASSERT_EQ(r.exitCode, 0) << describe(r);
        for (const Name& n : names()) fs::copy_file(charts, path(n.name));
    }
    std::string path(const std::string& name) const { return dir.path(name); }
    // pcxtool run in the test's folder, on names relative to it, as a user
    // in that folder types them.
    RunResult here(const std::vector<std::string>& args) const {
        std::vector<std::string> command = {"-c", "cd \"$0\" && exec \"$@\"", path(""),
                                            toolrunner::pcxtoolPath()};
        command.insert(command.end(), args.begin(), args.end());
        return runProgram("/bin/sh", command);
    }
    testhost::TempDir dir;
    std::string charts;
};

TEST_F(PcxtoolNames, TheTableQuotesEveryNameThatIsNotText) {
    std::vector<std::string> args = {"info"};
    for (const Name& n : names()) args.push_back(n.name);
    RunResult r = here(args);
    ASSERT_EQ(r.exitCode, 0) << describe(r);
    EXPECT_EQ(firstUnsafeByte(r.out), std::string::npos) << r.out;
    // A line per page: the header and four pages a file, whatever the names.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), long(1 + 4 * names().size())) << r.out;
    for (const Name& n : names()) {
        const std::string line = "\n" + n.shown + "  ";
        EXPECT_NE(r.out.find(line), std::string::npos) << n.what << "\n" << r.out;
    }
    // Columns line up by what the terminal shows: the FORMAT column of every
    // page starts at the same place.
    std::vector<size_t> columns;
    for (size_t at = r.out.find("DCX "); at != std::string::npos; at = r.out.find("DCX ", at + 1))
        columns.push_back(at - r.out.rfind('\n', at));
    ASSERT_EQ(columns.size(), 4 * names().size()) << r.out;
    for (size_t c : columns) EXPECT_EQ(c, columns.front()) << r.out;
}

TEST_F(PcxtoolNames, MessagesQuoteTheNamesTheyGive) {
    // A file that is not there, one that is no picture, and an output whose
    // extension names no format: each message names its file as quoted.
    const std::string missing = "gone\x1b]0;owned\x07.dcx";
    const std::string junk = "junk\n.pcx";
    testhost::writeFile(path(junk), testhost::Bytes(64, 'z'));
    RunResult r = here({"info", missing, junk});
    EXPECT_EQ(r.exitCode, 1) << describe(r);
    EXPECT_EQ(firstUnsafeByte(r.err), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("pcxtool: 'gone'$'\\033'']0;owned'$'\\a''.dcx': RESULT_OPEN_FAILED"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("pcxtool: 'junk'$'\\n''.pcx': HOST_BAD_PICTURE"), std::string::npos) << r.err;

    for (const Name& n : names()) {
        r = here({"convert", n.name, n.name + ".xyz"});
        EXPECT_EQ(r.exitCode, 2) << n.what << "\n" << describe(r);
        EXPECT_EQ(firstUnsafeByte(r.err), std::string::npos) << n.what << "\n" << r.err;
        EXPECT_NE(r.err.find("cannot tell an output format from " + n.shown.substr(0, n.shown.size() - 1) +
                             ".xyz'"),
                  std::string::npos)
            << n.what << "\n"
            << r.err;
    }
    // A plain name is shown as it always was.
    r = here({"convert", "charts.dcx", "plain.xyz"});
    EXPECT_NE(r.err.find("cannot tell an output format from 'plain.xyz'; "), std::string::npos) << r.err;
}

TEST_F(PcxtoolNames, ConvertWritesTheNamedFileAndAFailureNamesItQuoted) {
    for (const Name& n : names()) {
        // The output takes the very bytes of its name.
        const std::string out = "out-" + n.name + ".png";
        RunResult r = here({"convert", n.name, out, "--page", "2"});
        ASSERT_EQ(r.exitCode, 0) << n.what << "\n" << describe(r);
        EXPECT_EQ(r.err, "") << n.what;
        EXPECT_TRUE(fs::exists(path(out))) << n.what;
        // A batch that writes every page of a one-page format says how many
        // pages it left, naming the output.
        r = here({"convert", n.name, "note-" + n.name + ".png"});
        ASSERT_EQ(r.exitCode, 0) << n.what << "\n" << describe(r);
        EXPECT_EQ(firstUnsafeByte(r.err), std::string::npos) << n.what << "\n" << r.err;
        EXPECT_NE(
            r.err.find("wrote page 1 of 4 into 'note-" + n.shown.substr(1, n.shown.size() - 2) + ".png'"),
            std::string::npos)
            << n.what << "\n"
            << r.err;
    }
    // A damaged input fails with its name quoted, and leaves nothing behind.
    testhost::Bytes bytes = testhost::readFile(charts);
    bytes.resize(bytes.size() / 2);
    const std::string damaged = "cut\x1b[2J.dcx";
    testhost::writeFile(path(damaged), bytes);
    const std::string out = "from-cut\t.pdf";
    RunResult r = here({"convert", damaged, out, "--strict"});
    EXPECT_EQ(r.exitCode, 1) << describe(r);
    EXPECT_EQ(firstUnsafeByte(r.err), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("'cut'$'\\033''[2J.dcx': page "), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(path(out)));
}

// check and compact report on standard output, a line a file.
TEST_F(PcxtoolNames, CheckAndCompactQuoteTheNamesTheyReport) {
    std::vector<std::string> args = {"check"};
    for (const Name& n : names()) args.push_back(n.name);
    RunResult r = here(args);
    ASSERT_EQ(r.exitCode, 0) << describe(r);
    EXPECT_EQ(firstUnsafeByte(r.out), std::string::npos) << r.out;
    for (const Name& n : names())
        EXPECT_NE(r.out.find(n.shown + ": 4 pages, none damaged.\n"), std::string::npos) << n.what << "\n"
                                                                                         << r.out;
    r = here({"compact", names().front().name});
    ASSERT_EQ(r.exitCode, 0) << describe(r);
    EXPECT_EQ(r.out.find(names().front().shown + ": 4 pages, "), 0u) << r.out;
}

TEST_F(PcxtoolNames, JsonKeepsNamesAsJsonEscapes) {
    std::vector<std::string> args = {"info", "--json"};
    for (const Name& n : names()) args.push_back(n.name);
    RunResult r = here(args);
    ASSERT_EQ(r.exitCode, 0) << describe(r);
    EXPECT_EQ(firstUnsafeByte(r.out), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("x\\u001b[31m.dcx\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("two\\nlines.dcx\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("a\\tb.dcx\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("del\\u007f.dcx\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("bad\xEF\xBF\xBD.dcx\""), std::string::npos) << r.out;
    if (!toolrunner::havePeer("/usr/bin/python3")) return;
    // A JSON parser gives the names back: byte for byte where they are
    // UTF-8, with U+FFFD for a byte that is not.
    const std::string json = path("info.json");
    testhost::writeFile(json, testhost::Bytes(r.out.begin(), r.out.end()));
    RunResult parsed = runProgram(
        "/usr/bin/python3", {"-c",
                             "import json, os, sys\n"
                             "for f in json.load(open(sys.argv[1], encoding='utf-8')):\n"
                             "    name = f['file']\n"
                             "    print(name.encode('utf-8', 'surrogateescape').hex(), f['pageCount'])\n",
                             json});
    ASSERT_EQ(parsed.exitCode, 0) << describe(parsed);
    std::string expected;
    const char* hex = "0123456789abcdef";
    for (const Name& n : names()) {
        std::string name = n.name == "bad\xff.dcx" ? std::string("bad\xEF\xBF\xBD.dcx") : n.name;
        for (unsigned char c : name) expected += std::string{hex[c >> 4], hex[c & 15]};
        expected += " 4\n";
    }
    EXPECT_EQ(parsed.out, expected);
}

}  // namespace
