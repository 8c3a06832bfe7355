// qz-sim plot: the SVG it draws of the outputs and the acquisition buffers,
// and its refusals.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "board_fixture.h"

namespace {

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Mean y coordinate of each polyline, in drawing order.
std::vector<double> polyline_mean_y(const std::string& svg) {
    std::vector<double> means;
    for (size_t at = svg.find("<polyline"); at != std::string::npos; at = svg.find("<polyline", at + 1)) {
        size_t p = svg.find("points=\"", at) + 8, end = svg.find('"', p);
        std::istringstream pts(svg.substr(p, end - p));
        std::string xy;
        double sum = 0;
        int n = 0;
        while (pts >> xy) {
            sum += std::atof(xy.c_str() + xy.find(',') + 1);
            ++n;
        }
        means.push_back(n ? sum / n : 0.0);
    }
    return means;
}

class Plot : public ::testing::Test {
protected:
    std::string out() const { return board.dir() + "/plot.svg"; }
    qztest::RunResult plot(const std::vector<std::string>& extra) const {
        std::vector<std::string> args = {"plot", board.dir()};
        args.insert(args.end(), extra.begin(), extra.end());
        return qztest::qzsim(args);
    }
    void capture() const {
        // An immediate capture of two DC inputs: 64 x 4 ns a sample, 8192
        // samples after the trigger.
        qzsim::Board bd = board.board();
        bd.set_setting("in1.source", "dc 0.5");
        bd.set_setting("in2.source", "dc -0.3");
        board.poke("osc", 0x14, 64);
        board.poke("osc", 0x10, 8192);
        board.poke("osc", 0x04, 1);
        board.poke("osc", 0x00, 3);
        auto r = qztest::run_on_board(board.dir(), {"/bin/sleep", "0.01"});
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(board.peek("osc", 0x00) & 0x4u, 0x4u) << "the capture completed";
    }
    qztest::TempBoard board;
};

TEST_F(Plot, DrawsOutputsAndBuffersWithTheTrigger) {
    capture();
    auto r = plot({"--out", out(), "--width", "800", "--height", "400"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string svg = slurp(out());
    EXPECT_EQ(svg.rfind("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"800\" height=\"400\"", 0), 0u);
    EXPECT_EQ(svg.substr(svg.size() - 7), "</svg>\n");
    EXPECT_NE(svg.find(">trigger</text>"), std::string::npos);
    EXPECT_NE(svg.find("16384 samples, decimation 64"), std::string::npos);
    for (const char* name : {">out 1<", ">out 2<", ">in 1<", ">in 2<"}) EXPECT_NE(svg.find(name), std::string::npos) << name;

    // Outputs off: both flat at the same height; in 1 at +0.5 V drawn above
    // in 2 at -0.3 V (y grows downwards).
    std::vector<double> y = polyline_mean_y(svg);
    ASSERT_EQ(y.size(), 4u);
    EXPECT_NEAR(y[0], y[1], 0.5);
    EXPECT_LT(y[2] + 100, y[3]);
}

TEST_F(Plot, BeforeAnyCaptureThereIsNoTrigger) {
    auto r = plot({"--out", out()});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string svg = slurp(out());
    EXPECT_NE(svg.find("width=\"960\" height=\"600\""), std::string::npos);
    EXPECT_EQ(svg.find(">trigger</text>"), std::string::npos);
    EXPECT_NE(svg.find("0 samples"), std::string::npos);
}

TEST_F(Plot, BadArgumentsAreRefusedAndWriteNothing) {
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    const std::string file = out();
    const Case cases[] = {
        {{}, "usage: qz-sim plot"},
        {{"--width", "800"}, "usage: qz-sim plot"},
        {{"--out"}, "usage: qz-sim plot"},
        {{"--out", file, "--colour", "red"}, "usage: qz-sim plot"},
        {{"--out", file, "--width", "199"}, "--width: a number of pixels from 200 to 8000"},
        {{"--out", file, "--height", "8001"}, "--height: a number of pixels from 200 to 8000"},
        {{"--out", file, "--width", "wide"}, "--width"},
        {{"--out", board.dir() + "/plot.PNG"}, "only SVG"},
        {{"--out", board.dir() + "/missing/plot.svg"}, "cannot write"},
    };
    for (const Case& c : cases) {
        auto r = plot(c.args);
        EXPECT_EQ(r.status, 2) << c.message;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_NE(access(file.c_str(), F_OK), 0) << c.message;
    }
    auto r = qztest::qzsim({"plot", board.dir() + "/not-a-board", "--out", file});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("is not an emulated board"), std::string::npos) << r.err;
}

}  // namespace
