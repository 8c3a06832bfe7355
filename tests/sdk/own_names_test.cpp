// A program with its own hk, read_from_i2c, calib_Init, ... linked against
// libqz.so runs on an emulated board with its names untouched.
#include <gtest/gtest.h>

#include "board_fixture.h"

TEST(SharedLibrary, ProgramKeepsItsOwnNamesThatAreAlsoInternalToTheLibrary) {
    qztest::TempBoard board;
    qztest::RunResult r = qztest::run_on_board(board.dir(), {OWN_NAMES_PROBE});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "own names kept\n") << r.err;
}
