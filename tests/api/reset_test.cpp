// Reset to defaults: qz_Init on a fresh board, qz_Reset after changes, the
// order in which the front end is switched, and what qz-sim show sees.
#include <cmath>
#include <string>
#include <vector>

#include "acquisition_fixture.h"

namespace {

using namespace acqtest;

// Checks that qz_Init and qz_Reset bring every block they cover to the same defaults, whatever the
// board held before. SetUp stores a front-end record on the board before any test initialises the
// library. The tests then follow one path: disturb() moves settings away from their defaults, a
// reset or a new init follows, and expect_defaults() reads them back through the getters, the
// registers and the front-end model. Both helpers use fatal assertions, which return only from the
// helper, so a test that goes on afterwards asks for failures itself.
class ResetTest : public qztest::BoardTest {
protected:
    void SetUp() override {
        qztest::BoardTest::SetUp();
        if (HasFatalFailure()) return;
        store_record(*b, front_end_record());
    }
    void TearDown() override {
        qz_Release();
        qztest::BoardTest::TearDown();
    }

    // Everything the reset promises, through the public getters.
    void expect_defaults() {
        // The start value differs from the default, so a getter that returns QZ_OK without storing
        // anything is caught; the NAN, true and -1 starts below serve the same end.
        uint32_t u = 99;
        ASSERT_EQ(qz_LEDGetState(&u), QZ_OK);
        EXPECT_EQ(u, 0u) << "LEDs";
        ASSERT_EQ(qz_GPIOpGetDirection(&u), QZ_OK);
        EXPECT_EQ(u, 0u) << "P lines direction";
        ASSERT_EQ(qz_GPIOnGetDirection(&u), QZ_OK);
        EXPECT_EQ(u, 0u) << "N lines direction";
        for (int pin = 0; pin < 4; ++pin) {
            float v = NAN;
            ASSERT_EQ(qz_AOpinGetValue(pin, &v), QZ_OK);
            EXPECT_EQ(v, 0.0f) << "analog output " << pin;
        }

        for (qz_channel_t ch : {QZ_CH_1, QZ_CH_2}) {
            SCOPED_TRACE("channel " + std::to_string(ch));
            bool on = true;
            float f = 0, amp = 0;
            qz_waveform_t w;
            qz_gen_mode_t m;
            qz_gen_trig_src_t t;
            int gout = -1;
            ASSERT_EQ(qz_GenOutIsEnabled(ch, &on), QZ_OK);
            ASSERT_EQ(qz_GenGetFreq(ch, &f), QZ_OK);
            ASSERT_EQ(qz_GenGetAmp(ch, &amp), QZ_OK);
            ASSERT_EQ(qz_GenGetWaveform(ch, &w), QZ_OK);
            ASSERT_EQ(qz_GenGetMode(ch, &m), QZ_OK);
            ASSERT_EQ(qz_GenGetTriggerSource(ch, &t), QZ_OK);
            ASSERT_EQ(qz_GenGetGainOut(ch, &gout), QZ_OK);
            EXPECT_FALSE(on);
            EXPECT_EQ(f, 1000.0f);
            EXPECT_NEAR(amp, 1.0f, 1e-3);
            EXPECT_EQ(w, QZ_WAVEFORM_SINE);
            EXPECT_EQ(m, QZ_GEN_MODE_CONTINUOUS);
            EXPECT_EQ(t, QZ_GEN_TRIG_SRC_INTERNAL);
            EXPECT_EQ(gout, 0);

            qz_acq_gain_t g;
            float range = 0, lvl = NAN;
            int mode = -1;
            ASSERT_EQ(qz_AcqGetGain(ch, &g), QZ_OK);
            ASSERT_EQ(qz_AcqGetGainV(ch, &range), QZ_OK);
            ASSERT_EQ(qz_AcqGetAC_DC(ch, &mode), QZ_OK);
            // The cast relies on the two channel level sources having the same numbers as the
            // channels themselves.
            ASSERT_EQ(qz_AcqGetTriggerLevel(static_cast<qz_trig_level_src_t>(ch), &lvl), QZ_OK);
            EXPECT_EQ(g, QZ_GAIN_LV);
            EXPECT_EQ(range, 1.0f);
            EXPECT_EQ(mode, 1);
            EXPECT_EQ(lvl, 0.0f);
            // 0 V is coded with the 1 V DC block's offset.
            EXPECT_EQ(osc(kThreshold[ch]), level_code(0.0, ch, QZ_GAIN_LV, 1));
            // A hysteresis of 0 V is expected as the same code as a 0 V threshold, offset
            // included, and not as a bare zero.
            EXPECT_EQ(osc(kHysteresis[ch]), level_code(0.0, ch, QZ_GAIN_LV, 1));
            EXPECT_EQ(osc(kEq[ch]), 0x7D93u);
            Max7311FrontEnd fe{};
            ASSERT_TRUE(max7311_front_end(b->board(), &fe));
            EXPECT_TRUE(fe.lv[ch]);
            EXPECT_TRUE(fe.dc[ch]);
            EXPECT_FALSE(fe.x5[ch]);
        }
        float hyst = NAN, hz = 0;
        ASSERT_EQ(qz_AcqGetTriggerHyst(&hyst), QZ_OK);
        EXPECT_EQ(hyst, 0.0f);
        qz_acq_decimation_t d;
        ASSERT_EQ(qz_AcqGetDecimation(&d), QZ_OK);
        EXPECT_EQ(d, QZ_DECIM_1);
        ASSERT_EQ(qz_AcqGetSamplingRateHz(&hz), QZ_OK);
        // At 250 MHz a sample lasts 4 ns, the step behind the delay figures in the nanosecond test
        // below.
        EXPECT_EQ(hz, 250000000.0f);
        bool avg = false;
        ASSERT_EQ(qz_AcqGetAveraging(&avg), QZ_OK);
        EXPECT_TRUE(avg);
        uint32_t src = 99;
        ASSERT_EQ(qz_AcqGetTriggerSrc(&src), QZ_OK);
        EXPECT_EQ(src, 0u);
        int32_t delay = 99;
        int64_t ns = 99;
        ASSERT_EQ(qz_AcqGetTriggerDelay(&delay), QZ_OK);
        ASSERT_EQ(qz_AcqGetTriggerDelayNs(&ns), QZ_OK);
        EXPECT_EQ(delay, 0);
        EXPECT_EQ(ns, 0);
        // The write state machine reset: the request bit is still pending, or
        // the engine has taken it and begun its buffer again.
        EXPECT_TRUE((osc(kConf) & 0x2u) != 0 || osc(kWritePointer) == 16383u) << "write state machine reset";
    }

    // Changes every block away from its defaults.
    void disturb() {
        ASSERT_EQ(qz_LEDSetState(0xA5), QZ_OK);
        ASSERT_EQ(qz_GPIOpSetDirection(0x0F), QZ_OK);
        ASSERT_EQ(qz_AOpinSetValue(2, 1.0f), QZ_OK);
        ASSERT_EQ(qz_GenOutEnable(QZ_CH_1), QZ_OK);
        ASSERT_EQ(qz_GenFreq(QZ_CH_2, 2500.0f), QZ_OK);
        ASSERT_EQ(qz_GenWaveform(QZ_CH_2, QZ_WAVEFORM_TRIANGLE), QZ_OK);
        ASSERT_EQ(qz_GenSetGainOut(QZ_CH_1, 1), QZ_OK);
        ASSERT_EQ(qz_AcqSetGain(QZ_CH_2, QZ_GAIN_HV), QZ_OK);
        ASSERT_EQ(qz_AcqSetAC_DC(QZ_CH_1, 0), QZ_OK);
        ASSERT_EQ(qz_AcqSetTriggerLevel(QZ_TRIG_LEVEL_CH1, 0.3f), QZ_OK);
        // The HV gain set on channel 2 above has to come first: -4 V lies outside the 1 V range
        // that goes with LV.
        ASSERT_EQ(qz_AcqSetTriggerLevel(QZ_TRIG_LEVEL_CH2, -4.0f), QZ_OK);
        ASSERT_EQ(qz_AcqSetTriggerHyst(0.05f), QZ_OK);
        ASSERT_EQ(qz_AcqSetDecimation(QZ_DECIM_8192), QZ_OK);
        ASSERT_EQ(qz_AcqSetAveraging(false), QZ_OK);
        ASSERT_EQ(qz_AcqSetTriggerSrc(7), QZ_OK);
        ASSERT_EQ(qz_AcqSetTriggerDelay(1234), QZ_OK);
        // Clears the reset request bit, and the next line moves the write pointer off 16383.
        // Without both, the write state machine check in expect_defaults() could pass on values
        // left from before the reset.
        b->poke("osc", kConf, 0);
        b->poke("osc", kWritePointer, 5);
    }

    uint32_t osc(uint32_t offset) const { return b->peek("osc", offset); }
};

TEST_F(ResetTest, InitOnAFreshBoardThenResetAfterChanges) {
    // These values go in before qz_Init, so the first init has something to undo; on untouched
    // registers a default could hold by itself.
    b->poke("hk", 0x40, 0x1);  // PLL enabled
    b->poke("osc", kDecimation, 64);
    b->poke("osc", kTrigSource, 5);
    ASSERT_EQ(qz_Init(), QZ_OK);
    bool pll = true;
    ASSERT_EQ(qz_GetPllControlEnable(&pll), QZ_OK);
    EXPECT_FALSE(pll);
    expect_defaults();
    if (HasFailure()) return;

    disturb();
    if (HasFatalFailure()) return;
    // Drops the relay pulses made by qz_Init and disturb(), leaving those of qz_Reset alone for
    // the comparison below.
    b->clear_journal();
    ASSERT_EQ(qz_Reset(), QZ_OK);
    expect_defaults();

    // The front end is switched in the order of the blocks: output gains,
    // then input attenuators, then input couplings, channel 1 first each time.
    const std::vector<std::string> pulses = {
        "0x03=0x08", "0x03=0x00",  // output 1 x1 (P11)
        "0x03=0x02", "0x03=0x00",  // output 2 x1 (P9)
        "0x02=0x40", "0x02=0x00",  // input 1 1 V range (P6)
        "0x02=0x10", "0x02=0x00",  // input 2 1 V range (P4)
        "0x02=0x04", "0x02=0x00",  // input 1 DC (P2)
        "0x02=0x01", "0x02=0x00",  // input 2 DC (P0)
    };
    // Register 0x03 carries P8 to P15, so 0x08, its bit 3, is P11; each coil bit is set and then
    // cleared. The match is exact, and it includes output 2 and the range of input 1, which
    // disturb() left alone: the reset pulses every relay, not just the changed ones.
    EXPECT_EQ(expander_texts(*b), pulses);
}

TEST_F(ResetTest, ShowAgreesWithTheDefaults) {
    ASSERT_EQ(qz_InitReset(false), QZ_OK);
    disturb();
    if (HasFatalFailure()) return;
    ASSERT_EQ(qz_Reset(), QZ_OK);
    auto r = qztest::qzsim({"show", b->dir(), "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const size_t at = r.out.find("\"acquisition\":{");
    ASSERT_NE(at, std::string::npos) << r.out;
    // The text is cut up by position, so the shared acquisition fields must come before input_1,
    // and input_1 before input_2. The second input ends at the first closing brace, which holds
    // only while it has no nested object.
    const size_t in1 = r.out.find("\"input_1\":{", at);
    const size_t in2 = r.out.find("\"input_2\":{", at);
    ASSERT_NE(in1, std::string::npos);
    ASSERT_NE(in2, std::string::npos);
    const std::string common = r.out.substr(at, in1 - at);
    const std::string input[2] = {r.out.substr(in1, in2 - in1), r.out.substr(in2, r.out.find('}', in2) - in2)};
    // The comma after a number is part of the match: without it "decimation":1 would also be found
    // in "decimation":1024.
    for (const char* f : {"\"armed\":false", "\"decimation\":1,", "\"sampling_rate\":2.5e+08", "\"averaging\":true",
                          "\"trigger_source\":0,", "\"trigger_delay\":0,", "\"trigger_delay_ns\":0,"})
        EXPECT_NE(common.find(f), std::string::npos) << f << " in " << common;
    for (const std::string& in : input) {
        for (const char* f : {"\"gain\":\"LV\"", "\"range\":1,", "\"coupling\":\"DC\"", "\"calibration_block\":4",
                              "\"trigger_level\":0,", "\"hysteresis\":0,", "\"equalisation\":\"1 V range\""})
            EXPECT_NE(in.find(f), std::string::npos) << f << " in " << in;
    }
}

TEST_F(ResetTest, DefaultsLeaveTheDelayCountedInNanoseconds) {
    ASSERT_EQ(qz_Init(), QZ_OK);
    // 1000 samples at decimation 1 are 4000 ns; at decimation 8 they are 125.
    b->poke("osc", kDelay, 8192 + 1000);
    // The delay was poked past the library, with 8192 in the register standing for no delay. A
    // sample now lasts 32 ns, and 4000 / 32 gives 125; a delay counted in samples would have
    // stayed at 1000.
    ASSERT_EQ(qz_AcqSetDecimation(QZ_DECIM_8), QZ_OK);
    int32_t n = 0;
    ASSERT_EQ(qz_AcqGetTriggerDelay(&n), QZ_OK);
    EXPECT_EQ(n, 125);
}

TEST_F(ResetTest, InitAgainAfterRelease) {
    ASSERT_EQ(qz_Init(), QZ_OK);
    // The second qz_Init meets a board that still carries these changes, unlike the first, which
    // found a fresh one.
    disturb();
    if (HasFatalFailure()) return;
    qz_Release();
    ASSERT_EQ(qz_Init(), QZ_OK);
    expect_defaults();
}

}  // namespace
