// --help and --version of every program, run on an emulated board: they
// answer on standard output, exit 0 and leave the board untouched.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board_fixture.h"
#include "qz_version.h"

namespace {

const std::string kVersion = QZ_VERSION_REPORT "\n";

struct Program {
    const char* name;
    const char* path;
    const char* usage;  // how --help's text begins
};

const Program kPrograms[] = {
    {"generate", QZ_GENERATE_BIN, QZ_GENERATE_BIN " version "},
    {"qz-info", QZ_QZ_INFO_BIN, "Usage: qz-info\n"},
    {"qz-regset", QZ_QZ_REGSET_BIN, "Usage: qz-regset "},
    {"qz-sim", QZSIM_CLI, "usage: qz-sim VERB ARGS...\n"},
};

TEST(ProgramOptions, HelpAndVersionAnswerWithoutTouchingTheBoard) {
    for (const Program& p : kPrograms) {
        SCOPED_TRACE(p.name);
        qztest::TempBoard board;
        board.clear_journal();

        qztest::RunResult help = qztest::run_on_board(board.dir(), {p.path, "--help"});
        EXPECT_EQ(help.status, 0);
        EXPECT_EQ(help.out.rfind(p.usage, 0), 0u) << help.out;
        EXPECT_EQ(help.err, "");

        qztest::RunResult version = qztest::run_on_board(board.dir(), {p.path, "--version"});
        EXPECT_EQ(version.status, 0);
        EXPECT_EQ(version.out, std::string(p.name) + " " + kVersion);
        EXPECT_EQ(version.err, "");

        EXPECT_EQ(board.journal(), std::vector<std::string>{});
    }
}

TEST(ProgramOptions, QzInfoRefusesUnknownArguments) {
    qztest::TempBoard board;
    board.clear_journal();
    for (const char* arg : {"--bogus", "-v", "extra", ""}) {
        SCOPED_TRACE(arg);
        qztest::RunResult r = qztest::run_on_board(board.dir(), {QZ_QZ_INFO_BIN, arg});
        EXPECT_EQ(r.status, 3);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind(std::string("qz-info: unknown argument '") + arg + "'\nUsage: qz-info\n", 0), 0u)
            << r.err;
    }
    qztest::RunResult both = qztest::run_on_board(board.dir(), {QZ_QZ_INFO_BIN, "--help", "--version"});
    EXPECT_EQ(both.status, 3);
    EXPECT_EQ(board.journal(), std::vector<std::string>{});
}

}  // namespace
