// The front-end expander functions on the emulated board: the bus transfers
// they make, the pulse in board time, the relays they move, and failures.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "../../sim/models/i2c_bus.h"
#include "../../sim/models/max7311.h"
#include "board_fixture.h"
#include "i2c.h"
#include "qz-i2c-max7311.h"
#include "qz.h"

namespace {

// Calls the relay functions of the front end and checks the result from three sides: the expander
// transfers in the board's journal, the emulated time between them, and the relay positions the
// board model reports. The fixture shortens journal lines to texts such as "write 0x03=0x04", so
// that a test can compare a whole sequence in order. Transfers take no board time here, so the
// difference between two stamps is the length of a pulse. The register helpers use the same bus
// and leave their own lines, so a test clears the journal between its preparations and the call it
// measures.
constexpr uint64_t kMs = 1000000;

// One expander transfer, cut down to what the tests compare; a transfer that did not succeed has "
// failed" at the end of its text.
struct Transfer {
    uint64_t t;        // board time, ns
    std::string text;  // "read 0x03" / "write 0x03=0x04" (byte data only)
};

class Max7311Test : public qztest::BoardTest {
protected:
    void SetUp() override {
        BoardTest::SetUp();
        // The pulse time is a global that outlives a test, and SleepTimeSetsEveryPulse leaves it
        // at 0. Setting 50 ms before and after each test keeps the 50 * kMs checks independent of
        // the order in which tests run.
        setSleepTime(50);
    }
    void TearDown() override {
        setSleepTime(50);
        BoardTest::TearDown();
    }
    // The expander's byte-data transfers, probes included, in order.
    std::vector<Transfer> transfers() const {
        std::vector<Transfer> out;
        for (const auto& line : b->journal()) {
            char* end;
            // A line starts with seconds and nanoseconds parted by one character. The first call
            // stops at that character and end + 1 steps over it; the sum below is right only if
            // the fraction is written with all nine digits.
            uint64_t sec = std::strtoull(line.c_str(), &end, 10);
            uint64_t ns = std::strtoull(end + 1, &end, 10);
            size_t at = line.find(" i2c bus=0 addr=0x20 ");
            if (at == std::string::npos) continue;
            // 21 is the length of the tag searched for above. The offsets below are fixed as well:
            // "read byte_data cmd=" has 19 characters and "write byte_data cmd=" has 20, and the
            // data value starts at 30, after a four-character register and " data=". A change in
            // the journal's format has to be followed here.
            std::string rest = line.substr(at + 21);
            std::string text;
            if (rest.rfind("read byte_data cmd=", 0) == 0)
                text = "read " + rest.substr(19, 4);
            else if (rest.rfind("write byte_data cmd=", 0) == 0)
                text = "write " + rest.substr(20, 4) + "=" + rest.substr(30, 4);
            else
                text = rest;
            // Success is logged as "-> 0" and a failure with an error name in place of the 0.
            if (rest.find("-> 0") == std::string::npos) text += " failed";
            out.push_back({sec * 1000000000ull + ns, text});
        }
        return out;
    }
    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        for (const auto& t : transfers()) out.push_back(t.text);
        return out;
    }
    // Reads over the emulated bus, so the call itself appears in the journal. A failed read is
    // recorded as a test failure and gives 0.
    uint8_t reg(uint8_t r) const {
        uint8_t v = 0;
        EXPECT_EQ(read_from_i2c("/dev/i2c-0", 0x20, r, &v, 0), 0);
        return v;
    }
    void poke_reg(uint8_t r, uint8_t v) const { ASSERT_EQ(write_to_i2c("/dev/i2c-0", 0x20, r, v, 0), 0); }
    Max7311FrontEnd front_end() const {
        Max7311FrontEnd fe{};
        EXPECT_TRUE(max7311_front_end(b->board(), &fe));
        return fe;
    }
    void fault(qzsim::I2cFault f) const { qzsim::set_i2c_fault(b->board(), 0, 0x20, f); }
    // The board's start-up has already made the lines outputs driven low
    // (initialising again would pulse every second line, as on the board).
    void init_outputs() {
        uint8_t config = 0xFF;
        ASSERT_EQ(read_from_i2c("/dev/i2c-0", 0x20, 0x06, &config, 0), 0);
        ASSERT_EQ(config, 0x00);
        b->clear_journal();
    }
};

// Each write is preceded by a probe read of the same register, which makes six pairs, and four
// plain reads verify the result. 0xaa sets bits 7, 5, 3 and 1, the upper line of each pair; both
// ports are set before the pause and cleared after it, so one pause serves all the relays.
TEST_F(Max7311Test, InitControllerSequence) {
    EXPECT_EQ(qz_initController_C(), 1);
    auto t = transfers();
    std::vector<std::string> expected = {
        "read 0x02", "write 0x02=0xaa", "read 0x03", "write 0x03=0xaa",
        "read 0x02", "write 0x02=0x00", "read 0x03", "write 0x03=0x00",
        "read 0x06", "write 0x06=0x00", "read 0x07", "write 0x07=0x00",
        "read 0x02", "read 0x03", "read 0x06", "read 0x07",
    };
    EXPECT_EQ(texts(), expected);
    ASSERT_EQ(t.size(), expected.size());
    EXPECT_EQ(t[4].t - t[3].t, 50 * kMs);  // the one pause
    EXPECT_EQ(t.back().t, t[4].t);
    EXPECT_EQ(reg(0x06), 0x00);
    EXPECT_EQ(reg(0x07), 0x00);
}

TEST_F(Max7311Test, InitControllerWithoutTheChipTriesEverything) {
    fault(qzsim::I2cFault::Absent);
    testing::internal::CaptureStdout();
    EXPECT_EQ(qz_initController_C(), 0);
    std::string out = testing::internal::GetCapturedStdout();
    size_t failures = 0;
    // Stepping one character past the start of a match lets the next search find the following
    // message instead of the same one again.
    for (size_t at = 0; (at = out.find("[qz_i2c] I2C Read operation failed.\n", at)) != std::string::npos; ++at)
        ++failures;
    EXPECT_EQ(failures, 10u);  // six probes and four reads
    EXPECT_EQ(transfers().size(), 10u);
}

TEST_F(Max7311Test, InitControllerReportsLinesThatDidNotReadBackLow) {
    // A chip that takes no writes keeps its power-up configuration (all inputs).
    fault(qzsim::I2cFault::Write);
    testing::internal::CaptureStdout();
    EXPECT_EQ(qz_initController_C(), 0);
    testing::internal::GetCapturedStdout();
    // Six probes that succeed, six writes that fail and four reads: a failed write does not cut
    // the sequence short. With the chip absent the count is 10, because a failed probe suppresses
    // its write.
    EXPECT_EQ(transfers().size(), 16u);
}

// The pulse is two read-modify-write rounds of three transfers: read the port, probe, write. With
// 0xF0 already latched, raising bit 2 gives 0xf4 and releasing it gives 0xf0 again; writing the
// bare mask would drop the four upper lines.
TEST_F(Max7311Test, GainPulseKeepsTheOtherLinesOfThePort) {
    init_outputs();
    poke_reg(0x03, 0xF0);  // P12-P15, no relay on them
    b->clear_journal();
    EXPECT_EQ(qz_setGainOut_C(1, 1), 0);
    auto t = transfers();
    // Each write probes the register first.
    EXPECT_EQ(texts(), (std::vector<std::string>{"read 0x03", "read 0x03", "write 0x03=0xf4", "read 0x03", "read 0x03",
                                                 "write 0x03=0xf0"}));
    ASSERT_EQ(t.size(), 6u);
    // The pause lies between the write that raises the line and the first read of the release
    // round.
    EXPECT_EQ(t[3].t - t[2].t, 50 * kMs);
    EXPECT_EQ(t[5].t, t[3].t);
    EXPECT_TRUE(front_end().x5[0]);
    EXPECT_FALSE(front_end().x5[1]);
}

// State 1 means DC, LV or x5 and pulses the lower line of the pair; state 0 pulses the upper one.
// For coupling on channel 1 the pair is 0x0C, so DC writes 0x04 and AC writes 0x08.
TEST_F(Max7311Test, EachSwitchPulsesItsLine) {
    init_outputs();
    using Fn = int (*)(int, int);
    struct Case {
        const char* what;
        Fn fn;
        int channel, state;
        const char* pulse;  // the pulse write
    };
    // Each row moves its relay away from where the previous rows left it.
    const Case cases[] = {
        {"coupling 1 AC", qz_setAC_DC_C, 1, 0, "write 0x02=0x08"},
        {"coupling 1 DC", qz_setAC_DC_C, 1, 1, "write 0x02=0x04"},
        {"coupling 2 AC", qz_setAC_DC_C, 2, 0, "write 0x02=0x02"},
        {"coupling 2 DC", qz_setAC_DC_C, 2, 1, "write 0x02=0x01"},
        {"attenuator 1 HV", qz_setAttenuator_C, 1, 0, "write 0x02=0x80"},
        {"attenuator 1 LV", qz_setAttenuator_C, 1, 1, "write 0x02=0x40"},
        {"attenuator 2 HV", qz_setAttenuator_C, 2, 0, "write 0x02=0x20"},
        {"attenuator 2 LV", qz_setAttenuator_C, 2, 1, "write 0x02=0x10"},
        {"gain 1 x5", qz_setGainOut_C, 1, 1, "write 0x03=0x04"},
        {"gain 1 x1", qz_setGainOut_C, 1, 0, "write 0x03=0x08"},
        {"gain 2 x5", qz_setGainOut_C, 2, 1, "write 0x03=0x01"},
        {"gain 2 x1", qz_setGainOut_C, 2, 0, "write 0x03=0x02"},
    };
    // The function under test selects which pair of relay flags to look at, so one loop can check
    // all three kinds of switch.
    auto relays = [](Max7311FrontEnd& fe, Fn fn) { return fn == qz_setAC_DC_C ? fe.dc : fn == qz_setAttenuator_C ? fe.lv : fe.x5; };
    for (const auto& c : cases) {
        Max7311FrontEnd before = front_end();
        b->clear_journal();
        ASSERT_EQ(c.fn(c.channel, c.state), 0) << c.what;
        auto t = texts();
        ASSERT_EQ(t.size(), 6u) << c.what;
        EXPECT_EQ(t[2], c.pulse) << c.what;
        EXPECT_EQ(t[5].substr(t[5].size() - 4), "0x00") << c.what;  // released
        Max7311FrontEnd fe = front_end();
        EXPECT_EQ(relays(fe, c.fn)[c.channel - 1], c.state == 1) << c.what;
        // 2 - channel is the index of the other channel: 1 for channel 1 and 0 for channel 2.
        // Comparing with the earlier snapshot shows that it did not move.
        EXPECT_EQ(relays(fe, c.fn)[2 - c.channel], relays(before, c.fn)[2 - c.channel]) << c.what << ": other channel";
    }
}

TEST_F(Max7311Test, BadChannelsTouchNothing) {
    init_outputs();
    for (int channel : {0, 3, -1}) {
        EXPECT_EQ(qz_setAC_DC_C(channel, 0), -1);
        EXPECT_EQ(qz_setAttenuator_C(channel, 0), -1);
        EXPECT_EQ(qz_setGainOut_C(channel, 1), -1);
    }
    EXPECT_TRUE(b->journal().empty());
}

// A state other than 0 or 1 is not an error. Both rounds still run with the pause between them,
// but the first one writes 0x00 as well, so no line goes high and the relay stays at LV.
TEST_F(Max7311Test, AnotherStateOnlyReleasesThePair) {
    init_outputs();
    qzsim::Board board = b->board();
    uint64_t before = board.now_ns();
    EXPECT_EQ(qz_setAttenuator_C(2, 2), 0);
    EXPECT_EQ(texts(), (std::vector<std::string>{"read 0x02", "read 0x02", "write 0x02=0x00", "read 0x02", "read 0x02",
                                                 "write 0x02=0x00"}));
    EXPECT_EQ(board.now_ns() - before, 50 * kMs);
    EXPECT_TRUE(front_end().lv[1]);
}

TEST_F(Max7311Test, SleepTimeSetsEveryPulse) {
    init_outputs();
    EXPECT_EQ(qz_setSleepTime_C(10), 0);
    // The setting is given in milliseconds and kept in microseconds.
    EXPECT_EQ(g_sleep_time, 10000);
    ASSERT_EQ(qz_setAC_DC_C(1, 0), 0);
    auto t = transfers();
    ASSERT_EQ(t.size(), 6u);
    EXPECT_EQ(t[3].t - t[2].t, 10 * kMs);
    EXPECT_FALSE(front_end().dc[0]);  // 10 ms is enough for the relay

    qzsim::Board board = b->board();
    uint64_t before = board.now_ns();
    EXPECT_EQ(qz_initController_C(), 1);
    EXPECT_EQ(board.now_ns() - before, 10 * kMs);

    // Out of range: refused, the pulse time stays.
    for (int ms : {-1, 2147484, -2147483647}) {
        EXPECT_EQ(qz_setSleepTime_C(ms), -1) << ms;
        EXPECT_EQ(g_sleep_time, 10000) << ms;
    }
    EXPECT_EQ(setSleepTime(2147483), 0);
    EXPECT_EQ(g_sleep_time, 2147483000);
    EXPECT_EQ(setSleepTime(0), 0);
    EXPECT_EQ(g_sleep_time, 0);
}

// The return value speaks for the bus transfers, not for the relay: 5 ms moves nothing and still
// gives 0, whereas 10 ms was enough in the test above.
TEST_F(Max7311Test, APulseTooShortForTheRelayStillSucceeds) {
    init_outputs();
    ASSERT_EQ(setSleepTime(5), 0);
    EXPECT_EQ(qz_setGainOut_C(2, 1), 0);
    EXPECT_FALSE(front_end().x5[1]);
}

// A fault in the first round ends the call before the pause, so board time stands still and the
// release round is not sent. One message is printed per call, and the relay is still at DC
// afterwards.
TEST_F(Max7311Test, FailuresStopThePulse) {
    init_outputs();
    qzsim::Board board = b->board();
    struct Case {
        qzsim::I2cFault fault;
        std::vector<std::string> traffic;
        const char* message;
    } cases[] = {
        {qzsim::I2cFault::Absent, {"read 0x02 failed"}, "[qz_i2c] I2C Read operation failed.\n"},
        {qzsim::I2cFault::Read, {"read 0x02 failed"}, "[qz_i2c] I2C Read operation failed.\n"},
        {qzsim::I2cFault::Write,
         {"read 0x02", "read 0x02", "write 0x02=0x08 failed"},  // read-modify-write, probe, write
         "[qz_i2c] I2C Write Operation failed.\n"},
    };
    for (const auto& c : cases) {
        fault(c.fault);
        b->clear_journal();
        uint64_t before = board.now_ns();
        testing::internal::CaptureStdout();
        EXPECT_EQ(qz_setAC_DC_C(1, 0), -1) << qzsim::i2c_fault_name(c.fault);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.message);
        EXPECT_EQ(texts(), c.traffic) << qzsim::i2c_fault_name(c.fault);
        EXPECT_EQ(board.now_ns(), before) << "no pause";
    }
    fault(qzsim::I2cFault::None);
    EXPECT_TRUE(front_end().dc[0]);
}

TEST_F(Max7311Test, SingleLines) {
    init_outputs();
    // The low byte of a mask belongs to output register 0x02 and the high byte to 0x03, so 0x0100
    // is bit 0 of register 0x03.
    EXPECT_EQ(setPIN(0x0100, 1), 0);
    EXPECT_EQ(reg(0x03), 0x01);
    EXPECT_EQ(getPIN(0x0100), 1);
    EXPECT_EQ(getPIN(0x0200), 0);
    EXPECT_EQ(setPIN(0x0080, 1), 0);
    EXPECT_EQ(reg(0x02), 0x80);
    EXPECT_EQ(setPIN(0x0080, 0), 0);
    EXPECT_EQ(reg(0x02), 0x00);
    EXPECT_EQ(setPIN(0x8000, 2), 0);  // any non-zero value drives high
    EXPECT_EQ(reg(0x03), 0x81);
    // A group of one port is fine; the lines keep their neighbours.
    EXPECT_EQ(setPIN(0x00C0, 1), 0);
    EXPECT_EQ(reg(0x02), 0xC0);
    // The group call treats the mask as a pair and raises its lower line only: 0x81 with 0x30
    // cleared and 0x10 set is 0x91. setPIN with the same mask would have given 0xB1.
    EXPECT_EQ(setPIN_GROUP(0x3000, 1), 0);
    EXPECT_EQ(reg(0x03), 0x91);

    // The latch, not the pin: an input held high reads 0 when last written low.
    poke_reg(0x07, 0x40);  // P14 an input
    EXPECT_EQ(reg(0x01) & 0x40, 0x40);
    EXPECT_EQ(getPIN(0x4000), 0);

    // Masks that span both ports or go beyond P15 are refused without traffic.
    b->clear_journal();
    EXPECT_EQ(setPIN(0x0180, 1), -1);
    EXPECT_EQ(getPIN(0x10000), -1);
    EXPECT_EQ(setPIN_GROUP(0x01FF, 1), -1);
    EXPECT_EQ(setPIN_GROUP_EX("/dev/i2c-0", 0x20, 0x30000, 1), -1);
    EXPECT_TRUE(b->journal().empty());

    fault(qzsim::I2cFault::Absent);
    testing::internal::CaptureStdout();
    // -1 keeps a failed read apart from the valid answers 0 and 1.
    EXPECT_EQ(getPIN(0x0100), -1);
    EXPECT_EQ(setPIN(0x0100, 0), -1);
    testing::internal::GetCapturedStdout();
}

// The two kinds of call report differently: initController gives 1 for success and 0 for failure,
// setPIN_EX gives 0 and -1.
TEST_F(Max7311Test, ExplicitNodeAndAddress) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(initController("/dev/i2c-0", 0x21), 0);  // nothing at 0x21
    EXPECT_EQ(setPIN_EX("/dev/i2c-5", 0x20, 0x01, 1), -1);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(initController("/dev/i2c-0", 0x20), 1);
    EXPECT_EQ(setPIN_EX("/dev/i2c-0", 0x20, 0x01, 1), 0);
    EXPECT_EQ(getPIN_EX("/dev/i2c-0", 0x20, 0x01), 1);
}

}  // namespace
