// The acquisition engine of the emulated FPGA, driven through its registers
// and board time: arming and reset, the write pointer, trigger acceptance and
// delay, level and external triggers, decimation, averaging, arm keep, the
// read-only words, and each sample against the converter's codes.
#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../../sim/models/acquisition.h"
#include "../../sim/models/acquisition_map.h"
#include "../../sim/models/analog.h"
#include "../../sim/models/generator_map.h"
#include "register_map.h"
#include "board_fixture.h"
#include "registry.h"

namespace {

using namespace qzsim::osc_map;

// Serves twice: it wraps a position in the buffer of 16384 samples, and it cuts a number to the 14
// bits of a converter code.
constexpr uint32_t kMask = 0x3FFF;
constexpr uint64_t kMs = 1000000;

// Encodes a signed code for a register in 14-bit two's complement: -1500 becomes 16384 - 1500 =
// 14884. The function of the same name in qzsim, used in sample(), goes the other way.
uint32_t code14(int32_t c) { return static_cast<uint32_t>(c) & kMask; }

class AcquisitionEngine : public qztest::BoardTest {
protected:
    void SetUp() override {
        BoardTest::SetUp();
        // A fatal failure in the base only leaves the base's function; without this return the
        // settings below would go to a board that may not exist.
        if (HasFatalFailure()) return;
        // Nominal, noise-free inputs: 1 V is 8192 codes.
        for (const char* ch : {"in1", "in2"}) {
            set(std::string(ch) + ".noise", "0");
            set(std::string(ch) + ".gain.lv", "1");
            set(std::string(ch) + ".offset.lv", "0");
        }
    }

public:
    qzsim::Board board() const { return b->board(); }
    void set(const std::string& key, const std::string& value) const { b->board().set_setting(key, value); }
    uint32_t reg(uint32_t off) const { return b->peek("osc", off); }
    void poke(uint32_t off, uint32_t value) const { b->poke("osc", off, value); }

    // Buffer words as a program reads them, without reaching the emulator.
    int32_t sample(int ch, uint32_t pos) const {
        // The window is indexed in 32-bit words while the map holds byte offsets, hence the
        // division by 4. Masking the position lets callers pass t - 1 with t = 0 and get position
        // 16383.
        const volatile uint32_t* w = b->board().window(kWindow);
        return qzsim::code14(w[kBuffer[ch] / 4 + (pos & kMask)]);
    }
    // The buffer from the oldest sample to the newest.
    std::vector<int32_t> in_order(int ch) const {
        // The write pointer names the newest sample, so the one after it is the oldest. This holds
        // only once 16384 samples have been written.
        uint32_t oldest = (reg(kWritePointer) + 1) & kMask;
        std::vector<int32_t> v(16384);
        for (uint32_t i = 0; i < 16384; ++i) v[i] = sample(ch, oldest + i);
        return v;
    }

    static void sleep_ns(uint64_t ns) {
        // Seconds are split off because nanosleep refuses a nanosecond part of 1000000000 or more.
        // The tests count on board time advancing by exactly the time slept, down to a single 4 ns
        // clock.
        timespec ts{static_cast<time_t>(ns / 1000000000u), static_cast<long>(ns % 1000000000u)};
        nanosleep(&ts, nullptr);
    }

    // Settings first, then reset and arm in one store, as a program does.
    void arm(uint32_t decimation, uint32_t source, uint32_t delay_reg, bool averaging = false, bool keep = false) const {
        poke(kDecimation, decimation);
        poke(kAveraging, averaging ? 1 : 0);
        poke(kDelay, delay_reg);
        poke(kTriggerSource, source);
        // The reset bit goes in with the arm bit, so every capture started here begins at position
        // 0. Tests that want to go on from the old pointer write kConfig themselves.
        poke(kConfig, kReset | kArm | (keep ? kArmKeep : 0));
    }
    bool armed() const { return reg(kConfig) & kArm; }
    bool triggered() const { return reg(kConfig) & kTriggered; }
};

TEST_F(AcquisitionEngine, ImmediateCaptureFillsBothBuffersAndStops) {
    set("in1.source", "dc 0.25");
    set("in2.source", "dc -0.25");
    volatile uint32_t* w = b->board().window(kWindow);
    // Fills both buffers with a code of 5461, far from the +-2048 expected, so a position the
    // capture missed stands out.
    for (uint32_t i = 0; i < kSamples; ++i) w[kBuffer[0] / 4 + i] = w[kBuffer[1] / 4 + i] = 0x1555;

    // The buffer takes 16384 * 64 * 4 ns, about 4.2 ms, so the second slept below is ample.
    arm(64, kSourceImmediate, kDelayBias, true);
    EXPECT_EQ(reg(kConfig) & kReset, 0u) << "the reset acts once and clears itself";
    sleep_ns(1000 * kMs);

    EXPECT_FALSE(armed()) << "a complete capture disarms the engine";
    EXPECT_TRUE(triggered());
    EXPECT_EQ(reg(kWritePointer), 16383u);
    // The trigger sits at 8191 and 8192 samples follow it, which ends the capture at position
    // 16383.
    EXPECT_EQ(reg(kTriggerPointer), 8191u);
    EXPECT_EQ(reg(kPreTrigger), 8191u);
    const int32_t c1 = sample(0, 0), c2 = sample(1, 0);
    // A quarter volt at 8192 codes per volt is 2048.
    EXPECT_NEAR(c1, 2048, 2);
    EXPECT_NEAR(c2, -2048, 2);
    int mismatches = 0;
    // A constant input without noise gives one code per channel, so every position can be compared
    // with the first.
    for (uint32_t p = 0; p < 16384; ++p) mismatches += (sample(0, p) != c1) + (sample(1, p) != c2);
    EXPECT_EQ(mismatches, 0) << "every position holds a sample of this capture";

    set("in1.source", "dc -0.5");
    // The input has changed and time has passed, so any sample still being written would differ
    // from the old code.
    sleep_ns(10 * kMs);
    EXPECT_EQ(sample(0, 5), c1) << "a stopped engine writes nothing";
    EXPECT_EQ(reg(kWritePointer), 16383u);
}

TEST_F(AcquisitionEngine, WritePointerCountsDecimatedSamples) {
    poke(kConfig, kReset);
    EXPECT_EQ(reg(kWritePointer), 16383u) << "after a reset the next sample goes to position 0";
    EXPECT_EQ(reg(kPreTrigger), 0u);

    struct Case {
        uint32_t decimation;
        uint64_t samples;
        uint32_t write_pointer;
    };
    // The last case writes more than a buffer: 16389 samples end at index 16388, which wraps to
    // position 4, while the pre-trigger count goes on to 16389.
    const Case cases[] = {{1, 11, 10}, {8, 100, 99}, {1024, 3, 2}, {64, 16384 + 5, 4}};
    for (const Case& c : cases) {
        arm(c.decimation, kSourceNone, kDelayBias);
        // A sample takes 4 ns times the decimation, so this is the exact time for the wanted
        // number.
        sleep_ns(c.samples * 4 * c.decimation);
        EXPECT_EQ(reg(kWritePointer), c.write_pointer) << c.decimation;
        EXPECT_EQ(reg(kPreTrigger), c.samples) << "no trigger: every sample counts " << c.decimation;
        EXPECT_TRUE(armed());
        EXPECT_FALSE(triggered());
    }
    // Clearing the arm bit without a reset leaves the pointer at 4, where the last case ended.
    poke(kConfig, 0);  // disarmed by the program
    sleep_ns(kMs);
    EXPECT_EQ(reg(kWritePointer), 4u);
}

TEST_F(AcquisitionEngine, TriggerDelayCountsSamplesAfterTheTrigger) {
    // The trigger is accepted once the buffer will hold a whole capture when
    // the engine stops; delay + 8192 samples follow the trigger sample.
    struct Case {
        uint32_t delay_reg;
        uint32_t trigger_pointer;
        uint64_t samples_to_stop;
    };
    // The register value is the number of samples after the trigger. With 0 the trigger is the
    // last sample, at 16383. With 20000 it is the very first, and the engine stops after 20001
    // samples with its write pointer wrapped to 20000 - 16384 = 3616.
    const Case cases[] = {{0, 16383, 16384}, {kDelayBias, 8191, 16384}, {16383, 0, 16384}, {20000, 0, 20001}};
    for (const Case& c : cases) {
        arm(1, kSourceImmediate, c.delay_reg);
        // Stops one sample short of the end, then adds a single clock, so the moment of stopping
        // is fixed to the sample.
        sleep_ns((c.samples_to_stop - 1) * 4);
        EXPECT_TRUE(armed()) << c.delay_reg;
        EXPECT_FALSE(triggered()) << "the status waits for the samples after the trigger " << c.delay_reg;
        sleep_ns(4);
        EXPECT_EQ(reg(kTriggerPointer), c.trigger_pointer) << c.delay_reg;
        EXPECT_FALSE(armed()) << c.delay_reg;
        EXPECT_TRUE(triggered()) << c.delay_reg;
        EXPECT_EQ(reg(kWritePointer), (c.samples_to_stop - 1) & kMask) << c.delay_reg;
        // As many samples come before the trigger as are needed to fill the buffer together with
        // those after it, and none once the delay alone fills it.
        EXPECT_EQ(reg(kPreTrigger), 16383u - std::min(c.delay_reg, 16383u)) << c.delay_reg;
    }
}

TEST_F(AcquisitionEngine, LevelTriggerFiresOnItsChannelAndEdge) {
    set("in1.source", "sine 0.5 100000");
    set("in2.source", "square 0.4 70000 0.1");
    struct Case {
        uint32_t source;
        int ch;
        int32_t threshold;
        bool rising;
    };
    const Case cases[] = {{kSourceCh1Rising, 0, 1000, true},
                          {kSourceCh1Falling, 0, -1500, false},
                          {kSourceCh2Rising, 1, 800, true},
                          {kSourceCh2Falling, 1, 820, false}};
    const int32_t hysteresis = 100;
    for (const Case& c : cases) {
        poke(c.ch ? kThreshold[1] : kThreshold[0], code14(c.threshold));
        poke(c.ch ? kHysteresis[1] : kHysteresis[0], code14(hysteresis));
        // The extra 100 moves the stop to 8292 samples after the trigger, which shows in the write
        // pointer check at the end.
        arm(8, c.source, kDelayBias + 100);
        sleep_ns(10 * kMs);
        ASSERT_TRUE(triggered()) << c.source;
        uint32_t t = reg(kTriggerPointer);
        // The pair around the trigger pointer has to straddle the threshold; t - 1 may wrap to the
        // end of the buffer.
        int32_t at = sample(c.ch, t), before = sample(c.ch, t - 1);
        if (c.rising) {
            EXPECT_GE(at, c.threshold) << c.source;
            EXPECT_LT(before, c.threshold) << c.source;
        } else {
            EXPECT_LE(at, c.threshold) << c.source;
            EXPECT_GT(before, c.threshold) << c.source;
        }
        // Primed by a swing beyond the hysteresis within the period before.
        bool primed = false;
        // At 32 ns per sample, 400 samples are 12.8 us. That is longer than the sine's period of
        // 10 us and longer than half the square's period, about 7.1 us, so the opposite swing lies
        // within reach.
        for (uint32_t i = 1; i < 400; ++i) {
            int32_t v = sample(c.ch, t - i);
            // A rising trigger needs an earlier sample below the threshold by more than the
            // hysteresis, a falling one a sample above it by more.
            primed = primed || (c.rising ? v < c.threshold - hysteresis : v > c.threshold + hysteresis);
        }
        EXPECT_TRUE(primed) << c.source;
        EXPECT_EQ(reg(kWritePointer), (t + kDelayBias + 100) & kMask) << c.source;
    }
}

TEST_F(AcquisitionEngine, HysteresisKeepsASmallSwingFromTriggering) {
    set("in1.source", "sine 0.02 10000");  // +-164 codes
    poke(kThreshold[0], 0);
    // The sine reaches only -164, never below -200, so no crossing of 0 may count.
    poke(kHysteresis[0], 200);
    arm(1, kSourceCh1Rising, kDelayBias);
    sleep_ns(20 * kMs);
    EXPECT_FALSE(triggered());
    EXPECT_TRUE(armed());
    // 20 ms at 4 ns each are 5,000,000 samples: the count goes on although the buffer has wrapped
    // many times.
    EXPECT_EQ(reg(kPreTrigger), 20 * kMs / 4);

    // A register change takes effect at the next tick, without re-arming.
    poke(kHysteresis[0], 100);
    // Now -164 is below -100, and 1 ms holds ten periods of the 10 kHz sine, so a primed crossing
    // is certain to come.
    sleep_ns(kMs);
    EXPECT_TRUE(triggered());
    uint32_t t = reg(kTriggerPointer);
    EXPECT_GE(sample(0, t), 0);
    EXPECT_LT(sample(0, t - 1), 0);
}

TEST_F(AcquisitionEngine, ALongWaitFindsTheFirstCrossingAfterAcceptance) {
    // A 1 Hz sine at the full rate: the rising crossing at 1 s lies 250
    // million samples after arming, and must be found to the sample.
    set("in1.source", "sine 0.5 1");
    poke(kThreshold[0], 0);
    poke(kHysteresis[0], 50);
    // The sine runs on board time, not from the moment of arming, so the start has to be noted to
    // place the trigger on that scale.
    const uint64_t armed_at = b->board().now_ns();
    arm(1, kSourceCh1Rising, kDelayBias);
    sleep_ns(1500 * kMs);
    ASSERT_TRUE(triggered());
    uint32_t t = reg(kTriggerPointer);
    EXPECT_GE(sample(0, t), 0);
    EXPECT_LT(sample(0, t - 1), 0);
    // Sample k ends at armed_at + 4 (k + 1) ns; the code reaches 0 within a
    // code step (about 40 us) of the crossing.
    double trigger_ns = static_cast<double>(armed_at) + 4.0 * (reg(kPreTrigger) + 1);
    // At the crossing the sine climbs 0.5 * 8192 * 2 pi, about 25700 codes per second, or some 39
    // us per code; 50 us covers one such step.
    EXPECT_NEAR(trigger_ns, 1e9, 50000.0);
    EXPECT_EQ(reg(kWritePointer), (t + kDelayBias) & kMask);
}

TEST_F(AcquisitionEngine, ExternalTriggerFollowsTheTriggerInput) {
    // The trigger DAC of a new board is at 0 V; the square is high for the
    // first half of each millisecond, from board time 0.
    set("ext.source", "square 1 1000");
    struct Case {
        uint32_t source;
        uint64_t edge_phase_ns;
    };
    for (const Case& c : {Case{kSourceExtRising, 0}, Case{kSourceExtFalling, kMs / 2}}) {
        // Rounds the start down to a multiple of 4 ns, the clock grid on which samples end.
        const uint64_t grid = b->board().now_ns() / 4 * 4;
        arm(8, c.source, kDelayBias);
        sleep_ns(5 * kMs);
        ASSERT_TRUE(triggered()) << c.source;
        // Sample k ends 32 (k + 1) ns after arming; accepted from k = 8191.
        uint64_t accepted = grid + 32 * 8192;
        // Rounds up to the next edge of the wanted kind. From a grid of 0, 262144 gives 1000000
        // for the rising edge and 500000 for the falling one. The unsigned subtraction may wrap
        // below zero, but adding kMs - 1 brings it back.
        uint64_t edge = (accepted - c.edge_phase_ns + kMs - 1) / kMs * kMs + c.edge_phase_ns;
        uint64_t stamp = grid + 32 * (reg(kPreTrigger) + 1);
        EXPECT_GE(stamp, edge) << c.source;
        // The edge falls somewhere within a sample, so the stamp at the sample's end may lie up to
        // one sample of 32 ns behind it.
        EXPECT_LE(stamp, edge + 32) << c.source;
    }
    set("ext.source", "ground");
    // A grounded input stays level and has no edge to offer, so the engine must go on waiting.
    arm(8, kSourceExtRising, kDelayBias);
    sleep_ns(5 * kMs);
    EXPECT_FALSE(triggered());
}

TEST_F(AcquisitionEngine, DecimationSetsTheSampleSpacing) {
    // Eight periods in a buffer of 16384 samples of 4 x D ns each.
    for (uint32_t d : {1u, 8u, 1024u, 65536u}) {
        // The frequency follows the decimation so that each buffer spans eight periods: at 1 a
        // buffer lasts 65.536 us, which needs about 122070 Hz.
        double hz = 8.0 / (16384.0 * 4e-9 * d);
        set("in1.source", "sine 0.5 " + std::to_string(hz));
        arm(d, kSourceImmediate, kDelayBias);
        sleep_ns(16384ull * 4 * d + kMs);
        ASSERT_TRUE(triggered()) << d;
        std::vector<int32_t> v = in_order(0);
        int rising = 0;
        // Counts steps from negative to non-negative. The samples must be in time order, or the
        // seam of the ring could add a false crossing.
        for (size_t i = 1; i < v.size(); ++i) rising += v[i - 1] < 0 && v[i] >= 0;
        // A crossing right at either end of the buffer may fall just outside it, hence the
        // tolerance of one.
        EXPECT_NEAR(rising, 8, 1) << d;
    }
}

TEST_F(AcquisitionEngine, AveragingTakesTheMeanOfTheDecimatedClocks) {
    set("in1.source", "dc 0.1");
    set("in1.noise", "0.01");  // about 82 codes rms
    // Captures one buffer and returns the standard deviation of its samples; the mean goes out
    // through the pointer.
    auto spread = [&](bool averaging, double* mean) {
        arm(64, kSourceImmediate, kDelayBias, averaging);
        sleep_ns(100 * kMs);
        std::vector<int32_t> v = in_order(0);
        double s = 0, s2 = 0;
        for (int32_t x : v) s += x;
        *mean = s / v.size();
        for (int32_t x : v) s2 += (x - *mean) * (x - *mean);
        return std::sqrt(s2 / v.size());
    };
    double mean_plain, mean_avg;
    double plain = spread(false, &mean_plain);
    double averaged = spread(true, &mean_avg);
    EXPECT_NEAR(plain, 82, 12);
    // Averaging 64 independent noise values divides their rms by the square root of 64: 82 / 8 is
    // about 10 codes.
    EXPECT_NEAR(averaged, 82 / 8.0, 3) << "the mean of 64 clocks";
    // 0.1 V is 819.2 codes; the mean rounds to the nearest code, it does not truncate.
    EXPECT_NEAR(mean_plain, 819.2, 2.0);
    // Over 16384 samples the noise moves this mean by only about 0.08 codes, so the narrow limit
    // can tell rounding from truncation, which would pull it down by half a code to about 818.7.
    // The plain mean is eight times noisier and gets a wider limit.
    EXPECT_NEAR(mean_avg, 819.2, 0.25);
}

TEST_F(AcquisitionEngine, ArmKeepWritesOnAfterTheCapture) {
    arm(1, kSourceImmediate, kDelayBias, false, true);
    sleep_ns(16384 * 4);
    EXPECT_TRUE(triggered());
    EXPECT_TRUE(armed()) << "arm keep: the engine does not disarm itself";
    EXPECT_EQ(reg(kWritePointer), 16383u);
    sleep_ns(10 * 4);
    // Ten more samples carry the pointer from 16383 around to 9, while the trigger pointer stays
    // where the capture left it.
    EXPECT_EQ(reg(kWritePointer), 9u);
    EXPECT_EQ(reg(kTriggerPointer), 8191u);
    EXPECT_TRUE(triggered());

    // The capture is already complete and only the keep bit held the engine running. The same
    // store on a stopped engine starts a new capture, as the next test shows.
    poke(kConfig, kArm);  // keep off: the engine stops at once
    EXPECT_FALSE(armed());
    sleep_ns(10 * 4);
    EXPECT_EQ(reg(kWritePointer), 9u);
}

TEST_F(AcquisitionEngine, ArmingAgainStartsANewCaptureWhereTheLastEnded) {
    arm(1, kSourceImmediate, kDelayBias);
    sleep_ns(16384 * 4);
    ASSERT_TRUE(triggered());
    ASSERT_FALSE(armed());
    // Arms without a reset: the status and the pre-trigger count start afresh, but the write
    // pointer stays at 16383, so the next sample goes to position 0.
    poke(kConfig, kArm);
    EXPECT_FALSE(triggered()) << "arming clears the status";
    sleep_ns(100 * 4);
    EXPECT_EQ(reg(kPreTrigger), 100u);
    EXPECT_EQ(reg(kWritePointer), 99u) << "the write pointer goes on from the last capture";
    // 100 + 16284 = 16384 samples complete the capture exactly.
    sleep_ns(16284 * 4);
    EXPECT_TRUE(triggered());
    EXPECT_EQ(reg(kTriggerPointer), 8191u);
}

TEST_F(AcquisitionEngine, ReadOnlyWordsShowTheEngineWhateverIsStored) {
    arm(1, kSourceNone, kDelayBias);
    // 40 ns are ten samples, positions 0 to 9. No board time is slept after this, so the values
    // read below are those from before the stores.
    sleep_ns(40);
    poke(kWritePointer, 0x1234);
    poke(kTriggerPointer, 0x2345);
    poke(kPreTrigger, 0xDEADBEEF);
    // Storing the triggered bit must not set the status, and arming an engine that already runs
    // must not restart it.
    poke(kConfig, kArm | kTriggered);
    EXPECT_EQ(reg(kWritePointer), 9u);
    EXPECT_EQ(reg(kTriggerPointer), 0u);
    EXPECT_EQ(reg(kPreTrigger), 10u);
    EXPECT_FALSE(triggered());
    EXPECT_TRUE(armed());
}

// Whatever the waveform, grid, noise or tick boundaries, each sample is the
// converter's code at its clock, or the mean of the codes it averages,
// rounded to the nearest code with halves up.
TEST_F(AcquisitionEngine, SamplesAreTheConvertersCodesAtTheirClocks) {
    namespace gen = qzsim::gen_map;
    // Conversion by conversion, noise too: the exact model.
    set("noise.exact", "1");
    volatile uint32_t* g = b->board().window(gen::kWindow);
    ASSERT_NE(g, nullptr);
    const uint32_t kFull = 0x3FFFFFFF, kInternal = gen::kSelectInternal;
    struct Case {
        const char* name;
        const char* source;  // of input 1
        bool flat_table;
        uint32_t amp_offset, wrap, step, config;
        uint32_t bursts, reps, delay_us;
    } cases[] = {
        {"1 kHz", "loopback", false, 8191, kFull, 4295, kInternal, 0, 0, 0},
        {"1 Hz", "loopback", false, 8191, kFull, 4, kInternal, 0, 0, 0},
        {"0 Hz", "loopback", false, 4096, kFull, 0, kInternal, 0, 0, 0},
        {"short table, 100 kHz", "loopback", false, 6000 | 300u << 16, (1000u << 16) - 1, 26214400, kInternal, 0, 0, 0},
        {"slow, wrap off the entry grid", "loopback", false, 8191, (1000u << 16) + 40000, 300, kInternal, 0, 0, 0},
        {"wraps within a few clocks", "loopback", false, 8191, kFull, kFull / 3, kInternal, 0, 0, 0},
        {"three bursts then rest", "loopback", false, 8191 | 200u << 16, kFull, 42950, kInternal, 3, 2, 20},
        {"endless bursts", "loopback", false, 8191, kFull, 429497, kInternal, 2, gen::kEndlessRepetitions, 7},
        {"flat table", "loopback", true, 8191, kFull, 4295, kInternal, 0, 0, 0},
        {"stopped, at its offset", "loopback", false, 8191 | 500u << 16, kFull, 4295, 0, 0, 0, 0},
        {"disabled", "loopback", false, 8191, kFull, 4295, kInternal | gen::kOutputDisable, 0, 0, 0},
        {"own sine", "sine 0.4 12345", false, 8191, kFull, 4295, kInternal, 0, 0, 0},
        // Half a code of offset: where the sine is 0 the code is a tie, 0.5 exactly.
        {"own sine on rounding ties", "sine 0.4 1000 0.00006103515625", false, 8191, kFull, 4295, kInternal, 0, 0, 0},
        {"own dc", "dc 0.3", false, 8191, kFull, 4295, kInternal, 0, 0, 0},
        {"own square", "square 0.3 23456 0.05", false, 8191, kFull, 4295, kInternal, 0, 0, 0},
        {"open", "open", false, 8191, kFull, 4295, kInternal, 0, 0, 0},
    };
    const struct {
        uint32_t decimation;
        bool averaging;
    } grids[] = {{1, false}, {64, true}, {100, true}, {1024, false}, {128, true}};
    for (const Case& c : cases) {
        for (uint32_t i = 0; i < gen::kTableEntries; ++i) {
            const double x = 6.283185307179586 * i / gen::kTableEntries;
            const int32_t v = c.flat_table ? 3000 : static_cast<int32_t>(std::lround(8191 * std::sin(x)));
            g[gen::kTable[0] / 4 + i] = code14(v);
        }
        g[gen::block_reg(0, gen::kAmplitudeOffset) / 4] = c.amp_offset;
        g[gen::block_reg(0, gen::kCounterWrap) / 4] = c.wrap;
        g[gen::block_reg(0, gen::kCounterStep) / 4] = c.step;
        g[gen::block_reg(0, gen::kBurstCount) / 4] = c.bursts;
        g[gen::block_reg(0, gen::kBurstRepetitions) / 4] = c.reps;
        g[gen::block_reg(0, gen::kBurstDelay) / 4] = c.delay_us;
        g[gen::kConfig / 4] = c.config | gen::kOutputDisable << gen::kChannelShift;
        set("in1.source", c.source);
        for (size_t gi = 0; gi < std::size(grids); ++gi) {
            const uint32_t d = grids[gi].decimation;
            const bool averaging = grids[gi].averaging;
            const bool noisy = gi % 2 == 1;
            set("in1.noise", noisy ? "0.003" : "0");
            std::string what = std::string(c.name) + ", decimation " + std::to_string(d) +
                               (averaging ? ", averaging" : "") + (noisy ? ", noise" : "");
            arm(d, kSourceImmediate, kDelayBias, averaging, true);
            // Ticks of uneven length, more than a buffer in all: positions wrap around.
            for (double part : {0.3, 0.9, 0.45}) sleep_ns(static_cast<uint64_t>(part * 16384 * 4 * d));
            qzsim::AcqStatus st;
            ASSERT_TRUE(qzsim::acquisition_status(b->board(), &st));
            ASSERT_EQ(st.filled, 16384u) << what;
            const std::shared_ptr<const qzsim::Signals> sig = qzsim::signals_now(b->board());
            const uint64_t newest = st.newest_ns / 4;
            const uint32_t m = averaging ? std::min(d, 64u) : 1;
            // Input 1; input 2 sees output 2, disabled all along, which a case of the table covers.
            const std::vector<int32_t> got = in_order(0);
            size_t wrong = 0, first_wrong = 0;
            int32_t expected_there = 0;
            for (uint32_t j = 0; j < 16384; ++j) {
                const uint64_t last = newest - static_cast<uint64_t>(16383 - j) * d;
                const uint64_t first = last - (m == 1 ? 0 : d - 1);
                int64_t sum = 0;
                for (uint32_t k = 0; k < m; ++k)
                    sum += sig->adc_code(0, static_cast<double>((first + uint64_t{k} * d / m) * 4));
                const auto expected = static_cast<int32_t>(std::floor((sum + m / 2) / static_cast<double>(m)));
                if (got[j] != expected && wrong++ == 0) {
                    first_wrong = j;
                    expected_there = expected;
                }
            }
            EXPECT_EQ(wrong, 0u) << what << ": first at " << first_wrong << ", " << got[first_wrong] << " instead of "
                                 << expected_there;
        }
    }
}

// Residuals of an averaged capture (decimation kD, 64 conversions a
// sample) of input 1 from the mean of its noise-free codes, with the
// board's noise as wired, drawn for the mean or conversion by conversion.
std::vector<double> averaged_residuals(const AcquisitionEngine& t, const std::function<void(bool)>& wire, bool exact,
                                       uint32_t kD) {
    constexpr uint32_t kM = 64;
    t.set("noise.exact", exact ? "1" : "0");
    wire(true);
    t.arm(kD, kSourceImmediate, kDelayBias, true, true);
    for (double part : {0.4, 0.4, 0.4}) t.sleep_ns(static_cast<uint64_t>(part * 16384 * 4 * kD));
    qzsim::AcqStatus st;
    EXPECT_TRUE(qzsim::acquisition_status(t.board(), &st));
    const std::vector<int32_t> got = t.in_order(0);
    wire(false);
    const std::shared_ptr<const qzsim::Signals> quiet = qzsim::signals_now(t.board());
    const uint64_t newest = st.newest_ns / 4;
    std::vector<double> out(got.size());
    for (uint32_t j = 0; j < got.size(); ++j) {
        const uint64_t first = newest - static_cast<uint64_t>(16383 - j) * kD - (kD - 1);
        double sum = 0;
        for (uint32_t k = 0; k < kM; ++k)
            sum += quiet->adc_code(0, static_cast<double>((first + uint64_t{k} * kD / kM) * 4));
        out[j] = got[j] - sum / kM;
    }
    return out;
}

double mean_of(const std::vector<double>& v) {
    double s = 0;
    for (double x : v) s += x;
    return s / v.size();
}

double rms_about_mean(const std::vector<double>& v) {
    const double m = mean_of(v);
    double s = 0;
    for (double x : v) s += (x - m) * (x - m);
    return std::sqrt(s / v.size());
}

// The two-sample Kolmogorov-Smirnov distance.
double ks_distance(std::vector<double> a, std::vector<double> b) {
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    double d = 0;
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        const double x = std::min(a[i], b[j]);
        while (i < a.size() && a[i] <= x) ++i;
        while (j < b.size() && b[j] <= x) ++j;
        d = std::max(d, std::fabs(static_cast<double>(i) / a.size() - static_cast<double>(j) / b.size()));
    }
    return d;
}

TEST_F(AcquisitionEngine, AveragedNoiseDrawnForTheMeanMatchesTheConversionsNoise) {
    // An averaged sample of a noisy input draws its noise as one draw from
    // the distribution of the mean of its conversions' noise and rounding.
    // Against the exact model (noise.exact 1), over a buffer of samples:
    // the same bias, the same spread, the same distribution.
    namespace gen = qzsim::gen_map;
    volatile uint32_t* g = b->board().window(gen::kWindow);
    ASSERT_NE(g, nullptr);
    for (uint32_t i = 0; i < gen::kTableEntries; ++i)
        g[gen::kTable[0] / 4 + i] =
            code14(static_cast<int32_t>(std::lround(8191 * std::sin(6.283185307179586 * i / gen::kTableEntries))));
    g[gen::block_reg(0, gen::kAmplitudeOffset) / 4] = 4096;
    g[gen::block_reg(0, gen::kCounterWrap) / 4] = 0x3FFFFFFF;
    g[gen::block_reg(0, gen::kCounterStep) / 4] = 4295;  // 1 kHz
    g[gen::kConfig / 4] = gen::kSelectInternal | gen::kOutputDisable << gen::kChannelShift;
    const struct {
        const char* name;
        std::function<void(bool)> wire;  // noisy or not
    } cases[] = {
        {"dc with input noise", [&](bool noisy) {
             set("in1.source", "dc 0.1");
             set("in1.noise", noisy ? "0.002" : "0");
         }},
        {"open input", [&](bool noisy) { set("in1.source", noisy ? "open" : "ground"); }},
        {"own sine with its noise",
         [&](bool noisy) { set("in1.source", noisy ? "sine 0.4 1234 0 0.003" : "sine 0.4 1234"); }},
        {"loopback with input noise", [&](bool noisy) {
             set("in1.source", "loopback");
             set("in1.noise", noisy ? "0.0004" : "0");
         }},
    };
    // 64 conversions a sample, every clock or spread unevenly over 100.
    for (uint32_t d : {64u, 100u}) {
        for (const auto& c : cases) {
            const std::string what = std::string(c.name) + ", decimation " + std::to_string(d);
            const std::vector<double> exact = averaged_residuals(*this, c.wire, true, d);
            const std::vector<double> drawn = averaged_residuals(*this, c.wire, false, d);
            const double spread = rms_about_mean(exact);
            EXPECT_GT(spread, 0.5) << what << ": the noise shows";
            // 16384 samples: the mean is known to spread / 128, the rms to about 0.6 %.
            EXPECT_NEAR(mean_of(drawn), mean_of(exact), 5 * spread / 128) << what;
            EXPECT_NEAR(rms_about_mean(drawn) / spread, 1.0, 0.04) << what;
            EXPECT_LT(ks_distance(drawn, exact), 0.025) << what;
        }
    }
}

TEST_F(AcquisitionEngine, ASineSourcesCodesRunAsItsFormulaGivesThemEvenOnRoundingTies) {
    // Runs of codes turn the sine by a rotation; where that lands close to
    // a rounding boundary the formula decides. Half a code of offset puts
    // the codes on ties wherever the sine is 0: every other clock at 62.5 MHz.
    const struct {
        const char* source;
        uint64_t first_clock, stride;
    } cases[] = {
        {"sine 0.4 62500000 0.00006103515625", 0, 1},
        {"sine 0.4 62500000 0.00006103515625", 987654321, 2},
        {"sine 0.4 1000 0.00006103515625", 0, 250},
        {"sine 0.7 12345.678 -0.1", 123456789, 3},
    };
    for (const auto& c : cases) {
        set("in1.source", c.source);
        const std::shared_ptr<const qzsim::Signals> sig = qzsim::signals_now(b->board());
        constexpr size_t kN = 100000;
        std::vector<int32_t> run(kN);
        sig->clock_codes(0, c.first_clock, c.stride, kN, run.data());
        size_t wrong = 0;
        for (size_t i = 0; i < kN; ++i)
            wrong += run[i] != sig->adc_code(0, static_cast<double>((c.first_clock + i * c.stride) * 4));
        EXPECT_EQ(wrong, 0u) << c.source << " from clock " << c.first_clock;
        // An averaged sample's 64 conversions spread unevenly over 100 clocks.
        constexpr uint32_t kD = 100, kM = 64;
        int32_t spread[kM];
        wrong = 0;
        for (uint64_t first = c.first_clock; first < c.first_clock + 1000 * kD; first += kD) {
            sig->spread_codes(0, first, kD, kM, spread);
            for (uint32_t j = 0; j < kM; ++j)
                wrong += spread[j] != sig->adc_code(0, static_cast<double>((first + uint64_t{j} * kD / kM) * 4));
        }
        EXPECT_EQ(wrong, 0u) << c.source << ", spread conversions from clock " << c.first_clock;
    }
}

}  // namespace
