// The one way to reach libc beneath the emulator's interposers: every libc
// entry point the library takes over is listed once below, and its next
// definition (libc's own) is looked up on first use. The interposers pass
// calls on through these, and the emulator's own file work uses them, so it
// never re-enters itself.
#ifndef QZSIM_REAL_H
#define QZSIM_REAL_H

#include <dirent.h>
#include <glob.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <cstddef>

struct statx;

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
    X(glob, int, (const char*, int, int (*)(const char*, int), glob_t*), true)      \
    X(glob64, int, (const char*, int, int (*)(const char*, int), glob64_t*), false) \
    X(__nanosleep64, int, (const void*, void*), false)                             \
    X(__clock_nanosleep_time64, int, (clockid_t, int, const void*, void*), false)  \
    X(__ioctl_time64, int, (int, unsigned long, ...), false)                       \
    X(__fcntl_time64, int, (int, int, ...), false)                                 \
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
    X(realpath, char*, (const char*, char*), true)                                 \
    X(__realpath_chk, char*, (const char*, char*, size_t), false)                  \
    X(execve, int, (const char*, char* const*, char* const*), true)                \
    X(execv, int, (const char*, char* const*), true)

namespace qzsim::real {

#define QZSIM_LIBC_DECLARE(name, ret, params, required) \
    using name##_type = ret(*) params;                  \
    name##_type next_##name();
QZSIM_LIBC_ENTRY_POINTS(QZSIM_LIBC_DECLARE)
#undef QZSIM_LIBC_DECLARE

// The calls the emulator makes itself, with C++ defaults.
inline int open(const char* path, int flags, mode_t mode = 0) { return next_open64()(path, flags, mode); }
inline int openat(int dirfd, const char* path, int flags, mode_t mode = 0) {
    return next_openat64()(dirfd, path, flags, mode);
}
inline int close(int fd) { return next_close()(fd); }
inline ssize_t read(int fd, void* buf, size_t n) { return next_read()(fd, buf, n); }
inline ssize_t write(int fd, const void* buf, size_t n) { return next_write()(fd, buf, n); }
inline ssize_t pread(int fd, void* buf, size_t n, off64_t at) { return next_pread64()(fd, buf, n, at); }
inline ssize_t pwrite(int fd, const void* buf, size_t n, off64_t at) { return next_pwrite64()(fd, buf, n, at); }
inline off64_t lseek(int fd, off64_t offset, int whence) { return next_lseek64()(fd, offset, whence); }
inline int ioctl(int fd, unsigned long request, void* arg) { return next_ioctl()(fd, request, arg); }
inline void* mmap(void* addr, size_t length, int prot, int flags, int fd, off64_t offset) {
    return next_mmap64()(addr, length, prot, flags, fd, offset);
}
inline int munmap(void* addr, size_t length) { return next_munmap()(addr, length); }
inline int nanosleep(const struct timespec* req, struct timespec* rem) { return next_nanosleep()(req, rem); }

// Writes the whole buffer (retrying short writes); false on failure.
bool write_all(int fd, const void* buf, size_t count);

}  // namespace qzsim::real

#endif
