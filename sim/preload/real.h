// The one way to reach libc beneath the emulator's interposers: every libc
// entry point the library takes over is listed once below, and its next
// definition (libc's own) is looked up on first use. The interposers pass
// calls on through these, and the emulator's own file work uses them, so it
// never re-enters itself.
#ifndef QZSIM_REAL_H
#define QZSIM_REAL_H

#include <dirent.h>
#include <fts.h>
#include <ftw.h>
#include <glob.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>
#include <wordexp.h>

#include <cstddef>
#include <cstdint>

struct statx;
struct statfs;
struct statfs64;
struct statvfs;
struct statvfs64;
struct utimbuf;
struct timeval;
struct file_handle;
struct iovec;
struct epoll_event;

// X(name, return type, parameters, required): required entry points abort
// the program when libc lacks them; the others are null then.
#define QZSIM_LIBC_ENTRY_POINTS(X)                                                  \
    X(open64, int, (const char*, int, ...), true)                                  \
    X(openat64, int, (int, const char*, int, ...), true)                           \
    X(close, int, (int), true)                                                     \
    X(read, ssize_t, (int, void*, size_t), true)                                   \
    X(write, ssize_t, (int, const void*, size_t), true)                            \
    X(pread, ssize_t, (int, void*, size_t, off_t), true)                           \
    X(pread64, ssize_t, (int, void*, size_t, off64_t), true)                       \
    X(pwrite, ssize_t, (int, const void*, size_t, off_t), true)                    \
    X(pwrite64, ssize_t, (int, const void*, size_t, off64_t), true)                \
    X(lseek, off_t, (int, off_t, int), true)                                       \
    X(lseek64, off64_t, (int, off64_t, int), true)                                 \
    X(ioctl, int, (int, unsigned long, ...), true)                                 \
    X(mmap, void*, (void*, size_t, int, int, int, off_t), true)                    \
    X(mmap64, void*, (void*, size_t, int, int, int, off64_t), true)                \
    X(munmap, int, (void*, size_t), true)                                          \
    X(dup, int, (int), true)                                                       \
    X(dup2, int, (int, int), true)                                                 \
    X(dup3, int, (int, int, int), true)                                            \
    X(fcntl, int, (int, int, ...), true)                                           \
    X(fcntl64, int, (int, int, ...), false)                                        \
    X(fopen, FILE*, (const char*, const char*), true)                              \
    X(fopen64, FILE*, (const char*, const char*), false)                           \
    X(nanosleep, int, (const struct timespec*, struct timespec*), true)            \
    X(clock_nanosleep, int, (clockid_t, int, const struct timespec*, struct timespec*), true) \
    X(usleep, int, (useconds_t), true)                                             \
    X(sleep, unsigned int, (unsigned int), true)                                   \
    X(__read_chk, ssize_t, (int, void*, size_t, size_t), false)                    \
    X(__pread_chk, ssize_t, (int, void*, size_t, off_t, size_t), false)            \
    X(__pread64_chk, ssize_t, (int, void*, size_t, off64_t, size_t), false)        \
    X(stat, int, (const char*, struct stat*), true)                                \
    X(lstat, int, (const char*, struct stat*), true)                               \
    X(fstatat, int, (int, const char*, struct stat*, int), true)                   \
    X(stat64, int, (const char*, struct stat64*), true)                            \
    X(lstat64, int, (const char*, struct stat64*), true)                           \
    X(fstatat64, int, (int, const char*, struct stat64*, int), true)               \
    X(fstat, int, (int, struct stat*), true)                                       \
    X(fstat64, int, (int, struct stat64*), true)                                   \
    X(__xstat, int, (int, const char*, struct stat*), true)                        \
    X(__lxstat, int, (int, const char*, struct stat*), true)                       \
    X(__fxstat, int, (int, int, struct stat*), true)                               \
    X(__fxstatat, int, (int, int, const char*, struct stat*, int), true)           \
    X(__xstat64, int, (int, const char*, struct stat64*), true)                    \
    X(__lxstat64, int, (int, const char*, struct stat64*), true)                   \
    X(__fxstat64, int, (int, int, struct stat64*), true)                           \
    X(__fxstatat64, int, (int, int, const char*, struct stat64*, int), true)       \
    X(statx, int, (int, const char*, int, unsigned int, struct statx*), true)      \
    X(access, int, (const char*, int), true)                                       \
    X(faccessat, int, (int, const char*, int, int), true)                          \
    X(opendir, DIR*, (const char*), true)                                          \
    X(closedir, int, (DIR*), true)                                                 \
    X(readdir, struct dirent*, (DIR*), true)                                       \
    X(readdir64, struct dirent64*, (DIR*), true)                                   \
    X(readdir_r, int, (DIR*, struct dirent*, struct dirent**), true)               \
    X(readdir64_r, int, (DIR*, struct dirent64*, struct dirent64**), false)        \
    X(rewinddir, void, (DIR*), true)                                               \
    X(telldir, long, (DIR*), true)                                                 \
    X(seekdir, void, (DIR*, long), true)                                           \
    X(dirfd, int, (DIR*), true)                                                    \
    X(scandir, int, (const char*, struct dirent***, int (*)(const struct dirent*),  \
                     int (*)(const struct dirent**, const struct dirent**)), true) \
    X(scandir64, int, (const char*, struct dirent64***, int (*)(const struct dirent64*), \
                       int (*)(const struct dirent64**, const struct dirent64**)), false) \
    X(scandirat, int, (int, const char*, struct dirent***, int (*)(const struct dirent*), \
                       int (*)(const struct dirent**, const struct dirent**)), true) \
    X(scandirat64, int, (int, const char*, struct dirent64***, int (*)(const struct dirent64*), \
                         int (*)(const struct dirent64**, const struct dirent64**)), false) \
    X(fdopendir, DIR*, (int), true)                                                \
    X(wordexp, int, (const char*, wordexp_t*, int), true)                          \
    X(nftw, int, (const char*, __nftw_func_t, int, int), true)                     \
    X(nftw64, int, (const char*, __nftw64_func_t, int, int), true)                 \
    X(ftw, int, (const char*, __ftw_func_t, int), true)                            \
    X(ftw64, int, (const char*, __ftw64_func_t, int), true)                        \
    X(fts_open, FTS*, (char* const*, int, int (*)(const FTSENT**, const FTSENT**)), true) \
    X(fts_read, FTSENT*, (FTS*), true)                                             \
    X(fts_children, FTSENT*, (FTS*, int), true)                                    \
    X(fts_set, int, (FTS*, FTSENT*, int), true)                                    \
    X(fts_close, int, (FTS*), true)                                                \
    X(fts64_open, FTS64*, (char* const*, int, int (*)(const FTSENT64**, const FTSENT64**)), true) \
    X(fts64_read, FTSENT64*, (FTS64*), true)                                       \
    X(fts64_children, FTSENT64*, (FTS64*, int), true)                              \
    X(fts64_set, int, (FTS64*, FTSENT64*, int), true)                              \
    X(fts64_close, int, (FTS64*), true)                                            \
    X(glob, int, (const char*, int, int (*)(const char*, int), glob_t*), true)      \
    X(glob64, int, (const char*, int, int (*)(const char*, int), glob64_t*), false) \
    X(__nanosleep64, int, (const void*, void*), false)                             \
    X(__clock_nanosleep_time64, int, (clockid_t, int, const void*, void*), false)  \
    X(__ioctl_time64, int, (int, unsigned long, ...), false)                       \
    X(__fcntl_time64, int, (int, int, ...), false)                                 \
    X(__stat64_time64, int, (const char*, void*), false)                           \
    X(__lstat64_time64, int, (const char*, void*), false)                          \
    X(__fstatat64_time64, int, (int, const char*, void*, int), false)              \
    X(__fstat64_time64, int, (int, void*), false)                                  \
    X(__nftw64_time64, int, (const char*, void*, int, int), false)                 \
    X(__ftw64_time64, int, (const char*, void*, int), false)                       \
    X(__fts64_open_time64, void*, (char* const*, int, void*), false)               \
    X(__fts64_read_time64, void*, (void*), false)                                  \
    X(__fts64_children_time64, void*, (void*, int), false)                         \
    X(__fts64_set_time64, int, (void*, void*, int), false)                         \
    X(__fts64_close_time64, int, (void*), false)                                   \
    X(__glob64_time64, int, (const char*, int, void*, void*), false)               \
    X(__utimensat64, int, (int, const char*, const void*, int), false)             \
    X(__futimens64, int, (int, const void*), false)                                \
    X(__utime64, int, (const char*, const void*), false)                           \
    X(__utimes64, int, (const char*, const void*), false)                          \
    X(__lutimes64, int, (const char*, const void*), false)                         \
    X(__futimes64, int, (int, const void*), false)                                 \
    X(__futimesat64, int, (int, const char*, const void*), false)                  \
    X(close_range, int, (unsigned int, unsigned int, int), false)                  \
    X(closefrom, void, (int), false)                                               \
    X(system, int, (const char*), true)                                            \
    X(popen, FILE*, (const char*, const char*), true)                              \
    X(pclose, int, (FILE*), true)                                                  \
    X(mkdir, int, (const char*, mode_t), true)                                     \
    X(mkdirat, int, (int, const char*, mode_t), true)                              \
    X(rmdir, int, (const char*), true)                                             \
    X(unlink, int, (const char*), true)                                            \
    X(unlinkat, int, (int, const char*, int), true)                                \
    X(rename, int, (const char*, const char*), true)                               \
    X(renameat, int, (int, const char*, int, const char*), true)                   \
    X(renameat2, int, (int, const char*, int, const char*, unsigned int), false)   \
    X(link, int, (const char*, const char*), true)                                 \
    X(linkat, int, (int, const char*, int, const char*, int), true)                \
    X(symlink, int, (const char*, const char*), true)                              \
    X(symlinkat, int, (const char*, int, const char*), true)                       \
    X(readlink, ssize_t, (const char*, char*, size_t), true)                       \
    X(readlinkat, ssize_t, (int, const char*, char*, size_t), true)                \
    X(__readlink_chk, ssize_t, (const char*, char*, size_t, size_t), false)        \
    X(__readlinkat_chk, ssize_t, (int, const char*, char*, size_t, size_t), false) \
    X(chmod, int, (const char*, mode_t), true)                                     \
    X(fchmodat, int, (int, const char*, mode_t, int), true)                        \
    X(chown, int, (const char*, uid_t, gid_t), true)                               \
    X(lchown, int, (const char*, uid_t, gid_t), true)                              \
    X(fchownat, int, (int, const char*, uid_t, gid_t, int), true)                  \
    X(truncate, int, (const char*, off_t), true)                                   \
    X(truncate64, int, (const char*, off64_t), false)                              \
    X(utimensat, int, (int, const char*, const struct timespec*, int), true)       \
    X(chdir, int, (const char*), true)                                             \
    X(mknod, int, (const char*, mode_t, dev_t), true)                              \
    X(mknodat, int, (int, const char*, mode_t, dev_t), true)                       \
    X(mkfifo, int, (const char*, mode_t), true)                                    \
    X(mkfifoat, int, (int, const char*, mode_t), true)                             \
    X(mkstemp, int, (char*), true)                                                 \
    X(mkstemp64, int, (char*), true)                                               \
    X(mkostemp, int, (char*, int), true)                                           \
    X(mkostemp64, int, (char*, int), true)                                         \
    X(mkstemps, int, (char*, int), true)                                           \
    X(mkstemps64, int, (char*, int), true)                                         \
    X(mkostemps, int, (char*, int, int), true)                                     \
    X(mkostemps64, int, (char*, int, int), true)                                   \
    X(mkdtemp, char*, (char*), true)                                               \
    X(lchmod, int, (const char*, mode_t), true)                                    \
    X(fchmod, int, (int, mode_t), true)                                            \
    X(fchown, int, (int, uid_t, gid_t), true)                                      \
    X(utime, int, (const char*, const struct utimbuf*), true)                      \
    X(utimes, int, (const char*, const struct timeval*), true)                     \
    X(lutimes, int, (const char*, const struct timeval*), true)                    \
    X(futimes, int, (int, const struct timeval*), true)                            \
    X(futimesat, int, (int, const char*, const struct timeval*), true)             \
    X(futimens, int, (int, const struct timespec*), true)                          \
    X(ftruncate, int, (int, off_t), true)                                          \
    X(ftruncate64, int, (int, off64_t), true)                                      \
    X(fallocate, int, (int, int, off_t, off_t), true)                              \
    X(fallocate64, int, (int, int, off64_t, off64_t), true)                        \
    X(posix_fallocate, int, (int, off_t, off_t), true)                             \
    X(posix_fallocate64, int, (int, off64_t, off64_t), true)                       \
    X(getxattr, ssize_t, (const char*, const char*, void*, size_t), true)          \
    X(lgetxattr, ssize_t, (const char*, const char*, void*, size_t), true)         \
    X(fgetxattr, ssize_t, (int, const char*, void*, size_t), true)                 \
    X(listxattr, ssize_t, (const char*, char*, size_t), true)                      \
    X(llistxattr, ssize_t, (const char*, char*, size_t), true)                     \
    X(flistxattr, ssize_t, (int, char*, size_t), true)                             \
    X(setxattr, int, (const char*, const char*, const void*, size_t, int), true)   \
    X(lsetxattr, int, (const char*, const char*, const void*, size_t, int), true)  \
    X(fsetxattr, int, (int, const char*, const void*, size_t, int), true)          \
    X(removexattr, int, (const char*, const char*), true)                          \
    X(lremovexattr, int, (const char*, const char*), true)                         \
    X(fremovexattr, int, (int, const char*), true)                                 \
    X(statfs, int, (const char*, struct statfs*), true)                            \
    X(statfs64, int, (const char*, struct statfs64*), true)                        \
    X(fstatfs, int, (int, struct statfs*), true)                                   \
    X(fstatfs64, int, (int, struct statfs64*), true)                               \
    X(statvfs, int, (const char*, struct statvfs*), true)                          \
    X(statvfs64, int, (const char*, struct statvfs64*), true)                      \
    X(fstatvfs, int, (int, struct statvfs*), true)                                 \
    X(fstatvfs64, int, (int, struct statvfs64*), true)                             \
    X(pathconf, long, (const char*, int), true)                                    \
    X(inotify_add_watch, int, (int, const char*, uint32_t), true)                  \
    X(name_to_handle_at, int, (int, const char*, struct file_handle*, int*, int), true) \
    X(mount, int, (const char*, const char*, const char*, unsigned long, const void*), true) \
    X(umount, int, (const char*), true)                                            \
    X(umount2, int, (const char*, int), true)                                      \
    X(chroot, int, (const char*), true)                                            \
    X(acct, int, (const char*), true)                                              \
    X(swapon, int, (const char*, int), true)                                       \
    X(swapoff, int, (const char*), true)                                           \
    X(fchdir, int, (int), true)                                                    \
    X(getcwd, char*, (char*, size_t), true)                                        \
    X(__getcwd_chk, char*, (char*, size_t, size_t), false)                         \
    X(euidaccess, int, (const char*, int), true)                                   \
    X(eaccess, int, (const char*, int), true)                                      \
    X(ftok, key_t, (const char*, int), true)                                       \
    X(fdopen, FILE*, (int, const char*), true)                                     \
    X(freopen, FILE*, (const char*, const char*, FILE*), true)                     \
    X(freopen64, FILE*, (const char*, const char*, FILE*), false)                  \
    X(execveat, int, (int, const char*, char* const*, char* const*, int), false)   \
    X(posix_spawn_file_actions_addchdir_np, int, (posix_spawn_file_actions_t*, const char*), true) \
    X(posix_spawn_file_actions_addfchdir_np, int, (posix_spawn_file_actions_t*, int), true) \
    X(posix_spawn_file_actions_addopen, int, (posix_spawn_file_actions_t*, int, const char*, int, mode_t), true) \
    X(posix_spawn_file_actions_init, int, (posix_spawn_file_actions_t*), true)     \
    X(posix_spawn_file_actions_destroy, int, (posix_spawn_file_actions_t*), true)  \
    X(posix_spawn_file_actions_addclose, int, (posix_spawn_file_actions_t*, int), true) \
    X(posix_spawn_file_actions_adddup2, int, (posix_spawn_file_actions_t*, int, int), true) \
    X(posix_spawn_file_actions_addclosefrom_np, int, (posix_spawn_file_actions_t*, int), false) \
    X(realpath, char*, (const char*, char*), true)                                 \
    X(__realpath_chk, char*, (const char*, char*, size_t), false)                  \
    X(execve, int, (const char*, char* const*, char* const*), true)                \
    X(execvpe, int, (const char*, char* const*, char* const*), true)               \
    X(fexecve, int, (int, char* const*, char* const*), true)                       \
    X(posix_spawn, int, (pid_t*, const char*, const posix_spawn_file_actions_t*,    \
                         const posix_spawnattr_t*, char* const*, char* const*), true) \
    X(posix_spawnp, int, (pid_t*, const char*, const posix_spawn_file_actions_t*,   \
                          const posix_spawnattr_t*, char* const*, char* const*), true) \
    X(reboot, int, (int), true)                                                    \
    X(kill, int, (pid_t, int), true)                                               \
    X(killpg, int, (pid_t, int), true)                                             \
    X(syscall, long, (long, ...), true)                                            \
    X(isatty, int, (int), true)                                                    \
    X(fsync, int, (int), true)                                                     \
    X(fdatasync, int, (int), true)                                                 \
    X(syncfs, int, (int), true)                                                    \
    X(poll, int, (struct pollfd*, nfds_t, int), true)                              \
    X(__poll_chk, int, (struct pollfd*, nfds_t, int, size_t), false)               \
    X(ppoll, int, (struct pollfd*, nfds_t, const struct timespec*, const sigset_t*), true) \
    X(__ppoll_chk, int, (struct pollfd*, nfds_t, const struct timespec*, const sigset_t*, size_t), false) \
    X(select, int, (int, fd_set*, fd_set*, fd_set*, struct timeval*), true)        \
    X(pselect, int, (int, fd_set*, fd_set*, fd_set*, const struct timespec*, const sigset_t*), true) \
    X(epoll_ctl, int, (int, int, int, struct epoll_event*), true)                  \
    X(readv, ssize_t, (int, const struct iovec*, int), true)                       \
    X(writev, ssize_t, (int, const struct iovec*, int), true)                      \
    X(preadv, ssize_t, (int, const struct iovec*, int, off_t), true)               \
    X(pwritev, ssize_t, (int, const struct iovec*, int, off_t), true)              \
    X(preadv64, ssize_t, (int, const struct iovec*, int, off64_t), true)           \
    X(pwritev64, ssize_t, (int, const struct iovec*, int, off64_t), true)          \
    X(preadv2, ssize_t, (int, const struct iovec*, int, off_t, int), true)         \
    X(pwritev2, ssize_t, (int, const struct iovec*, int, off_t, int), true)        \
    X(preadv64v2, ssize_t, (int, const struct iovec*, int, off64_t, int), true)    \
    X(pwritev64v2, ssize_t, (int, const struct iovec*, int, off64_t, int), true)   \
    X(sendfile, ssize_t, (int, int, off_t*, size_t), true)                         \
    X(sendfile64, ssize_t, (int, int, off64_t*, size_t), true)                     \
    X(copy_file_range, ssize_t, (int, off64_t*, int, off64_t*, size_t, unsigned int), true) \
    X(splice, ssize_t, (int, off64_t*, int, off64_t*, size_t, unsigned int), true) \
    X(pthread_create, int, (pthread_t*, const pthread_attr_t*, void* (*)(void*), void*), true) \
    X(sigaction, int, (int, const struct sigaction*, struct sigaction*), true)    \
    X(signal, __sighandler_t, (int, __sighandler_t), true)                         \
    X(sigprocmask, int, (int, const sigset_t*, sigset_t*), true)                   \
    X(pthread_sigmask, int, (int, const sigset_t*, sigset_t*), true)             \
    X(_exit, void, (int), true)

namespace qzsim::real {

// Turns one list entry into a pointer type and an accessor declaration. X(close, int, (int), true)
// becomes "using close_type = int(*)(int);" and "close_type next_close();". The parameter list
// travels as one macro argument because its commas sit inside parentheses, and those same
// parentheses then complete the function type. The name is used only next to ##, which keeps the
// preprocessor from expanding it should a system header define it as a macro. The required flag is
// dropped here; it matters only where the accessor is defined.
#define QZSIM_LIBC_DECLARE(name, ret, params, required) \
    using name##_type = ret(*) params;                  \
    name##_type next_##name();
// The same list drives the definitions in real.cpp, so a new entry gains its type, declaration and
// definition together. The signature written in the list must match libc's exactly: the looked-up
// address is cast to that type, and neither compiler nor linker compares the two. For an entry
// marked false, such as fcntl64 or renameat2, the accessor can return null, so test the pointer
// before calling through it.
QZSIM_LIBC_ENTRY_POINTS(QZSIM_LIBC_DECLARE)
#undef QZSIM_LIBC_DECLARE

// The calls the emulator makes itself, with C++ defaults.
inline int open(const char* path, int flags, mode_t mode = 0) { return next_open64()(path, flags, mode); }
// A relative path is taken from dirfd, or from the working directory when dirfd is AT_FDCWD; an
// absolute path ignores dirfd. The mode counts only when flags can create a file, as with O_CREAT.
// Leaving it at the default 0 in that case makes a file with no permission bits, so creating calls
// need to pass one.
inline int openat(int dirfd, const char* path, int flags, mode_t mode = 0) {
    // The first parentheses fetch the pointer and the second call it. There is no null test
    // because the entry points behind the wrappers in this header are all marked required, so a
    // failed lookup aborts before a pointer comes back. The mode is passed even when flags make it
    // irrelevant, which is harmless for a variadic function. The 64 variant lets 32-bit programs
    // open files larger than 2 GiB.
    return next_openat64()(dirfd, path, flags, mode);
}
// Inside qzsim::real the plain name close means this wrapper, since lookup stops at the namespace
// before reaching libc's global one. Code outside has to write the qualifier, or it gets the
// global name, which the interposer takes over. Do not repeat the call after EINTR: Linux has
// released the descriptor by then, and another thread may already have been given the same number.
inline int close(int fd) { return next_close()(fd); }
// One attempt only, with libc's result and errno passed back. The count can be smaller than n
// without any error, 0 for a non-zero n means end of file, and -1 means failure, EINTR included.
// There is no read counterpart to write_all here, so a caller that needs exactly n bytes has to
// loop itself.
inline ssize_t read(int fd, void* buf, size_t n) { return next_read()(fd, buf, n); }
// May accept fewer bytes than asked. write_all calls this wrapper by its plain name and loops over
// the rest: if 10 bytes are requested and 4 go out, the next call starts 4 bytes further on with 6
// left. Use this one directly when a single write must stay a single call, for instance on a
// device or pipe where the boundaries matter.
inline ssize_t write(int fd, const void* buf, size_t n) { return next_write()(fd, buf, n); }
// Reads at an absolute offset and leaves the file position alone, so threads sharing a descriptor
// do not disturb each other as they would with lseek followed by read. It needs a seekable file; a
// pipe fails with ESPIPE. As with read, the result can be short, and the next call then has to
// advance buf, n and at together.
inline ssize_t pread(int fd, void* buf, size_t n, off64_t at) { return next_pread64()(fd, buf, n, at); }
// Leaves the file position alone, like pread. On Linux a descriptor opened with O_APPEND ignores
// the offset and adds the data at the end, so positioned writes need one opened without that flag.
// Short counts come back to the caller; write_all does not help here, because it writes at the
// current position.
inline ssize_t pwrite(int fd, const void* buf, size_t n, off64_t at) { return next_pwrite64()(fd, buf, n, at); }
// Returns the new position counted from the start of the file, or -1 on failure, so an offset of 0
// with SEEK_END gives the file's size but also moves the position there. Duplicated descriptors
// share that position. Going through lseek64 keeps large offsets whole where off_t has 32 bits: 5
// GiB is 5368709120, beyond the 2147483647 such a type can hold.
inline off64_t lseek(int fd, off64_t offset, int whence) { return next_lseek64()(fd, offset, whence); }
// libc's ioctl is variadic, but this wrapper fixes the third argument as a pointer. A request that
// takes a plain integer needs it cast to void*, and one that takes nothing can be given nullptr.
// What arg must point to depends wholly on the request, and the compiler cannot check it.
inline int ioctl(int fd, unsigned long request, void* arg) { return next_ioctl()(fd, request, arg); }
// Failure is reported as MAP_FAILED, which is the address -1 and not null, so a null test would
// miss it. The offset must be a multiple of the page size: with 4096-byte pages 8192 is accepted,
// while 8200 fails with EINVAL. A length of 0 fails too.
inline void* mmap(void* addr, size_t length, int prot, int flags, int fd, off64_t offset) {
    // The offset stays 64 bits wide all the way, so a 32-bit program can map a part of a file that
    // lies beyond 2 GiB. The mapping keeps its own hold on the file, and closing fd afterwards
    // does not end it; that takes munmap.
    return next_mmap64()(addr, length, prot, flags, fd, offset);
}
// Works in whole pages: addr must be page-aligned and the length is rounded up, so with 4096-byte
// pages a length of 5000 releases 8192 bytes. Pass the address mmap returned and the length it was
// given, since a shorter length would leave the remaining pages mapped.
inline int munmap(void* addr, size_t length) { return next_munmap()(addr, length); }
// A signal ends the sleep early with -1 and EINTR, and the time left is stored in rem unless that
// is null; the wrapper does not resume, so a caller wanting the full time passes rem back as the
// next req. A wait of 1.5 seconds is tv_sec 1 with tv_nsec 500000000, and tv_nsec must stay below
// 1000000000. Write real::nanosleep even inside this namespace: the timespec arguments also bring
// libc's global function into the lookup, which makes the plain name ambiguous.
inline int nanosleep(const struct timespec* req, struct timespec* rem) { return next_nanosleep()(req, rem); }

// A system call by number, each argument a word.
template <typename... Args>
long syscall(long number, Args... args) {
    return next_syscall()(number, args...);
}

// Writes the whole buffer (retrying short writes); false on failure.
bool write_all(int fd, const void* buf, size_t count);

}  // namespace qzsim::real

#endif
