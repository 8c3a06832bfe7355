// The emulated FPGA's generator engine, driven through the generator window
// and the board's settings, observed as output codes (the outputs are set to
// an ideal gain of 1 V per full scale, so volts * 8192 is the DAC code).
#include <gtest/gtest.h>

#include <time.h>

#include <cmath>
#include <cstdint>
#include <string>

#include "../../sim/models/analog.h"
#include "../../sim/models/generator_map.h"
#include "board_fixture.h"

namespace {

using namespace qzsim::gen_map;
constexpr uint32_t kEntryUnits = 65536;  // counter units per table entry

uint32_t amp_offset(int amp, int offset) {
    return kOffset.with(kAmplitude.with(0, static_cast<uint32_t>(amp)), static_cast<uint32_t>(offset));
}

class GeneratorEngine : public qztest::BoardTest {
protected:
    void SetUp() override {
        qztest::BoardTest::SetUp();
        if (HasFatalFailure()) return;
        board_ = b->board();
        size_t len = 0;
        w_ = static_cast<volatile uint32_t*>(qzsim::map_window(board_, kWindow, &len));
        ASSERT_NE(w_, nullptr);
        len_ = len;
        for (const char* key : {"out1.gain", "out2.gain"}) board_.set_setting(key, "1");
        for (const char* key : {"out1.offset", "out2.offset"}) board_.set_setting(key, "0");
        w_[kConfig / 4] = 0;
    }
    void TearDown() override {
        if (w_) qzsim::unmap_window(const_cast<uint32_t*>(w_), len_);
        qztest::BoardTest::TearDown();
    }

    void reg(int ch, uint32_t offset, uint32_t value) { w_[block_reg(ch, offset) / 4] = value; }
    void fill(int ch, int (*code)(uint32_t)) {
        for (uint32_t i = 0; i < kTableEntries; ++i) w_[kTable[ch] / 4 + i] = static_cast<uint32_t>(code(i)) & 0x3FFFu;
    }
    // Entry i holds (i mod 4096) - 2048: an entry below 1000 reads back exactly.
    static int index_code(uint32_t i) { return static_cast<int>(i & 0xFFF) - 2048; }
    // A table of 1000 entries, stepped 3 entries per clock.
    void three_per_clock(int ch) {
        fill(ch, index_code);
        reg(ch, kAmplitudeOffset, amp_offset(8191, 0));
        reg(ch, kCounterWrap, 1000 * kEntryUnits - 1);
        reg(ch, kCounterStep, 3 * kEntryUnits);
    }
    // Constant entries of 4096: playing gives 4096 + offset, resting the offset.
    void bursts_of_microsecond_periods(int ch, uint32_t count, uint32_t reps, uint32_t delay_us) {
        fill(ch, [](uint32_t) { return 4096; });
        reg(ch, kAmplitudeOffset, amp_offset(8191, 100));
        reg(ch, kCounterWrap, 1000 * kEntryUnits - 1);
        reg(ch, kCounterStep, 4 * kEntryUnits);  // 250 clocks per period
        reg(ch, kBurstCount, count);
        reg(ch, kBurstRepetitions, reps);
        reg(ch, kBurstDelay, delay_us);
    }
    // The emulator is reached (a tick); returns the board time it saw.
    uint64_t tick() { return wait_ns(0); }
    uint64_t wait_ns(uint64_t ns) {
        timespec ts{static_cast<time_t>(ns / 1000000000u), static_cast<long>(ns % 1000000000u)};
        nanosleep(&ts, nullptr);
        return board_.now_ns();
    }
    int code(int ch, double t_ns) const {
        return static_cast<int>(std::lround(qzsim::signals_now(board_)->output_volts(ch, t_ns) * 8192.0));
    }

    qzsim::Board board_{""};
    volatile uint32_t* w_ = nullptr;
    size_t len_ = 0;
};

TEST_F(GeneratorEngine, PhaseCounterStepsThroughTheTableAndWrapsAtTheWrapRegister) {
    three_per_clock(0);
    w_[kConfig / 4] = kSelectInternal;
    const double t0 = static_cast<double>(tick());
    // Clock n plays entry 3n mod 1000.
    const struct {
        uint64_t clock;
        int entry;
    } cases[] = {{0, 0}, {1, 3}, {333, 999}, {334, 2}, {1000, 0}, {1001, 3}};
    for (const auto& c : cases)
        EXPECT_EQ(code(0, t0 + 4.0 * c.clock + 1.0), index_code(c.entry)) << "clock " << c.clock;

    // 1 kHz: step 4295 over a 2^30 wrap. The counter keeps what is left over
    // at each wrap, so after one second (1000.0093 periods) it is 124
    // entries past the start, not back at 0.
    reg(0, kCounterWrap, 0x3FFFFFFF);
    reg(0, kCounterStep, 4295);
    const double t1 = static_cast<double>(tick());
    EXPECT_EQ(code(0, t1 + 4.0 * 125000), index_code(8192));
    EXPECT_EQ(code(0, t1 + 4.0 * 250000000), index_code(124));
}

TEST_F(GeneratorEngine, DacCodeIsTableTimesAmplitudePlusOffsetClipped) {
    const struct {
        int entry, amp, offset, expected;
    } cases[] = {
        {4096, 4096, 0, 2048},    {-8192, 8191, 0, -8191},  {8191, 8191, 4096, 8191},
        {-8192, 8191, -4096, -8192}, {4096, -4096, 0, -2048}, {1234, 0, -100, -100},
        {3, 4096, 0, 2},  // 1.5 rounds away from zero
    };
    w_[kConfig / 4] = kSelectInternal;
    reg(0, kCounterWrap, 0x3FFFFFFF);
    reg(0, kCounterStep, 4295);
    for (const auto& c : cases) {
        static int entry;
        entry = c.entry;
        fill(0, [](uint32_t) { return entry; });
        reg(0, kAmplitudeOffset, amp_offset(c.amp, c.offset));
        double t = static_cast<double>(tick());
        EXPECT_EQ(code(0, t + 1000.0), c.expected) << c.entry << " * " << c.amp << " + " << c.offset;
    }
}

TEST_F(GeneratorEngine, DisabledOutputIsZeroVoltsWhateverItWouldPlay) {
    board_.set_setting("out2.offset", "-40");  // a resting output is not at 0 V
    three_per_clock(1);
    reg(1, kAmplitudeOffset, amp_offset(8191, 300));
    w_[kConfig / 4] = (kSelectInternal | kOutputDisable) << kChannelShift;
    double t = static_cast<double>(tick());
    auto sig = qzsim::signals_now(board_);
    for (double dt : {0.0, 1000.0, 12345.0}) EXPECT_EQ(sig->output_volts(1, t + dt), 0.0);
    w_[kConfig / 4] = kSelectInternal << kChannelShift;
    t = static_cast<double>(tick());
    EXPECT_EQ(code(1, t + 1.0), index_code(0) + 300 - 40);
}

TEST_F(GeneratorEngine, BurstsPlayCountPeriodsWithDelaysThenRest) {
    // 3 periods of 1 us, 2 us apart, 2 bursts.
    bursts_of_microsecond_periods(0, 3, 1, 2);
    w_[kConfig / 4] = kSelectInternal;
    const double t0 = static_cast<double>(tick());
    const int play = 4196, rest = 100;
    const struct {
        double us;
        int expected;
    } cases[] = {{0.5, play}, {2.99, play}, {3.01, rest}, {4.99, rest}, {5.01, play},
                 {7.99, play}, {8.01, rest}, {10.5, rest}, {1000.5, rest}};
    for (const auto& c : cases) EXPECT_EQ(code(0, t0 + c.us * 1000.0), c.expected) << c.us << " us";

    // Endless repetition: every 5 us for ever.
    reg(0, kBurstRepetitions, 0xFFFFFFFFu);
    const double t1 = static_cast<double>(tick());
    EXPECT_EQ(code(0, t1 + 1000500.0), play);
    EXPECT_EQ(code(0, t1 + 1003500.0), rest);
}

TEST_F(GeneratorEngine, SoftwareTriggerIsTheSelectGainingItsLowestBit) {
    bursts_of_microsecond_periods(0, 3, 0, 1);
    w_[kConfig / 4] = kSelectExternalRising;  // the external input stays grounded: nothing starts
    double t = static_cast<double>(tick());
    EXPECT_EQ(code(0, t + 1000.0), 100);
    wait_ns(50000);
    w_[kConfig / 4] |= kSoftwareTrigger;  // as the simultaneous trigger does
    t = static_cast<double>(tick());
    EXPECT_EQ(code(0, t + 1000.0), 4196);
    EXPECT_EQ(code(0, t + 4000.0), 100);
}

TEST_F(GeneratorEngine, ExternalEdgesStartBurstsOnTheSelectedSlope) {
    // 10 us period, high for the first 5 us; the threshold DAC is at 0 V.
    board_.set_setting("ext.source", "square 1 100000");
    for (uint32_t select : {kSelectExternalRising, kSelectExternalFalling}) {
        bursts_of_microsecond_periods(0, 3, 0, 1);
        w_[kConfig / 4] = 0;
        tick();
        wait_ns(3210);
        w_[kConfig / 4] = select;
        const uint64_t t0 = tick();
        uint64_t edge = (t0 + 9999) / 10000 * 10000 + (select == kSelectExternalFalling ? 5000 : 0);
        if (edge - 10000 >= t0) edge -= 10000;
        const double e = static_cast<double>(edge);
        EXPECT_EQ(code(0, e - 100.0), 100) << "select " << select;
        EXPECT_EQ(code(0, e + 1000.0), 4196) << "select " << select;
        EXPECT_EQ(code(0, e + 4000.0), 100) << "select " << select;
        EXPECT_EQ(code(0, e + 11000.0), 4196) << "select " << select;  // the next edge triggers again
    }

    // A level that steps across the threshold is an edge at that moment.
    board_.set_setting("ext.source", "dc -1");
    w_[kConfig / 4] = kSelectExternalRising;
    tick();
    wait_ns(20000);
    board_.set_setting("ext.source", "dc 2");
    const double t1 = static_cast<double>(tick());
    EXPECT_EQ(code(0, t1 + 1000.0), 4196);
    EXPECT_EQ(code(0, t1 + 4000.0), 100);
}

TEST_F(GeneratorEngine, GatedOutputPlaysFromPhaseZeroWhileTheInputIsHigh) {
    board_.set_setting("ext.source", "square 1 100000");
    three_per_clock(0);
    w_[kConfig / 4] = kGated | kSelectExternalRising;  // continuous play, gated
    const uint64_t t0 = tick();
    const double open = static_cast<double>((t0 / 10000 + 1) * 10000);
    // 1 us after each opening: clock 250, entry 750, however many openings before.
    EXPECT_EQ(code(0, open + 1000.0), index_code(750));
    EXPECT_EQ(code(0, open + 11000.0), index_code(750));
    EXPECT_EQ(code(0, open + 6000.0), 0);  // closed: the offset alone
}

TEST_F(GeneratorEngine, FrequencyOrTableChangeRestartsBothChannelsAmplitudeDoesNot) {
    three_per_clock(0);
    three_per_clock(1);
    w_[kConfig / 4] = kSelectInternal | (kSelectInternal << kChannelShift);
    tick();
    wait_ns(1012);
    reg(0, kCounterStep, 2 * kEntryUnits);
    const double t1 = static_cast<double>(tick());
    EXPECT_EQ(code(0, t1 + 4.0 * 7), index_code(14));
    EXPECT_EQ(code(1, t1 + 4.0 * 7), index_code(21));  // restarted with channel A
    wait_ns(400);
    reg(1, kAmplitudeOffset, amp_offset(8191, 5));
    tick();
    EXPECT_EQ(code(1, t1 + 4.0 * 7), index_code(21) + 5);
}

TEST_F(GeneratorEngine, TemperatureAlarmFollowsTheDriverAndTheLatchHoldsIt) {
    three_per_clock(0);
    w_[kConfig / 4] = kSelectInternal;
    board_.set_setting("out1.overheat", "1");
    double t = static_cast<double>(tick());
    EXPECT_TRUE(w_[kConfig / 4] & kTempAlarm);
    EXPECT_EQ(code(0, t + 4.0), index_code(3));  // no protection: it plays on
    w_[kConfig / 4] |= kTempProtect;
    t = static_cast<double>(tick());
    EXPECT_EQ(qzsim::signals_now(board_)->output_volts(0, t + 4.0), 0.0);

    w_[kConfig / 4] = kSelectInternal | kTempLatch;
    tick();
    board_.set_setting("out1.overheat", "0");
    tick();
    EXPECT_TRUE(w_[kConfig / 4] & kTempAlarm) << "latched";
    w_[kConfig / 4] &= ~kTempLatch;
    tick();
    EXPECT_FALSE(w_[kConfig / 4] & kTempAlarm);
    EXPECT_FALSE(w_[kConfig / 4] & (kTempAlarm << kChannelShift));
}

TEST_F(GeneratorEngine, ShowGivesPhysicalLevelsAndWhatOtherProcessesSee) {
    // Output 1: a full-scale sine through the table at 1 kHz; output 2 off.
    fill(0, [](uint32_t i) { return static_cast<int>(std::lround(8191 * std::sin(6.283185307179586 * i / 16384))); });
    reg(0, kAmplitudeOffset, amp_offset(4096, 819));
    reg(0, kCounterWrap, 0x3FFFFFFF);
    reg(0, kCounterStep, 4295);
    w_[kConfig / 4] = kSelectInternal | (kOutputDisable << kChannelShift);
    tick();
    auto r = qztest::qzsim({"show", b->dir(), "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    size_t at = r.out.find("\"physical_outputs\"");
    ASSERT_NE(at, std::string::npos) << r.out;
    std::string s = r.out.substr(at);
    for (const char* f : {"\"output_1\":{\"relay\":\"x1\",\"state\":\"playing\"", "\"min\":-0.4", "\"max\":0.6",
                          "\"mean\":0.1", "\"frequency\":1000.0", "\"output_2\":{\"relay\":\"x1\",\"state\":\"off\"",
                          "\"level\":0,", "\"wiring\":\"output 1\""})
        EXPECT_NE(s.find(f), std::string::npos) << f << " in " << s;

    // A burst started here is seen finished by the next process, later.
    bursts_of_microsecond_periods(1, 1, 0, 1);
    w_[kConfig / 4] = kSelectInternal << kChannelShift;
    tick();
    wait_ns(500);
    r = qztest::qzsim({"show", b->dir(), "--json"});
    EXPECT_NE(r.out.find("\"output_2\":{\"relay\":\"x1\",\"state\":\"playing\""), std::string::npos) << r.out;
    wait_ns(5000);
    r = qztest::qzsim({"show", b->dir(), "--json"});
    EXPECT_NE(r.out.find("\"output_2\":{\"relay\":\"x1\",\"state\":\"finished\",\"enabled\":true,\"level\":0.0122"),
              std::string::npos)
        << r.out;
}

}  // namespace
