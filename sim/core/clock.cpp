/*
 * Moves the board's shared nanosecond clock and decides how much real time counts towards it. A
 * pace's catch_up reads the monotonic clock, works out what is due and applies it through the
 * Board methods near the end, which change one atomic in the state region. One pace pins board
 * time to elapsed wall time; the other adds elapsed time only while the stored mode is Running.
 * That mode comes from the "clock" setting, which load_settings copies into the device's state.
 */
#include "clock.h"

#include <time.h>

#include <algorithm>

#include "board_handle.h"
#include "registry.h"
#include "report.h"
#include "state_fields.h"

namespace qzsim {

// Declared ahead because state() names the device, while its definition at the end needs the
// functions in between.
extern const Device kClockDevice;

namespace {

constexpr char kModeSetting[] = "clock";
constexpr char kRunning[] = "running";
constexpr char kExact[] = "exact";

struct ClockState {
    uint32_t mode;  // ClockMode
    uint32_t unused;
    // The wall clock (monotonic) up to which running time has been counted
    // as board time, by whichever program of the board counted it last.
    uint64_t counted_to_ns;
};
}  // namespace
QZSIM_STATE_FIELDS(ClockState, mode, unused, counted_to_ns)
namespace {

ClockState& state(const Board& board) { return board.state<ClockState>(kClockDevice); }

class WallClockPace : public ClockPace {
public:
    explicit WallClockPace(uint64_t board_now) : board_base_(board_now), wall_base_(monotonic_ns()) {}
    // With a base of 5 s, a call 2 s later asks for 7 s; if sleeps already took the board to 8 s,
    // nothing moves and the answer is false.
    bool catch_up(const Board& board) override {
        const uint64_t before = board.now_ns();
        board.advance_to_ns(board_base_ + (monotonic_ns() - wall_base_));
        return board.now_ns() != before;
    }
    bool waits() const override { return true; }
    bool runs(const Board&) const override { return true; }

private:
    uint64_t board_base_;
    uint64_t wall_base_;
};

// Running time counts as board time: the wall time since this program last
// counted, or since any program did, whichever is later. So two programs
// running side by side move the board as one does, and the time between
// programs, when none runs, does not count.
class BoardTimePace : public ClockPace {
public:
    BoardTimePace() : counted_to_(monotonic_ns()) {}
    bool catch_up(const Board& board) override {
        ClockState& s = state(board);
        const uint64_t now = monotonic_ns();
        // With a shared mark of 100, an own mark of 40 and now at 130, only 30 is added: another
        // program already counted up to 100.
        const uint64_t from = std::max(s.counted_to_ns, counted_to_);
        counted_to_ = now;
        // Both marks move before the mode is looked at, so time spent in exact mode is not added
        // in one leap after a change to running.
        if (now > s.counted_to_ns) s.counted_to_ns = now;
        if (s.mode != static_cast<uint32_t>(ClockMode::Running) || now <= from) return false;
        board.advance_ns(now - from);
        return true;
    }
    bool waits() const override { return false; }
    bool runs(const Board& board) const override { return clock_mode(board) == ClockMode::Running; }

private:
    uint64_t counted_to_;
};

bool set_mode(SettingChange& change, std::string* error) {
    if (change.value != kRunning && change.value != kExact) {
        *error = "clock takes running or exact";
        return false;
    }
    // Only the stored text changes here; the mode in the state follows when load_settings runs.
    change.stored[kModeSetting] = change.value;
    return true;
}

void load_settings(const Board& board, const SettingsMap& settings) {
    state(board).mode = static_cast<uint32_t>(setting_text(settings, kModeSetting, kRunning) == kExact
                                                  ? ClockMode::Exact
                                                  : ClockMode::Running);
}

bool power_up(const Board&, bool, std::string*) { return true; }

void show(const Board& board, Report& report) {
    report.begin("clock");
    report.field("mode", clock_mode(board) == ClockMode::Exact ? kExact : kRunning);
    report.end();
}

const SettingKey kKeys[] = {
    {"clock", "running|exact",
     "board time runs while programs run, sleeps skip ahead (running); or moves by sleeps alone (exact)", set_mode},
};

}  // namespace

// CLOCK_MONOTONIC is common to the processes of a system, so a mark left by one program can be
// compared in another.
uint64_t monotonic_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

std::unique_ptr<ClockPace> wall_clock_pace(uint64_t board_now) {
    return std::make_unique<WallClockPace>(board_now);
}

std::unique_ptr<ClockPace> board_time_pace() { return std::make_unique<BoardTimePace>(); }

ClockMode clock_mode(const Board& board) {
    return state(board).mode == static_cast<uint32_t>(ClockMode::Exact) ? ClockMode::Exact : ClockMode::Running;
}

uint64_t Board::now_ns() const { return handle().core()->clock_ns.load(std::memory_order_acquire); }

void Board::advance_ns(uint64_t ns) const { handle().core()->clock_ns.fetch_add(ns, std::memory_order_acq_rel); }

// A failed exchange reloads cur, so the loop ends once anyone has brought the clock to t or
// beyond, and it is never set back.
void Board::advance_to_ns(uint64_t t) const {
    std::atomic<uint64_t>& clock = handle().core()->clock_ns;
    uint64_t cur = clock.load(std::memory_order_acquire);
    while (cur < t && !clock.compare_exchange_weak(cur, t, std::memory_order_acq_rel)) {
    }
}

extern const Device kClockDevice = Device("clock")
                                       .with_state<ClockState>(power_up)
                                       .with_settings(kKeys, load_settings)
                                       .with_show(show);

}  // namespace qzsim
