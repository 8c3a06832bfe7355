// The board's one lock, shared by every process of the board through the
// state region: a robust process-shared mutex (a holder that dies does not
// stop the others) taken in turns. Processes that make device calls side by
// side serialise on the board. Handing the lock to another core at every
// call would move the state's cache lines with it at every call, and the
// board would serve many processes a few times slower than one; so a
// process keeps the board for a turn (a time slice) of calls while the
// others wait, and hands it on at the turn's end to a waiter that is
// looking for it. Of the waiters one watches: it sleeps until the turn
// ends, waking now and then to see whether the holder still calls, and
// takes the board once the holder has left it (gone off to do something
// else, or died). The others sleep until a new turn wakes one of them to
// watch, so a crowd of waiters costs the processors nothing.
#ifndef QZSIM_SHARED_LOCK_H
#define QZSIM_SHARED_LOCK_H

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include "state_fields.h"

namespace qzsim {

struct SharedLock {
    pthread_mutex_t mutex;
    // Counts the holder's calls, beside the mutex it writes at every call anyway.
    std::atomic<uint32_t> calls;
    // Written when a turn begins or ends.
    alignas(64) std::atomic<int32_t> turn;  // process whose turn it is; 0 none
    std::atomic<int32_t> ended;             // process whose turn ended last
    std::atomic<uint64_t> turn_ends_ns;     // monotonic
    // Written by waiters (times monotonic).
    alignas(64) std::atomic<int32_t> watcher;  // the waiter that watches the turn; 0 none
    std::atomic<uint64_t> watched_ns;          // when it last looked
    std::atomic<uint64_t> looked_ns;           // when a waiter last looked for the board, awake
};
QZSIM_STATE_FIELDS(SharedLock, mutex, calls, turn, ended, turn_ends_ns, watcher, watched_ns, looked_ns)
static_assert(std::atomic<uint64_t>::is_always_lock_free, "the turn is shared between processes");

// This process's side of a board's lock.
struct LockTurn {
    uint32_t calls = 0;      // since the holder last looked at the time
    bool woke = false;       // the holder woke a sleeper at its turn's end
    bool yielded = false;    // this process handed its turn on, woke a sleeper, and has not slept since
};

// A fresh lock in *lock (zeroed memory); false when the system cannot make one.
bool init_shared_lock(SharedLock* lock);
// Takes the lock for process `me` (one thread of it at a time): 0, or
// EOWNERDEAD when its last holder died holding it (the lock is then made
// consistent and held), or the mutex's error.
int take_shared_lock(SharedLock* lock, LockTurn* turn, int32_t me);
// Releases the lock; the turn handed on when it has run its time and
// someone waits.
void release_shared_lock(SharedLock* lock, LockTurn* turn, int32_t me);
// Ends the turn of `me`, which leaves the board for now (it ends, or waits
// for a program it started): the next to come takes the board at once
// rather than once the turn has run its time.
void end_turn(SharedLock* lock, LockTurn* turn, int32_t me);

}  // namespace qzsim

#endif
