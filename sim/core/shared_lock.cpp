#include "shared_lock.h"

#include <errno.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "clock.h"

namespace qzsim {
namespace {

// Calls in a turn while others wait: enough that moving the board's cache
// lines to the next core costs little per call (some microseconds a move),
// few enough that a waiter waits a fraction of a millisecond.
constexpr uint32_t kTurnCalls = 2048;
// A turn's holder that finds only sleepers waiting at its end wakes them
// and goes on for this many calls, so that they are looking, not waking,
// when the board is handed on.
constexpr uint32_t kWakingCalls = 256;
// A waiter takes a free mutex from another's turn this long after the turn
// began (its holder has left the board, or its calls are long ones).
constexpr uint64_t kTurnNs = 500000;
// A waiter that looked this recently counts as waiting.
constexpr uint64_t kWaiterNs = 5000;
// A waiter looks every few pauses for this long before it sleeps until the
// turn ends (longer once woken: the board is about to be handed on); a
// mutex held past its turn it waits for in the mutex, after looking.
constexpr int kPausesPerLook = 16;
constexpr uint64_t kLookNs = 5000;
constexpr uint64_t kWokenLookNs = 100000;
constexpr int kWokenSleepers = 2;

void relax() {
    for (int i = 0; i < kPausesPerLook; ++i) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
        asm volatile("yield");
#endif
    }
}

// The turn word is a futex in the shared region: waiters sleep on it until
// it changes (or their time is up).
// True when woken (or the turn had changed already), false when the time ran out.
bool sleep_on_turn(std::atomic<int32_t>* turn, int32_t seen, uint64_t ns) {
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(ns / 1000000000ull);
    ts.tv_nsec = static_cast<long>(ns % 1000000000ull);
    return syscall(SYS_futex, reinterpret_cast<int32_t*>(turn), FUTEX_WAIT, seen, &ts, nullptr, 0) == 0 ||
           errno != ETIMEDOUT;
}

// A few of them: all would crowd the processors the holder needs.
void wake_turn_sleepers(std::atomic<int32_t>* turn) {
    syscall(SYS_futex, reinterpret_cast<int32_t*>(turn), FUTEX_WAKE, kWokenSleepers, nullptr, nullptr, 0);
}

// The mutex's word (glibc's): whether it is held, without a write.
bool held(pthread_mutex_t* m) { return __atomic_load_n(&m->__data.__lock, __ATOMIC_RELAXED) != 0; }

int taken(pthread_mutex_t* m, int r) {
    if (r == EOWNERDEAD) pthread_mutex_consistent(m);
    return r;
}

// A turn goes on, or another begins; with the mutex held.
void begin_hold(SharedLock* lock, LockTurn* turn, int32_t me) {
    if (lock->turn.load(std::memory_order_relaxed) == me && turn->left > 0) return;
    lock->turn_began_ns.store(monotonic_ns(), std::memory_order_relaxed);
    lock->turn.store(me, std::memory_order_relaxed);
    turn->left = kTurnCalls;
}

// Someone looks for the board, or sleeps until a time not long past.
bool someone_looks(const SharedLock* lock, uint64_t now) {
    return now < lock->looked_ns.load(std::memory_order_relaxed) + kWaiterNs;
}
bool someone_sleeps(const SharedLock* lock, uint64_t now) {
    return now < lock->sleeps_until_ns.load(std::memory_order_relaxed) + kWaiterNs;
}

void note_later(std::atomic<uint64_t>* at, uint64_t t) {
    if (at->load(std::memory_order_relaxed) < t) at->store(t, std::memory_order_relaxed);
}

enum class May { Take, YieldToWaiters, WaitForTurn };

// Whether `me` may take the mutex when it is free: in its own turn; in none,
// unless the last was its own and others wait (looked within kWaiterNs: a
// waiter that is gone stops counting); in another's once that has run its
// time.
May may_take(const SharedLock* lock, int32_t me, uint64_t now) {
    const int32_t t = lock->turn.load(std::memory_order_relaxed);
    if (t == me) return May::Take;
    if (t == 0)
        return lock->ended.load(std::memory_order_relaxed) == me && someone_looks(lock, now) ? May::YieldToWaiters
                                                                                             : May::Take;
    return now - lock->turn_began_ns.load(std::memory_order_relaxed) >= kTurnNs ? May::Take : May::WaitForTurn;
}

int wait_and_take(SharedLock* lock, LockTurn* turn, int32_t me) {
    pthread_mutex_t* m = &lock->mutex;
    uint64_t looked_since = monotonic_ns(), look_ns = kLookNs;
    for (;;) {
        const uint64_t now = monotonic_ns();
        const int32_t seen = lock->turn.load(std::memory_order_relaxed);
        const May may = may_take(lock, me, now);
        if (may == May::Take && !held(m)) {
            const int r = pthread_mutex_trylock(m);
            if (r != EBUSY) {
                begin_hold(lock, turn, me);
                return taken(m, r);
            }
        }
        const bool looked_long = now - looked_since >= look_ns;
        if (may == May::WaitForTurn && looked_long) {
            // Until the holder wakes the sleepers or the turn runs its time.
            const uint64_t until = lock->turn_began_ns.load(std::memory_order_relaxed) + kTurnNs;
            note_later(&lock->sleeps_until_ns, until);
            const bool woken = until <= now || sleep_on_turn(&lock->turn, seen, until - now);
            look_ns = woken ? kWokenLookNs : kLookNs;
            looked_since = monotonic_ns();
            continue;
        }
        if (may == May::Take && looked_long) {
            // A holder past its turn, in a long call.
            const int r = pthread_mutex_lock(m);
            begin_hold(lock, turn, me);
            return taken(m, r);
        }
        // Only a waiter for another's turn says it waits: one that yields
        // to them would otherwise keep itself waiting, for one that is gone.
        if (may == May::WaitForTurn) note_later(&lock->looked_ns, now);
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
    if (lock->turn.load(std::memory_order_relaxed) == me || may_take(lock, me, monotonic_ns()) == May::Take) {
        const int r = pthread_mutex_trylock(&lock->mutex);
        if (r != EBUSY) {
            begin_hold(lock, turn, me);
            return taken(&lock->mutex, r);
        }
    }
    return wait_and_take(lock, turn, me);
}

void release_shared_lock(SharedLock* lock, LockTurn* turn, int32_t me) {
    bool wake = false;
    if (turn->left > 0 && --turn->left == 0) {
        const uint64_t now = monotonic_ns();
        if (someone_looks(lock, now)) {
            // The next to come takes the board, this process only after those that look.
            lock->ended.store(me, std::memory_order_relaxed);
            lock->turn.store(0, std::memory_order_relaxed);
            wake = someone_sleeps(lock, now);
        } else if (someone_sleeps(lock, now)) {
            wake = true;
            turn->left = kWakingCalls;
        } else {
            turn->left = kTurnCalls;
        }
    }
    pthread_mutex_unlock(&lock->mutex);
    if (wake) wake_turn_sleepers(&lock->turn);
}

void end_turn(SharedLock* lock, LockTurn* turn, int32_t me) {
    turn->left = 0;
    int32_t mine = me;
    if (!lock->turn.compare_exchange_strong(mine, 0, std::memory_order_relaxed)) return;
    lock->ended.store(me, std::memory_order_relaxed);
    if (someone_sleeps(lock, monotonic_ns())) wake_turn_sleepers(&lock->turn);
}

}  // namespace qzsim
