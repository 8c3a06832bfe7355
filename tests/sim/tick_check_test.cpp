// The tick check: with QZ_SIM_CHECK_TICKS=1 (the suite runs with it) a tick
// that reads more than it watches stops the program at the first reach the
// board skips, naming what changed, instead of being skipped silently.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

#include "../../sim/models/generator_map.h"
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

// A store another process (or thread) makes while the ticks run: the
// generator has looked at its registers already, the ticks after it have
// not ended. Stored by the next tick after the board's own, once.
volatile uint32_t* g_generator = nullptr;
uint32_t g_late_step = 0;

bool late_store_tick(const qzsim::Board&, qzsim::TickScope) {
    if (g_late_step != 0) {
        g_generator[qzsim::gen_map::block_reg(0, qzsim::gen_map::kCounterStep) / 4] = g_late_step;
        g_late_step = 0;
    }
    return false;
}

const qzsim::Device& device_named(const char* name) {
    for (const qzsim::Device* d : qzsim::devices())
        if (std::strcmp(d->name, name) == 0) return *d;
    throw std::runtime_error(std::string("no device ") + name);
}

// The reach after such a store is not skipped: the generator takes in the
// new counter step there, not at some later full tick (and the tick check
// finds nothing to stop for).
TEST_F(TickCheck, AStoreMadeWhileTheTicksRunIsSeenAtTheNextReach) {
    const qzsim::Board board = b->board();
    size_t length = 0;
    void* window = qzsim::map_window(board, qzsim::gen_map::kWindow, &length);
    ASSERT_NE(window, nullptr);
    g_generator = static_cast<volatile uint32_t*>(window);
    qzsim::register_tick(late_store_tick);
    const std::string attribute = "/sys/bus/i2c/devices/0-0050/name";
    reach(attribute);
    const qzsim::Device& generator = device_named("generator");
    const uint64_t before = board.changes(generator);

    g_late_step = 12345;
    // A sleep runs the full ticks (the store lands among them), then a reach.
    const timespec none{0, 0};
    nanosleep(&none, nullptr);
    reach(attribute);
    EXPECT_EQ(g_late_step, 0u) << "the store was made";
    EXPECT_GT(board.changes(generator), before) << "the generator never took in the new step";
    qzsim::unmap_window(window, length);
}

}  // namespace
