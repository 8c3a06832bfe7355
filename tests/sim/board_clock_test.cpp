// The board clock: board time runs while programs run (and the FPGA with
// it, between their calls), sleeps skip ahead; an exact clock moves by
// sleeps alone.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include "board_fixture.h"

namespace {

using qztest::TempBoard;

std::map<std::string, double> values(const std::string& out) {
    std::map<std::string, double> v;
    std::istringstream in(out);
    std::string key;
    double value;
    while (in >> key >> value) v[key] = value;
    return v;
}

// A program that waits for the trigger by polling the status through its
// mapping, never sleeping and never calling into the emulator between
// looks, sees the trigger and captures the looped-back sine: in virtual
// time and at the wall clock's pace.
TEST(BoardClock, ABusyPollingProgramCapturesTheLoopedBackSine) {
    for (const bool realtime : {false, true}) {
        TempBoard b;
        ASSERT_EQ(qztest::qzsim({"set", b.dir(), "clock", "running"}).status, 0);
        std::vector<std::string> argv = {QZSIM_CLI, "run"};
        if (realtime) argv.push_back("--realtime");
        argv.insert(argv.end(), {b.dir(), "--", BUSY_POLL_PROBE});
        const auto r = qztest::run_program(argv);
        ASSERT_EQ(r.status, 0) << (realtime ? "realtime: " : "virtual: ") << r.err;
        auto v = values(r.out);
        EXPECT_GT(v["polls"], 1) << r.out;
        EXPECT_EQ(v["rising"], 1) << r.out;
        EXPECT_NEAR(v["max"], 0.5, 0.05) << r.out;
        EXPECT_NEAR(v["min"], -0.5, 0.05) << r.out;
        EXPECT_GT(b.board().now_ns(), 0u) << "time spent running is board time";
    }
}

// Sleeps skip ahead in both virtual modes; only running time differs: an
// exact clock shows the sleeps to the nanosecond.
TEST(BoardClock, SleepsSkipAheadAndAnExactClockCountsNothingElse) {
    TempBoard b;
    const auto spin = std::string("i=0; while [ $i -lt 20000 ]; do i=$((i+1)); done; sleep 0.5");
    ASSERT_EQ(qztest::run_on_board(b.dir(), {"/bin/sh", "-c", spin}).status, 0);
    EXPECT_EQ(b.board().now_ns(), 500000000u);
    ASSERT_EQ(qztest::qzsim({"set", b.dir(), "clock", "running"}).status, 0);
    ASSERT_EQ(qztest::run_on_board(b.dir(), {"/bin/sh", "-c", spin}).status, 0);
    EXPECT_GT(b.board().now_ns(), 1000000000u) << "the spinning counted too";
    EXPECT_LT(b.board().now_ns(), 60000000000u);
    EXPECT_NE(qztest::qzsim({"show", b.dir()}).out.find("mode: running"), std::string::npos);
    EXPECT_EQ(qztest::qzsim({"set", b.dir(), "clock", "slow"}).status, 2);
}

}  // namespace
