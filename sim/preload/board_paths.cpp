// Which paths are the board's, and what the board's kernel answers for
// them: the lookup of a path a call names (by name, or where the kernel's
// lookup leads, resolve.cpp), the host's place for the board's own
// directories, what a board path is (probe) and what a change to it gets
// (change).
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <vector>

#include "session.h"
#include "../models/board_system.h"

namespace qzsim::dispatch {

// Absolute paths outside /sys and /dev with no "." components and no "//"
// cannot be the board's; anything else is normalised first.
bool may_be_board_path(const char* path) {
    if (path[0] != '/' || path[1] == '/') return true;
    if (std::strncmp(path, "/sys", 4) == 0 || std::strncmp(path, "/dev", 4) == 0) return true;
    return std::strstr(path, "/.") != nullptr || std::strstr(path, "//") != nullptr;
}

// The path a descriptor is open on: a board descriptor's board path, else
// what the kernel says ("" when it says nothing).
std::string descriptor_path(int fd) {
    if (std::shared_ptr<Node> node = node_of(fd)) return node->path;
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char dir[4096];
    const ssize_t n = real::next_readlink()(link, dir, sizeof dir - 1);
    if (n <= 0) return "";
    return std::string(dir, static_cast<size_t>(n));
}

std::string resolve(int dirfd, const char* path) {
    if (path[0] == '/' || dirfd == AT_FDCWD) return normalise_path(path);
    const std::string dir = descriptor_path(dirfd);
    if (dir.empty()) return "";
    return normalise_path((dir + "/" + path).c_str());
}

// The board path a call names, or "" when it is not the board's (an empty
// path names nothing: the system answers it). By name, a relative name is
// taken from the working directory or dirfd without asking whether a link
// lies on the way: for the calls that have the system look first.
std::string board_path_of(int dirfd, const char* path, Last last, bool by_name) {
    if (!path || !*path) return "";
    const int saved = errno;
    std::string p;
    if (may_be_board_path(path)) p = resolve(dirfd, path);
    if (!by_name && !is_board_path(p)) p = kernel_path(dirfd, path, last);
    errno = saved;
    return is_board_path(p) ? p : std::string();
}

const char* host_path(const char* path, std::string* storage, int dirfd, Last last) {
    Session* s = session();
    if (!s || !path || !*path) return path;
    const std::string p = kernel_path(dirfd, path, last);
    if (board_local_part(p).empty()) return path;
    *storage = s->board.dir() + p;
    return storage->c_str();
}

namespace {

// An absolute path without ".", ".." or "//" that names none of the
// board's own directories: its own normal form, and the host's.
bool plainly_the_hosts(const char* path) {
    if (path[0] != '/' || std::strstr(path, "/.") || std::strstr(path, "//")) return false;
    for (const char* dir : kBoardLocalDirs) {
        const size_t n = std::strlen(dir);
        if (std::strncmp(path, dir, n) == 0 && (path[n] == '\0' || path[n] == '/')) return false;
    }
    return true;
}

}  // namespace

const char* host_path_by_name(int dirfd, const char* path, std::string* storage) {
    Session* s = session();
    if (!s || !path || !*path || plainly_the_hosts(path)) return path;
    const int saved = errno;
    const std::string p = resolve(dirfd, path);
    errno = saved;
    if (board_local_part(p).empty()) return path;
    *storage = s->board.dir() + p;
    return storage->c_str();
}

void board_view(std::string* resolved) {
    Session* s = session();
    if (!s) return;
    cwd_root(*s);
    const std::string& base = s->real_dir;
    if (resolved->compare(0, base.size(), base) == 0 && !board_local_part(resolved->substr(base.size())).empty())
        resolved->erase(0, base.size());
}

namespace {

// Asks the device as an open would, then lets the node go.
// True when it opened; a real file or directory behind it is left in
// *backing_fd with its permissions.
bool probe_open(const Board& board, const Device& device, const std::string& p, int flags, int* err,
                int* backing_fd, mode_t* perms, dev_t* rdev = nullptr) {
    OpenResult r = device.open(board, p, flags | O_CLOEXEC);
    if (r.fd < 0 || !r.node) {
        *err = r.fd < 0 ? -r.fd : EIO;
        if (r.fd >= 0) real::close(r.fd);
        return false;
    }
    if (rdev) *rdev = r.node->device_number();
    struct stat st;
    if (fstat(r.fd, &st) == 0 && (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode))) {
        *backing_fd = r.fd;
        *perms = st.st_mode & 07777;
    } else {
        real::close(r.fd);
    }
    return true;
}

int probe_device_path(const Board& board, const std::string& p, PathKind* kind, mode_t* perms, int* backing_fd,
                      dev_t* rdev) {
    const Device* device = device_for_path(p);
    if (!device) return -ENOENT;
    const bool dev = p.compare(0, 5, "/dev/") == 0;
    int err = 0;
    // Device nodes are never directories (their models need not check O_DIRECTORY).
    if (!dev && probe_open(board, *device, p, O_RDONLY | O_DIRECTORY, &err, backing_fd, perms)) {
        *kind = PathKind::Directory;
        if (*backing_fd < 0) *perms = 0755;
        return 0;
    }
    if (err == ENOENT) return -ENOENT;
    int err_read = 0, err_write = 0;
    const bool readable = probe_open(board, *device, p, O_RDONLY, &err_read, backing_fd, perms, rdev);
    if (!readable && err_read == ENOENT) return -ENOENT;
    bool writable;
    if (readable && *backing_fd >= 0) {
        writable = (*perms & S_IWUSR) != 0;
    } else {
        // A modelled file may take writes as well as reads (a GPIO line's value).
        int write_backing = -1;
        mode_t write_perms = 0;
        writable = probe_open(board, *device, p, O_WRONLY, &err_write, readable ? &write_backing : backing_fd,
                              readable ? &write_perms : perms);
        if (write_backing >= 0) real::close(write_backing);
        if (!readable && !writable && err_write == ENOENT) return -ENOENT;
    }
    *kind = dev ? PathKind::Device : PathKind::File;
    if (*backing_fd < 0) *perms = dev ? 0600 : ((readable ? 0444 : 0) | (writable ? 0200 : 0));
    return 0;
}

}  // namespace

// A path no device serves is still a directory where the devices list
// names in it (the board's i2c-dev class, /dev/uio).
int probe_path(const Board& board, const std::string& p, PathInfo* info) {
    info->path = p;
    info->backing = -1;
    info->rdev = 0;
    const int r = probe_device_path(board, p, &info->kind, &info->perms, &info->backing, &info->rdev);
    if (r != -ENOENT || listed_names(board, p).empty()) return r;
    info->kind = PathKind::Directory;
    info->perms = 0755;
    return 0;
}

// 0 when the board has p and it is a directory, else -errno.
int probe_directory(const Board& board, const std::string& p) {
    PathInfo info;
    const int r = probe_path(board, p, &info);
    if (info.backing >= 0) real::close(info.backing);
    if (r < 0) return r;
    return info.kind == PathKind::Directory ? 0 : -ENOTDIR;
}

namespace {

// An open that no device takes (ENOENT): a directory of names the devices
// list opens read-only; a new name in a directory of the board cannot be
// created there (sysfs's EACCES).
OpenResult open_listed_directory(const Board& board, const std::string& p, int flags) {
    if (listed_names(board, p).empty()) {
        const bool creating = (flags & O_CREAT) && p.rfind('/') > 0;
        const bool in_directory = creating && probe_directory(board, p.substr(0, p.rfind('/'))) == 0;
        return open_failure(in_directory ? EACCES : ENOENT);
    }
    if ((flags & O_CREAT) && (flags & O_EXCL)) return open_failure(EEXIST);
    if ((flags & O_ACCMODE) != O_RDONLY) return open_failure(EISDIR);
    OpenResult r;
    r.fd = open_placeholder(flags);
    if (r.fd >= 0) r.node = std::make_unique<DirectoryNode>();
    return r;
}

}  // namespace

// What opening board path p gives: its device's node, or a listed directory's.
OpenResult open_board_path(const Board& board, const std::string& p, int flags, bool* modelled) {
    const Device* device = device_for_path(p);
    *modelled = device != nullptr;
    OpenResult r = device ? device->open(board, p, flags) : open_failure(ENOENT);
    if (r.fd == -ENOENT) r = open_listed_directory(board, p, flags);
    return r;
}

int probe(int dirfd, const char* path, bool* handled, PathInfo* info, Last last, bool by_name) {
    *handled = false;
    info->backing = -1;
    Session* s = session();
    if (!s) return -1;
    const std::string p = board_path_of(dirfd, path, last, by_name);
    if (p.empty()) return -1;
    *handled = true;
    return probe_board_path(p, info);
}

int probe_board_path(const std::string& path, PathInfo* info) {
    info->backing = -1;
    Session* s = session();
    if (!s) return -ENOENT;
    Call call(*s);
    return probe_path(call.board(), path, info);
}

namespace {

// A new name at p: what sysfs answers, where the parent exists as a directory.
int creation_error(const Board& board, const std::string& p) {
    const size_t slash = p.rfind('/');
    const std::string parent = slash == 0 ? "/" : p.substr(0, slash);
    if (!is_board_path(parent)) return EPERM;
    const int r = probe_directory(board, parent);
    return r < 0 ? -r : EPERM;
}

int change_error(const Board& board, const std::string& p, Change what) {
    PathInfo info;
    const int found = probe_path(board, p, &info);
    if (info.backing >= 0) real::close(info.backing);
    if (what == Change::Create) return found == 0 ? EEXIST : creation_error(board, p);
    if (found < 0) return -found;
    const bool dir = info.kind == PathKind::Directory;
    switch (what) {
    case Change::Remove: return dir ? EISDIR : EPERM;
    case Change::RemoveDir: return !dir ? ENOTDIR : p == "/sys" ? EBUSY : EPERM;
    case Change::Truncate: return dir ? EISDIR : info.kind == PathKind::Device ? EINVAL : 0;
    case Change::Execute: return EACCES;
    case Change::ReadLink: return EINVAL;
    case Change::Unmount: return p == "/sys" ? EBUSY : EINVAL;
    case Change::ChangeRoot: return dir ? EPERM : ENOTDIR;
    case Change::Swap: return EINVAL;
    case Change::Create:
    case Change::Attributes:
    case Change::Mount: break;
    }
    return EPERM;
}

}  // namespace

int change(int dirfd, const char* path, Change what, bool* handled) {
    const bool names_last = what == Change::Create || what == Change::Remove || what == Change::RemoveDir ||
                            what == Change::ReadLink;
    return change(dirfd, path, what, names_last ? Last::Keep : Last::Follow, handled);
}

int change(int dirfd, const char* path, Change what, Last last, bool* handled) {
    std::string p;
    *handled = board_path(dirfd, path, &p, last);
    return *handled ? change_board_path(p, what) : -1;
}

int change_board_path(const std::string& path, Change what) {
    Session* s = session();
    if (!s) return -ENOENT;  // detached meanwhile: the board has nothing
    Call call(*s);
    const int err = change_error(call.board(), path, what);
    return err ? -err : 0;
}

namespace {

// Devices of what a link may lead to on the host: its /sys, its /dev,
// and the file systems of its own /opt/quazel and /tmp/build where it has them.
constexpr const char* kReachedByLinks[] = {"/sys", "/dev", "/opt/quazel", "/tmp/build"};
struct Devices {
    dev_t dev[std::size(kReachedByLinks)];
    size_t count = 0;
};

bool on_a_device_links_reach(dev_t dev) {
    static const Devices devices = [] {
        Devices d;
        struct stat st;
        for (const char* dir : kReachedByLinks)
            if (real::next_stat()(dir, &st) == 0) d.dev[d.count++] = st.st_dev;
        return d;
    }();
    return std::find(devices.dev, devices.dev + devices.count, dev) != devices.dev + devices.count;
}

}  // namespace

bool may_lead_to_board(bool failed, dev_t dev) {
    if (!session()) return false;
    if (failed) return errno == ENOENT || errno == ENOTDIR || errno == ELOOP;
    return on_a_device_links_reach(dev);
}

bool may_reach_board_path(const char* path) {
    if (!session() || !path || !*path) return false;
    if (path[0] != '/' || may_be_board_path(path) || !plainly_the_hosts(path)) return true;
    // The kernel's own lookup with no link allowed on the way: where it
    // finds the path or fails before its end (ENOENT, ENOTDIR, EACCES),
    // nothing on the way led elsewhere.
    struct open_how how = {};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const int saved = errno;
    const long fd = real::syscall(SYS_openat2, static_cast<long>(AT_FDCWD), path, &how, sizeof how);
    bool may = true;
    if (fd >= 0) {
        struct stat st;
        may = real::next_fstat()(static_cast<int>(fd), &st) != 0 || on_a_device_links_reach(st.st_dev);
        real::close(static_cast<int>(fd));
    } else {
        may = !(errno == ENOENT || errno == ENOTDIR || errno == EACCES || errno == ENAMETOOLONG);
    }
    errno = saved;
    return may;
}

void know_devices_links_reach() { on_a_device_links_reach(0); }

bool board_path(int dirfd, const char* path, std::string* out, Last last) {
    if (!session()) return false;
    *out = board_path_of(dirfd, path, last);
    return !out->empty();
}

bool absolute_path(int dirfd, const char* path, std::string* out) {
    if (!session() || !path || !*path) return false;
    const int saved = errno;
    *out = resolve(dirfd, path);
    errno = saved;
    return !out->empty();
}

dev_t board_device(const std::string& path) {
    // sysfs's superblock is one of the kernel's anonymous devices.
    constexpr unsigned kSysfsMinor = 22;
    if (path.compare(0, 5, "/dev/") != 0) return makedev(0, kSysfsMinor);
    static const dev_t host_dev = [] {
        struct stat st;
        return real::next_stat()("/dev", &st) == 0 ? st.st_dev : makedev(0, 0);
    }();
    return host_dev;
}

uint64_t board_inode(const std::string& path) { return std::hash<std::string>()(path) | 1; }

}  // namespace qzsim::dispatch
