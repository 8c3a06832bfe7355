#include "dispatch.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "board.h"
#include "clock.h"
#include "fpga_runner.h"
#include "journal.h"
#include "node.h"
#include "persist.h"
#include "real.h"
#include "registry.h"
#include "state.h"
#include "../models/board_system.h"

namespace qzsim::dispatch {
namespace {

// The attached board, and what moves its clock besides sleeps.
struct Session {
    Board board;
    std::string journal_file;
    std::unique_ptr<ClockPace> pace;
    pid_t joined = 0;  // the process that is among the board's programs
    std::once_flag cwd_root_found;
    std::string real_dir;  // the board directory as the system names it (realpath)
    std::string cwd_root;  // where working directories stand in, as getcwd names it
};
// Sessions live as long as the process (all of them kept here): a call in
// flight may still use one that a detach or a new attach left.
std::atomic<Session*> g_session{nullptr};
std::vector<std::unique_ptr<Session>>& sessions() {
    static auto* v = new std::vector<std::unique_ptr<Session>>();
    return *v;
}

Session* session() { return g_session.load(std::memory_order_acquire); }

// Open nodes by descriptor. Descriptors made by dup share one node, as they
// share one open file description. Guarded by the process lock; the flags
// let calls on descriptors of anything else go by without taking it.
constexpr int kFlaggedFds = 4096;
std::atomic<int> g_open_nodes{0};
std::atomic<uint8_t> g_is_node[kFlaggedFds];
std::vector<std::shared_ptr<Node>>& nodes() {
    static auto* v = new std::vector<std::shared_ptr<Node>>();
    return *v;
}

bool maybe_node(int fd) {
    if (g_open_nodes.load(std::memory_order_acquire) == 0 || fd < 0) return false;
    return fd >= kFlaggedFds || g_is_node[fd].load(std::memory_order_acquire) != 0;
}

std::shared_ptr<Node> node_of(int fd) {
    if (!maybe_node(fd)) return nullptr;
    ProcessLock lock;
    auto& v = nodes();
    return static_cast<size_t>(fd) < v.size() ? v[static_cast<size_t>(fd)] : nullptr;
}

void put_node(int fd, std::shared_ptr<Node> node) {
    auto& v = nodes();
    if (v.size() <= static_cast<size_t>(fd)) v.resize(static_cast<size_t>(fd) + 1);
    if (!v[static_cast<size_t>(fd)]) g_open_nodes.fetch_add(1);
    v[static_cast<size_t>(fd)] = std::move(node);
    if (fd < kFlaggedFds) g_is_node[fd].store(1, std::memory_order_release);
}

// Drops fd from the table; the node ends with its last descriptor, and one
// that lives on is reached through one of its other descriptors.
std::shared_ptr<Node> drop(int fd) {
    auto& v = nodes();
    if (fd < 0 || static_cast<size_t>(fd) >= v.size() || !v[static_cast<size_t>(fd)]) return nullptr;
    std::shared_ptr<Node> node = std::move(v[static_cast<size_t>(fd)]);
    v[static_cast<size_t>(fd)].reset();
    if (fd < kFlaggedFds) g_is_node[fd].store(0, std::memory_order_release);
    g_open_nodes.fetch_sub(1);
    if (node.use_count() > 1 && node->fd == fd) {
        for (size_t i = 0; i < v.size(); ++i)
            if (v[i] == node) {
                node->fd = static_cast<int>(i);
                break;
            }
    }
    return node;
}

// A child that vfork made shares this memory with its parent until it
// execs: what it does to its descriptors before the exec (dup2 onto 1,
// close) must leave the parent's table as it is. It is kept aside for the
// exec, a few numbers, in the calling thread's own place (the parent's
// thread waits meanwhile). Its process id is not the one the journal has,
// which only a fork changes.
struct SharedChildFd {
    int fd;
    int from;  // the table's descriptor whose node fd now is, or -1 for none
};
struct SharedChild {
    pid_t pid = 0;
    int count = 0;
    SharedChildFd fds[32];
};
thread_local SharedChild t_shared_child;

bool in_shared_child() { return static_cast<int>(getpid()) != journal_pid(); }

// The child's own entries, begun afresh by a new child.
SharedChild& shared_child() {
    SharedChild& c = t_shared_child;
    const pid_t me = getpid();
    if (c.pid != me) c = SharedChild{me, 0, {}};
    return c;
}

// The table's descriptor whose node fd is in the child, or -1.
int shared_child_source(int fd) {
    const SharedChild& c = shared_child();
    for (int i = c.count - 1; i >= 0; --i)
        if (c.fds[i].fd == fd) return c.fds[i].from;
    auto& v = nodes();
    return fd >= 0 && static_cast<size_t>(fd) < v.size() && v[static_cast<size_t>(fd)] ? fd : -1;
}

void shared_child_sets(int fd, int from) {
    SharedChild& c = shared_child();
    for (int i = 0; i < c.count; ++i)
        if (c.fds[i].fd == fd) {
            c.fds[i].from = from;
            return;
        }
    if (c.count < static_cast<int>(sizeof c.fds / sizeof c.fds[0])) c.fds[c.count++] = {fd, from};
}

struct Mapping {
    uintptr_t addr;
    size_t length;
    std::string path;
    off64_t offset;
};
std::vector<Mapping>& mappings() {
    static auto* v = new std::vector<Mapping>();
    return *v;
}

void join(Session& s) {
    s.joined = journal_pid();
    join_board(s.board, s.joined, program_invocation_short_name);
}

void leave_at_exit() {
    Session* s = session();
    if (s && s->joined == journal_pid()) leave_board(s->board, s->joined);
}

// One emulated call: the board held, its clock brought up to its pace and
// the FPGA up to now (a full tick when the clock followed the wall). Errno
// ends as the call's result says, whatever the emulator's own work did to it.
class Call {
public:
    explicit Call(Session& s, TickScope scope = TickScope::Reach) : s_(s), lock_(s.board), saved_errno_(errno) {
        // A forked child is a program of the board of its own.
        if (s.joined != journal_pid()) join(s);
        if (s.pace->catch_up(s.board) && s.pace->waits()) scope = TickScope::Full;
        run_ticks(s.board, scope);
    }
    ~Call() { errno = failed_ ? error_ : saved_errno_; }
    const Board& board() const { return s_.board; }

    template <typename T>
    T finish(T r) {
        if (r >= 0) return r;
        return fail<T>(static_cast<int>(-r));
    }
    template <typename T>
    T fail(int err) {
        failed_ = true;
        error_ = err;
        if constexpr (std::is_pointer_v<T>)
            return nullptr;
        else
            return static_cast<T>(-1);
    }

private:
    Session& s_;
    BoardLock lock_;
    int saved_errno_;
    bool failed_ = false;
    int error_ = 0;
};

// The open flags as the journal names them, e.g. "O_WRONLY|O_CREAT|O_TRUNC".
class FlagsText {
public:
    explicit FlagsText(int flags) {
        switch (flags & O_ACCMODE) {
        case O_RDONLY: add("O_RDONLY"); break;
        case O_WRONLY: add("O_WRONLY"); break;
        default: add("O_RDWR"); break;
        }
        if (flags & O_CREAT) add("|O_CREAT");
        if (flags & O_TRUNC) add("|O_TRUNC");
        if (flags & O_APPEND) add("|O_APPEND");
        if (flags & O_EXCL) add("|O_EXCL");
        if ((flags & O_SYNC) == O_SYNC) add("|O_SYNC");
        if (flags & O_NONBLOCK) add("|O_NONBLOCK");
    }
    std::string_view view() const { return std::string_view(text_, size_); }

private:
    template <size_t N>
    void add(const char (&name)[N]) {
        std::memcpy(text_ + size_, name, N - 1);
        size_ += N - 1;
    }
    char text_[80];  // room for every name at once
    size_t size_ = 0;
};

std::string hex(uint64_t v) {
    char b[32];
    std::snprintf(b, sizeof b, "0x%" PRIX64, v);
    return b;
}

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
std::string board_path_of(int dirfd, const char* path, Last last = Last::Follow, bool by_name = false) {
    if (!path || !*path) return "";
    const int saved = errno;
    std::string p;
    if (may_be_board_path(path)) p = resolve(dirfd, path);
    if (!by_name && !is_board_path(p)) p = kernel_path(dirfd, path, last);
    errno = saved;
    return is_board_path(p) ? p : std::string();
}

// "read PATH [offset=N] count=N -> RESULT".
void journal_io(const Board& board, const Node& node, const char* op, ssize_t r, size_t count,
                const off64_t* offset) {
    if (!node.journal_io()) return;
    const std::string at = offset ? std::to_string(*offset) : std::string();
    const std::string result = r < 0 ? strerrorname_np(static_cast<int>(-r)) : std::to_string(r);
    board.journal({op, " ", node.path, offset ? " offset=" : "", at, " count=", std::to_string(count), " -> ", result});
}

// A program of the board that opens the board's journal (by its path) reads
// it whole: the lines gathered in the region go to the file first.
void flush_journal_before_open(Session& s, int dirfd, const char* path) {
    const char* name = path ? std::strrchr(path, '/') : nullptr;
    name = name ? name + 1 : path;
    if (!name || std::strcmp(name, "journal") != 0) return;
    const int saved = errno;
    if (resolve(dirfd, path) == s.journal_file) s.board.flush_journal();
    errno = saved;
}

// The FPGA's step while a program runs: the board brought up to its time.
bool fpga_step() {
    Session* s = session();
    if (!s) return false;
    Call call(*s, TickScope::Full);
    return s->pace->runs(call.board());
}

}  // namespace

bool active() { return session() != nullptr; }

bool attach(const char* dir, bool realtime, std::string* error) {
    ProcessLock lock;
    auto s = std::make_unique<Session>();
    s->board = Board(normalise_path(dir));
    if (!s->board.open(error)) return false;
    s->journal_file = s->board.journal_file();
    s->pace = realtime ? wall_clock_pace(s->board.now_ns()) : board_time_pace();
    static const bool leaves = (atexit(leave_at_exit), true);
    (void)leaves;
    join(*s);
    g_session.store(s.get(), std::memory_order_release);
    sessions().push_back(std::move(s));
    return true;
}

void detach() {
    leave_at_exit();
    g_session.store(nullptr, std::memory_order_release);
}

const std::string& cwd_root(Session& s);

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

int shell(const char* line, bool* handled) {
    int status = -1;
    *handled = serve_on_board(
        [line](const Board& board, bool* ends) { return serve_shell_command(board, line, ends); }, &status);
    return status;
}

bool serve_on_board(const std::function<int(const Board&, bool*)>& serve, int* result) {
    Session* s = session();
    if (!s) return false;
    bool ends = false;
    {
        Call call(*s);
        *result = serve(call.board(), &ends);
    }
    if (ends) {
        // This program ends with the board's others, last, as on the board.
        stop_fpga_runner();
        real::next_kill()(getpid(), SIGKILL);
        _exit(128 + SIGKILL);
    }
    return true;
}

const char* board_dir() {
    Session* s = session();
    return s ? s->board.dir().c_str() : nullptr;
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

// What opening board path p gives: its device's node, or a listed directory's.
OpenResult open_board_path(const Board& board, const std::string& p, int flags, bool* modelled) {
    const Device* device = device_for_path(p);
    *modelled = device != nullptr;
    OpenResult r = device ? device->open(board, p, flags) : open_failure(ENOENT);
    if (r.fd == -ENOENT) r = open_listed_directory(board, p, flags);
    return r;
}

// Both descriptors are open on the same file (for a modelled node: the
// placeholders' /dev/null).
bool same_file(int a, int b) {
    struct stat sa, sb;
    return real::next_fstat()(a, &sa) == 0 && real::next_fstat()(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino && sa.st_rdev == sb.st_rdev;
}

}  // namespace

int open(int dirfd, const char* path, int flags, mode_t, bool* handled) {
    *handled = false;
    Session* s = session();
    if (!s) return -1;
    flush_journal_before_open(*s, dirfd, path);
    const std::string p = board_path_of(dirfd, path, Last::Follow, true);
    if (p.empty()) return -1;
    *handled = true;
    Call call(*s);
    bool modelled;
    OpenResult r = open_board_path(call.board(), p, flags, &modelled);
    if (r.fd == -ENOENT && !modelled) {
        call.board().journal({"open ", p, " ", FlagsText(flags).view(), " -> ENOENT (not modelled)"});
        return call.fail<int>(ENOENT);
    }
    if (r.fd < 0 || !r.node) {
        const int err = r.fd < 0 ? -r.fd : EIO;
        if (r.fd >= 0) real::close(r.fd);
        call.board().journal({"open ", p, " ", FlagsText(flags).view(), " -> ", strerrorname_np(err)});
        return call.fail<int>(err);
    }
    r.node->path = p;
    r.node->fd = r.fd;
    r.node->flags = flags;
    {
        ProcessLock lock;
        put_node(r.fd, std::move(r.node));
    }
    call.board().journal({"open ", p, " ", FlagsText(flags).view(), " fd=", std::to_string(r.fd)});
    return r.fd;
}

std::vector<HeldDescriptor> held_descriptors() {
    std::vector<HeldDescriptor> held;
    if (!session() || g_open_nodes.load(std::memory_order_acquire) == 0) return held;
    ProcessLock lock;
    const auto& v = nodes();
    const bool child = in_shared_child();
    auto add = [&](int fd, int from) {
        if (from >= 0) held.push_back({fd, v[static_cast<size_t>(from)]->flags, v[static_cast<size_t>(from)]->path});
    };
    for (size_t fd = 0; fd < v.size(); ++fd) {
        const int at = static_cast<int>(fd);
        add(at, child ? shared_child_source(at) : (v[fd] ? at : -1));
    }
    if (!child) return held;
    // Numbers the child gave a node that the table has none at.
    const SharedChild& c = shared_child();
    for (int i = 0; i < c.count; ++i)
        if (static_cast<size_t>(c.fds[i].fd) >= v.size() || !v[static_cast<size_t>(c.fds[i].fd)])
            add(c.fds[i].fd, c.fds[i].from);
    return held;
}

namespace {

// The node of path again, for fd: 0, or -errno.
int reopen_on(const Board& board, int fd, const std::string& path, int flags) {
    // Opened as it was, without what the first open did to the file.
    const int reopen = (flags & ~(O_CREAT | O_TRUNC | O_EXCL)) | O_CLOEXEC;
    bool modelled;
    OpenResult r = open_board_path(board, path, reopen, &modelled);
    if (r.fd < 0 || !r.node) {
        if (r.fd >= 0) real::close(r.fd);
        return r.fd < 0 ? r.fd : -EIO;
    }
    // The descriptor handed over stays (its offset, its status flags): it
    // must be open on what the node's own is.
    const bool same = same_file(fd, r.fd);
    real::close(r.fd);
    if (!same) return -EBADF;
    r.node->path = path;
    r.node->fd = fd;
    r.node->flags = flags;
    ProcessLock lock;
    put_node(fd, std::shared_ptr<Node>(std::move(r.node)));
    return 0;
}

}  // namespace

int adopt(int fd, const std::string& path, int flags) {
    Session* s = session();
    if (!s || !is_board_path(path) || node_of(fd)) return -EINVAL;
    Call call(*s);
    const int r = reopen_on(call.board(), fd, path, flags);
    call.board().journal({"inherit ", path, " ", FlagsText(flags).view(), " fd=", std::to_string(fd),
                          r < 0 ? std::string(" -> ") + strerrorname_np(-r) : std::string()});
    return r;
}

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
    if (!dev) return call.finish(list_board_directory(call.board(), p, entries, fd));
    const int dir = real::open("/dev", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return call.finish(-errno);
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
    if (p == "/dev") return call.finish(list_dev(call.board(), fd, entries));
    return call.finish(list_board_directory(call.board(), p, entries, nullptr));
}

int close_directory(int fd) {
    {
        ProcessLock lock;
        drop(fd);
    }
    return real::close(fd);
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
    if (!s) return -1;
    Call call(*s);
    const int err = change_error(call.board(), path, what);
    return err ? call.fail<int>(err) : 0;
}

bool may_lead_to_board(bool failed, dev_t dev) {
    if (!session()) return false;
    if (failed) return errno == ENOENT || errno == ENOTDIR || errno == ELOOP;
    // Devices of what a link may lead to on the host: its /sys, its /dev,
    // and the file systems of its own /opt/quazel and /tmp/build where it has them.
    static const std::vector<dev_t> devices = [] {
        std::vector<dev_t> v;
        struct stat st;
        for (const char* dir : {"/sys", "/dev", "/opt/quazel", "/tmp/build"})
            if (real::next_stat()(dir, &st) == 0) v.push_back(st.st_dev);
        return v;
    }();
    return std::find(devices.begin(), devices.end(), dev) != devices.end();
}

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

bool node_path(int fd, std::string* out, int* flags) {
    std::shared_ptr<Node> node = node_of(fd);
    if (!node) return false;
    *out = node->path;
    if (flags) *flags = node->flags;
    return true;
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

bool shares_parents_memory() { return in_shared_child(); }

void forget(int fd) {
    if (!maybe_node(fd)) return;
    ProcessLock lock;
    if (in_shared_child())
        shared_child_sets(fd, -1);
    else
        drop(fd);
}

void duplicated(int oldfd, int newfd) {
    if (g_open_nodes.load() == 0 || newfd < 0) return;
    ProcessLock lock;
    if (in_shared_child()) {
        shared_child_sets(newfd, shared_child_source(oldfd));
        return;
    }
    drop(newfd);
    auto& v = nodes();
    if (oldfd < 0 || static_cast<size_t>(oldfd) >= v.size() || !v[static_cast<size_t>(oldfd)]) return;
    put_node(newfd, v[static_cast<size_t>(oldfd)]);
}

int close(int fd, bool* handled) {
    *handled = false;
    Session* s = session();
    if (!maybe_node(fd)) return -1;
    const bool shared = in_shared_child();
    if (!s || shared) {
        ProcessLock lock;
        auto& v = nodes();
        if (static_cast<size_t>(fd) >= v.size() || !v[static_cast<size_t>(fd)]) return -1;
        *handled = true;
        if (shared) shared_child_sets(fd, -1);
        else drop(fd);
        return real::close(fd);
    }
    // The node leaves the table with the board held, and its line is written then.
    std::optional<Call> call;
    if (fd < kFlaggedFds) {
        call.emplace(*s);
    } else {
        ProcessLock lock;
        auto& v = nodes();
        if (static_cast<size_t>(fd) >= v.size() || !v[static_cast<size_t>(fd)]) return -1;
        call.emplace(*s);
    }
    std::shared_ptr<Node> node;
    {
        ProcessLock lock;
        node = drop(fd);
    }
    if (!node) return -1;
    *handled = true;
    call->board().journal({"close ", node->path, " fd=", std::to_string(fd)});
    return call->finish(real::close(fd) == 0 ? 0 : -errno);
}

namespace {

// A call on a descriptor that may be a node's: the board held and the node
// looked up under the same lock (the flags change with the table, under the
// process lock that the board's lock includes); a descriptor past the flags
// is looked up first, so that calls on it take the board only for a node.
class NodeCall {
public:
    NodeCall(Session& s, int fd) {
        if (fd < kFlaggedFds) {
            call_.emplace(s);
            node_ = held_node(fd);
        } else if ((node_ = node_of(fd))) {
            call_.emplace(s);
        }
    }
    const std::shared_ptr<Node>& node() const { return node_; }
    Call& call() { return *call_; }

private:
    static std::shared_ptr<Node> held_node(int fd) {
        auto& v = nodes();
        return static_cast<size_t>(fd) < v.size() ? v[static_cast<size_t>(fd)] : nullptr;
    }

    std::optional<Call> call_;   // ends after node_: the node is let go with the board held
    std::shared_ptr<Node> node_;
};

}  // namespace

// A call on the descriptor of a node: the node, with the board held.
#define QZSIM_NODE_CALL(fd, handled)                   \
    *handled = false;                                  \
    Session* s = session();                            \
    if (!s || !maybe_node(fd)) return -1;              \
    NodeCall node_call(*s, fd);                        \
    const std::shared_ptr<Node>& node = node_call.node(); \
    if (!node) return -1;                              \
    *handled = true;                                   \
    Call& call = node_call.call()

// What the kernel's VFS answers before the driver sees a read or a write
// the descriptor's open mode does not allow: EBADF (0 when it allows it).
ssize_t mode_refusal(const Node& node, bool writing) {
    const int mode = node.flags & O_ACCMODE;
    if (node.flags & O_PATH) return -EBADF;
    return (writing ? mode == O_RDONLY : mode == O_WRONLY) ? -EBADF : 0;
}

namespace {

// A node's descriptor the program is handed by a call on another (a GPIO
// line request).
void install_node(std::shared_ptr<Node> node) {
    ProcessLock lock;
    const int fd = node->fd;
    put_node(fd, std::move(node));
}
const bool g_installer_set = (set_descriptor_installer(install_node), true);

}  // namespace

ssize_t read(int fd, void* buf, size_t count, bool* handled) {
    (void)g_installer_set;
    for (;;) {
        {
            QZSIM_NODE_CALL(fd, handled);
            ssize_t r = mode_refusal(*node, false);
            if (r == 0) r = node->read(buf, count);
            if (r != kReadWaits) {
                journal_io(call.board(), *node, "read", r, count, nullptr);
                return call.finish(r);
            }
        }
        // Nothing to read yet: wait with the board let go, as the kernel
        // sleeps; a signal ends the wait.
        const struct timespec pause = {0, 1000000};
        if (real::nanosleep(&pause, nullptr) != 0 && errno == EINTR) return -1;
    }
}

ssize_t write(int fd, const void* buf, size_t count, bool* handled) {
    QZSIM_NODE_CALL(fd, handled);
    ssize_t r = mode_refusal(*node, true);
    if (r == 0) r = node->write(buf, count);
    journal_io(call.board(), *node, "write", r, count, nullptr);
    return call.finish(r);
}

ssize_t pread(int fd, void* buf, size_t count, off64_t offset, bool* handled) {
    QZSIM_NODE_CALL(fd, handled);
    ssize_t r = mode_refusal(*node, false);
    if (r == 0) r = node->pread(buf, count, offset);
    journal_io(call.board(), *node, "read", r, count, &offset);
    return call.finish(r);
}

ssize_t pwrite(int fd, const void* buf, size_t count, off64_t offset, bool* handled) {
    QZSIM_NODE_CALL(fd, handled);
    ssize_t r = mode_refusal(*node, true);
    if (r == 0) r = node->pwrite(buf, count, offset);
    journal_io(call.board(), *node, "write", r, count, &offset);
    return call.finish(r);
}

off64_t lseek(int fd, off64_t offset, int whence, bool* handled) {
    QZSIM_NODE_CALL(fd, handled);
    return call.finish(node->lseek(offset, whence));
}

int status_flags(int fd, int cmd, long arg, bool* handled) {
    QZSIM_NODE_CALL(fd, handled);
    // The flags F_SETFL may change, as the kernel's fcntl has them.
    constexpr int kSettable = O_APPEND | O_ASYNC | O_DIRECT | O_NOATIME | O_NONBLOCK;
    if (cmd == F_GETFL) return node->flags & ~(O_CREAT | O_EXCL | O_NOCTTY | O_TRUNC | O_CLOEXEC);
    node->flags = (node->flags & ~kSettable) | (static_cast<int>(arg) & kSettable);
    // A model that asks its own descriptor (a placeholder of its own) sees
    // them too; an O_PATH placeholder takes none, and needs none.
    const int saved = errno;
    real::next_fcntl()(fd, F_SETFL, arg);
    errno = saved;
    return call.finish(0);
}

int ioctl(int fd, unsigned long request, void* arg, bool* handled) {
    QZSIM_NODE_CALL(fd, handled);
    return call.finish(node->ioctl(request, arg));
}

// What the mmap system call refuses before the device sees the request: an
// empty or unaligned map (EINVAL), a descriptor not open for reading, or a
// shared writable map of one not open for writing (EACCES).
int mmap_refusal(const Node& node, size_t length, int prot, int flags, off64_t offset) {
    if (length == 0 || offset % static_cast<off64_t>(page_size()) != 0) return EINVAL;
    const int mode = node.flags & O_ACCMODE;
    if (mode == O_WRONLY) return EACCES;
    if ((flags & MAP_TYPE) != MAP_PRIVATE && (prot & PROT_WRITE) && mode != O_RDWR) return EACCES;
    return 0;
}

void* mmap(void* addr, size_t length, int prot, int flags, int fd, off64_t offset, bool* handled) {
    *handled = false;
    if (flags & MAP_ANONYMOUS) return MAP_FAILED;
    Session* s = session();
    std::shared_ptr<Node> node = node_of(fd);
    if (!node || !s) return MAP_FAILED;
    *handled = true;
    Call call(*s);
    int err = mmap_refusal(*node, length, prot, flags, offset);
    void* p = err ? MAP_FAILED : node->mmap(addr, length, prot, flags, offset, &err);
    const std::string what =
        "map " + node->path + " offset=" + hex(static_cast<uint64_t>(offset)) + " length=" + hex(length);
    if (p == MAP_FAILED) {
        call.board().journal(what + " -> " + strerrorname_np(err));
        call.fail<int>(err);
        return MAP_FAILED;
    }
    {
        ProcessLock lock;
        mappings().push_back({reinterpret_cast<uintptr_t>(p), length, node->path, offset});
    }
    call.board().journal(what);
    // The program may now poll board memory without calling in.
    if (s->pace->runs(call.board())) start_fpga_runner(fpga_step);
    return p;
}

int munmap(void* addr, size_t length, bool* handled) {
    *handled = false;
    Session* s = session();
    if (!s) return -1;
    Mapping m;
    {
        ProcessLock lock;
        auto& maps = mappings();
        auto it = maps.begin();
        while (it != maps.end() && it->addr != reinterpret_cast<uintptr_t>(addr)) ++it;
        if (it == maps.end()) return -1;
        m = *it;
    }
    *handled = true;
    Call call(*s);
    const int r = real::munmap(addr, length) == 0 ? 0 : -errno;
    call.board().journal("unmap " + m.path + " offset=" + hex(static_cast<uint64_t>(m.offset)) +
                         " length=" + hex(length) + (r == 0 ? "" : std::string(" -> ") + strerrorname_np(-r)));
    if (r == 0) {
        ProcessLock lock;
        auto& maps = mappings();
        for (auto it = maps.begin(); it != maps.end(); ++it)
            if (it->addr == m.addr) {
                maps.erase(it);
                break;
            }
    }
    return call.finish(r);
}

namespace {
ssize_t cookie_read(void* c, char* buf, size_t size) {
    bool h;
    ssize_t r = read(static_cast<int>(reinterpret_cast<intptr_t>(c)), buf, size, &h);
    return r < 0 ? -1 : r;
}
ssize_t cookie_write(void* c, const char* buf, size_t size) {
    bool h;
    ssize_t r = write(static_cast<int>(reinterpret_cast<intptr_t>(c)), buf, size, &h);
    // stdio treats 0 as an error; a device that takes nothing is a short write.
    return r < 0 ? 0 : r;
}
int cookie_seek(void* c, off64_t* pos, int whence) {
    bool h;
    off64_t r = lseek(static_cast<int>(reinterpret_cast<intptr_t>(c)), *pos, whence, &h);
    if (r < 0) return -1;
    *pos = r;
    return 0;
}
int cookie_close(void* c) {
    bool h;
    int fd = static_cast<int>(reinterpret_cast<intptr_t>(c));
    int r = close(fd, &h);
    return h ? r : real::close(fd);
}

// A stdio stream through the model. Its fileno() is the board descriptor,
// so what reads and writes the descriptor of a stream (C++'s file streams,
// which open with fopen) reaches the board too.
FILE* board_stream(int fd, const char* mode) {
    cookie_io_functions_t io{cookie_read, cookie_write, cookie_seek, cookie_close};
    FILE* f = fopencookie(reinterpret_cast<void*>(static_cast<intptr_t>(fd)), mode, io);
    if (f) f->_fileno = fd;
    return f;
}

// fopen's mode as open flags; false for a mode fopen refuses.
bool fopen_flags(const char* mode, int* flags) {
    switch (mode[0]) {
    case 'r': *flags = 0; break;
    case 'w': *flags = O_CREAT | O_TRUNC; break;
    case 'a': *flags = O_CREAT | O_APPEND; break;
    default: return false;
    }
    const bool plus = std::strchr(mode, '+') != nullptr;
    *flags |= plus ? O_RDWR : (mode[0] == 'r' ? O_RDONLY : O_WRONLY);
    if (std::strchr(mode, 'e')) *flags |= O_CLOEXEC;
    if (std::strchr(mode, 'x')) *flags |= O_EXCL;
    return true;
}
}  // namespace

FILE* fopen(const char* path, const char* mode, bool* handled) {
    *handled = false;
    Session* s = session();
    if (!s || !mode) return nullptr;
    flush_journal_before_open(*s, AT_FDCWD, path);
    if (board_path_of(AT_FDCWD, path).empty()) return nullptr;
    int flags;
    if (!fopen_flags(mode, &flags)) {
        *handled = true;
        errno = EINVAL;
        return nullptr;
    }
    int fd = open(AT_FDCWD, path, flags, 0666, handled);
    if (fd < 0) return nullptr;
    FILE* f = board_stream(fd, mode);
    if (!f) {
        const int err = errno;
        bool h;
        close(fd, &h);
        errno = err;
    }
    return f;
}

FILE* fdopen(int fd, const char* mode, bool* handled) {
    *handled = false;
    std::shared_ptr<Node> node = node_of(fd);
    if (!node || !session() || !mode) return nullptr;
    *handled = true;
    int flags;
    const int mode_access = node->flags & O_ACCMODE;
    if (!fopen_flags(mode, &flags) || (mode_access != O_RDWR && (flags & O_ACCMODE) != mode_access)) {
        errno = EINVAL;
        return nullptr;
    }
    return board_stream(fd, mode);
}

bool sleep_ns(uint64_t ns) {
    Session* s = session();
    if (!s) return false;
    const int saved = errno;
    if (s->pace->waits()) {
        { Call before(*s, TickScope::Full); }
        struct timespec ts;
        ts.tv_sec = static_cast<time_t>(ns / 1000000000ull);
        ts.tv_nsec = static_cast<long>(ns % 1000000000ull);
        while (real::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
        }
        Call after(*s);
    } else {
        // Whatever programs wrote is seen before the time moves on.
        Call call(*s, TickScope::Full);
        s->board.advance_ns(ns);
        run_ticks(s->board, TickScope::Reach);
    }
    errno = saved;
    return true;
}

}  // namespace qzsim::dispatch
