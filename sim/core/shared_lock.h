// The board's one lock, shared by every process of the board through the
// state region: a robust process-shared mutex (a holder that dies does not
// stop the others) taken in turns. Processes that make device calls side by
// side serialise on the board. Handing the lock to another core at every
// call would move the state's cache lines with it at every call, and the
// board would serve many processes a few times slower than one; so a
// process keeps the board for a turn of calls while the others wait, and
// they wait watching only the turn, which changes once a turn, never the
// mutex the holder takes and frees at every call. A turn ends after a
// bounded number of calls when someone waits, or a short time after it
// began once its holder leaves the mutex free (it has gone off to do
// something else).
#ifndef QZSIM_SHARED_LOCK_H
#define QZSIM_SHARED_LOCK_H

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include "state_fields.h"

namespace qzsim {

struct SharedLock {
    pthread_mutex_t mutex;
    // Written when a turn begins or ends.
    alignas(64) std::atomic<int32_t> turn;  // process whose turn it is; 0 none
    std::atomic<int32_t> ended;             // process whose turn ended last
    std::atomic<uint64_t> turn_began_ns;    // monotonic
    // Written by waiters: when one last looked, until when one sleeps (monotonic).
    alignas(64) std::atomic<uint64_t> looked_ns;
    std::atomic<uint64_t> sleeps_until_ns;
};
QZSIM_STATE_FIELDS(SharedLock, mutex, turn, ended, turn_began_ns, looked_ns, sleeps_until_ns)
static_assert(std::atomic<uint64_t>::is_always_lock_free, "the turn is shared between processes");

// This process's side of a board's lock: its calls left in its turn.
struct LockTurn {
    uint32_t left = 0;
};

// A fresh lock in *lock (zeroed memory); false when the system cannot make one.
bool init_shared_lock(SharedLock* lock);
// Takes the lock for process `me` (one thread of it at a time): 0, or
// EOWNERDEAD when its last holder died holding it (the lock is then made
// consistent and held), or the mutex's error.
int take_shared_lock(SharedLock* lock, LockTurn* turn, int32_t me);
void release_shared_lock(SharedLock* lock, LockTurn* turn, int32_t me);
// Ends the turn of `me`, which leaves the board for now (it ends, or waits
// for a program it started): the next to come takes the board at once
// rather than once the turn has run its time.
void end_turn(SharedLock* lock, LockTurn* turn, int32_t me);

}  // namespace qzsim

#endif
