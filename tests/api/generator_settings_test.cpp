// Generator channel settings through the public API on the emulated board.
#include <cmath>
#include <functional>
#include <vector>

#include "../../sim/models/i2c_bus.h"
#include "../../sim/models/max7311.h"
#include "generator_fixture.h"

namespace {

using namespace gentest;

// Puts both channels into their reset defaults before each test. The tests lean on those: sine,
// 1000 Hz, phase 0, gain 0, and burst count and repetitions of 1 in the cache.
class GeneratorSettings : public GeneratorTest {
protected:
    void SetUp() override {
        GeneratorTest::SetUp();
        // A failed ASSERT in the base SetUp returns from that function alone, so without this
        // check the reset would run on a board that was not brought up.
        if (HasFatalFailure()) return;
        // The board's start-up has made the expander lines outputs already.
        ASSERT_EQ(qz_GenReset(), QZ_OK);
    }

    // Everything a rejected call must leave alone: registers, first entries
    // of both tables and the cached settings the getters report.
    std::vector<double> state() const {
        // double holds each uint32_t and float exactly, so registers and settings can share one
        // vector and be compared with ==. A NaN that slipped into a cached setting would also fail
        // the comparison, since NaN is unequal to itself.
        std::vector<double> v;
        for (uint32_t off = 0; off < 0x44; off += 4) v.push_back(b->peek("gen", off));
        for (int ch : {0, 1}) {
            for (uint32_t i : {0u, 1000u, 4096u, 12288u}) v.push_back(entry(b, ch, i));
            const qz_channel_t c = static_cast<qz_channel_t>(ch);
            float phase, duty;
            qz_waveform_t kind;
            int gain;
            uint32_t length;
            // Zero-filled afresh for each channel, so arb[0] and arb[999] are defined even when
            // fewer samples are stored and the getter copies less.
            std::vector<float> arb(16384);
            qz_GenGetPhase(c, &phase);
            qz_GenGetDutyCycle(c, &duty);
            qz_GenGetWaveform(c, &kind);
            qz_GenGetGainOut(c, &gain);
            qz_GenGetArbWaveform(c, arb.data(), &length);
            v.insert(v.end(), {phase, duty, static_cast<double>(kind), static_cast<double>(gain),
                               static_cast<double>(length), arb[0], arb[999]});
        }
        return v;
    }
};

TEST_F(GeneratorSettings, RejectedValuesChangeNothing) {
    const float arb[2] = {0.5f, 0.25f};
    // Stored while the sine is playing, so these samples live in the cache alone. They give
    // state() a nonzero arb[0] and a length of 2 to watch.
    ASSERT_EQ(qz_GenArbWaveform(QZ_CH_1, arb, 2), QZ_OK);
    // The first sample is valid and differs from the stored 0.5. A call that copied samples while
    // still checking them would leave 0.1 behind and be caught.
    const float bad_sample[3] = {0.1f, 1.5f, 0.2f};
    const float nan_sample[2] = {0.1f, NAN};
    // One sample more than the table has entries. The samples themselves are valid zeros, so the
    // length is the sole reason to refuse.
    static float too_long[16385] = {};
    struct Case {
        const char* what;
        std::function<int()> call;
        int status;
    };
    // Most cases break one rule. Two break two at once and fix which check comes first: qz_GenFreq
    // reports a bad value before a bad channel, while qz_GenWaveform reports the channel before
    // the kind. The step above 125000000 is the next float, 125000008, so the limit is tested as
    // closely as the type allows.
    const std::vector<Case> cases = {
        {"freq above", [] { return qz_GenFreq(QZ_CH_1, std::nextafter(125000000.0f, 2e8f)); }, QZ_E_OUT_OF_RANGE},
        {"freq negative", [] { return qz_GenFreq(QZ_CH_1, -1.0f); }, QZ_E_OUT_OF_RANGE},
        {"freq nan", [] { return qz_GenFreq(QZ_CH_2, NAN); }, QZ_E_OUT_OF_RANGE},
        {"freq bad channel", [] { return qz_GenFreq(GEN_BAD_CHANNEL, 1000.0f); }, QZ_E_PIN_NUMBER},
        {"value before channel", [] { return qz_GenFreq(GEN_BAD_CHANNEL, -1.0f); }, QZ_E_OUT_OF_RANGE},
        {"phase above", [] { return qz_GenPhase(QZ_CH_1, 361.0f); }, QZ_E_OUT_OF_RANGE},
        {"phase below", [] { return qz_GenPhase(QZ_CH_1, -360.5f); }, QZ_E_OUT_OF_RANGE},
        {"phase nan", [] { return qz_GenPhase(QZ_CH_1, NAN); }, QZ_E_OUT_OF_RANGE},
        {"duty above", [] { return qz_GenDutyCycle(QZ_CH_1, 100.5f); }, QZ_E_OUT_OF_RANGE},
        {"duty negative", [] { return qz_GenDutyCycle(QZ_CH_1, -0.1f); }, QZ_E_OUT_OF_RANGE},
        {"duty nan", [] { return qz_GenDutyCycle(QZ_CH_2, NAN); }, QZ_E_OUT_OF_RANGE},
        {"amplitude nan", [] { return qz_GenAmp(QZ_CH_1, NAN); }, QZ_E_OUT_OF_RANGE},
        {"offset nan", [] { return qz_GenOffset(QZ_CH_2, NAN); }, QZ_E_OUT_OF_RANGE},
        {"waveform kind", [] { return qz_GenWaveform(QZ_CH_1, static_cast<qz_waveform_t>(8)); },
         QZ_E_INVALID_PARAMETER},
        {"waveform channel first",
         [] { return qz_GenWaveform(GEN_BAD_CHANNEL, static_cast<qz_waveform_t>(8)); }, QZ_E_PIN_NUMBER},
        {"sample outside", [&] { return qz_GenArbWaveform(QZ_CH_1, bad_sample, 3); }, QZ_E_NOT_NORMALIZED},
        {"sample nan", [&] { return qz_GenArbWaveform(QZ_CH_1, nan_sample, 2); }, QZ_E_NOT_NORMALIZED},
        {"arbitrary too long", [&] { return qz_GenArbWaveform(QZ_CH_1, too_long, 16385); }, QZ_E_OUT_OF_RANGE},
        {"arbitrary null", [] { return qz_GenArbWaveform(QZ_CH_1, nullptr, 5); }, QZ_E_UNINIT_ARGUMENT},
        {"mode reserved", [] { return qz_GenMode(QZ_CH_1, QZ_GEN_MODE_RESERVED); }, QZ_E_UNSUPPORTED},
        {"mode unknown", [] { return qz_GenMode(QZ_CH_1, static_cast<qz_gen_mode_t>(3)); }, QZ_E_INVALID_PARAMETER},
        {"repetitions 0", [] { return qz_GenBurstRepetitions(QZ_CH_1, 0); }, QZ_E_OUT_OF_RANGE},
        {"repetitions above", [] { return qz_GenBurstRepetitions(QZ_CH_1, 50001); }, QZ_E_OUT_OF_RANGE},
        {"repetitions -2", [] { return qz_GenBurstRepetitions(QZ_CH_1, -2); }, QZ_E_OUT_OF_RANGE},
        {"period 0", [] { return qz_GenBurstPeriod(QZ_CH_1, 0); }, QZ_E_OUT_OF_RANGE},
        {"period above", [] { return qz_GenBurstPeriod(QZ_CH_1, 500000001u); }, QZ_E_OUT_OF_RANGE},
        {"trigger source 0", [] { return qz_GenTriggerSource(QZ_CH_1, static_cast<qz_gen_trig_src_t>(0)); },
         QZ_E_INVALID_PARAMETER},
        {"trigger source 5", [] { return qz_GenTriggerSource(QZ_CH_2, static_cast<qz_gen_trig_src_t>(5)); },
         QZ_E_INVALID_PARAMETER},
        {"software trigger 4", [] { return qz_GenTrigger(4); }, QZ_E_OUT_OF_RANGE},
        {"gain bad channel", [] { return qz_GenSetGainOut(GEN_BAD_CHANNEL, 1); }, QZ_E_PIN_NUMBER},
        {"burst count bad channel", [] { return qz_GenBurstCount(GEN_BAD_CHANNEL, 3); }, QZ_E_PIN_NUMBER},
        {"enable bad channel", [] { return qz_GenOutEnable(GEN_BAD_CHANNEL); }, QZ_E_PIN_NUMBER},
    };
    // Gated burst on channel B, so an invalid source there shows it is kept.
    ASSERT_EQ(qz_GenTriggerSource(QZ_CH_2, QZ_GEN_TRIG_SRC_GATED_BURST), QZ_OK);
    const auto before = state();
    // The state is compared after each call against one baseline, so when several cases fail on
    // state, the first one named is where the change began.
    for (const Case& c : cases) {
        EXPECT_EQ(c.call(), c.status) << c.what;
        EXPECT_EQ(state(), before) << c.what;
    }
}

// The counterpart of the rejected values: these limits are inclusive. 125 MHz passes and gives a
// step of 2^29, while the next float up is refused in RejectedValuesChangeNothing.
TEST_F(GeneratorSettings, BoundaryValuesAreAccepted) {
    EXPECT_EQ(qz_GenFreq(QZ_CH_1, 125000000.0f), QZ_OK);
    EXPECT_EQ(reg(b, 0, kStep), 536870912u);
    EXPECT_EQ(qz_GenFreq(QZ_CH_1, 0.0f), QZ_OK);
    EXPECT_EQ(qz_GenPhase(QZ_CH_1, 360.0f), QZ_OK);
    EXPECT_EQ(qz_GenPhase(QZ_CH_1, -360.0f), QZ_OK);
    EXPECT_EQ(qz_GenDutyCycle(QZ_CH_1, 100.0f), QZ_OK);
    EXPECT_EQ(qz_GenBurstRepetitions(QZ_CH_1, 1), QZ_OK);
    EXPECT_EQ(qz_GenBurstPeriod(QZ_CH_1, 500000000u), QZ_OK);
    std::vector<float> full(16384, -1.0f);
    EXPECT_EQ(qz_GenArbWaveform(QZ_CH_1, full.data(), 16384), QZ_OK);
}

TEST_F(GeneratorSettings, NegativePhaseIsKeptAsItsPositiveTwin) {
    // -90 becomes 270, and 270 / 360 * 16384 is a start entry of 12288. Sample 4096, the positive
    // peak, then falls on entry 12288 + 4096 = 16384, which wraps to entry 0.
    ASSERT_EQ(qz_GenPhase(QZ_CH_1, -90.0f), QZ_OK);
    float phase = 0;
    ASSERT_EQ(qz_GenGetPhase(QZ_CH_1, &phase), QZ_OK);
    EXPECT_EQ(phase, 270.0f);
    // Sine shifted by 270 degrees: sample 0 (0.0) lands at entry 12288.
    EXPECT_EQ(entry(b, 0, 12288), 0u);
    EXPECT_EQ(entry(b, 0, 0), 8191u);
}

TEST_F(GeneratorSettings, PhaseRotatesTheTable) {
    // A quarter turn starts the table at entry 4096, so entry 0 receives sample 12288, the
    // negative peak.
    ASSERT_EQ(qz_GenPhase(QZ_CH_2, 90.0f), QZ_OK);
    EXPECT_EQ(entry(b, 1, 4096), 0u);
    EXPECT_EQ(entry(b, 1, 0), 8192u);  // -1.0
    EXPECT_EQ(entry(b, 0, 4096), 8191u) << "channel A keeps phase 0";
    // Phase 360 is a start of 16384, which is entry 0 again.
    ASSERT_EQ(qz_GenPhase(QZ_CH_2, 360.0f), QZ_OK);
    EXPECT_EQ(entry(b, 1, 0), 0u);
    EXPECT_EQ(entry(b, 1, 4096), 8191u);
}

// The expected lengths follow one pattern: the whole counter steps that fit in 16384 entries,
// times the entries per step, plus one, cut to an integer. 100 MHz advances 6553.6 entries per
// step, two steps fit, and 13107.2 + 1 gives 13108. 1 MHz advances 65.536 entries, and its 16319
// stands for 249 steps, not the 250 that exact arithmetic allows. 0 Hz leaves just the one.
TEST_F(GeneratorSettings, TableLengthFollowsTheFrequency) {
    const std::pair<float, uint32_t> cases[] = {
        {1000.0f, 16384},  {1.0f, 16385},       {125000000.0f, 16385}, {15258.7890625f, 16385},
        {1000000.0f, 16319}, {100000000.0f, 13108}, {0.0f, 1},
    };
    for (auto [hz, length] : cases) {
        ASSERT_EQ(qz_GenFreq(QZ_CH_1, hz), QZ_OK);
        EXPECT_EQ(reg(b, 0, kWrap), (length << 16) - 1) << hz;
    }
}

TEST_F(GeneratorSettings, EveryShapeChangeRebuildsTheTable) {
    ASSERT_EQ(qz_GenWaveform(QZ_CH_1, QZ_WAVEFORM_SQUARE), QZ_OK);
    EXPECT_EQ(entry(b, 0, 100), 8191u);
    EXPECT_EQ(entry(b, 0, 8192), 8192u);
    ASSERT_EQ(qz_GenWaveform(QZ_CH_1, QZ_WAVEFORM_PWM), QZ_OK);
    // Duty 0.5 from the defaults: high for 0-4095 and 12288-16383.
    EXPECT_EQ(entry(b, 0, 4095), 8191u);
    EXPECT_EQ(entry(b, 0, 4096), 8192u);
    // The shape reads the duty cycle as a fraction: 50 is high throughout.
    ASSERT_EQ(qz_GenDutyCycle(QZ_CH_1, 50.0f), QZ_OK);
    for (uint32_t i : {0u, 4096u, 8192u, 16383u}) EXPECT_EQ(entry(b, 0, i), 8191u) << i;
    ASSERT_EQ(qz_GenWaveform(QZ_CH_1, QZ_WAVEFORM_RAMP_DOWN), QZ_OK);
    // Halfway down the ramp the value is 0.5, code 4096.
    EXPECT_EQ(entry(b, 0, 8192), 4096u);
    ASSERT_EQ(qz_GenWaveform(QZ_CH_1, QZ_WAVEFORM_DC), QZ_OK);
    EXPECT_EQ(entry(b, 0, 9999), 8191u);
    qz_waveform_t kind;
    ASSERT_EQ(qz_GenGetWaveform(QZ_CH_1, &kind), QZ_OK);
    EXPECT_EQ(kind, QZ_WAVEFORM_DC);
    EXPECT_EQ(entry(b, 1, 4096), 8191u) << "channel B keeps its sine";
}

TEST_F(GeneratorSettings, ArbitraryDataIsStoredAndPlayedWithItsLength) {
    std::vector<float> samples(1000);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i) / 1000.0f;
    // Stored but not played while the kind is not arbitrary.
    ASSERT_EQ(qz_GenArbWaveform(QZ_CH_2, samples.data(), 1000), QZ_OK);
    // Still the peak of the default sine, since storing samples does not select them.
    EXPECT_EQ(entry(b, 1, 4096), 8191u);
    // 99 lies outside the valid sample range, so an entry that the getter did not write can be
    // recognised.
    std::vector<float> back(16384, 99.0f);
    uint32_t length = 0;
    ASSERT_EQ(qz_GenGetArbWaveform(QZ_CH_2, back.data(), &length), QZ_OK);
    EXPECT_EQ(length, 1000u);
    EXPECT_EQ(std::vector<float>(back.begin(), back.begin() + 1000), samples);
    EXPECT_EQ(back[1000], 99.0f) << "only the stored length is copied";

    // Switching the kind plays the cached samples with their own length: sample 500 is 0.5, code
    // 4096, and the wrap word covers 1000 entries. The rest of the table must be zeroed, or the
    // sine would remain behind the new data.
    ASSERT_EQ(qz_GenWaveform(QZ_CH_2, QZ_WAVEFORM_ARBITRARY), QZ_OK);
    EXPECT_EQ(reg(b, 1, kWrap), (1000u << 16) - 1);
    EXPECT_EQ(entry(b, 1, 500), 4096u);
    for (uint32_t i : {1000u, 5000u, 16383u}) EXPECT_EQ(entry(b, 1, i), 0u) << i;

    // A shorter array zeroes what the longer one left, and replays at once.
    const float two[2] = {-1.0f, 1.0f};
    ASSERT_EQ(qz_GenArbWaveform(QZ_CH_2, two, 2), QZ_OK);
    EXPECT_EQ(reg(b, 1, kWrap), (2u << 16) - 1);
    EXPECT_EQ(entry(b, 1, 0), 8192u);
    EXPECT_EQ(entry(b, 1, 1), 8191u);
    EXPECT_EQ(entry(b, 1, 500), 0u);

    // A null pointer is accepted with length 0 and empties the store; with length 5 the same
    // pointer is refused as QZ_E_UNINIT_ARGUMENT.
    ASSERT_EQ(qz_GenArbWaveform(QZ_CH_2, nullptr, 0), QZ_OK);
    ASSERT_EQ(qz_GenGetArbWaveform(QZ_CH_2, back.data(), &length), QZ_OK);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(entry(b, 1, 0), 0u);
    EXPECT_EQ(entry(b, 1, 1), 0u);
}

// The register holds repetitions less one, so 50000 is stored as 49999. Endless, -1, is stored as
// 0xFFFFFFFF, and adding the one back wraps to 0, which is what the getter reports instead of -1.
TEST_F(GeneratorSettings, BurstRepetitionsAndCount) {
    ASSERT_EQ(qz_GenBurstRepetitions(QZ_CH_1, 50000), QZ_OK);
    EXPECT_EQ(reg(b, 0, kBurstReps), 49999u);
    ASSERT_EQ(qz_GenBurstRepetitions(QZ_CH_1, -1), QZ_OK);
    EXPECT_EQ(reg(b, 0, kBurstReps), 0xFFFFFFFFu);
    int reps = -5;
    ASSERT_EQ(qz_GenGetBurstRepetitions(QZ_CH_1, &reps), QZ_OK);
    EXPECT_EQ(reps, 0);

    qz_gen_mode_t mode;
    // Setting a count also selects the mode: 7 switches to burst, while -1 writes a count of 0 and
    // reads as continuous.
    ASSERT_EQ(qz_GenBurstCount(QZ_CH_1, 7), QZ_OK);
    ASSERT_EQ(qz_GenGetMode(QZ_CH_1, &mode), QZ_OK);
    EXPECT_EQ(mode, QZ_GEN_MODE_BURST);
    ASSERT_EQ(qz_GenBurstCount(QZ_CH_1, -1), QZ_OK);
    EXPECT_EQ(reg(b, 0, kBurstCount), 0u);
    ASSERT_EQ(qz_GenGetMode(QZ_CH_1, &mode), QZ_OK);
    EXPECT_EQ(mode, QZ_GEN_MODE_CONTINUOUS);
}

TEST_F(GeneratorSettings, BurstPeriodBecomesTheDelayBetweenBursts) {
    ASSERT_EQ(qz_GenFreq(QZ_CH_1, 1000.0f), QZ_OK);
    ASSERT_EQ(qz_GenBurstCount(QZ_CH_1, 3), QZ_OK);
    uint32_t period = 0;
    // The single-precision 1/1000 lies just above 0.001.
    ASSERT_EQ(qz_GenBurstPeriod(QZ_CH_1, 10000), QZ_OK);
    EXPECT_EQ(reg(b, 0, kBurstDelay), 6999u);
    ASSERT_EQ(qz_GenGetBurstPeriod(QZ_CH_1, &period), QZ_OK);
    EXPECT_EQ(period, 9999u);
    // Shorter than the bursts themselves: the smallest delay.
    ASSERT_EQ(qz_GenBurstPeriod(QZ_CH_1, 1000), QZ_OK);
    EXPECT_EQ(reg(b, 0, kBurstDelay), 1u);
    ASSERT_EQ(qz_GenGetBurstPeriod(QZ_CH_1, &period), QZ_OK);
    // The bursts alone take 3000 us, and the minimum delay of 1 is not added to the read-back.
    EXPECT_EQ(period, 3000u);
    // A new frequency re-applies the cached period.
    ASSERT_EQ(qz_GenBurstPeriod(QZ_CH_1, 10000), QZ_OK);
    // Three periods now take 6000 us, so the delay is 10000 - 6000, cut to 3999. Starting from the
    // 9999 read back earlier would give 3998, so the value the caller asked for is what has to be
    // cached.
    ASSERT_EQ(qz_GenFreq(QZ_CH_1, 500.0f), QZ_OK);
    EXPECT_EQ(reg(b, 0, kBurstDelay), 3999u);
}

TEST_F(GeneratorSettings, BurstDelayStaysDefinedAtExtremes) {
    // Frequency 0 gives the smallest delay; a count of -1 lengthens the delay,
    // at a tiny frequency beyond any int, which is bounded.
    ASSERT_EQ(qz_GenFreq(QZ_CH_1, 0.0f), QZ_OK);
    ASSERT_EQ(qz_GenBurstCount(QZ_CH_1, -1), QZ_OK);
    // With a count of -1 the burst time is subtracted as a negative number, so at 1000 Hz the
    // delay is 5000 + 1000 = 6000. At 1e-6 Hz one period is 1e12 us. Converting such a value
    // straight to int is undefined in C++, hence the bound at 2147483647.
    ASSERT_EQ(qz_GenBurstPeriod(QZ_CH_1, 5000), QZ_OK);
    EXPECT_EQ(reg(b, 0, kBurstDelay), 1u);
    ASSERT_EQ(qz_GenFreq(QZ_CH_1, 1e-6f), QZ_OK);
    EXPECT_EQ(reg(b, 0, kBurstDelay), 2147483647u);
    ASSERT_EQ(qz_GenFreq(QZ_CH_1, 1000.0f), QZ_OK);
    EXPECT_EQ(reg(b, 0, kBurstDelay), 6000u);

    // Bursts at 0 Hz never end; the read-back saturates instead of overflowing.
    ASSERT_EQ(qz_GenBurstCount(QZ_CH_1, 2), QZ_OK);
    ASSERT_EQ(qz_GenFreq(QZ_CH_1, 0.0f), QZ_OK);
    uint32_t period = 0;
    ASSERT_EQ(qz_GenGetBurstPeriod(QZ_CH_1, &period), QZ_OK);
    EXPECT_EQ(period, 0xFFFFFFFFu);
}

TEST_F(GeneratorSettings, ModeSwitchesKeepTheCachedBurstSettings) {
    ASSERT_EQ(qz_GenFreq(QZ_CH_2, 1000.0f), QZ_OK);
    ASSERT_EQ(qz_GenBurstCount(QZ_CH_2, 4), QZ_OK);
    ASSERT_EQ(qz_GenBurstRepetitions(QZ_CH_2, 10), QZ_OK);
    ASSERT_EQ(qz_GenBurstPeriod(QZ_CH_2, 20000), QZ_OK);
    // Poked past the library, because the public route to this bit, the trigger source, would also
    // change the select field.
    b->poke("gen", kConfig, b->peek("gen", kConfig) | (1u << 24));
    ASSERT_EQ(qz_GenMode(QZ_CH_2, QZ_GEN_MODE_CONTINUOUS), QZ_OK);
    // Continuous mode zeroes the three burst registers, so the settings can be restored just from
    // the library's cache.
    EXPECT_EQ(reg(b, 1, kBurstCount), 0u);
    EXPECT_EQ(reg(b, 1, kBurstReps), 0u);
    EXPECT_EQ(reg(b, 1, kBurstDelay), 0u);
    EXPECT_EQ(b->peek("gen", kConfig) & (1u << 24), 0u) << "continuous clears gated burst";
    // One mode call must rewrite the whole group: count 4, 10 repetitions as 9, and a delay of
    // 20000 - 4000 us, cut to 15999.
    ASSERT_EQ(qz_GenMode(QZ_CH_2, QZ_GEN_MODE_BURST), QZ_OK);
    EXPECT_EQ(reg(b, 1, kBurstCount), 4u);
    EXPECT_EQ(reg(b, 1, kBurstReps), 9u);
    EXPECT_EQ(reg(b, 1, kBurstDelay), 15999u);
}

TEST_F(GeneratorSettings, TriggerSources) {
    qz_gen_trig_src_t src;
    qz_gen_mode_t mode;
    const uint32_t gated_a = 1u << 8;
    ASSERT_EQ(qz_GenTriggerSource(QZ_CH_1, QZ_GEN_TRIG_SRC_GATED_BURST), QZ_OK);
    // Gated burst shares select value 2 with external 2, so bit 8 is what tells them apart. It has
    // to be cleared when another source is chosen, or the getter would go on reporting gated
    // burst.
    EXPECT_EQ(b->peek("gen", kConfig) & (gated_a | 0xF), gated_a | 2);
    ASSERT_EQ(qz_GenGetTriggerSource(QZ_CH_1, &src), QZ_OK);
    EXPECT_EQ(src, QZ_GEN_TRIG_SRC_GATED_BURST);
    ASSERT_EQ(qz_GenGetMode(QZ_CH_1, &mode), QZ_OK);
    EXPECT_EQ(mode, QZ_GEN_MODE_BURST);

    ASSERT_EQ(qz_GenTriggerSource(QZ_CH_1, QZ_GEN_TRIG_SRC_EXT_3), QZ_OK);
    EXPECT_EQ(b->peek("gen", kConfig) & (gated_a | 0xF), 3u);
    ASSERT_EQ(qz_GenGetTriggerSource(QZ_CH_1, &src), QZ_OK);
    EXPECT_EQ(src, QZ_GEN_TRIG_SRC_EXT_3);

    // Choosing the internal source also leaves burst mode, just as choosing gated burst entered
    // it.
    ASSERT_EQ(qz_GenTriggerSource(QZ_CH_1, QZ_GEN_TRIG_SRC_INTERNAL), QZ_OK);
    ASSERT_EQ(qz_GenGetMode(QZ_CH_1, &mode), QZ_OK);
    EXPECT_EQ(mode, QZ_GEN_MODE_CONTINUOUS);
    ASSERT_EQ(qz_GenGetTriggerSource(QZ_CH_1, &src), QZ_OK);
    EXPECT_EQ(src, QZ_GEN_TRIG_SRC_INTERNAL);
    EXPECT_EQ(b->peek("gen", kConfig) >> 16 & 0xF, 1u) << "channel B untouched";
}

TEST_F(GeneratorSettings, SoftwareTriggerStartsBursts) {
    ASSERT_EQ(qz_GenTriggerSource(QZ_CH_1, QZ_GEN_TRIG_SRC_EXT_2), QZ_OK);
    ASSERT_EQ(qz_GenTriggerSource(QZ_CH_2, QZ_GEN_TRIG_SRC_EXT_2), QZ_OK);
    // Continuous mode has set the count register to 0, so the trigger has to put the cached count
    // of 1 back before a burst can run.
    ASSERT_EQ(qz_GenMode(QZ_CH_1, QZ_GEN_MODE_CONTINUOUS), QZ_OK);
    ASSERT_EQ(qz_GenTrigger(0), QZ_OK);
    // Channel A changes from external 2 to internal, select 1, while channel B keeps its 2.
    EXPECT_EQ(b->peek("gen", kConfig) & 0x000F000Fu, 0x00020001u);
    EXPECT_EQ(reg(b, 0, kBurstCount), 1u) << "burst mode with the cached count";

    // Channel A goes back to select 2 first. Trigger 3 sets the lowest select bit of both
    // channels, turning 2 into 3 on each; from the 1 left by the previous trigger channel A would
    // stay at 1.
    ASSERT_EQ(qz_GenTriggerSource(QZ_CH_1, QZ_GEN_TRIG_SRC_EXT_2), QZ_OK);
    ASSERT_EQ(qz_GenTrigger(3), QZ_OK);
    EXPECT_EQ(b->peek("gen", kConfig) & 0x000F000Fu, 0x00030003u);
}

TEST_F(GeneratorSettings, AmplitudeAndOffsetUseTheCachedGain) {
    ASSERT_EQ(qz_GenAmp(QZ_CH_1, 0.5f), QZ_OK);
    ASSERT_EQ(qz_GenOffset(QZ_CH_1, 0.25f), QZ_OK);
    // x1: full scale 1.0 V, offset 12.
    EXPECT_EQ(reg(b, 0, kAmpOffset), ((2048u + 12) << 16) | 4096u);
    float amp = 0, off = 0;
    ASSERT_EQ(qz_GenGetAmp(QZ_CH_1, &amp), QZ_OK);
    ASSERT_EQ(qz_GenGetOffset(QZ_CH_1, &off), QZ_OK);
    EXPECT_NEAR(amp, 0.5f, 1.0f / 8192);
    EXPECT_NEAR(off, 0.25f, 1.0f / 8192);
}

TEST_F(GeneratorSettings, GainChangeSwitchesTheRelayAndRewritesOnlyTheOffset) {
    ASSERT_EQ(qz_GenAmp(QZ_CH_2, 0.5f), QZ_OK);
    ASSERT_EQ(qz_GenOffset(QZ_CH_2, 1.0f), QZ_OK);
    // The 0.5 V code made at x1 is 4096. The gain change leaves that code as it is, so the
    // amplitude must be set again to get the same volts on the new range.
    const uint32_t amp_before = reg(b, 1, kAmpOffset) & 0x3FFF;
    ASSERT_EQ(qz_GenSetGainOut(QZ_CH_2, 1), QZ_OK);
    Max7311FrontEnd fe{};
    ASSERT_TRUE(max7311_front_end(b->board(), &fe));
    EXPECT_TRUE(fe.x5[1]);
    EXPECT_FALSE(fe.x5[0]);
    // x5 of channel B: full scale 4.0 V, offset -24.
    EXPECT_EQ(reg(b, 1, kAmpOffset), ((2048u - 24) << 16) | amp_before);
    // The amplitude set now is coded with the x5 full scale.
    ASSERT_EQ(qz_GenAmp(QZ_CH_2, 1.0f), QZ_OK);
    EXPECT_EQ(reg(b, 1, kAmpOffset) & 0x3FFF, 2048u);
    int gain = 0;
    // The relay choice has two positions, but the cache keeps the caller's number, so a getter may
    // return 5 and should not be compared with 1.
    ASSERT_EQ(qz_GenSetGainOut(QZ_CH_2, 5), QZ_OK);
    ASSERT_EQ(qz_GenGetGainOut(QZ_CH_2, &gain), QZ_OK);
    EXPECT_EQ(gain, 5) << "the value given is kept";
}

TEST_F(GeneratorSettings, GainStaysWhenTheFrontEndDoesNotAnswer) {
    // With the device at 0x20 absent, the relay cannot be switched. The new gain and its offset
    // code must not be kept in that case, or later volts would be coded for a range the hardware
    // is not on.
    qzsim::set_i2c_fault(b->board(), 0, 0x20, qzsim::I2cFault::Absent);
    const uint32_t word = reg(b, 0, kAmpOffset);
    EXPECT_EQ(qz_GenSetGainOut(QZ_CH_1, 1), -1);
    int gain = -1;
    ASSERT_EQ(qz_GenGetGainOut(QZ_CH_1, &gain), QZ_OK);
    EXPECT_EQ(gain, 0);
    EXPECT_EQ(reg(b, 0, kAmpOffset), word);
    qzsim::set_i2c_fault(b->board(), 0, 0x20, qzsim::I2cFault::None);
}

TEST_F(GeneratorSettings, TemperatureBits) {
    bool on = false;
    ASSERT_EQ(qz_SetEnableTempProtection(QZ_CH_2, true), QZ_OK);
    ASSERT_EQ(qz_SetLatchTempAlarm(QZ_CH_1, true), QZ_OK);
    // The mask covers both settings on both channels, so a bit set on the wrong channel shows up
    // as well.
    EXPECT_EQ(b->peek("gen", kConfig) & 0x06000600u, (1u << 25) | (1u << 10));
    ASSERT_EQ(qz_GetEnableTempProtection(QZ_CH_2, &on), QZ_OK);
    EXPECT_TRUE(on);
    // The run-time alarm follows the output driver.
    ASSERT_EQ(qztest::qzsim({"set", b->dir(), "out2.overheat", "1"}).status, 0);
    ASSERT_EQ(qz_GetRuntimeTempAlarm(QZ_CH_2, &on), QZ_OK);
    EXPECT_TRUE(on);
    ASSERT_EQ(qz_GetRuntimeTempAlarm(QZ_CH_1, &on), QZ_OK);
    EXPECT_FALSE(on);
}

TEST_F(GeneratorSettings, ResetRestoresTheDefaults) {
    // The changes are spread over both channels and over registers, cached settings, the relay and
    // the output bit, so that each kind has something to restore.
    ASSERT_EQ(qz_GenFreq(QZ_CH_1, 5000.0f), QZ_OK);
    ASSERT_EQ(qz_GenWaveform(QZ_CH_2, QZ_WAVEFORM_SQUARE), QZ_OK);
    ASSERT_EQ(qz_GenSetGainOut(QZ_CH_2, 1), QZ_OK);
    ASSERT_EQ(qz_GenTriggerSource(QZ_CH_1, QZ_GEN_TRIG_SRC_GATED_BURST), QZ_OK);
    ASSERT_EQ(qz_GenOutEnable(QZ_CH_1), QZ_OK);
    ASSERT_EQ(qz_GenReset(), QZ_OK);
    for (qz_channel_t ch : {QZ_CH_1, QZ_CH_2}) {
        const int n = ch == QZ_CH_1 ? 0 : 1;
        bool enabled = true;
        float hz = 0;
        qz_gen_mode_t mode;
        qz_gen_trig_src_t src;
        int gain = -1, count = 0, reps = 0;
        ASSERT_EQ(qz_GenOutIsEnabled(ch, &enabled), QZ_OK);
        ASSERT_EQ(qz_GenGetFreq(ch, &hz), QZ_OK);
        ASSERT_EQ(qz_GenGetMode(ch, &mode), QZ_OK);
        ASSERT_EQ(qz_GenGetTriggerSource(ch, &src), QZ_OK);
        ASSERT_EQ(qz_GenGetGainOut(ch, &gain), QZ_OK);
        EXPECT_FALSE(enabled) << n;
        EXPECT_EQ(hz, 1000.0f) << n;
        EXPECT_EQ(mode, QZ_GEN_MODE_CONTINUOUS) << n;
        EXPECT_EQ(src, QZ_GEN_TRIG_SRC_INTERNAL) << n;
        EXPECT_EQ(gain, 0) << n;
        // Sine of 1.0 V at x1, also on channel B, which was at x5; offset
        // 0 V plus the x1 calibration offset.
        EXPECT_EQ(reg(b, n, kAmpOffset) & 0x3FFF, 8191u) << n;
        EXPECT_EQ(entry(b, n, 4096), 8191u) << n;
        EXPECT_EQ(entry(b, n, 8192 + 4096), 8192u) << n;
        EXPECT_EQ(reg(b, n, kWrap), 0x3FFFFFFFu) << n;
        EXPECT_EQ(reg(b, n, kStep), 4295u) << n;
        // The caches hold count 1 and repetitions 1 for the next burst.
        ASSERT_EQ(qz_GenMode(ch, QZ_GEN_MODE_BURST), QZ_OK);
        ASSERT_EQ(qz_GenGetBurstCount(ch, &count), QZ_OK);
        ASSERT_EQ(qz_GenGetBurstRepetitions(ch, &reps), QZ_OK);
        EXPECT_EQ(count, 1);
        EXPECT_EQ(reps, 1);
    }
    // Offset 0 V leaves the bare x1 calibration: 12 on channel A and -7 on channel B. The x5 value
    // for channel B would be 16384 - 24.
    EXPECT_EQ(reg(b, 0, kAmpOffset) >> 16, 12u);
    EXPECT_EQ(reg(b, 1, kAmpOffset) >> 16, 16384u - 7);
    // Read from the emulated expander, this shows that the relay itself went back, not just the
    // cached gain.
    Max7311FrontEnd fe{};
    ASSERT_TRUE(max7311_front_end(b->board(), &fe));
    EXPECT_FALSE(fe.x5[1]);
}

}  // namespace
