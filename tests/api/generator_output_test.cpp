// What the generator functions put out at the connectors of an emulated
// board, with the factory calibration it was made with.
#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>

#include "../../sim/models/analog.h"
#include "board_fixture.h"
#include "qz.h"

namespace {

struct Stats {
    // The extremes start far outside any output voltage, so the first sample replaces both. While
    // sampling, mean holds the running sum and becomes an average only at the end.
    double min = 1e9, max = -1e9, mean = 0.0;
};

class GeneratorOutput : public qztest::BoardTest {
protected:
    void SetUp() override {
        qztest::BoardTest::SetUp();
        // A failed ASSERT in the base set-up returns only from that function, so this check keeps
        // the library from being initialised without a board.
        if (HasFatalFailure()) return;
        ASSERT_EQ(qz_InitReset(false), QZ_OK);
        // The library's cached gain outlives a board: start every test at x1.
        for (qz_channel_t ch : {QZ_CH_1, QZ_CH_2}) ASSERT_EQ(qz_GenSetGainOut(ch, 0), QZ_OK);
    }
    void TearDown() override {
        // The library lets go of the board before the base class takes it down, the reverse of the
        // order in SetUp.
        qz_Release();
        qztest::BoardTest::TearDown();
    }

    // The emulator is reached; returns the board time it took the registers at.
    double tick() {
        // A sleep of zero length is enough to enter the emulator. Registers written since the last
        // call count from here, so tests call this after changing settings and before sampling.
        timespec zero{0, 0};
        nanosleep(&zero, nullptr);
        return static_cast<double>(b->board().now_ns());
    }
    std::shared_ptr<const qzsim::Signals> signals() const { return qzsim::signals_now(b->board()); }
    // Output ch over [t0, t1), 1 us apart.
    Stats stats(int ch, double t0, double t1) const {
        auto s = signals();
        Stats r;
        int n = 0;
        // The end is excluded: one 1 ms period gives 1000 samples, none counted twice. The window
        // must not be empty, or n stays 0 and the mean is NaN.
        for (double t = t0; t < t1; t += 1000.0, ++n) {
            double v = s->output_volts(ch, t);
            r.min = std::min(r.min, v);
            r.max = std::max(r.max, v);
            r.mean += v;
        }
        r.mean /= n;
        return r;
    }
    // Leaves the output running at 1000 Hz on the internal trigger, so tests that need another
    // frequency, burst or trigger source set it afterwards. A failed ASSERT leaves only this
    // helper; the calling test goes on.
    void play(qz_channel_t ch, qz_waveform_t kind, float amp, float offset) {
        ASSERT_EQ(qz_GenFreq(ch, 1000.0f), QZ_OK);
        ASSERT_EQ(qz_GenWaveform(ch, kind), QZ_OK);
        ASSERT_EQ(qz_GenPhase(ch, 0.0f), QZ_OK);
        ASSERT_EQ(qz_GenAmp(ch, amp), QZ_OK);
        ASSERT_EQ(qz_GenOffset(ch, offset), QZ_OK);
        ASSERT_EQ(qz_GenTriggerSource(ch, QZ_GEN_TRIG_SRC_INTERNAL), QZ_OK);
        ASSERT_EQ(qz_GenOutEnable(ch), QZ_OK);
    }
};

TEST_F(GeneratorOutput, CalibratedBoardPutsOutTheVoltsAsked) {
    // With amplitude 0.5 and offset 0.1 the periodic shapes span 0.1 - 0.5 = -0.4 to 0.1 + 0.5 =
    // 0.6 V around a mean of 0.1. DC sits at amplitude plus offset, 0.6 V throughout.
    const struct {
        qz_waveform_t kind;
        double min, max, mean;
    } cases[] = {
        {QZ_WAVEFORM_SINE, -0.4, 0.6, 0.1},
        {QZ_WAVEFORM_SQUARE, -0.4, 0.6, 0.1},
        {QZ_WAVEFORM_TRIANGLE, -0.4, 0.6, 0.1},
        {QZ_WAVEFORM_DC, 0.6, 0.6, 0.6},
    };
    for (qz_channel_t ch : {QZ_CH_1, QZ_CH_2}) {
        for (const auto& c : cases) {
            play(ch, c.kind, 0.5f, 0.1f);
            double t = tick();
            Stats s = stats(ch, t, t + 1e6);  // one period
            EXPECT_NEAR(s.min, c.min, 0.001) << "output " << ch + 1 << " kind " << c.kind;
            EXPECT_NEAR(s.max, c.max, 0.001) << "output " << ch + 1 << " kind " << c.kind;
            EXPECT_NEAR(s.mean, c.mean, 0.001) << "output " << ch + 1 << " kind " << c.kind;
        }
    }
}

TEST_F(GeneratorOutput, FrequencyAndPhaseShowAtTheOutputs) {
    play(QZ_CH_1, QZ_WAVEFORM_SINE, 0.5f, 0.0f);
    play(QZ_CH_2, QZ_WAVEFORM_SINE, 0.5f, 0.0f);
    ASSERT_EQ(qz_GenFreq(QZ_CH_1, 2500.0f), QZ_OK);
    ASSERT_EQ(qz_GenPhase(QZ_CH_2, 90.0f), QZ_OK);
    const double t = tick();
    auto s = signals();
    // Rising zero crossings of output 1 over 10 ms (the start is one): 25.
    int rising = 0;
    double last = -1.0;
    // At 2500 Hz a period is 400 us, so crossings fall at 0, 0.4, ... 9.6 ms. The one at 10 ms
    // lies just outside the window.
    for (double at = t; at < t + 1e7; at += 1000.0) {
        double v = s->output_volts(0, at);
        if (last < 0.0 && v >= 0.0) ++rising;
        last = v;
    }
    EXPECT_EQ(rising, 25);
    // Output 2 starts a quarter period on (at -1), both restarted together.
    EXPECT_NEAR(s->output_volts(1, t + 1.0), -0.5, 0.001);
    // A period is 1e6 ns at 1000 Hz: from its trough the sine rises through zero after a quarter
    // period and peaks after half.
    EXPECT_NEAR(s->output_volts(1, t + 250000.0), 0.0, 0.001);
    EXPECT_NEAR(s->output_volts(1, t + 500000.0), 0.5, 0.001);
}

TEST_F(GeneratorOutput, BurstPlaysItsPeriodsThenRests) {
    play(QZ_CH_1, QZ_WAVEFORM_SINE, 0.5f, 0.0f);
    ASSERT_EQ(qz_GenBurstCount(QZ_CH_1, 3), QZ_OK);
    ASSERT_EQ(qz_GenBurstRepetitions(QZ_CH_1, 2), QZ_OK);
    ASSERT_EQ(qz_GenBurstPeriod(QZ_CH_1, 10000), QZ_OK);  // 3 ms of sine, 7 ms apart
    ASSERT_EQ(qz_GenTrigger(0), QZ_OK);
    const double t = tick();
    auto s = signals();
    int rising = 0;
    double last = -1.0;
    for (double at = t; at < t + 3e6; at += 1000.0) {
        double v = s->output_volts(0, at);
        // Counting at half the amplitude instead of at zero keeps an output resting near 0 V from
        // adding crossings. Each sine period passes 0.25 V upwards once.
        if (last < 0.25 && v >= 0.25) ++rising;
        last = v;
    }
    EXPECT_EQ(rising, 3);
    // Bursts run from 0 to 3 ms and from 10 to 13 ms. The second window reaches past 20 ms, where
    // a third burst would begin, so it also checks that the repetitions stop at two.
    for (auto [from, to] : {std::pair<double, double>{3.002e6, 9.99e6}, {13.1e6, 30e6}}) {
        Stats rest = stats(0, t + from, t + to);
        EXPECT_NEAR(rest.min, 0.0, 0.0002) << "resting from " << from;
        EXPECT_EQ(rest.min, rest.max) << "resting from " << from;
    }
    EXPECT_NEAR(stats(0, t + 10.0e6, t + 13.0e6).max, 0.5, 0.001) << "second burst";
}

TEST_F(GeneratorOutput, DisabledOutputIsAtZeroVolts) {
    play(QZ_CH_2, QZ_WAVEFORM_SQUARE, 0.8f, -0.3f);
    double t = tick();
    // The upper level is 0.8 - 0.3 = 0.5 V. Seeing it first proves the output was live, so the
    // zeros below come from the disable.
    EXPECT_NEAR(stats(1, t, t + 1e6).max, 0.5, 0.001);
    ASSERT_EQ(qz_GenOutDisable(QZ_CH_2), QZ_OK);
    t = tick();
    Stats s = stats(1, t, t + 1e6);
    EXPECT_EQ(s.min, 0.0);
    EXPECT_EQ(s.max, 0.0);
}

TEST_F(GeneratorOutput, X5RelayMultipliesTheOutput) {
    play(QZ_CH_1, QZ_WAVEFORM_SINE, 0.4f, 0.0f);
    double t = tick();
    EXPECT_NEAR(stats(0, t, t + 1e6).max, 0.4, 0.001);
    // The amplitude keeps its x1 code: about five times the volts now.
    ASSERT_EQ(qz_GenSetGainOut(QZ_CH_1, 1), QZ_OK);
    t = tick();
    Stats s = stats(0, t, t + 1e6);
    // The code for 0.4 V was worked out for the x1 gain 0.9876 and now passes through 4.9512,
    // giving about 2.005 V. The tolerance is tight enough to tell this from a plain 2.0 V.
    EXPECT_NEAR(s.max, 0.4 * 4.9512 / 0.9876, 0.003);
    EXPECT_NEAR(s.mean, 0.0, 0.003);
    // Setting the amplitude again codes it for the x5 path, so the volts asked come out once more.
    ASSERT_EQ(qz_GenAmp(QZ_CH_1, 2.5f), QZ_OK);
    t = tick();
    EXPECT_NEAR(stats(0, t, t + 1e6).max, 2.5, 0.003);
}

TEST_F(GeneratorOutput, BoardThreePercentHighPutsOutThreePercentMore) {
    char gain[32];
    // Only the board's gain changes, after the library has been initialised; amplitudes are still
    // coded for 0.9876. Asking for 0.5 V therefore gives 0.5 * 1.03 = 0.515 V.
    std::snprintf(gain, sizeof gain, "%.6f", 0.9876 * 1.03);
    auto r = qztest::qzsim({"set", b->dir(), "out1.gain", gain});
    ASSERT_EQ(r.status, 0) << r.err;
    play(QZ_CH_1, QZ_WAVEFORM_SINE, 0.5f, 0.0f);
    double t = tick();
    Stats s = stats(0, t, t + 1e6);
    EXPECT_NEAR(s.max, 0.515, 0.001);
    EXPECT_NEAR(s.min, -0.515, 0.001);
}

TEST_F(GeneratorOutput, ExternalTriggerEdgesStartBursts) {
    // 100 Hz square of +-1 V at the trigger input, threshold about 0.5 V.
    auto r = qztest::qzsim({"set", b->dir(), "ext.source", "square", "1", "100"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(qz_setExtTriggerLevel(0.5f), 0);
    play(QZ_CH_1, QZ_WAVEFORM_SINE, 0.5f, 0.0f);
    ASSERT_EQ(qz_GenBurstCount(QZ_CH_1, 2), QZ_OK);
    ASSERT_EQ(qz_GenBurstRepetitions(QZ_CH_1, 1), QZ_OK);
    // This has to follow play(), which selects the internal trigger.
    ASSERT_EQ(qz_GenTriggerSource(QZ_CH_1, QZ_GEN_TRIG_SRC_EXT_2), QZ_OK);
    const double t = tick();
    // Rounds up to the next multiple of 10 ms in board time: t = 23.4e6 gives 30e6. The first
    // burst checked thus begins after the settings took effect.
    const double edge = std::ceil(t / 1e7) * 1e7;  // rising edges every 10 ms
    auto s = signals();
    // The two sine periods of a burst peak a quarter period in, at 0.25 and 1.25 ms after the
    // edge. From 2 ms until the next edge the output rests.
    EXPECT_NEAR(s->output_volts(0, edge + 250000.0), 0.5, 0.001);
    EXPECT_NEAR(s->output_volts(0, edge + 1250000.0), 0.5, 0.001);
    EXPECT_NEAR(stats(0, edge + 2.01e6, edge + 9.99e6).max, 0.0, 0.0002);
    EXPECT_NEAR(s->output_volts(0, edge + 1e7 + 250000.0), 0.5, 0.001) << "the next edge";
}

}  // namespace
