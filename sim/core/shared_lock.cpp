#include "shared_lock.h"

#include <errno.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "clock.h"

namespace qzsim {
namespace {

// A turn while others wait: long enough that moving the board's cache lines
// (and waking its holder's process on a processor of its own) costs little
// per call, short enough that each of many waiters waits a few milliseconds.
constexpr uint64_t kTurnNs = 2000000;
// The holder looks at the time every this many calls.
constexpr uint32_t kCallsPerLook = 16;
// A holder that made no call for this long has left the board; the watcher
// looks this often whether it has.
constexpr uint64_t kLeftNs = 50000;
// A watcher that has not looked for this long is gone (killed, or not let run).
constexpr uint64_t kGoneWatcherNs = 2000000;
// A sleeper wakes after this long at most: in case nobody woke it.
constexpr uint64_t kSleepNs = 20000000;
// A waiter that has waited this long may watch in another's place.
constexpr uint64_t kStarvedNs = 100000000;
// A waiter that looked this recently is awake, looking for the board.
constexpr uint64_t kLookerNs = 5000;
constexpr int kPausesPerLook = 16;

void relax() {
    for (int i = 0; i < kPausesPerLook; ++i) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
        asm volatile("yield");
#endif
    }
}

// Words of the shared region are futexes: the waiters sleep on the turn
// until a holder wakes one (or their time is up), the watcher on its own.
// True when the waiter slept (woken, or for its time), false when the word
// had changed already.
bool sleep_on(std::atomic<int32_t>* word, int32_t seen, uint64_t ns) {
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(ns / 1000000000ull);
    ts.tv_nsec = static_cast<long>(ns % 1000000000ull);
    return syscall(SYS_futex, reinterpret_cast<int32_t*>(word), FUTEX_WAIT, seen, &ts, nullptr, 0) == 0 ||
           errno != EAGAIN;
}

// The longest asleep (the kernel wakes in the order they slept); whether
// there was one.
bool wake_one(std::atomic<int32_t>* word) {
    return syscall(SYS_futex, reinterpret_cast<int32_t*>(word), FUTEX_WAKE, 1, nullptr, nullptr, 0) > 0;
}

// The mutex's word (glibc's): whether it is held, without a write.
bool held(pthread_mutex_t* m) { return __atomic_load_n(&m->__data.__lock, __ATOMIC_RELAXED) != 0; }

int taken(pthread_mutex_t* m, int r) {
    if (r == EOWNERDEAD) pthread_mutex_consistent(m);
    return r;
}

// Times are compared as `then + span > now`: another process may have
// written `then` after this one read `now`.
bool someone_looks(const SharedLock* lock, uint64_t now) {
    return lock->looked_ns.load(std::memory_order_relaxed) + kLookerNs > now;
}
bool watcher_here(const SharedLock* lock, uint64_t now) {
    return lock->watcher.load(std::memory_order_relaxed) != 0 &&
           lock->watched_ns.load(std::memory_order_relaxed) + kGoneWatcherNs > now;
}

// With the mutex held: the turn goes on, or this process's begins. A turn
// taken other than from the hand of the last (which woke the next watcher
// itself) wakes a sleeper to watch it when nobody does.
void hold(SharedLock* lock, LockTurn* turn, int32_t me) {
    lock->calls.store(lock->calls.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    const int32_t last = lock->turn.load(std::memory_order_relaxed);
    if (last == me) return;
    const uint64_t now = monotonic_ns();
    lock->turn_ends_ns.store(now + kTurnNs, std::memory_order_relaxed);
    lock->turn.store(me, std::memory_order_relaxed);
    *turn = LockTurn();
    int32_t watching = me;
    lock->watcher.compare_exchange_strong(watching, 0, std::memory_order_relaxed);
    if (last != 0 && !watcher_here(lock, now)) wake_one(&lock->turn);
}

// The holder past its turn's end: hands the board to a waiter that looks
// for it (true: the next watcher is to be woken, once the mutex is free);
// else, with a watcher on its way, goes on; else wakes a sleeper (once) and
// goes on until it looks; with nobody waiting, begins another turn.
bool turn_ran_out(SharedLock* lock, LockTurn* turn, int32_t me, uint64_t now) {
    if (someone_looks(lock, now)) {
        lock->ended.store(me, std::memory_order_relaxed);
        lock->turn.store(0, std::memory_order_relaxed);
        return true;
    }
    if (watcher_here(lock, now) || turn->woke) return false;
    turn->woke = wake_one(&lock->turn);
    if (!turn->woke) lock->turn_ends_ns.store(now + kTurnNs, std::memory_order_relaxed);
    return false;
}

// A waiter's view of the board.
struct Wait {
    uint64_t since;        // it began to wait
    uint32_t calls;        // the holder's calls when they last moved
    uint64_t calls_moved;  // when that was
    bool watching = false;
};

// Whether `me` may take the mutex: in its own turn; in none, unless its own
// ended last and another looks for the board; in another's that is over or
// that its holder left (then even a held mutex: its holder may have died).
bool may_take(SharedLock* lock, int32_t me, int32_t seen, bool over, bool left, uint64_t now) {
    if (seen == me) return true;
    if (seen == 0) return lock->ended.load(std::memory_order_relaxed) != me || !someone_looks(lock, now);
    return left || (over && !held(&lock->mutex));
}

// Watches the turn when nobody else does; a waiter whose own turn has just
// ended lets the sleeper it woke go first, and one that has waited too long
// takes the place of one that watches.
bool watch(SharedLock* lock, LockTurn* turn, int32_t me, const Wait& wait, uint64_t now) {
    int32_t w = lock->watcher.load(std::memory_order_relaxed);
    if (w == me) return true;
    if (turn->yielded) return false;
    if (w != 0 && watcher_here(lock, now) && now - wait.since < kStarvedNs) return false;
    if (!lock->watcher.compare_exchange_strong(w, me, std::memory_order_relaxed)) return false;
    lock->watched_ns.store(now, std::memory_order_relaxed);
    return true;
}

int wait_and_take(SharedLock* lock, LockTurn* turn, int32_t me) {
    pthread_mutex_t* m = &lock->mutex;
    Wait wait;
    wait.since = wait.calls_moved = monotonic_ns();
    wait.calls = lock->calls.load(std::memory_order_relaxed);
    for (;;) {
        const uint64_t now = monotonic_ns();
        const int32_t seen = lock->turn.load(std::memory_order_relaxed);
        const uint32_t calls = lock->calls.load(std::memory_order_relaxed);
        if (calls != wait.calls) {
            wait.calls = calls;
            wait.calls_moved = now;
        }
        const bool left = now - wait.calls_moved >= kLeftNs;
        const uint64_t ends = lock->turn_ends_ns.load(std::memory_order_relaxed);
        const bool over = now >= ends;
        if (may_take(lock, me, seen, over, left, now)) {
            int r = pthread_mutex_trylock(m);
            // A holder past its turn, in a long call (or not let run).
            if (r == EBUSY && seen != 0 && seen != me && over && left) r = pthread_mutex_lock(m);
            if (r != EBUSY) {
                hold(lock, turn, me);
                return taken(m, r);
            }
        }
        if (wait.watching && lock->watcher.load(std::memory_order_relaxed) != me) wait.watching = false;
        if (!wait.watching) wait.watching = watch(lock, turn, me, wait, now);
        if (!wait.watching) {
            // Until it is woken to watch.
            if (sleep_on(&lock->turn, seen, kSleepNs)) turn->yielded = false;
            continue;
        }
        lock->watched_ns.store(now, std::memory_order_relaxed);
        if (seen != 0 && !over) {
            // Until the turn ends, looking now and then whether its holder still calls.
            sleep_on(&lock->watcher, me, std::min(ends - now, kLeftNs));
            continue;
        }
        // Awake, until the holder hands the board on. One that yields to
        // those who look does not say it looks: it would wait for itself.
        if (seen != 0 || lock->ended.load(std::memory_order_relaxed) != me)
            lock->looked_ns.store(now, std::memory_order_relaxed);
        relax();
    }
}

}  // namespace

bool init_shared_lock(SharedLock* lock) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    // A process that dies holding the board must not stop the others.
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    int r = pthread_mutex_init(&lock->mutex, &attr);
    if (r == ENOTSUP) {
        // Where the system has no robust mutexes (qemu-user), a plain shared one.
        pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_STALLED);
        r = pthread_mutex_init(&lock->mutex, &attr);
    }
    pthread_mutexattr_destroy(&attr);
    return r == 0;
}

int take_shared_lock(SharedLock* lock, LockTurn* turn, int32_t me) {
    // In its own turn a process reads nothing the others write.
    if (lock->turn.load(std::memory_order_relaxed) == me) {
        const int r = pthread_mutex_trylock(&lock->mutex);
        if (r != EBUSY) {
            hold(lock, turn, me);
            return taken(&lock->mutex, r);
        }
    }
    return wait_and_take(lock, turn, me);
}

void release_shared_lock(SharedLock* lock, LockTurn* turn, int32_t me) {
    bool handed = false;
    if (++turn->calls >= kCallsPerLook) {
        turn->calls = 0;
        const uint64_t now = monotonic_ns();
        if (lock->turn.load(std::memory_order_relaxed) == me &&
            now >= lock->turn_ends_ns.load(std::memory_order_relaxed))
            handed = turn_ran_out(lock, turn, me, now);
    }
    pthread_mutex_unlock(&lock->mutex);
    // The one woken watches the next turn: this process waits behind it.
    if (handed) turn->yielded = wake_one(&lock->turn);
}

void end_turn(SharedLock* lock, LockTurn* turn, int32_t me) {
    *turn = LockTurn();
    int32_t mine = me;
    if (!lock->turn.compare_exchange_strong(mine, 0, std::memory_order_relaxed)) return;
    lock->ended.store(me, std::memory_order_relaxed);
    // Anyone's to take now: the watcher is woken, else a sleeper.
    wake_one(watcher_here(lock, monotonic_ns()) ? &lock->watcher : &lock->turn);
}

}  // namespace qzsim
