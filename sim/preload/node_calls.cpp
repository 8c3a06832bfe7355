// The calls on a board node: open, then read, write, seek, control and
// map, each with the board held, journalled, and refused before the device
// sees it where the kernel refuses it (the open mode, a map's access); and
// stdio streams through the model (fopen, fdopen).
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <optional>
#include <vector>

#include "fpga_runner.h"
#include "persist.h"
#include "session.h"

namespace qzsim::dispatch {
namespace {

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
        return -ENOENT;
    }
    if (r.fd < 0 || !r.node) {
        const int err = r.fd < 0 ? -r.fd : EIO;
        if (r.fd >= 0) real::close(r.fd);
        call.board().journal({"open ", p, " ", FlagsText(flags).view(), " -> ", strerrorname_np(err)});
        return -err;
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
    [[maybe_unused]] Call& call = node_call.call()

// What the kernel's VFS answers before the driver sees a read or a write
// the descriptor's open mode does not allow: EBADF (0 when it allows it).
ssize_t mode_refusal(const Node& node, bool writing) {
    const int mode = node.flags & O_ACCMODE;
    if (node.flags & O_PATH) return -EBADF;
    return (writing ? mode == O_RDONLY : mode == O_WRONLY) ? -EBADF : 0;
}

// The same for pwrite, whose position the VFS checks first: a sysfs text
// attribute is a seq_file, which takes positional writes only on a
// descriptor open for writing (ESPIPE on one open read-only); the board's
// binary attribute, the EEPROM, is no seq_file.
ssize_t pwrite_refusal(const Node& node) {
    constexpr std::string_view kBinary = "/eeprom";
    const std::string_view p = node.path;
    const bool text_attribute = p.compare(0, 5, "/sys/") == 0 &&
                                !(p.size() >= kBinary.size() && p.substr(p.size() - kBinary.size()) == kBinary);
    if (text_attribute && (node.flags & O_ACCMODE) == O_RDONLY) return -ESPIPE;
    return mode_refusal(node, true);
}

namespace {

// What a waiting read holds back between its looks at the node, so that a
// signal that comes meanwhile ends the wait (as the kernel checks for one
// before it sleeps) instead of running its handler and being missed; the
// signals of faults and of the system-call trap are never held back.
class SignalsHeld {
public:
    SignalsHeld() {
        sigset_t held;
        sigfillset(&held);
        for (int sig : {SIGSYS, SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP}) sigdelset(&held, sig);
        pthread_sigmask(SIG_BLOCK, &held, &old_);
    }
    ~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
    // A millisecond's wait with the program's signals let through: false
    // when a signal ended it.
    bool pause() const {
        const struct timespec ms = {0, 1000000};
        const int saved = errno;
        const bool interrupted = ppoll(nullptr, 0, &ms, &old_) < 0 && errno == EINTR;
        errno = saved;
        return !interrupted;
    }

private:
    sigset_t old_;
};

}  // namespace

ssize_t read(int fd, void* buf, size_t count, bool* handled) {
    std::optional<SignalsHeld> held;
    for (;;) {
        {
            QZSIM_NODE_CALL(fd, handled);
            ssize_t r = mode_refusal(*node, false);
            if (r == 0) r = node->read(buf, count);
            if (r != kReadWaits) {
                journal_io(call.board(), *node, "read", r, count, nullptr);
                return r;
            }
            // Nothing to read yet: the node is asked again with the
            // program's signals held, and between looks the read waits with
            // the board let go, as the kernel sleeps.
            if (!held) {
                held.emplace();
                continue;
            }
        }
        if (!held->pause()) return -EINTR;
    }
}

ssize_t write(int fd, const void* buf, size_t count, bool* handled) {
    QZSIM_NODE_CALL(fd, handled);
    ssize_t r = mode_refusal(*node, true);
    if (r == 0) r = node->write(buf, count);
    journal_io(call.board(), *node, "write", r, count, nullptr);
    return r;
}

ssize_t pread(int fd, void* buf, size_t count, off64_t offset, bool* handled) {
    QZSIM_NODE_CALL(fd, handled);
    ssize_t r = mode_refusal(*node, false);
    if (r == 0) r = node->pread(buf, count, offset);
    journal_io(call.board(), *node, "read", r, count, &offset);
    return r;
}

ssize_t pwrite(int fd, const void* buf, size_t count, off64_t offset, bool* handled) {
    QZSIM_NODE_CALL(fd, handled);
    ssize_t r = pwrite_refusal(*node);
    if (r == 0) r = node->pwrite(buf, count, offset);
    journal_io(call.board(), *node, "write", r, count, &offset);
    return r;
}

off64_t lseek(int fd, off64_t offset, int whence, bool* handled) {
    QZSIM_NODE_CALL(fd, handled);
    return node->lseek(offset, whence);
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
    return 0;
}

int ioctl(int fd, unsigned long request, void* arg, bool* handled) {
    QZSIM_NODE_CALL(fd, handled);
    return node->ioctl(request, arg);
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

namespace {

// mmap's work with the board held: the address, or MAP_FAILED with *err.
void* map_node(Session& s, Node& node, void* addr, size_t length, int prot, int flags, off64_t offset, int* err) {
    Call call(s);
    *err = mmap_refusal(node, length, prot, flags, offset);
    void* p = *err ? MAP_FAILED : node.mmap(addr, length, prot, flags, offset, err);
    const std::string what =
        "map " + node.path + " offset=" + hex(static_cast<uint64_t>(offset)) + " length=" + hex(length);
    if (p == MAP_FAILED) {
        call.board().journal(what + " -> " + strerrorname_np(*err));
        return MAP_FAILED;
    }
    {
        ProcessLock lock;
        mappings().push_back({reinterpret_cast<uintptr_t>(p), length, node.path, offset});
    }
    call.board().journal(what);
    // The program may now poll board memory without calling in.
    if (s.pace->runs(call.board())) start_fpga_runner(fpga_step);
    return p;
}

}  // namespace

void* mmap(void* addr, size_t length, int prot, int flags, int fd, off64_t offset, bool* handled) {
    *handled = false;
    if (flags & MAP_ANONYMOUS) return MAP_FAILED;
    Session* s = session();
    std::shared_ptr<Node> node = node_of(fd);
    if (!node || !s) return MAP_FAILED;
    *handled = true;
    int err = 0;
    void* p = map_node(*s, *node, addr, length, prot, flags, offset, &err);
    if (p == MAP_FAILED) errno = err;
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
    return r;
}

namespace {
// A stream's call on a descriptor that is no longer the board's fails as on a closed one.
template <typename T>
T stream_result(T result, bool handled) {
    return as_libc(handled ? result : static_cast<T>(-EBADF));
}
ssize_t cookie_read(void* c, char* buf, size_t size) {
    bool h;
    const ssize_t r = read(static_cast<int>(reinterpret_cast<intptr_t>(c)), buf, size, &h);
    return stream_result(r, h);
}
ssize_t cookie_write(void* c, const char* buf, size_t size) {
    bool h;
    const ssize_t r = write(static_cast<int>(reinterpret_cast<intptr_t>(c)), buf, size, &h);
    // stdio treats 0 as an error; a device that takes nothing is a short write.
    return stream_result(r, h) < 0 ? 0 : r;
}
int cookie_seek(void* c, off64_t* pos, int whence) {
    bool h;
    const off64_t at = lseek(static_cast<int>(reinterpret_cast<intptr_t>(c)), *pos, whence, &h);
    const off64_t r = stream_result(at, h);
    if (r < 0) return -1;
    *pos = r;
    return 0;
}
int cookie_close(void* c) {
    bool h;
    int fd = static_cast<int>(reinterpret_cast<intptr_t>(c));
    const int r = close(fd, &h);
    return h ? as_libc(r) : real::close(fd);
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
    const std::string p = board_path_of(AT_FDCWD, path);
    if (p.empty()) return nullptr;
    int flags;
    if (!fopen_flags(mode, &flags)) {
        *handled = true;
        errno = EINVAL;
        return nullptr;
    }
    const int fd = as_libc(open(AT_FDCWD, p.c_str(), flags, 0666, handled));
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

}  // namespace qzsim::dispatch
