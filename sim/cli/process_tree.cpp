#include "process_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace qzsim {
namespace {

bool is_stop_signal(int sig) { return sig == SIGTSTP || sig == SIGTTIN || sig == SIGTTOU; }

// Sent by another process (kill, sigqueue, tgkill), not raised by the
// kernel for this one (its child's end, its own fault, the terminal's
// signals, which reach the program directly), nor by this process itself
// (SIGPIPE or SIGXFSZ of its own write).
bool sent_by_another(const signalfd_siginfo& si) {
    const int code = si.ssi_code;
    return (code == SI_USER || code == SI_QUEUE || code == SI_TKILL) &&
           static_cast<pid_t>(si.ssi_pid) != getpid();
}

bool is_fault_signal(int sig) {
    return sig == SIGSEGV || sig == SIGBUS || sig == SIGILL || sig == SIGFPE || sig == SIGTRAP || sig == SIGSYS;
}

int64_t now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Calls `each` with every process id in /proc. It allocates nothing: the
// watchdog calls it in the memory of a process that may have died anywhere,
// inside malloc too.
template <typename Each>
void for_each_process(Each each) {
    const int fd = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    alignas(struct dirent64) char buf[4096];
    long n;
    while ((n = syscall(SYS_getdents64, fd, buf, sizeof buf)) > 0) {
        for (long at = 0; at < n;) {
            const auto* e = reinterpret_cast<const struct dirent64*>(buf + at);
            at += e->d_reclen;
            pid_t pid = 0;
            const char* c = e->d_name;
            for (; *c >= '0' && *c <= '9'; ++c) pid = pid * 10 + (*c - '0');
            if (*c == 0 && pid > 0) each(pid);
        }
    }
    ::close(fd);
}

// "/proc/PID/NAME" in out (room for kProcPathRoom), without allocating.
constexpr size_t kProcPathRoom = 64;
void proc_path(char* out, pid_t pid, const char* name) {
    char digits[16];
    int n = 0;
    for (auto v = static_cast<unsigned long>(pid); n == 0 || v > 0; v /= 10) digits[n++] = static_cast<char>('0' + v % 10);
    char* at = out;
    for (const char* c = "/proc/"; *c;) *at++ = *c++;
    while (n > 0) *at++ = digits[--n];
    *at++ = '/';
    for (const char* c = name; *c && at < out + kProcPathRoom - 1;) *at++ = *c++;
    *at = 0;
}

// The parent's pid in /proc/PID/stat ("PID (COMM) STATE PPID ..."; COMM
// may hold blanks and parentheses), or -1.
pid_t parent_of(pid_t pid) {
    char path[kProcPathRoom], text[512];
    proc_path(path, pid, "stat");
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) return -1;
    text[n] = 0;
    const char* end_of_name = std::strrchr(text, ')');
    if (!end_of_name) return -1;
    char state = 0;
    int ppid = -1;
    return std::sscanf(end_of_name + 1, " %c %d", &state, &ppid) == 2 ? ppid : -1;
}

// This process's children but `left_out`. Each stays this process's until
// it is reaped, so its pid cannot be taken by another process before it is
// signalled.
std::vector<pid_t> children(pid_t left_out) {
    std::vector<pid_t> out;
    const pid_t self = getpid();
    for_each_process([&](pid_t pid) {
        if (pid != left_out && parent_of(pid) == self) out.push_back(pid);
    });
    return out;
}

// An environment entry as it stands among the others: "\0NAME=VALUE\0".
struct Entry {
    static constexpr size_t kRoom = 128;
    char text[kRoom];
    size_t size = 0;
    explicit Entry(const std::string& entry) {
        size = std::min(entry.size(), kRoom - 2);
        text[0] = 0;
        std::memcpy(text + 1, entry.data(), size);
        text[++size] = 0;
        ++size;
    }
};

// Whether the process's environment (as it was exec'd) holds the entry,
// read in pieces, without allocating.
bool environment_holds(pid_t pid, const Entry& entry) {
    char path[kProcPathRoom];
    proc_path(path, pid, "environ");
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    constexpr size_t kPiece = 4096;
    char buf[Entry::kRoom + kPiece];
    buf[0] = 0;  // before the first entry, as between the others
    size_t kept = 1;
    bool found = false;
    ssize_t n;
    while (!found && (n = ::read(fd, buf + kept, kPiece)) > 0) {
        const size_t have = kept + static_cast<size_t>(n);
        found = memmem(buf, have, entry.text, entry.size) != nullptr;
        // An entry cut between two pieces is found in the next.
        kept = std::min(have, entry.size - 1);
        std::memmove(buf, buf + have - kept, kept);
    }
    ::close(fd);
    return found;
}

// The processes (but this one) whose environment holds `entry`.
std::vector<pid_t> marked(const std::string& entry) {
    std::vector<pid_t> out;
    const Entry mark(entry);
    const pid_t self = getpid();
    for_each_process([&](pid_t pid) {
        if (pid != self && environment_holds(pid, mark)) out.push_back(pid);
    });
    return out;
}

// Reaps what has ended; false when no child is left at all.
bool reap_children() {
    for (;;) {
        int status;
        const pid_t w = waitpid(-1, &status, WNOHANG);
        if (w > 0) continue;
        return !(w < 0 && errno == ECHILD);
    }
}

}  // namespace

void pass_on(const signalfd_siginfo& si, pid_t target) {
    const int sig = static_cast<int>(si.ssi_signo);
    if (si.ssi_code == SI_QUEUE) {
        union sigval value;
        value.sival_ptr = reinterpret_cast<void*>(static_cast<uintptr_t>(si.ssi_ptr));
        sigqueue(target, sig, value);
    } else {
        kill(target, sig);
    }
}

bool SignalRelay::start(std::string* error) {
    sigset_t taken;
    sigemptyset(&taken);
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP || is_fault_signal(sig) || is_stop_signal(sig)) continue;
        struct sigaction old{};
        // Signals of libc's own (the threads' ones) are refused here; those
        // ignored stay ignored, in the program as well.
        if (sigaction(sig, nullptr, &old) != 0) continue;
        if (sig == SIGCHLD) original_sigchld_ = old;
        else if (!(old.sa_flags & SA_SIGINFO) && old.sa_handler == SIG_IGN) continue;
        sigaddset(&taken, sig);
    }
    // Children are waited for: an ignored SIGCHLD would reap them unseen.
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGCHLD, &dfl, nullptr);
    if (sigprocmask(SIG_BLOCK, &taken, &original_mask_) != 0 ||
        (fd_ = signalfd(-1, &taken, SFD_CLOEXEC | SFD_NONBLOCK)) < 0) {
        *error = std::string("signalfd: ") + std::strerror(errno);
        return false;
    }
    return true;
}

bool SignalRelay::relay(const Pass& pass, bool terminal_too) {
    bool passed = false;
    signalfd_siginfo si;
    while (::read(fd_, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
        if (sent_by_another(si) || (terminal_too && si.ssi_code == SI_KERNEL)) {
            pass(si);
            passed = true;
        }
    }
    return passed;
}

bool ProcessTree::adopt() { return adopted_ = prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0; }

std::vector<pid_t> ProcessTree::members() const { return adopted_ ? children(left_out_) : marked(mark_); }

bool ProcessTree::anything_left() const {
    const bool children_left = reap_children();
    // Without a subreaper every process of the tree holds the mark (this
    // process's children too: the program and what it left, once ended, do not).
    if (!adopted_) return !marked(mark_).empty();
    return children_left && (!left_out_seen_ || !children(left_out_).empty());
}

void ProcessTree::end(int grace_ms, int wake_fd) const {
    constexpr int kPollMs = 10;
    int64_t deadline = now_ms() + grace_ms;
    std::vector<pid_t> asked;
    while (anything_left()) {
        const bool graceful = now_ms() < deadline;
        for (pid_t member : members()) {
            if (!graceful) {
                kill(member, SIGKILL);
            } else if (std::find(asked.begin(), asked.end(), member) == asked.end()) {
                // A stopped process acts on SIGTERM once continued.
                kill(member, SIGTERM);
                kill(member, SIGCONT);
                asked.push_back(member);
            }
        }
        struct pollfd pfd{wake_fd, POLLIN, 0};
        if (poll(&pfd, wake_fd >= 0 ? 1 : 0, kPollMs) > 0) {
            deadline = 0;
            wake_fd = -1;
        }
    }
}

namespace {

// What the watchdog has, in memory of its own (never freed): the mark and
// its end of the pipe. One a process.
struct Watch {
    int pipe_fd = -1;
    int other_end = -1;  // the runner's, which the watchdog must not hold
    Entry mark{std::string()};
};
Watch g_watch;
constexpr size_t kWatchStack = 64 * 1024;
alignas(16) char g_watch_stack[kWatchStack];

// A tree being killed can still fork for a moment: it is looked for again
// until none of it is left (a process killed is no longer found once it has
// ended), within a bound.
constexpr int kKillRounds = 1000;
constexpr long kKillRoundNs = 1000000;

// Holds none of the runner's descriptors but its end of the pipe: a
// reader of the runner's output, or of a pipe the runner waits to close,
// does not wait for the watchdog.
// (A call that fails writes errno, which the watchdog may share with the
// runner: none fails while the runner lives.)
void keep_only(int fd) {
#ifdef SYS_close_range
    if (syscall(SYS_close_range, static_cast<unsigned>(fd + 1), ~0u, 0u) == 0 &&
        (fd == 0 || syscall(SYS_close_range, 0u, static_cast<unsigned>(fd - 1), 0u) == 0))
        return;
#endif
    ::close(g_watch.other_end);
}

int watch(void*) {
    keep_only(g_watch.pipe_fd);
    char word;
    if (::read(g_watch.pipe_fd, &word, 1) == 1) _exit(0);
    // The runner died without a word: its program's tree goes with it.
    const pid_t self = static_cast<pid_t>(syscall(SYS_getpid));
    for (int round = 0; round < kKillRounds; ++round) {
        bool found = false;
        for_each_process([&](pid_t pid) {
            if (pid != self && environment_holds(pid, g_watch.mark)) {
                kill(pid, SIGKILL);
                found = true;
            }
        });
        if (!found) break;
        const struct timespec pause{0, kKillRoundNs};
        nanosleep(&pause, nullptr);
    }
    _exit(0);
}

}  // namespace

bool Watchdog::start(const ProcessTree& tree) {
    int alive[2];
    if (pipe2(alive, O_CLOEXEC) != 0) return false;
    g_watch.pipe_fd = alive[0];
    g_watch.other_end = alive[1];
    g_watch.mark = Entry(tree.mark());
    void* const stack_top = g_watch_stack + kWatchStack;
    // Sharing this process's memory; where the system refuses that, a copy
    // of it; where it refuses a child's end without SIGCHLD too (qemu-user),
    // a plain fork's.
    pid_ = clone(watch, stack_top, CLONE_VM, nullptr);
    if (pid_ < 0) pid_ = clone(watch, stack_top, 0, nullptr);
    if (pid_ < 0) {
        pid_ = clone(watch, stack_top, SIGCHLD, nullptr);
        seen_by_waits_ = pid_ > 0;
    }
    ::close(alive[0]);
    if (pid_ < 0) {
        ::close(alive[1]);
        return false;
    }
    alive_fd_ = alive[1];
    return true;
}

void Watchdog::dismiss() {
    if (alive_fd_ < 0) return;
    const char word = 0;
    ssize_t w = ::write(alive_fd_, &word, 1);
    (void)w;
    ::close(alive_fd_);
    alive_fd_ = -1;
}

void Watchdog::reap() {
    if (pid_ < 0) return;
    while (waitpid(pid_, nullptr, __WALL) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

}  // namespace qzsim
