#include "own_descriptors.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>


#include "journal.h"
#include "real.h"

namespace qzsim {
namespace {

// Own descriptors sit this far below the soft limit of open files (or
// below kHighest, where the limit is higher: the kernel's table grows to
// the highest number in use, and every fork copies it).
constexpr int kRoom = 64;
constexpr int kHighest = 1024;
// The most own descriptors that are kept apart; one more stays open where
// the program could close it, as before.
constexpr int kSlots = 1024;

// Looked up without a lock (every close of the program asks): a slot's fd
// is set once its holder is. Enrolling, moving and withdrawing take g_lock.
struct Slot {
    std::atomic<int> fd{-1};
    std::atomic<std::atomic<int>*> holder{nullptr};
};
Slot g_slots[kSlots];
std::atomic<int> g_used{0};  // slots ever taken: the ones a lookup reads
std::atomic<int> g_low{-1};  // every own number ever is within [g_low, g_high]
std::atomic<int> g_high{-1};

std::atomic_flag g_lock = ATOMIC_FLAG_INIT;
// A fork's child has one thread: a lock another thread held is free there.
void unlock_in_child() { g_lock.clear(std::memory_order_release); }
const bool g_fork_handled = (pthread_atfork(nullptr, nullptr, unlock_in_child), true);

class RegistryLock {
public:
    RegistryLock() {
        while (g_lock.test_and_set(std::memory_order_acquire)) sched_yield();
    }
    ~RegistryLock() { g_lock.clear(std::memory_order_release); }
};

int lowest_own_number() {
    struct rlimit limit;
    rlim_t soft = kHighest;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < soft) soft = limit.rlim_cur;
    const int top = static_cast<int>(soft);
    return top > 2 * kRoom ? top - kRoom : top / 2;
}

// A duplicate of fd at an own number, close-on-exec; -1 with errno.
int duplicate_high(int fd) {
    const int moved = real::next_fcntl()(fd, F_DUPFD_CLOEXEC, lowest_own_number());
    if (moved >= 0 || errno != EMFILE) return moved;
    // Everything from there up is taken: any free number will do.
    return real::next_fcntl()(fd, F_DUPFD_CLOEXEC, 3);
}

void widen_range(int fd) {
    int low = g_low.load(std::memory_order_relaxed);
    while ((low < 0 || fd < low) && !g_low.compare_exchange_weak(low, fd)) {
    }
    int high = g_high.load(std::memory_order_relaxed);
    while (fd > high && !g_high.compare_exchange_weak(high, fd)) {
    }
}

Slot* slot_of(int fd) {
    const int used = g_used.load(std::memory_order_acquire);
    for (int i = 0; i < used; ++i)
        if (g_slots[i].fd.load(std::memory_order_acquire) == fd) return &g_slots[i];
    return nullptr;
}

void enroll(int fd, std::atomic<int>* holder) {
    RegistryLock lock;
    for (Slot& s : g_slots) {
        std::atomic<int>* none = nullptr;
        if (!s.holder.compare_exchange_strong(none, holder)) continue;
        const int at = static_cast<int>(&s - g_slots);
        if (g_used.load() <= at) g_used.store(at + 1, std::memory_order_release);
        widen_range(fd);
        s.fd.store(fd, std::memory_order_release);
        return;
    }
}

void withdraw(std::atomic<int>* holder) {
    const int used = g_used.load(std::memory_order_acquire);
    for (int i = 0; i < used; ++i)
        if (g_slots[i].holder.load() == holder) {
            g_slots[i].fd.store(-1, std::memory_order_release);
            g_slots[i].holder.store(nullptr, std::memory_order_release);
            return;
        }
}

}  // namespace

void OwnDescriptor::take(int fd) {
    reset();
    if (fd < 0) return;
    const int err = errno;
    const int moved = duplicate_high(fd);
    if (moved >= 0) {
        real::close(fd);
        fd = moved;
    } else {
        real::next_fcntl()(fd, F_SETFD, FD_CLOEXEC);
    }
    errno = err;
    fd_.store(fd, std::memory_order_release);
    // A child that vfork made shares this memory with its parent, which has
    // no such descriptor: the child's stays unenrolled until it execs.
    if (static_cast<int>(getpid()) == journal_pid()) enroll(fd, &fd_);
}

void OwnDescriptor::reset() {
    RegistryLock lock;
    const int fd = fd_.exchange(-1);
    if (fd < 0) return;
    // Closed while still enrolled: until it is gone the program cannot
    // close the number, nor be given it and have it closed here.
    const int err = errno;
    real::close(fd);
    errno = err;
    withdraw(&fd_);
}

bool is_own_descriptor(int fd) {
    if (fd < g_low.load(std::memory_order_relaxed) || fd > g_high.load(std::memory_order_relaxed)) return false;
    return slot_of(fd) != nullptr;
}

int next_own_descriptor(int from) {
    int next = -1;
    const int used = g_used.load(std::memory_order_acquire);
    for (int i = 0; i < used; ++i) {
        const int fd = g_slots[i].fd.load(std::memory_order_acquire);
        if (fd >= from && (next < 0 || fd < next)) next = fd;
    }
    return next;
}

bool move_own_descriptor(int fd) {
    RegistryLock lock;
    Slot* s = slot_of(fd);
    if (!s) return true;
    const int moved = duplicate_high(fd);
    if (moved < 0) return false;
    widen_range(moved);
    s->fd.store(moved, std::memory_order_release);
    s->holder.load()->store(moved, std::memory_order_release);
    return true;
}

}  // namespace qzsim
