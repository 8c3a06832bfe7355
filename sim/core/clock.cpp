#include "clock.h"

#include <time.h>

#include "board_handle.h"

namespace qzsim {
namespace {

class WallClockPace : public ClockPace {
public:
    explicit WallClockPace(uint64_t board_now) : board_base_(board_now), wall_base_(monotonic_ns()) {}
    uint64_t due_ns() const override { return board_base_ + (monotonic_ns() - wall_base_); }
    bool waits() const override { return true; }

private:
    uint64_t board_base_;
    uint64_t wall_base_;
};

}  // namespace

uint64_t monotonic_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

std::unique_ptr<ClockPace> wall_clock_pace(uint64_t board_now) {
    return std::make_unique<WallClockPace>(board_now);
}

bool keep_pace(const Board& board, const ClockPace& pace) {
    const uint64_t before = board.now_ns();
    board.advance_to_ns(pace.due_ns());
    return board.now_ns() != before;
}

uint64_t Board::now_ns() const { return handle().core()->clock_ns.load(std::memory_order_acquire); }

void Board::advance_ns(uint64_t ns) const { handle().core()->clock_ns.fetch_add(ns, std::memory_order_acq_rel); }

void Board::advance_to_ns(uint64_t t) const {
    std::atomic<uint64_t>& clock = handle().core()->clock_ns;
    uint64_t cur = clock.load(std::memory_order_acquire);
    while (cur < t && !clock.compare_exchange_weak(cur, t, std::memory_order_acq_rel)) {
    }
}

}  // namespace qzsim
