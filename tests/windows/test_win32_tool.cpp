// pcxtool.exe with file names outside ASCII: the names travel as UTF-16 from
// the command line through the host and the filter to the kernel's CreateFileW.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

// Starts pcxtool.exe as a child process, the way a user would from a command line, and checks its
// exit code, its printed text and the files it leaves behind. Each test writes small generated PPM
// pictures into a folder of its own, passes their names to the tool, and reads the results back
// with direct Win32 calls, so the check does not depend on the code under test. The executable is
// looked for beside this test program, and the tests are skipped when it is not there.
fs::path programFolder() {
    // Room for the longest path Windows accepts, 32767 characters, and its terminator.
    wchar_t name[32768];
    DWORD length = GetModuleFileNameW(nullptr, name, DWORD(std::size(name)));
    return fs::path(std::wstring(name, length)).parent_path();
}

std::string utf8(const std::wstring& wide) {
    // The first call has no buffer and returns the size needed; the second fills it. Because the
    // input length is passed explicitly, no terminator is counted or written.
    int length = WideCharToMultiByte(CP_UTF8, 0, wide.data(), int(wide.size()), nullptr, 0, nullptr, nullptr);
    std::string text(size_t(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), int(wide.size()), text.data(), length, nullptr, nullptr);
    return text;
}

struct ToolRun {
    // Keeps this value when the pipe or the process cannot be created, so a run that never started
    // does not pass for exit code 0.
    DWORD exitCode = 0xFFFFFFFF;
    std::string output;  // standard output and standard error
};

// Runs pcxtool.exe with the arguments, each quoted, through CreateProcessW.
ToolRun runTool(const std::vector<std::wstring>& arguments, const fs::path& folder) {
    ToolRun run;
    const fs::path tool = programFolder() / L"pcxtool.exe";
    std::wstring command = L"\"" + tool.wstring() + L"\"";
    // Quotes keep an argument with spaces in one piece. Nothing is escaped, so arguments must not
    // contain quotes or end in a backslash.
    for (const auto& argument : arguments) command += L" \"" + argument + L"\"";

    // TRUE makes both pipe ends inheritable, which the child needs for the write end.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) return run;
    // The read end stays with this process; the child must not inherit it.
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = writeEnd;
    startup.hStdError = writeEnd;
    PROCESS_INFORMATION process{};
    std::wstring folderName = folder.wstring();
    // CreateProcessW may modify the command line in place, hence the writable buffer. Handle
    // inheritance has to be on for the child to receive its standard handles.
    BOOL started = CreateProcessW(tool.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                  folderName.c_str(), &startup, &process);
    // The parent's copy must go before reading: while a write end is open, ReadFile waits for more
    // data and the loop below would never see the end of the pipe.
    CloseHandle(writeEnd);
    if (started) {
        char chunk[4096];
        DWORD got = 0;
        // Drains the pipe before waiting for the process. In the other order a child that fills
        // the pipe would block on its write while the parent blocks on the child.
        while (ReadFile(readEnd, chunk, sizeof chunk, &got, nullptr) && got > 0)
            run.output.append(chunk, got);
        WaitForSingleObject(process.hProcess, INFINITE);
        GetExitCodeProcess(process.hProcess, &run.exitCode);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
    CloseHandle(readEnd);
    return run;
}

void writeBytes(const fs::path& file, const Bytes& bytes) {
    HANDLE h =
        CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD wrote = 0;
    ASSERT_TRUE(WriteFile(h, bytes.data(), DWORD(bytes.size()), &wrote, nullptr));
    CloseHandle(h);
}

Bytes readBytes(const fs::path& file) {
    HANDLE h = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    // A file that cannot be opened reads as empty, which the size checks in the tests catch.
    if (h == INVALID_HANDLE_VALUE) return {};
    Bytes bytes;
    uint8_t chunk[4096];
    DWORD got = 0;
    while (ReadFile(h, chunk, sizeof chunk, &got, nullptr) && got > 0)
        bytes.insert(bytes.end(), chunk, chunk + got);
    CloseHandle(h);
    return bytes;
}

// A binary PPM of width x height with pixels that differ from each other.
Bytes makePpm(int width, int height) {
    std::string head = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    Bytes ppm(head.begin(), head.end());
    // Pixel (2, 1) becomes 83, 79, 26. Larger values wrap to a byte: in row 4 the green value 289
    // is stored as 33.
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            ppm.insert(ppm.end(), {uint8_t(40 * x + 3), uint8_t(70 * y + 9), uint8_t(x * y * 13)});
    return ppm;
}

// The pixel bytes of a binary PPM that pcxtool wrote (after the three header lines).
Bytes ppmPixels(const Bytes& ppm) {
    size_t at = 0;
    // Counts four fields: the P6 mark, width, height and maximum value. For "P6\n7 5\n255\n" the
    // loop stops at offset 10, the line end after 255.
    for (int fields = 0; fields < 4 && at < ppm.size();) {
        while (at < ppm.size() && std::isspace(ppm[at])) ++at;
        if (at < ppm.size() && ppm[at] == '#') {
            while (at < ppm.size() && ppm[at] != '\n') ++at;
            // A comment line is passed over without counting as a field.
            continue;
        }
        while (at < ppm.size() && !std::isspace(ppm[at])) ++at;
        ++fields;
    }
    // Exactly one whitespace byte separates the header from the pixels. Skipping more could
    // swallow picture data: the first pixel from makePpm is 3, 9, 0, and 9 is a tab. A header cut
    // short gives an empty result.
    return at < ppm.size() ? Bytes(ppm.begin() + long(at) + 1, ppm.end()) : Bytes{};
}

class Win32Tool : public ::testing::Test {
   protected:
    void SetUp() override {
        if (!fs::exists(programFolder() / L"pcxtool.exe")) GTEST_SKIP() << "pcxtool.exe is not built";
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        // The process id and the test name keep concurrent runs and the tests themselves out of
        // each other's folders; the accented letters put the folder outside ASCII as well.
        folder_ = fs::temp_directory_path() /
                  (L"pcxtool-\u00e9t\u00e9-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                   std::wstring(test->name(), test->name() + std::char_traits<char>::length(test->name())));
        fs::create_directories(folder_);
    }
    void TearDown() override {
        std::error_code ignored;
        // The folder name is still empty when SetUp skipped the test, and then there is nothing to
        // remove.
        if (!folder_.empty()) fs::remove_all(folder_, ignored);
    }
    fs::path folder_;
};

}  // namespace

TEST_F(Win32Tool, ConvertsAndDescribesFilesWithNamesOutsideAscii) {
    const std::wstring source = L"Bild-\u00c4-\u753b\u50cf-\U0001F5BC.ppm";
    const std::wstring page = L"\u03a3\u03b5\u03bb\u03af\u03b4\u03b1-\u9801.pcx";
    const std::wstring back = L"zur\u00fcck-\u623b.ppm";
    const Bytes picture = makePpm(7, 5);
    writeBytes(folder_ / source, picture);

    ToolRun convert =
        runTool({L"convert", (folder_ / source).wstring(), (folder_ / page).wstring()}, folder_);
    ASSERT_EQ(convert.exitCode, 0u) << convert.output;
    ASSERT_TRUE(fs::exists(folder_ / page)) << "the PCX file carries the UTF-16 name";
    const Bytes pcx = readBytes(folder_ / page);
    ASSERT_GE(pcx.size(), 128u);
    EXPECT_EQ(pcx[0], 10) << "a PCX header";

    // Relative names too, from the working folder.
    ToolRun info = runTool({L"info", page}, folder_);
    ASSERT_EQ(info.exitCode, 0u) << info.output;
    EXPECT_NE(info.output.find(utf8(page)), std::string::npos) << info.output;
    // The two escaped bytes are the multiplication sign in UTF-8. The space after them also ends
    // the hex escape, which would otherwise take in the digit 5.
    EXPECT_NE(info.output.find("7 \xc3\x97 5"), std::string::npos) << info.output;

    ToolRun again = runTool({L"convert", page, back}, folder_);
    ASSERT_EQ(again.exitCode, 0u) << again.output;
    // Compares pixels and not whole files, since the tool may lay out the PPM header differently
    // from makePpm.
    EXPECT_EQ(ppmPixels(readBytes(folder_ / back)), ppmPixels(picture))
        << "the pixels survive the round trip";

    // Every file in the folder has exactly the names given; no mangled copy appeared.
    std::vector<std::wstring> names;
    for (const auto& entry : fs::directory_iterator(folder_))
        names.push_back(entry.path().filename().wstring());
    // Directory order is unspecified, so both lists are sorted before they are compared.
    std::sort(names.begin(), names.end());
    std::vector<std::wstring> expected = {source, page, back};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
}

TEST_F(Win32Tool, MergesIntoADcxFileWithANameOutsideAscii) {
    const std::wstring first = L"eins-\u00df.ppm";
    const std::wstring second = L"zwei-\u0436.ppm";
    const std::wstring dcx = L"Mappe-\u00f6-\u518a.dcx";
    writeBytes(folder_ / first, makePpm(4, 3));
    writeBytes(folder_ / second, makePpm(6, 2));

    // "merge OUT.dcx IN..." goes through a temporary file beside the target and a rename.
    ToolRun merge = runTool({L"merge", dcx, first, second}, folder_);
    ASSERT_EQ(merge.exitCode, 0u) << merge.output;
    const Bytes file = readBytes(folder_ / dcx);
    // Twelve bytes hold the 4-byte signature and two 4-byte page offsets.
    ASSERT_GE(file.size(), 12u);
    // The DCX signature 0x3ADE68B1, stored low byte first.
    EXPECT_EQ(file[0], 0xB1);
    EXPECT_EQ(file[1], 0x68);
    EXPECT_EQ(file[2], 0xDE);
    EXPECT_EQ(file[3], 0x3A);

    ToolRun info = runTool({L"info", dcx}, folder_);
    ASSERT_EQ(info.exitCode, 0u) << info.output;
    EXPECT_NE(info.output.find("2 of 2"), std::string::npos) << info.output;
    // The second input is 6 by 2 and the first 4 by 3, so this size shows that page 2 was
    // described with its own dimensions.
    EXPECT_NE(info.output.find("6 \xc3\x97 2"), std::string::npos) << info.output;

    ToolRun remove = runTool({L"delete", dcx, L"1"}, folder_);
    ASSERT_EQ(remove.exitCode, 0u) << remove.output;
    info = runTool({L"info", dcx}, folder_);
    ASSERT_EQ(info.exitCode, 0u) << info.output;
    // With page 1 deleted, the former page 2 is the one page left and the total has dropped with
    // it.
    EXPECT_NE(info.output.find("1 of 1"), std::string::npos) << info.output;
}
