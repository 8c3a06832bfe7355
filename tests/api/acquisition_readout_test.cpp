// Buffer read-out: positions with wrap-around, calibrated codes and volts.
#include <cstdint>
#include <vector>

#include "acquisition_fixture.h"

namespace {

using namespace acqtest;

// Fills both channel buffers of the simulated board with samples that encode their own position,
// then reads them back through the acquisition API. The fixture maps the register window into
// osc_, and the tests change samples or settings through it or the API before reading. Expected
// codes come from calibrated(), which repeats the conversion from sample() and the calibration
// block in use, so a wrong start, a missed wrap or swapped channels shows up as a wrong value. The
// size argument is both request and result, so the tests set it again before further reads.
class AcqReadout : public AcqTest {
protected:
    void SetUp() override {
        AcqTest::SetUp();
        // A fatal failure in the base SetUp only returns from that function, so without this check
        // the mapping would go on with a fixture that is not ready.
        if (HasFatalFailure()) return;
        osc_ = static_cast<volatile uint32_t*>(qzsim::map_window(b->board(), 1, &len_));
        ASSERT_NE(osc_, nullptr);
        // Each word names its own position; the bits above 13 are noise the
        // readers must drop.
        for (uint32_t ch = 0; ch < 2; ++ch)
            for (uint32_t p = 0; p < 16384; ++p) word(ch, p) = 0xABCD0000u | sample(ch, p);
    }
    void TearDown() override {
        // TearDown also runs after a failed SetUp, when osc_ may still be null. The window is
        // released before the base fixture takes down its own state.
        if (osc_) qzsim::unmap_window(const_cast<uint32_t*>(osc_), len_);
        AcqTest::TearDown();
    }
    // Channel 2's samples run the other way, so the channels can't be mixed up.
    static uint32_t sample(uint32_t ch, uint32_t p) { return ch == 0 ? p : 0x3FFFu - p; }
    // kBuffer holds byte offsets, and the shift turns them into indexes of 32-bit words. The
    // position is not wrapped here, so callers must stay within 0 to 16383.
    volatile uint32_t& word(uint32_t ch, uint32_t p) { return osc_[(kBuffer[ch] >> 2) + p]; }
    // What the raw read-out gives for a position under the current settings.
    static int16_t calibrated(uint32_t ch, uint32_t p, int gain = QZ_GAIN_LV, int mode = 1) {
        int32_t c = static_cast<int32_t>(sample(ch, p));
        // Sign extension of the 14-bit field: 0x3FFF becomes -1 and 0x2000 becomes -8192.
        if (c & 0x2000) c -= 0x4000;
        // block_of counts from 1 and kBlocks from 0. The offset depends on gain and coupling as
        // well as on the channel.
        c -= kBlocks[block_of(gain, mode) - 1].offs[ch];
        if (c > 8192) c = 8192;
        if (c < -8192) c = -8192;
        return static_cast<int16_t>(c);
    }

    volatile uint32_t* osc_ = nullptr;
    size_t len_ = 0;
};

TEST_F(AcqReadout, FromAPositionWrapsAroundTheBuffer) {
    std::vector<int16_t> raw(8, 0);
    uint32_t size = 8;
    ASSERT_EQ(qz_AcqGetDataRaw(QZ_CH_1, 16380, &size, raw.data()), QZ_OK);
    EXPECT_EQ(size, 8u);
    const uint32_t positions[] = {16380, 16381, 16382, 16383, 0, 1, 2, 3};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(raw[i], calibrated(0, positions[i])) << i;

    // Positions are taken modulo the buffer; channel numbers above 1 mean channel 2.
    size = 8;
    // 16380 + 49152 is 65532, which is 16380 modulo 16384, so the same position table applies.
    ASSERT_EQ(qz_AcqGetDataRaw(ACQ_ENUM(qz_channel_t, 9), 16380 + 16384 * 3, &size, raw.data()), QZ_OK);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(raw[i], calibrated(1, positions[i])) << i;
}

TEST_F(AcqReadout, SizeIsLimitedToTheBuffer) {
    // The filler 0x5555 is 21845, outside the -8192 to 8192 range of converted codes, so an
    // overwritten element can't be mistaken for an untouched one.
    std::vector<int16_t> raw(20000, 0x5555);
    uint32_t size = 20000;
    ASSERT_EQ(qz_AcqGetDataRaw(QZ_CH_1, 100, &size, raw.data()), QZ_OK);
    EXPECT_EQ(size, 16384u);
    // The last index wraps to 100 + 16383 - 16384 = 99, the position just before the start.
    EXPECT_EQ(raw[16383], calibrated(0, 99));
    EXPECT_EQ(raw[16384], 0x5555);  // nothing past the limit
    uint32_t n = 0;
    ASSERT_EQ(qz_AcqGetBufSize(&n), QZ_OK);
    EXPECT_EQ(n, 16384u);
    EXPECT_EQ(qz_AcqGetNormalizedDataPos(16384), 0u);
    EXPECT_EQ(qz_AcqGetNormalizedDataPos(16385 + 16384), 1u);
}

TEST_F(AcqReadout, PositionRangeIncludesBothEnds) {
    std::vector<int16_t> raw(485, 0x5555);
    // Positions 16000 to 16383 are 384 samples and 0 to 100 are 101 more, 485 in all. With room
    // for one fewer the call fails as a whole: no partial data, and the size stays as passed.
    uint32_t size = 484;
    EXPECT_EQ(qz_AcqGetDataPosRaw(QZ_CH_1, 16000, 100, raw.data(), &size), QZ_E_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 484u);
    EXPECT_EQ(raw[0], 0x5555);
    size = 485;
    ASSERT_EQ(qz_AcqGetDataPosRaw(QZ_CH_1, 16000, 100, raw.data(), &size), QZ_OK);
    EXPECT_EQ(size, 485u);
    EXPECT_EQ(raw[0], calibrated(0, 16000));
    EXPECT_EQ(raw[383], calibrated(0, 16383));
    EXPECT_EQ(raw[384], calibrated(0, 0));
    EXPECT_EQ(raw[484], calibrated(0, 100));

    std::vector<float> v(4, 42.0f);
    size = 4;
    // The end reduces to 777, the same as the start, so the inclusive range is one sample rather
    // than a full turn of the buffer.
    ASSERT_EQ(qz_AcqGetDataPosV(QZ_CH_2, 777, 777 + 16384, v.data(), &size), QZ_OK);
    EXPECT_EQ(size, 1u);
    EXPECT_NEAR(v[0], code_volts(sample(1, 777), 1, QZ_GAIN_LV, 1), 1e-6);
    EXPECT_EQ(v[1], 42.0f);
}

TEST_F(AcqReadout, OldestAndNewestFollowTheWritePointer) {
    // 10 puts the newest samples across the end of the buffer; an engine
    // that publishes its own pointer is followed as well.
    poke(kWritePointer, 10);
    const uint32_t w = osc(kWritePointer) & 0x3FFF;
    std::vector<int16_t> raw(16);
    std::vector<float> v(16);
    uint32_t size = 16;
    ASSERT_EQ(qz_AcqGetLatestDataRaw(QZ_CH_1, &size, raw.data()), QZ_OK);
    uint32_t vsize = 16;
    ASSERT_EQ(qz_AcqGetLatestDataV(QZ_CH_1, &vsize, v.data()), QZ_OK);
    ASSERT_EQ(size, 16u);
    ASSERT_EQ(vsize, 16u);
    for (uint32_t i = 0; i < 16; ++i) {
        uint32_t p = (w + 16384 - 15 + i) & 0x3FFF;  // 16379 ... 16383, 0 ... 10 for w = 10
        EXPECT_EQ(raw[i], calibrated(0, p)) << i;
        EXPECT_NEAR(v[i], code_volts(sample(0, p), 0, QZ_GAIN_LV, 1), 1e-6) << i;
    }
    // The newest samples come in time order, so the one at the write pointer is last.
    EXPECT_EQ(raw[15], calibrated(0, w));

    size = 4;
    ASSERT_EQ(qz_AcqGetOldestDataRaw(QZ_CH_2, &size, raw.data()), QZ_OK);
    // The slot after the write pointer is the next to be overwritten and so holds the oldest
    // sample.
    for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(raw[i], calibrated(1, (w + 1 + i) & 0x3FFF)) << i;
    vsize = 4;
    ASSERT_EQ(qz_AcqGetOldestDataV(QZ_CH_2, &vsize, v.data()), QZ_OK);
    for (uint32_t i = 0; i < 4; ++i)
        EXPECT_NEAR(v[i], code_volts(sample(1, (w + 1 + i) & 0x3FFF), 1, QZ_GAIN_LV, 1), 1e-6);

    // A full buffer of the newest samples starts just after the write pointer.
    std::vector<int16_t> all(16384);
    size = 30000;
    ASSERT_EQ(qz_AcqGetLatestDataRaw(QZ_CH_1, &size, all.data()), QZ_OK);
    EXPECT_EQ(size, 16384u);
    EXPECT_EQ(all[0], calibrated(0, (w + 1) & 0x3FFF));
    EXPECT_EQ(all[16383], calibrated(0, w));
}

// Each channel can pass only one limit with its offset: subtracting 7 lowers codes, subtracting -5
// raises them. The second word of each channel stays inside the limits and shows the plain
// subtraction.
TEST_F(AcqReadout, CalibratedCodesAreLimitedAtBothEnds) {
    // Channel 1 in the 1 V DC block has offset 7, channel 2 offset -5.
    word(0, 0) = 0x2000;  // -8192 - 7 is limited to -8192
    word(0, 1) = 0x1FFF;  // 8191 - 7
    word(1, 0) = 0x1FFF;  // 8191 + 5 is limited to 8192, not 8191
    word(1, 1) = 0x3FFF;  // -1 + 5
    int16_t a[2], c[2];
    uint32_t size = 2;
    ASSERT_EQ(qz_AcqGetDataRaw(QZ_CH_1, 0, &size, a), QZ_OK);
    size = 2;
    ASSERT_EQ(qz_AcqGetDataRaw(QZ_CH_2, 0, &size, c), QZ_OK);
    EXPECT_EQ(a[0], -8192);
    EXPECT_EQ(a[1], 8184);
    EXPECT_EQ(c[0], 8192);
    EXPECT_EQ(c[1], 4);

    uint16_t r1[2], r2[2];
    size = 2;
    // This form returns the 14-bit field as stored, so 0x2000 comes back positive, with no sign
    // extension, offset or limit.
    ASSERT_EQ(qz_AcqGetDataRawV2(0, &size, r1, r2), QZ_OK);
    EXPECT_EQ(r1[0], 0x2000);
    EXPECT_EQ(r2[1], 0x3FFF);  // unconverted: -1 as its 14-bit field
}

TEST_F(AcqReadout, VoltsUseTheGainAndCouplingOfEachChannel) {
    // The channels now differ in both gain and coupling, so using one channel's settings for the
    // other gives wrong volts.
    ASSERT_EQ(qz_AcqSetGain(QZ_CH_1, QZ_GAIN_HV), QZ_OK);
    ASSERT_EQ(qz_AcqSetAC_DC(QZ_CH_2, 0), QZ_OK);
    // The read crosses the end of the buffer at index 84, since 16384 - 16300 = 84.
    const uint32_t pos = 16300, n = 200;
    std::vector<float> v1(n), v2(n), p1(n), p2(n);
    uint32_t size = n;
    ASSERT_EQ(qz_AcqGetDataV2(pos, &size, p1.data(), p2.data()), QZ_OK);
    ASSERT_EQ(size, n);
    size = n;
    ASSERT_EQ(qz_AcqGetDataV(QZ_CH_1, pos, &size, v1.data()), QZ_OK);
    size = n;
    ASSERT_EQ(qz_AcqGetDataV(QZ_CH_2, pos, &size, v2.data()), QZ_OK);
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t p = (pos + i) & 0x3FFF;
        // Volts on the high range are larger, so float rounding is coarser and the tolerance is
        // ten times wider than for channel 2.
        EXPECT_NEAR(v1[i], code_volts(sample(0, p), 0, QZ_GAIN_HV, 1), 1e-5) << i;
        EXPECT_NEAR(v2[i], code_volts(sample(1, p), 1, QZ_GAIN_LV, 0), 1e-6) << i;
        // Exact comparison: the two-channel read must give the same floats as the single-channel
        // one, not merely close values.
        EXPECT_EQ(p1[i], v1[i]) << i;
        EXPECT_EQ(p2[i], v2[i]) << i;
    }
    int16_t raw[2];
    size = 2;
    ASSERT_EQ(qz_AcqGetDataRaw(QZ_CH_1, 5, &size, raw), QZ_OK);
    // Raw codes also depend on the gain, through the offset of the selected block.
    EXPECT_EQ(raw[0], calibrated(0, 5, QZ_GAIN_HV, 1));

    std::vector<uint16_t> r1(n), r2(n);
    size = n;
    ASSERT_EQ(qz_AcqGetDataRawV2(pos, &size, r1.data(), r2.data()), QZ_OK);
    for (uint32_t i = 0; i < n; ++i) {
        // Unconverted words ignore gain and coupling, so they equal the stored positions even with
        // the settings changed above.
        EXPECT_EQ(r1[i], sample(0, (pos + i) & 0x3FFF)) << i;
        EXPECT_EQ(r2[i], sample(1, (pos + i) & 0x3FFF)) << i;
    }
}

TEST_F(AcqReadout, NullBuffersReadNothing) {
    int16_t raw[4] = {1, 2, 3, 4};
    float v[4] = {1, 2, 3, 4};
    uint16_t u[4] = {1, 2, 3, 4};
    uint32_t size = 4;
    EXPECT_EQ(qz_AcqGetDataRaw(QZ_CH_1, 0, &size, nullptr), QZ_E_UNINIT_ARGUMENT);
    EXPECT_EQ(qz_AcqGetDataRaw(QZ_CH_1, 0, nullptr, raw), QZ_E_UNINIT_ARGUMENT);
    EXPECT_EQ(qz_AcqGetDataV(QZ_CH_2, 0, &size, nullptr), QZ_E_UNINIT_ARGUMENT);
    EXPECT_EQ(qz_AcqGetDataV(QZ_CH_2, 0, nullptr, v), QZ_E_UNINIT_ARGUMENT);
    EXPECT_EQ(qz_AcqGetDataPosRaw(QZ_CH_1, 0, 3, nullptr, &size), QZ_E_UNINIT_ARGUMENT);
    EXPECT_EQ(qz_AcqGetDataPosRaw(QZ_CH_1, 0, 3, raw, nullptr), QZ_E_UNINIT_ARGUMENT);
    EXPECT_EQ(qz_AcqGetDataPosV(QZ_CH_1, 0, 3, nullptr, &size), QZ_E_UNINIT_ARGUMENT);
    EXPECT_EQ(qz_AcqGetDataPosV(QZ_CH_1, 0, 3, v, nullptr), QZ_E_UNINIT_ARGUMENT);
    EXPECT_EQ(qz_AcqGetOldestDataRaw(QZ_CH_1, &size, nullptr), QZ_E_UNINIT_ARGUMENT);
    EXPECT_EQ(qz_AcqGetOldestDataV(QZ_CH_1, nullptr, v), QZ_E_UNINIT_ARGUMENT);
    EXPECT_EQ(qz_AcqGetLatestDataRaw(QZ_CH_1, nullptr, raw), QZ_E_UNINIT_ARGUMENT);
    EXPECT_EQ(qz_AcqGetLatestDataV(QZ_CH_1, &size, nullptr), QZ_E_UNINIT_ARGUMENT);
    EXPECT_EQ(qz_AcqGetDataRawV2(0, &size, u, nullptr), QZ_E_UNINIT_ARGUMENT);
    EXPECT_EQ(qz_AcqGetDataRawV2(0, &size, nullptr, u), QZ_E_UNINIT_ARGUMENT);
    EXPECT_EQ(qz_AcqGetDataV2(0, &size, v, nullptr), QZ_E_UNINIT_ARGUMENT);
    EXPECT_EQ(qz_AcqGetDataV2(0, nullptr, v, v), QZ_E_UNINIT_ARGUMENT);
    // A refused call must leave its other arguments alone: the size is still 4 and the arrays keep
    // the values 1 to 4, so the checks come before any write.
    EXPECT_EQ(size, 4u);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(raw[i], i + 1);
        EXPECT_EQ(v[i], static_cast<float>(i + 1));
        EXPECT_EQ(u[i], i + 1);
    }
}

}  // namespace
