// Programs linked against libqz.so on an emulated board: one with its own
// hk, read_from_i2c, setPIN, qz_setAttenuator_C, ... keeps its names while
// the library's calls stay with the library's own functions; one drives the
// I2C parts through the interface the public headers give.
#include <gtest/gtest.h>

#include "board_fixture.h"

TEST(SharedLibrary, ProgramAndLibraryEachKeepTheirOwnNames) {
    qztest::TempBoard board;
    qztest::RunResult r = qztest::run_on_board(board.dir(), {OWN_NAMES_PROBE});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "own names kept\n") << r.err;
}

TEST(SharedLibrary, ProgramDrivesTheI2CPartsThroughThePublicHeaders) {
    qztest::TempBoard board;
    qztest::RunResult r = qztest::run_on_board(board.dir(), {INTERFACE_PROBE});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "interface used\n") << r.err;
}
