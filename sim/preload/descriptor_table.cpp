// The program's board descriptors: which descriptor is open on which node,
// kept as the kernel keeps its table through dup, close, fork and exec
// (descriptors made by dup share one node, as they share one open file
// description), and a vfork child's own changes to it until it execs.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <vector>

#include "real.h"
#include "session.h"

namespace qzsim::dispatch {
namespace {

// Open nodes by descriptor. Guarded by the process lock; the flags let
// calls on descriptors of anything else go by without taking it.
std::atomic<int> g_open_nodes{0};
std::atomic<uint8_t> g_is_node[kFlaggedFds];
std::vector<std::shared_ptr<Node>>& nodes() {
    static auto* v = new std::vector<std::shared_ptr<Node>>();
    return *v;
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

// Both descriptors are open on the same file (for a modelled node: the
// placeholders' /dev/null). The kernel's anonymous inode, one for every
// epoll instance and eventfd, says nothing: what made the GPIO chip's
// ready went with the image that opened it, and its descriptor fails
// closed in the next.
bool same_file(int a, int b) {
    struct stat sa, sb;
    return real::next_fstat()(a, &sa) == 0 && real::next_fstat()(b, &sb) == 0 && (sa.st_mode & S_IFMT) != 0 &&
           sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino && sa.st_rdev == sb.st_rdev;
}

bool is_socket(int fd) {
    struct stat st;
    return real::next_fstat()(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

// from's open file at number to, close-on-exec as to was.
bool take_place(int from, int to) {
    const int fd_flags = real::next_fcntl()(to, F_GETFD);
    return fd_flags >= 0 && real::next_dup3()(from, to, (fd_flags & FD_CLOEXEC) ? O_CLOEXEC : 0) == to;
}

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
    // must be open on what the node's own is. A node that waits on a socket
    // of its own (a GPIO value file's pair) has a new one, which takes the
    // handed one's place: what made that ready went with the old image.
    const bool same = same_file(fd, r.fd);
    const bool replaced = !same && is_socket(fd) && is_socket(r.fd) && take_place(r.fd, fd);
    real::close(r.fd);
    if (!same && !replaced) return -EBADF;
    r.node->path = path;
    r.node->fd = fd;
    r.node->flags = flags;
    ProcessLock lock;
    put_node(fd, std::shared_ptr<Node>(std::move(r.node)));
    return 0;
}

// A node's descriptor the program is handed by a call on another (a GPIO
// line request).
void install_node(std::shared_ptr<Node> node) {
    ProcessLock lock;
    const int fd = node->fd;
    put_node(fd, std::move(node));
}
const bool g_installer_set = (set_descriptor_installer(install_node), true);

}  // namespace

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

bool in_shared_child() { return static_cast<int>(getpid()) != journal_pid(); }

std::shared_ptr<Node> held_node(int fd) {
    auto& v = nodes();
    return static_cast<size_t>(fd) < v.size() ? v[static_cast<size_t>(fd)] : nullptr;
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
        const int saved = errno;
        const int r = real::close(fd) == 0 ? 0 : -errno;
        errno = saved;
        return r;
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
    return real::close(fd) == 0 ? 0 : -errno;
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

bool exec_closes_nodes(bool undone) {
    // A vfork child's exec closes nothing of its parent's.
    if (!session() || g_open_nodes.load(std::memory_order_acquire) == 0 || in_shared_child()) return false;
    ProcessLock lock;
    const auto& v = nodes();
    auto kept = [&](const Node* node) {
        for (size_t fd = 0; fd < v.size(); ++fd)
            if (v[fd].get() == node && (real::next_fcntl()(static_cast<int>(fd), F_GETFD) & FD_CLOEXEC) == 0)
                return true;
        return false;
    };
    std::vector<const Node*> seen;
    for (const auto& n : v) {
        if (!n || std::find(seen.begin(), seen.end(), n.get()) != seen.end()) continue;
        seen.push_back(n.get());
        if (!kept(n.get())) n->exec_closes(undone);
    }
    return true;
}

int adopt(int fd, const std::string& path, int flags) {
    Session* s = session();
    if (!s || !is_board_path(path) || node_of(fd)) return -EINVAL;
    Call call(*s);
    const int r = reopen_on(call.board(), fd, path, flags);
    call.board().journal({"inherit ", path, " ", FlagsText(flags).view(), " fd=", std::to_string(fd),
                          r < 0 ? std::string(" -> ") + strerrorname_np(-r) : std::string()});
    return r;
}

bool node_path(int fd, std::string* out, int* flags) {
    std::shared_ptr<Node> node = node_of(fd);
    if (!node) return false;
    *out = node->path;
    if (flags) *flags = node->flags;
    return true;
}

}  // namespace qzsim::dispatch
