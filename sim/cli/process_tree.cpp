#include "process_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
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

// The parent's pid in /proc/PID/stat ("PID (COMM) STATE PPID ..."; COMM
// may hold blanks and parentheses), or -1.
pid_t parent_of(const char* pid) {
    char path[sizeof "/proc//stat" + 256], text[512];
    std::snprintf(path, sizeof path, "/proc/%s/stat", pid);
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

// This process's children. Each stays this process's until it is reaped,
// so its pid cannot be taken by another process before it is signalled.
std::vector<pid_t> children() {
    std::vector<pid_t> out;
    DIR* proc = opendir("/proc");
    if (!proc) return out;
    const pid_t self = getpid();
    while (const dirent* e = readdir(proc)) {
        if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
        if (parent_of(e->d_name) == self) out.push_back(static_cast<pid_t>(std::atoi(e->d_name)));
    }
    closedir(proc);
    return out;
}

// Whether the process's environment (as it was exec'd) holds `entry`.
bool environment_holds(const char* pid, const std::string& entry) {
    char path[sizeof "/proc//environ" + 256];
    std::snprintf(path, sizeof path, "/proc/%s/environ", pid);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::string text(1, '\0');
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return text.find('\0' + entry + '\0') != std::string::npos;
}

// The processes (but this one) whose environment holds `entry`.
std::vector<pid_t> marked(const std::string& entry) {
    std::vector<pid_t> out;
    DIR* proc = opendir("/proc");
    if (!proc) return out;
    const pid_t self = getpid();
    while (const dirent* e = readdir(proc)) {
        if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
        const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
        if (pid != self && environment_holds(e->d_name, entry)) out.push_back(pid);
    }
    closedir(proc);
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

std::vector<pid_t> ProcessTree::members() const { return adopted_ ? children() : marked(mark_); }

bool ProcessTree::anything_left() const {
    const bool children_left = reap_children();
    return adopted_ ? children_left : children_left || !marked(mark_).empty();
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

}  // namespace qzsim
