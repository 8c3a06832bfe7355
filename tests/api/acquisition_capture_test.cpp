// Captures through the board API on the emulated board: output 1 looped back
// to input 1, the factory calibration in force, the acquisition engine of
// the emulated FPGA doing the sampling and triggering.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "board_fixture.h"
#include "qz.h"

namespace {

constexpr uint32_t kSamples = 16384;
constexpr double kPi = 3.14159265358979323846;

class AcquisitionCapture : public qztest::BoardTest {
protected:
    void SetUp() override {
        BoardTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(qz_InitReset(false), QZ_OK);
        b->board().set_setting("in1.noise", "0.002");
    }
    void TearDown() override {
        qz_Release();
        BoardTest::TearDown();
    }

    // Polls the trigger state a millisecond at a time. The engine sees the
    // registers just written when the program next reaches the emulator, so
    // the first look comes after a sleep.
    static bool wait_for_trigger(int max_ms) {
        for (int i = 0; i < max_ms; ++i) {
            usleep(1000);
            qz_acq_trig_state_t state = QZ_TRIG_STATE_BIT_CLEAR;
            if (qz_AcqGetTriggerState(&state) != QZ_OK) return false;
            if (state == QZ_TRIG_STATE_BIT_SET) return true;
        }
        return false;
    }

    static std::vector<float> volts(qz_channel_t ch) {
        std::vector<float> v(kSamples);
        uint32_t size = kSamples;
        EXPECT_EQ(qz_AcqGetDataV(ch, 0, &size, v.data()), QZ_OK);
        EXPECT_EQ(size, kSamples);
        return v;
    }
};

// Least-squares fit of a sine of known frequency plus a constant.
struct SineFit {
    double amplitude, mean;
};
SineFit fit_sine(const std::vector<float>& v, uint32_t first, double hz, double dt) {
    double m[3][4] = {};
    for (uint32_t i = 0; i < kSamples; ++i) {
        double t = i * dt, s = std::sin(2 * kPi * hz * t), c = std::cos(2 * kPi * hz * t);
        double row[3] = {s, c, 1.0}, y = v[(first + i) % kSamples];
        for (int r = 0; r < 3; ++r) {
            for (int k = 0; k < 3; ++k) m[r][k] += row[r] * row[k];
            m[r][3] += row[r] * y;
        }
    }
    for (int p = 0; p < 3; ++p)
        for (int r = 0; r < 3; ++r) {
            if (r == p) continue;
            double f = m[r][p] / m[p][p];
            for (int k = 0; k < 4; ++k) m[r][k] -= f * m[p][k];
        }
    double a = m[0][3] / m[0][0], b = m[1][3] / m[1][1], c = m[2][3] / m[2][2];
    return {std::sqrt(a * a + b * b), c};
}

TEST_F(AcquisitionCapture, TriggeredCaptureOfALoopedBackSine) {
    ASSERT_EQ(qz_GenFreq(QZ_CH_1, 1000.0f), QZ_OK);
    ASSERT_EQ(qz_GenWaveform(QZ_CH_1, QZ_WAVEFORM_SINE), QZ_OK);
    ASSERT_EQ(qz_GenAmp(QZ_CH_1, 0.5f), QZ_OK);
    ASSERT_EQ(qz_GenOffset(QZ_CH_1, 0.0f), QZ_OK);
    ASSERT_EQ(qz_GenOutEnable(QZ_CH_1), QZ_OK);

    ASSERT_EQ(qz_AcqReset(), QZ_OK);
    // 256 ns a sample: the buffer spans 4.2 periods.
    ASSERT_EQ(qz_AcqSetDecimation(QZ_DECIM_64), QZ_OK);
    ASSERT_EQ(qz_AcqSetTriggerLevel(QZ_TRIG_LEVEL_CH1, 0.0f), QZ_OK);
    ASSERT_EQ(qz_AcqSetTriggerHyst(0.01f), QZ_OK);
    ASSERT_EQ(qz_AcqStart(), QZ_OK);
    ASSERT_EQ(qz_AcqSetTriggerSrc(2), QZ_OK);  // input 1, rising
    ASSERT_TRUE(wait_for_trigger(100));

    uint32_t at = 0, wp = 0;
    ASSERT_EQ(qz_AcqGetWritePointerAtTrig(&at), QZ_OK);
    ASSERT_EQ(qz_AcqGetWritePointer(&wp), QZ_OK);
    EXPECT_EQ(wp, (at + 8192) % kSamples) << "delay 0: half a buffer after the trigger";
    std::vector<float> v = volts(QZ_CH_1);

    // The trigger sample is the first at or above the level; the signal
    // rises through it.
    EXPECT_GE(v[at], 0.0f);
    for (uint32_t i = 1; i <= 20; ++i) EXPECT_LT(v[(at - i) % kSamples], 0.0f) << i;
    EXPECT_LT(v[(at - 100) % kSamples], v[(at - 50) % kSamples]);
    EXPECT_LT(v[(at + 50) % kSamples], v[(at + 100) % kSamples]);
    EXPECT_GT(v[(at + 200) % kSamples], 0.1f);

    SineFit fit = fit_sine(v, (wp + 1) % kSamples, 1000.0, 256e-9);
    EXPECT_NEAR(fit.amplitude, 0.5, 0.005) << "within 1% of the generated amplitude";
    EXPECT_NEAR(fit.mean, 0.0, 0.003);
}

TEST_F(AcquisitionCapture, OneSecondCaptureFillsTheBufferFromPositionZero) {
    // The calibration procedures' capture of a DC level, in both ranges.
    ASSERT_EQ(qz_GenWaveform(QZ_CH_1, QZ_WAVEFORM_DC), QZ_OK);
    ASSERT_EQ(qz_GenAmp(QZ_CH_1, 0.0f), QZ_OK);
    ASSERT_EQ(qz_GenOffset(QZ_CH_1, 0.3f), QZ_OK);
    ASSERT_EQ(qz_GenOutEnable(QZ_CH_1), QZ_OK);
    struct Case {
        qz_acq_gain_t gain;
        double tolerance;  // a code step and the noise
    };
    for (const Case& c : {Case{QZ_GAIN_LV, 0.008}, Case{QZ_GAIN_HV, 0.03}}) {
        ASSERT_EQ(qz_AcqReset(), QZ_OK);
        ASSERT_EQ(qz_AcqSetGain(QZ_CH_1, c.gain), QZ_OK);
        ASSERT_EQ(qz_AcqSetDecimation(QZ_DECIM_64), QZ_OK);
        ASSERT_EQ(qz_AcqStart(), QZ_OK);
        ASSERT_EQ(qz_AcqSetTriggerSrc(1), QZ_OK);
        usleep(1000000);
        ASSERT_EQ(qz_AcqStop(), QZ_OK);
        qz_acq_trig_state_t state;
        ASSERT_EQ(qz_AcqGetTriggerState(&state), QZ_OK);
        EXPECT_EQ(state, QZ_TRIG_STATE_BIT_SET);

        std::vector<float> v = volts(QZ_CH_1);
        double sum = 0;
        int off = 0;
        for (float x : v) {
            sum += x;
            off += std::fabs(x - 0.3) > c.tolerance;
        }
        EXPECT_EQ(off, 0) << "every sample is of this capture, gain " << c.gain;
        EXPECT_NEAR(sum / kSamples, 0.3, c.gain == QZ_GAIN_LV ? 0.002 : 0.006) << c.gain;
    }
}

TEST_F(AcquisitionCapture, GeneratorTriggerFiresAtThePeriodStartOfItsOutput) {
    // Each output loops back to its input; a sine table starts its period
    // at 0 V, rising. The outputs play different frequencies.
    b->board().set_setting("in2.noise", "0.002");
    struct Case {
        qz_channel_t ch;
        float hz;
        uint32_t source;
    };
    for (const Case& c : {Case{QZ_CH_1, 1000.0f, 8}, Case{QZ_CH_2, 2700.0f, 9}}) {
        ASSERT_EQ(qz_GenFreq(c.ch, c.hz), QZ_OK);
        ASSERT_EQ(qz_GenWaveform(c.ch, QZ_WAVEFORM_SINE), QZ_OK);
        ASSERT_EQ(qz_GenAmp(c.ch, 0.5f), QZ_OK);
        ASSERT_EQ(qz_GenOutEnable(c.ch), QZ_OK);
    }
    for (const Case& c : {Case{QZ_CH_1, 1000.0f, 8}, Case{QZ_CH_2, 2700.0f, 9}}) {
        ASSERT_EQ(qz_AcqReset(), QZ_OK);
        ASSERT_EQ(qz_AcqSetDecimation(QZ_DECIM_64), QZ_OK);
        ASSERT_EQ(qz_AcqStart(), QZ_OK);
        ASSERT_EQ(qz_AcqSetTriggerSrc(c.source), QZ_OK);
        ASSERT_TRUE(wait_for_trigger(100)) << c.source;
        uint32_t at = 0;
        ASSERT_EQ(qz_AcqGetWritePointerAtTrig(&at), QZ_OK);
        std::vector<float> v = volts(c.ch);
        // One sample is 256 ns: at most 0.8 mV (2.7 kHz: 2.2 mV) past the start.
        EXPECT_NEAR(v[at], 0.0, 0.004) << c.source;
        EXPECT_LT(v[(at - 3) % kSamples], v[at]) << c.source;
        EXPECT_GT(v[(at + 3) % kSamples], v[at]) << c.source;
    }
}

TEST_F(AcquisitionCapture, ExternalTriggerFiresOnlyWhenTheInputReachesItsLevel) {
    b->board().set_setting("ext.source", "square 1 1000");
    for (float level : {0.5f, 1.5f}) {
        ASSERT_EQ(qz_AcqReset(), QZ_OK);
        ASSERT_EQ(qz_AcqSetTriggerLevel(QZ_TRIG_LEVEL_EXT, level), QZ_OK);
        ASSERT_EQ(qz_AcqSetDecimation(QZ_DECIM_8), QZ_OK);
        ASSERT_EQ(qz_AcqStart(), QZ_OK);
        ASSERT_EQ(qz_AcqSetTriggerSrc(6), QZ_OK);  // external, rising
        EXPECT_EQ(wait_for_trigger(20), level < 1.0f) << level;
        ASSERT_EQ(qz_AcqStop(), QZ_OK);
    }
}

}  // namespace
