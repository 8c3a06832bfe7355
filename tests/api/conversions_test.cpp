// Code/volt conversions: reference values, rounding, saturation and non-finite input.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "common.h"
#include "qz.h"

namespace {

constexpr uint32_t kOneVolt = 42949672;        // full-scale code of 1.0 V
constexpr uint32_t kTwentyVolts = 858993459;   // full-scale code of 20.0 V
const float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(FullScaleCode, ToVoltage) {
    EXPECT_EQ(cmn_CalibFullScaleToVoltage(0), 1.0f);  // uncalibrated gain
    EXPECT_EQ(cmn_CalibFullScaleToVoltage(kOneVolt), 1.0f);
    EXPECT_NEAR(cmn_CalibFullScaleToVoltage(kTwentyVolts), 20.0f, 1e-5f);
    EXPECT_NEAR(cmn_CalibFullScaleToVoltage(0xFFFFFFFFu), 100.0f, 1e-4f);
    // The code is rounded to single precision before scaling: the two codes
    // below are the same float, so they must give the same volts.
    EXPECT_EQ(cmn_CalibFullScaleToVoltage(0x33333333u), cmn_CalibFullScaleToVoltage(0x33333330u));
}

TEST(FullScaleCode, FromVoltageTruncatesAndSaturates) {
    struct Case {
        float volts;
        uint32_t code;
    } cases[] = {
        {1.0f, kOneVolt},        {20.0f, kTwentyVolts}, {-1.0f, 0},
        {0.0f, 0},               {-0.0f, 0},            {100.0f, 0xFFFFFFFFu},
        {1e30f, 0xFFFFFFFFu},    {kInf, 0xFFFFFFFFu},   {-kInf, 0},
        {kNaN, 0},               {-kNaN, 0},            {99.999f, 4294924369u},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cmn_CalibFullScaleFromVoltage(c.volts), c.code) << "volts " << c.volts;
    }
}

TEST(CalibCnts, SignExtendsOffsetsAndClamps) {
    struct Case {
        uint32_t code;
        int offset;
        int32_t expected;
    } cases[] = {
        {0x2000, 0, -8192}, {0x1FFF, -1, 8192},  // upper clamp is +8192, not 8191
        {0x3FFF, 0, -1},    {0x0000, 0, 0},      {0x1FFF, 0, 8191},
        {0x0010, 16, 0},    {0x2000, 1, -8192},  // lower clamp
        {0x0000, std::numeric_limits<int>::min(), 8192},
        {0x3FFF, std::numeric_limits<int>::max(), -8192},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cmn_CalibCnts(14, c.code, c.offset), c.expected)
            << "code 0x" << std::hex << c.code << std::dec << " offset " << c.offset;
    }
}

TEST(CnvVToCnt, UncalibratedOneVoltRange) {
    struct Case {
        float volts;
        int code;
    } cases[] = {
        {1.0f, 8191},   {-1.0f, 8192},  {0.5f, 4096},          {-0.5f, 12288},
        {2.0f, 8191},   {0.0f, 0},      {1.0f / 16384, 1},     {-1.0f / 16384, 16383},
        {-2.0f, 8192},  {kInf, 8191},   {-kInf, 8192},         {kNaN, 0},
        {1e38f, 8191},  {-1e38f, 8192},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cmn_CnvVToCnt(14, false, 0, 0, c.volts, 1.0f, 0.0f), c.code) << "volts " << c.volts;
    }
}

TEST(CnvVToCnt, OffsetIsAddedThenClamped) {
    EXPECT_EQ(cmn_CnvVToCnt(14, false, 0, 100, 0.0f, 1.0f, 0.0f), 100);
    EXPECT_EQ(cmn_CnvVToCnt(14, false, 0, -100, 0.0f, 1.0f, 0.0f), 16384 - 100);
    EXPECT_EQ(cmn_CnvVToCnt(14, false, 0, 100, 1.0f, 1.0f, 0.0f), 8191);
    EXPECT_EQ(cmn_CnvVToCnt(14, false, 0, std::numeric_limits<int>::min(), 1.0f, 1.0f, 0.0f), 8192);
    // A NaN voltage codes as 0 V: the calibrated zero, offset included.
    EXPECT_EQ(cmn_CnvVToCnt(14, false, 0, 100, kNaN, 1.0f, 0.0f), 100);
}

TEST(CnvVToCnt, DegenerateRangesStayDefined) {
    // Zero, infinite or NaN ranges and offsets must not reach undefined
    // float-to-int conversions; every result is a valid stored code.
    const float odd[] = {0.0f, -0.0f, kInf, -kInf, kNaN, 1e-38f, -1.0f};
    for (float fs : odd) {
        for (bool ratio : {false, true}) {
            for (uint32_t scale : {0u, kOneVolt, 1u}) {
                int code = cmn_CnvVToCnt(14, ratio, scale, 0, 0.5f, fs, 0.0f);
                EXPECT_GE(code, 0);
                EXPECT_LE(code, 16383);
                code = cmn_CnvVToCnt(14, ratio, scale, 0, 0.5f, 1.0f, fs);
                EXPECT_GE(code, 0);
                EXPECT_LE(code, 16383);
            }
        }
    }
    EXPECT_EQ(cmn_CnvVToCnt(14, false, 0, 0, 0.5f, 0.0f, 0.0f), 0);
}

TEST(Conversions, UnsupportedWidthsGiveZero) {
    for (uint32_t bits : {0u, 32u, 33u, 0xFFFFFFFFu}) {
        EXPECT_EQ(cmn_CalibCnts(bits, 0x1234, 0), 0) << bits;
        EXPECT_EQ(cmn_CnvVToCnt(bits, false, 0, 0, 0.5f, 1.0f, 0.0f), 0) << bits;
        EXPECT_EQ(cmn_CnvCntToV(bits, 0x1234, 0, 0, 1.0f, 0.0f), 0.0f) << bits;
    }
    EXPECT_EQ(cmn_CnvVToCnt(31, false, 0, 0, -1.0f, 1.0f, 0.0f), 0x40000000);
    EXPECT_EQ(cmn_CalibCnts(31, 0x40000000u, 0), -0x40000000);
}

TEST(CnvCntToV, Decoding) {
    EXPECT_NEAR(cmn_CnvCntToV(14, 8191, kOneVolt, 0, 1.0f, 0.0f), 8191.0 / 8192 / 20, 1e-7);
    // On the 20 V range a 1 V calibration word reads codes as they are.
    EXPECT_NEAR(cmn_CnvCntToV(14, 8191, kOneVolt, 0, 20.0f, 0.0f), 20.0 * 8191 / 8192, 1e-4);
    EXPECT_NEAR(cmn_CnvCntToV(14, 8192, kOneVolt, 0, 20.0f, 0.0f), -20.0, 1e-4);
    EXPECT_NEAR(cmn_CnvCntToV(14, 8191, 0, 0, 20.0f, 0.0f), 20.0 * 8191 / 8192, 1e-4);
    // ... and the word scales them: 20 V on the 1 V range is the 1 V full scale.
    EXPECT_NEAR(cmn_CnvCntToV(14, 8191, kTwentyVolts, 0, 1.0f, 0.0f), 8191.0 / 8192, 1e-5);
    // The offset is taken off before scaling; the user offset added before the
    // calibration factor.
    EXPECT_NEAR(cmn_CnvCntToV(14, 4096 + 10, kOneVolt, 10, 20.0f, 0.0f), 10.0, 1e-4);
    EXPECT_NEAR(cmn_CnvCntToV(14, 0, kOneVolt, 0, 20.0f, 0.25f), 0.25, 1e-6);
    EXPECT_NEAR(cmn_CnvCntToV(14, 0, kTwentyVolts, 0, 20.0f, 0.25f), 5.0, 1e-5);
    EXPECT_NEAR(cmn_CnvCalibCntToV(14, 4096, 20.0f, 1.0f, 0.0f), 10.0, 1e-5);
    EXPECT_NEAR(cmn_CnvCalibCntToV(14, 8192, 20.0f, 1.0f, 0.0f), 20.0, 1e-5);  // +m decodes as full scale
}

TEST(Conversions, RoundTripWithRatioFlag) {
    int code = cmn_CnvVToCnt(14, true, kOneVolt, 0, 0.02f, 1.0f, 0.0f);
    EXPECT_EQ(code, 3277);
    EXPECT_NEAR(cmn_CnvCntToV(14, static_cast<uint32_t>(code), kOneVolt, 0, 1.0f, 0.0f), 0.0200f, 1e-5);

    // Ratio flag set or 20 V range: back within one code step. Flag clear on
    // the 1 V range: the decode reads v / 20.
    const float step20 = 20.0f / 8192;
    for (float v : {-19.0f, -3.3f, 0.0f, 0.7f, 12.5f}) {
        int c20 = cmn_CnvVToCnt(14, false, kOneVolt, 0, v, 20.0f, 0.0f);
        EXPECT_NEAR(cmn_CnvCntToV(14, static_cast<uint32_t>(c20), kOneVolt, 0, 20.0f, 0.0f), v, step20);
    }
    const float step1 = 1.0f / 8192 / 20;
    for (float v : {-0.04f, 0.013f, 0.049f}) {
        int c = cmn_CnvVToCnt(14, true, kOneVolt, 0, v, 1.0f, 0.0f);
        EXPECT_NEAR(cmn_CnvCntToV(14, static_cast<uint32_t>(c), kOneVolt, 0, 1.0f, 0.0f), v, step1);
    }
    for (float v : {-0.8f, 0.26f, 0.98f}) {
        int c = cmn_CnvVToCnt(14, false, kOneVolt, 0, v, 1.0f, 0.0f);
        EXPECT_NEAR(cmn_CnvCntToV(14, static_cast<uint32_t>(c), kOneVolt, 0, 1.0f, 0.0f), v / 20, step1);
    }
}

TEST(Conversions, PublicNamesForward) {
    EXPECT_EQ(qz_cmn_CalibFullScaleFromVoltage(20.0f), kTwentyVolts);
    EXPECT_EQ(qz_cmn_CalibFullScaleToVoltage(0), 1.0f);
    EXPECT_EQ(qz_cmn_CnvVToCnt(14, false, 0, 0, -0.5f, 1.0f, 0.0f), 12288);
    EXPECT_EQ(qz_cmn_CnvCntToV(14, 4096, kTwentyVolts, 0, 20.0f, 0.0f),
              cmn_CnvCntToV(14, 4096, kTwentyVolts, 0, 20.0f, 0.0f));
    EXPECT_EQ(qz_CmnCnvCntToV(14, 12288, kTwentyVolts, 3, 20.0f, 0.0f),
              cmn_CnvCntToV(14, 12288, kTwentyVolts, 3, 20.0f, 0.0f));
}

}  // namespace
