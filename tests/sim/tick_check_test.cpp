// The tick check: with QZ_SIM_CHECK_TICKS=1 (the suite runs with it) a tick
// that reads more than it watches stops the program at the first reach the
// board skips, naming what changed, instead of being skipped silently.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include "board_fixture.h"
#include "registry.h"

namespace {

// What the faulty model reads without watching it, and what it last saw.
int g_unwatched = 0;
int g_seen = 0;

// A model that answers to g_unwatched, which no window word or counter shows.
bool faulty_tick(const qzsim::Board& board, qzsim::TickScope) {
    if (g_unwatched != g_seen) {
        g_seen = g_unwatched;
        board.note_change(*qzsim::devices().front());
    }
    return false;
}

void reach(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    close(fd);
}

using TickCheck = qztest::BoardTest;

TEST_F(TickCheck, StopsAtAReachWhoseSkippedTicksWouldHaveChangedTheBoard) {
    setenv("QZ_SIM_CHECK_TICKS", "1", 1);
    ASSERT_TRUE(qzsim::tick_check_enabled());
    qzsim::register_tick(faulty_tick);
    const std::string attribute = "/sys/bus/i2c/devices/0-0050/name";
    // Ticks that find nothing new pass the check, reach after reach.
    for (int i = 0; i < 3; ++i) reach(attribute);
    g_unwatched = 1;
    EXPECT_DEATH(reach(attribute), "tick check: at a reach the board skipped, the ticks changed clock");
}

}  // namespace
