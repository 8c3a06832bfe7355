#include "board_files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "real.h"

namespace qzsim {
namespace {

// The board directories of this process, never forgotten, so that a
// lookup takes no lock (a forked child or a signal may come at any time).
struct BoardDir {
    std::string dir;
    const BoardDir* next;
};
std::atomic<const BoardDir*> g_dirs{nullptr};

// The board directory `path` lies below, with the part below it in *rel.
const std::string* board_dir_of(const std::string& path, std::string* rel) {
    for (const BoardDir* d = g_dirs.load(std::memory_order_acquire); d; d = d->next) {
        const std::string& dir = d->dir;
        if (path.size() > dir.size() + 1 && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/') {
            *rel = path.substr(dir.size() + 1);
            return &dir;
        }
    }
    return nullptr;
}

// libc beneath the emulator's interposers: this runs inside programs too.
int fstat_at(int dirfd, const char* name, struct stat* st) {
    return real::next_fstatat()(dirfd, name, st, AT_SYMLINK_NOFOLLOW);
}

std::atomic<bool> g_no_openat2{false};

// openat2 with links refused, beneath `dirfd`; -1 with errno ENOSYS where the
// system has no openat2 (qemu-user 7).
int open_beneath(int dirfd, const std::string& rel, int flags, mode_t mode) {
#ifdef SYS_openat2
    if (!g_no_openat2.load(std::memory_order_relaxed)) {
        struct open_how how {};
        how.flags = static_cast<uint64_t>(flags);
        how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
        how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH;
        const long fd = real::syscall(SYS_openat2, dirfd, rel.c_str(), &how, sizeof how);
        if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
        g_no_openat2.store(true, std::memory_order_relaxed);
    }
#endif
    errno = ENOSYS;
    return -1;
}

// A directory descriptor (O_PATH) of `rel` below `dirfd`, each component
// opened with O_NOFOLLOW; -1 with errno (ELOOP for a link).
int open_dirs(int dirfd, const std::string& rel) {
    int cur = real::next_fcntl()(dirfd, F_DUPFD_CLOEXEC, 0);
    size_t pos = 0;
    while (cur >= 0 && pos < rel.size()) {
        size_t next = rel.find('/', pos);
        if (next == std::string::npos) next = rel.size();
        const std::string part = rel.substr(pos, next - pos);
        pos = next + 1;
        if (part.empty() || part == ".") continue;
        const int fd = real::openat(cur, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        int err = errno;
        struct stat st;
        if (fd < 0 && err == ENOTDIR && fstat_at(cur, part.c_str(), &st) == 0 &&
            S_ISLNK(st.st_mode))
            err = ELOOP;
        real::close(cur);
        cur = fd;
        errno = err;
    }
    return cur;
}

// The directory part and the last name of `rel` ("a/b/c": "a/b", "c").
void split(const std::string& rel, std::string* dir, std::string* name) {
    const size_t slash = rel.rfind('/');
    *dir = slash == std::string::npos ? "" : rel.substr(0, slash);
    *name = slash == std::string::npos ? rel : rel.substr(slash + 1);
}

// A descriptor of the directory `path` lies in, for a call on its last name
// (*name); for a path in no board, AT_FDCWD and the path. -1 with errno.
int parent_of(const std::string& path, std::string* name, bool* in_board) {
    std::string rel, dir;
    const std::string* board = board_dir_of(path, &rel);
    *in_board = board != nullptr;
    if (!board) {
        *name = path;
        return AT_FDCWD;
    }
    split(rel, &dir, name);
    const int top = real::open(board->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (top < 0 || dir.empty()) return top;
    int fd = open_beneath(top, dir.empty() ? "." : dir, O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0 && errno == ENOSYS) fd = open_dirs(top, dir);
    const int err = errno;
    real::close(top);
    errno = err;
    return fd;
}

void close_parent(int fd, bool in_board) {
    if (in_board && fd >= 0) {
        const int err = errno;
        real::close(fd);
        errno = err;
    }
}

}  // namespace

void note_board_dir(const std::string& dir) {
    std::string rel;
    if (dir.empty() || board_dir_of(dir + "/x", &rel)) return;
    auto* kept = new BoardDir{dir, g_dirs.load(std::memory_order_acquire)};
    while (!g_dirs.compare_exchange_weak(kept->next, kept, std::memory_order_acq_rel)) {
    }
}

int open_board_file(const std::string& path, int flags, mode_t mode) {
    std::string name;
    bool in_board;
    const int dir = parent_of(path, &name, &in_board);
    if (!in_board) return real::open(path.c_str(), flags, mode);
    if (dir < 0) return -1;
    const int fd = real::openat(dir, name.c_str(), flags | O_NOFOLLOW, mode);
    close_parent(dir, in_board);
    return fd;
}

int stat_board_file(const std::string& path, struct stat* st) {
    std::string name;
    bool in_board;
    const int dir = parent_of(path, &name, &in_board);
    if (dir < 0 && in_board) return -1;
    const int r = fstat_at(dir, name.c_str(), st);
    close_parent(dir, in_board);
    return r;
}

int make_board_dirs(const std::string& dir, mode_t mode) {
    std::string rel;
    const std::string* board = board_dir_of(dir, &rel);
    const std::string top = board ? *board : "";
    // The board directory itself, and the way to it, are the user's.
    for (size_t at = 0; board && at != std::string::npos;) {
        at = top.find('/', at + 1);
        const std::string part = top.substr(0, at);
        if (real::next_mkdir()(part.c_str(), mode) != 0 && errno != EEXIST) return -1;
    }
    for (size_t at = top.size(); at != std::string::npos;) {
        at = dir.find('/', at + 1);
        const std::string part = dir.substr(0, at);
        if (part.empty()) continue;
        std::string name;
        bool in_board;
        const int parent = parent_of(part, &name, &in_board);
        if (parent < 0 && in_board) return -1;
        int r = real::next_mkdirat()(parent, name.c_str(), mode);
        struct stat st;
        if (r != 0 && errno == EEXIST && fstat_at(parent, name.c_str(), &st) == 0)
            r = S_ISDIR(st.st_mode) ? 0 : (errno = S_ISLNK(st.st_mode) ? ELOOP : EEXIST, -1);
        close_parent(parent, in_board);
        if (r != 0) return -1;
    }
    return 0;
}

int rename_board_file(const std::string& from, const std::string& to) {
    std::string from_name, to_name;
    bool in_board;
    const int dir = parent_of(to, &to_name, &in_board);
    if (dir < 0 && in_board) return -1;
    // Within one directory: the last name of `from` in the same one.
    from_name = from.substr(from.rfind('/') + 1);
    if (!in_board) from_name = from;
    const int r = real::next_renameat()(dir, from_name.c_str(), dir, to_name.c_str());
    close_parent(dir, in_board);
    return r;
}

int unlink_board_file(const std::string& path) {
    std::string name;
    bool in_board;
    const int dir = parent_of(path, &name, &in_board);
    if (dir < 0 && in_board) return -1;
    const int r = real::next_unlinkat()(dir, name.c_str(), 0);
    close_parent(dir, in_board);
    return r;
}

std::string damaged_board(const std::string& path, const std::string& what, const std::string& dir) {
    return path + ": " + what + kBoardDamaged + make_afresh(dir);
}

std::string make_afresh(const std::string& dir) { return "; make the board afresh with qz-sim init " + dir; }

namespace {

// The programs' own trees: what is in them is not the emulator's.
bool programs_own(const std::string& rel) { return rel == "opt/quazel" || rel == "tmp/build"; }

// The kernel's directory entries, as getdents64 gives them.
struct KernelDirent {
    uint64_t ino;
    int64_t off;
    unsigned short reclen;
    unsigned char type;
    char name[1];
};

// The first link (or other non-file) below the directory `fd` (at `rel`),
// as a damage message; empty when there is none. The entries' types come
// with the listing (a stat only where the file system gives none).
std::string damage_below(int fd, const std::string& dir, const std::string& rel) {
    std::string found;
    alignas(8) char buf[4096];
    long n;
    while (found.empty() && (n = real::syscall(SYS_getdents64, fd, buf, sizeof buf)) > 0) {
        for (long at = 0; at < n && found.empty();) {
            const auto* e = reinterpret_cast<const KernelDirent*>(buf + at);
            at += e->reclen;
            if (std::strcmp(e->name, ".") == 0 || std::strcmp(e->name, "..") == 0) continue;
            unsigned char type = e->type;
            struct stat st;
            if (type == DT_UNKNOWN && fstat_at(fd, e->name, &st) == 0)
                type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_FIFO;
            const std::string child = rel.empty() ? e->name : rel + "/" + e->name;
            if (type == DT_LNK) {
                found = damaged_board(dir + "/" + child, kPlantedLink, dir);
            } else if (type == DT_DIR) {
                if (programs_own(child)) continue;
                const int sub = real::openat(fd, e->name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (sub >= 0) found = damage_below(sub, dir, child);
            } else if (type != DT_REG && type != DT_UNKNOWN) {
                found = damaged_board(dir + "/" + child, "neither a file nor a directory, to be removed", dir);
            }
        }
    }
    real::close(fd);
    return found;
}

}  // namespace

std::string board_damage(const std::string& dir) {
    const int fd = real::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return fd < 0 ? "" : damage_below(fd, dir, "");
}

}  // namespace qzsim
