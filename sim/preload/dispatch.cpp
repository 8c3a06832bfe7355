#include "dispatch.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "board.h"
#include "model.h"
#include "real.h"
#include "tick.h"

namespace qzsim::dispatch {
namespace {

// One lock for the whole emulator state; recursive because a model may
// re-enter through a libc call of its own. Re-made in a forked child.
pthread_mutex_t g_mutex;
std::atomic<bool> g_attached{false};
std::atomic<int> g_open_nodes{0};
bool g_realtime = false;
// In real time the board's clock follows the wall clock from the attach on.
uint64_t g_wall_base = 0;
uint64_t g_board_base = 0;
Board* g_board = nullptr;
// Descriptors made by dup share one node, as they share one open file description.
std::map<int, std::shared_ptr<Node>>* g_fds = nullptr;

struct Mapping {
    uintptr_t addr;
    size_t length;
    std::string path;
    off64_t offset;
};
std::vector<Mapping>* g_maps = nullptr;

void init_mutex() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&g_mutex, &attr);
    pthread_mutexattr_destroy(&attr);
}

struct Init {
    Init() {
        init_mutex();
        g_fds = new std::map<int, std::shared_ptr<Node>>();
        g_maps = new std::vector<Mapping>();
        pthread_atfork([] { pthread_mutex_lock(&g_mutex); },
                       [] { pthread_mutex_unlock(&g_mutex); },
                       [] { init_mutex(); });
    }
};
Init& state() {
    static Init init;
    return init;
}

class Lock {
public:
    Lock() {
        state();
        pthread_mutex_lock(&g_mutex);
    }
    ~Lock() { pthread_mutex_unlock(&g_mutex); }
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

Node* node_of(int fd) {
    auto it = g_fds->find(fd);
    return it == g_fds->end() ? nullptr : it->second.get();
}

std::string resolve(int dirfd, const char* path) {
    if (!path) return "";
    if (path[0] == '/' || dirfd == AT_FDCWD) return normalise_path(path);
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
    char dir[4096];
    ssize_t n = readlink(link, dir, sizeof dir - 1);
    if (n <= 0) return "";
    dir[n] = 0;
    return normalise_path((std::string(dir) + "/" + path).c_str());
}

uint64_t monotonic_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// Every reach of the emulator: the clock catches up (in real time) and the
// FPGA answers what the program wrote since the last reach.
void reach(const Board& board) {
    if (g_realtime) board.advance_to_ns(g_board_base + (monotonic_ns() - g_wall_base));
    run_ticks(board);
}

template <typename T>
T fail(int err) {
    errno = err;
    if constexpr (std::is_pointer_v<T>)
        return nullptr;
    else
        return static_cast<T>(-1);
}

}  // namespace

bool active() { return g_attached.load(std::memory_order_acquire); }

bool attach(const char* dir, bool realtime) {
    Lock lock;
    Board b(normalise_path(dir));
    if (!b.exists()) {
        errno = ENOENT;
        return false;
    }
    delete g_board;
    g_board = new Board(b);
    g_realtime = realtime;
    g_wall_base = monotonic_ns();
    g_board_base = g_board->now_ns();
    g_attached.store(true, std::memory_order_release);
    return true;
}

void detach() {
    Lock lock;
    g_attached.store(false, std::memory_order_release);
}

const char* board_dir() { return active() && g_board ? g_board->dir().c_str() : nullptr; }

int open(int dirfd, const char* path, int flags, mode_t mode, bool* handled) {
    *handled = false;
    if (!active() || !path) return -1;
    std::string p = resolve(dirfd, path);
    if (!is_board_path(p)) return -1;
    *handled = true;
    Lock lock;
    reach(*g_board);
    Model* model = find_model(p);
    if (!model) {
        g_board->journal("open " + p + " " + flags_text(flags) + " -> ENOENT (not modelled)");
        return fail<int>(ENOENT);
    }
    OpenResult r = model->open(*g_board, p, flags, mode);
    if (r.fd < 0 || !r.node) {
        int err = r.fd < 0 ? -r.fd : EIO;
        if (r.fd >= 0) real::close(r.fd);
        g_board->journal("open " + p + " " + flags_text(flags) + " -> " + strerrorname_np(err));
        return fail<int>(err);
    }
    r.node->path = p;
    r.node->fd = r.fd;
    r.node->flags = flags;
    (*g_fds)[r.fd] = std::shared_ptr<Node>(std::move(r.node));
    g_open_nodes.fetch_add(1);
    g_board->journal("open " + p + " " + flags_text(flags) + " fd=" + std::to_string(r.fd));
    return r.fd;
}

namespace {
// Drops fd from the table; the node ends with its last descriptor, and a node
// that lives on is reached through one of its other descriptors.
std::shared_ptr<Node> drop(int fd) {
    auto it = g_fds->find(fd);
    if (it == g_fds->end()) return nullptr;
    std::shared_ptr<Node> node = std::move(it->second);
    g_fds->erase(it);
    g_open_nodes.fetch_sub(1);
    if (node.use_count() == 1) {
        node->on_close();
    } else if (node->fd == fd) {
        for (auto& e : *g_fds)
            if (e.second == node) {
                node->fd = e.first;
                break;
            }
    }
    return node;
}
}  // namespace

int probe(int dirfd, const char* path, bool* handled, PathKind* kind, mode_t* perms, int* backing_fd) {
    *handled = false;
    *backing_fd = -1;
    if (!active() || !path) return -1;
    std::string p = resolve(dirfd, path);
    if (!is_board_path(p)) return -1;
    *handled = true;
    Lock lock;
    reach(*g_board);
    Model* model = find_model(p);
    if (!model) return -ENOENT;
    // Ask the model as an open would, then let the node go as a close would.
    auto attempt = [&](int flags, int* err) -> bool {
        OpenResult r = model->open(*g_board, p, flags | O_CLOEXEC, 0);
        if (r.fd < 0 || !r.node) {
            *err = r.fd < 0 ? -r.fd : EIO;
            if (r.fd >= 0) real::close(r.fd);
            return false;
        }
        r.node->on_close();
        struct stat st;
        bool real_file = fstat(r.fd, &st) == 0 && (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode));
        if (real_file) {
            *backing_fd = r.fd;
            *perms = st.st_mode & 07777;
        } else {
            real::close(r.fd);
        }
        return true;
    };
    bool device = p.compare(0, 5, "/dev/") == 0;
    int err = 0;
    // Device nodes are never directories (their models need not check O_DIRECTORY).
    if (!device && attempt(O_RDONLY | O_DIRECTORY, &err)) {
        *kind = PathKind::Directory;
        if (*backing_fd < 0) *perms = 0755;
        return 0;
    }
    if (err == ENOENT) return -ENOENT;
    int err_read = 0, err_write = 0;
    bool readable = attempt(O_RDONLY, &err_read);
    bool writable = false;
    if (readable && *backing_fd >= 0) {
        writable = (*perms & S_IWUSR) != 0;
    } else if (!readable) {
        if (err_read == ENOENT) return -ENOENT;
        writable = attempt(O_WRONLY, &err_write);
        if (!writable && err_write == ENOENT) return -ENOENT;
    }
    *kind = device ? PathKind::Device : PathKind::File;
    if (*backing_fd < 0) *perms = device ? 0600 : ((readable ? 0444 : 0) | (writable ? 0200 : 0));
    return 0;
}

void forget(int fd) {
    if (g_open_nodes.load() == 0) return;
    Lock lock;
    drop(fd);
}

void duplicated(int oldfd, int newfd) {
    if (g_open_nodes.load() == 0 || newfd < 0) return;
    Lock lock;
    drop(newfd);
    auto it = g_fds->find(oldfd);
    if (it == g_fds->end()) return;
    (*g_fds)[newfd] = it->second;
    g_open_nodes.fetch_add(1);
}

int close(int fd, bool* handled) {
    *handled = false;
    if (g_open_nodes.load() == 0) return -1;
    Lock lock;
    auto it = g_fds->find(fd);
    if (it == g_fds->end()) return -1;
    *handled = true;
    if (g_board) reach(*g_board);
    std::shared_ptr<Node> node = drop(fd);
    if (g_board) g_board->journal("close " + node->path + " fd=" + std::to_string(fd));
    return real::close(fd);
}

#define QZSIM_FD_CALL(fd, handled)                    \
    *handled = false;                                 \
    if (g_open_nodes.load() == 0) return -1;          \
    Lock lock;                                        \
    Node* node = node_of(fd);                         \
    if (!node) return -1;                             \
    *handled = true;                                  \
    if (g_board) reach(*g_board)

namespace {
template <typename T>
T finish(T r) {
    if (r < 0) return fail<T>(static_cast<int>(-r));
    return r;
}
void journal_io(Node* node, const char* op, ssize_t r, size_t count, const std::string& where) {
    if (!node->journal_io() || !g_board) return;
    std::string line = std::string(op) + " " + node->path + where + " count=" + std::to_string(count);
    line += r < 0 ? std::string(" -> ") + strerrorname_np(static_cast<int>(-r)) : " -> " + std::to_string(r);
    g_board->journal(line);
}
}  // namespace

ssize_t read(int fd, void* buf, size_t count, bool* handled) {
    QZSIM_FD_CALL(fd, handled);
    ssize_t r = node->read(buf, count);
    journal_io(node, "read", r, count, "");
    return finish(r);
}

ssize_t write(int fd, const void* buf, size_t count, bool* handled) {
    QZSIM_FD_CALL(fd, handled);
    ssize_t r = node->write(buf, count);
    journal_io(node, "write", r, count, "");
    return finish(r);
}

ssize_t pread(int fd, void* buf, size_t count, off64_t offset, bool* handled) {
    QZSIM_FD_CALL(fd, handled);
    ssize_t r = node->pread(buf, count, offset);
    journal_io(node, "read", r, count, " offset=" + std::to_string(offset));
    return finish(r);
}

ssize_t pwrite(int fd, const void* buf, size_t count, off64_t offset, bool* handled) {
    QZSIM_FD_CALL(fd, handled);
    ssize_t r = node->pwrite(buf, count, offset);
    journal_io(node, "write", r, count, " offset=" + std::to_string(offset));
    return finish(r);
}

off64_t lseek(int fd, off64_t offset, int whence, bool* handled) {
    QZSIM_FD_CALL(fd, handled);
    return finish(node->lseek(offset, whence));
}

int ioctl(int fd, unsigned long request, void* arg, bool* handled) {
    QZSIM_FD_CALL(fd, handled);
    return finish(node->ioctl(request, arg));
}

void* mmap(void* addr, size_t length, int prot, int flags, int fd, off64_t offset, bool* handled) {
    *handled = false;
    if (g_open_nodes.load() == 0 || (flags & MAP_ANONYMOUS)) return MAP_FAILED;
    Lock lock;
    Node* node = node_of(fd);
    if (!node) return MAP_FAILED;
    *handled = true;
    reach(*g_board);
    int err = 0;
    void* p = node->mmap(addr, length, prot, flags, offset, &err);
    std::string what = "map " + node->path + " offset=" + hex(static_cast<uint64_t>(offset)) +
                       " length=" + hex(length);
    if (p == MAP_FAILED) {
        g_board->journal(what + " -> " + strerrorname_np(err));
        errno = err;
        return MAP_FAILED;
    }
    g_maps->push_back({reinterpret_cast<uintptr_t>(p), length, node->path, offset});
    g_board->journal(what);
    return p;
}

int munmap(void* addr, size_t length, bool* handled) {
    *handled = false;
    if (!g_maps) return -1;
    Lock lock;
    uintptr_t a = reinterpret_cast<uintptr_t>(addr);
    for (auto it = g_maps->begin(); it != g_maps->end(); ++it) {
        if (it->addr != a) continue;
        *handled = true;
        if (g_board) reach(*g_board);
        int r = real::munmap(addr, length);
        int err = errno;
        if (g_board)
            g_board->journal("unmap " + it->path + " offset=" + hex(static_cast<uint64_t>(it->offset)) +
                             " length=" + hex(length) + (r == 0 ? "" : std::string(" -> ") + strerrorname_np(err)));
        if (r == 0) g_maps->erase(it);
        errno = err;
        return r;
    }
    return -1;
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
}  // namespace

FILE* fopen(const char* path, const char* mode, bool* handled) {
    *handled = false;
    if (!active() || !path || !mode) return nullptr;
    std::string p = resolve(AT_FDCWD, path);
    if (!is_board_path(p)) return nullptr;
    int flags;
    switch (mode[0]) {
    case 'r': flags = 0; break;
    case 'w': flags = O_CREAT | O_TRUNC; break;
    case 'a': flags = O_CREAT | O_APPEND; break;
    default:
        *handled = true;
        return fail<FILE*>(EINVAL);
    }
    bool plus = std::strchr(mode, '+') != nullptr;
    flags |= plus ? O_RDWR : (mode[0] == 'r' ? O_RDONLY : O_WRONLY);
    if (std::strchr(mode, 'e')) flags |= O_CLOEXEC;
    if (std::strchr(mode, 'x')) flags |= O_EXCL;
    int fd = open(AT_FDCWD, path, flags, 0666, handled);
    if (fd < 0) return nullptr;
    cookie_io_functions_t io{cookie_read, cookie_write, cookie_seek, cookie_close};
    FILE* f = fopencookie(reinterpret_cast<void*>(static_cast<intptr_t>(fd)), mode, io);
    if (!f) {
        int err = errno;
        bool h;
        close(fd, &h);
        errno = err;
    }
    return f;
}

bool sleep_ns(uint64_t ns) {
    if (!active()) return false;
    Board* b;
    bool realtime;
    {
        Lock lock;
        b = g_board;
        realtime = g_realtime;
        reach(*b);
    }
    if (realtime) {
        struct timespec ts;
        ts.tv_sec = static_cast<time_t>(ns / 1000000000ull);
        ts.tv_nsec = static_cast<long>(ns % 1000000000ull);
        while (real::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
        }
    }
    Lock lock;
    if (!realtime) b->advance_ns(ns);
    reach(*b);
    return true;
}

}  // namespace qzsim::dispatch
