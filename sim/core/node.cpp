#include "node.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string_view>

#include "board_files.h"
#include "real.h"

namespace qzsim {

Node::~Node() = default;
ssize_t Node::read(void*, size_t) { return -EINVAL; }
ssize_t Node::write(const void*, size_t) { return -EINVAL; }
ssize_t Node::pread(void*, size_t, off64_t) { return -ESPIPE; }
ssize_t Node::pwrite(const void*, size_t, off64_t) { return -ESPIPE; }
off64_t Node::lseek(off64_t, int) { return -ESPIPE; }
int Node::ioctl(unsigned long, void*) { return -ENOTTY; }
void* Node::mmap(void*, size_t, int, int, off64_t, int* err) {
    *err = ENODEV;
    return MAP_FAILED;
}

namespace {
ssize_t result(ssize_t n) { return n < 0 ? -errno : n; }
}  // namespace

ssize_t FileNode::read(void* buf, size_t count) { return result(real::read(fd, buf, count)); }
ssize_t FileNode::write(const void* buf, size_t count) { return result(real::write(fd, buf, count)); }
ssize_t FileNode::pread(void* buf, size_t count, off64_t offset) {
    return result(real::pread(fd, buf, count, offset));
}
ssize_t FileNode::pwrite(const void* buf, size_t count, off64_t offset) {
    return result(real::pwrite(fd, buf, count, offset));
}
off64_t FileNode::lseek(off64_t offset, int whence) {
    off64_t r = real::lseek(fd, offset, whence);
    return r < 0 ? -errno : r;
}

namespace {
std::atomic<void (*)(std::shared_ptr<Node>)> g_installer{nullptr};
}  // namespace

void install_descriptor(std::shared_ptr<Node> node) {
    if (auto install = g_installer.load()) install(std::move(node));
}
void set_descriptor_installer(void (*install)(std::shared_ptr<Node> node)) { g_installer.store(install); }

OpenResult open_failure(int err) {
    OpenResult r;
    r.fd = -err;
    return r;
}

namespace {

// The /dev/null descriptor the placeholders duplicate, opened O_PATH: a
// call that reaches the kernel on a placeholder instead of the emulator
// (made by inline code, a static program, or a libc path the emulator does
// not take) fails with EBADF rather than succeed on nothing.
OwnDescriptor& null_descriptor() {
    static auto* fd = new OwnDescriptor();
    return *fd;
}

int duplicate(int fd, int flags) { return real::next_fcntl()(fd, (flags & O_CLOEXEC) ? F_DUPFD_CLOEXEC : F_DUPFD, 0); }

}  // namespace

bool is_board_path(const std::string& p) {
    const std::string_view path(p);
    constexpr std::string_view kSys = "/sys", kDev = "/dev/";
    if (path.compare(0, kSys.size(), kSys) == 0 && (path.size() == kSys.size() || path[kSys.size()] == '/'))
        return true;
    // Device families of the board; everything else under /dev (null, tty,
    // urandom, shm, ...) is the host's.
    if (path.compare(0, kDev.size(), kDev) != 0) return false;
    static constexpr std::string_view families[] = {"uio", "i2c-", "spidev", "mem", "gpiochip", "iio:device", "xdevcfg"};
    const std::string_view name = path.substr(kDev.size());
    for (std::string_view f : families)
        if (name.compare(0, f.size(), f) == 0) return true;
    return false;
}

namespace {

// An absolute path with no empty, "." or ".." component and no slash at
// its end is its own normal form.
bool is_normal(const char* path) {
    if (path[0] != '/') return false;
    for (const char* c = path; *c; ++c) {
        if (*c != '/') continue;
        const char* next = c + 1;
        if (*next == '/' || (*next == '\0' && c != path)) return false;
        if (next[0] == '.' && (next[1] == '/' || next[1] == '\0')) return false;
        if (next[0] == '.' && next[1] == '.' && (next[2] == '/' || next[2] == '\0')) return false;
    }
    return true;
}

}  // namespace

std::string normalise_path(const char* path) {
    if (path && is_normal(path)) return path;
    std::string in = path ? path : "";
    if (in.empty()) return in;
    if (in[0] != '/') {
        char cwd[4096];
        if (!getcwd(cwd, sizeof cwd)) return in;
        in = std::string(cwd) + "/" + in;
    }
    // One pass: each component is appended, "." skipped, ".." takes the last away.
    std::string out;
    out.reserve(in.size());
    size_t pos = 0;
    while (pos < in.size()) {
        size_t next = in.find('/', pos);
        if (next == std::string::npos) next = in.size();
        const size_t len = next - pos;
        if (len == 2 && in[pos] == '.' && in[pos + 1] == '.') {
            out.resize(out.rfind('/') == std::string::npos ? 0 : out.rfind('/'));
        } else if (len > 0 && !(len == 1 && in[pos] == '.')) {
            out += '/';
            out.append(in, pos, len);
        }
        pos = next + 1;
    }
    return out.empty() ? "/" : out;
}

int open_backing(const std::string& host_path, int flags, mode_t mode) {
    // A link planted in the board is damage: the call that meets it fails.
    int fd = open_board_file(host_path, flags, mode);
    return fd < 0 ? -(errno == ELOOP ? kDamagedErrno : errno) : fd;
}

int open_placeholder(int flags) {
    OwnDescriptor& null_fd = null_descriptor();
    int fd = null_fd >= 0 ? duplicate(null_fd, flags) : -1;
    if (fd < 0 && (null_fd < 0 || errno == EBADF)) {
        null_fd.take(real::open("/dev/null", O_PATH | O_CLOEXEC));
        if (null_fd < 0) return -errno;
        fd = duplicate(null_fd, flags);
    }
    return fd < 0 ? -errno : fd;
}

}  // namespace qzsim
