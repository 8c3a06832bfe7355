// What the stat calls show of a board path or a board descriptor, for
// every layout of the structure they fill: struct stat and struct stat64,
// and on 32-bit boards their 64-bit-time forms, which a file compiled with
// _TIME_BITS=64 sees under the name struct stat. Everything here is in an
// unnamed namespace: each file that includes it instantiates it for its own
// layouts, and no instance is shared between files whose layouts differ.
#ifndef QZSIM_BOARD_STAT_H
#define QZSIM_BOARD_STAT_H

#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "dispatch.h"
#include "real.h"

namespace qzsim {
namespace {

// The system's fstat for this layout, for what backs a board path.
template <typename Stat>
using SystemFstat = int (*)(int, Stat*);

template <typename Stat>
void fill_stat(Stat* st, const dispatch::PathInfo& p) {
    using dispatch::PathKind;
    std::memset(st, 0, sizeof *st);
    st->st_mode = p.perms | (p.kind == PathKind::Directory ? S_IFDIR : p.kind == PathKind::Device ? S_IFCHR : S_IFREG);
    st->st_nlink = p.kind == PathKind::Directory ? 2 : 1;
    st->st_blksize = 4096;
    st->st_size = p.kind == PathKind::File ? 4096 : 0;  // sysfs attributes report a page
    st->st_ino = static_cast<decltype(st->st_ino)>(dispatch::board_inode(p.path));
    st->st_rdev = p.rdev;
}

// *st from what probe found (its backing descriptor closed): what backs the
// path shows its own metadata, on the board's device.
template <typename Stat>
void stat_of_info(dispatch::PathInfo* p, Stat* st, SystemFstat<Stat> backing_fstat) {
    bool backed = false;
    if (p->backing >= 0) {
        backed = backing_fstat(p->backing, st) == 0;
        real::close(p->backing);
        p->backing = -1;
    }
    if (!backed) fill_stat(st, *p);
    st->st_dev = dispatch::board_device(p->path);
}

// 0, or -1 with errno set; `false` in *handled when the path is not the
// board's (the caller asks the system).
template <typename Stat>
int board_stat(int dirfd, const char* path, Stat* st, bool* handled, SystemFstat<Stat> backing_fstat,
               dispatch::Last last = dispatch::Last::Follow, bool by_name = false) {
    dispatch::PathInfo p;
    const int result = dispatch::probe(dirfd, path, handled, &p, last, by_name);
    if (!*handled) return -1;
    if (result < 0) {
        errno = -result;
        return -1;
    }
    stat_of_info(&p, st, backing_fstat);
    return 0;
}

// A board descriptor: what its path is now, or (a line unexported since it
// was opened) a file of no permissions.
template <typename Stat>
bool descriptor_stat(int fd, Stat* st, SystemFstat<Stat> backing_fstat) {
    dispatch::PathInfo p;
    if (!dispatch::node_path(fd, &p.path)) return false;
    const int saved = errno;
    const std::string path = p.path;
    if (dispatch::probe_board_path(path, &p) < 0) {
        p = dispatch::PathInfo{path, dispatch::PathKind::File, 0, -1};
    }
    stat_of_info(&p, st, backing_fstat);
    errno = saved;
    return true;
}

// A stat of a path that is not the board's by name: the system looks first
// (call), and only where its answer says a link may have led elsewhere is
// the path looked up here as the kernel does, so a link to a board node
// answers as the node and one into the board's own directories as the
// file there.
template <typename Stat, typename Call>
int system_stat(int dirfd, const char* path, Stat* st, SystemFstat<Stat> backing_fstat, dispatch::Last last,
                Call call) {
    std::string host;
    const char* named = dispatch::host_path_by_name(dirfd, path, &host);
    const int result = call(named);
    if (named != path || !dispatch::may_lead_to_board(result != 0, result == 0 ? st->st_dev : 0)) return result;
    const int saved = errno;
    bool handled;
    const int board = board_stat(dirfd, path, st, &handled, backing_fstat, last);
    if (handled) return board;
    named = dispatch::host_path(path, &host, dirfd, last);
    if (named != path) return call(named);
    errno = saved;
    return result;
}

// stat and lstat, in any layout: a board path answers from its device (a
// board node is never a link), anything else goes to the system.
template <typename Stat>
int path_stat(int (*system_fn)(const char*, Stat*), SystemFstat<Stat> backing_fstat, const char* path, Stat* st,
              dispatch::Last last) {
    bool handled;
    const int result = board_stat(AT_FDCWD, path, st, &handled, backing_fstat, last, true);
    if (handled) return result;
    return system_stat(AT_FDCWD, path, st, backing_fstat, last, [&](const char* p) { return system_fn(p, st); });
}

template <typename Stat>
int fd_stat(SystemFstat<Stat> system_fn, int fd, Stat* st) {
    return descriptor_stat(fd, st, system_fn) ? 0 : system_fn(fd, st);
}

// fstatat: an empty path with AT_EMPTY_PATH is the descriptor itself.
template <typename Stat>
int at_stat(int (*system_fn)(int, const char*, Stat*, int), SystemFstat<Stat> backing_fstat, int dirfd,
            const char* path, Stat* st, int flags) {
    const dispatch::Last last = (flags & AT_SYMLINK_NOFOLLOW) ? dispatch::Last::Keep : dispatch::Last::Follow;
    if (path && *path) {
        bool handled;
        const int result = board_stat(dirfd, path, st, &handled, backing_fstat, last, true);
        if (handled) return result;
        return system_stat(dirfd, path, st, backing_fstat, last,
                           [&](const char* p) { return system_fn(dirfd, p, st, flags); });
    }
    if ((flags & AT_EMPTY_PATH) && descriptor_stat(dirfd, st, backing_fstat)) return 0;
    return system_fn(dirfd, path, st, flags);
}

}  // namespace
}  // namespace qzsim

#endif
