// Waiting for board descriptors (poll, ppoll, select, pselect, epoll). A
// node whose data is all modelled stands on an O_PATH placeholder, which
// the kernel would answer POLLNVAL or EBADF; the board's kernel answers
// such a node (a sysfs attribute, i2c-dev, spidev, none of which has a
// wait of its own) with DEFAULT_POLLMASK: readable and writable at once.
// So those descriptors are answered here, ready, and the rest are the
// kernel's (a node that can wait, a GPIO line request or a value with an
// edge, stands on a descriptor of its own that the kernel polls). epoll
// registers a stand-in for them (epoll_ctl below).
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/select.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dispatch.h"
#include "real.h"
#include "session.h"

namespace d = qzsim::dispatch;
namespace r = qzsim::real;

namespace {

constexpr short kDefaultPollMask = POLLIN | POLLRDNORM | POLLOUT | POLLWRNORM;

// A board descriptor on a placeholder the kernel cannot poll.
bool answered_here(int fd) {
    std::string path;
    if (fd < 0 || !d::node_path(fd, &path)) return false;
    const int flags = r::next_fcntl()(fd, F_GETFL);
    return flags >= 0 && (flags & O_PATH);
}

// poll and ppoll: the placeholders' entries ready here, the others the
// kernel's, at once when any is ready. system(fds, n, wait) is the kernel's
// call, wait false for no waiting.
template <typename System>
int poll_with_board(struct pollfd* fds, nfds_t n, System system) {
    if (!d::active() || !fds) return system(fds, n, true);
    std::vector<nfds_t> ours;
    for (nfds_t i = 0; i < n; ++i)
        if (answered_here(fds[i].fd)) ours.push_back(i);
    if (ours.empty()) return system(fds, n, true);
    std::vector<int> saved(ours.size());
    bool any_ready = false;
    for (size_t k = 0; k < ours.size(); ++k) {
        saved[k] = fds[ours[k]].fd;
        fds[ours[k]].fd = -1;  // the kernel skips it
        any_ready = any_ready || (fds[ours[k]].events & kDefaultPollMask);
    }
    const int got = system(fds, n, !any_ready);
    int ready = got < 0 ? 0 : got;
    for (size_t k = 0; k < ours.size(); ++k) {
        struct pollfd& p = fds[ours[k]];
        p.fd = saved[k];
        p.revents = static_cast<short>(p.events & kDefaultPollMask);
        if (p.revents) ++ready;
    }
    return got < 0 ? got : ready;
}

// select and pselect likewise: the placeholders' bits readable and
// writable, the others the kernel's without waiting when any is set.
template <typename System>
int select_with_board(int n, fd_set* in, fd_set* out, fd_set* except, System system) {
    if (!d::active()) return system(n, in, out, except, true);
    std::vector<int> ours;
    for (int fd = 0; fd < n && fd < FD_SETSIZE; ++fd)
        if (((in && FD_ISSET(fd, in)) || (out && FD_ISSET(fd, out)) || (except && FD_ISSET(fd, except))) &&
            answered_here(fd))
            ours.push_back(fd);
    if (ours.empty()) return system(n, in, out, except, true);
    std::vector<bool> wanted_in, wanted_out;
    bool any_ready = false;
    for (const int fd : ours) {
        wanted_in.push_back(in && FD_ISSET(fd, in));
        wanted_out.push_back(out && FD_ISSET(fd, out));
        any_ready = any_ready || wanted_in.back() || wanted_out.back();
        if (in) FD_CLR(fd, in);
        if (out) FD_CLR(fd, out);
        if (except) FD_CLR(fd, except);
    }
    const int got = system(n, in, out, except, !any_ready);
    if (got < 0) return got;
    int ready = got;
    for (size_t k = 0; k < ours.size(); ++k) {
        if (wanted_in[k]) {
            FD_SET(ours[k], in);
            ++ready;
        }
        if (wanted_out[k]) {
            FD_SET(ours[k], out);
            ++ready;
        }
    }
    return ready;
}

// ---- epoll: the kernel waits on a stand-in of the node's open file

// Whether the board's kernel polls a node (kernfs polls a sysfs attribute,
// uio and iio have a poll of their own), or has no poll for it and
// epoll_ctl refuses it (EPERM: a directory, i2c-dev, spidev, /dev/mem, a
// v1 GPIO line handle).
bool board_polls(const std::string& path) {
    static const char* const kDevicesThatPoll[] = {"/dev/uio", "/dev/iio:device"};
    for (const char* prefix : kDevicesThatPoll)
        if (path.compare(0, std::strlen(prefix), prefix) == 0) return true;
    if (path.compare(0, 5, "/sys/") != 0) return false;
    d::PathInfo info;
    if (d::probe_board_path(path, &info) < 0) return false;
    if (info.backing >= 0) r::close(info.backing);
    return info.kind == d::PathKind::File;
}

// The descriptor epoll_ctl gives the kernel for fd: fd itself, unless it
// is a board descriptor on something the kernel polls otherwise than the
// board's kernel polls the node (its O_PATH placeholder, or a regular file
// that backs it). Then for a node the board polls, an eventfd holding a
// count, readable and writable at once and ever after (DEFAULT_POLLMASK),
// one for each number of the node's open file and closed with the file, so
// that a registration is keyed and ends as the kernel's is (by the file and
// the number, until the file's last descriptor closes); for one it does
// not, *refused is set.
int epoll_target(int fd, bool* refused) {
    *refused = false;
    // A child that vfork made would leave its stand-in's number in its parent's node.
    const std::shared_ptr<qzsim::Node> node = d::active() && !d::shares_parents_memory() ? d::node_of(fd) : nullptr;
    if (!node) return fd;
    const int flags = r::next_fcntl()(fd, F_GETFL);
    struct stat st;
    if (flags < 0 || (!(flags & O_PATH) && (r::next_fstat()(fd, &st) != 0 || !S_ISREG(st.st_mode)))) return fd;
    if (!board_polls(node->path)) {
        *refused = true;
        return -1;
    }
    qzsim::ProcessLock lock;
    auto& made = node->poll_stand_ins;
    const auto it = std::find_if(made.begin(), made.end(), [fd](const qzsim::Node::PollStandIn& p) { return p.fd == fd; });
    if (it != made.end()) return it->stand_in;
    qzsim::Node::PollStandIn& stand_in = made.emplace_back();
    stand_in.fd = fd;
    stand_in.stand_in.take(eventfd(1, EFD_CLOEXEC));
    if (stand_in.stand_in >= 0) return stand_in.stand_in;
    made.pop_back();
    return -1;
}

}  // namespace

extern "C" {

int epoll_ctl(int epfd, int op, int fd, struct epoll_event* event) noexcept {
    bool refused;
    const int target = epoll_target(fd, &refused);
    if (!refused) return r::next_epoll_ctl()(epfd, op, target < 0 ? fd : target, event);
    // The kernel's own answer for a file it cannot poll (EPERM, after its
    // checks of epfd and of the event): /dev/null's.
    const int null_fd = r::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int result = r::next_epoll_ctl()(epfd, op, null_fd, event);
    const int err = errno;
    if (null_fd >= 0) r::close(null_fd);
    errno = err;
    return result;
}

int poll(struct pollfd* fds, nfds_t n, int timeout) {
    return poll_with_board(fds, n, [&](struct pollfd* f, nfds_t m, bool wait) {
        return r::next_poll()(f, m, wait ? timeout : 0);
    });
}
int __poll(struct pollfd* fds, nfds_t n, int timeout) { return poll(fds, n, timeout); }
int __poll_chk(struct pollfd* fds, nfds_t n, int timeout, size_t length) {
    if (n > length / sizeof *fds) return r::next___poll_chk()(fds, n, timeout, length);  // reports the overflow
    return poll(fds, n, timeout);
}

int ppoll(struct pollfd* fds, nfds_t n, const struct timespec* timeout, const sigset_t* mask) {
    return poll_with_board(fds, n, [&](struct pollfd* f, nfds_t m, bool wait) {
        const struct timespec now = {0, 0};
        return r::next_ppoll()(f, m, wait ? timeout : &now, mask);
    });
}
int __ppoll_chk(struct pollfd* fds, nfds_t n, const struct timespec* timeout, const sigset_t* mask,
                size_t length) {
    if (n > length / sizeof *fds) return r::next___ppoll_chk()(fds, n, timeout, mask, length);
    return ppoll(fds, n, timeout, mask);
}

int select(int n, fd_set* in, fd_set* out, fd_set* except, struct timeval* timeout) {
    return select_with_board(n, in, out, except, [&](int m, fd_set* i, fd_set* o, fd_set* e, bool wait) {
        struct timeval now = {0, 0};
        return r::next_select()(m, i, o, e, wait ? timeout : &now);
    });
}
int __select(int n, fd_set* in, fd_set* out, fd_set* except, struct timeval* timeout) {
    return select(n, in, out, except, timeout);
}

int pselect(int n, fd_set* in, fd_set* out, fd_set* except, const struct timespec* timeout, const sigset_t* mask) {
    return select_with_board(n, in, out, except, [&](int m, fd_set* i, fd_set* o, fd_set* e, bool wait) {
        const struct timespec now = {0, 0};
        return r::next_pselect()(m, i, o, e, wait ? timeout : &now, mask);
    });
}

}  // extern "C"
