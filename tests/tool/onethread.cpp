// onethread [NAME=VALUE...] PROGRAM [ARGS...]: runs the program with the
// variables set, killed by SIGSYS the moment it starts a second thread (a
// clone with CLONE_THREAD; clone3, whose flags a filter cannot see, fails with
// ENOSYS, and the C library falls back to clone). A limit on threads that
// holds for root too, as RLIMIT_NPROC does not. Exit 125 when the filter
// cannot be set up here.
#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#if defined(__x86_64__)
#define ONETHREAD_ARCH AUDIT_ARCH_X86_64
#elif defined(__aarch64__)
#define ONETHREAD_ARCH AUDIT_ARCH_AARCH64
#endif

int main(int argc, char** argv) {
    int first = 1;
    for (; first < argc && strchr(argv[first], '=') != nullptr; ++first) putenv(argv[first]);
    if (first == argc) {
        fprintf(stderr, "usage: onethread [NAME=VALUE...] PROGRAM [ARGS...]\n");
        return 125;
    }
#ifdef ONETHREAD_ARCH
    // The flags are clone's first argument; their low 32 bits come first on
    // both machines (little-endian).
    struct sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ONETHREAD_ARCH, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_THREAD, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog program = {(unsigned short)(sizeof code / sizeof code[0]), code};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0) {
        perror("onethread: seccomp");
        return 125;
    }
    execvp(argv[first], argv + first);
    perror("onethread: exec");
    return 127;
#else
    fprintf(stderr, "onethread: no seccomp filter for this machine\n");
    return 125;
#endif
}
