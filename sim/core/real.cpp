/*
 * Passes file, mapping, ioctl and sleep calls straight to the C library, past this library's own
 * interposers of the same names. Each wrapper finds its symbol through next() at its first call,
 * keeps the pointer in a function-local static, and hands back the result and errno as the call
 * left them. Where glibc has a variant with 64-bit offsets, that one is looked up, so an off64_t
 * arrives whole. write_all is built on the write wrapper and so bypasses the interposers too.
 */
#include "real.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace qzsim::real {
namespace {

// Resolved once; RTLD_NEXT skips this library's own interposers.
template <typename Fn>
Fn next(const char* name) {
    void* sym = dlsym(RTLD_NEXT, name);
    if (!sym) sym = dlsym(RTLD_DEFAULT, name);
    // Without the real function a wrapper has nothing to forward to, so the process ends here with
    // the name rather than at a jump through null.
    if (!sym) {
        std::fprintf(stderr, "qz-sim: cannot resolve %s\n", name);
        std::abort();
    }
    return reinterpret_cast<Fn>(sym);
}

// The static is initialised at the wrapper's first call, under C++'s thread-safe initialisation,
// so threads racing there share one lookup.
#define QZSIM_REAL(var, type, name) static const type var = next<type>(name)

}  // namespace

// The mode is always passed on; the system looks at it only when the flags can create a file.
int open(const char* path, int flags, mode_t mode) {
    using Fn = int (*)(const char*, int, ...);
    QZSIM_REAL(fn, Fn, "open64");
    return fn(path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, mode_t mode) {
    using Fn = int (*)(int, const char*, int, ...);
    QZSIM_REAL(fn, Fn, "openat64");
    return fn(dirfd, path, flags, mode);
}

int close(int fd) {
    using Fn = int (*)(int);
    QZSIM_REAL(fn, Fn, "close");
    return fn(fd);
}

ssize_t read(int fd, void* buf, size_t count) {
    using Fn = ssize_t (*)(int, void*, size_t);
    QZSIM_REAL(fn, Fn, "read");
    return fn(fd, buf, count);
}

ssize_t write(int fd, const void* buf, size_t count) {
    using Fn = ssize_t (*)(int, const void*, size_t);
    QZSIM_REAL(fn, Fn, "write");
    return fn(fd, buf, count);
}

ssize_t pread(int fd, void* buf, size_t count, off64_t offset) {
    using Fn = ssize_t (*)(int, void*, size_t, off64_t);
    QZSIM_REAL(fn, Fn, "pread64");
    return fn(fd, buf, count, offset);
}

ssize_t pwrite(int fd, const void* buf, size_t count, off64_t offset) {
    using Fn = ssize_t (*)(int, const void*, size_t, off64_t);
    QZSIM_REAL(fn, Fn, "pwrite64");
    return fn(fd, buf, count, offset);
}

off64_t lseek(int fd, off64_t offset, int whence) {
    using Fn = off64_t (*)(int, off64_t, int);
    QZSIM_REAL(fn, Fn, "lseek64");
    return fn(fd, offset, whence);
}

int ioctl(int fd, unsigned long request, void* arg) {
    using Fn = int (*)(int, unsigned long, ...);
    QZSIM_REAL(fn, Fn, "ioctl");
    return fn(fd, request, arg);
}

// Failure is MAP_FAILED, not null.
void* mmap(void* addr, size_t length, int prot, int flags, int fd, off64_t offset) {
    using Fn = void* (*)(void*, size_t, int, int, int, off64_t);
    QZSIM_REAL(fn, Fn, "mmap64");
    return fn(addr, length, prot, flags, fd, offset);
}

int munmap(void* addr, size_t length) {
    using Fn = int (*)(void*, size_t);
    QZSIM_REAL(fn, Fn, "munmap");
    return fn(addr, length);
}

int nanosleep(const struct timespec* req, struct timespec* rem) {
    using Fn = int (*)(const struct timespec*, struct timespec*);
    QZSIM_REAL(fn, Fn, "nanosleep");
    return fn(req, rem);
}

// A count of 0 succeeds without a call. On false, errno is that of the failed write, and what was
// written before it stays written.
bool write_all(int fd, const void* buf, size_t count) {
    const char* p = static_cast<const char*>(buf);
    while (count > 0) {
        ssize_t n = write(fd, p, count);
        if (n < 0) {
            // A signal came before any byte was moved, so the same range is tried again.
            if (errno == EINTR) continue;
            return false;
        }
        // After a short write the rest follows: 4 of 10 bytes taken leaves p 4 further on and
        // count at 6.
        p += n;
        count -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace qzsim::real
