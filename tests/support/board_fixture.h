// Test support: a fresh emulated board per test, and running programs on it.
#ifndef QZ_TEST_BOARD_FIXTURE_H
#define QZ_TEST_BOARD_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "board.h"

namespace qztest {

// A board directory made with the emulator's own init, its clock exact
// (board time moves only by sleeps), removed afterwards.
class TempBoard {
public:
    TempBoard();
    ~TempBoard();
    TempBoard(const TempBoard&) = delete;
    TempBoard& operator=(const TempBoard&) = delete;

    const std::string& dir() const { return dir_; }
    qzsim::Board board() const { return qzsim::Board(dir_); }

    uint32_t peek(const char* window, uint32_t offset) const;
    void poke(const char* window, uint32_t offset, uint32_t value) const;
    std::vector<std::string> journal() const;
    void clear_journal() const;
    // Reads/writes bytes of a file under the board directory (board path, e.g. "/sys/...").
    std::string read_file(const std::string& board_path) const;
    void write_file(const std::string& board_path, const std::string& bytes) const;

private:
    std::string dir_;
};

// Fixture: the test process is attached to a fresh board for each test.
class BoardTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    TempBoard* b = nullptr;

private:
    TempBoard* owned_ = nullptr;
};

struct RunResult {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};
// Runs argv as a child process with the given extra environment ("K=V").
RunResult run_program(const std::vector<std::string>& argv,
                      const std::vector<std::string>& env = {},
                      const std::string& stdin_text = "");
// "qz-sim run DIR -- argv..."
RunResult run_on_board(const std::string& dir, const std::vector<std::string>& argv);
// "qz-sim VERB ARGS..."
RunResult qzsim(const std::vector<std::string>& args);
// wait's result, while another thread drives a GPIO line of the board in
// dir to level ("qz-sim gpio") a tenth of a second of wall time in.
int while_a_line_is_driven(const std::string& dir, int line, int level, const std::function<int()>& wait);

// Runs body in a child with a mount namespace of its own, empty file
// systems over /opt, /tmp and /sys (so that nothing a program of the board
// does can reach this machine's) and the board directory at /opt/board.
// body's findings come back: "" when all is well.
std::string walled(const std::string& board, const std::function<std::string()>& body);
// Whether DIR/NAME beneath the wall is the wall's own (the board, or the top
// of the suite's sources or build bound back), not something a program made.
bool wall_keeps(const std::string& dir, const std::string& name);
// Why walled() could not wall the board in (no private mount namespace to
// be had: the test skips), from its findings; empty when it did.
std::string why_not_walled(const std::string& findings);

// True when any journal line contains every one of the needles.
bool journal_has(const std::vector<std::string>& lines, const std::vector<std::string>& needles);

}  // namespace qztest

#endif
