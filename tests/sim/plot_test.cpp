// qz-sim plot: the SVG it draws of the outputs and the acquisition buffers,
// and its refusals.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "board_fixture.h"

namespace {

// A file that cannot be opened reads as an empty string, so a picture that was not written shows
// up as text the tests fail to find.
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
        // The 8 is the length of points=", so p stands on the first coordinate and end on the
        // closing quote.
        size_t p = svg.find("points=\"", at) + 8, end = svg.find('"', p);
        std::istringstream pts(svg.substr(p, end - p));
        std::string xy;
        double sum = 0;
        int n = 0;
        while (pts >> xy) {
            // Each token is one "x,y" pair. For "12.5,80" the conversion starts after the comma
            // and gives 80.
            sum += std::atof(xy.c_str() + xy.find(',') + 1);
            ++n;
        }
        // A polyline without points still gets an entry, so an index into the result stays the
        // drawing order.
        means.push_back(n ? sum / n : 0.0);
    }
    return means;
}

// Each test runs on a fresh fixture and so on its own temporary board. The picture goes into that
// board's directory, where no other test's output can be mistaken for it.
class Plot : public ::testing::Test {
protected:
    std::string out() const { return board.dir() + "/plot.svg"; }
    qztest::RunResult plot(const std::vector<std::string>& extra) const {
        std::vector<std::string> args = {"plot", board.dir()};
        args.insert(args.end(), extra.begin(), extra.end());
        return qztest::qzsim(args);
    }
    // Returns void because the ASSERT macros need it. A failed one leaves only this function, and
    // the calling test goes on.
    void capture() const {
        // An immediate capture of two DC inputs: 64 x 4 ns a sample, 8192
        // samples after the trigger.
        qzsim::Board bd = board.board();
        // Different levels of opposite sign let a test tell the two input traces apart by their
        // height.
        bd.set_setting("in1.source", "dc 0.5");
        bd.set_setting("in2.source", "dc -0.3");
        board.poke("osc", 0x14, 64);
        board.poke("osc", 0x10, 8192);
        board.poke("osc", 0x04, 1);
        board.poke("osc", 0x00, 3);
        // The samples after the trigger take 8192 x 256 ns, about 2.1 ms, so a program that sleeps
        // 10 ms on the board outlasts them.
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
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // prefix check.
    EXPECT_EQ(svg.rfind("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"800\" height=\"400\"", 0), 0u);
    EXPECT_EQ(svg.substr(svg.size() - 7), "</svg>\n");
    EXPECT_NE(svg.find(">trigger</text>"), std::string::npos);
    EXPECT_NE(svg.find("16384 samples, decimation 64"), std::string::npos);
    for (const char* name : {">out 1<", ">out 2<", ">in 1<", ">in 2<"}) EXPECT_NE(svg.find(name), std::string::npos) << name;

    // Outputs off: both flat at the same height; in 1 at +0.5 V drawn above
    // in 2 at -0.3 V (y grows downwards).
    std::vector<double> y = polyline_mean_y(svg);
    // Fatal, because the lines below index all four traces: outputs 1 and 2 first, then inputs 1
    // and 2.
    ASSERT_EQ(y.size(), 4u);
    EXPECT_NEAR(y[0], y[1], 0.5);
    // The margin is 100 of the picture's 400 pixels, far more than rounding could produce.
    EXPECT_LT(y[2] + 100, y[3]);
}

TEST_F(Plot, BeforeAnyCaptureThereIsNoTrigger) {
    auto r = plot({"--out", out()});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string svg = slurp(out());
    // No size was given, so these are the defaults.
    EXPECT_NE(svg.find("width=\"960\" height=\"600\""), std::string::npos);
    EXPECT_EQ(svg.find(">trigger</text>"), std::string::npos);
    EXPECT_NE(svg.find("Acquisition buffers (V): empty"), std::string::npos);
    EXPECT_NE(svg.find(">no samples since the last arming or reset<"), std::string::npos);
}

// Local maxima of a polyline's level (y grows downwards), with a little
// hysteresis so that the pixel grid does not count.
int peaks(const std::string& svg, size_t polyline) {
    size_t at = svg.find("<polyline");
    // Counts from 0: index 0 stays on the first polyline, index 1 moves on once.
    for (size_t i = 0; i < polyline && at != std::string::npos; ++i) at = svg.find("<polyline", at + 1);
    const size_t p = svg.find("points=\"", at) + 8;
    std::istringstream pts(svg.substr(p, svg.find('"', p) - p));
    std::vector<double> y;
    for (std::string xy; pts >> xy;) y.push_back(std::atof(xy.c_str() + xy.find(',') + 1));
    int count = 0;
    bool rising = false;
    double extreme = y.empty() ? 0 : y[0];
    for (double v : y) {
        // The extreme follows the curve while it keeps its direction, and a move of more than 5
        // pixels back from it turns the direction round. Levels 100, 40, 100 give one peak: 40
        // starts a rise, the second 100 ends it. A rise still under way at the last point is not
        // counted, and a flat line gives 0.
        if (rising ? v < extreme : v > extreme) extreme = v;
        else if (std::abs(v - extreme) > 5) {
            count += rising;  // turned down after a rise: a peak
            rising = !rising;
            extreme = v;
        }
    }
    return count;
}

TEST_F(Plot, WithoutACaptureTheWindowShowsTwoPeriodsOfWhatTheOutputsPlay) {
    auto r = qztest::run_on_board(board.dir(), {QZ_GENERATE_BIN, "1", "0.5", "1000", "sine"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = qztest::run_on_board(board.dir(), {QZ_GENERATE_BIN, "2", "0.5", "4000", "sine"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = plot({"--out", out()});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string svg = slurp(out());
    EXPECT_EQ(peaks(svg, 0), 2) << "two periods of the slower output";
    // Two periods at 1000 Hz last 2 ms, in which 4000 Hz completes 8.
    EXPECT_EQ(peaks(svg, 1), 8);
    EXPECT_NE(svg.find(">time (ms"), std::string::npos);
}

struct TextBox {
    std::string text;
    // Top left and bottom right corners in pixels, so y0 is less than y1.
    double x0, y0, x1, y1;
};

// Where each text of the picture lies, reckoned generously: a sans-serif
// character is about 0.6 of the font size wide (bold a little more), a line
// from 0.8 of it above the baseline to 0.25 below.
std::vector<TextBox> text_boxes(const std::string& svg) {
    const size_t fs = svg.find("font-size=\"");
    // The first font size found serves for every text. The 11 skips font-size=" itself.
    const double size = std::atof(svg.c_str() + fs + 11);
    std::vector<TextBox> boxes;
    for (size_t at = svg.find("<text "); at != std::string::npos; at = svg.find("<text ", at + 1)) {
        const size_t close = svg.find('>', at), end = svg.find("</text>", close);
        const std::string tag = svg.substr(at, close - at), text = svg.substr(close + 1, end - close - 1);
        // Gives the rest of the tag after the attribute's opening quote. The number conversion
        // stops by itself at the closing quote.
        auto attr = [&](const char* name) { return tag.substr(tag.find(name) + std::strlen(name)); };
        const double x = std::atof(attr("x=\"").c_str()), y = std::atof(attr("y=\"").c_str());
        size_t chars = 0;
        // Counts characters, not bytes: UTF-8 continuation bytes (10xxxxxx) are skipped, so a
        // two-byte letter adds one.
        for (unsigned char c : text) chars += (c & 0xC0) != 0x80;
        // Ten characters at size 12 come to 72 pixels, or 79.2 in bold.
        const double w = static_cast<double>(chars) * size * (tag.find("bold") != std::string::npos ? 0.66 : 0.6);
        const std::string anchor = attr("text-anchor=\"").substr(0, 3);
        // The anchor says which point of the text x marks: its middle, its end or otherwise its
        // start.
        const double left = anchor == "mid" ? x - w / 2 : anchor == "end" ? x - w : x;
        boxes.push_back({text, left, y - 0.8 * size, left + w, y + 0.25 * size});
    }
    return boxes;
}

TEST_F(Plot, LabelsStayInsideThePictureAndApartAtEverySize) {
    auto r = qztest::run_on_board(board.dir(), {QZ_GENERATE_BIN, "1", "0.5", "1000", "sine"});
    ASSERT_EQ(r.status, 0) << r.err;
    capture();
    // From the smallest size accepted to a large one, with a narrow, tall picture as well.
    const std::pair<int, int> sizes[] = {{200, 200}, {320, 240}, {640, 400}, {960, 600}, {1600, 1000}, {300, 800}};
    for (const auto& [w, h] : sizes) {
        r = plot({"--out", out(), "--width", std::to_string(w), "--height", std::to_string(h)});
        ASSERT_EQ(r.status, 0) << r.err;
        const auto boxes = text_boxes(slurp(out()));
        // Without enough boxes the checks below would pass by having nothing to compare.
        ASSERT_GT(boxes.size(), 10u);
        for (const TextBox& b : boxes) {
            EXPECT_TRUE(b.x0 >= 0 && b.x1 <= w && b.y0 >= 0 && b.y1 <= h)
                << w << "x" << h << ": '" << b.text << "' at " << b.x0 << "," << b.y0 << "-" << b.x1 << "," << b.y1;
        }
        for (size_t i = 0; i < boxes.size(); ++i)
            for (size_t j = i + 1; j < boxes.size(); ++j) {
                const TextBox &a = boxes[i], &b = boxes[j];
                // Two boxes overlap only if their ranges cross on both axes. The comparisons are
                // strict, so touching edges pass.
                EXPECT_FALSE(a.x0 < b.x1 && b.x0 < a.x1 && a.y0 < b.y1 && b.y0 < a.y1)
                    << w << "x" << h << ": '" << a.text << "' and '" << b.text << "' overlap";
            }
    }
}

TEST_F(Plot, BadArgumentsAreRefusedAndWriteNothing) {
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    const std::string file = out();
    // The widths and heights in error lie one pixel outside the accepted range, 199 and 8001.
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
        // The cases share one board, so a picture written by one would also fail those after it.
        EXPECT_NE(access(file.c_str(), F_OK), 0) << c.message;
    }
    // The output path is valid here, so the refusal can come only from the board directory.
    auto r = qztest::qzsim({"plot", board.dir() + "/not-a-board", "--out", file});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("is not an emulated board"), std::string::npos) << r.err;
}

}  // namespace
