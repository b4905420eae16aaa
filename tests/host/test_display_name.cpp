// File names as messages show them: printable names as they are, names with
// control characters or bytes that are not UTF-8 in the shell's quoting, as
// GNU ls --quoting-style=shell-escape writes them, so that a shell takes each
// back to the same bytes.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "DisplayName.h"
#include "HostError.h"
#include "PictureError.h"
#include "ResultCodes.h"

namespace {

using pcxhost::displayName;
using pcxhost::NameQuotes;

struct Case {
    const char* what;
    std::string name;
    std::string asNeeded, always, never;
};

TEST(DisplayName, QuotesOnlyNamesThatHoldControlCharactersOrStrayBytes) {
    const Case cases[] = {
        {"plain", "x.dcx", "x.dcx", "'x.dcx'", "x.dcx"},
        {"spaces and quotes stay", "it's a scan.pcx", "it's a scan.pcx", "'it's a scan.pcx'",
         "it's a scan.pcx"},
        {"UTF-8 stays", "日本語 😀.pcx", "日本語 😀.pcx", "'日本語 😀.pcx'", "日本語 😀.pcx"},
        {"empty", "", "", "''", ""},
        {"an escape sequence", "x\x1b[31m.dcx", "'x'$'\\033''[31m.dcx'", "'x'$'\\033''[31m.dcx'",
         "x\\033[31m.dcx"},
        {"newline and tab", "a\nb\tc", "'a'$'\\n''b'$'\\t''c'", "'a'$'\\n''b'$'\\t''c'", "a\\nb\\tc"},
        {"DEL", "d\x7f", "'d'$'\\177'", "'d'$'\\177'", "d\\177"},
        {"carriage return, bell, backspace", "\r\a\b", "$'\\r\\a\\b'", "$'\\r\\a\\b'", "\\r\\a\\b"},
        {"bytes that are not UTF-8", "bad\xff\xfe.pcx", "'bad'$'\\377\\376''.pcx'",
         "'bad'$'\\377\\376''.pcx'", "bad\\377\\376.pcx"},
        {"a sequence cut short", "\xe6\x97", "$'\\346\\227'", "$'\\346\\227'", "\\346\\227"},
        {"an overlong slash", "a\xc0\xaf", "'a'$'\\300\\257'", "'a'$'\\300\\257'", "a\\300\\257"},
        {"a C1 control (CSI)",
         "c\xc2\x9b"
         "2J",
         "'c'$'\\302\\233''2J'", "'c'$'\\302\\233''2J'", "c\\302\\2332J"},
        {"a quote beside an escape", "it's\x1b", "'it'\\''s'$'\\033'", "'it'\\''s'$'\\033'", "it's\\033"},
        {"UTF-8 beside an escape", "é\x1b", "'é'$'\\033'", "'é'$'\\033'", "é\\033"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(displayName(c.name), c.asNeeded) << c.what;
        EXPECT_EQ(displayName(c.name, NameQuotes::Always), c.always) << c.what;
        EXPECT_EQ(displayName(c.name, NameQuotes::Never), c.never) << c.what;
#ifndef _WIN32  // a Windows path holds UTF-16, made from the ANSI code page here
        EXPECT_EQ(displayName(std::filesystem::path(c.name)), c.asNeeded) << c.what;
#endif
    }
}

TEST(DisplayName, EveryMessageAboutAFileNamesItSo) {
#ifdef _WIN32
    GTEST_SKIP() << "a Windows path holds UTF-16, made from the ANSI code page here";
#endif
    const std::filesystem::path file("x\x1b[31m.dcx");
    EXPECT_EQ(std::string(pcxhost::PictureError::badPicture(file, "damaged.").what()),
              "'x'$'\\033''[31m.dcx': damaged.");
    EXPECT_EQ(std::string(pcxhost::HostError(RESULT_OPEN_FAILED, file, 2, "gone.").what()),
              "'x'$'\\033''[31m.dcx': page 2: " + pcxhost::resultName(RESULT_OPEN_FAILED) + " (" +
                  std::to_string(RESULT_OPEN_FAILED) + "): gone.");
    // The file itself is kept as it is, for whoever needs the bytes.
    EXPECT_EQ(pcxhost::HostError(pcxhost::PictureError::badPicture(file, "damaged.")).file(), file);
    EXPECT_EQ(std::string(pcxhost::PictureError::badPicture("plain.png", "damaged.").what()),
              "plain.png: damaged.");
}

}  // namespace
