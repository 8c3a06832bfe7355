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
// is decided outside signal context. A fork keeps the relay: the child
// reads its own signals through the same descriptor. Left alone: the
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
};

}  // namespace qzsim

#endif
