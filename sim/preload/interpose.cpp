// The libc entry points that the emulator takes over. Each asks the
// dispatcher first and passes anything that is not the board's to the system.
// The fortified (__*_chk, __open_2) and 64-bit variants are here because the
// compilers emit them for ordinary calls.
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <limits>

#include "dispatch.h"
#include "real.h"

namespace d = qzsim::dispatch;

namespace {

mode_t mode_arg(int flags, va_list ap) {
    return (flags & (O_CREAT | O_TMPFILE)) ? static_cast<mode_t>(va_arg(ap, unsigned int)) : 0;
}

int do_openat(int dirfd, const char* path, int flags, mode_t mode) {
    bool handled;
    int fd = d::open(dirfd, path, flags, mode, &handled);
    if (handled) return fd;
    fd = qzsim::real::openat(dirfd, path, flags, mode);
    if (fd >= 0) d::forget(fd);
    return fd;
}

FILE* do_fopen(const char* path, const char* mode, bool wide) {
    bool handled;
    FILE* f = d::fopen(path, mode, &handled);
    if (handled) return f;
    using Fn = FILE* (*)(const char*, const char*);
    static const Fn real_fopen = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "fopen"));
    static const Fn real_fopen64 = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "fopen64"));
    f = (wide && real_fopen64) ? real_fopen64(path, mode) : real_fopen(path, mode);
    if (f) d::forget(fileno(f));
    return f;
}

uint64_t to_ns(const struct timespec* ts) {
    if (!ts || ts->tv_sec < 0) return 0;
    return static_cast<uint64_t>(ts->tv_sec) * 1000000000ull + static_cast<uint64_t>(ts->tv_nsec);
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    return do_openat(AT_FDCWD, path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    return do_openat(AT_FDCWD, path, flags | O_LARGEFILE, mode);
}

int openat(int dirfd, const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    return do_openat(dirfd, path, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    return do_openat(dirfd, path, flags | O_LARGEFILE, mode);
}

int __open_2(const char* path, int flags) { return do_openat(AT_FDCWD, path, flags, 0); }
int __open64_2(const char* path, int flags) { return do_openat(AT_FDCWD, path, flags | O_LARGEFILE, 0); }
int __openat_2(int dirfd, const char* path, int flags) { return do_openat(dirfd, path, flags, 0); }
int __openat64_2(int dirfd, const char* path, int flags) {
    return do_openat(dirfd, path, flags | O_LARGEFILE, 0);
}

int creat(const char* path, mode_t mode) { return do_openat(AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC, mode); }
int creat64(const char* path, mode_t mode) {
    return do_openat(AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC | O_LARGEFILE, mode);
}

FILE* fopen(const char* path, const char* mode) { return do_fopen(path, mode, false); }
FILE* fopen64(const char* path, const char* mode) { return do_fopen(path, mode, true); }

int close(int fd) {
    bool handled;
    int r = d::close(fd, &handled);
    return handled ? r : qzsim::real::close(fd);
}

int dup(int oldfd) noexcept {
    using Fn = int (*)(int);
    static const Fn real_dup = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "dup"));
    int fd = real_dup(oldfd);
    if (fd >= 0) d::duplicated(oldfd, fd);
    return fd;
}

int dup2(int oldfd, int newfd) noexcept {
    using Fn = int (*)(int, int);
    static const Fn real_dup2 = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "dup2"));
    int fd = real_dup2(oldfd, newfd);
    if (fd >= 0 && oldfd != newfd) d::duplicated(oldfd, fd);
    return fd;
}

int dup3(int oldfd, int newfd, int flags) noexcept {
    using Fn = int (*)(int, int, int);
    static const Fn real_dup3 = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "dup3"));
    int fd = real_dup3(oldfd, newfd, flags);
    if (fd >= 0) d::duplicated(oldfd, fd);
    return fd;
}

namespace {
int do_fcntl(bool large, int fd, int cmd, void* arg) {
    using Fn = int (*)(int, int, ...);
    static const Fn real_fcntl = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "fcntl"));
    static const Fn real_fcntl64 = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "fcntl64"));
    Fn fn = (large && real_fcntl64) ? real_fcntl64 : real_fcntl;
    int r = fn(fd, cmd, arg);
    if (r >= 0 && (cmd == F_DUPFD || cmd == F_DUPFD_CLOEXEC)) d::duplicated(fd, r);
    return r;
}
}  // namespace

// The third argument is an int or a pointer; both travel as one word here.
int fcntl(int fd, int cmd, ...) {
    va_list ap;
    va_start(ap, cmd);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    return do_fcntl(false, fd, cmd, arg);
}

int fcntl64(int fd, int cmd, ...) {
    va_list ap;
    va_start(ap, cmd);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    return do_fcntl(true, fd, cmd, arg);
}

ssize_t read(int fd, void* buf, size_t count) {
    bool handled;
    ssize_t r = d::read(fd, buf, count, &handled);
    return handled ? r : qzsim::real::read(fd, buf, count);
}

ssize_t __read_chk(int fd, void* buf, size_t count, size_t buflen) {
    if (count > buflen) {
        using Fn = ssize_t (*)(int, void*, size_t, size_t);
        static const Fn real_chk = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "__read_chk"));
        return real_chk(fd, buf, count, buflen);  // reports the overflow
    }
    return read(fd, buf, count);
}

ssize_t write(int fd, const void* buf, size_t count) {
    bool handled;
    ssize_t r = d::write(fd, buf, count, &handled);
    return handled ? r : qzsim::real::write(fd, buf, count);
}

ssize_t pread(int fd, void* buf, size_t count, off_t offset) {
    bool handled;
    ssize_t r = d::pread(fd, buf, count, offset, &handled);
    if (handled) return r;
    using Fn = ssize_t (*)(int, void*, size_t, off_t);
    static const Fn real_pread = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "pread"));
    return real_pread(fd, buf, count, offset);
}

ssize_t pread64(int fd, void* buf, size_t count, off64_t offset) {
    bool handled;
    ssize_t r = d::pread(fd, buf, count, offset, &handled);
    return handled ? r : qzsim::real::pread(fd, buf, count, offset);
}

ssize_t __pread_chk(int fd, void* buf, size_t count, off_t offset, size_t buflen) {
    if (count > buflen) {
        using Fn = ssize_t (*)(int, void*, size_t, off_t, size_t);
        static const Fn real_chk = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "__pread_chk"));
        return real_chk(fd, buf, count, offset, buflen);
    }
    return pread(fd, buf, count, offset);
}

ssize_t __pread64_chk(int fd, void* buf, size_t count, off64_t offset, size_t buflen) {
    if (count > buflen) {
        using Fn = ssize_t (*)(int, void*, size_t, off64_t, size_t);
        static const Fn real_chk = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "__pread64_chk"));
        return real_chk(fd, buf, count, offset, buflen);
    }
    return pread64(fd, buf, count, offset);
}

ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) {
    bool handled;
    ssize_t r = d::pwrite(fd, buf, count, offset, &handled);
    if (handled) return r;
    using Fn = ssize_t (*)(int, const void*, size_t, off_t);
    static const Fn real_pwrite = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "pwrite"));
    return real_pwrite(fd, buf, count, offset);
}

ssize_t pwrite64(int fd, const void* buf, size_t count, off64_t offset) {
    bool handled;
    ssize_t r = d::pwrite(fd, buf, count, offset, &handled);
    return handled ? r : qzsim::real::pwrite(fd, buf, count, offset);
}

off_t lseek(int fd, off_t offset, int whence) noexcept {
    bool handled;
    off64_t r = d::lseek(fd, offset, whence, &handled);
    if (handled) {
        if (r > static_cast<off64_t>(std::numeric_limits<off_t>::max())) {
            errno = EOVERFLOW;
            return -1;
        }
        return static_cast<off_t>(r);
    }
    using Fn = off_t (*)(int, off_t, int);
    static const Fn real_lseek = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "lseek"));
    return real_lseek(fd, offset, whence);
}

off64_t lseek64(int fd, off64_t offset, int whence) noexcept {
    bool handled;
    off64_t r = d::lseek(fd, offset, whence, &handled);
    return handled ? r : qzsim::real::lseek(fd, offset, whence);
}

int ioctl(int fd, unsigned long request, ...) noexcept {
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    bool handled;
    int r = d::ioctl(fd, request, arg, &handled);
    return handled ? r : qzsim::real::ioctl(fd, request, arg);
}

void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) noexcept {
    bool handled;
    void* p = d::mmap(addr, length, prot, flags, fd, offset, &handled);
    if (handled) return p;
    using Fn = void* (*)(void*, size_t, int, int, int, off_t);
    static const Fn real_mmap = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "mmap"));
    return real_mmap(addr, length, prot, flags, fd, offset);
}

void* mmap64(void* addr, size_t length, int prot, int flags, int fd, off64_t offset) noexcept {
    bool handled;
    void* p = d::mmap(addr, length, prot, flags, fd, offset, &handled);
    return handled ? p : qzsim::real::mmap(addr, length, prot, flags, fd, offset);
}

int munmap(void* addr, size_t length) noexcept {
    bool handled;
    int r = d::munmap(addr, length, &handled);
    return handled ? r : qzsim::real::munmap(addr, length);
}

int nanosleep(const struct timespec* req, struct timespec* rem) {
    if (req && req->tv_nsec >= 0 && req->tv_nsec < 1000000000L && d::sleep_ns(to_ns(req))) {
        if (rem) rem->tv_sec = 0, rem->tv_nsec = 0;
        return 0;
    }
    return qzsim::real::nanosleep(req, rem);
}

int clock_nanosleep(clockid_t clock, int flags, const struct timespec* req, struct timespec* rem) {
    if (d::active() && req && req->tv_nsec >= 0 && req->tv_nsec < 1000000000L) {
        uint64_t ns = to_ns(req);
        if (flags & TIMER_ABSTIME) {
            struct timespec now;
            clock_gettime(clock, &now);
            uint64_t n = to_ns(&now);
            ns = ns > n ? ns - n : 0;
        }
        if (d::sleep_ns(ns)) return 0;
    }
    using Fn = int (*)(clockid_t, int, const struct timespec*, struct timespec*);
    static const Fn real_cns = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "clock_nanosleep"));
    return real_cns(clock, flags, req, rem);
}

int usleep(useconds_t usec) {
    if (d::sleep_ns(static_cast<uint64_t>(usec) * 1000ull)) return 0;
    using Fn = int (*)(useconds_t);
    static const Fn real_usleep = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "usleep"));
    return real_usleep(usec);
}

unsigned int sleep(unsigned int seconds) {
    if (d::sleep_ns(static_cast<uint64_t>(seconds) * 1000000000ull)) return 0;
    using Fn = unsigned int (*)(unsigned int);
    static const Fn real_sleep = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "sleep"));
    return real_sleep(seconds);
}

// 32-bit boards: programs built with 64-bit time_t (_TIME_BITS=64) call
// these instead of the plain names.
#if __SIZEOF_POINTER__ == 4 && defined(__GLIBC__)
struct qzsim_timespec64 {
    int64_t tv_sec;
    int32_t tv_nsec;
    int32_t padding;
};

static bool sleep_ts64(const qzsim_timespec64* req) {
    if (!req || req->tv_sec < 0 || req->tv_nsec < 0 || req->tv_nsec >= 1000000000) return false;
    return d::sleep_ns(static_cast<uint64_t>(req->tv_sec) * 1000000000ull + static_cast<uint64_t>(req->tv_nsec));
}

int __nanosleep64(const qzsim_timespec64* req, qzsim_timespec64* rem) {
    if (sleep_ts64(req)) {
        if (rem) *rem = qzsim_timespec64{0, 0, 0};
        return 0;
    }
    using Fn = int (*)(const qzsim_timespec64*, qzsim_timespec64*);
    static const Fn real_fn = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "__nanosleep64"));
    if (!real_fn) {
        errno = ENOSYS;
        return -1;
    }
    return real_fn(req, rem);
}

int __clock_nanosleep_time64(clockid_t clock, int flags, const qzsim_timespec64* req, qzsim_timespec64* rem) {
    if (d::active() && !(flags & TIMER_ABSTIME) && sleep_ts64(req)) return 0;
    using Fn = int (*)(clockid_t, int, const qzsim_timespec64*, qzsim_timespec64*);
    static const Fn real_fn = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "__clock_nanosleep_time64"));
    if (!real_fn) return ENOSYS;
    return real_fn(clock, flags, req, rem);
}

int __ioctl_time64(int fd, unsigned long request, ...) {
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    bool handled;
    int r = d::ioctl(fd, request, arg, &handled);
    if (handled) return r;
    using Fn = int (*)(int, unsigned long, ...);
    static const Fn real_fn = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "__ioctl_time64"));
    return real_fn ? real_fn(fd, request, arg) : qzsim::real::ioctl(fd, request, arg);
}

int __fcntl_time64(int fd, int cmd, ...) {
    va_list ap;
    va_start(ap, cmd);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    using Fn = int (*)(int, int, ...);
    static const Fn real_fn = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "__fcntl_time64"));
    int r = real_fn ? real_fn(fd, cmd, arg) : do_fcntl(true, fd, cmd, arg);
    if (real_fn && r >= 0 && (cmd == F_DUPFD || cmd == F_DUPFD_CLOEXEC)) d::duplicated(fd, r);
    return r;
}
#endif

// ---- metadata: a board path is what its model says, never the host's ----

}  // extern "C"

namespace {

template <typename Stat>
void fill_stat(Stat* st, d::PathKind kind, mode_t perms) {
    std::memset(st, 0, sizeof *st);
    st->st_mode = perms | (kind == d::PathKind::Directory ? S_IFDIR : kind == d::PathKind::Device ? S_IFCHR : S_IFREG);
    st->st_nlink = kind == d::PathKind::Directory ? 2 : 1;
    st->st_blksize = 4096;
    st->st_size = kind == d::PathKind::File ? 4096 : 0;  // sysfs attributes report a page
}

// -1: not the board's; otherwise the call's result (0 or -1 with errno).
template <typename Stat, typename Fstat>
int board_stat(int dirfd, const char* path, Stat* st, Fstat real_fstat) {
    bool handled;
    d::PathKind kind;
    mode_t perms = 0;
    int backing = -1;
    int r = d::probe(dirfd, path, &handled, &kind, &perms, &backing);
    if (!handled) return -2;
    if (r < 0) {
        errno = -r;
        return -1;
    }
    if (backing >= 0) {
        int ok = real_fstat(backing, st);
        qzsim::real::close(backing);
        if (ok == 0) return 0;
    }
    fill_stat(st, kind, perms);
    return 0;
}

int board_access(int dirfd, const char* path, int mode) {
    struct stat st;
    int r = board_stat(dirfd, path, &st, [](int fd, struct stat* s) { return fstat(fd, s); });
    if (r != 0) return r;
    if (((mode & R_OK) && !(st.st_mode & S_IRUSR)) || ((mode & W_OK) && !(st.st_mode & S_IWUSR)) ||
        ((mode & X_OK) && !(st.st_mode & S_IXUSR))) {
        errno = EACCES;
        return -1;
    }
    return 0;
}

template <typename Fn>
Fn next_fn(const char* name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

int fstat_of(int fd, struct stat* st) { return fstat(fd, st); }
int fstat_of(int fd, struct stat64* st) { return fstat64(fd, st); }

// stat and lstat, in either size: a board path answers from its model (a
// board node is never a link), anything else goes to the system.
template <typename Stat>
int path_stat(int (*system_fn)(const char*, Stat*), const char* path, Stat* st) {
    int r = board_stat(AT_FDCWD, path, st, [](int fd, Stat* s) { return fstat_of(fd, s); });
    return r != -2 ? r : system_fn(path, st);
}

template <typename Stat>
int at_stat(int (*system_fn)(int, const char*, Stat*, int), int dirfd, const char* path, Stat* st, int flags) {
    if (*path) {
        int r = board_stat(dirfd, path, st, [](int fd, Stat* s) { return fstat_of(fd, s); });
        if (r != -2) return r;
    }
    return system_fn(dirfd, path, st, flags);
}

#define QZSIM_SYSTEM(name, type) static const auto system_fn = next_fn<type>(name)

}  // namespace

extern "C" {

int stat(const char* path, struct stat* st) noexcept {
    QZSIM_SYSTEM("stat", int (*)(const char*, struct stat*));
    return path_stat(system_fn, path, st);
}
int lstat(const char* path, struct stat* st) noexcept {
    QZSIM_SYSTEM("lstat", int (*)(const char*, struct stat*));
    return path_stat(system_fn, path, st);
}
int fstatat(int dirfd, const char* path, struct stat* st, int flags) noexcept {
    QZSIM_SYSTEM("fstatat", int (*)(int, const char*, struct stat*, int));
    return at_stat(system_fn, dirfd, path, st, flags);
}
int stat64(const char* path, struct stat64* st) noexcept {
    QZSIM_SYSTEM("stat64", int (*)(const char*, struct stat64*));
    return path_stat(system_fn, path, st);
}
int lstat64(const char* path, struct stat64* st) noexcept {
    QZSIM_SYSTEM("lstat64", int (*)(const char*, struct stat64*));
    return path_stat(system_fn, path, st);
}
int fstatat64(int dirfd, const char* path, struct stat64* st, int flags) noexcept {
    QZSIM_SYSTEM("fstatat64", int (*)(int, const char*, struct stat64*, int));
    return at_stat(system_fn, dirfd, path, st, flags);
}

int statx(int dirfd, const char* path, int flags, unsigned int mask, struct statx* stx) noexcept {
    if (*path) {
        bool handled;
        d::PathKind kind;
        mode_t perms = 0;
        int backing = -1;
        int r = d::probe(dirfd, path, &handled, &kind, &perms, &backing);
        if (handled) {
            if (r < 0) {
                errno = -r;
                return -1;
            }
            static const auto real_statx =
                next_fn<int (*)(int, const char*, int, unsigned int, struct statx*)>("statx");
            if (backing >= 0) {
                int ok = real_statx(backing, "", AT_EMPTY_PATH, mask, stx);
                qzsim::real::close(backing);
                if (ok == 0) return 0;
            }
            struct stat st;
            fill_stat(&st, kind, perms);
            std::memset(stx, 0, sizeof *stx);
            stx->stx_mask = STATX_BASIC_STATS;
            stx->stx_mode = static_cast<uint16_t>(st.st_mode);
            stx->stx_nlink = static_cast<uint32_t>(st.st_nlink);
            stx->stx_blksize = static_cast<uint32_t>(st.st_blksize);
            stx->stx_size = static_cast<uint64_t>(st.st_size);
            return 0;
        }
    }
    static const auto real_fn = next_fn<int (*)(int, const char*, int, unsigned int, struct statx*)>("statx");
    return real_fn(dirfd, path, flags, mask, stx);
}

int access(const char* path, int mode) noexcept {
    int r = board_access(AT_FDCWD, path, mode);
    if (r != -2) return r;
    static const auto real_fn = next_fn<int (*)(const char*, int)>("access");
    return real_fn(path, mode);
}

int faccessat(int dirfd, const char* path, int mode, int flags) noexcept {
    int r = board_access(dirfd, path, mode);
    if (r != -2) return r;
    static const auto real_fn = next_fn<int (*)(int, const char*, int, int)>("faccessat");
    return real_fn(dirfd, path, mode, flags);
}

// A directory of the board lists what backs it; one the model keeps only in
// its head cannot be listed (ENOTSUP) and is never the host's.
DIR* opendir(const char* path) {
    bool handled;
    d::PathKind kind;
    mode_t perms = 0;
    int backing = -1;
    int r = d::probe(AT_FDCWD, path, &handled, &kind, &perms, &backing);
    if (handled) {
        if (r < 0) {
            errno = -r;
            return nullptr;
        }
        if (kind != d::PathKind::Directory) {
            if (backing >= 0) qzsim::real::close(backing);
            errno = ENOTDIR;
            return nullptr;
        }
        if (backing < 0) {
            errno = ENOTSUP;
            return nullptr;
        }
        DIR* dir = fdopendir(backing);
        if (!dir) qzsim::real::close(backing);
        return dir;
    }
    static const auto real_fn = next_fn<DIR* (*)(const char*)>("opendir");
    return real_fn(path);
}

}  // extern "C"
