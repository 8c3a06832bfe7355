// The board's directories: listing one (what backs it and what the
// devices list in it, /dev with the board's device families in place of the
// host's) and standing in one (the working directory of a program that
// changes into a board directory is a directory of the board directory's
// own, DIR/cwd/...).
#include <dirent.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "session.h"

namespace qzsim::dispatch {
namespace {

unsigned char dirent_type(PathKind kind) {
    switch (kind) {
    case PathKind::Directory: return DT_DIR;
    case PathKind::Device: return DT_CHR;
    case PathKind::File: break;
    }
    return DT_REG;
}

// The entries of a real directory but "." and "..", those keep() takes.
template <typename Keep>
void read_entries(int fd, Keep keep, std::vector<DirEntry>* out) {
    alignas(struct dirent64) char buf[16384];
    long n;
    while ((n = real::syscall(SYS_getdents64, static_cast<long>(fd), buf, sizeof buf)) > 0) {
        for (long at = 0; at < n;) {
            const auto* d = reinterpret_cast<const struct dirent64*>(buf + at);
            at += d->d_reclen;
            std::string name = d->d_name;
            if (name != "." && name != ".." && keep(name)) out->push_back({std::move(name), d->d_type, d->d_ino});
        }
    }
    real::lseek(fd, 0, SEEK_SET);
}

// What the devices put in dir besides what backs it, each as it probes.
void add_listed(const Board& board, const std::string& dir, std::vector<DirEntry>* out) {
    for (const std::string& name : listed_names(board, dir)) {
        if (std::any_of(out->begin(), out->end(), [&](const DirEntry& e) { return e.name == name; })) continue;
        const std::string path = dir + "/" + name;
        PathInfo info;
        if (probe_path(board, path, &info) != 0) continue;
        if (info.backing >= 0) real::close(info.backing);
        out->push_back({name, dirent_type(info.kind), board_inode(path)});
    }
}

// A board directory: what backs it and what the devices list, and, when fd
// is given, a descriptor of it that is a board descriptor of its own (so
// openat, fstat and fchdir on the stream's dirfd see the board); or -errno.
int list_board_directory(const Board& board, const std::string& p, std::vector<DirEntry>* entries, int* fd) {
    PathInfo info;
    const int r = probe_path(board, p, &info);
    if (r < 0) return r;
    if (info.kind != PathKind::Directory) {
        if (info.backing >= 0) real::close(info.backing);
        return -ENOTDIR;
    }
    if (info.backing >= 0) read_entries(info.backing, [](const std::string&) { return true; }, entries);
    add_listed(board, p, entries);
    if (!fd) {
        if (info.backing >= 0) real::close(info.backing);
        return 0;
    }
    *fd = info.backing >= 0 ? info.backing : open_placeholder(O_CLOEXEC);
    if (*fd < 0) return *fd;
    auto node = std::make_shared<DirectoryNode>();
    node->path = p;
    node->fd = *fd;
    node->flags = O_RDONLY | O_DIRECTORY;
    ProcessLock lock;
    put_node(*fd, std::move(node));
    return 0;
}

// /dev is the host's, but for the board's device families in it.
int list_dev(const Board& board, int fd, std::vector<DirEntry>* entries) {
    read_entries(fd, [](const std::string& name) { return !is_board_path("/dev/" + name); }, entries);
    add_listed(board, "/dev", entries);
    return 0;
}

bool is_dev(const char* path) { return may_be_board_path(path) && normalise_path(path) == "/dev"; }

}  // namespace

int list_directory(const char* path, bool* handled, std::vector<DirEntry>* entries, int* fd) {
    *handled = false;
    if (fd) *fd = -1;
    Session* s = session();
    if (!s || !path) return -1;
    const std::string p = board_path_of(AT_FDCWD, path);
    const bool dev = p.empty() && is_dev(path);
    if (p.empty() && !dev) return -1;
    *handled = true;
    Call call(*s);
    if (!dev) return list_board_directory(call.board(), p, entries, fd);
    const int dir = real::open("/dev", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return -errno;
    list_dev(call.board(), dir, entries);
    if (fd) *fd = dir;
    else real::close(dir);
    return 0;
}

int list_directory_of(int fd, bool* handled, std::vector<DirEntry>* entries) {
    *handled = false;
    Session* s = session();
    if (!s) return -1;
    std::string p;
    if (!node_path(fd, &p)) {
        const int saved = errno;
        p = descriptor_path(fd);
        errno = saved;
        if (p != "/dev") return -1;
    }
    *handled = true;
    Call call(*s);
    if (p == "/dev") return list_dev(call.board(), fd, entries);
    return list_board_directory(call.board(), p, entries, nullptr);
}

int close_directory(int fd) {
    {
        ProcessLock lock;
        drop(fd);
    }
    return real::close(fd);
}

// Where the stand-ins of working directories live, as the system's getcwd
// names it (the board directory's real path): found once, when first asked.
const std::string& cwd_root(Session& s) {
    std::call_once(s.cwd_root_found, [&] {
        const int saved = errno;
        char* dir = real::next_realpath()(s.board.dir().c_str(), nullptr);
        s.real_dir = dir ? dir : s.board.dir().c_str();
        s.cwd_root = s.real_dir + "/cwd";
        std::free(dir);
        errno = saved;
    });
    return s.cwd_root;
}

namespace {

// DIR/cwd/<path>, made with each directory on the way when missing.
int make_stand_in(Session& s, const std::string& path, std::string* dir) {
    *dir = cwd_root(s);
    if (real::next_mkdir()(dir->c_str(), 0755) != 0 && errno != EEXIST) return -errno;
    for (size_t at = 0; at != std::string::npos;) {
        const size_t next = path.find('/', at + 1);
        *dir += path.substr(at, next - at);
        if (real::next_mkdir()(dir->c_str(), 0755) != 0 && errno != EEXIST) return -errno;
        at = next;
    }
    return 0;
}

}  // namespace

int stand_in_directory(const std::string& path, std::string* dir) {
    Session* s = session();
    if (!s) return -ENOENT;
    Call call(*s);
    int r = probe_directory(call.board(), path);
    if (r == 0) r = make_stand_in(*s, path, dir);
    return r;
}

int change_directory(const std::string& path) {
    std::string dir;
    const int r = stand_in_directory(path, &dir);
    if (r < 0) return r;
    return real::next_chdir()(dir.c_str()) == 0 ? 0 : -errno;
}

bool board_cwd(const char* cwd, std::string* out) {
    Session* s = session();
    if (!s || !cwd) return false;
    const std::string& root = cwd_root(*s);
    if (std::strncmp(cwd, root.c_str(), root.size()) != 0 || cwd[root.size()] != '/') return false;
    *out = cwd + root.size();
    return is_board_path(*out);
}

std::string stand_in(const PathInfo& info) {
    Session* s = session();
    if (!s) return "";
    const int saved = errno;
    std::string where = s->board.host_path(info.path);
    struct stat st;
    if (info.path.compare(0, 5, "/sys/") != 0 || real::next_stat()(where.c_str(), &st) != 0) {
        if (info.kind != PathKind::Directory || make_stand_in(*s, info.path, &where) != 0)
            where = s->board.path("board");  // a file that never changes
    }
    errno = saved;
    return where;
}

}  // namespace qzsim::dispatch
