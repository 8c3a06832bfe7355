// Calls on a board descriptor that would otherwise reach what stands behind
// it on the host: the placeholder (the host's /dev/null) or the file under
// the board directory that backs it (the EEPROM's cells). Each answers as
// the board's kernel does for the node: sysfs and devtmpfs keep their
// modes, owners and times here (EPERM), an attribute keeps its size, and
// nothing of the board is preallocated or written back. A stream opened on a board
// descriptor (fdopen) reads and writes through the model, as fopen's do.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>

#include "board_fs.h"
#include "dispatch.h"
#include "real.h"

namespace d = qzsim::dispatch;
namespace r = qzsim::real;

namespace {

int fail(int err) {
    errno = err;
    return -1;
}

// What the board's node on fd is, or false when fd is not a board descriptor.
bool node_info(int fd, d::PathInfo* info, int* flags) {
    if (!d::node_path(fd, &info->path, flags)) return false;
    const std::string path = info->path;
    const int saved = errno;
    if (d::probe_board_path(path, info) < 0) *info = d::PathInfo{path, d::PathKind::File, 0, -1};
    if (info->backing >= 0) r::close(info->backing);
    errno = saved;
    return true;
}

bool writable(int flags) { return (flags & O_ACCMODE) != O_RDONLY; }

// ftruncate: an attribute open for writing keeps its size; anything else
// is refused as the kernel refuses it.
bool truncate_on_board(int fd, int* result) {
    d::PathInfo info;
    int flags;
    if (!node_info(fd, &info, &flags)) return false;
    *result = !writable(flags) || info.kind != d::PathKind::File ? fail(EINVAL) : 0;
    return true;
}

// fallocate's answer as an error number: sysfs files and device nodes take
// no preallocation.
bool allocate_on_board(int fd, int* err) {
    d::PathInfo info;
    int flags;
    if (!node_info(fd, &info, &flags)) return false;
    *err = !writable(flags) ? EBADF : info.kind == d::PathKind::Device ? ENODEV
                                    : info.kind == d::PathKind::Directory ? EISDIR : EOPNOTSUPP;
    return true;
}

bool on_board(int fd) {
    std::string p;
    return d::node_path(fd, &p);
}

template <typename Fs>
int fd_fs(int (*system)(int, Fs*), void (*fill)(const std::string&, Fs*), int fd, Fs* f) {
    std::string p;
    if (!d::node_path(fd, &p)) return system(fd, f);
    fill(p, f);
    return 0;
}

}  // namespace

extern "C" {

int fchmod(int fd, mode_t mode) noexcept { return on_board(fd) ? fail(EPERM) : r::next_fchmod()(fd, mode); }
int fchown(int fd, uid_t uid, gid_t gid) noexcept {
    return on_board(fd) ? fail(EPERM) : r::next_fchown()(fd, uid, gid);
}
int futimens(int fd, const struct timespec times[2]) noexcept {
    return on_board(fd) ? fail(EPERM) : r::next_futimens()(fd, times);
}
int futimes(int fd, const struct timeval times[2]) noexcept {
    return on_board(fd) ? fail(EPERM) : r::next_futimes()(fd, times);
}

int ftruncate(int fd, off_t length) noexcept {
    int result;
    return truncate_on_board(fd, &result) ? result : r::next_ftruncate()(fd, length);
}
int ftruncate64(int fd, off64_t length) noexcept {
    int result;
    return truncate_on_board(fd, &result) ? result : r::next_ftruncate64()(fd, length);
}
int fallocate(int fd, int mode, off_t offset, off_t length) {
    int err;
    return allocate_on_board(fd, &err) ? fail(err) : r::next_fallocate()(fd, mode, offset, length);
}
int fallocate64(int fd, int mode, off64_t offset, off64_t length) {
    int err;
    return allocate_on_board(fd, &err) ? fail(err) : r::next_fallocate64()(fd, mode, offset, length);
}
// libc's writes zeros itself where the file system takes no fallocate:
// beneath the interposers, into what backs the node.
int posix_fallocate(int fd, off_t offset, off_t length) {
    int err;
    return allocate_on_board(fd, &err) ? err : r::next_posix_fallocate()(fd, offset, length);
}
int posix_fallocate64(int fd, off64_t offset, off64_t length) {
    int err;
    return allocate_on_board(fd, &err) ? err : r::next_posix_fallocate64()(fd, offset, length);
}

int fstatfs(int fd, struct statfs* f) noexcept { return fd_fs(r::next_fstatfs(), qzsim::fill_statfs<struct statfs>, fd, f); }
int fstatfs64(int fd, struct statfs64* f) noexcept {
    return fd_fs(r::next_fstatfs64(), qzsim::fill_statfs<struct statfs64>, fd, f);
}
int fstatvfs(int fd, struct statvfs* f) noexcept {
    return fd_fs(r::next_fstatvfs(), qzsim::fill_statvfs<struct statvfs>, fd, f);
}
int fstatvfs64(int fd, struct statvfs64* f) noexcept {
    return fd_fs(r::next_fstatvfs64(), qzsim::fill_statvfs<struct statvfs64>, fd, f);
}

ssize_t fgetxattr(int fd, const char* name, void* value, size_t size) noexcept {
    return on_board(fd) ? fail(ENODATA) : r::next_fgetxattr()(fd, name, value, size);
}
ssize_t flistxattr(int fd, char* list, size_t size) noexcept {
    return on_board(fd) ? 0 : r::next_flistxattr()(fd, list, size);
}
int fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) noexcept {
    return on_board(fd) ? fail(EOPNOTSUPP) : r::next_fsetxattr()(fd, name, value, size, flags);
}
int fremovexattr(int fd, const char* name) noexcept {
    return on_board(fd) ? fail(ENODATA) : r::next_fremovexattr()(fd, name);
}

// sysfs and devtmpfs have nothing to write back.
int fsync(int fd) { return on_board(fd) ? 0 : r::next_fsync()(fd); }
int fdatasync(int fd) { return on_board(fd) ? 0 : r::next_fdatasync()(fd); }
int syncfs(int fd) noexcept { return on_board(fd) ? 0 : r::next_syncfs()(fd); }

FILE* fdopen(int fd, const char* mode) noexcept {
    bool handled;
    FILE* f = d::fdopen(fd, mode, &handled);
    return handled ? f : r::next_fdopen()(fd, mode);
}

}  // extern "C"
