// The generate program, run as a user runs it, on an emulated board.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "../../sim/models/i2c_bus.h"
#include "../../sim/models/max7311.h"
#include "../api/generator_fixture.h"
#include "qz_version.h"

namespace {

using namespace gentest;

// The exact text expected on standard error, alone or after an error message. The revision is
// joined with a dash only when there is one, so a build without it expects no trailing dash.
std::string usage() {
    const std::string prog = QZ_GENERATE_BIN;
    const std::string revision = QZ_REVISION_TEXT;
    return prog + " version " QZ_VERSION_TEXT + (revision.empty() ? "" : "-" + revision) + "\n\n"
           "Usage: " + prog + "   channel amplitude frequency <type> <gain> <end frequency>\n\n"
           "\tchannel     Channel to generate signal on [1, 2].\n"
           "\tamplitude   Peak-to-peak signal amplitude in Vpp [0.0 - 2.0].\n"
           "\tfrequency   Signal frequency in Hz [0.0 - 1.250e+08].\n"
           "\ttype        Signal type [sine, sqr, tri, saw_up, saw_down, dc].\n"
           "\tgain        Gain output value [x1, x5] (default value x1).\n"
           "\tend frequency   Sweep-to frequency in Hz [0.0 - 1.250e+08].\n\n";
}

// A channel's half of the configuration register as the FPGA comes out of
// reset: internal trigger, output held off.
constexpr uint32_t kResetHalf = 0x81u;

// Runs the program as a separate process on the fixture's board, then checks what it left in the
// registers, the signal tables and the gain relays. Channels are counted from 0 in the helpers and
// from 1 on the command line.
class Generate : public qztest::BoardTest {
protected:
    void SetUp() override {
        BoardTest::SetUp();
        if (HasFatalFailure()) return;
        store_record(*b, known_record());
        // The journal is emptied after the calibration record is stored, so that what it holds
        // later comes from the test itself.
        b->clear_journal();
    }

    // The arguments are taken by value because the program's path is put in front of them.
    qztest::RunResult generate(std::vector<std::string> args) const {
        args.insert(args.begin(), QZ_GENERATE_BIN);
        return qztest::run_on_board(b->dir(), args);
    }

    // Reads the relay state from the emulated expander rather than from the library, whose own
    // idea of the gain may differ.
    bool gain_x5(int ch) const {
        Max7311FrontEnd fe{};
        EXPECT_TRUE(max7311_front_end(b->board(), &fe));
        return fe.x5[ch];
    }

    // Configuration and both register blocks.
    std::vector<uint32_t> registers() const {
        std::vector<uint32_t> v;
        // Offsets 0 to 0x40 in steps of 4 make 17 words: the configuration and two blocks of
        // eight.
        for (uint32_t off = 0; off < 0x44; off += 4) v.push_back(b->peek("gen", off));
        return v;
    }
};

TEST_F(Generate, TooFewArgumentsPrintTheUsageAlone) {
    // Three arguments are the least the program takes; none and two both give the usage with no
    // message before it.
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"1", "0.5"}}) {
        auto r = generate(args);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.err, usage());
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(Generate, ArgumentErrorsReportTheFirstFailingTest) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // Rows with two faults fix the order of the tests: amplitude 3 is reported before type "bad",
    // type "sin" before frequency "x", and gain "x3" before frequency 1e9. Frequency is therefore
    // judged last, though it comes before type and gain on the command line.
    const Case cases[] = {
        {{"0", "1", "1000"}, "Invalid channel: 0\n"},
        {{"3", "1", "1000"}, "Invalid channel: 3\n"},
        {{"one", "1", "1000"}, "Invalid channel: one\n"},
        {{"99999999999999999999", "1", "1000"}, "Invalid channel: 99999999999999999999\n"},
        {{"1", "2.01", "1000"}, "Invalid amplitude: 2.01\n"},
        {{"1", "-0.1", "1000"}, "Invalid amplitude: -0.1\n"},
        {{"1", "nan", "1000"}, "Invalid amplitude: nan\n"},
        // Amplitude and frequency must be numbers throughout.
        {{"1", "abc", "1000"}, "Invalid amplitude: abc\n"},
        {{"1", "", "1000"}, "Invalid amplitude: \n"},
        {{"1", "0.5V", "1000"}, "Invalid amplitude: 0.5V\n"},
        {{"1", "0.5 ", "1000"}, "Invalid amplitude: 0.5 \n"},
        {{"1", "0.5", "1k"}, "Invalid frequency: 1k\n"},
        {{"1", "0.5", "x", "sine", "x1"}, "Invalid frequency: x\n"},
        {{"1", "0.5", "x", "sin"}, "Invalid signal type: sin\n"},
        {{"1", "0.5", "125000001"}, "Invalid frequency: 125000001\n"},
        {{"1", "0.5", "-1"}, "Invalid frequency: -1\n"},
        {{"1", "0.5", "nan"}, "Invalid frequency: nan\n"},
        {{"1", "0.5", "NAN", "sine", "x1"}, "Invalid frequency: NAN\n"},
        {{"1", "0.5", "1000", "square"}, "Invalid signal type: square\n"},
        {{"1", "0.5", "1e9", "Sine"}, "Invalid signal type: Sine\n"},
        {{"1", "3", "1000", "bad"}, "Invalid amplitude: 3\n"},
        {{"2", "0.5", "1000", "sine", "X5"}, "Invalid gain type: X5\n"},
        {{"2", "0.5", "1e9", "tri", "x3"}, "Invalid gain type: x3\n"},
    };
    // Taken before the first run and compared after the last, so a write by any of the cases
    // shows.
    const std::vector<uint32_t> before = registers();
    for (const Case& c : cases) {
        auto r = generate(c.args);
        EXPECT_EQ(r.status, 255) << c.message;
        EXPECT_EQ(r.err, c.message + usage());
        EXPECT_EQ(r.out, "");
    }
    // Nothing was opened, let alone written.
    EXPECT_EQ(b->journal(), std::vector<std::string>{});
    EXPECT_EQ(registers(), before);
}

TEST_F(Generate, SineOnOutputOneWithGainX5) {
    auto r = generate({"1", "0.5", "1000", "sine", "x5"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "");

    const uint32_t config = b->peek("gen", kConfig);
    // Bit 7 of a channel's half holds its output off, as in kResetHalf, so a cleared bit means
    // enabled. Output 2 has the upper 16 bits.
    EXPECT_EQ(config & (1u << 7), 0u) << "output 1 enabled";
    EXPECT_EQ(config >> 16, kResetHalf) << "output 2 untouched";
    // The step is frequency / 250 MHz * 2^30: 1000 Hz gives 4294.97, rounded to 4295. Read back,
    // that is 1000.01 Hz, the frequency expected from qz-sim show below.
    EXPECT_EQ(reg(b, 0, kStep), 4295u);
    EXPECT_EQ(reg(b, 0, kWrap), 0x3FFFFFFFu);
    // The table has 16384 entries for one period, so the sine is 0 at entry 0, at its peak at 4096
    // and at its trough at 12288. Codes are 14-bit two's complement: 8192 stands for -8192.
    EXPECT_EQ(entry(b, 0, 0), 0u);
    EXPECT_EQ(entry(b, 0, 4096), 8191u);
    EXPECT_EQ(entry(b, 0, 12288), 8192u);
    // x5 calibration of output 1: 0.5 V of 5.0 V full scale, offset 31.
    EXPECT_EQ(reg(b, 0, kAmpOffset), (31u << 16) | 819u);
    EXPECT_TRUE(gain_x5(0));
    EXPECT_FALSE(gain_x5(1));
    // Output 2 must keep its zero registers and an empty table, since the run names output 1 only.
    for (uint32_t word : {kAmpOffset, kWrap, kStep, kBurstCount, kBurstReps, kBurstDelay}) {
        EXPECT_EQ(reg(b, 1, word), 0u) << word;
    }
    EXPECT_EQ(entry(b, 1, 4096), 0u);

    auto show = qztest::qzsim({"show", b->dir(), "--json"});
    ASSERT_EQ(show.status, 0) << show.err;
    // Cuts out the part between the two output keys, so a field that matches only in output 2
    // cannot satisfy the checks.
    const size_t from = show.out.find("\"output_1\":{");
    const size_t to = show.out.find("\"output_2\":{");
    ASSERT_NE(from, std::string::npos) << show.out;
    ASSERT_NE(to, std::string::npos) << show.out;
    const std::string out1 = show.out.substr(from, to - from);
    for (const char* field : {"\"enabled\":true", "\"gain\":\"x5\"", "\"frequency\":1000.01", "\"amplitude\":0.5",
                              "\"offset\":0", "\"mode\":\"continuous\"", "\"shape\":\"sine\"", "\"phase\":0",
                              "\"length\":16384", "\"min_code\":-8192", "\"max_code\":8191"}) {
        EXPECT_NE(out1.find(field), std::string::npos) << field << " in " << out1;
    }
}

TEST_F(Generate, DefaultsAndTheUnusedEndFrequency) {
    // "2x" reads as channel 2; a sixth argument is read and has no effect.
    auto r = generate({"2x", "1.0", "500", "sqr", "x1", "not-a-number"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The offset is -7, written in 14 bits as 16384 - 7 = 16377 in the upper half. An amplitude of
    // 1.0 V is full scale at x1, hence code 8191.
    EXPECT_EQ(reg(b, 1, kAmpOffset), ((16384u - 7) << 16) | 8191u);
    // A square wave changes sign at entry 8192: entry 100 lies in the high half, entry 9000 in the
    // low one.
    EXPECT_EQ(entry(b, 1, 100), 8191u);
    EXPECT_EQ(entry(b, 1, 9000), 8192u);
    EXPECT_EQ(b->peek("gen", kConfig) & 0xFFFFu, kResetHalf) << "output 1 untouched";

    // Type and gain default to sine and x1, whatever the relay was.
    ASSERT_EQ(qz_InitReset(false), QZ_OK);
    ASSERT_EQ(qz_GenSetGainOut(QZ_CH_2, 1), QZ_OK);
    qz_Release();
    r = generate({"2", "0.25", "2000"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(gain_x5(1));
    // A quarter of the x1 full scale is code 2048; at x5 the same 0.25 V would need a much smaller
    // code. The step for 2000 Hz is 8589.93, rounded to 8590.
    EXPECT_EQ(reg(b, 1, kAmpOffset) & 0x3FFF, 2048u);
    EXPECT_EQ(entry(b, 1, 4096), 8191u);
    EXPECT_EQ(reg(b, 1, kStep), 8590u);
}

TEST_F(Generate, RangeEndsAreAccepted) {
    // Blanks before a number are allowed.
    auto r = generate({"1abc", " 2.0", "\t0", "dc"});
    ASSERT_EQ(r.status, 0) << r.err;
    // A frequency of 0 is accepted and gives a step of 0, so the table position never advances.
    EXPECT_EQ(reg(b, 0, kStep), 0u);
    EXPECT_EQ(reg(b, 0, kAmpOffset) & 0x3FFF, 8191u) << "2.0 V clamps to the 1.0 V full scale";
    r = generate({"1", "0", "1.25e8", "saw_down"});
    ASSERT_EQ(r.status, 0) << r.err;
    // 125 MHz / 250 MHz * 2^30 is 2^29, half the wrap range: the highest frequency takes two
    // samples per period.
    EXPECT_EQ(reg(b, 0, kStep), 536870912u);
    EXPECT_EQ(reg(b, 0, kAmpOffset) & 0x3FFF, 0u);
    // Amplitude 0 scales the output, not the table: the falling ramp still holds 4096 at its
    // middle entry.
    EXPECT_EQ(entry(b, 0, 8192), 4096u);
}

TEST_F(Generate, FailedInitialisationTouchesNoWindow) {
    // With one window file gone the program's initialisation fails. The two values poked next are
    // marks: a reset or any other write made before the failure was noticed would change them.
    ASSERT_EQ(std::remove(b->board().window_file(2).c_str()), 0);
    b->poke("hk", 0x40, 0x101u);
    b->poke("osc", 0x14, 8u);
    auto r = generate({"1", "0.5", "1000", "sine", "x5"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Qz api init failed!\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(b->peek("hk", 0x40), 0x101u);
    EXPECT_EQ(b->peek("osc", 0x14), 8u);
    // The run asks for x5, so a relay still at x1 shows that the program stopped before using the
    // gain.
    EXPECT_FALSE(gain_x5(0)) << "the front end was not switched";
}

TEST_F(Generate, AGainThatCannotBeSwitchedEnablesNoOutput) {
    // The relay is at x5 already; the library of a new run starts at x1, so
    // an amplitude coded now would play five times too large.
    ASSERT_EQ(qz_InitReset(false), QZ_OK);
    ASSERT_EQ(qz_GenSetGainOut(QZ_CH_1, 1), QZ_OK);
    qz_Release();
    // Asking for x5 must fail too, although the relay is already there: the program goes by
    // whether the switch succeeded, not by where the relay happens to be.
    for (const char* gain : {"x5", "x1"}) {
        SCOPED_TRACE(gain);
        // The expander is absent from the bus for the run alone; the fault is lifted straight
        // after it, before the checks and the next gain.
        qzsim::set_i2c_fault(b->board(), 0, 0x20, qzsim::I2cFault::Absent);
        auto r = generate({"1", "0.5", "1000", "sine", gain});
        qzsim::set_i2c_fault(b->board(), 0, 0x20, qzsim::I2cFault::None);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, std::string("Output gain could not be switched to ") + gain + "; output 1 left disabled.\n");
        EXPECT_NE(r.out.find("[qz_i2c]"), std::string::npos) << r.out;
        // Bit 7 still set means the output is held off, and the relay must have stayed at x5.
        EXPECT_NE(b->peek("gen", kConfig) & (1u << 7), 0u) << "output 1 disabled";
        EXPECT_TRUE(gain_x5(0));
    }
}

TEST(GenerateWithoutDevice, InitialisationFailureIsReported) {
    // A board whose FPGA holds no design has no UIO device to open.
    qztest::TempBoard board;
    // The design is unloaded through qz-sim before the run; the journal must then show no window
    // mapped at all.
    ASSERT_EQ(qztest::qzsim({"set", board.dir(), "fpga", "unloaded"}).status, 0);
    auto r = qztest::run_on_board(board.dir(), {QZ_GENERATE_BIN, "1", "0.5", "1000"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Qz api init failed!\n");
    EXPECT_FALSE(qztest::journal_has(board.journal(), {"map "}));
}

}  // namespace
