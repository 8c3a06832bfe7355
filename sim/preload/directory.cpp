// Directory streams of the board: opendir on a board directory (or on /dev)
// hands out a stream of the emulator's own, holding the entries its devices
// list, and every directory call tells such a stream from libc's by its
// address. Streams of anything else are libc's, untouched but for the
// listing of this process's descriptors (/proc/self/fd), which lists none
// of the emulator's own, as the program never had them. glob goes through
// these calls too (walk.h), so that its patterns match the board's names.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <glob.h>
#include <limits.h>
#include <stddef.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dispatch.h"
#include "own_descriptors.h"
#include "real.h"
#include "state.h"
#include "walk.h"

namespace d = qzsim::dispatch;
namespace r = qzsim::real;

namespace {

struct BoardDir {
    int fd = -1;  // a board descriptor of the directory, for dirfd
    bool programs_fd = false;  // fdopendir's: closed as the program's own
    std::vector<d::DirEntry> entries;
    size_t next = 0;
    struct dirent ent;
    struct dirent64 ent64;
};

std::atomic<int> g_open_dirs{0};
std::vector<BoardDir*>& open_dirs() {
    static auto* v = new std::vector<BoardDir*>();
    return *v;
}

BoardDir* ours(DIR* dir) {
    if (g_open_dirs.load(std::memory_order_acquire) == 0 || !dir) return nullptr;
    qzsim::ProcessLock lock;
    for (BoardDir* b : open_dirs())
        if (reinterpret_cast<DIR*>(b) == dir) return b;
    return nullptr;
}

BoardDir* add_board_dir(std::unique_ptr<BoardDir> dir) {
    // "." and ".." first, as the kernel lists them.
    dir->entries.insert(dir->entries.begin(), {{".", DT_DIR, 1}, {"..", DT_DIR, 2}});
    qzsim::ProcessLock lock;
    open_dirs().push_back(dir.get());
    g_open_dirs.fetch_add(1, std::memory_order_release);
    return dir.release();
}

// 0 with *out a stream of the board's directory, -1 with errno set, or 1
// when the path is not the board's.
int open_board_dir(const char* path, BoardDir** out) {
    bool handled;
    auto dir = std::make_unique<BoardDir>();
    const int result = d::list_directory(path, &handled, &dir->entries, &dir->fd);
    if (!handled) return 1;
    if (result < 0) return d::as_libc(result);
    *out = add_board_dir(std::move(dir));
    return 0;
}

// The same for a descriptor the program opened (fdopendir), which the
// stream then owns.
int open_board_dir_of(int fd, BoardDir** out) {
    bool handled;
    auto dir = std::make_unique<BoardDir>();
    const int result = d::list_directory_of(fd, &handled, &dir->entries);
    if (!handled) return 1;
    if (result < 0) return d::as_libc(result);
    dir->fd = fd;
    dir->programs_fd = true;
    *out = add_board_dir(std::move(dir));
    return 0;
}

// Whether a libc stream's entry is one of the emulator's own descriptors in
// a listing of this process's: only a name that is an own descriptor's
// number has the stream looked at, so other directories cost nothing.
bool hidden(DIR* dirp, const char* name) {
    if (*name < '0' || *name > '9') return false;
    char* end;
    const long fd = std::strtol(name, &end, 10);
    if (*end || fd > INT_MAX || !qzsim::is_own_descriptor(static_cast<int>(fd))) return false;
    char self[32], target[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", r::next_dirfd()(dirp));
    const ssize_t n = r::next_readlink()(self, target, sizeof target - 1);
    if (n <= 0) return false;
    target[n] = '\0';
    // /proc/PID/fd, or a thread's: /proc/PID/task/TID/fd.
    char own[32];
    const int len = std::snprintf(own, sizeof own, "/proc/%d/", static_cast<int>(getpid()));
    if (std::strncmp(target, own, static_cast<size_t>(len)) != 0) return false;
    const char* rest = target + len;
    if (std::strncmp(rest, "task/", 5) == 0) {
        rest = std::strchr(rest + 5, '/');
        if (!rest) return false;
        ++rest;
    }
    return std::strcmp(rest, "fd") == 0;
}

template <typename Dirent, typename Next>
Dirent* next_listed(DIR* dirp, Next next) {
    Dirent* e;
    const int saved = errno;
    while ((e = next(dirp)) && hidden(dirp, e->d_name)) errno = saved;
    return e;
}

template <typename Dirent, typename Next>
int next_listed_r(DIR* dirp, Dirent* entry, Dirent** result, Next next) {
    int err;
    while ((err = next(dirp, entry, result)) == 0 && *result && hidden(dirp, (*result)->d_name)) {
    }
    return err;
}

template <typename Dirent>
void fill(const d::DirEntry& e, size_t position, Dirent* out) {
    std::memset(out, 0, sizeof *out);
    out->d_ino = static_cast<decltype(out->d_ino)>(e.ino);
    out->d_off = static_cast<decltype(out->d_off)>(position);
    out->d_reclen = sizeof *out;
    out->d_type = e.type;
    std::strncpy(out->d_name, e.name.c_str(), sizeof out->d_name - 1);
}

template <typename Dirent>
Dirent* next_entry(BoardDir* dir, Dirent* out) {
    if (dir->next >= dir->entries.size()) return nullptr;  // the end: errno stays
    fill(dir->entries[dir->next], dir->next + 1, out);
    ++dir->next;
    return out;
}

template <typename Dirent>
int next_entry_r(BoardDir* dir, Dirent* entry, Dirent** result) {
    *result = next_entry(dir, entry);
    return 0;
}

// scandir over a board directory: the entries the selector keeps, each
// allocated for the caller to free, in the comparison's order.
template <typename Dirent>
int scan(BoardDir* dir, Dirent*** names, int (*select)(const Dirent*), int (*compare)(const Dirent**, const Dirent**)) {
    std::vector<Dirent*> kept;
    Dirent e;
    while (next_entry(dir, &e)) {
        if (select && !select(&e)) continue;
        auto* copy = static_cast<Dirent*>(std::malloc(sizeof e));
        if (!copy) break;
        *copy = e;
        kept.push_back(copy);
    }
    if (compare)
        std::sort(kept.begin(), kept.end(), [&](const Dirent* a, const Dirent* b) { return compare(&a, &b) < 0; });
    *names = static_cast<Dirent**>(std::malloc(std::max<size_t>(kept.size(), 1) * sizeof(Dirent*)));
    if (!*names) {
        for (Dirent* k : kept) std::free(k);
        errno = ENOMEM;
        return -1;
    }
    std::copy(kept.begin(), kept.end(), *names);
    return static_cast<int>(kept.size());
}

int close_board_dir(BoardDir* dir) {
    {
        qzsim::ProcessLock lock;
        auto& v = open_dirs();
        v.erase(std::remove(v.begin(), v.end(), dir), v.end());
        g_open_dirs.fetch_sub(1, std::memory_order_release);
    }
    const int result = dir->programs_fd ? close(dir->fd) : d::close_directory(dir->fd);
    delete dir;
    return result;
}

template <typename Dirent>
int scan_and_close(BoardDir* dir, Dirent*** names, int (*select)(const Dirent*),
                   int (*compare)(const Dirent**, const Dirent**)) {
    const int n = scan(dir, names, select, compare);
    const int saved = errno;
    close_board_dir(dir);
    errno = saved;
    return n;
}

template <typename Dirent, typename System>
int scan_path(const char* path, Dirent*** names, int (*select)(const Dirent*),
              int (*compare)(const Dirent**, const Dirent**), System system) {
    BoardDir* dir = nullptr;
    const int opened = open_board_dir(path, &dir);
    std::string host;
    if (opened > 0) return system(d::host_path(path, &host), names, select, compare);
    if (opened < 0) return -1;
    return scan_and_close(dir, names, select, compare);
}

// scandirat: the path relative to dirfd (which may be a board descriptor)
// is looked at as scandir would its absolute name.
template <typename Dirent, typename System>
int scan_at(int dirfd, const char* path, Dirent*** names, int (*select)(const Dirent*),
            int (*compare)(const Dirent**, const Dirent**), System system) {
    std::string at;
    if (!d::absolute_path(dirfd, path, &at)) return system(dirfd, path, names, select, compare);
    auto system_at = [&](const char*, Dirent*** n, int (*s)(const Dirent*), int (*c)(const Dirent**, const Dirent**)) {
        std::string host;
        return system(dirfd, d::host_path(path, &host), n, s, c);
    };
    return scan_path(at.c_str(), names, select, compare, system_at);
}

}  // namespace

extern "C" {

DIR* opendir(const char* path) {
    BoardDir* dir = nullptr;
    const int opened = open_board_dir(path, &dir);
    std::string host;
    if (opened > 0) return r::next_opendir()(d::host_path(path, &host));
    return opened == 0 ? reinterpret_cast<DIR*>(dir) : nullptr;
}

int closedir(DIR* dirp) {
    if (BoardDir* dir = ours(dirp)) return close_board_dir(dir);
    return r::next_closedir()(dirp);
}

struct dirent* readdir(DIR* dirp) {
    if (BoardDir* dir = ours(dirp)) return next_entry(dir, &dir->ent);
    return next_listed<struct dirent>(dirp, r::next_readdir());
}

struct dirent64* readdir64(DIR* dirp) {
    if (BoardDir* dir = ours(dirp)) return next_entry(dir, &dir->ent64);
    return next_listed<struct dirent64>(dirp, r::next_readdir64());
}

int readdir_r(DIR* dirp, struct dirent* entry, struct dirent** result) {
    if (BoardDir* dir = ours(dirp)) return next_entry_r(dir, entry, result);
    return next_listed_r(dirp, entry, result, r::next_readdir_r());
}

int readdir64_r(DIR* dirp, struct dirent64* entry, struct dirent64** result) {
    if (BoardDir* dir = ours(dirp)) return next_entry_r(dir, entry, result);
    if (!r::next_readdir64_r()) return ENOSYS;
    return next_listed_r(dirp, entry, result, r::next_readdir64_r());
}

void rewinddir(DIR* dirp) noexcept {
    if (BoardDir* dir = ours(dirp)) dir->next = 0;
    else r::next_rewinddir()(dirp);
}

long telldir(DIR* dirp) noexcept {
    if (BoardDir* dir = ours(dirp)) return static_cast<long>(dir->next);
    return r::next_telldir()(dirp);
}

void seekdir(DIR* dirp, long position) noexcept {
    if (BoardDir* dir = ours(dirp)) dir->next = std::min(static_cast<size_t>(std::max(position, 0L)), dir->entries.size());
    else r::next_seekdir()(dirp, position);
}

int dirfd(DIR* dirp) noexcept {
    if (BoardDir* dir = ours(dirp)) return dir->fd;
    return r::next_dirfd()(dirp);
}

int scandir(const char* path, struct dirent*** names, int (*select)(const struct dirent*),
            int (*compare)(const struct dirent**, const struct dirent**)) {
    return scan_path(path, names, select, compare, r::next_scandir());
}

int scandir64(const char* path, struct dirent64*** names, int (*select)(const struct dirent64*),
              int (*compare)(const struct dirent64**, const struct dirent64**)) {
    if (!r::next_scandir64()) {
        errno = ENOSYS;
        return -1;
    }
    return scan_path(path, names, select, compare, r::next_scandir64());
}

int scandirat(int dirfd, const char* path, struct dirent*** names, int (*select)(const struct dirent*),
              int (*compare)(const struct dirent**, const struct dirent**)) {
    return scan_at(dirfd, path, names, select, compare, r::next_scandirat());
}

int scandirat64(int dirfd, const char* path, struct dirent64*** names, int (*select)(const struct dirent64*),
                int (*compare)(const struct dirent64**, const struct dirent64**)) {
    if (!r::next_scandirat64()) {
        errno = ENOSYS;
        return -1;
    }
    return scan_at(dirfd, path, names, select, compare, r::next_scandirat64());
}

// A stream over a board directory the program opened (openat, then
// fdopendir: what find does), or over /dev, is the board's listing.
DIR* fdopendir(int fd) {
    BoardDir* dir = nullptr;
    const int opened = open_board_dir_of(fd, &dir);
    if (opened > 0) return r::next_fdopendir()(fd);
    return opened == 0 ? reinterpret_cast<DIR*>(dir) : nullptr;
}

int glob(const char* pattern, int flags, int (*errfunc)(const char*, int), glob_t* pglob) noexcept {
    return qzsim::board_glob(r::next_glob(), qzsim::glob_readdir, ::stat, ::lstat, pattern, flags, errfunc, pglob);
}

int glob64(const char* pattern, int flags, int (*errfunc)(const char*, int), glob64_t* pglob) noexcept {
    if (!r::next_glob64()) return GLOB_NOSYS;
    return qzsim::board_glob(r::next_glob64(), qzsim::glob_readdir64, ::stat64, ::lstat64, pattern, flags, errfunc, pglob);
}

}  // extern "C"
