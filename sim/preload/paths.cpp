// The calls that name a path to change it, to resolve it or to ask about
// its file system. libc's own forms of many of them reach the kernel
// beneath the open and stat interposers, so each is taken over here: a
// board path answers as the board's kernel would (dispatch::change), and
// the board's install root and staging directory lie under the board
// directory (dispatch::host_path); anything else is the host's.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/swap.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <utime.h>

#include <cstring>
#include <string>

#include "board_fs.h"
#include "dispatch.h"
#include "real.h"

namespace d = qzsim::dispatch;
namespace r = qzsim::real;

namespace {

constexpr d::Last kKeep = d::Last::Keep;
constexpr d::Last kFollow = d::Last::Follow;

// What a call's flags say of a link its path ends in.
d::Last last_of(int flags, int follow_flag = 0) {
    if (follow_flag) return (flags & follow_flag) ? kFollow : kKeep;
    return (flags & AT_SYMLINK_NOFOLLOW) ? kKeep : kFollow;
}

// A path argument as the host names it.
class Host {
public:
    explicit Host(const char* path, int dirfd = AT_FDCWD, d::Last last = kFollow)
        : p_(d::host_path(path, &storage_, dirfd, last)) {}
    operator const char*() const { return p_; }

private:
    std::string storage_;
    const char* p_;
};

// True when path is the board's; *result is then the call's answer.
bool on_board(int dirfd, const char* path, d::Change what, int* result) {
    bool handled;
    *result = d::change(dirfd, path, what, &handled);
    if (handled) *result = d::as_libc(*result);
    return handled;
}
bool on_board(int dirfd, const char* path, d::Change what, d::Last last, int* result) {
    bool handled;
    *result = d::change(dirfd, path, what, last, &handled);
    if (handled) *result = d::as_libc(*result);
    return handled;
}
bool on_board(const char* path, d::Change what, int* result) { return on_board(AT_FDCWD, path, what, result); }

int fail(int err) {
    errno = err;
    return -1;
}

// 0 when the board has p, else the errno of its lookup.
int lookup(const std::string& p) {
    d::PathInfo info;
    const int found = d::probe_board_path(p, &info);
    if (info.backing >= 0) r::close(info.backing);
    return found < 0 ? -found : 0;
}

// True when path is the board's; *err is then lookup's answer.
bool board_lookup(int dirfd, const char* path, int* err, std::string* p = nullptr, d::Last last = kFollow) {
    std::string board;
    if (!d::board_path(dirfd, path, &board, last)) return false;
    *err = lookup(board);
    if (p) *p = std::move(board);
    return true;
}

// rename and link where either path is the board's: nothing moves into,
// out of or within the board's tree (EXDEV between it and the host).
bool pair_on_board(int fromfd, const char* from, int tofd, const char* to, bool linking, int* result) {
    std::string a, b;
    const bool from_board = d::board_path(fromfd, from, &a, kKeep);
    const bool to_board = d::board_path(tofd, to, &b, kKeep);
    if (!from_board && !to_board) return false;
    if (!from_board || !to_board) *result = fail(EXDEV);
    else if (const int err = lookup(a)) *result = fail(err);
    else *result = fail(linking && lookup(b) == 0 ? EEXIST : EPERM);
    return true;
}

// realpath of a board path: the path itself, which the board has (no board
// node is a link). A host path that resolves into the board's tree is
// the board's too.
char* resolved_path(const char* path, char* resolved, size_t size) {
    std::string text;
    int err = 0;
    if (!board_lookup(AT_FDCWD, path, &err, &text)) {
        char* got = r::next_realpath()(Host(path), nullptr);
        if (!got) return nullptr;
        text = got;
        std::free(got);
        d::board_view(&text);
        board_lookup(AT_FDCWD, text.c_str(), &err);
    }
    if (!err && text.size() >= size) err = ENAMETOOLONG;
    if (err) {
        errno = err;
        return nullptr;
    }
    if (!resolved) return strdup(text.c_str());
    std::memcpy(resolved, text.c_str(), text.size() + 1);
    return resolved;
}

// statfs and statvfs of a board path, in any layout.
template <typename Fs, typename System>
int path_fs(System system, void (*fill)(const std::string&, Fs*), const char* path, Fs* f) {
    std::string p;
    int err;
    if (!board_lookup(AT_FDCWD, path, &err, &p)) return system(Host(path), f);
    if (err) return fail(err);
    fill(p, f);
    return 0;
}

// An extended attribute of a board path: the board keeps none (err is the
// call's answer where the path is there; 0, an empty list).
bool xattr_on_board(const char* path, ssize_t* result, int err, d::Last last = kFollow) {
    int found;
    if (!board_lookup(AT_FDCWD, path, &found, nullptr, last)) return false;
    *result = found ? fail(found) : err ? fail(err) : 0;
    return true;
}

// mkstemp's family: a template in the board's tree is refused as an open
// that creates (sysfs's EACCES in one of its directories).
bool template_on_board(const char* tmpl, int suffix, bool directory, int* result) {
    const size_t n = tmpl ? std::strlen(tmpl) : 0;
    if (suffix < 0 || n < static_cast<size_t>(suffix) + 6 ||
        std::strncmp(tmpl + n - static_cast<size_t>(suffix) - 6, "XXXXXX", 6) != 0)
        return false;  // libc answers EINVAL
    if (!on_board(tmpl, d::Change::Create, result)) return false;
    if (!directory && errno == EPERM) *result = fail(EACCES);
    return true;
}

template <typename Fn, typename... Args>
int make_temp(const char* tmpl, int suffix, bool directory, Fn system, Args... args) {
    int result;
    if (template_on_board(tmpl, suffix, directory, &result)) return result;
    return system(args...);
}

}  // namespace

extern "C" {

// ---- creating, removing, renaming, linking ----------------------------------------

int mkdir(const char* path, mode_t mode) {
    int result;
    return on_board(path, d::Change::Create, &result) ? result : r::next_mkdir()(Host(path, AT_FDCWD, kKeep), mode);
}
int mkdirat(int dirfd, const char* path, mode_t mode) {
    int result;
    return on_board(dirfd, path, d::Change::Create, &result) ? result : r::next_mkdirat()(dirfd, Host(path, dirfd, kKeep), mode);
}
int mknod(const char* path, mode_t mode, dev_t dev) noexcept {
    int result;
    return on_board(path, d::Change::Create, &result) ? result : r::next_mknod()(Host(path, AT_FDCWD, kKeep), mode, dev);
}
int mknodat(int dirfd, const char* path, mode_t mode, dev_t dev) noexcept {
    int result;
    if (on_board(dirfd, path, d::Change::Create, &result)) return result;
    return r::next_mknodat()(dirfd, Host(path, dirfd, kKeep), mode, dev);
}
int mkfifo(const char* path, mode_t mode) noexcept {
    int result;
    return on_board(path, d::Change::Create, &result) ? result : r::next_mkfifo()(Host(path, AT_FDCWD, kKeep), mode);
}
int mkfifoat(int dirfd, const char* path, mode_t mode) noexcept {
    int result;
    if (on_board(dirfd, path, d::Change::Create, &result)) return result;
    return r::next_mkfifoat()(dirfd, Host(path, dirfd, kKeep), mode);
}
int rmdir(const char* path) noexcept {
    d::forget_resolved();
    int result;
    return on_board(path, d::Change::RemoveDir, &result) ? result : r::next_rmdir()(Host(path, AT_FDCWD, kKeep));
}
int unlink(const char* path) noexcept {
    d::forget_resolved();
    int result;
    return on_board(path, d::Change::Remove, &result) ? result : r::next_unlink()(Host(path, AT_FDCWD, kKeep));
}
int unlinkat(int dirfd, const char* path, int flags) noexcept {
    d::forget_resolved();
    int result;
    const d::Change what = (flags & AT_REMOVEDIR) ? d::Change::RemoveDir : d::Change::Remove;
    return on_board(dirfd, path, what, &result) ? result : r::next_unlinkat()(dirfd, Host(path, dirfd, kKeep), flags);
}
// libc's remove unlinks beneath the interposers: a file, else a directory.
int remove(const char* path) noexcept {
    if (unlink(path) == 0) return 0;
    return errno == EISDIR ? rmdir(path) : -1;
}
int rename(const char* from, const char* to) noexcept {
    d::forget_resolved();
    int result;
    if (pair_on_board(AT_FDCWD, from, AT_FDCWD, to, false, &result)) return result;
    return r::next_rename()(Host(from, AT_FDCWD, kKeep), Host(to, AT_FDCWD, kKeep));
}
int renameat(int fromfd, const char* from, int tofd, const char* to) noexcept {
    d::forget_resolved();
    int result;
    if (pair_on_board(fromfd, from, tofd, to, false, &result)) return result;
    return r::next_renameat()(fromfd, Host(from, fromfd, kKeep), tofd, Host(to, tofd, kKeep));
}
int renameat2(int fromfd, const char* from, int tofd, const char* to, unsigned int flags) noexcept {
    d::forget_resolved();
    int result;
    if (pair_on_board(fromfd, from, tofd, to, false, &result)) return result;
    if (!r::next_renameat2()) return fail(ENOSYS);
    return r::next_renameat2()(fromfd, Host(from, fromfd, kKeep), tofd, Host(to, tofd, kKeep), flags);
}
int link(const char* from, const char* to) noexcept {
    int result;
    if (pair_on_board(AT_FDCWD, from, AT_FDCWD, to, true, &result)) return result;
    return r::next_link()(Host(from, AT_FDCWD, kKeep), Host(to, AT_FDCWD, kKeep));
}
int linkat(int fromfd, const char* from, int tofd, const char* to, int flags) noexcept {
    int result;
    if (pair_on_board(fromfd, from, tofd, to, true, &result)) return result;
    return r::next_linkat()(fromfd, Host(from, fromfd, last_of(flags, AT_SYMLINK_FOLLOW)), tofd, Host(to, tofd, kKeep), flags);
}
// The link's text is kept as the program wrote it.
int symlink(const char* target, const char* path) noexcept {
    d::forget_resolved();
    int result;
    return on_board(path, d::Change::Create, &result) ? result : r::next_symlink()(target, Host(path, AT_FDCWD, kKeep));
}
int symlinkat(const char* target, int dirfd, const char* path) noexcept {
    d::forget_resolved();
    int result;
    if (on_board(dirfd, path, d::Change::Create, &result)) return result;
    return r::next_symlinkat()(target, dirfd, Host(path, dirfd, kKeep));
}

int mkstemp(char* tmpl) { return make_temp(tmpl, 0, false, r::next_mkstemp(), tmpl); }
int mkstemp64(char* tmpl) { return make_temp(tmpl, 0, false, r::next_mkstemp64(), tmpl); }
int mkostemp(char* tmpl, int flags) { return make_temp(tmpl, 0, false, r::next_mkostemp(), tmpl, flags); }
int mkostemp64(char* tmpl, int flags) { return make_temp(tmpl, 0, false, r::next_mkostemp64(), tmpl, flags); }
int mkstemps(char* tmpl, int suffix) { return make_temp(tmpl, suffix, false, r::next_mkstemps(), tmpl, suffix); }
int mkstemps64(char* tmpl, int suffix) { return make_temp(tmpl, suffix, false, r::next_mkstemps64(), tmpl, suffix); }
int mkostemps(char* tmpl, int suffix, int flags) {
    return make_temp(tmpl, suffix, false, r::next_mkostemps(), tmpl, suffix, flags);
}
int mkostemps64(char* tmpl, int suffix, int flags) {
    return make_temp(tmpl, suffix, false, r::next_mkostemps64(), tmpl, suffix, flags);
}
char* mkdtemp(char* tmpl) noexcept {
    int result;
    if (template_on_board(tmpl, 0, true, &result)) return nullptr;
    return r::next_mkdtemp()(tmpl);
}

// ---- modes, owners, times, sizes --------------------------------------------------

int chmod(const char* path, mode_t mode) noexcept {
    int result;
    return on_board(path, d::Change::Attributes, &result) ? result : r::next_chmod()(Host(path), mode);
}
int lchmod(const char* path, mode_t mode) noexcept {
    int result;
    return on_board(AT_FDCWD, path, d::Change::Attributes, kKeep, &result) ? result
                                                                         : r::next_lchmod()(Host(path, AT_FDCWD, kKeep), mode);
}
int fchmodat(int dirfd, const char* path, mode_t mode, int flags) noexcept {
    int result;
    if (on_board(dirfd, path, d::Change::Attributes, last_of(flags), &result)) return result;
    return r::next_fchmodat()(dirfd, Host(path, dirfd, last_of(flags)), mode, flags);
}
int chown(const char* path, uid_t uid, gid_t gid) noexcept {
    int result;
    return on_board(path, d::Change::Attributes, &result) ? result : r::next_chown()(Host(path), uid, gid);
}
int lchown(const char* path, uid_t uid, gid_t gid) noexcept {
    int result;
    return on_board(AT_FDCWD, path, d::Change::Attributes, kKeep, &result)
               ? result
               : r::next_lchown()(Host(path, AT_FDCWD, kKeep), uid, gid);
}
int fchownat(int dirfd, const char* path, uid_t uid, gid_t gid, int flags) noexcept {
    int result;
    if (on_board(dirfd, path, d::Change::Attributes, last_of(flags), &result)) return result;
    return r::next_fchownat()(dirfd, Host(path, dirfd, last_of(flags)), uid, gid, flags);
}
int utimensat(int dirfd, const char* path, const struct timespec times[2], int flags) noexcept {
    int result;
    if (on_board(dirfd, path, d::Change::Attributes, last_of(flags), &result)) return result;
    return r::next_utimensat()(dirfd, Host(path, dirfd, last_of(flags)), times, flags);
}
int utime(const char* path, const struct utimbuf* times) noexcept {
    int result;
    return on_board(path, d::Change::Attributes, &result) ? result : r::next_utime()(Host(path), times);
}
int utimes(const char* path, const struct timeval times[2]) noexcept {
    int result;
    return on_board(path, d::Change::Attributes, &result) ? result : r::next_utimes()(Host(path), times);
}
int lutimes(const char* path, const struct timeval times[2]) noexcept {
    int result;
    return on_board(AT_FDCWD, path, d::Change::Attributes, kKeep, &result)
               ? result
               : r::next_lutimes()(Host(path, AT_FDCWD, kKeep), times);
}
int futimesat(int dirfd, const char* path, const struct timeval times[2]) noexcept {
    int result;
    if (on_board(dirfd, path, d::Change::Attributes, &result)) return result;
    return r::next_futimesat()(dirfd, Host(path, dirfd), times);
}
// A sysfs attribute keeps its size.
int truncate(const char* path, off_t length) noexcept {
    int result;
    return on_board(path, d::Change::Truncate, &result) ? result : r::next_truncate()(Host(path), length);
}
int truncate64(const char* path, off64_t length) noexcept {
    int result;
    if (on_board(path, d::Change::Truncate, &result)) return result;
    if (!r::next_truncate64()) return r::next_truncate()(Host(path), static_cast<off_t>(length));
    return r::next_truncate64()(Host(path), length);
}

// ---- extended attributes ------------------------------------------------------------

ssize_t getxattr(const char* path, const char* name, void* value, size_t size) noexcept {
    ssize_t result;
    return xattr_on_board(path, &result, ENODATA) ? result : r::next_getxattr()(Host(path), name, value, size);
}
ssize_t lgetxattr(const char* path, const char* name, void* value, size_t size) noexcept {
    ssize_t result;
    return xattr_on_board(path, &result, ENODATA, kKeep)
               ? result
               : r::next_lgetxattr()(Host(path, AT_FDCWD, kKeep), name, value, size);
}
ssize_t listxattr(const char* path, char* list, size_t size) noexcept {
    ssize_t result;
    return xattr_on_board(path, &result, 0) ? result : r::next_listxattr()(Host(path), list, size);
}
ssize_t llistxattr(const char* path, char* list, size_t size) noexcept {
    ssize_t result;
    return xattr_on_board(path, &result, 0, kKeep) ? result
                                                    : r::next_llistxattr()(Host(path, AT_FDCWD, kKeep), list, size);
}
int setxattr(const char* path, const char* name, const void* value, size_t size, int flags) noexcept {
    ssize_t result;
    if (xattr_on_board(path, &result, EOPNOTSUPP)) return static_cast<int>(result);
    return r::next_setxattr()(Host(path), name, value, size, flags);
}
int lsetxattr(const char* path, const char* name, const void* value, size_t size, int flags) noexcept {
    ssize_t result;
    if (xattr_on_board(path, &result, EOPNOTSUPP, kKeep)) return static_cast<int>(result);
    return r::next_lsetxattr()(Host(path, AT_FDCWD, kKeep), name, value, size, flags);
}
int removexattr(const char* path, const char* name) noexcept {
    ssize_t result;
    return xattr_on_board(path, &result, ENODATA) ? static_cast<int>(result) : r::next_removexattr()(Host(path), name);
}
int lremovexattr(const char* path, const char* name) noexcept {
    ssize_t result;
    return xattr_on_board(path, &result, ENODATA, kKeep)
               ? static_cast<int>(result)
               : r::next_lremovexattr()(Host(path, AT_FDCWD, kKeep), name);
}

// ---- links, names, file systems ---------------------------------------------------------

// No board node is a link.
ssize_t readlink(const char* path, char* buf, size_t size) noexcept {
    int result;
    return on_board(path, d::Change::ReadLink, &result) ? result : r::next_readlink()(Host(path, AT_FDCWD, kKeep), buf, size);
}
ssize_t readlinkat(int dirfd, const char* path, char* buf, size_t size) noexcept {
    int result;
    if (on_board(dirfd, path, d::Change::ReadLink, &result)) return result;
    return r::next_readlinkat()(dirfd, Host(path, dirfd, kKeep), buf, size);
}
ssize_t __readlink_chk(const char* path, char* buf, size_t size, size_t buflen) {
    if (size > buflen) return r::next___readlink_chk()(path, buf, size, buflen);  // reports the overflow
    return readlink(path, buf, size);
}
ssize_t __readlinkat_chk(int dirfd, const char* path, char* buf, size_t size, size_t buflen) {
    if (size > buflen) return r::next___readlinkat_chk()(dirfd, path, buf, size, buflen);
    return readlinkat(dirfd, path, buf, size);
}
char* realpath(const char* path, char* resolved) noexcept { return resolved_path(path, resolved, PATH_MAX); }
char* __realpath_chk(const char* path, char* resolved, size_t resolvedlen) {
    if (resolvedlen < PATH_MAX && r::next___realpath_chk()) return r::next___realpath_chk()(path, resolved, resolvedlen);
    return resolved_path(path, resolved, PATH_MAX);
}
char* canonicalize_file_name(const char* path) noexcept { return resolved_path(path, nullptr, PATH_MAX); }

int statfs(const char* path, struct statfs* f) noexcept {
    return path_fs(r::next_statfs(), qzsim::fill_statfs<struct statfs>, path, f);
}
int __statfs(const char* path, struct statfs* f) noexcept { return statfs(path, f); }
int statfs64(const char* path, struct statfs64* f) noexcept {
    return path_fs(r::next_statfs64(), qzsim::fill_statfs<struct statfs64>, path, f);
}
int statvfs(const char* path, struct statvfs* f) noexcept {
    return path_fs(r::next_statvfs(), qzsim::fill_statvfs<struct statvfs>, path, f);
}
int statvfs64(const char* path, struct statvfs64* f) noexcept {
    return path_fs(r::next_statvfs64(), qzsim::fill_statvfs<struct statvfs64>, path, f);
}
long pathconf(const char* path, int name) noexcept {
    d::PathInfo info;
    bool handled;
    const int found = d::probe(AT_FDCWD, path, &handled, &info);
    if (!handled) return r::next_pathconf()(Host(path), name);
    if (info.backing >= 0) r::close(info.backing);
    if (found < 0) return fail(-found);
    return r::next_pathconf()(d::stand_in(info).c_str(), name);
}

// A watch on a board path watches what stands for it in the board
// directory: what backs it, or a stand-in that never changes.
int inotify_add_watch(int fd, const char* path, uint32_t mask) noexcept {
    d::PathInfo info;
    bool handled;
    const int found = d::probe(AT_FDCWD, path, &handled, &info);
    if (!handled) return r::next_inotify_add_watch()(fd, Host(path), mask);
    if (info.backing >= 0) r::close(info.backing);
    if (found < 0) return fail(-found);
    if ((mask & IN_ONLYDIR) && info.kind != d::PathKind::Directory) return fail(ENOTDIR);
    return r::next_inotify_add_watch()(fd, d::stand_in(info).c_str(), mask);
}

// The board's file systems give no handles.
int name_to_handle_at(int dirfd, const char* path, struct file_handle* handle, int* mount_id, int flags) noexcept {
    int err;
    std::string node;
    if (path && !*path && (flags & AT_EMPTY_PATH) && d::node_path(dirfd, &node)) return fail(EOPNOTSUPP);
    if (board_lookup(dirfd, path, &err)) return fail(err ? err : EOPNOTSUPP);
    return r::next_name_to_handle_at()(dirfd, Host(path, dirfd, last_of(flags, AT_SYMLINK_FOLLOW)), handle, mount_id, flags);
}

// The key of the file libc's ftok looks at beneath the interposers: its
// inode's low 16 bits, its device's low 8, the project's 8 above them.
key_t ftok(const char* path, int project) noexcept {
    std::string p;
    if (!d::board_path(AT_FDCWD, path, &p)) return r::next_ftok()(Host(path), project);
    struct stat st;
    if (stat(path, &st) != 0) return -1;
    return static_cast<key_t>((st.st_ino & 0xffff) | ((st.st_dev & 0xff) << 16) |
                              ((static_cast<unsigned>(project) & 0xff) << 24));
}

// A stdio stream over the model is fopen's alone: libc's freopen would
// open the host's file beneath the interposers. The stream is left as it was.
FILE* freopen(const char* path, const char* mode, FILE* stream) {
    std::string p;
    if (path && d::board_path(AT_FDCWD, path, &p)) {
        errno = EOPNOTSUPP;
        return nullptr;
    }
    return r::next_freopen()(path ? static_cast<const char*>(Host(path)) : nullptr, mode, stream);
}
FILE* freopen64(const char* path, const char* mode, FILE* stream) {
    if (!r::next_freopen64()) return freopen(path, mode, stream);
    std::string p;
    if (path && d::board_path(AT_FDCWD, path, &p)) {
        errno = EOPNOTSUPP;
        return nullptr;
    }
    return r::next_freopen64()(path ? static_cast<const char*>(Host(path)) : nullptr, mode, stream);
}

// A spawned program's file actions run beneath the interposers, where an
// open of a board path would reach the host's: it is refused (ENOTSUP; a
// board descriptor the spawner holds is the child's, dup2 onto a number
// too). A board directory to change into is its stand-in.
int posix_spawn_file_actions_addopen(posix_spawn_file_actions_t* actions, int fd, const char* path, int flags,
                                     mode_t mode) noexcept {
    std::string p;
    if (d::board_path(AT_FDCWD, path, &p)) return ENOTSUP;
    const int added = r::next_posix_spawn_file_actions_addopen()(actions, fd, Host(path), flags, mode);
    if (added == 0) d::spawn_action_opens(actions, fd);
    return added;
}
int posix_spawn_file_actions_addchdir_np(posix_spawn_file_actions_t* actions, const char* path) noexcept {
    std::string p, dir;
    if (!d::board_path(AT_FDCWD, path, &p)) return r::next_posix_spawn_file_actions_addchdir_np()(actions, Host(path));
    const int made = d::stand_in_directory(p, &dir);
    return made < 0 ? -made : r::next_posix_spawn_file_actions_addchdir_np()(actions, dir.c_str());
}
int posix_spawn_file_actions_addfchdir_np(posix_spawn_file_actions_t* actions, int fd) noexcept {
    std::string p, dir;
    if (!d::node_path(fd, &p)) return r::next_posix_spawn_file_actions_addfchdir_np()(actions, fd);
    const int made = d::stand_in_directory(p, &dir);
    return made < 0 ? -made : r::next_posix_spawn_file_actions_addchdir_np()(actions, dir.c_str());
}

// ---- roots, accounting, swap: nothing of the board's is taken (mounts: machine_calls.cpp) --------

int chroot(const char* path) noexcept {
    int result;
    return on_board(path, d::Change::ChangeRoot, &result) ? result : r::next_chroot()(Host(path));
}
int acct(const char* path) noexcept {
    int result;
    if (path && on_board(path, d::Change::Attributes, &result)) return result;
    return r::next_acct()(path ? static_cast<const char*>(Host(path)) : nullptr);
}
int swapon(const char* path, int flags) noexcept {
    int result;
    return on_board(path, d::Change::Swap, &result) ? result : r::next_swapon()(path, flags);
}
int swapoff(const char* path) noexcept {
    int result;
    return on_board(path, d::Change::Swap, &result) ? result : r::next_swapoff()(path);
}

}  // extern "C"
