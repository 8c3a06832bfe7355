#include "dispatch.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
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

std::string flags_text(int flags) {
    std::string s;
    switch (flags & O_ACCMODE) {
    case O_RDONLY: s = "O_RDONLY"; break;
    case O_WRONLY: s = "O_WRONLY"; break;
    default: s = "O_RDWR"; break;
    }
    if (flags & O_CREAT) s += "|O_CREAT";
    if (flags & O_TRUNC) s += "|O_TRUNC";
    if (flags & O_APPEND) s += "|O_APPEND";
    if (flags & O_EXCL) s += "|O_EXCL";
    if ((flags & O_SYNC) == O_SYNC) s += "|O_SYNC";
    if (flags & O_NONBLOCK) s += "|O_NONBLOCK";
    return s;
}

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

std::string resolve(int dirfd, const char* path) {
    if (path[0] == '/' || dirfd == AT_FDCWD) return normalise_path(path);
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
    char dir[4096];
    ssize_t n = readlink(link, dir, sizeof dir - 1);
    if (n <= 0) return "";
    dir[n] = 0;
    return normalise_path((std::string(dir) + "/" + path).c_str());
}

// The board path a call names, or "" when it is not the board's.
std::string board_path_of(int dirfd, const char* path) {
    if (!path || !may_be_board_path(path)) return "";
    const int saved = errno;
    std::string p = resolve(dirfd, path);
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

const char* host_path(const char* path, std::string* storage) {
    Session* s = session();
    if (!s || !path || path[0] != '/') return path;
    if (std::strncmp(path, "/opt/", 5) != 0 && std::strncmp(path, "/tmp/", 5) != 0 &&
        !std::strstr(path, "/.") && !std::strstr(path, "//"))
        return path;
    const int saved = errno;
    const std::string p = normalise_path(path);
    errno = saved;
    if (board_local_part(p).empty()) return path;
    *storage = s->board.dir() + p;
    return storage->c_str();
}

void board_view(std::string* resolved) {
    Session* s = session();
    if (!s) return;
    char* dir = real::next_realpath()(s->board.dir().c_str(), nullptr);
    if (!dir) return;
    const std::string base = dir;
    std::free(dir);
    if (resolved->compare(0, base.size(), base) == 0 && !board_local_part(resolved->substr(base.size())).empty())
        resolved->erase(0, base.size());
}

int shell(const char* line, bool* handled) {
    *handled = false;
    Session* s = session();
    if (!s) return -1;
    *handled = true;
    bool ends = false;
    int status;
    {
        Call call(*s);
        status = serve_shell_command(call.board(), line, &ends);
    }
    if (ends) {
        // Rebooted: this program ends with the others, as on the board.
        stop_fpga_runner();
        kill(getpid(), SIGKILL);
        _exit(128 + SIGKILL);
    }
    return status;
}

const char* board_dir() {
    Session* s = session();
    return s ? s->board.dir().c_str() : nullptr;
}

int open(int dirfd, const char* path, int flags, mode_t, bool* handled) {
    *handled = false;
    Session* s = session();
    if (!s) return -1;
    flush_journal_before_open(*s, dirfd, path);
    const std::string p = board_path_of(dirfd, path);
    if (p.empty()) return -1;
    *handled = true;
    Call call(*s);
    const Device* device = device_for_path(p);
    if (!device) {
        call.board().journal({"open ", p, " ", flags_text(flags), " -> ENOENT (not modelled)"});
        return call.fail<int>(ENOENT);
    }
    OpenResult r = device->open(call.board(), p, flags);
    if (r.fd < 0 || !r.node) {
        const int err = r.fd < 0 ? -r.fd : EIO;
        if (r.fd >= 0) real::close(r.fd);
        call.board().journal({"open ", p, " ", flags_text(flags), " -> ", strerrorname_np(err)});
        return call.fail<int>(err);
    }
    r.node->path = p;
    r.node->fd = r.fd;
    r.node->flags = flags;
    {
        ProcessLock lock;
        put_node(r.fd, std::shared_ptr<Node>(std::move(r.node)));
    }
    call.board().journal({"open ", p, " ", flags_text(flags), " fd=", std::to_string(r.fd)});
    return r.fd;
}

namespace {

// Asks the device as an open would, then lets the node go.
// True when it opened; a real file or directory behind it is left in
// *backing_fd with its permissions.
bool probe_open(const Board& board, const Device& device, const std::string& p, int flags, int* err,
                int* backing_fd, mode_t* perms) {
    OpenResult r = device.open(board, p, flags | O_CLOEXEC);
    if (r.fd < 0 || !r.node) {
        *err = r.fd < 0 ? -r.fd : EIO;
        if (r.fd >= 0) real::close(r.fd);
        return false;
    }
    struct stat st;
    if (fstat(r.fd, &st) == 0 && (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode))) {
        *backing_fd = r.fd;
        *perms = st.st_mode & 07777;
    } else {
        real::close(r.fd);
    }
    return true;
}

int probe_device_path(const Board& board, const std::string& p, PathKind* kind, mode_t* perms, int* backing_fd) {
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
    const bool readable = probe_open(board, *device, p, O_RDONLY, &err_read, backing_fd, perms);
    bool writable = false;
    if (readable && *backing_fd >= 0) {
        writable = (*perms & S_IWUSR) != 0;
    } else if (!readable) {
        if (err_read == ENOENT) return -ENOENT;
        writable = probe_open(board, *device, p, O_WRONLY, &err_write, backing_fd, perms);
        if (!writable && err_write == ENOENT) return -ENOENT;
    }
    *kind = dev ? PathKind::Device : PathKind::File;
    if (*backing_fd < 0) *perms = dev ? 0600 : ((readable ? 0444 : 0) | (writable ? 0200 : 0));
    return 0;
}

// A path no device serves is still a directory where the devices list
// names in it (the board's i2c-dev class, /dev/uio).
int probe_path(const Board& board, const std::string& p, PathKind* kind, mode_t* perms, int* backing_fd) {
    const int r = probe_device_path(board, p, kind, perms, backing_fd);
    if (r != -ENOENT || listed_names(board, p).empty()) return r;
    *kind = PathKind::Directory;
    *perms = 0755;
    return 0;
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
    while ((n = syscall(SYS_getdents64, fd, buf, sizeof buf)) > 0) {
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
        PathKind kind;
        mode_t perms;
        int backing = -1;
        if (probe_path(board, path, &kind, &perms, &backing) != 0) continue;
        if (backing >= 0) real::close(backing);
        out->push_back({name, dirent_type(kind), std::hash<std::string>()(path) | 1});
    }
}

// A board directory: what backs it (its descriptor left in *fd) and what
// the devices list; or -errno.
int list_board_directory(const Board& board, const std::string& p, std::vector<DirEntry>* entries, int* fd) {
    PathKind kind;
    mode_t perms;
    const int r = probe_path(board, p, &kind, &perms, fd);
    if (r < 0) return r;
    if (kind != PathKind::Directory) {
        if (*fd >= 0) real::close(*fd);
        *fd = -1;
        return -ENOTDIR;
    }
    if (*fd >= 0) read_entries(*fd, [](const std::string&) { return true; }, entries);
    else *fd = open_placeholder(O_CLOEXEC);
    return 0;
}

}  // namespace

int list_directory(const char* path, bool* handled, std::vector<DirEntry>* entries, int* fd) {
    *handled = false;
    *fd = -1;
    Session* s = session();
    if (!s || !path) return -1;
    std::string p = board_path_of(AT_FDCWD, path);
    // /dev is the host's, but for the board's device families in it.
    const bool dev = p.empty() && may_be_board_path(path) && normalise_path(path) == "/dev";
    if (p.empty() && !dev) return -1;
    *handled = true;
    Call call(*s);
    if (dev) {
        p = "/dev";
        *fd = real::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (*fd < 0) return call.finish(-errno);
        read_entries(*fd, [](const std::string& name) { return !is_board_path("/dev/" + name); }, entries);
    } else if (const int r = list_board_directory(call.board(), p, entries, fd); r < 0) {
        return call.finish(r);
    }
    add_listed(call.board(), p, entries);
    return 0;
}

int probe(int dirfd, const char* path, bool* handled, PathKind* kind, mode_t* perms, int* backing_fd) {
    *handled = false;
    *backing_fd = -1;
    Session* s = session();
    if (!s) return -1;
    const std::string p = board_path_of(dirfd, path);
    if (p.empty()) return -1;
    *handled = true;
    Call call(*s);
    return probe_path(call.board(), p, kind, perms, backing_fd);
}

void forget(int fd) {
    if (!maybe_node(fd)) return;
    ProcessLock lock;
    drop(fd);
}

void duplicated(int oldfd, int newfd) {
    if (g_open_nodes.load() == 0 || newfd < 0) return;
    ProcessLock lock;
    drop(newfd);
    auto& v = nodes();
    if (oldfd < 0 || static_cast<size_t>(oldfd) >= v.size() || !v[static_cast<size_t>(oldfd)]) return;
    put_node(newfd, v[static_cast<size_t>(oldfd)]);
}

int close(int fd, bool* handled) {
    *handled = false;
    Session* s = session();
    if (!maybe_node(fd)) return -1;
    std::shared_ptr<Node> node;
    {
        ProcessLock lock;
        auto& v = nodes();
        if (static_cast<size_t>(fd) >= v.size() || !v[static_cast<size_t>(fd)]) return -1;
        *handled = true;
        if (!s) {
            drop(fd);
            return real::close(fd);
        }
    }
    Call call(*s);
    {
        ProcessLock lock;
        node = drop(fd);
    }
    if (node) call.board().journal({"close ", node->path, " fd=", std::to_string(fd)});
    return call.finish(real::close(fd) == 0 ? 0 : -errno);
}

// A call on the descriptor of a node: the node, with the board held.
#define QZSIM_NODE_CALL(fd, handled)         \
    *handled = false;                        \
    Session* s = session();                  \
    std::shared_ptr<Node> node = node_of(fd); \
    if (!node || !s) return -1;              \
    *handled = true;                         \
    Call call(*s)

ssize_t read(int fd, void* buf, size_t count, bool* handled) {
    QZSIM_NODE_CALL(fd, handled);
    ssize_t r = node->read(buf, count);
    journal_io(call.board(), *node, "read", r, count, nullptr);
    return call.finish(r);
}

ssize_t write(int fd, const void* buf, size_t count, bool* handled) {
    QZSIM_NODE_CALL(fd, handled);
    ssize_t r = node->write(buf, count);
    journal_io(call.board(), *node, "write", r, count, nullptr);
    return call.finish(r);
}

ssize_t pread(int fd, void* buf, size_t count, off64_t offset, bool* handled) {
    QZSIM_NODE_CALL(fd, handled);
    ssize_t r = node->pread(buf, count, offset);
    journal_io(call.board(), *node, "read", r, count, &offset);
    return call.finish(r);
}

ssize_t pwrite(int fd, const void* buf, size_t count, off64_t offset, bool* handled) {
    QZSIM_NODE_CALL(fd, handled);
    ssize_t r = node->pwrite(buf, count, offset);
    journal_io(call.board(), *node, "write", r, count, &offset);
    return call.finish(r);
}

off64_t lseek(int fd, off64_t offset, int whence, bool* handled) {
    QZSIM_NODE_CALL(fd, handled);
    return call.finish(node->lseek(offset, whence));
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
    cookie_io_functions_t io{cookie_read, cookie_write, cookie_seek, cookie_close};
    FILE* f = fopencookie(reinterpret_cast<void*>(static_cast<intptr_t>(fd)), mode, io);
    if (!f) {
        const int err = errno;
        bool h;
        close(fd, &h);
        errno = err;
    }
    return f;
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
