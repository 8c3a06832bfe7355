// Trigger levels and hysteresis in volts with the calibration of the gain
// and coupling in force; gain and coupling switching on the front end; the
// external trigger DAC.
#include <cmath>
#include <string>
#include <vector>

#include "../../sim/models/i2c_bus.h"
#include "../../sim/models/mcp4716.h"
#include "acq_handler.h"
#include "acquisition_fixture.h"

namespace {

using namespace acqtest;

// Drives the trigger level, hysteresis, gain and coupling calls and compares their effects in up
// to three places: the code they return, the register words read with osc(), and the front end's
// relays with the expander writes in the journal. Expected register words come from level_code(),
// which takes the channel, gain and coupling, so a level coded under the wrong calibration shows.
// Where a call must change nothing, a marker word is often planted with poke() beforehand. Levels
// and gain depend on each other: a range switch carries the stored level along and is refused if
// the new range can't hold it, so the order of the set-up calls matters.
constexpr uint64_t kPulseNs = 50000000;
const qz_channel_t kChannels[2] = {QZ_CH_1, QZ_CH_2};

class AcqLevels : public AcqTest {
protected:
    // Levels and hysteresis go to 0 V first because a switch keeps their volts: a level left by
    // the previous case, such as 7.3 V, would make the switch to the 1 V range fail. Both channels
    // end with the same gain and coupling. A failed ASSERT leaves only this helper, and the
    // calling test goes on.
    void set_input(int gain, int mode) {
        ASSERT_EQ(qz_AcqSetTriggerLevel(QZ_TRIG_LEVEL_CH1, 0.0f), QZ_OK);
        ASSERT_EQ(qz_AcqSetTriggerLevel(QZ_TRIG_LEVEL_CH2, 0.0f), QZ_OK);
        ASSERT_EQ(qz_AcqSetTriggerHyst(0.0f), QZ_OK);
        for (qz_channel_t ch : kChannels) {
            ASSERT_EQ(qz_AcqSetGain(ch, static_cast<qz_acq_gain_t>(gain)), QZ_OK);
            ASSERT_EQ(qz_AcqSetAC_DC(ch, mode), QZ_OK);
        }
    }
    float level(qz_trig_level_src_t src) {
        // NAN fails every EXPECT_NEAR, so a getter that returns without writing its output can't
        // pass by luck.
        float v = NAN;
        EXPECT_EQ(qz_AcqGetTriggerLevel(src, &v), QZ_OK);
        return v;
    }
};

TEST_F(AcqLevels, VoltsWithTheCalibrationOfEveryGainAndCoupling) {
    struct Case {
        int gain;
        int mode;
        // Indexed by channel, while hyst is one value that is written to both channels.
        float level[2];
        float hyst;
        bool saturates;  // channel 2's calibration can't reach the level
    };
    // The two channels get different levels of opposite sign, so swapped channels or a lost sign
    // give a wrong code. Mode 1 is DC and 0 is AC.
    const Case cases[] = {
        {QZ_GAIN_LV, 1, {0.37f, -0.6123f}, 0.021f, false},
        {QZ_GAIN_LV, 0, {-0.81f, 0.2468f}, 0.0033f, false},
        {QZ_GAIN_HV, 1, {7.3f, -3.21f}, 0.45f, false},
        {QZ_GAIN_HV, 0, {-15.2f, 11.11f}, 1.3f, false},
        // At full range the code stops at the end of the field.
        {QZ_GAIN_LV, 1, {1.0f, -1.0f}, 0.0f, true},
        {QZ_GAIN_HV, 0, {20.0f, -20.0f}, 0.0f, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("gain " + std::to_string(c.gain) + " mode " + std::to_string(c.mode));
        set_input(c.gain, c.mode);
        ASSERT_EQ(qz_AcqSetTriggerLevel(QZ_TRIG_LEVEL_CH1, c.level[0]), QZ_OK);
        ASSERT_EQ(qz_AcqSetTriggerLevel(QZ_TRIG_LEVEL_CH2, c.level[1]), QZ_OK);
        ASSERT_EQ(qz_AcqSetTriggerHyst(c.hyst), QZ_OK);
        for (int ch = 0; ch < 2; ++ch) {
            SCOPED_TRACE("channel " + std::to_string(ch));
            // The same volts give a different code on each channel when their calibration words
            // differ, so the expected code is worked out per channel. The hysteresis on the next
            // line follows the same rule although its volts are shared.
            EXPECT_EQ(osc(kThreshold[ch]), level_code(c.level[ch], ch, c.gain, c.mode));
            EXPECT_EQ(osc(kHysteresis[ch]), level_code(c.hyst, ch, c.gain, c.mode));
            const double step = code_step(ch, c.gain, c.mode);
            float v = level(static_cast<qz_trig_level_src_t>(ch));
            // The getter must give what the register's code stands for, to within a microvolt, and
            // not the volts that were asked for. The check against the requested level below
            // therefore allows a whole code step.
            EXPECT_NEAR(v, code_volts(osc(kThreshold[ch]), ch, c.gain, c.mode), 1e-6);
            if (c.saturates && ch == 1) {
                // In the saturating cases the code stops at its end value, so channel 2 reads back
                // more than one step short of the request. Channel 1 still reaches its level in
                // the same cases and takes the other branch.
                EXPECT_LT(std::fabs(v), std::fabs(c.level[ch]) - step);
            } else {
                EXPECT_NEAR(v, c.level[ch], step);
            }
        }
        float h = NAN;
        ASSERT_EQ(qz_AcqGetTriggerHyst(&h), QZ_OK);
        // The hysteresis getter takes no channel; its answer is held to channel 1's code step.
        EXPECT_NEAR(h, c.hyst, code_step(0, c.gain, c.mode));
        float range = 0;
        ASSERT_EQ(qz_AcqGetGainV(QZ_CH_2, &range), QZ_OK);
        EXPECT_EQ(range, c.gain == QZ_GAIN_LV ? 1.0f : 20.0f);
    }
}

// The accepted band is slightly wider than the nominal range, on both signs. In the 1 V range
// 1.000005 V passes and 1.00001 V is refused; in the 20 V range 20.00001 V passes and 20.0001 V is
// refused. NAN needs its own case because it compares false with every limit, so a plain "greater
// than" test would let it through.
TEST_F(AcqLevels, RangeToleranceAndRefusals) {
    struct Case {
        int gain;
        float volts;
        bool accepted;
    };
    const Case cases[] = {
        {QZ_GAIN_LV, 1.000005f, true},  {QZ_GAIN_LV, -1.000005f, true}, {QZ_GAIN_LV, 1.00001f, false},
        {QZ_GAIN_LV, -1.00001f, false}, {QZ_GAIN_LV, 1.0001f, false},   {QZ_GAIN_HV, 20.00001f, true},
        {QZ_GAIN_HV, 20.0001f, false},  {QZ_GAIN_HV, NAN, false},       {QZ_GAIN_HV, INFINITY, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("gain " + std::to_string(c.gain) + " volts " + std::to_string(c.volts));
        set_input(c.gain, 1);
        // The markers go in after set_input(), which itself writes these registers with the codes
        // for 0 V.
        poke(kThreshold[1], 0x1234);
        poke(kHysteresis[0], 0x0777);
        poke(kHysteresis[1], 0x0777);
        const int want = c.accepted ? QZ_OK : QZ_E_OUT_OF_RANGE;
        EXPECT_EQ(qz_AcqSetTriggerLevel(QZ_TRIG_LEVEL_CH2, c.volts), want);
        // Both channels are on the same range here, so the hysteresis meets the same limit as the
        // level and one expected result serves for both calls.
        EXPECT_EQ(qz_AcqSetTriggerHyst(c.volts), want);
        // A refusal has to come before any register write. Only the registers these two calls
        // address carry markers.
        if (!c.accepted) {
            EXPECT_EQ(osc(kThreshold[1]), 0x1234u);
            EXPECT_EQ(osc(kHysteresis[0]), 0x0777u);
            EXPECT_EQ(osc(kHysteresis[1]), 0x0777u);
        }
    }
}

TEST_F(AcqLevels, HysteresisIsWrittenToBothChannelsOrNeither) {
    ASSERT_EQ(qz_AcqSetGain(QZ_CH_1, QZ_GAIN_HV), QZ_OK);
    // Two different markers, so that copying one channel's word to the other would show as well.
    // Code that checked and wrote one channel after the other would already have changed channel 1
    // when channel 2 refuses.
    poke(kHysteresis[0], 0x0111);
    poke(kHysteresis[1], 0x0222);
    // 5 V fits channel 1's 20 V range but not channel 2's 1 V range.
    EXPECT_EQ(qz_AcqSetTriggerHyst(5.0f), QZ_E_OUT_OF_RANGE);
    EXPECT_EQ(osc(kHysteresis[0]), 0x0111u);
    EXPECT_EQ(osc(kHysteresis[1]), 0x0222u);
}

TEST_F(AcqLevels, UnknownLevelSelector) {
    poke(kThreshold[0], 0x0042);
    poke(kThreshold[1], 0x0043);
    EXPECT_EQ(qz_AcqSetTriggerLevel(ACQ_ENUM(qz_trig_level_src_t, 3), 0.1f), QZ_E_TRIG_LEVEL_SOURCE);
    // Pins the number of the error, because the lines below use the plain 24.
    EXPECT_EQ(QZ_E_TRIG_LEVEL_SOURCE, 24);
    // A refused getter must leave the caller's variable alone, so 42 has to survive. The selectors
    // 3 and -1 try both sides of the enum.
    float v = 42.0f;
    EXPECT_EQ(qz_AcqGetTriggerLevel(ACQ_ENUM(qz_trig_level_src_t, -1), &v), 24);
    EXPECT_EQ(v, 42.0f);
    EXPECT_EQ(osc(kThreshold[0]), 0x0042u);
    EXPECT_EQ(osc(kThreshold[1]), 0x0043u);
    // This error has no text of its own, and callers get the general one.
    EXPECT_STREQ(qz_GetError(24), "Unknown error");
}

TEST_F(AcqLevels, GainSwitchPulsesTheAttenuatorAndKeepsTheLevel) {
    ASSERT_EQ(qz_AcqSetTriggerLevel(QZ_TRIG_LEVEL_CH2, 0.5f), QZ_OK);
    ASSERT_EQ(qz_AcqSetTriggerHyst(0.02f), QZ_OK);
    // Cleared after the level and hysteresis are set, so that the journal holds only what the gain
    // switch does.
    b->clear_journal();
    ASSERT_EQ(qz_AcqSetGain(QZ_CH_2, QZ_GAIN_HV), QZ_OK);
    // Channel 2's attenuator is P4/P5: P5 high for the pulse, then released.
    auto w = expander_writes(*b);
    // 0x20 is bit 5, the P5 line, and 0x00 lets it go again. This must be an ASSERT because the
    // next check indexes w[0] and w[1].
    ASSERT_EQ(expander_texts(*b), (std::vector<std::string>{"0x02=0x20", "0x02=0x00"}));
    // The line is held for exactly 50,000,000 ns, which is 50 ms.
    EXPECT_EQ(w[1].t - w[0].t, kPulseNs);
    EXPECT_FALSE(front_end().lv[1]);
    EXPECT_TRUE(front_end().lv[0]);

    qz_acq_gain_t g;
    ASSERT_EQ(qz_AcqGetGain(QZ_CH_2, &g), QZ_OK);
    EXPECT_EQ(g, QZ_GAIN_HV);
    // The level keeps its volts, coded now for the 20 V range and its block.
    EXPECT_EQ(osc(kThreshold[1]), level_code(level(QZ_TRIG_LEVEL_CH2), 1, QZ_GAIN_HV, 1));
    // The level has been rounded twice, first to a code of the 1 V range and then to one of the 20
    // V range, so the tolerance is one step of each.
    EXPECT_NEAR(level(QZ_TRIG_LEVEL_CH2), 0.5, code_step(1, QZ_GAIN_LV, 1) + code_step(1, QZ_GAIN_HV, 1));
    float h = 0;
    // Reads channel 2's own hysteresis; the public getter has no channel argument and couldn't
    // show that this channel was recoded.
    ASSERT_EQ(acq_GetChannelThresholdHyst(1, &h), QZ_OK);
    EXPECT_NEAR(h, 0.02, code_step(1, QZ_GAIN_LV, 1) + code_step(1, QZ_GAIN_HV, 1));
    EXPECT_EQ(osc(kHysteresis[1]), level_code(h, 1, QZ_GAIN_HV, 1));
}

// Each range has its own four filter words per channel, in registers 4 bytes apart. The first two
// differ between the ranges and the last two are equal, so only i = 0 and 1 can tell the ranges
// apart.
TEST_F(AcqLevels, GainSwitchWritesTheEqualisationOfItsRange) {
    const uint32_t hv[4] = {0x4C5F, 0x2F38B, 0xD9999A, 0x2666};
    const uint32_t lv[4] = {0x7D93, 0x437C7, 0xD9999A, 0x2666};
    for (int i = 0; i < 4; ++i) poke(kEq[0] + 4 * i, 0x1u);
    ASSERT_EQ(qz_AcqSetGain(QZ_CH_2, QZ_GAIN_HV), QZ_OK);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(osc(kEq[1] + 4 * i), hv[i]) << i;
        EXPECT_EQ(osc(kEq[0] + 4 * i), 0x1u) << i;  // the other channel's filter stays
    }
    ASSERT_EQ(qz_AcqSetGain(QZ_CH_2, QZ_GAIN_LV), QZ_OK);
    // Channel 1 was in the 1 V range all along and its filter still holds the markers. Setting the
    // range already in force must therefore write the filter words too.
    ASSERT_EQ(qz_AcqSetGain(QZ_CH_1, QZ_GAIN_LV), QZ_OK);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(osc(kEq[1] + 4 * i), lv[i]) << i;
        EXPECT_EQ(osc(kEq[0] + 4 * i), lv[i]) << i;
    }
}

TEST_F(AcqLevels, RangeThatCannotHoldTheLevelIsRefusedBeforeTheRelayMoves) {
    ASSERT_EQ(qz_AcqSetGain(QZ_CH_1, QZ_GAIN_HV), QZ_OK);
    ASSERT_EQ(qz_AcqSetTriggerLevel(QZ_TRIG_LEVEL_CH1, 5.0f), QZ_OK);
    const uint32_t code = osc(kThreshold[0]);
    const uint32_t eq = osc(kEq[0]);
    // From here on any expander write would mean that the relay was pulsed before the level was
    // checked against the new range. Relay, reported gain, threshold and filter must all stay as
    // they were.
    b->clear_journal();
    EXPECT_EQ(qz_AcqSetGain(QZ_CH_1, QZ_GAIN_LV), QZ_E_OUT_OF_RANGE);
    EXPECT_TRUE(expander_writes(*b).empty());
    EXPECT_FALSE(front_end().lv[0]);
    qz_acq_gain_t g;
    ASSERT_EQ(qz_AcqGetGain(QZ_CH_1, &g), QZ_OK);
    EXPECT_EQ(g, QZ_GAIN_HV);
    EXPECT_EQ(osc(kThreshold[0]), code);
    EXPECT_EQ(osc(kEq[0]), eq);
    EXPECT_NEAR(level(QZ_TRIG_LEVEL_CH1), 5.0, code_step(0, QZ_GAIN_HV, 1));

    // A hysteresis too wide for the new range is refused the same way.
    ASSERT_EQ(qz_AcqSetTriggerLevel(QZ_TRIG_LEVEL_CH1, 0.5f), QZ_OK);
    // The level on channel 1 is now 0.5 V, which fits both ranges, so only the hysteresis can
    // cause the refusal. Channel 2 has to be in the 20 V range as well, because the hysteresis is
    // set on both channels and 3 V would be refused by a 1 V range.
    ASSERT_EQ(qz_AcqSetGain(QZ_CH_2, QZ_GAIN_HV), QZ_OK);
    ASSERT_EQ(qz_AcqSetTriggerHyst(3.0f), QZ_OK);
    EXPECT_EQ(qz_AcqSetGain(QZ_CH_1, QZ_GAIN_LV), QZ_E_OUT_OF_RANGE);
    ASSERT_EQ(qz_AcqGetGain(QZ_CH_1, &g), QZ_OK);
    EXPECT_EQ(g, QZ_GAIN_HV);
}

TEST_F(AcqLevels, ALevelAtTheEndOfTheRangeIsNotRefusedForItsReadBackRounding) {
    // A level is kept across a switch by reading its code back; the code was
    // rounded, so the level read back can lie just beyond the range, or, in
    // the 20 V range, a whole code's volts away from a 1 V range's end.
    struct Case {
        const char* what;
        double block4_fs;  // input 1's 1 V DC full scale; 0 keeps the fixture's
        int gain, mode;    // before the switch
        float level;
        bool switch_gain;  // else the coupling
    };
    // With 21 V full scale a code of the 1 V range is worth 1.05 / 8192 V, so 1 V is 7801.9 codes.
    // Rounded to 7802 it reads back as about 1.000012 V, just past the accepted limit. In the 20 V
    // range at 1 V full scale a code is about 0.00244 V, so 1 V becomes 410 codes and reads back
    // as about 1.00098 V.
    const Case cases[] = {
        {"1 V DC at 21 V full scale, to AC", 21.0, QZ_GAIN_LV, 1, 1.0f, false},
        {"1 V DC at 24 V full scale, to AC", 24.0, QZ_GAIN_LV, 1, 1.0f, false},
        {"1 V DC at 24 V full scale, -1 V, to AC", 24.0, QZ_GAIN_LV, 1, -1.0f, false},
        {"20 V AC, to DC", 0.0, QZ_GAIN_HV, 0, 20.0f, false},
        {"20 V DC holding 1 V, to the 1 V range", 0.0, QZ_GAIN_HV, 1, 1.0f, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        qz_calib_params_t record = front_end_record();
        if (c.block4_fs > 0.0) record.fe_ch1_fs_4 = qzsim::full_scale_code(c.block4_fs);
        // Storing the record changes only the EEPROM; qz_CalibInit() brings it into effect. It has
        // to run before the level is set, or the level would be coded with the calibration of the
        // case before.
        store_record(*b, record);
        ASSERT_EQ(qz_CalibInit(), QZ_OK);
        set_input(c.gain, c.mode);
        ASSERT_EQ(qz_AcqSetTriggerLevel(QZ_TRIG_LEVEL_CH1, c.level), QZ_OK);
        // A gain case goes from the 20 V to the 1 V range. A coupling case flips between AC and DC
        // with 1 - mode, which needs modes of exactly 0 or 1.
        const int gain = c.switch_gain ? QZ_GAIN_LV : c.gain;
        const int mode = c.switch_gain ? c.mode : 1 - c.mode;
        EXPECT_EQ(c.switch_gain ? qz_AcqSetGain(QZ_CH_1, static_cast<qz_acq_gain_t>(gain))
                                : qz_AcqSetAC_DC(QZ_CH_1, mode),
                  QZ_OK);
        EXPECT_EQ(front_end().lv[0], gain == QZ_GAIN_LV);
        EXPECT_EQ(front_end().dc[0], mode != 0);
        // Written again as the level itself under the new calibration.
        EXPECT_EQ(osc(kThreshold[0]), level_code(c.level, 0, gain, mode));
    }
}

TEST_F(AcqLevels, ACodeNoLevelOfTheRangeGivesIsRefusedBeforeTheRelayMoves) {
    // At 24 V full scale the top code reads 1.2 V: beyond the 1 V range by
    // far more than rounding. The coupling switch keeps it out.
    qz_calib_params_t record = front_end_record();
    record.fe_ch1_fs_4 = qzsim::full_scale_code(24.0);
    store_record(*b, record);
    ASSERT_EQ(qz_CalibInit(), QZ_OK);
    // Poked directly because the setter would refuse 1.2 V. 0x1FFF is 8191, the largest positive
    // 14-bit code.
    poke(kThreshold[0], 0x1FFF);
    b->clear_journal();
    EXPECT_EQ(qz_AcqSetAC_DC(QZ_CH_1, 0), QZ_E_OUT_OF_RANGE);
    EXPECT_TRUE(expander_writes(*b).empty());
    EXPECT_TRUE(front_end().dc[0]);
    int mode = -1;
    ASSERT_EQ(qz_AcqGetAC_DC(QZ_CH_1, &mode), QZ_OK);
    EXPECT_EQ(mode, 1);
    EXPECT_EQ(osc(kThreshold[0]), 0x1FFFu);
}

TEST_F(AcqLevels, GainOutsideTheEnumIsRefused) {
    // The gains are 0 and 1, and the values 2 and -1 lie just outside them. The empty journal
    // shows that they are refused before the expander is touched.
    b->clear_journal();
    EXPECT_EQ(qz_AcqSetGain(QZ_CH_1, ACQ_ENUM(qz_acq_gain_t, 2)), QZ_E_INVALID_PARAMETER);
    EXPECT_EQ(qz_AcqSetGain(QZ_CH_1, ACQ_ENUM(qz_acq_gain_t, -1)), QZ_E_INVALID_PARAMETER);
    EXPECT_TRUE(expander_writes(*b).empty());
    qz_acq_gain_t g;
    ASSERT_EQ(qz_AcqGetGain(QZ_CH_1, &g), QZ_OK);
    EXPECT_EQ(g, QZ_GAIN_LV);
}

// Any channel number but 0 selects channel 2, in setters and getters alike, and that includes
// negative ones such as the -3 below.
TEST_F(AcqLevels, ChannelNumbersAboveOneMeanChannelTwo) {
    ASSERT_EQ(qz_AcqSetGain(ACQ_ENUM(qz_channel_t, 7), QZ_GAIN_HV), QZ_OK);
    EXPECT_FALSE(front_end().lv[1]);
    EXPECT_TRUE(front_end().lv[0]);
    qz_acq_gain_t g;
    ASSERT_EQ(qz_AcqGetGain(QZ_CH_2, &g), QZ_OK);
    EXPECT_EQ(g, QZ_GAIN_HV);
    ASSERT_EQ(qz_AcqSetAC_DC(ACQ_ENUM(qz_channel_t, -3), 0), QZ_OK);
    EXPECT_FALSE(front_end().dc[1]);
    int mode = -1;
    ASSERT_EQ(qz_AcqGetAC_DC(ACQ_ENUM(qz_channel_t, 2), &mode), QZ_OK);
    EXPECT_EQ(mode, 0);
}

TEST_F(AcqLevels, CouplingSwitchAndTheBlockItSelects) {
    b->clear_journal();
    ASSERT_EQ(qz_AcqSetAC_DC(QZ_CH_1, 0), QZ_OK);
    // Channel 1's coupling is P2/P3: P3 (AC) pulsed.
    EXPECT_EQ(expander_texts(*b), (std::vector<std::string>{"0x02=0x08", "0x02=0x00"}));
    EXPECT_FALSE(front_end().dc[0]);
    ASSERT_EQ(qz_AcqSetTriggerLevel(QZ_TRIG_LEVEL_CH1, 0.25f), QZ_OK);
    EXPECT_EQ(osc(kThreshold[0]), level_code(0.25, 0, QZ_GAIN_LV, 0));

    // Any non-zero mode is DC and is kept as given.
    ASSERT_EQ(qz_AcqSetAC_DC(QZ_CH_1, 5), QZ_OK);
    EXPECT_TRUE(front_end().dc[0]);
    int mode = 0;
    ASSERT_EQ(qz_AcqGetAC_DC(QZ_CH_1, &mode), QZ_OK);
    EXPECT_EQ(mode, 5);
    ASSERT_EQ(qz_AcqSetTriggerLevel(QZ_TRIG_LEVEL_CH1, 0.25f), QZ_OK);
    EXPECT_EQ(osc(kThreshold[0]), level_code(0.25, 0, QZ_GAIN_LV, 1));
}

TEST_F(AcqLevels, FrontEndThatDoesNotSwitchIsReportedAndChangesNothing) {
    ASSERT_EQ(qz_AcqSetTriggerLevel(QZ_TRIG_LEVEL_CH1, 0.3f), QZ_OK);
    const uint32_t code = osc(kThreshold[0]);
    // Marks channel 1's filter, so that a gain switch that writes the equalisation before the
    // relay has answered would be seen.
    poke(kEq[0], 0x5);
    // The expander at address 0x20 is first missing and then present but refusing writes. Both
    // must come back as a write error, and gain, coupling, threshold and filter must still
    // describe the relays as they stand.
    for (qzsim::I2cFault f : {qzsim::I2cFault::Absent, qzsim::I2cFault::Write}) {
        qzsim::set_i2c_fault(b->board(), 0, 0x20, f);
        testing::internal::CaptureStdout();
        EXPECT_EQ(qz_AcqSetGain(QZ_CH_1, QZ_GAIN_HV), QZ_E_BUS_WRITE);
        EXPECT_EQ(qz_AcqSetAC_DC(QZ_CH_1, 0), QZ_E_BUS_WRITE);
        testing::internal::GetCapturedStdout();
        qz_acq_gain_t g;
        int mode = -1;
        ASSERT_EQ(qz_AcqGetGain(QZ_CH_1, &g), QZ_OK);
        ASSERT_EQ(qz_AcqGetAC_DC(QZ_CH_1, &mode), QZ_OK);
        EXPECT_EQ(g, QZ_GAIN_LV);
        EXPECT_EQ(mode, 1);
        EXPECT_EQ(osc(kThreshold[0]), code);
        EXPECT_EQ(osc(kEq[0]), 0x5u);
    }
    qzsim::set_i2c_fault(b->board(), 0, 0x20, qzsim::I2cFault::None);
    EXPECT_TRUE(front_end().lv[0]);
    EXPECT_TRUE(front_end().dc[0]);
}

TEST_F(AcqLevels, ExternalTriggerLevelThroughTheDac) {
    // 5 V gives level 516 and -2 V gives 206, so 310 codes cover 7 V and one code is about 0.0226
    // V. The 4.99355 V read back is thus less than one code from the request.
    ASSERT_EQ(qz_AcqSetTriggerLevel(QZ_TRIG_LEVEL_EXT, 5.0f), QZ_OK);
    // Level 516 as the DAC's volatile level write, then its configuration.
    const auto j = b->journal();
    EXPECT_TRUE(qztest::journal_has(j, {"addr=0x60 read i2c_block_data cmd=0x00 len=6", "-> 0"}));
    // The 10-bit level is sent shifted left by two: 516 * 4 is 0x810, which splits into the
    // command byte 0x08 and the data byte 0x10.
    EXPECT_TRUE(qztest::journal_has(j, {"addr=0x60 write byte_data cmd=0x08 data=0x10 -> 0"}));
    EXPECT_TRUE(qztest::journal_has(j, {"addr=0x60 write byte cmd=0x80 -> 0"}));
    Mcp4716State s{};
    ASSERT_TRUE(mcp4716_state(b->board(), &s));
    EXPECT_EQ(s.volatile_copy.level, 516);
    EXPECT_NEAR(level(QZ_TRIG_LEVEL_EXT), 4.99355, 1e-4);
    ASSERT_EQ(qz_AcqSetTriggerLevel(QZ_TRIG_LEVEL_EXT, -2.0f), QZ_OK);
    ASSERT_TRUE(mcp4716_state(b->board(), &s));
    EXPECT_EQ(s.volatile_copy.level, 206);
    EXPECT_EQ(qz_AcqSetTriggerLevel(QZ_TRIG_LEVEL_EXT, NAN), QZ_E_OUT_OF_RANGE);

    struct Fault {
        qzsim::I2cFault fault;
        int set, get;
    };
    // Setting a level reads the DAC before writing it, so a missing or unreadable DAC gives a read
    // error even from the setter. With only writes failing the setter gets as far as its write,
    // and the getter, which just reads, still succeeds.
    const Fault faults[] = {
        {qzsim::I2cFault::Absent, QZ_E_BUS_READ, QZ_E_BUS_READ},
        {qzsim::I2cFault::Read, QZ_E_BUS_READ, QZ_E_BUS_READ},
        {qzsim::I2cFault::Write, QZ_E_BUS_WRITE, QZ_OK},
    };
    for (const Fault& f : faults) {
        qzsim::set_i2c_fault(b->board(), 0, 0x60, f.fault);
        b->clear_journal();
        testing::internal::CaptureStdout();
        float v = 42.0f;
        EXPECT_EQ(qz_AcqSetTriggerLevel(QZ_TRIG_LEVEL_EXT, 1.0f), f.set);
        EXPECT_EQ(qz_AcqGetTriggerLevel(QZ_TRIG_LEVEL_EXT, &v), f.get);
        testing::internal::GetCapturedStdout();
        if (f.get != QZ_OK) {
            EXPECT_EQ(v, 42.0f);
            // When the DAC's present state can't be read, no write may be tried at all.
            EXPECT_FALSE(qztest::journal_has(b->journal(), {"addr=0x60 write"}));
        }
        qzsim::set_i2c_fault(b->board(), 0, 0x60, qzsim::I2cFault::None);
        ASSERT_TRUE(mcp4716_state(b->board(), &s));
        EXPECT_EQ(s.volatile_copy.level, 206);  // nothing reached the DAC
    }
}

}  // namespace
