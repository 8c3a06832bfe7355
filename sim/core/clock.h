// The board clock: board time in nanoseconds, kept in the state region and
// shared by every process of the board. It only moves forward. Sleeps of
// programs move it by the time they ask for; a pace may move it besides,
// every time a program reaches the emulator.
#ifndef QZSIM_CLOCK_H
#define QZSIM_CLOCK_H

#include <cstdint>
#include <memory>

#include "board.h"

namespace qzsim {

class ClockPace {
public:
    virtual ~ClockPace() = default;
    // Board time the clock should at least show now.
    virtual uint64_t due_ns() const = 0;
    // Whether a sleep really waits for its time to pass.
    virtual bool waits() const = 0;
};

// The wall clock: board time follows the time that really passes from now
// on, starting at board_now.
std::unique_ptr<ClockPace> wall_clock_pace(uint64_t board_now);

// Brings the clock up to what the pace asks; true when it moved.
bool keep_pace(const Board& board, const ClockPace& pace);

uint64_t monotonic_ns();

}  // namespace qzsim

#endif
