// The board clock: board time in nanoseconds, kept in the state region and
// shared by every process of the board. It only moves forward. Sleeps of
// programs move it by the time they ask for; a pace moves it besides,
// every time a program reaches the emulator (and while a program has
// board memory mapped, about every millisecond on its own).
//
// How it moves is the board's clock setting: "running" (the default), board
// time runs with the wall clock while programs of the board run, and a
// sleep skips ahead by its length at once; "exact", board time moves only by
// what programs sleep, so every run is the same to the nanosecond. With
// "qz-sim run --realtime" sleeps really wait and the board follows the wall.
#ifndef QZSIM_CLOCK_H
#define QZSIM_CLOCK_H

#include <cstdint>
#include <memory>

#include "board.h"

namespace qzsim {

class ClockPace {
public:
    virtual ~ClockPace() = default;
    // Brings board time up to what the pace asks, with the board held; true
    // when it moved.
    virtual bool catch_up(const Board& board) = 0;
    // Whether a sleep really waits for its time to pass.
    virtual bool waits() const = 0;
    // Whether board time moves between a program's calls into the emulator,
    // so that the FPGA has to run on its own.
    virtual bool runs(const Board& board) const = 0;
};

// The wall clock: board time follows the time that really passes from now
// on, starting at board_now.
std::unique_ptr<ClockPace> wall_clock_pace(uint64_t board_now);
// Virtual time as the board's clock setting says, for a program that
// starts running now.
std::unique_ptr<ClockPace> board_time_pace();

enum class ClockMode : uint32_t { Running = 0, Exact = 1 };
ClockMode clock_mode(const Board& board);

uint64_t monotonic_ns();

}  // namespace qzsim

#endif
