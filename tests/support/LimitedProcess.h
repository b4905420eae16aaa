// A body run in a real second process whose files may not grow past a limit
// (RLIMIT_FSIZE), with SIGXFSZ ignored so that the write that crosses the
// limit fails with EFBIG instead of killing the process. POSIX only.
#ifndef PCXTEST_LIMITED_PROCESS_H
#define PCXTEST_LIMITED_PROCESS_H

#ifndef _WIN32
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>

namespace testhost {

// What a child process found: its numbers, written to a pipe.
struct ChildReport {
    int32_t values[8] = {};
    char text[256] = {};
};

// Runs body in the second process and returns what it reported.
template <typename Body>
ChildReport inLimitedProcess(rlim_t limit, Body body) {
    int channel[2];
    EXPECT_EQ(::pipe(channel), 0);
    pid_t child = ::fork();
    if (child == 0) {
        ::close(channel[0]);
        ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit cap {
            limit, limit
        };
        ChildReport report;
        if (::setrlimit(RLIMIT_FSIZE, &cap) == 0) report = body();
        ssize_t wrote = ::write(channel[1], &report, sizeof report);
        ::_exit(wrote == ssize_t(sizeof report) ? 0 : 3);
    }
    ::close(channel[1]);
    ChildReport report;
    ssize_t got = ::read(channel[0], &report, sizeof report);
    ::close(channel[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child process failed";
    EXPECT_EQ(got, ssize_t(sizeof report));
    return report;
}

}  // namespace testhost

#endif  // _WIN32
#endif  // PCXTEST_LIMITED_PROCESS_H
