// The processes qz-sim run answers for: the signals it passes on to its
// program, and the end of every process of the program's tree.
#ifndef QZSIM_PROCESS_TREE_H
#define QZSIM_PROCESS_TREE_H

#include <signal.h>
#include <sys/signalfd.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace qzsim {

// Every catchable signal that is not ignored now, taken in through a
// descriptor (signalfd) rather than handlers, so that what to do with each
// is decided outside signal context. Left alone: the
// synchronous ones (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS), this
// process's own faults, which qemu-user needs unblocked, and the stop
// signals (SIGTSTP, SIGTTIN, SIGTTOU), which stop this process as they stop
// any process of a job (qemu-user does not hand them to a signalfd).
class SignalRelay {
public:
    // Blocks the signals and opens the descriptor; false with the reason.
    bool start(std::string* error);
    int fd() const { return fd_; }
    // The mask and SIGCHLD's action as they were, for a program started.
    const sigset_t& original_mask() const { return original_mask_; }
    const struct sigaction& original_sigchld() const { return original_sigchld_; }

    // Reads every pending signal and hands to `pass` each that another
    // process sent, and with `terminal_too` the terminal's too. True when a
    // signal was handed on.
    using Pass = std::function<void(const signalfd_siginfo&)>;
    bool relay(const Pass& pass, bool terminal_too = false);

private:
    int fd_ = -1;
    sigset_t original_mask_{};
    struct sigaction original_sigchld_{};
};

// Sends the signal as it came (a sigqueue value with it).
void pass_on(const signalfd_siginfo& si, pid_t target);

// The processes of a program's tree, below this process. Where the system
// lets this process be a subreaper, they are its children, now or once
// their parents have ended, whatever they did to leave them (a double fork,
// setsid); where it does not (qemu-user refuses PR_SET_CHILD_SUBREAPER),
// they are the processes whose environment holds `mark`, which the program
// is started with.
class ProcessTree {
public:
    explicit ProcessTree(std::string mark) : mark_(std::move(mark)) {}
    // Makes this process a subreaper where it can; false where it cannot.
    bool adopt();
    bool adopted() const { return adopted_; }
    const std::string& mark() const { return mark_; }
    // A child of this process that is not of the tree (its watchdog), and
    // whether a wait for any child sees it.
    void leave_out(pid_t child, bool seen_by_waits) {
        left_out_ = child;
        left_out_seen_ = seen_by_waits;
    }

    // The processes of the tree now.
    std::vector<pid_t> members() const;
    // Reaps this process's children that have ended; false when nothing
    // of the tree is left.
    bool anything_left() const;
    // How long to wait for a change when not told by SIGCHLD (-1: forever).
    int poll_ms() const { return adopted_ ? -1 : kScanMs; }
    // Ends every process of the tree: SIGTERM to each, then SIGKILL to
    // those still there after `grace_ms`, or at once when `wake_fd` (if >= 0)
    // hangs up. Returns once none is left, all of this process's reaped.
    void end(int grace_ms, int wake_fd) const;

private:
    static constexpr int kScanMs = 20;
    std::string mark_;
    bool adopted_ = false;
    pid_t left_out_ = -1;
    bool left_out_seen_ = false;
};

// A child of this process that ends the program's tree should this process
// die (SIGKILL too), which its subreaper then no longer holds: it waits on a
// pipe whose other end only this process has, and when the pipe closes
// without a word it kills every process whose environment holds the tree's
// mark, until none is left. It shares this process's memory where the
// system allows (made and reaped at a thread's cost, not a fork's); so it
// allocates nothing and touches nothing of this process's. It sends no
// SIGCHLD where the system allows, so a wait for any child does not see it.
class Watchdog {
public:
    Watchdog() = default;
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;
    // Starts it for the tree; false where it cannot be started.
    bool start(const ProcessTree& tree);
    pid_t pid() const { return pid_; }
    bool seen_by_waits() const { return seen_by_waits_; }
    // This process is about to end as it should: the watchdog goes, without
    // touching the tree. reap() then waits for it to have gone.
    void dismiss();
    void reap();

private:
    pid_t pid_ = -1;
    bool seen_by_waits_ = false;
    int alive_fd_ = -1;  // the pipe's end this process holds
};

}  // namespace qzsim

#endif
