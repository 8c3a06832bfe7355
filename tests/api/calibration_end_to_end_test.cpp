// A board whose outputs and inputs are off by known amounts generates and
// measures wrongly with its factory record; after the front-end and back-end
// procedures, each with the wiring it expects, the physical output and the
// reading agree with the requested level.
#include <gtest/gtest.h>

#include <time.h>

#include <cmath>
#include <cstdint>
#include <string>

#include "board_fixture.h"
#include "qz.h"
#include "../../sim/models/analog.h"
#include "registry.h"

namespace {

struct Errors {
    const char* out_gain;
    const char* out_offset;
    const char* in_gain;
    const char* in_offset;
};

// Output 3% high with +15 codes, input 2% low with -20 codes; channel 2
// the other way round. Both inputs pick up 0.5 mV rms of noise.
const Errors kErrors[2] = {{"1.03", "15", "0.98", "-20"}, {"0.97", "-12", "1.02", "18"}};
constexpr const char* kNoise = "0.0005";

enum class BackEnd { Combined, OffsetThenScale };

class CalibrationEndToEndTest : public qztest::BoardTest,
                                public testing::WithParamInterface<std::tuple<int, BackEnd>> {
protected:
    void SetUp() override {
        BoardTest::SetUp();
        ASSERT_EQ(qz_InitReset(0), QZ_OK);
        for (int ch = 0; ch < 2; ++ch) {
            set(ch, "out", ".gain", kErrors[ch].out_gain);
            set(ch, "out", ".offset", kErrors[ch].out_offset);
            set(ch, "in", ".gain.lv", kErrors[ch].in_gain);
            set(ch, "in", ".offset.lv", kErrors[ch].in_offset);
            set(ch, "in", ".noise", kNoise);
        }
    }
    void TearDown() override {
        qz_Release();
        BoardTest::TearDown();
    }

    void set(int ch, const char* what, const char* key, const std::string& value) const {
        b->board().set_setting(what + std::to_string(ch + 1) + key, value);
    }

    static qz_channel_t channel(int ch) { return static_cast<qz_channel_t>(ch); }

    void generate_dc(int ch, float volts) const {
        qz_GenReset();
        qz_GenWaveform(channel(ch), QZ_WAVEFORM_DC);
        qz_GenAmp(channel(ch), 0.0f);
        qz_GenOffset(channel(ch), volts);
        qz_GenOutEnable(channel(ch));
    }

    // The level at the output connector, as the emulator has it now.
    double output_volts(int ch) const {
        const qzsim::Board board = b->board();
        qzsim::run_ticks(board);
        return qzsim::signals_now(board)->output_volts(ch, static_cast<double>(board.now_ns()));
    }

    // Mean of one buffer in volts, read through the library.
    static double measured_volts(int ch) {
        qz_AcqReset();
        qz_AcqSetDecimation(QZ_DECIM_64);
        qz_AcqStart();
        qz_AcqSetTriggerSrc(1);
        struct timespec wait = {0, 100000000};
        nanosleep(&wait, nullptr);
        qz_AcqStop();
        static float volts[QZ_ACQ_BUFFER_SIZE];
        uint32_t size = QZ_ACQ_BUFFER_SIZE;
        EXPECT_EQ(qz_AcqGetDataV(channel(ch), 0, &size, volts), QZ_OK);
        EXPECT_EQ(size, QZ_ACQ_BUFFER_SIZE);
        double sum = 0.0;
        for (float v : volts) sum += v;
        return sum / QZ_ACQ_BUFFER_SIZE;
    }
};

TEST_P(CalibrationEndToEndTest, CalibratedBoardGeneratesAndMeasuresTheRequestedLevel) {
    const int ch = std::get<0>(GetParam());
    const BackEnd back_end = std::get<1>(GetParam());

    generate_dc(ch, 0.5f);
    EXPECT_GT(std::fabs(output_volts(ch) - 0.5), 0.010) << "the board must start out of calibration";

    testing::internal::CaptureStderr();
    set(ch, "in", ".source", "ground");
    ASSERT_EQ(qz_CalibrateFrontEndOffset(channel(ch), QZ_GAIN_LV, nullptr), QZ_OK);
    set(ch, "in", ".source", "dc 0.5");
    ASSERT_EQ(qz_CalibrateFrontEndScaleLV(channel(ch), 0.5f, nullptr), QZ_OK);
    set(ch, "in", ".source", "loopback");
    if (back_end == BackEnd::Combined) {
        ASSERT_EQ(qz_CalibrateBackEnd(channel(ch), nullptr), QZ_OK);
    } else {
        ASSERT_EQ(qz_CalibrateBackEndOffset(channel(ch)), QZ_OK);
        ASSERT_EQ(qz_CalibrateBackEndScale(channel(ch)), QZ_OK);
    }
    const std::string log = testing::internal::GetCapturedStderr();

    for (float level : {0.5f, -0.3f}) {
        SCOPED_TRACE(level);
        generate_dc(ch, level);
        EXPECT_NEAR(output_volts(ch), level, 0.001) << log;
        EXPECT_NEAR(measured_volts(ch), level, 0.001) << log;
    }
}

INSTANTIATE_TEST_SUITE_P(BothChannels, CalibrationEndToEndTest,
                         testing::Combine(testing::Values(0, 1),
                                          testing::Values(BackEnd::Combined, BackEnd::OffsetThenScale)),
                         [](const testing::TestParamInfo<std::tuple<int, BackEnd>>& info) {
                             return "Channel" + std::to_string(std::get<0>(info.param) + 1) +
                                    (std::get<1>(info.param) == BackEnd::Combined ? "Combined" : "OffsetThenScale");
                         });

}  // namespace
