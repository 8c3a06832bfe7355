// Waveform shapes, computed without a board.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "synthesis.h"

namespace {

// Entries in a full table. With the default period, entry k lies k/16384 of the way through it, so
// 4096 is a quarter.
constexpr uint32_t N = 16384;

// The 99 fill lies outside the -1 to 1 range of the shapes, so a checked entry that was never
// written cannot pass for a sample.
std::vector<float> table_of(int (*shape)(float*, uint32_t)) {
    std::vector<float> t(N, 99.0f);
    EXPECT_EQ(shape(t.data(), N), 0);
    return t;
}

std::vector<float> pwm(float duty) {
    std::vector<float> t(N, 99.0f);
    EXPECT_EQ(synthesis_PWM(t.data(), N, duty), 0);
    return t;
}

// Counts exact 1.0f only, so neither low samples nor leftover 99s add to the total.
int count_high(const std::vector<float>& t) {
    int n = 0;
    for (float v : t) n += v == 1.0f;
    return n;
}

TEST(Synthesis, SineAndTriangleKeyEntries) {
    auto sine = table_of(synthesis_sin);
    EXPECT_EQ(sine[0], 0.0f);
    EXPECT_EQ(sine[4096], 1.0f);
    EXPECT_EQ(sine[12288], -1.0f);
    // Entry 2048 is an eighth of a period, 45 degrees, where the sine is the square root of one
    // half.
    EXPECT_NEAR(sine[2048], std::sqrt(0.5), 1e-7);

    auto tri = table_of(synthesis_triangle);
    EXPECT_FLOAT_EQ(tri[1], 1.0f / 4096);
    EXPECT_FLOAT_EQ(tri[4096], 1.0f);
    EXPECT_NEAR(tri[8192], 0.0f, 1e-6);
    EXPECT_FLOAT_EQ(tri[12288], -1.0f);
    EXPECT_FLOAT_EQ(tri[16383], -1.0f / 4096);
    // Linear: equal steps between the corners.
    EXPECT_NEAR(tri[1000] - tri[999], 1.0f / 4096, 1e-6);
}

TEST(Synthesis, RampsRunOneEntryApart) {
    auto down = table_of(synthesis_rampDown);
    EXPECT_EQ(down[0], 1.0f);
    EXPECT_FLOAT_EQ(down[8192], 0.5f);
    EXPECT_FLOAT_EQ(down[16383], 1.0f / 16384);

    auto up = table_of(synthesis_rampUp);
    // Entry k holds (k + 2) / 16384, so 1.0 is reached at 16382 and the last entry drops to 0.
    EXPECT_FLOAT_EQ(up[0], 2.0f / 16384);
    EXPECT_FLOAT_EQ(up[8190], 0.5f);
    EXPECT_EQ(up[16382], 1.0f);
    EXPECT_EQ(up[16383], 0.0f);
    for (uint32_t k = 0; k < 16382; k += 1111) EXPECT_FLOAT_EQ(up[k], (k + 2.0f) / 16384) << k;
}

TEST(Synthesis, SquareAndDcAreTwoLevelTables) {
    auto sq = table_of(synthesis_square_Z20_vinta);
    EXPECT_EQ(sq[0], 1.0f);
    EXPECT_EQ(sq[8191], 1.0f);
    EXPECT_EQ(sq[8192], -1.0f);
    EXPECT_EQ(sq[16383], -1.0f);
    EXPECT_EQ(count_high(sq), 8192);

    auto dc = table_of(synthesis_DC);
    EXPECT_EQ(count_high(dc), 16384);
}

TEST(Synthesis, PwmPulseIsCentredOnThePeriodBoundary) {
    auto quarter = pwm(0.25f);
    EXPECT_EQ(count_high(quarter), 4096);
    EXPECT_EQ(quarter[2047], 1.0f);
    EXPECT_EQ(quarter[2048], -1.0f);
    EXPECT_EQ(quarter[14335], -1.0f);
    EXPECT_EQ(quarter[14336], 1.0f);

    auto half = pwm(0.5f);
    EXPECT_EQ(half[4095], 1.0f);
    EXPECT_EQ(half[4096], -1.0f);
    EXPECT_EQ(half[12288], 1.0f);

    // 8192 * 0.1 is 819.2, cut to 819 for each half.
    EXPECT_EQ(count_high(pwm(0.1f)), 2 * 819);
    EXPECT_EQ(count_high(pwm(0.0f)), 0);
    // A fraction of 1 and more, up to the accepted 100, is high throughout.
    for (float duty : {1.0f, 1.5f, 100.0f}) EXPECT_EQ(count_high(pwm(duty)), 16384) << duty;
}

TEST(Synthesis, PwmToleratesValuesOutsideAnyPeriod) {
    EXPECT_EQ(count_high(pwm(-1.0f)), 0);
    EXPECT_EQ(count_high(pwm(NAN)), 0);
    EXPECT_EQ(count_high(pwm(1e30f)), 16384);
}

TEST(Synthesis, ShapesFillTheWholeTableForAShorterPeriod) {
    std::vector<float> t(N, 99.0f);
    // A period of 4096 repeats four times over the table, 2048 entries high and then 2048 low.
    synthesis_square_Z20_vinta(t.data(), 4096);
    EXPECT_EQ(t[2047], 1.0f);
    EXPECT_EQ(t[2048], -1.0f);
    EXPECT_EQ(t[4096], 1.0f);
    EXPECT_EQ(t[16383], -1.0f);
    // Period 0 is the whole table rather than a division by zero.
    synthesis_square_Z20_vinta(t.data(), 0);
    EXPECT_EQ(count_high(t), 8192);
    // The peak at 4096 shows that the sine also took 16384 as its period.
    synthesis_sin(t.data(), 0);
    EXPECT_EQ(t[4096], 1.0f);
}

}  // namespace
