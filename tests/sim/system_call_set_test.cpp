// Every system call of the set the emulator sees (system_calls.h), probed on
// the board by three routes: libc's wrapper, the raw call by number through
// syscall(), and (x86-64) the system-call instruction itself, made outside
// libc. Each gives the board's answer (what the model serves, or what the
// board's kernel refuses), never the host's nor the placeholder's. A call
// of the set without a probe here fails the test, as does a probe of a call
// not in the set.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/magic.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/swap.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <utime.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include "board_fixture.h"
#include "inline_call.h"
#include "qzsim.h"
#include "system_calls.h"

namespace {

constexpr char kLabel[] = "/sys/class/gpio/gpiochip906/label";  // "zynq_gpio\n", 0444
constexpr char kChip[] = "/sys/class/gpio/gpiochip906";
constexpr char kGpio[] = "/sys/class/gpio";
constexpr char kExport[] = "/sys/class/gpio/export";
constexpr char kEeprom[] = "/sys/bus/i2c/devices/0-0050/eeprom";  // 8192 bytes, "QZB1" first
constexpr char kBus[] = "/dev/i2c-0";
constexpr char kUio[] = "/dev/uio/api";
constexpr char kIn[] = "/opt/board";  // where qztest::walled puts the board

enum Route { Libc, Raw, Inline };
constexpr bool kWide = sizeof(long) == 8;

// A call by number as the probes make it now: through syscall() (Raw) or
// by the instruction (Inline), which gives -errno; both as syscall() gives it.
Route g_numbered = Raw;
template <typename T>
long word(T v) {
    if constexpr (std::is_null_pointer_v<T>)
        return 0;
    else if constexpr (std::is_pointer_v<T>)
        return reinterpret_cast<long>(v);
    else
        return static_cast<long>(v);
}
template <typename... Args>
long by_number(long nr, Args... args) {
#if defined(__x86_64__)
    if (g_numbered == Inline) {
        const long r = qztest::inline_system_call(nr, word(args)...);
        if (r < 0 && r > -4096) {
            errno = static_cast<int>(-r);
            return -1;
        }
        return r;
    }
#endif
    return syscall(nr, args...);
}

// A call's outcome as text: its result, or "-1 ENAME".
std::string outcome(long r) { return r < 0 ? "-1 " + std::string(strerrorname_np(errno)) : std::to_string(r); }
std::string outcome_text(long r, const char* buf) {
    return r < 0 ? outcome(r) : std::to_string(r) + " " + std::string(buf, static_cast<size_t>(r));
}
int open_or_die(const char* path, int flags) {
    const int fd = open(path, flags | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error(std::string("open ") + path + ": " + std::strerror(errno));
    return fd;
}
// A GPIO line each route exports, so that neither meets the other's.
std::string line_of(Route route) { return std::to_string(route == Libc ? 960 : 961); }
std::string exported(Route route) {
    struct stat st;
    return stat(("/sys/class/gpio/gpio" + line_of(route)).c_str(), &st) == 0 ? " exported" : " not exported";
}
std::string stat_text(long r, mode_t mode, dev_t dev) {
    if (r < 0) return outcome(r);
    char b[64];
    std::snprintf(b, sizeof b, "0 %s %o dev %u:%u", S_ISREG(mode) ? "file" : S_ISDIR(mode) ? "dir" : "other",
                  static_cast<unsigned>(mode & 07777), major(dev), minor(dev));
    return b;
}
// A 64-bit argument of a raw call: one word, or (32-bit) the low and high words.
#define QZ_WIDE2(v) static_cast<long>(static_cast<uint64_t>(v) & 0xffffffffu), static_cast<long>(static_cast<uint64_t>(v) >> 32)

using Probe = std::function<std::string(Route)>;

// The probes by call name, with the board's answer.
struct Case {
    std::string expected;
    Probe probe;
};

std::map<std::string, Case> probes(const std::string& host_file) {
    std::map<std::string, Case> p;
    auto read_label = [](Route r, int fd) {
        char buf[64];
        const long n = r == Libc ? read(fd, buf, sizeof buf) : by_number(SYS_read, fd, buf, sizeof buf);
        return outcome_text(n, buf);
    };
    const std::string label = "10 zynq_gpio\n";
    const std::string file444 = "0 file 444 dev 0:22";

    // ---- descriptors
    p["read"] = {label, [=](Route r) {
                     const int fd = open_or_die(kLabel, O_RDONLY);
                     std::string o = read_label(r, fd);
                     close(fd);
                     return o;
                 }};
    p["write"] = {"3 exported", [](Route r) {
                      const int fd = open_or_die(kExport, O_WRONLY);
                      const std::string line = line_of(r);
                      const long n = r == Libc ? write(fd, line.data(), 3) : by_number(SYS_write, fd, line.data(), 3);
                      close(fd);
                      std::string o = outcome(n) + exported(r);
                      const int un = open_or_die("/sys/class/gpio/unexport", O_WRONLY);
                      (void)!write(un, line.data(), 3);
                      close(un);
                      return o;
                  }};
    p["pread64"] = {"4 QZB1", [](Route r) {
                        const int fd = open_or_die(kEeprom, O_RDONLY);
                        char buf[8];
                        const long n = r == Libc ? pread(fd, buf, 4, 0)
                                       : kWide   ? by_number(SYS_pread64, fd, buf, 4, 0L)
                                                 : by_number(SYS_pread64, fd, buf, 4, 0, QZ_WIDE2(0));
                        close(fd);
                        return outcome_text(n, buf);
                    }};
    p["pwrite64"] = {"2 ab", [](Route r) {
                         const int fd = open_or_die(kEeprom, O_RDWR);
                         const long n = r == Libc ? pwrite(fd, "ab", 2, 300)
                                        : kWide   ? by_number(SYS_pwrite64, fd, "ab", 2, 300L)
                                                  : by_number(SYS_pwrite64, fd, "ab", 2, 0, QZ_WIDE2(300));
                         char buf[2] = {};
                         (void)!pread(fd, buf, 2, 300);
                         close(fd);
                         return outcome(n) + " " + std::string(buf, 2);
                     }};
    auto vector_read = [](Route r, long nr, bool positioned, bool flags) {
        const int fd = open_or_die(positioned ? kEeprom : kLabel, O_RDONLY);
        char a[2], b[2];
        iovec v[] = {{a, 2}, {b, 2}};
        long n;
        if (r == Libc)
            n = !positioned ? readv(fd, v, 2) : flags ? preadv2(fd, v, 2, 0, 0) : preadv(fd, v, 2, 0);
        else
            n = !positioned ? by_number(nr, fd, v, 2) : by_number(nr, fd, v, 2, 0L, 0L, 0L);
        close(fd);
        return n < 0 ? outcome(n) : std::to_string(n) + " " + std::string(a, 2) + std::string(b, 2);
    };
    p["readv"] = {"4 zynq", [=](Route r) { return vector_read(r, SYS_readv, false, false); }};
    p["preadv"] = {"4 QZB1", [=](Route r) { return vector_read(r, SYS_preadv, true, false); }};
    p["preadv2"] = {"4 QZB1", [=](Route r) { return vector_read(r, SYS_preadv2, true, true); }};
    p["writev"] = {"3 exported", [](Route r) {
                       const int fd = open_or_die(kExport, O_WRONLY);
                       std::string line = line_of(r);
                       iovec v[] = {{line.data(), 1}, {line.data() + 1, 2}};
                       const long n = r == Libc ? writev(fd, v, 2) : by_number(SYS_writev, fd, v, 2);
                       close(fd);
                       std::string o = outcome(n) + exported(r);
                       const int un = open_or_die("/sys/class/gpio/unexport", O_WRONLY);
                       (void)!write(un, line.data(), 3);
                       close(un);
                       return o;
                   }};
    auto vector_write = [](Route r, long nr, bool flags) {
        const int fd = open_or_die(kEeprom, O_RDWR);
        char a[] = "x", b[] = "y";
        iovec v[] = {{a, 1}, {b, 1}};
        long n;
        if (r == Libc)
            n = flags ? pwritev2(fd, v, 2, 400, 0) : pwritev(fd, v, 2, 400);
        else
            n = by_number(nr, fd, v, 2, 400L, 0L, 0L);
        char back[2] = {};
        (void)!pread(fd, back, 2, 400);
        close(fd);
        return outcome(n) + " " + std::string(back, 2);
    };
    p["pwritev"] = {"2 xy", [=](Route r) { return vector_write(r, SYS_pwritev, false); }};
    p["pwritev2"] = {"2 xy", [=](Route r) { return vector_write(r, SYS_pwritev2, true); }};
    p["lseek"] = {"8192", [](Route r) {
                      const int fd = open_or_die(kEeprom, O_RDONLY);
                      const long n = r == Libc ? lseek(fd, 0, SEEK_END) : by_number(SYS_lseek, fd, 0L, SEEK_END);
                      close(fd);
                      return outcome(n);
                  }};
#ifdef SYS__llseek
    p["_llseek"] = {"0 8192", [](Route r) {
                        const int fd = open_or_die(kEeprom, O_RDONLY);
                        off64_t at = -1;
                        long n;
                        if (r == Libc) {
                            at = lseek64(fd, 0, SEEK_END);
                            n = at < 0 ? -1 : 0;
                        } else {
                            n = by_number(SYS__llseek, fd, 0L, 0L, &at, SEEK_END);
                        }
                        close(fd);
                        return outcome(n) + " " + std::to_string(at);
                    }};
#endif
    p["ioctl"] = {"0", [](Route r) {
                      const int fd = open_or_die(kBus, O_RDWR);
                      const long n = r == Libc ? ioctl(fd, I2C_SLAVE, 0x3c) : by_number(SYS_ioctl, fd, I2C_SLAVE, 0x3cL);
                      close(fd);
                      return outcome(n);
                  }};
    p["close"] = {"0 closed", [](Route r) {
                      const int fd = open_or_die(kLabel, O_RDONLY);
                      const long n = r == Libc ? close(fd) : by_number(SYS_close, fd);
                      return outcome(n) + (fcntl(fd, F_GETFD) < 0 ? " closed" : " open");
                  }};
    auto duplicate = [=](Route r, long nr, int how) {
        const int fd = open_or_die(kLabel, O_RDONLY);
        const int target = 200 + r;
        long n;
        if (how == 0) n = r == Libc ? dup(fd) : by_number(nr, fd);
        else if (how == 2) n = r == Libc ? dup2(fd, target) : by_number(nr, fd, target);
        else if (how == 3) n = r == Libc ? dup3(fd, target, O_CLOEXEC) : by_number(nr, fd, target, O_CLOEXEC);
        else n = r == Libc ? fcntl(fd, F_DUPFD_CLOEXEC, target) : by_number(nr, fd, F_DUPFD_CLOEXEC, static_cast<long>(target));
        close(fd);
        if (n < 0) return outcome(n);
        std::string o = read_label(Libc, static_cast<int>(n));
        close(static_cast<int>(n));
        return o;
    };
    p["dup"] = {label, [=](Route r) { return duplicate(r, SYS_dup, 0); }};
#ifdef SYS_dup2
    p["dup2"] = {label, [=](Route r) { return duplicate(r, SYS_dup2, 2); }};
#endif
    p["dup3"] = {label, [=](Route r) { return duplicate(r, SYS_dup3, 3); }};
    p["fcntl"] = {label, [=](Route r) { return duplicate(r, SYS_fcntl, 4); }};
#ifdef SYS_fcntl64
    p["fcntl64"] = {label, [=](Route r) { return duplicate(r, SYS_fcntl64, 4); }};
#endif
    auto map = [](Route r) {
        const int fd = open_or_die(kUio, O_RDWR);
        void* at;
        if (r == Libc)
            at = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
#ifdef SYS_mmap2
        else
            at = reinterpret_cast<void*>(by_number(SYS_mmap2, 0L, 4096L, PROT_READ, MAP_SHARED, fd, 0L));
#else
        else
            at = reinterpret_cast<void*>(by_number(SYS_mmap, 0L, 4096L, PROT_READ, MAP_SHARED, fd, 0L));
#endif
        close(fd);
        if (at == MAP_FAILED) return outcome(-1);
        // The housekeeping window's identification register.
        char id[16];
        std::snprintf(id, sizeof id, "0x%08X", *static_cast<volatile uint32_t*>(at));
        munmap(at, 4096);
        return std::string("mapped ") + id;
    };
#ifdef SYS_mmap2
    p["mmap2"] = {"mapped 0x51A20100", map};
#else
    p["mmap"] = {"mapped 0x51A20100", map};
#endif
    auto fd_stat = [=](Route r) {
        const int fd = open_or_die(kLabel, O_RDONLY);
        struct stat st;
        long n;
        if (r == Libc) n = fstat(fd, &st);
#ifdef SYS_fstat64
        else n = by_number(SYS_fstat64, fd, &st);
#else
        else n = by_number(SYS_fstat, fd, &st);
#endif
        close(fd);
        return stat_text(n, st.st_mode, st.st_dev);
    };
#ifdef SYS_fstat64
    p["fstat64"] = {file444, fd_stat};
#else
    p["fstat"] = {file444, fd_stat};
#endif
    auto fd_statfs = [](Route r) {
        const int fd = open_or_die(kLabel, O_RDONLY);
        struct statfs f;
        long n;
        if (r == Libc) n = fstatfs(fd, &f);
#ifdef SYS_fstatfs64
        else n = by_number(SYS_fstatfs64, fd, sizeof(struct statfs64), &f);
#else
        else n = by_number(SYS_fstatfs, fd, &f);
#endif
        close(fd);
        return n < 0 ? outcome(n) : f.f_type == SYSFS_MAGIC ? "0 sysfs" : "0 other";
    };
#ifdef SYS_fstatfs64
    p["fstatfs64"] = {"0 sysfs", fd_statfs};
#else
    p["fstatfs"] = {"0 sysfs", fd_statfs};
#endif
    auto fd_truncate = [](Route r) {
        const int fd = open_or_die(kEeprom, O_RDWR);
        long n;
        if (r == Libc) n = ftruncate(fd, 0);
#ifdef SYS_ftruncate64
        else n = by_number(SYS_ftruncate64, fd, 0L, QZ_WIDE2(0));
#else
        else n = by_number(SYS_ftruncate, fd, 0L);
#endif
        const off_t size = lseek(fd, 0, SEEK_END);
        close(fd);
        return outcome(n) + " size " + std::to_string(size);
    };
#ifdef SYS_ftruncate64
    p["ftruncate64"] = {"0 size 8192", fd_truncate};
#else
    p["ftruncate"] = {"0 size 8192", fd_truncate};
#endif
    p["fallocate"] = {"-1 EOPNOTSUPP", [](Route r) {
                          const int fd = open_or_die(kEeprom, O_RDWR);
                          const long n = r == Libc ? fallocate(fd, 0, 0, 4096)
                                         : kWide   ? by_number(SYS_fallocate, fd, 0, 0L, 4096L)
                                                   : by_number(SYS_fallocate, fd, 0, QZ_WIDE2(0), QZ_WIDE2(4096));
                          close(fd);
                          return outcome(n);
                      }};
    auto on_label_fd = [](std::function<long(int)> libc, std::function<long(int)> raw) {
        return [=](Route r) {
            const int fd = open_or_die(kLabel, O_RDONLY);
            const long n = r == Libc ? libc(fd) : raw(fd);
            close(fd);
            return outcome(n);
        };
    };
    p["fchmod"] = {"-1 EPERM", on_label_fd([](int fd) { return fchmod(fd, 0600); },
                                           [](int fd) { return by_number(SYS_fchmod, fd, 0600); })};
#ifdef SYS_fchown32
    const long fchown_nr = SYS_fchown32;
    const char* fchown_name = "fchown32";
#else
    const long fchown_nr = SYS_fchown;
    const char* fchown_name = "fchown";
#endif
    p[fchown_name] = {"-1 EPERM", on_label_fd([](int fd) { return fchown(fd, 1, 1); },
                                              [=](int fd) { return by_number(fchown_nr, fd, 1, 1); })};
    static char xbuf[64];
    p["fgetxattr"] = {"-1 ENODATA", on_label_fd([](int fd) { return fgetxattr(fd, "user.x", xbuf, sizeof xbuf); },
                                                [](int fd) { return by_number(SYS_fgetxattr, fd, "user.x", xbuf, sizeof xbuf); })};
    p["flistxattr"] = {"0", on_label_fd([](int fd) { return flistxattr(fd, xbuf, sizeof xbuf); },
                                        [](int fd) { return by_number(SYS_flistxattr, fd, xbuf, sizeof xbuf); })};
    p["fsetxattr"] = {"-1 EOPNOTSUPP", on_label_fd([](int fd) { return fsetxattr(fd, "user.x", "1", 1, 0); },
                                                   [](int fd) { return by_number(SYS_fsetxattr, fd, "user.x", "1", 1, 0); })};
    p["fremovexattr"] = {"-1 ENODATA", on_label_fd([](int fd) { return fremovexattr(fd, "user.x"); },
                                                   [](int fd) { return by_number(SYS_fremovexattr, fd, "user.x"); })};
    p["fsync"] = {"0", on_label_fd([](int fd) { return fsync(fd); }, [](int fd) { return by_number(SYS_fsync, fd); })};
    p["fdatasync"] = {"0", on_label_fd([](int fd) { return fdatasync(fd); },
                                       [](int fd) { return by_number(SYS_fdatasync, fd); })};
    p["syncfs"] = {"0", on_label_fd([](int fd) { return syncfs(fd); }, [](int fd) { return by_number(SYS_syncfs, fd); })};
    p["fchdir"] = {"0 /sys/class/gpio", [](Route r) {
                       const int fd = open_or_die(kGpio, O_RDONLY | O_DIRECTORY);
                       const long n = r == Libc ? fchdir(fd) : by_number(SYS_fchdir, fd);
                       close(fd);
                       char cwd[256] = {};
                       (void)!getcwd(cwd, sizeof cwd);
                       (void)!chdir("/");
                       return outcome(n) + " " + cwd;
                   }};
    auto send = [=](Route r, long nr) {
        const int out = open_or_die(kExport, O_WRONLY);
        const int in = open_or_die(host_file.c_str(), O_RDWR);
        const std::string line = line_of(r);
        (void)!pwrite(in, line.data(), 3, 0);
        const long n = r == Libc ? sendfile(out, in, nullptr, 3) : by_number(nr, out, in, nullptr, 3L);
        close(in);
        close(out);
        std::string o = outcome(n) + exported(r);
        const int un = open_or_die("/sys/class/gpio/unexport", O_WRONLY);
        (void)!write(un, line.data(), 3);
        close(un);
        return o;
    };
    p["sendfile"] = {"3 exported", [=](Route r) { return send(r, SYS_sendfile); }};
#ifdef SYS_sendfile64
    p["sendfile64"] = {"3 exported", [=](Route r) { return send(r, SYS_sendfile64); }};
#endif
    p["copy_file_range"] = {"4 QZB1", [=](Route r) {
                                const int in = open_or_die(kEeprom, O_RDONLY);
                                const int out = open_or_die(host_file.c_str(), O_RDWR | O_TRUNC);
                                off64_t from = 0;
                                const long n = r == Libc ? copy_file_range(in, &from, out, nullptr, 4, 0)
                                                         : by_number(SYS_copy_file_range, in, &from, out, nullptr, 4L, 0L);
                                char buf[4] = {};
                                (void)!pread(out, buf, 4, 0);
                                close(in);
                                close(out);
                                return outcome(n) + " " + std::string(buf, 4);
                            }};
    p["splice"] = {"4 QZB1", [](Route r) {
                       const int in = open_or_die(kEeprom, O_RDONLY);
                       int pipe_fds[2];
                       if (pipe(pipe_fds) != 0) return std::string("pipe");
                       off64_t from = 0;
                       const long n = r == Libc ? splice(in, &from, pipe_fds[1], nullptr, 4, 0)
                                                : by_number(SYS_splice, in, &from, pipe_fds[1], nullptr, 4L, 0L);
                       char buf[4] = {};
                       if (n > 0) (void)!read(pipe_fds[0], buf, 4);
                       close(in);
                       close(pipe_fds[0]);
                       close(pipe_fds[1]);
                       return outcome(n) + " " + std::string(buf, 4);
                   }};
    p["close_range"] = {"0 closed", [](Route r) {
                            const int fd = open_or_die(kLabel, O_RDONLY);
                            const long n = r == Libc ? close_range(fd, fd, 0) : by_number(SYS_close_range, fd, fd, 0);
                            std::string o = outcome(n) + (fcntl(fd, F_GETFD) < 0 ? " closed" : " open");
                            return o;
                        }};
    p["epoll_ctl"] = {"0 ready, -1 EPERM", [](Route r) {
                          const int ep = epoll_create1(EPOLL_CLOEXEC);
                          const int attribute = open_or_die(kLabel, O_RDONLY), bus = open_or_die(kBus, O_RDWR);
                          epoll_event e{};
                          e.events = EPOLLIN;
                          auto add = [&](int fd) {
                              return r == Libc ? epoll_ctl(ep, EPOLL_CTL_ADD, fd, &e)
                                               : by_number(SYS_epoll_ctl, ep, EPOLL_CTL_ADD, fd, &e);
                          };
                          std::string o = outcome(add(attribute));
                          o += epoll_wait(ep, &e, 1, 0) == 1 ? " ready, " : " not ready, ";
                          o += outcome(add(bus));
                          for (const int fd : {ep, attribute, bus}) close(fd);
                          return o;
                      }};

    // ---- paths: open, look up, list, change directory
    auto opened = [=](Route r, long n) {
        if (n < 0) return outcome(n);
        std::string o = read_label(Libc, static_cast<int>(n));
        close(static_cast<int>(n));
        (void)r;
        return o;
    };
#ifdef SYS_open
    p["open"] = {label, [=](Route r) {
                     return opened(r, r == Libc ? open(kLabel, O_RDONLY) : by_number(SYS_open, kLabel, O_RDONLY, 0));
                 }};
    p["creat"] = {"3 exported", [](Route r) {
                      const long fd = r == Libc ? creat(kExport, 0644) : by_number(SYS_creat, kExport, 0644);
                      if (fd < 0) return outcome(fd);
                      const std::string line = line_of(r);
                      std::string o = outcome(write(static_cast<int>(fd), line.data(), 3));
                      o += exported(r);
                      close(static_cast<int>(fd));
                      const int un = open_or_die("/sys/class/gpio/unexport", O_WRONLY);
                      (void)!write(un, line.data(), 3);
                      close(un);
                      return o;
                  }};
#endif
    p["openat"] = {label + label, [=](Route r) {
                       const int dir = open_or_die(kChip, O_RDONLY | O_DIRECTORY);
                       std::string o =
                           opened(r, r == Libc ? openat(AT_FDCWD, kLabel, O_RDONLY)
                                               : by_number(SYS_openat, AT_FDCWD, kLabel, O_RDONLY, 0));
                       o += opened(r, r == Libc ? openat(dir, "label", O_RDONLY)
                                                : by_number(SYS_openat, dir, "label", O_RDONLY, 0));
                       close(dir);
                       return o;
                   }};
    // A stat of the label by its path, and one relative to a board directory's descriptor.
    static struct stat st;
    auto path_stat = [](long n) { return stat_text(n, st.st_mode, st.st_dev); };
#ifdef SYS_stat64
    p["stat64"] = {file444, [=](Route r) { return path_stat(r == Libc ? stat(kLabel, &st) : by_number(SYS_stat64, kLabel, &st)); }};
    p["lstat64"] = {file444, [=](Route r) { return path_stat(r == Libc ? lstat(kLabel, &st) : by_number(SYS_lstat64, kLabel, &st)); }};
    const long at_stat_nr = SYS_fstatat64;
    const char* at_stat_name = "fstatat64";
#else
    p["stat"] = {file444, [=](Route r) { return path_stat(r == Libc ? stat(kLabel, &st) : by_number(SYS_stat, kLabel, &st)); }};
    p["lstat"] = {file444, [=](Route r) { return path_stat(r == Libc ? lstat(kLabel, &st) : by_number(SYS_lstat, kLabel, &st)); }};
    const long at_stat_nr = SYS_newfstatat;
    const char* at_stat_name = "newfstatat";
#endif
    p[at_stat_name] = {file444 + file444, [=](Route r) {
                           const int dir = open_or_die(kChip, O_RDONLY | O_DIRECTORY);
                           std::string o = path_stat(r == Libc ? fstatat(AT_FDCWD, kLabel, &st, 0)
                                                               : by_number(at_stat_nr, AT_FDCWD, kLabel, &st, 0));
                           o += path_stat(r == Libc ? fstatat(dir, "label", &st, 0) : by_number(at_stat_nr, dir, "label", &st, 0));
                           close(dir);
                           return o;
                       }};
    p["statx"] = {"0 file 444", [](Route r) {
                      struct statx x;
                      const long n = r == Libc ? statx(AT_FDCWD, kLabel, 0, STATX_BASIC_STATS, &x)
                                               : by_number(SYS_statx, AT_FDCWD, kLabel, 0, STATX_BASIC_STATS, &x);
                      if (n < 0) return outcome(n);
                      char b[32];
                      std::snprintf(b, sizeof b, "0 %s %o", S_ISREG(x.stx_mode) ? "file" : "other", x.stx_mode & 07777);
                      return std::string(b);
                  }};
    auto path_statfs = [](Route r) {
        struct statfs f;
        long n;
        if (r == Libc) n = statfs(kLabel, &f);
#ifdef SYS_statfs64
        else n = by_number(SYS_statfs64, kLabel, sizeof(struct statfs64), &f);
#else
        else n = by_number(SYS_statfs, kLabel, &f);
#endif
        return n < 0 ? outcome(n) : f.f_type == SYSFS_MAGIC ? "0 sysfs" : "0 other";
    };
#ifdef SYS_statfs64
    p["statfs64"] = {"0 sysfs", path_statfs};
#else
    p["statfs"] = {"0 sysfs", path_statfs};
#endif
    auto path_truncate = [](Route r) {
        long n;
        if (r == Libc) n = truncate(kEeprom, 0);
#ifdef SYS_truncate64
        else n = by_number(SYS_truncate64, kEeprom, 0L, QZ_WIDE2(0));
#else
        else n = by_number(SYS_truncate, kEeprom, 0L);
#endif
        struct stat s;
        stat(kEeprom, &s);
        return outcome(n) + " size " + std::to_string(s.st_size);
    };
#ifdef SYS_truncate64
    p["truncate64"] = {"0 size 8192", path_truncate};
#else
    p["truncate"] = {"0 size 8192", path_truncate};
#endif
#ifdef SYS_access
    p["access"] = {"0 -1 EACCES", [](Route r) {
                       auto a = [&](int mode) {
                           return outcome(r == Libc ? access(kLabel, mode) : by_number(SYS_access, kLabel, mode));
                       };
                       return a(R_OK) + " " + a(W_OK);
                   }};
#endif
    p["faccessat"] = {"0 -1 EACCES", [](Route r) {
                          const int dir = open_or_die(kChip, O_RDONLY | O_DIRECTORY);
                          std::string o = outcome(r == Libc ? faccessat(dir, "label", R_OK, 0)
                                                            : by_number(SYS_faccessat, dir, "label", R_OK));
                          o += " " + outcome(r == Libc ? faccessat(AT_FDCWD, kLabel, W_OK, 0)
                                                       : by_number(SYS_faccessat, AT_FDCWD, kLabel, W_OK));
                          close(dir);
                          return o;
                      }};
    p["faccessat2"] = {"0", [](Route r) {
                           return outcome(r == Libc ? faccessat(AT_FDCWD, kLabel, R_OK, AT_EACCESS)
                                                    : by_number(SYS_faccessat2, AT_FDCWD, kLabel, R_OK, AT_EACCESS));
                       }};
    static char link_buf[64];
#ifdef SYS_readlink
    p["readlink"] = {"-1 EINVAL", [](Route r) {
                         return outcome(r == Libc ? readlink(kLabel, link_buf, sizeof link_buf)
                                                  : by_number(SYS_readlink, kLabel, link_buf, sizeof link_buf));
                     }};
#endif
    p["readlinkat"] = {"-1 EINVAL", [](Route r) {
                           const int dir = open_or_die(kChip, O_RDONLY | O_DIRECTORY);
                           const long n = r == Libc ? readlinkat(dir, "label", link_buf, sizeof link_buf)
                                                    : by_number(SYS_readlinkat, dir, "label", link_buf, sizeof link_buf);
                           close(dir);
                           return outcome(n);
                       }};
    p["chdir"] = {"0 /sys/class/gpio", [](Route r) {
                      const long n = r == Libc ? chdir(kGpio) : by_number(SYS_chdir, kGpio);
                      char cwd[256] = {};
                      (void)!getcwd(cwd, sizeof cwd);
                      (void)!chdir("/");
                      return outcome(n) + " " + cwd;
                  }};
    p["getcwd"] = {"/sys/class/gpio", [](Route r) {
                       (void)!chdir(kGpio);
                       char cwd[256] = {};
                       if (r == Libc) (void)!getcwd(cwd, sizeof cwd);
                       else (void)!by_number(SYS_getcwd, cwd, sizeof cwd);
                       (void)!chdir("/");
                       return std::string(cwd);
                   }};
    p["getxattr"] = {"-1 ENODATA", [](Route r) {
                         return outcome(r == Libc ? getxattr(kLabel, "user.x", xbuf, sizeof xbuf)
                                                  : by_number(SYS_getxattr, kLabel, "user.x", xbuf, sizeof xbuf));
                     }};
    p["lgetxattr"] = {"-1 ENODATA", [](Route r) {
                          return outcome(r == Libc ? lgetxattr(kLabel, "user.x", xbuf, sizeof xbuf)
                                                   : by_number(SYS_lgetxattr, kLabel, "user.x", xbuf, sizeof xbuf));
                      }};
    p["listxattr"] = {"0", [](Route r) {
                          return outcome(r == Libc ? listxattr(kLabel, xbuf, sizeof xbuf)
                                                   : by_number(SYS_listxattr, kLabel, xbuf, sizeof xbuf));
                      }};
    p["llistxattr"] = {"0", [](Route r) {
                           return outcome(r == Libc ? llistxattr(kLabel, xbuf, sizeof xbuf)
                                                    : by_number(SYS_llistxattr, kLabel, xbuf, sizeof xbuf));
                       }};
    p["inotify_add_watch"] = {"watching", [](Route r) {
                                  const int in = inotify_init1(IN_CLOEXEC);
                                  const long n = r == Libc ? inotify_add_watch(in, kLabel, IN_MODIFY)
                                                           : by_number(SYS_inotify_add_watch, in, kLabel, IN_MODIFY);
                                  close(in);
                                  return n >= 0 ? std::string("watching") : outcome(n);
                              }};

    // ---- paths: refused as the board's kernel refuses root
    auto refused = [](const std::string& expected, std::function<long()> libc, std::function<long()> raw) {
        return Case{expected, [=](Route r) { return outcome(r == Libc ? libc() : raw()); }};
    };
    const std::string made = "/sys/class/gpio/made";
#ifdef SYS_mkdir
    p["mkdir"] = refused("-1 EPERM", [=] { return mkdir(made.c_str(), 0755); }, [=] { return by_number(SYS_mkdir, made.c_str(), 0755); });
    p["mknod"] = refused("-1 EPERM", [=] { return mknod(made.c_str(), S_IFREG | 0644, 0); },
                         [=] { return by_number(SYS_mknod, made.c_str(), S_IFREG | 0644, 0); });
    p["rmdir"] = refused("-1 EPERM", [] { return rmdir(kChip); }, [] { return by_number(SYS_rmdir, kChip); });
    p["unlink"] = refused("-1 EPERM", [] { return unlink(kLabel); }, [] { return by_number(SYS_unlink, kLabel); });
    p["rename"] = refused("-1 EPERM", [=] { return rename(kLabel, made.c_str()); },
                          [=] { return by_number(SYS_rename, kLabel, made.c_str()); });
    p["link"] = refused("-1 EPERM", [=] { return link(kLabel, made.c_str()); },
                        [=] { return by_number(SYS_link, kLabel, made.c_str()); });
    p["symlink"] = refused("-1 EPERM", [=] { return symlink("label", made.c_str()); },
                           [=] { return by_number(SYS_symlink, "label", made.c_str()); });
    p["chmod"] = refused("-1 EPERM", [] { return chmod(kLabel, 0600); }, [] { return by_number(SYS_chmod, kLabel, 0600); });
    p["utimes"] = refused("-1 EPERM", [] { return utimes(kLabel, nullptr); }, [] { return by_number(SYS_utimes, kLabel, nullptr); });
#endif
#ifdef SYS_chown32
    p["chown32"] = refused("-1 EPERM", [] { return chown(kLabel, 1, 1); }, [] { return by_number(SYS_chown32, kLabel, 1, 1); });
    p["lchown32"] = refused("-1 EPERM", [] { return lchown(kLabel, 1, 1); }, [] { return by_number(SYS_lchown32, kLabel, 1, 1); });
#else
    p["chown"] = refused("-1 EPERM", [] { return chown(kLabel, 1, 1); }, [] { return by_number(SYS_chown, kLabel, 1, 1); });
    p["lchown"] = refused("-1 EPERM", [] { return lchown(kLabel, 1, 1); }, [] { return by_number(SYS_lchown, kLabel, 1, 1); });
#endif
    p["mkdirat"] = refused("-1 EPERM", [=] { return mkdirat(AT_FDCWD, made.c_str(), 0755); },
                           [=] { return by_number(SYS_mkdirat, AT_FDCWD, made.c_str(), 0755); });
    p["mknodat"] = refused("-1 EPERM", [=] { return mknodat(AT_FDCWD, made.c_str(), S_IFREG | 0644, 0); },
                           [=] { return by_number(SYS_mknodat, AT_FDCWD, made.c_str(), S_IFREG | 0644, 0); });
    p["unlinkat"] = refused("-1 EPERM", [] { return unlinkat(AT_FDCWD, kLabel, 0); },
                            [] { return by_number(SYS_unlinkat, AT_FDCWD, kLabel, 0); });
    p["renameat"] = refused("-1 EPERM", [=] { return renameat(AT_FDCWD, kLabel, AT_FDCWD, made.c_str()); },
                            [=] { return by_number(SYS_renameat, AT_FDCWD, kLabel, AT_FDCWD, made.c_str()); });
    p["renameat2"] = refused("-1 EPERM", [=] { return renameat2(AT_FDCWD, kLabel, AT_FDCWD, made.c_str(), 0); },
                             [=] { return by_number(SYS_renameat2, AT_FDCWD, kLabel, AT_FDCWD, made.c_str(), 0); });
    p["linkat"] = refused("-1 EPERM", [=] { return linkat(AT_FDCWD, kLabel, AT_FDCWD, made.c_str(), 0); },
                          [=] { return by_number(SYS_linkat, AT_FDCWD, kLabel, AT_FDCWD, made.c_str(), 0); });
    p["symlinkat"] = refused("-1 EPERM", [=] { return symlinkat("label", AT_FDCWD, made.c_str()); },
                             [=] { return by_number(SYS_symlinkat, "label", AT_FDCWD, made.c_str()); });
    p["fchmodat"] = refused("-1 EPERM", [] { return fchmodat(AT_FDCWD, kLabel, 0600, 0); },
                            [] { return by_number(SYS_fchmodat, AT_FDCWD, kLabel, 0600); });
    p["fchownat"] = refused("-1 EPERM", [] { return fchownat(AT_FDCWD, kLabel, 1, 1, 0); },
                            [] { return by_number(SYS_fchownat, AT_FDCWD, kLabel, 1, 1, 0); });
    p["utimensat"] = refused("-1 EPERM", [] { return utimensat(AT_FDCWD, kLabel, nullptr, 0); },
                             [] { return by_number(SYS_utimensat, AT_FDCWD, kLabel, nullptr, 0); });
    p["setxattr"] = refused("-1 EOPNOTSUPP", [] { return setxattr(kLabel, "user.x", "1", 1, 0); },
                            [] { return by_number(SYS_setxattr, kLabel, "user.x", "1", 1, 0); });
    p["lsetxattr"] = refused("-1 EOPNOTSUPP", [] { return lsetxattr(kLabel, "user.x", "1", 1, 0); },
                             [] { return by_number(SYS_lsetxattr, kLabel, "user.x", "1", 1, 0); });
    p["removexattr"] = refused("-1 ENODATA", [] { return removexattr(kLabel, "user.x"); },
                               [] { return by_number(SYS_removexattr, kLabel, "user.x"); });
    p["lremovexattr"] = refused("-1 ENODATA", [] { return lremovexattr(kLabel, "user.x"); },
                                [] { return by_number(SYS_lremovexattr, kLabel, "user.x"); });
    static char* const no_args[] = {nullptr};
    p["execve"] = refused("-1 EACCES", [] { return execve(kLabel, no_args, no_args); },
                          [] { return by_number(SYS_execve, kLabel, no_args, no_args); });
    p["execveat"] = refused("-1 EACCES", [] { return execveat(AT_FDCWD, kLabel, no_args, no_args, 0); },
                            [] { return by_number(SYS_execveat, AT_FDCWD, kLabel, no_args, no_args, 0); });
    p["mount"] = refused("-1 EPERM", [] { return mount("none", kGpio, "tmpfs", 0, nullptr); },
                         [] { return by_number(SYS_mount, "none", kGpio, "tmpfs", 0, nullptr); });
    p["umount2"] = refused("-1 EBUSY", [] { return umount2("/sys", 0); }, [] { return by_number(SYS_umount2, "/sys", 0); });
    p["chroot"] = refused("-1 EPERM", [] { return chroot(kGpio); }, [] { return by_number(SYS_chroot, kGpio); });
    p["acct"] = refused("-1 EPERM", [] { return acct(kLabel); }, [] { return by_number(SYS_acct, kLabel); });
    p["swapon"] = refused("-1 EINVAL", [] { return swapon(kLabel, 0); }, [] { return by_number(SYS_swapon, kLabel, 0); });
    p["swapoff"] = refused("-1 EINVAL", [] { return swapoff(kLabel); }, [] { return by_number(SYS_swapoff, kLabel); });
    p["name_to_handle_at"] = refused("-1 EOPNOTSUPP",
                                     [] {
                                         alignas(file_handle) char h[sizeof(file_handle) + 128];
                                         reinterpret_cast<file_handle*>(h)->handle_bytes = 128;
                                         int mount_id;
                                         return name_to_handle_at(AT_FDCWD, kLabel, reinterpret_cast<file_handle*>(h), &mount_id, 0);
                                     },
                                     [] {
                                         alignas(file_handle) char h[sizeof(file_handle) + 128];
                                         reinterpret_cast<file_handle*>(h)->handle_bytes = 128;
                                         int mount_id;
                                         return by_number(SYS_name_to_handle_at, AT_FDCWD, kLabel, h, &mount_id, 0);
                                     });
    return p;
}

const char* route_name(Route r) { return r == Libc ? " (libc)" : r == Raw ? " (syscall)" : " (instruction)"; }

// Behind the wall, attached to the board: each call of the set by each of
// the routes. The findings: "" when every answer is the board's.
std::string probe_every_call(std::vector<Route> routes) {
    if (qzsim_attach(kIn) != 0) return "attach";
    std::string bad;
    const std::string host_file = "/tmp/host-file";
    close(open(host_file.c_str(), O_CREAT | O_WRONLY, 0644));
    std::map<std::string, Case> table = probes(host_file);
    size_t count;
    const qzsim::dispatch::SystemCall* set = qzsim::dispatch::system_calls(&count);
    std::map<std::string, bool> in_set;
    for (size_t i = 0; i < count; ++i) in_set[set[i].name] = true;
    for (const auto& [name, c] : table)
        if (!in_set.count(name)) bad += name + ": probed, but not in the emulator's set\n";
    for (size_t i = 0; i < count; ++i) {
        const auto it = table.find(set[i].name);
        if (it == table.end()) {
            bad += std::string(set[i].name) + ": in the set, but no probe\n";
            continue;
        }
        for (const Route r : routes) {
            g_numbered = r;
            std::string got;
            try {
                got = it->second.probe(r);
            } catch (const std::exception& e) {
                got = e.what();
            }
            if (got != it->second.expected)
                bad += std::string(set[i].name) + route_name(r) + ": '" + got + "', the board's answer is '" +
                       it->second.expected + "'\n";
        }
    }
    g_numbered = Raw;
    qzsim_detach();
    return bad;
}

TEST(SystemCallSet, EveryCallOfTheSetGivesTheBoardsAnswerByLibcAndByNumber) {
    qztest::TempBoard b;
    const std::string bad = qztest::walled(b.dir(), [] { return probe_every_call({Libc, Raw}); });
    if (const std::string why = qztest::why_not_walled(bad); !why.empty()) GTEST_SKIP() << why;
    EXPECT_EQ(bad, "");
}

#if defined(__x86_64__)
TEST(SystemCallSet, EveryCallOfTheSetGivesTheBoardsAnswerByTheInstructionOutsideLibc) {
    if (const std::string why = qztest::why_no_system_call_trap(); !why.empty()) GTEST_SKIP() << why;
    qztest::TempBoard b;
    const std::string bad = qztest::walled(b.dir(), [] { return probe_every_call({Inline}); });
    if (const std::string why = qztest::why_not_walled(bad); !why.empty()) GTEST_SKIP() << why;
    EXPECT_EQ(bad, "");
}
#endif

}  // namespace
