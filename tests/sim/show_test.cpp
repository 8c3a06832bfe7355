// qz-sim show: a fresh board as it reads, and the sections asked for.
#include <gtest/gtest.h>

#include <string>

#include "board_fixture.h"

namespace {

// The newline put in front lets the first line of the text match as well, and the one behind stops
// a prefix from passing: "  decimation: 1" is not found in "  decimation: 16".
bool has_line(const std::string& text, const std::string& line) {
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

TEST(Show, AFreshBoardReadsAsThePowerUpLeavesIt) {
    qztest::TempBoard board;
    auto r = qztest::qzsim({"show", board.dir(), "--section", "acquisition"});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* line : {"acquisition:", "  decimation: 1", "  sampling rate: 2.5e+08 Hz", "  trigger source: 0 (none)",
                             "  trigger delay: 0", "  trigger delay ns: 0 ns", "  write pointer: 16383"})
        EXPECT_TRUE(has_line(r.out, line)) << line << " not in\n" << r.out;
    // poke runs the emulator's ticks after the write, so the next show, a separate process, reads
    // a settled board.
    board.poke("osc", 0x04, 2);
    r = qztest::qzsim({"show", board.dir(), "--section", "acquisition"});
    EXPECT_TRUE(has_line(r.out, "  trigger source: 2 (input 1 rising)")) << r.out;
    r = qztest::qzsim({"show", board.dir(), "--json", "--section", "acquisition"});
    EXPECT_NE(r.out.find("\"trigger_source\":2,"), std::string::npos) << "JSON keeps the number: " << r.out;
}

TEST(Show, SectionsAskedForAloneInTheirOrder) {
    qztest::TempBoard board;
    auto r = qztest::qzsim({"show", board.dir(), "--section", "front end", "--section", "acquisition_engine"});
    ASSERT_EQ(r.status, 0) << r.err;
    // rfind with position 0 can match only at the start, so this asks for a prefix. The request
    // named "front end" first.
    EXPECT_EQ(r.out.rfind("acquisition engine:\n", 0), 0u) << "the board's order, not the request's: " << r.out;
    EXPECT_NE(r.out.find("\nfront end:\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("generator:"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("  output 1:"), std::string::npos) << "nested blocks of other sections stay out";
    r = qztest::qzsim({"show", board.dir(), "--json", "--section", "clock"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The whole output is compared, so a second section or a stray line would fail here.
    EXPECT_EQ(r.out, "{\"clock\":{\"mode\":\"exact\"}}\n");

    // An unknown name and a missing name both end with status 2, but only the first lists the
    // valid sections. Standard output stays empty, so a script reading it gets no partial board.
    r = qztest::qzsim({"show", board.dir(), "--section", "nothing"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("no section 'nothing'; the sections are: board, clock,"), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty());
    r = qztest::qzsim({"show", board.dir(), "--section"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("usage"), std::string::npos) << r.err;
}

}  // namespace
