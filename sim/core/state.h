// The board's state region, DIR/state: one file that every process of the
// board maps. It begins with the core's part (magic number, layout, the one
// lock, the clock, change counters), then holds one slot per device of the
// registry, in its order, each a change counter and the device's own state.
// A region of another layout is refused, never read.
#ifndef QZSIM_STATE_H
#define QZSIM_STATE_H

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "board.h"
#include "journal.h"
#include "shared_lock.h"
#include "state_fields.h"

namespace qzsim {

constexpr char kStateFile[] = "state";
constexpr uint32_t kStateMagic = 0x54535A51;  // "QZST" in the file
// The layout is derived from the fields of the core's part and of every
// device's state (state_fields.h); bump this when only the meaning of a
// field changes.
constexpr uint32_t kStateMeaning = 1;

struct StateHeader {
    uint32_t magic;
    uint32_t layout;     // state_layout(): the core's fields
    uint32_t signature;  // state_signature(): the devices' names and fields, in order
    uint32_t size;       // bytes of the region
};
QZSIM_STATE_FIELDS(StateHeader, magic, layout, signature, size)

// What the board's ticks last left (run_ticks), so that a reach at which
// nothing they answer to moved costs a compare of the watched words.
constexpr uint32_t kMaxWatchedWords = 64;
struct TickRecord {
    uint32_t settled;       // those ticks changed nothing themselves
    uint32_t follows_time;  // a device ticks on as board time moves
    uint64_t changes;       // CoreState::changes then
    uint64_t settings;      // CoreState::settings_changes then
    uint32_t words[kMaxWatchedWords];  // the devices' watched window words as those ticks were given them
};
QZSIM_STATE_FIELDS(TickRecord, settled, follows_time, changes, settings, words)

struct CoreState {
    StateHeader header;
    SharedLock lock;
    std::atomic<uint64_t> clock_ns;    // board time
    uint64_t settings_changes;
    uint64_t changes;                  // of every device's change counter together
    uint64_t journal_lost;             // lines a write did not take
    JournalBook journal_book;
    TickRecord ticks;
    JournalBuffer journal;             // lines not yet in the file
};
QZSIM_STATE_FIELDS(CoreState, header, lock, clock_ns, settings_changes, changes, journal_lost, journal_book, ticks, journal)
static_assert(std::atomic<uint64_t>::is_always_lock_free, "the clock is shared between processes");

struct SlotHeader {
    uint64_t changes;
};

size_t state_size();
uint32_t state_layout();
uint32_t state_signature();
size_t slot_offset(const Device& device);

// A fresh region file (everything zero but the header and the lock),
// written beside `path` and renamed over it.
bool create_state(const std::string& path, std::string* error);
// A mapped region is one this emulator reads; else why not.
bool check_state(const void* base, size_t file_size, const std::string& path, std::string* error);

// This process's own lock (threads), re-entrant, and in a forked child held
// only as far as the forking thread held it: for what only this process
// keeps, such as its open nodes.
class ProcessLock {
public:
    ProcessLock();
    ~ProcessLock();
    ProcessLock(const ProcessLock&) = delete;
    ProcessLock& operator=(const ProcessLock&) = delete;

private:
    bool counted_;  // inside this thread's lock of a board, which includes it
};

// Holds the board: the process's own lock (threads) and the board's lock in
// the region (processes). Re-entrant.
class BoardLock {
public:
    explicit BoardLock(const Board& board);
    explicit BoardLock(BoardHandle& handle);
    ~BoardLock();
    BoardLock(const BoardLock&) = delete;
    BoardLock& operator=(const BoardLock&) = delete;

private:
    BoardHandle& handle_;
    bool nested_;            // inside this thread's own lock of the board
    bool outermost_ = false;  // this thread's first lock of it
};

}  // namespace qzsim

#endif
