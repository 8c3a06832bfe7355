// The libc entry points that the emulator takes over. Each asks the
// dispatcher first and passes anything that is not the board's on to libc
// through the one table of real.h. The fortified (__*_chk, __open_2) and
// 64-bit variants are here because the compilers emit them for ordinary
// calls.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "board_stat.h"
#include "dispatch.h"
#include "node.h"
#include "real.h"
#include "state.h"

namespace d = qzsim::dispatch;
namespace r = qzsim::real;

namespace {

mode_t mode_arg(int flags, va_list ap) {
    return (flags & (O_CREAT | O_TMPFILE)) ? static_cast<mode_t>(va_arg(ap, unsigned int)) : 0;
}

// The system's open with no symbolic link allowed on the way (openat2's
// RESOLVE_NO_SYMLINKS): the descriptor, or -1 with errno; kLinkOnTheWay
// when there was one (or the system has no openat2, as qemu-user has not),
// so the path is to be looked up here first.
constexpr int kLinkOnTheWay = -2;

int open_without_links(int dirfd, const char* path, int flags, mode_t mode) {
    // Set once the kernel has answered ENOSYS, so later opens skip a system call that cannot work.
    // Relaxed order is enough because the flag guards no other data: a thread that reads it too
    // early makes one more failing call and gets the same answer.
    static std::atomic<bool> unavailable{false};
    if (unavailable.load(std::memory_order_relaxed)) return kLinkOnTheWay;
    struct open_how how = {};
    // The flags field of open_how is 64 bits wide. Going through unsigned int keeps a flags value
    // with its top bit set from being sign-extended into the upper half, where openat2 refuses
    // bits it does not know.
    how.flags = static_cast<unsigned int>(flags);
    how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
    // Magic links are refused too, so a path through /proc/self/fd/3 ends in ELOOP here and gets
    // the full lookup instead of being opened unseen.
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const long fd = r::syscall(SYS_openat2, static_cast<long>(dirfd), path, &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno == ENOSYS) unavailable.store(true, std::memory_order_relaxed);
    // openat2 refuses some flags and modes open takes: the lookup here, then open.
    // A container's seccomp profile may refuse it (EPERM): the same, without asking again for nothing.
    if (errno == ENOSYS || errno == ELOOP || errno == EINVAL || errno == E2BIG || errno == EPERM) return kLinkOnTheWay;
    // Any other error is the final answer, with errno still the kernel's. The walk stops at the
    // first link with ELOOP, so an ENOENT, for instance, means that no link came before the
    // missing name and a second lookup would find nothing else.
    return -1;
}

// A link the path ends in is not followed with O_NOFOLLOW, nor by an open
// that must create the file.
d::Last last_of_open(int flags) {
    // O_CREAT and O_EXCL count only together. O_CREAT alone opens or creates the file a link
    // points to, so it gives Follow, while the pair must fail with EEXIST on the link itself, so
    // it gives Keep.
    return (flags & O_NOFOLLOW) || (flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL) ? d::Last::Keep
                                                                                      : d::Last::Follow;
}

// An open on the board where the kernel's lookup leads there, else the host's.
int open_on_board_or_host(int dirfd, const char* path, int flags, mode_t mode) {
    // The order goes from cheap to costly: the dispatcher with the path as the program gave it,
    // then one host open that tolerates no link, and only when that finds a link the full lookup
    // of kernel_path, after which the board is asked a second time.
    bool handled;
    int fd = d::open(dirfd, path, flags, mode, &handled);
    if (handled) return d::as_libc(fd);
    if (!d::active()) return r::openat(dirfd, path, flags, mode);
    std::string host;
    const char* named = d::host_path_by_name(dirfd, path, &host);
    // A null path skips the lookups, which need a string, and goes to the system's openat below
    // for its usual error.
    if (path) {
        // The attempt without links may fail only because of a link and leave ELOOP or ENOSYS in
        // errno. The value is put back before the slower way, so that an open that succeeds there
        // does not show the program an error it never had.
        const int saved = errno;
        fd = open_without_links(dirfd, named, flags, mode);
        if (fd != kLinkOnTheWay) {
            // The kernel reuses descriptor numbers. An entry still kept under this number from an
            // earlier board descriptor would send the reads and writes of this host file to the
            // board.
            if (fd >= 0) d::forget(fd);
            return fd;
        }
        errno = saved;
        const std::string p = d::kernel_path(dirfd, path, last_of_open(flags));
        if (qzsim::is_board_path(p)) {
            // The path is absolute and its links are already followed, so dirfd no longer matters
            // and AT_FDCWD stands in for it.
            fd = d::open(AT_FDCWD, p.c_str(), flags, mode, &handled);
            return handled ? d::as_libc(fd) : -1;
        }
        // The name found before was made without following links. A link may lead into the board's
        // own directories, so the host's name is worked out again, this time with the links
        // followed as this open would follow them.
        named = d::host_path(path, &host, dirfd, last_of_open(flags));
    }
    fd = r::openat(dirfd, named, flags, mode);
    if (fd >= 0) d::forget(fd);
    return fd;
}

int do_openat(int dirfd, const char* path, int flags, mode_t mode) {
    const int fd = open_on_board_or_host(dirfd, path, flags, mode);
    // The kernel hands out the lowest free number, so a program that has closed descriptor 1 and
    // opens a file gets 1 back. Standard output must then follow to the new file. A failed open
    // gives -1 and is left out by the first test.
    if (fd >= 0 && fd <= STDERR_FILENO) d::standard_descriptor_changed(fd);
    return fd;
}

// newfd is what oldfd is now; a standard stream follows its descriptor.
void duplicated(int oldfd, int newfd) {
    // The table entry is changed before the stream is told, because the stream is set up by what
    // newfd refers to at that moment.
    d::duplicated(oldfd, newfd);
    if (newfd <= STDERR_FILENO) d::standard_descriptor_changed(newfd);
}

// Serves fopen and fopen64, which differ only in the libc function handed in for files that are
// not the board's. Both ways out tell the standard stream when the new file landed on descriptor
// 0, 1 or 2.
FILE* do_fopen(const char* path, const char* mode, r::fopen_type system_fopen) {
    bool handled;
    FILE* f = d::fopen(path, mode, &handled);
    if (f && fileno(f) <= STDERR_FILENO) d::standard_descriptor_changed(fileno(f));
    if (handled) return f;
    // host_path may return a pointer into this string, so it has to live until libc's fopen has
    // returned.
    std::string host;
    f = system_fopen(d::host_path(path, &host), mode);
    if (f) d::forget(fileno(f));
    if (f && fileno(f) <= STDERR_FILENO) d::standard_descriptor_changed(fileno(f));
    return f;
}

// The emulator's own descriptors are hidden from the program: a call on one of them gets EBADF,
// the answer for a number that is not open.
int not_open() {
    errno = EBADF;
    return -1;
}

// The program's dup2 or dup3 (dup) onto newfd, which may be one of the
// emulator's own: that one moves aside first, so the number becomes the
// program's alone. Not in a vfork child, whose move would be its parent's.
template <typename Dup>
int dup_onto(int oldfd, int newfd, Dup dup) {
    // Tested first, so the program can never get a copy of a descriptor of the emulator's, not
    // even by naming the same number twice.
    if (qzsim::is_own_descriptor(oldfd)) return not_open();
    if (!qzsim::is_own_descriptor(newfd) || d::shares_parents_memory()) return dup();
    // The emulator uses its descriptors with the process lock held (the board's includes it).
    qzsim::ProcessLock lock;
    // The lock stays held from the move until dup has replaced the number. Otherwise another
    // thread of the emulator could use the old number after it has become the program's file. For
    // example, with newfd 50 the emulator's file first goes to another number, and then dup2 puts
    // the program's file on 50.
    if (!qzsim::move_own_descriptor(newfd)) return -1;
    const int fd = dup();
    if (fd < 0) {
        const int err = errno;
        // A successful dup replaces the old number by itself. After a failed one it would stay
        // open as a second way to the emulator's file, so it is closed here, with errno kept
        // because the program must see why dup failed.
        r::close(newfd);  // the moved one's old number, still open
        errno = err;
    }
    return fd;
}

int do_fcntl(r::fcntl_type system_fcntl, int fd, int cmd, void* arg) {
    if (qzsim::is_own_descriptor(fd)) return not_open();
    // Only the status flags are asked of the dispatcher. Other commands, such as F_GETFD and
    // F_SETFD, go to the kernel even for a board descriptor, since the placeholder beneath it is a
    // real descriptor that carries close-on-exec.
    if (cmd == F_GETFL || cmd == F_SETFL) {
        bool handled;
        const int flags = d::status_flags(fd, cmd, reinterpret_cast<long>(arg), &handled);
        if (handled) return d::as_libc(flags);
    }
    const int result = system_fcntl(fd, cmd, arg);
    // F_DUPFD picks a free number at or above its argument, so it cannot land on one of the
    // emulator's own descriptors and nothing has to move aside, unlike in dup2.
    if (result >= 0 && (cmd == F_DUPFD || cmd == F_DUPFD_CLOEXEC)) duplicated(fd, result);
    return result;
}

// Nanoseconds must lie between 0 and 999999999. A request that is null or outside this range is
// not slept in board time but goes to libc, which gives the error.
bool valid_timespec(const struct timespec* ts) { return ts && ts->tv_nsec >= 0 && ts->tv_nsec < 1000000000L; }

uint64_t to_ns(const struct timespec* ts) {
    if (!ts || ts->tv_sec < 0) return 0;
    // The sum is made in 64 bits, as 5 seconds are already 5000000000 ns, more than 32 bits hold.
    // A request of 2 s and 500000000 ns gives 2500000000.
    return static_cast<uint64_t>(ts->tv_sec) * 1000000000ull + static_cast<uint64_t>(ts->tv_nsec);
}

}  // namespace

// Declares both ap and the named variable in the function that uses it, so it can stand only once
// in a scope and not as the single statement of an if.
#define QZSIM_VA_ARG(last, type, var) \
    va_list ap;                       \
    va_start(ap, last);               \
    type var = va_arg(ap, type);      \
    va_end(ap)

extern "C" {

// ---- open, close, dup ------------------------------------------------------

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
    // On a 32-bit board O_LARGEFILE is what sets open64 apart from open: without it the kernel
    // refuses files too large for a 32-bit offset with EOVERFLOW.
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

// The compiler emits these fortified names for an open written without a mode, so there is none to
// pass on and 0 is given.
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

FILE* fopen(const char* path, const char* mode) { return do_fopen(path, mode, r::next_fopen()); }
FILE* fopen64(const char* path, const char* mode) {
    // Where libc has no separate fopen64, plain fopen does the work.
    return do_fopen(path, mode, r::next_fopen64() ? r::next_fopen64() : r::next_fopen());
}

int close(int fd) {
    // Programs that close every number in a loop, as daemons do when they start, come by here. The
    // emulator's descriptors survive such a loop and the program sees EBADF, as for any unused
    // number.
    if (qzsim::is_own_descriptor(fd)) return not_open();
    bool handled;
    int result = d::close(fd, &handled);
    result = handled ? d::as_libc(result) : r::close(fd);
    // Told after the close, whichever side did it, so that the stream no longer finds the old file
    // under its number.
    if (fd <= STDERR_FILENO) d::standard_descriptor_changed(fd);
    return result;
}

int dup(int oldfd) noexcept {
    if (qzsim::is_own_descriptor(oldfd)) return not_open();
    // The kernel copies the placeholder for a board descriptor, which gives the program a real
    // number; duplicated then makes that number a board descriptor too.
    int fd = r::next_dup()(oldfd);
    if (fd >= 0) duplicated(oldfd, fd);
    return fd;
}

int dup2(int oldfd, int newfd) noexcept {
    int fd = dup_onto(oldfd, newfd, [&] { return r::next_dup2()(oldfd, newfd); });
    // dup2 of a number onto itself changes nothing and returns it, so there is nothing to record.
    // dup3 refuses that case with EINVAL and needs no such test.
    if (fd >= 0 && oldfd != newfd) duplicated(oldfd, fd);
    return fd;
}

int dup3(int oldfd, int newfd, int flags) noexcept {
    int fd = dup_onto(oldfd, newfd, [&] { return r::next_dup3()(oldfd, newfd, flags); });
    if (fd >= 0) duplicated(oldfd, fd);
    return fd;
}

// The third argument is an int or a pointer; both travel as one word here.
int fcntl(int fd, int cmd, ...) {
    QZSIM_VA_ARG(cmd, void*, arg);
    return do_fcntl(r::next_fcntl(), fd, cmd, arg);
}

int fcntl64(int fd, int cmd, ...) {
    QZSIM_VA_ARG(cmd, void*, arg);
    return do_fcntl(r::next_fcntl64() ? r::next_fcntl64() : r::next_fcntl(), fd, cmd, arg);
}

// A board node is no terminal: libc's isatty asks the kernel beneath the
// interposers, which would answer EBADF for the placeholder.
int isatty(int fd) noexcept {
    std::string path;
    if (!d::node_path(fd, &path)) return r::next_isatty()(fd);
    errno = ENOTTY;
    return 0;
}

// ---- read, write, seek, ioctl, maps ------------------------------------------

ssize_t read(int fd, void* buf, size_t count) {
    bool handled;
    ssize_t n = d::read(fd, buf, count, &handled);
    // The dispatcher's answer holds count and error in one number: 12 is returned as it is, while
    // -5 becomes -1 with errno 5. The calls below follow the same pattern.
    return handled ? d::as_libc(n) : r::read(fd, buf, count);
}

ssize_t __read_chk(int fd, void* buf, size_t count, size_t buflen) {
    // buflen is the size the compiler knows the buffer to have. Asking for 64 bytes into a buffer
    // of 32 goes to libc's checked call, which ends the program; a request that fits is an
    // ordinary read.
    if (count > buflen) return r::next___read_chk()(fd, buf, count, buflen);  // reports the overflow
    return read(fd, buf, count);
}

ssize_t write(int fd, const void* buf, size_t count) {
    bool handled;
    ssize_t n = d::write(fd, buf, count, &handled);
    return handled ? d::as_libc(n) : r::write(fd, buf, count);
}

ssize_t pread(int fd, void* buf, size_t count, off_t offset) {
    bool handled;
    // The dispatcher takes a 64-bit offset for both pread and pread64, so on a 32-bit board the
    // narrower off_t is widened here.
    ssize_t n = d::pread(fd, buf, count, offset, &handled);
    return handled ? d::as_libc(n) : r::next_pread()(fd, buf, count, offset);
}

ssize_t pread64(int fd, void* buf, size_t count, off64_t offset) {
    bool handled;
    ssize_t n = d::pread(fd, buf, count, offset, &handled);
    return handled ? d::as_libc(n) : r::pread(fd, buf, count, offset);
}

ssize_t __pread_chk(int fd, void* buf, size_t count, off_t offset, size_t buflen) {
    if (count > buflen) return r::next___pread_chk()(fd, buf, count, offset, buflen);
    return pread(fd, buf, count, offset);
}

ssize_t __pread64_chk(int fd, void* buf, size_t count, off64_t offset, size_t buflen) {
    if (count > buflen) return r::next___pread64_chk()(fd, buf, count, offset, buflen);
    return pread64(fd, buf, count, offset);
}

ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) {
    bool handled;
    ssize_t n = d::pwrite(fd, buf, count, offset, &handled);
    return handled ? d::as_libc(n) : r::next_pwrite()(fd, buf, count, offset);
}

ssize_t pwrite64(int fd, const void* buf, size_t count, off64_t offset) {
    bool handled;
    ssize_t n = d::pwrite(fd, buf, count, offset, &handled);
    return handled ? d::as_libc(n) : r::pwrite(fd, buf, count, offset);
}

off_t lseek(int fd, off_t offset, int whence) noexcept {
    bool handled;
    off64_t at = d::lseek(fd, offset, whence, &handled);
    if (!handled) return r::next_lseek()(fd, offset, whence);
    if (at < 0) return static_cast<off_t>(d::as_libc(at));
    // Possible only where off_t has 32 bits: a position of 2147483648 is one above the largest
    // off_t and would turn negative in the cast, which a caller would take for a failure. With a
    // 64-bit off_t the test is never true.
    if (at > static_cast<off64_t>(std::numeric_limits<off_t>::max())) {
        errno = EOVERFLOW;
        return -1;
    }
    return static_cast<off_t>(at);
}

off64_t lseek64(int fd, off64_t offset, int whence) noexcept {
    bool handled;
    off64_t at = d::lseek(fd, offset, whence, &handled);
    return handled ? d::as_libc(at) : r::lseek(fd, offset, whence);
}

int ioctl(int fd, unsigned long request, ...) noexcept {
    QZSIM_VA_ARG(request, void*, arg);
    bool handled;
    int result = d::ioctl(fd, request, arg, &handled);
    return handled ? d::as_libc(result) : r::ioctl(fd, request, arg);
}

void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) noexcept {
    bool handled;
    void* p = d::mmap(addr, length, prot, flags, fd, offset, &handled);
    return handled ? p : r::next_mmap()(addr, length, prot, flags, fd, offset);
}

void* mmap64(void* addr, size_t length, int prot, int flags, int fd, off64_t offset) noexcept {
    bool handled;
    void* p = d::mmap(addr, length, prot, flags, fd, offset, &handled);
    return handled ? p : r::mmap(addr, length, prot, flags, fd, offset);
}

int munmap(void* addr, size_t length) noexcept {
    bool handled;
    // munmap names no descriptor, so the dispatcher can tell a board mapping only by its address
    // and length.
    int result = d::munmap(addr, length, &handled);
    return handled ? d::as_libc(result) : r::munmap(addr, length);
}

// ---- sleeps: board time ------------------------------------------------------

int nanosleep(const struct timespec* req, struct timespec* rem) {
    if (valid_timespec(req) && d::sleep_ns(to_ns(req))) {
        // Sleeping in board time is not cut short here, so no time is left over. When sleep_ns
        // gives false, libc does the sleeping and fills rem itself.
        if (rem) rem->tv_sec = 0, rem->tv_nsec = 0;
        return 0;
    }
    return r::nanosleep(req, rem);
}

int clock_nanosleep(clockid_t clock, int flags, const struct timespec* req, struct timespec* rem) {
    if (d::active() && valid_timespec(req)) {
        uint64_t ns = to_ns(req);
        // sleep_ns takes a length, so a deadline is turned into one by reading the clock the
        // caller named: a deadline of 105 s at 100.25 s leaves 4.75 s. A deadline already past
        // gives 0 rather than wrapping round to a huge unsigned number.
        if (flags & TIMER_ABSTIME) {
            struct timespec now;
            clock_gettime(clock, &now);
            uint64_t n = to_ns(&now);
            ns = ns > n ? ns - n : 0;
        }
        if (d::sleep_ns(ns)) return 0;
    }
    return r::next_clock_nanosleep()(clock, flags, req, rem);
}

int usleep(useconds_t usec) {
    if (d::sleep_ns(static_cast<uint64_t>(usec) * 1000ull)) return 0;
    return r::next_usleep()(usec);
}

unsigned int sleep(unsigned int seconds) {
    // The result of sleep is the number of seconds not slept, so 0 means the whole time has
    // passed.
    if (d::sleep_ns(static_cast<uint64_t>(seconds) * 1000000000ull)) return 0;
    return r::next_sleep()(seconds);
}

// 32-bit boards: programs built with 64-bit time_t (_TIME_BITS=64) call
// these instead of the plain names.
#if __SIZEOF_POINTER__ == 4 && defined(__GLIBC__)
struct qzsim_timespec64 {
    int64_t tv_sec;
    int32_t tv_nsec;
    // Fills the structure to 16 bytes, the size of the 64-bit timespec in glibc. Where int64_t is
    // aligned to only 4 bytes, as on 32-bit x86, it would otherwise have 12, and writing rem would
    // not match the caller's structure.
    int32_t padding;
};

static bool sleep_ts64(const qzsim_timespec64* req) {
    // false stands both for a request that is not valid and for no board being attached. In both
    // cases the callers go on to libc, which sleeps or reports the error.
    if (!req || req->tv_sec < 0 || req->tv_nsec < 0 || req->tv_nsec >= 1000000000) return false;
    return d::sleep_ns(static_cast<uint64_t>(req->tv_sec) * 1000000000ull + static_cast<uint64_t>(req->tv_nsec));
}

int __nanosleep64(const qzsim_timespec64* req, qzsim_timespec64* rem) {
    if (sleep_ts64(req)) {
        if (rem) *rem = qzsim_timespec64{0, 0, 0};
        return 0;
    }
    if (!r::next___nanosleep64()) {
        errno = ENOSYS;
        return -1;
    }
    return r::next___nanosleep64()(req, rem);
}

int __clock_nanosleep_time64(clockid_t clock, int flags, const qzsim_timespec64* req, qzsim_timespec64* rem) {
    if (d::active() && !(flags & TIMER_ABSTIME) && sleep_ts64(req)) return 0;
    // clock_nanosleep returns its error number directly and leaves errno alone, whereas
    // __nanosleep64 above has to set errno and return -1.
    if (!r::next___clock_nanosleep_time64()) return ENOSYS;
    return r::next___clock_nanosleep_time64()(clock, flags, req, rem);
}

int __ioctl_time64(int fd, unsigned long request, ...) {
    QZSIM_VA_ARG(request, void*, arg);
    bool handled;
    int result = d::ioctl(fd, request, arg, &handled);
    if (handled) return d::as_libc(result);
    return r::next___ioctl_time64() ? r::next___ioctl_time64()(fd, request, arg) : r::ioctl(fd, request, arg);
}

int __fcntl_time64(int fd, int cmd, ...) {
    QZSIM_VA_ARG(cmd, void*, arg);
    return do_fcntl(r::next___fcntl_time64() ? r::next___fcntl_time64() : r::next_fcntl(), fd, cmd, arg);
}
#endif

}  // extern "C"

// ---- metadata: a board path is what its device says, never the host's ----

namespace {

int board_access(int dirfd, const char* path, int mode, bool* handled) {
    struct stat st;
    // This -1 also comes back when the path is not the board's, so callers look at *handled before
    // they use the result.
    if (qzsim::board_stat(dirfd, path, &st, handled, r::next_fstat()) != 0) return -1;
    // The owner's permission bits decide, whoever the caller is. With mode 0444, R_OK passes and
    // W_OK gives EACCES. F_OK is 0, so it passes all three tests once the path is known to exist.
    if (((mode & R_OK) && !(st.st_mode & S_IRUSR)) || ((mode & W_OK) && !(st.st_mode & S_IWUSR)) ||
        ((mode & X_OK) && !(st.st_mode & S_IXUSR))) {
        errno = EACCES;
        return -1;
    }
    return 0;
}

void statx_of_info(d::PathInfo* p, unsigned int mask, struct statx* stx) {
    if (p->backing >= 0) {
        // A board path backed by a real file shows that file's size, times and inode number; only
        // the device number is replaced, so that all of /sys looks like one file system.
        const int ok = r::next_statx()(p->backing, "", AT_EMPTY_PATH, mask, stx);
        r::close(p->backing);
        // This function uses up the descriptor. It is marked as gone because stat_of_info gets the
        // same structure when statx failed and must not use or close a number that may by then
        // belong to another file.
        p->backing = -1;
        if (ok == 0) {
            stx->stx_dev_major = major(d::board_device(p->path));
            stx->stx_dev_minor = minor(d::board_device(p->path));
            return;
        }
    }
    struct stat st;
    qzsim::stat_of_info(p, &st, r::next_fstat());
    // Cleared first, so that no field, the spare ones included, keeps what was in the caller's
    // buffer.
    std::memset(stx, 0, sizeof *stx);
    stx->stx_mask = STATX_BASIC_STATS;
    stx->stx_mode = static_cast<uint16_t>(st.st_mode);
    stx->stx_nlink = static_cast<uint32_t>(st.st_nlink);
    stx->stx_blksize = static_cast<uint32_t>(st.st_blksize);
    stx->stx_size = static_cast<uint64_t>(st.st_size);
    stx->stx_ino = st.st_ino;
    stx->stx_dev_major = major(st.st_dev);
    stx->stx_dev_minor = minor(st.st_dev);
}

// statx of a board path, or (an empty path with AT_EMPTY_PATH) of a board descriptor.
int board_statx(int dirfd, const char* path, int flags, unsigned int mask, struct statx* stx, bool* handled) {
    d::PathInfo p;
    if (!*path) {
        *handled = (flags & AT_EMPTY_PATH) && d::node_path(dirfd, &p.path);
        if (!*handled) return -1;
        // A copy is needed because probe_board_path fills p while it still reads the path it was
        // given, which would otherwise be p's own string.
        const std::string node = p.path;
        // A descriptor can outlast what its path named. When the path can no longer be probed, the
        // call still succeeds and shows a plain file without permission bits, as the descriptor
        // itself is still open.
        if (d::probe_board_path(node, &p) < 0) p = d::PathInfo{node, d::PathKind::File, 0, -1};
    } else {
        const int result = d::probe(dirfd, path, handled, &p, (flags & AT_SYMLINK_NOFOLLOW) ? d::Last::Keep : d::Last::Follow);
        if (!*handled) return -1;
        if (result < 0) {
            errno = -result;
            return -1;
        }
    }
    // The statx on the backing file may fail and be made good by the answer built from stat. The
    // call then succeeds, so errno must not show that inner failure.
    const int saved = errno;
    statx_of_info(&p, mask, stx);
    errno = saved;
    return 0;
}

}  // namespace

extern "C" {

int stat(const char* path, struct stat* st) noexcept {
    return qzsim::path_stat(r::next_stat(), r::next_fstat(), path, st, d::Last::Follow);
}
int lstat(const char* path, struct stat* st) noexcept {
    return qzsim::path_stat(r::next_lstat(), r::next_fstat(), path, st, d::Last::Keep);
}
int fstatat(int dirfd, const char* path, struct stat* st, int flags) noexcept {
    return qzsim::at_stat(r::next_fstatat(), r::next_fstat(), dirfd, path, st, flags);
}
int fstat(int fd, struct stat* st) noexcept { return qzsim::fd_stat(r::next_fstat(), fd, st); }
// On 32-bit boards struct stat64 is laid out differently from struct stat, so the 64-bit calls
// hand over the 64-bit libc functions, fstat64 included.
int stat64(const char* path, struct stat64* st) noexcept {
    return qzsim::path_stat(r::next_stat64(), r::next_fstat64(), path, st, d::Last::Follow);
}
int lstat64(const char* path, struct stat64* st) noexcept {
    return qzsim::path_stat(r::next_lstat64(), r::next_fstat64(), path, st, d::Last::Keep);
}
int fstatat64(int dirfd, const char* path, struct stat64* st, int flags) noexcept {
    return qzsim::at_stat(r::next_fstatat64(), r::next_fstat64(), dirfd, path, st, flags);
}
int fstat64(int fd, struct stat64* st) noexcept { return qzsim::fd_stat(r::next_fstat64(), fd, st); }

int statx(int dirfd, const char* path, int flags, unsigned int mask, struct statx* stx) noexcept {
    bool handled;
    const int result = board_statx(dirfd, path, flags, mask, stx, &handled);
    if (handled) return result;
    std::string host;
    // dirfd can be passed on in either case: the kernel ignores it when host_path gives an
    // absolute path, and needs it when the name is left relative.
    return r::next_statx()(dirfd, d::host_path(path, &host, dirfd, (flags & AT_SYMLINK_NOFOLLOW) ? d::Last::Keep : d::Last::Follow), flags, mask, stx);
}

int access(const char* path, int mode) noexcept {
    bool handled;
    const int result = board_access(AT_FDCWD, path, mode, &handled);
    std::string host;
    return handled ? result : r::next_access()(d::host_path(path, &host), mode);
}

// libc's own look at the path beneath the interposers.
int euidaccess(const char* path, int mode) noexcept {
    bool handled;
    const int result = board_access(AT_FDCWD, path, mode, &handled);
    std::string host;
    return handled ? result : r::next_euidaccess()(d::host_path(path, &host), mode);
}

int eaccess(const char* path, int mode) noexcept {
    bool handled;
    const int result = board_access(AT_FDCWD, path, mode, &handled);
    std::string host;
    return handled ? result : r::next_eaccess()(d::host_path(path, &host), mode);
}

int faccessat(int dirfd, const char* path, int mode, int flags) noexcept {
    bool handled;
    const int result = board_access(dirfd, path, mode, &handled);
    std::string host;
    return handled ? result : r::next_faccessat()(dirfd, d::host_path(path, &host, dirfd), mode, flags);
}

}  // extern "C"

// libc's own exported names of the same calls (__open, __read...), which
// some libraries call: the same entry points.
extern "C" {

int __open(const char* path, int flags, ...) {
    // A variadic function cannot hand its arguments on to open, so the mode is taken out here once
    // more.
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    return do_openat(AT_FDCWD, path, flags, mode);
}
int __open64(const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    return do_openat(AT_FDCWD, path, flags | O_LARGEFILE, mode);
}
ssize_t __read(int fd, void* buf, size_t count) { return read(fd, buf, count); }
ssize_t __write(int fd, const void* buf, size_t count) { return write(fd, buf, count); }
ssize_t __pread64(int fd, void* buf, size_t count, off64_t offset) { return pread64(fd, buf, count, offset); }
ssize_t __pwrite64(int fd, const void* buf, size_t count, off64_t offset) { return pwrite64(fd, buf, count, offset); }
int __close(int fd) { return close(fd); }
off_t __lseek(int fd, off_t offset, int whence) { return lseek(fd, offset, whence); }
int __dup2(int oldfd, int newfd) { return dup2(oldfd, newfd); }
int __fcntl(int fd, int cmd, ...) {
    QZSIM_VA_ARG(cmd, void*, arg);
    return do_fcntl(r::next_fcntl(), fd, cmd, arg);
}
void* __mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
    return mmap(addr, length, prot, flags, fd, offset);
}
int __munmap(void* addr, size_t length) { return munmap(addr, length); }
int __fstat64(int fd, struct stat64* st) { return fstat64(fd, st); }

}  // extern "C"

// Programs built against a glibc older than 2.33 stat through these, with
// the version of the structure's layout first (the _STAT_VER of those
// headers): the layout of today's calls is served by them, any other by libc.
#if defined(__x86_64__) || defined(__arm__)
namespace {
#if defined(__x86_64__)
constexpr int kStatVersion = 1;
#else
constexpr int kStatVersion = 3;
#endif
}  // namespace

extern "C" {

int __xstat(int ver, const char* path, struct stat* st) noexcept {
    // On x86-64, version 1 goes to stat above and so may be answered by the board, while version 0
    // goes straight to libc, which knows that older layout.
    return ver == kStatVersion ? stat(path, st) : r::next___xstat()(ver, path, st);
}
int __lxstat(int ver, const char* path, struct stat* st) noexcept {
    return ver == kStatVersion ? lstat(path, st) : r::next___lxstat()(ver, path, st);
}
int __fxstat(int ver, int fd, struct stat* st) noexcept {
    return ver == kStatVersion ? fstat(fd, st) : r::next___fxstat()(ver, fd, st);
}
int __fxstatat(int ver, int dirfd, const char* path, struct stat* st, int flags) noexcept {
    return ver == kStatVersion ? fstatat(dirfd, path, st, flags) : r::next___fxstatat()(ver, dirfd, path, st, flags);
}
int __xstat64(int ver, const char* path, struct stat64* st) noexcept {
    // The same version number here stands for the layout of struct stat64, so the call goes on to
    // stat64 and not to stat.
    return ver == kStatVersion ? stat64(path, st) : r::next___xstat64()(ver, path, st);
}
int __lxstat64(int ver, const char* path, struct stat64* st) noexcept {
    return ver == kStatVersion ? lstat64(path, st) : r::next___lxstat64()(ver, path, st);
}
int __fxstat64(int ver, int fd, struct stat64* st) noexcept {
    return ver == kStatVersion ? fstat64(fd, st) : r::next___fxstat64()(ver, fd, st);
}
int __fxstatat64(int ver, int dirfd, const char* path, struct stat64* st, int flags) noexcept {
    return ver == kStatVersion ? fstatat64(dirfd, path, st, flags) : r::next___fxstatat64()(ver, dirfd, path, st, flags);
}

}  // extern "C"
#endif
