// Child processes on Windows: CreateProcessW with the arguments quoted as the
// C runtime splits them, both output pipes drained at once, and the peak
// working set as the peak memory.
#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// psapi after windows.h
#include <psapi.h>

#include <cwctype>
#include <filesystem>
#include <thread>

#include "Harness.h"
#include "ToolRunner.h"

namespace toolrunner {
namespace {

std::wstring wide(const std::string& text) { return harness::hostString(text); }

// One argument as CommandLineToArgvW and the C runtime read it back.
void appendQuoted(std::wstring& line, const std::wstring& argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += argument;
        return;
    }
    line += L'"';
    size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"')
            line.append(backslashes * 2 + 1, L'\\');
        else
            line.append(backslashes, L'\\');
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

void drain(HANDLE pipe, std::string* sink) {
    char buffer[65536];
    DWORD got = 0;
    while (ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0) sink->append(buffer, got);
}

bool isWindowsProgram(const std::filesystem::path& file) {
    std::wstring extension = file.extension().wstring();
    for (wchar_t& c : extension) c = wchar_t(std::towlower(c));
    std::error_code ignored;
    return extension == L".exe" && std::filesystem::is_regular_file(file, ignored);
}

}  // namespace

RunResult runProgram(const std::string& program, const std::vector<std::string>& args) {
    RunResult result;
    std::filesystem::path file(wide(program));
    // Programs are given by path; ".exe" may be left out, as on the command line.
    if (!isWindowsProgram(file) && isWindowsProgram(std::filesystem::path(file) += L".exe")) file += L".exe";
    if (!isWindowsProgram(file)) {
        result.exitCode = 127;  // as a shell answers for a program it cannot find
        return result;
    }
    std::wstring line;
    appendQuoted(line, file.wstring());
    for (const std::string& arg : args) {
        line += L' ';
        appendQuoted(line, wide(arg));
    }

    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE outRead = nullptr, outWrite = nullptr, errRead = nullptr, errWrite = nullptr;
    if (!CreatePipe(&outRead, &outWrite, &inherit, 0)) return result;
    if (!CreatePipe(&errRead, &errWrite, &inherit, 0)) {
        CloseHandle(outRead);
        CloseHandle(outWrite);
        return result;
    }
    SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);
    HANDLE input = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input;
    startup.hStdOutput = outWrite;
    startup.hStdError = errWrite;
    PROCESS_INFORMATION process{};
    BOOL started = CreateProcessW(file.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                                  nullptr, nullptr, &startup, &process);
    CloseHandle(outWrite);
    CloseHandle(errWrite);
    if (input != INVALID_HANDLE_VALUE) CloseHandle(input);
    if (started) {
        std::thread errors(drain, errRead, &result.err);
        drain(outRead, &result.out);
        errors.join();
        WaitForSingleObject(process.hProcess, INFINITE);
        DWORD code = 0;
        if (GetExitCodeProcess(process.hProcess, &code)) result.exitCode = int(code);
        PROCESS_MEMORY_COUNTERS counters{};
        counters.cb = sizeof counters;
        if (GetProcessMemoryInfo(process.hProcess, &counters, sizeof counters))
            result.maxRssKilobytes = long(counters.PeakWorkingSetSize / 1024);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
    CloseHandle(outRead);
    CloseHandle(errRead);
    return result;
}

bool havePeer(const std::string& program) {
    // The peer PCX tools and the scripts that check our output are Linux
    // programs, out of reach of a Windows program; bare names are never
    // looked up (Windows has a convert.exe of its own, which is no image tool).
    if (program.find_first_of("/\\") == std::string::npos) return false;
    return isWindowsProgram(std::filesystem::path(wide(program)));
}

}  // namespace toolrunner
#endif
