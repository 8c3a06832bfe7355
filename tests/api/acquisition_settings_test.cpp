// Acquisition settings in the oscilloscope registers: decimation, delay,
// trigger source, arming and their errors.
#include <cstdint>
#include <limits>

#include "acquisition_fixture.h"

namespace {

using namespace acqtest;

// Each table index goes in through the setter and comes back through all four getters, so index,
// factor and rate must agree. The rate is 250 MHz divided by the factor: 250000000 / 8 = 31250000.
// The factors are powers of two, so the quotients are exact in a float and can be compared with
// EXPECT_EQ.
TEST_F(AcqTest, DecimationTableAndNeighbourBits) {
    struct Row {
        qz_acq_decimation_t index;
        uint32_t factor;
        float hz;
    };
    const Row rows[] = {
        {QZ_DECIM_1, 1, 250000000.0f},        {QZ_DECIM_8, 8, 31250000.0f},
        {QZ_DECIM_64, 64, 3906250.0f},        {QZ_DECIM_1024, 1024, 244140.625f},
        {QZ_DECIM_8192, 8192, 30517.578125f}, {QZ_DECIM_65536, 65536, 3814.697265625f},
    };
    // Bits above the 17-bit field belong to someone else.
    poke(kDecimation, 0xFFFE0000u);
    for (const Row& r : rows) {
        ASSERT_EQ(qz_AcqSetDecimation(r.index), QZ_OK);
        // The setter has to merge into the register. Factor 65536 needs bit 16, the top bit of the
        // field, and gives 0xFFFE0000 | 0x10000 = 0xFFFF0000.
        EXPECT_EQ(osc(kDecimation), 0xFFFE0000u | r.factor);
        qz_acq_decimation_t d;
        qz_acq_sampling_rate_t s;
        uint32_t f = 0;
        float hz = 0;
        ASSERT_EQ(qz_AcqGetDecimation(&d), QZ_OK);
        ASSERT_EQ(qz_AcqGetSamplingRate(&s), QZ_OK);
        ASSERT_EQ(qz_AcqGetDecimationFactor(&f), QZ_OK);
        ASSERT_EQ(qz_AcqGetSamplingRateHz(&hz), QZ_OK);
        EXPECT_EQ(d, r.index);
        // Both enums number their entries alike, which lets one register field serve the
        // decimation and the sampling rate view.
        EXPECT_EQ(static_cast<int>(s), static_cast<int>(r.index));
        EXPECT_EQ(f, r.factor);
        EXPECT_EQ(hz, r.hz);
    }
    // Setting a rate is another way to set the decimation: DIV1024 must land as factor 1024 in the
    // same 17 bits.
    ASSERT_EQ(qz_AcqSetSamplingRate(QZ_RATE_DIV1024), QZ_OK);
    EXPECT_EQ(osc(kDecimation) & 0x1FFFF, 1024u);
}

// Indices past either end of the table are refused by both setters before the register is written,
// so the 64 set first survives each attempt.
TEST_F(AcqTest, BadDecimationIndexChangesNothing) {
    ASSERT_EQ(qz_AcqSetDecimation(QZ_DECIM_64), QZ_OK);
    for (int bad : {6, -1, 1000}) {
        EXPECT_EQ(qz_AcqSetDecimation(ACQ_ENUM(qz_acq_decimation_t, bad)), QZ_E_OUT_OF_RANGE) << bad;
        EXPECT_EQ(qz_AcqSetSamplingRate(ACQ_ENUM(qz_acq_sampling_rate_t, bad)), QZ_E_OUT_OF_RANGE) << bad;
        EXPECT_EQ(osc(kDecimation), 64u);
    }
}

// Factor 3 matches no table entry. Getters that need the table must fail and leave their outputs
// alone, which the value 42 in each variable makes visible.
TEST_F(AcqTest, FactorOutsideTheTable) {
    poke(kDecimation, 3);
    // The delay register holds samples plus 8192, so this is a delay of 77 samples.
    poke(kDelay, 8192 + 77);
    auto d = ACQ_ENUM(qz_acq_decimation_t, 42);
    auto s = ACQ_ENUM(qz_acq_sampling_rate_t, 42);
    uint32_t f = 42;
    float hz = 42.0f;
    int64_t ns = 42;
    EXPECT_EQ(qz_AcqGetDecimation(&d), QZ_E_OUT_OF_RANGE);
    EXPECT_EQ(qz_AcqGetSamplingRate(&s), QZ_E_OUT_OF_RANGE);
    EXPECT_EQ(qz_AcqGetDecimationFactor(&f), QZ_E_OUT_OF_RANGE);
    EXPECT_EQ(qz_AcqGetSamplingRateHz(&hz), QZ_E_OUT_OF_RANGE);
    EXPECT_EQ(qz_AcqGetTriggerDelayNs(&ns), QZ_E_OUT_OF_RANGE);
    EXPECT_EQ(acq_enum_value(d), 42);
    EXPECT_EQ(acq_enum_value(s), 42);
    EXPECT_EQ(f, 42u);
    EXPECT_EQ(hz, 42.0f);
    EXPECT_EQ(ns, 42);
    // No sample length to convert with: nothing is written.
    EXPECT_EQ(qz_AcqSetTriggerDelayNs(1000), QZ_E_OUT_OF_RANGE);
    EXPECT_EQ(osc(kDelay), 8192u + 77u);
    // The sample delay needs no factor.
    int32_t n = 0;
    ASSERT_EQ(qz_AcqGetTriggerDelay(&n), QZ_OK);
    EXPECT_EQ(n, 77);
    // The defaults count the delay in ns, but an unknown factor gives no
    // duration to keep: a valid decimation comes in with the sample count.
    ASSERT_EQ(qz_AcqSetDecimation(QZ_DECIM_8), QZ_OK);
    // Had the delay been rescaled from factor 3 to 8, 77 samples would have become about 29. The
    // register still holds 8192 + 77.
    EXPECT_EQ(osc(kDecimation), 8u);
    EXPECT_EQ(osc(kDelay), 8192u + 77u);
}

// The register value is samples + 8192, with anything below zero held at 0. A request of -9000
// therefore reads back as -8192 with status QZ_OK, and a caller learns of the clamp only by
// reading the delay again.
TEST_F(AcqTest, TriggerDelayInSamples) {
    struct Row {
        int32_t samples;
        uint32_t reg;
        int32_t back;
    };
    // The two int32 limits check the width of the sum. 2147483647 + 8192 = 2147491839 fits in 32
    // unsigned bits but not in an int32, and the minimum must clamp to 0 without wrapping.
    const Row rows[] = {
        {0, 8192, 0},
        {1000, 9192, 1000},
        {-8192, 0, -8192},
        {-9000, 0, -8192},
        {std::numeric_limits<int32_t>::min(), 0, -8192},
        {std::numeric_limits<int32_t>::max(), 2147491839u, std::numeric_limits<int32_t>::max()},
    };
    for (const Row& r : rows) {
        ASSERT_EQ(qz_AcqSetTriggerDelay(r.samples), QZ_OK);
        EXPECT_EQ(osc(kDelay), r.reg) << r.samples;
        int32_t n = 0;
        ASSERT_EQ(qz_AcqGetTriggerDelay(&n), QZ_OK);
        EXPECT_EQ(n, r.back);
    }
}

// One sample lasts 4 ns times the factor. At 64 that is 256 ns, so 1000 ns is 3.9 samples, stored
// as 4 and read back as 4 * 256 = 1024 ns. At 8 a sample is 32 ns: -1000000 ns would be -31250
// samples, is held at -8192 and reads back as -262144 ns.
TEST_F(AcqTest, TriggerDelayInNanoseconds) {
    struct Row {
        qz_acq_decimation_t decimation;
        int64_t ns;
        int32_t samples;
        int64_t back;
    };
    const Row rows[] = {
        {QZ_DECIM_64, 1000, 4, 1024},       // 3.9 samples
        {QZ_DECIM_1, 6, 2, 8},              // 1.5 rounds away from zero
        {QZ_DECIM_1, -6, -2, -8},
        {QZ_DECIM_1, 5, 1, 4},
        {QZ_DECIM_65536, 262144 * 3, 3, 786432},
        {QZ_DECIM_8, -1000000, -8192, -262144},  // below the shortest delay
    };
    for (const Row& r : rows) {
        // The decimation comes first because the conversion from ns uses the factor in force at
        // the time of the call. This call also carries over the delay left by the previous row,
        // which the next line replaces.
        ASSERT_EQ(qz_AcqSetDecimation(r.decimation), QZ_OK);
        ASSERT_EQ(qz_AcqSetTriggerDelayNs(r.ns), QZ_OK);
        int32_t n = 0;
        int64_t ns = 0;
        ASSERT_EQ(qz_AcqGetTriggerDelay(&n), QZ_OK);
        ASSERT_EQ(qz_AcqGetTriggerDelayNs(&ns), QZ_OK);
        EXPECT_EQ(n, r.samples) << r.ns;
        EXPECT_EQ(ns, r.back) << r.ns;
    }
}

// The library remembers whether the delay was last given in ns or in samples and keeps that
// quantity when the decimation changes. 1024000 ns is 256000 samples of 4 ns, then 32000 samples
// of 32 ns.
TEST_F(AcqTest, DecimationChangeKeepsTheUnitTheDelayWasGivenIn) {
    ASSERT_EQ(qz_AcqSetDecimation(QZ_DECIM_1), QZ_OK);
    ASSERT_EQ(qz_AcqSetTriggerDelayNs(1024000), QZ_OK);
    int32_t n = 0;
    ASSERT_EQ(qz_AcqGetTriggerDelay(&n), QZ_OK);
    EXPECT_EQ(n, 256000);
    ASSERT_EQ(qz_AcqSetDecimation(QZ_DECIM_8), QZ_OK);
    ASSERT_EQ(qz_AcqGetTriggerDelay(&n), QZ_OK);
    EXPECT_EQ(n, 32000);

    // Now the sample count is what was asked for, so it stays at 1000 while the duration drops
    // from 32000 ns to 4000 ns.
    ASSERT_EQ(qz_AcqSetTriggerDelay(1000), QZ_OK);
    ASSERT_EQ(qz_AcqSetDecimation(QZ_DECIM_1), QZ_OK);
    ASSERT_EQ(qz_AcqGetTriggerDelay(&n), QZ_OK);
    EXPECT_EQ(n, 1000);
}

TEST_F(AcqTest, DelayThatNoLongerFitsInSamplesIsRefused) {
    // 2^31 samples at decimation 1 is beyond the delay's int32 count.
    ASSERT_EQ(qz_AcqSetDecimation(QZ_DECIM_1), QZ_OK);
    ASSERT_EQ(qz_AcqSetTriggerDelay(5), QZ_OK);
    // 4 * 2^31 ns at 4 ns per sample is 2^31 samples, one more than an int32 holds. The int64_t
    // operand keeps the shift itself from overflowing.
    EXPECT_EQ(qz_AcqSetTriggerDelayNs(int64_t{4} << 31), QZ_E_OUT_OF_RANGE);
    // The largest int64 also tests the rounding step, which must not wrap into a small count that
    // looks valid.
    EXPECT_EQ(qz_AcqSetTriggerDelayNs(std::numeric_limits<int64_t>::max()), QZ_E_OUT_OF_RANGE);
    EXPECT_EQ(osc(kDelay), 8192u + 5u);

    // A long delay in ns at decimation 65536 does not fit at decimation 1:
    // the decimation stays where it was.
    ASSERT_EQ(qz_AcqSetDecimation(QZ_DECIM_65536), QZ_OK);
    // A sample is 262144 ns here, so the delay is exactly 1000000 samples. At decimation 1 the
    // same time would need 65536000000 samples.
    ASSERT_EQ(qz_AcqSetTriggerDelayNs(int64_t{4} * 65536 * 1000000), QZ_OK);
    EXPECT_EQ(qz_AcqSetDecimation(QZ_DECIM_1), QZ_E_OUT_OF_RANGE);
    // The fit is decided before either register changes; a new decimation beside the old delay
    // count would mean a different time.
    EXPECT_EQ(osc(kDecimation), 65536u);
    EXPECT_EQ(osc(kDelay), 8192u + 1000000u);
    // The refused change has not lost the delay in ns: at 8192 a sample is eight times shorter, so
    // the count grows from 1000000 to 8000000.
    ASSERT_EQ(qz_AcqSetDecimation(QZ_DECIM_8192), QZ_OK);
    EXPECT_EQ(osc(kDelay), 8192u + 8000000u);
}

// The source occupies the low four bits. Going from 3 to 9 must keep 0xABCD above it, and 16 must
// be refused since masking it to four bits would quietly select 0.
TEST_F(AcqTest, TriggerSourceAndLastRequest) {
    poke(kTrigSource, 0xABCD0003u);
    ASSERT_EQ(qz_AcqSetTriggerSrc(9), QZ_OK);
    EXPECT_EQ(osc(kTrigSource), 0xABCD0009u);
    EXPECT_EQ(last_trig_src, 9);
    uint32_t src = 0;
    ASSERT_EQ(qz_AcqGetTriggerSrc(&src), QZ_OK);
    EXPECT_EQ(src, 9u);

    EXPECT_EQ(qz_AcqSetTriggerSrc(16), QZ_E_OUT_OF_RANGE);
    EXPECT_EQ(osc(kTrigSource), 0xABCD0009u);
    EXPECT_EQ(last_trig_src, 16);  // the request is recorded even when refused
}

TEST_F(AcqTest, ConfigurationBitsLeaveTheirNeighbours) {
    // Bits 1 and 2 belong to the engine (reset request, trigger status).
    poke(kConf, 0xF0u);
    ASSERT_EQ(qz_AcqStart(), QZ_OK);
    // The engine may change bits 1 and 2 at any moment, so they are masked out of each comparison.
    // Start sets bit 0, turning 0xF0 into 0xF1.
    EXPECT_EQ(osc(kConf) & ~0x6u, 0xF1u);
    ASSERT_EQ(qz_AcqSetArmKeep(true), QZ_OK);
    // Arm keep is bit 3: 0xF1 | 0x8 = 0xF9. Setting and clearing it must not disturb the running
    // bit 0.
    EXPECT_EQ(osc(kConf) & ~0x6u, 0xF9u);
    bool keep = false;
    ASSERT_EQ(qz_AcqGetArmKeep(&keep), QZ_OK);
    EXPECT_TRUE(keep);
    ASSERT_EQ(qz_AcqSetArmKeep(false), QZ_OK);
    EXPECT_EQ(osc(kConf) & ~0x6u, 0xF1u);
    ASSERT_EQ(qz_AcqStop(), QZ_OK);
    EXPECT_EQ(osc(kConf) & ~0x6u, 0xF0u);

    // Averaging is bit 0 of its own register; the 31 bits above it are set so that a plain write
    // of 0 or 1 would show.
    poke(kAveraging, 0xFFFFFFF0u);
    ASSERT_EQ(qz_AcqSetAveraging(true), QZ_OK);
    EXPECT_EQ(osc(kAveraging), 0xFFFFFFF1u);
    bool avg = false;
    ASSERT_EQ(qz_AcqGetAveraging(&avg), QZ_OK);
    EXPECT_TRUE(avg);
    ASSERT_EQ(qz_AcqSetAveraging(false), QZ_OK);
    EXPECT_EQ(osc(kAveraging), 0xFFFFFFF0u);
}

// The engine owns these fields; the library passes them through, masked. A
// value poked here stands until the engine next publishes its own.
TEST_F(AcqTest, EngineFieldsPassThrough) {
    for (uint32_t conf : {0x4u, 0x0u}) {
        poke(kConf, conf);
        qz_acq_trig_state_t state;
        ASSERT_EQ(qz_AcqGetTriggerState(&state), QZ_OK);
        // The expectation is taken from the register as it reads now, not from the poked value,
        // because the engine may have published in between. Bit 2 carries the trigger state.
        EXPECT_EQ(state, (osc(kConf) & 0x4u) ? QZ_TRIG_STATE_BIT_SET : QZ_TRIG_STATE_BIT_CLEAR);
    }
    poke(kPreTrigger, 0xDEADBEEFu);
    poke(kWritePointer, 0xFFFF1234u);
    poke(kWritePointerAtTrig, 0x00004321u);
    uint32_t v = 0;
    ASSERT_EQ(qz_AcqGetPreTriggerCounter(&v), QZ_OK);
    // The pre-trigger counter uses the full 32 bits, so no mask is applied here.
    EXPECT_EQ(v, osc(kPreTrigger));
    ASSERT_EQ(qz_AcqGetWritePointer(&v), QZ_OK);
    // Write pointers are 14 bits wide: 0xFFFF1234 reads as 0x1234, and below 0x4321 reads as
    // 0x0321 because bit 14 is dropped.
    EXPECT_EQ(v, osc(kWritePointer) & 0x3FFFu);
    EXPECT_LE(v, 16383u);
    ASSERT_EQ(qz_AcqGetWritePointerAtTrig(&v), QZ_OK);
    EXPECT_EQ(v, osc(kWritePointerAtTrig) & 0x3FFFu);
}

TEST_F(AcqTest, NullOutputsAreRefused) {
    EXPECT_EQ(qz_AcqGetDecimation(nullptr), QZ_E_UNINIT_ARGUMENT);
    EXPECT_EQ(qz_AcqGetSamplingRate(nullptr), QZ_E_UNINIT_ARGUMENT);
    EXPECT_EQ(qz_AcqGetDecimationFactor(nullptr), QZ_E_UNINIT_ARGUMENT);
    EXPECT_EQ(qz_AcqGetSamplingRateHz(nullptr), QZ_E_UNINIT_ARGUMENT);
    EXPECT_EQ(qz_AcqGetAveraging(nullptr), QZ_E_UNINIT_ARGUMENT);
    EXPECT_EQ(qz_AcqGetArmKeep(nullptr), QZ_E_UNINIT_ARGUMENT);
    EXPECT_EQ(qz_AcqGetTriggerSrc(nullptr), QZ_E_UNINIT_ARGUMENT);
    EXPECT_EQ(qz_AcqGetTriggerState(nullptr), QZ_E_UNINIT_ARGUMENT);
    EXPECT_EQ(qz_AcqGetTriggerDelay(nullptr), QZ_E_UNINIT_ARGUMENT);
    EXPECT_EQ(qz_AcqGetTriggerDelayNs(nullptr), QZ_E_UNINIT_ARGUMENT);
    EXPECT_EQ(qz_AcqGetPreTriggerCounter(nullptr), QZ_E_UNINIT_ARGUMENT);
    // The channel is valid in these calls, so the null pointer is the one reason to refuse.
    EXPECT_EQ(qz_AcqGetGain(QZ_CH_1, nullptr), QZ_E_UNINIT_ARGUMENT);
    EXPECT_EQ(qz_AcqGetGainV(QZ_CH_1, nullptr), QZ_E_UNINIT_ARGUMENT);
    EXPECT_EQ(qz_AcqGetAC_DC(QZ_CH_1, nullptr), QZ_E_UNINIT_ARGUMENT);
    EXPECT_EQ(qz_AcqGetTriggerLevel(QZ_TRIG_LEVEL_CH2, nullptr), QZ_E_UNINIT_ARGUMENT);
    EXPECT_EQ(qz_AcqGetTriggerLevel(QZ_TRIG_LEVEL_EXT, nullptr), QZ_E_UNINIT_ARGUMENT);
    EXPECT_EQ(qz_AcqGetTriggerHyst(nullptr), QZ_E_UNINIT_ARGUMENT);
    EXPECT_EQ(qz_AcqGetBufSize(nullptr), QZ_E_UNINIT_ARGUMENT);
    EXPECT_EQ(qz_AcqGetWritePointer(nullptr), QZ_E_UNINIT_ARGUMENT);
    EXPECT_EQ(qz_AcqGetWritePointerAtTrig(nullptr), QZ_E_UNINIT_ARGUMENT);
}

TEST_F(AcqTest, WithoutTheWindowNothingIsTouched) {
    // Taken before the release to compare with at the end. osc() reads the board and still works
    // when the library has given up its mapping.
    const uint32_t decimation = osc(kDecimation), conf = osc(kConf);
    qz_Release();
    // Journal lines from the setup are dropped, so the expander check below sees only what the
    // calls after the release did.
    b->clear_journal();
    uint32_t size = 4;
    int16_t raw[4];
    qz_acq_decimation_t d;
    EXPECT_EQ(qz_AcqSetDecimation(QZ_DECIM_8), QZ_E_MEM_MAP);
    EXPECT_EQ(qz_AcqGetDecimation(&d), QZ_E_MEM_MAP);
    EXPECT_EQ(qz_AcqSetTriggerDelayNs(100), QZ_E_MEM_MAP);
    EXPECT_EQ(qz_AcqSetTriggerSrc(1), QZ_E_MEM_MAP);
    EXPECT_EQ(qz_AcqStart(), QZ_E_MEM_MAP);
    EXPECT_EQ(qz_AcqSetTriggerLevel(QZ_TRIG_LEVEL_CH1, 0.1f), QZ_E_MEM_MAP);
    EXPECT_EQ(qz_AcqSetTriggerHyst(0.1f), QZ_E_MEM_MAP);
    EXPECT_EQ(qz_AcqSetGain(QZ_CH_1, QZ_GAIN_HV), QZ_E_MEM_MAP);
    EXPECT_EQ(qz_AcqSetAC_DC(QZ_CH_1, 0), QZ_E_MEM_MAP);
    EXPECT_EQ(qz_AcqReset(), QZ_E_MEM_MAP);
    EXPECT_EQ(qz_AcqGetDataRaw(QZ_CH_1, 0, &size, raw), QZ_E_MEM_MAP);
    // The size is both input and output; a refused read must not report a new count through it.
    EXPECT_EQ(size, 4u);
    // The gain and coupling setters must refuse before anything reaches the expander, which is not
    // part of the register window.
    EXPECT_TRUE(expander_writes(*b).empty());
    EXPECT_EQ(osc(kDecimation), decimation);
    EXPECT_EQ(osc(kConf), conf);
}

}  // namespace
