// The generator's cached settings in a fresh process: they start from their
// initial values and are not read back from the FPGA.
#include <cstdio>
#include <vector>

#include "generator_fixture.h"

namespace {

using namespace gentest;

using FreshProcess = qztest::BoardTest;

// One test only: every check depends on nothing having run before it.
TEST_F(FreshProcess, CacheStartsFromItsInitialValues) {
    // Without an EEPROM the calibration cache stays all zero: 1.0 V full scale, no offsets.
    ASSERT_EQ(std::remove(b->board().host_path("/sys/bus/i2c/devices/0-0050/eeprom").c_str()), 0);
    // What an earlier program left playing.
    b->poke("gen", kBlock[0] + kStep, 4295u);
    b->poke("gen", kBlock[0] + kBurstDelay, 77u);
    ASSERT_EQ(qz_InitReset(false), QZ_OK);

    float hz = 0, phase = -1, duty = -1;
    qz_waveform_t kind = QZ_WAVEFORM_DC;
    int gain = -1;
    uint32_t length = 0;
    std::vector<float> arb(16384, 99.0f);
    ASSERT_EQ(qz_GenGetFreq(QZ_CH_1, &hz), QZ_OK);
    EXPECT_EQ(hz, 1000.0f) << "read from the register";
    ASSERT_EQ(qz_GenGetPhase(QZ_CH_1, &phase), QZ_OK);
    ASSERT_EQ(qz_GenGetDutyCycle(QZ_CH_1, &duty), QZ_OK);
    ASSERT_EQ(qz_GenGetWaveform(QZ_CH_1, &kind), QZ_OK);
    ASSERT_EQ(qz_GenGetGainOut(QZ_CH_1, &gain), QZ_OK);
    ASSERT_EQ(qz_GenGetArbWaveform(QZ_CH_1, arb.data(), &length), QZ_OK);
    EXPECT_EQ(phase, 0.0f);
    EXPECT_EQ(duty, 0.0f);
    EXPECT_EQ(kind, QZ_WAVEFORM_SINE);
    EXPECT_EQ(gain, 0);
    EXPECT_EQ(length, 16384u);
    EXPECT_EQ(arb, std::vector<float>(16384, 0.0f));

    // A rebuild uses the cached frequency 0, not the 1000 Hz the FPGA plays.
    ASSERT_EQ(qz_GenWaveform(QZ_CH_1, QZ_WAVEFORM_SINE), QZ_OK);
    EXPECT_EQ(reg(b, 0, kWrap), 0x0000FFFFu);

    // Burst mode from the initial cache: count 1, one burst; the initial
    // period 0 is refused and leaves the delay alone.
    ASSERT_EQ(qz_GenMode(QZ_CH_1, QZ_GEN_MODE_BURST), QZ_OK);
    EXPECT_EQ(reg(b, 0, kBurstCount), 1u);
    EXPECT_EQ(reg(b, 0, kBurstReps), 0u);
    EXPECT_EQ(reg(b, 0, kBurstDelay), 77u);

    ASSERT_EQ(qz_GenAmp(QZ_CH_1, 0.5f), QZ_OK);
    ASSERT_EQ(qz_GenOffset(QZ_CH_1, -0.25f), QZ_OK);
    EXPECT_EQ(reg(b, 0, kAmpOffset), ((16384u - 2048) << 16) | 4096u);
    qz_Release();
}

}  // namespace
