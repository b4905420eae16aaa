// Files opened by name through the one helper (FileOpen.h): by the name's
// own characters, never inherited by a program a host using our libraries
// starts, and with the host's words for why an open failed.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>

#include "FileOpen.h"
#include "TestHost.h"
#ifndef _WIN32
#include <unistd.h>
#endif

namespace {

// Whether a program started from here would not get the open file.
bool closedOnExec(int fd) {
#ifdef _WIN32
    DWORD flags = 0;
    return GetHandleInformation(HANDLE(_get_osfhandle(fd)), &flags) != 0 &&
           (flags & HANDLE_FLAG_INHERIT) == 0;
#else
    const int flags = ::fcntl(fd, F_GETFD);
    return flags >= 0 && (flags & FD_CLOEXEC) != 0;
#endif
}

void closeDescriptor(int fd) {
#ifdef _WIN32
    _close(fd);
#else
    ::close(fd);
#endif
}

// The bytes of the file, read through its own name (path::string() would
// give Windows' ANSI code page).
std::string contents(const std::filesystem::path& name) {
    std::string held;
    if (std::FILE* file = pcxhost::openFile(name, "rb")) {
        for (int c; (c = std::fgetc(file)) != EOF;) held += char(c);
        std::fclose(file);
    }
    return held;
}

TEST(FileOpen, EveryModeOpensTheNamedFileAndKeepsItFromChildPrograms) {
    testhost::TempDir dir;
    // A name outside ASCII, as a user's file often has.
    const std::filesystem::path folder = std::filesystem::path(dir.path("x")).parent_path();
    const std::filesystem::path name = folder / std::filesystem::path(u8"sk\u00e9tch-\u65e5.pcx");
    const struct {
        const char* mode;
        const char* wrote;  // what the file holds after it is closed
    } cases[] = {{"wb", "ab"}, {"rb", "ab"}, {"w+b", "cd"}, {"r+b", "ed"}, {"ab", "edf"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        std::FILE* file = pcxhost::openFile(name, c.mode);
        ASSERT_NE(file, nullptr) << std::strerror(errno);
        EXPECT_TRUE(closedOnExec(fileno(file)));
        const std::string mode = c.mode;
        if (mode == "wb" || mode == "w+b") std::fputs(mode == "wb" ? "ab" : "cd", file);
        if (mode == "r+b") std::fputc('e', file);
        if (mode == "ab") std::fputc('f', file);
        std::fclose(file);
        EXPECT_EQ(contents(name), c.wrote);
    }
    for (int flags : {O_RDONLY, O_WRONLY, O_RDWR | O_CREAT, O_WRONLY | O_CREAT | O_TRUNC}) {
        SCOPED_TRACE(flags);
        const int fd = pcxhost::openDescriptor(name, flags, 0600);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        EXPECT_TRUE(closedOnExec(fd));
        closeDescriptor(fd);
    }
}

TEST(FileOpen, AFailedOpenIsToldInTheHostsWords) {
    testhost::TempDir dir;
    const std::filesystem::path missing = dir.path("missing.pcx");
    errno = 0;
    EXPECT_EQ(pcxhost::openFile(missing, "rb"), nullptr);
    EXPECT_EQ(pcxhost::systemReason(errno), std::strerror(ENOENT));
    errno = 0;
    EXPECT_LT(pcxhost::openDescriptor(missing, O_RDONLY), 0);
    EXPECT_EQ(pcxhost::systemReason(errno), std::strerror(ENOENT));
#ifndef _WIN32
    // A folder opened to be written.
    errno = 0;
    EXPECT_EQ(pcxhost::openFile(std::filesystem::path(dir.path("x")).parent_path(), "r+b"), nullptr);
    EXPECT_EQ(pcxhost::systemReason(errno), "it is a folder, not a file");
#endif
    EXPECT_EQ(pcxhost::systemReason(0), "the operating system gave no reason");
}

}  // namespace
