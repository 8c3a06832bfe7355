// A system call made by the instruction itself, outside libc, as inline
// assembly, a Go program or a library with system calls of its own makes
// it: the kernel's result, -errno on failure (errno untouched).
#ifndef QZ_TEST_INLINE_CALL_H
#define QZ_TEST_INLINE_CALL_H

#include <errno.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace qztest {

// Why a system call made outside libc cannot be trapped here (the kernel
// has no Syscall User Dispatch: qemu-user, a 32-bit ARM kernel, an old one,
// or a seccomp profile refuses it), as a child finds it; "" when it can.
inline std::string why_no_system_call_trap() {
#if defined(__x86_64__) && defined(PR_SET_SYSCALL_USER_DISPATCH)
    const pid_t child = fork();
    if (child == 0) {
        // Every instruction allowed: nothing traps, the child only asks.
        const int ok = prctl(PR_SET_SYSCALL_USER_DISPATCH, PR_SYS_DISPATCH_ON, 0UL, ~0UL, 0UL);
        _exit(ok == 0 ? 0 : errno);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return "cannot ask a child";
    if (WEXITSTATUS(status) == 0) return "";
    return std::string("system calls made outside libc are not trapped here (Syscall User Dispatch: ") +
           strerrorname_np(WEXITSTATUS(status)) + ")";
#else
    return "system calls made outside libc are not trapped on this machine (no Syscall User Dispatch)";
#endif
}

}  // namespace qztest

#if defined(__x86_64__)
namespace qztest {

inline long inline_system_call(long nr, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0, long f = 0) {
    long result;
    register long r10 asm("r10") = d;
    register long r8 asm("r8") = e;
    register long r9 asm("r9") = f;
    asm volatile("syscall"
                 : "=a"(result)
                 : "a"(nr), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8), "r"(r9)
                 : "rcx", "r11", "memory");
    return result;
}

}  // namespace qztest
#endif

#endif
