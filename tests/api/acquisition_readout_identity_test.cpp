// Every read-out form, over whole buffers, gives bit for bit what the
// per-sample conversion gives: for several calibration records (ordinary,
// zero, extreme words), every gain and coupling, and start positions that
// wrap around the end of the buffer.
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "acquisition_fixture.h"

namespace {

using namespace acqtest;

constexpr uint32_t N = 16384;

// The conversion written out one sample at a time, as the read-outs are
// specified: sign extension, offset, limits, then volts in double precision.
int32_t calibrated(uint32_t word, int32_t offset) {
    int64_t c = word & 0x3FFF;
    if (c & 0x2000) c -= 0x4000;
    c -= offset;
    if (c < -8192) c = -8192;
    if (c > 8192) c = 8192;
    return static_cast<int32_t>(c);
}

float full_scale_volts(uint32_t code) {
    if (code == 0) return 1.0f;
    return static_cast<float>(static_cast<double>(static_cast<float>(code)) * 100.0 * 2.3283064365386963e-10);
}

float volts(uint32_t word, int32_t offset, uint32_t full_scale, float range) {
    const double g = range;
    const double a = static_cast<double>(calibrated(word, offset)) * g / 8192.0;
    const double b = 0.0 + a;
    const double c = static_cast<double>(full_scale_volts(full_scale)) / (20.0 / g);
    return static_cast<float>(c * b);
}

uint32_t bits(float v) {
    uint32_t u;
    std::memcpy(&u, &v, sizeof u);
    return u;
}

// Front-end words of one record: blocks 1-4, full scale then offset per channel.
struct FrontEnd {
    uint32_t fs[4][2];
    int32_t offs[4][2];
};

qz_calib_params_t record_of(const FrontEnd& fe) {
    uint32_t words[24] = {};
    for (int blk = 0; blk < 4; ++blk) {
        for (int ch = 0; ch < 2; ++ch) {
            words[8 + 4 * blk + ch] = fe.fs[blk][ch];
            words[8 + 4 * blk + 2 + ch] = static_cast<uint32_t>(fe.offs[blk][ch]);
        }
    }
    qz_calib_params_t r;
    std::memcpy(&r, words, sizeof r);
    return r;
}

FrontEnd front_end_of(const qz_calib_params_t& r) {
    uint32_t words[24];
    std::memcpy(words, &r, sizeof words);
    FrontEnd fe;
    for (int blk = 0; blk < 4; ++blk) {
        for (int ch = 0; ch < 2; ++ch) {
            fe.fs[blk][ch] = words[8 + 4 * blk + ch];
            fe.offs[blk][ch] = static_cast<int32_t>(words[8 + 4 * blk + 2 + ch]);
        }
    }
    return fe;
}

constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
constexpr int32_t kMin = std::numeric_limits<int32_t>::min();

// Offsets that clamp everything or nothing, beyond any code, at the edges of
// 32 bits; full scales of 0 (read as 1 V), 1, the top bit and all ones.
const FrontEnd kExtremes = {
    {{0xFFFFFFFFu, 1u}, {0u, 0x80000000u}, {858993459u, 42949673u}, {123456789u, 987654321u}},
    {{kMax, kMin}, {16385, -16385}, {8193, -8193}, {-16386, 16384}},
};

class AcqReadoutIdentity : public AcqTest {
protected:
    void SetUp() override {
        AcqTest::SetUp();
        if (HasFatalFailure()) return;
        osc_ = static_cast<volatile uint32_t*>(qzsim::map_window(b->board(), 1, &len_));
        ASSERT_NE(osc_, nullptr);
        // Every code once per buffer, in a different order on each channel,
        // with noise above bit 13.
        for (uint32_t ch = 0; ch < 2; ++ch) {
            for (uint32_t p = 0; p < N; ++p) {
                const uint32_t noise = (p * 2654435761u) & 0xFFFFC000u;
                osc_[(kBuffer[ch] >> 2) + p] = noise | ((p * (ch == 0 ? 5u : 11u) + 4099u * ch) & 0x3FFFu);
            }
        }
    }
    void TearDown() override {
        if (osc_) qzsim::unmap_window(const_cast<uint32_t*>(osc_), len_);
        AcqTest::TearDown();
    }
    uint32_t word(int ch, uint32_t p) const { return osc_[(kBuffer[ch] >> 2) + (p & 0x3FFF)]; }

    // The expected results of both channels, by buffer position, under the
    // record in effect and the channels' gain and coupling.
    void expect_settings(const FrontEnd& fe, const int gain[2], const int mode[2]) {
        for (int ch = 0; ch < 2; ++ch) {
            const int blk = block_of(gain[ch], mode[ch]) - 1;
            const int32_t o = fe.offs[blk][ch];
            const float g = gain[ch] == QZ_GAIN_LV ? 1.0f : 20.0f;
            code_[ch].resize(N);
            volts_[ch].resize(N);
            for (uint32_t p = 0; p < N; ++p) {
                code_[ch][p] = static_cast<int16_t>(calibrated(word(ch, p), o));
                volts_[ch][p] = bits(volts(word(ch, p), o, fe.fs[blk][ch], g));
            }
        }
    }

    // Compares n outputs read from start with the expectation; one failure
    // per call, naming the first index that differs.
    void expect_codes(int ch, uint32_t start, const std::vector<int16_t>& got, uint32_t n, const char* form) {
        for (uint32_t i = 0; i < n; ++i) {
            if (got[i] != code_[ch][(start + i) & 0x3FFF]) {
                ADD_FAILURE() << form << " channel " << ch << " from " << start << ": index " << i << " is "
                              << got[i] << ", expected " << code_[ch][(start + i) & 0x3FFF];
                return;
            }
        }
    }
    void expect_volts(int ch, uint32_t start, const std::vector<float>& got, uint32_t n, const char* form) {
        for (uint32_t i = 0; i < n; ++i) {
            if (bits(got[i]) != volts_[ch][(start + i) & 0x3FFF]) {
                ADD_FAILURE() << form << " channel " << ch << " from " << start << ": index " << i << " is "
                              << got[i] << " (bits " << std::hex << bits(got[i]) << "), expected bits "
                              << volts_[ch][(start + i) & 0x3FFF] << std::dec;
                return;
            }
        }
    }

    // Every form from every start position, whole buffers (and one short
    // read that wraps).
    void check_every_form() {
        std::vector<int16_t> raw(N);
        std::vector<float> v(N), v2(N);
        std::vector<uint16_t> u1(N), u2(N);
        for (uint32_t start : {0u, 1u, 8191u, 16383u, 16384u + 16380u}) {
            for (int ch = 0; ch < 2; ++ch) {
                const qz_channel_t c = ch == 0 ? QZ_CH_1 : QZ_CH_2;
                uint32_t size = N;
                ASSERT_EQ(qz_AcqGetDataRaw(c, start, &size, raw.data()), QZ_OK);
                ASSERT_EQ(size, N);
                expect_codes(ch, start, raw, N, "GetDataRaw");
                size = N;
                ASSERT_EQ(qz_AcqGetDataV(c, start, &size, v.data()), QZ_OK);
                expect_volts(ch, start, v, N, "GetDataV");
                // The range that ends just before its start is the whole buffer.
                size = N;
                ASSERT_EQ(qz_AcqGetDataPosRaw(c, start, start + N - 1, raw.data(), &size), QZ_OK);
                ASSERT_EQ(size, N);
                expect_codes(ch, start, raw, N, "GetDataPosRaw");
                size = N;
                ASSERT_EQ(qz_AcqGetDataPosV(c, start, start - 1, v.data(), &size), QZ_OK);
                expect_volts(ch, start, v, N, "GetDataPosV");
            }
            uint32_t size = N;
            ASSERT_EQ(qz_AcqGetDataRawV2(start, &size, u1.data(), u2.data()), QZ_OK);
            for (uint32_t i = 0; i < N; ++i) {
                if (u1[i] != (word(0, start + i) & 0x3FFF) || u2[i] != (word(1, start + i) & 0x3FFF)) {
                    ADD_FAILURE() << "GetDataRawV2 from " << start << ": index " << i;
                    break;
                }
            }
            size = N;
            ASSERT_EQ(qz_AcqGetDataV2(start, &size, v.data(), v2.data()), QZ_OK);
            expect_volts(0, start, v, N, "GetDataV2");
            expect_volts(1, start, v2, N, "GetDataV2");
        }
        uint32_t size = 40;
        ASSERT_EQ(qz_AcqGetDataV(QZ_CH_2, 16370, &size, v.data()), QZ_OK);
        expect_volts(1, 16370, v, 40, "GetDataV, short");
        size = 40;
        ASSERT_EQ(qz_AcqGetDataRaw(QZ_CH_1, 16370, &size, raw.data()), QZ_OK);
        expect_codes(0, 16370, raw, 40, "GetDataRaw, short");

        for (uint32_t w : {0u, 10u, 16383u}) {
            poke(kWritePointer, w);
            w = osc(kWritePointer) & 0x3FFF;  // an engine that publishes its own pointer is followed
            for (int ch = 0; ch < 2; ++ch) {
                const qz_channel_t c = ch == 0 ? QZ_CH_1 : QZ_CH_2;
                size = N;
                ASSERT_EQ(qz_AcqGetOldestDataRaw(c, &size, raw.data()), QZ_OK);
                expect_codes(ch, w + 1, raw, N, "GetOldestDataRaw");
                size = N;
                ASSERT_EQ(qz_AcqGetOldestDataV(c, &size, v.data()), QZ_OK);
                expect_volts(ch, w + 1, v, N, "GetOldestDataV");
                size = N;
                ASSERT_EQ(qz_AcqGetLatestDataRaw(c, &size, raw.data()), QZ_OK);
                expect_codes(ch, w + 1, raw, N, "GetLatestDataRaw");
                size = 300;
                ASSERT_EQ(qz_AcqGetLatestDataV(c, &size, v.data()), QZ_OK);
                expect_volts(ch, w + 1 + N - 300, v, 300, "GetLatestDataV");
            }
        }
    }

    volatile uint32_t* osc_ = nullptr;
    size_t len_ = 0;
    std::vector<int16_t> code_[2];
    std::vector<uint32_t> volts_[2];
};

TEST_F(AcqReadoutIdentity, EveryFormMatchesThePerSampleConversion) {
    const qz_calib_params_t records[] = {front_end_record(), qz_calib_params_t{}, record_of(kExtremes)};
    for (int combo = 0; combo < 4; ++combo) {
        // Channel 2 always differs from channel 1 in both gain and coupling.
        const int gain[2] = {combo & 1, 1 - (combo & 1)};
        const int mode[2] = {combo >> 1, 1 - (combo >> 1)};
        // Switched under a zero record with 0 V levels, which every range
        // holds; the records below then change only the calibration.
        store_record(*b, qz_calib_params_t{});
        ASSERT_EQ(qz_CalibInit(), QZ_OK);
        ASSERT_EQ(qz_AcqSetTriggerLevel(QZ_TRIG_LEVEL_CH1, 0.0f), QZ_OK);
        ASSERT_EQ(qz_AcqSetTriggerLevel(QZ_TRIG_LEVEL_CH2, 0.0f), QZ_OK);
        ASSERT_EQ(qz_AcqSetTriggerHyst(0.0f), QZ_OK);
        for (int ch = 0; ch < 2; ++ch) {
            const qz_channel_t c = ch == 0 ? QZ_CH_1 : QZ_CH_2;
            ASSERT_EQ(qz_AcqSetGain(c, static_cast<qz_acq_gain_t>(gain[ch])), QZ_OK);
            ASSERT_EQ(qz_AcqSetAC_DC(c, mode[ch]), QZ_OK);
        }
        for (const qz_calib_params_t& record : records) {
            store_record(*b, record);
            ASSERT_EQ(qz_CalibInit(), QZ_OK);
            SCOPED_TRACE("record " + std::to_string(&record - records) + ", gains " + std::to_string(gain[0]) +
                         "/" + std::to_string(gain[1]) + ", couplings " + std::to_string(mode[0]) + "/" +
                         std::to_string(mode[1]));
            // The words in effect are what the conversion uses, whatever
            // the library made of the record.
            expect_settings(front_end_of(qz_GetCalibrationSettings()), gain, mode);
            check_every_form();
            if (HasFatalFailure()) return;
        }
    }
}

}  // namespace
