// Calibration procedures on an emulated board whose inputs and outputs are
// off by known amounts: words stored, output records, fail-safe copy and
// the refusals.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include "board_fixture.h"
#include "qz.h"

namespace {

// Runs the calibration procedures on an emulated board whose inputs are noise-free and nominal,
// then compares what they leave behind. A test plants known errors or a known record, calls a
// procedure, and looks at the EEPROM bytes read straight from the emulated file, at the library's
// cached record and, where one is passed, at the caller's record. Planting a record writes the
// file and then reloads the cache, so both agree before the procedure starts. With a null record
// the result goes to the EEPROM; with a caller's record it goes there instead and the EEPROM keeps
// its content.
constexpr const char* kEeprom = "/sys/bus/i2c/devices/0-0050/eeprom";
// Full-scale words hold volts as a fraction of 100 V in 32 bits, cut to an integer: 1 / 100 *
// 4294967296 = 42949672.96 becomes 42949672. Each constant is cut on its own, so 20 * kFs1V is
// 858993440, not the 858993459 of kFs20V.
constexpr uint32_t kFs1V = 42949672u;
constexpr uint32_t kFs2V = 85899345u;
constexpr uint32_t kFs20V = 858993459u;

// Compares bytes, so a change in any word counts, including words a test does not name.
bool same(const qz_calib_params_t& a, const qz_calib_params_t& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Every word different, so a word written in the wrong place shows.
qz_calib_params_t numbered(uint32_t base) {
    // The record is filled from these words in memory order. With base 300 the first three words
    // are 300, 301 and 302, which is how a later test knows the starting values of gen_ch1_fs and
    // gen_ch1_offs.
    uint32_t words[24];
    for (uint32_t i = 0; i < 24; ++i) words[i] = base + i;
    qz_calib_params_t p;
    std::memcpy(&p, words, sizeof p);
    return p;
}

// Starts every test from the same nominal inputs and matching record, and offers direct access to
// the EEPROM file so that results are not judged through the library's own cache.
class CalibrationProcedureTest : public qztest::BoardTest {
protected:
    // The board must exist before the library is initialised on it, and the record is stored last
    // because store() reloads the library's cache.
    void SetUp() override {
        BoardTest::SetUp();
        ASSERT_EQ(qz_InitReset(0), QZ_OK);
        // Exact codes: no noise, and inputs that convert volts nominally.
        for (const char* ch : {"in1", "in2"}) {
            set(std::string(ch) + ".noise", "0");
            set(std::string(ch) + ".gain.lv", "1");
            set(std::string(ch) + ".offset.lv", "0");
            set(std::string(ch) + ".gain.hv", "1");
            set(std::string(ch) + ".offset.hv", "0");
        }
        // ... and a record that says so for the blocks the procedures use.
        qz_calib_params_t p = eeprom();
        // The LV measurements here go with the words ending in _4 and the HV ones with those
        // ending in _2, so 20 V and 1 V are what the scale procedures would store for an input
        // that measures exactly its reference.
        p.fe_ch1_fs_4 = p.fe_ch2_fs_4 = kFs20V;
        p.fe_ch1_fs_2 = p.fe_ch2_fs_2 = kFs1V;
        p.fe_ch1_offs_4 = p.fe_ch2_offs_4 = p.fe_ch1_offs_2 = p.fe_ch2_offs_2 = 0;
        store(p);
    }
    // Reverse order of SetUp: the library lets go of the board before the fixture takes it down.
    void TearDown() override {
        qz_Release();
        BoardTest::TearDown();
    }

    void set(const std::string& key, const std::string& value) const { b->board().set_setting(key, value); }

    // The whole file, including the 8 bytes in front of the record.
    std::string eeprom_file() const { return b->read_file(kEeprom); }
    // A file too short for the record fails the test and yields an all-zero record instead of
    // reading past the end of the string.
    qz_calib_params_t eeprom() const {
        qz_calib_params_t p{};
        std::string bytes = eeprom_file();
        EXPECT_GE(bytes.size(), 8 + sizeof p);
        if (bytes.size() >= 8 + sizeof p) std::memcpy(&p, bytes.data() + 8, sizeof p);
        return p;
    }
    // Stores the record in the EEPROM and the cache.
    void store(const qz_calib_params_t& p) const {
        // Starting from the present content keeps the 8 leading bytes, and anything after the
        // record, as they were; only the record itself is replaced.
        std::string bytes = eeprom_file();
        ASSERT_GE(bytes.size(), 8 + sizeof p);
        std::memcpy(&bytes[8], &p, sizeof p);
        // The file has to be written before the reload that follows, or the cache would pick up
        // the previous record.
        b->write_file(kEeprom, bytes);
        qz_CalibInit();
    }
    // After every procedure the cache is the stored record.
    void expect_cache_is_eeprom() const { EXPECT_TRUE(same(qz_GetCalibrationSettings(), eeprom())); }
};

// One calibration call in a uniform shape, so that the refusal tests can run the same checks over
// all of them.
struct Procedure {
    const char* name;
    std::function<int(int channel)> run;
    // Whether the call copies the stored record to the fail-safe copy before it looks at the
    // channel. The combined back-end procedure does not.
    bool saves_failsafe;
};

// The pointer is captured by value, so the record it points to must outlive the returned list. The
// separate back-end offset and scale calls take no record and ignore it; the others write to it
// when it is not null.
std::vector<Procedure> procedures(qz_calib_params_t* out) {
    auto ch = [](int c) { return static_cast<qz_channel_t>(c); };
    return {
        {"front-end offset LV", [=](int c) { return qz_CalibrateFrontEndOffset(ch(c), QZ_GAIN_LV, out); }, true},
        {"front-end offset HV", [=](int c) { return qz_CalibrateFrontEndOffset(ch(c), QZ_GAIN_HV, out); }, true},
        {"front-end scale LV", [=](int c) { return qz_CalibrateFrontEndScaleLV(ch(c), 0.5f, out); }, true},
        {"front-end scale HV", [=](int c) { return qz_CalibrateFrontEndScaleHV(ch(c), 5.0f, out); }, true},
        {"back-end offset", [=](int c) { return qz_CalibrateBackEndOffset(ch(c)); }, true},
        {"back-end scale", [=](int c) { return qz_CalibrateBackEndScale(ch(c)); }, true},
        {"back end", [=](int c) { return qz_CalibrateBackEnd(ch(c), out); }, false},
    };
}

// The fail-safe copy cannot be read directly, so the test finds out what it holds by restoring it.
// Three distinct records tell the outcomes apart: 5000 upwards is the earlier copy, 1000 upwards
// the record at the time of the call, and 9000 upwards would mean that the restore did nothing.
TEST_F(CalibrationProcedureTest, ChannelOutsideRangeChangesNothingButTheFailsafeCopy) {
    const qz_calib_params_t before = numbered(1000);
    // An earlier procedure's copy, to tell "replaced" from "kept".
    const qz_calib_params_t older = numbered(5000);
    for (const Procedure& p : procedures(nullptr)) {
        SCOPED_TRACE(p.name);
        store(older);
        // Used for its side effect: the call is refused because of the channel, but only after it
        // has saved the stored record, here the older one, as the fail-safe copy.
        ASSERT_EQ(qz_CalibrateFrontEndOffset(static_cast<qz_channel_t>(7), QZ_GAIN_LV, nullptr), QZ_E_PIN_NUMBER);
        store(before);
        testing::internal::CaptureStderr();
        // Channels count from 0, so 2 is the first one out of range.
        EXPECT_EQ(p.run(2), QZ_E_PIN_NUMBER);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_TRUE(same(eeprom(), before));
        EXPECT_TRUE(same(qz_GetCalibrationSettings(), before));
        // The record is overwritten; the restore brings back the copy.
        store(numbered(9000));
        testing::internal::CaptureStderr();
        EXPECT_EQ(qz_CalibrationSetCachedParams(), QZ_OK);
        testing::internal::GetCapturedStderr();
        // A procedure that saves has replaced the older copy with the record it found; one that
        // does not save leaves the older copy to be restored.
        const qz_calib_params_t expected = p.saves_failsafe ? before : older;
        EXPECT_TRUE(same(eeprom(), expected));
        EXPECT_TRUE(same(qz_GetCalibrationSettings(), expected));
    }
}

// A copy is planted first, and each round ends by restoring it. If a procedure saved a damaged or
// missing record over the copy, the restore would not bring back the planted words.
TEST_F(CalibrationProcedureTest, UnreadableRecordStoresNothingAndKeepsTheFailsafeCopy) {
    const qz_calib_params_t saved = numbered(3000);
    store(saved);
    // Again a refused call that serves to save the stored record as the fail-safe copy.
    ASSERT_EQ(qz_CalibrateFrontEndOffset(static_cast<qz_channel_t>(2), QZ_GAIN_LV, nullptr), QZ_E_PIN_NUMBER);
    const std::string full = eeprom_file();
    const std::string host = b->board().host_path(kEeprom);
    qz_calib_params_t record = numbered(100);
    const qz_calib_params_t untouched = record;
    // The list is given a record here, so that a failed read can also be shown not to touch the
    // caller's data.
    for (const Procedure& p : procedures(&record)) {
        SCOPED_TRACE(p.name);
        // A record cut short, then no EEPROM at all.
        b->write_file(kEeprom, full.substr(0, 50));
        // With 24 words the file needs 8 + 96 = 104 bytes, so 50 bytes end inside the record. The
        // file opens but the read falls short, which has its own status, and the empty log shows
        // that nothing was measured.
        testing::internal::CaptureStderr();
        EXPECT_EQ(p.run(0), QZ_E_CALIB_READ);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(eeprom_file(), full.substr(0, 50));

        // With the file gone the status is that of a failed open, not of a short read.
        ASSERT_EQ(unlink(host.c_str()), 0);
        EXPECT_EQ(p.run(1), QZ_E_EEPROM_OPEN);
        struct stat st;
        EXPECT_NE(stat(host.c_str(), &st), 0) << "the EEPROM must not be created";
        EXPECT_TRUE(same(record, untouched));

        // The complete file has to be back before the restore, which writes the saved record into
        // it.
        b->write_file(kEeprom, full);
        testing::internal::CaptureStderr();
        EXPECT_EQ(qz_CalibrationSetCachedParams(), QZ_OK);
        testing::internal::GetCapturedStderr();
        EXPECT_TRUE(same(eeprom(), saved));
    }
}

// After the release the EEPROM can still be read but the registers are no longer mapped, so the
// procedures get as far as the measurement and fail there with the mapping status.
TEST_F(CalibrationProcedureTest, WithoutTheLibraryNothingIsMeasuredOrStored) {
    const qz_calib_params_t before = numbered(200);
    store(before);
    qz_Release();
    qz_calib_params_t record = numbered(700);
    const qz_calib_params_t untouched = record;
    for (const Procedure& p : procedures(&record)) {
        SCOPED_TRACE(p.name);
        testing::internal::CaptureStderr();
        EXPECT_EQ(p.run(0), QZ_E_MEM_MAP);
        // The measuring steps print a line with "avg" once they have a result; its absence shows
        // that none was obtained.
        EXPECT_EQ(testing::internal::GetCapturedStderr().find("avg"), std::string::npos);
        EXPECT_TRUE(same(eeprom(), before));
        EXPECT_TRUE(same(record, untouched));
        expect_cache_is_eeprom();
    }
}

// A read-only EEPROM lets the record be read and the measurement run, and fails only at the store.
// The status is the one also used for a missing file, so the printed average is what proves that
// the failure came after the measurement.
TEST_F(CalibrationProcedureTest, StoreThatFailsIsReported) {
    const qz_calib_params_t before = eeprom();
    ASSERT_EQ(chmod(b->board().host_path(kEeprom).c_str(), 0444), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(qz_CalibrateBackEndOffset(QZ_CH_1), QZ_E_EEPROM_OPEN);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("avg = "), std::string::npos);
    EXPECT_TRUE(same(eeprom(), before));
    // The new offset must not stay in the cache either when it could not be stored.
    expect_cache_is_eeprom();
}

TEST_F(CalibrationProcedureTest, ReferenceVoltageMustBeAVoltage) {
    const qz_calib_params_t before = eeprom();
    // Zero, NaN and infinity each make the ratio of reference to measurement useless as a scale,
    // so they are refused with a status of their own.
    const float bad[] = {0.0f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()};
    for (float ref : bad) {
        SCOPED_TRACE(ref);
        EXPECT_EQ(qz_CalibrateFrontEndScaleLV(QZ_CH_1, ref, nullptr), QZ_E_INVALID_PARAMETER);
        EXPECT_EQ(qz_CalibrateFrontEndScaleHV(QZ_CH_2, ref, nullptr), QZ_E_INVALID_PARAMETER);
        EXPECT_TRUE(same(eeprom(), before));
        expect_cache_is_eeprom();
    }
}

// One input and range with the setting that shifts it. The shift is in codes and is also the value
// expected in the record.
struct OffsetCase {
    int channel;
    qz_acq_gain_t gain;
    const char* setting;
    int raw_offset;
};

// Stored into the EEPROM, an offset calibration writes the measured offset and sets the full-scale
// word of the same channel and range to 0. With a caller's record the full-scale word is left
// alone.
TEST_F(CalibrationProcedureTest, FrontEndOffsetStoresTheRawOffsetAgainAndAgain) {
    const OffsetCase cases[] = {
        {0, QZ_GAIN_LV, "in1.offset.lv", -37},
        {1, QZ_GAIN_LV, "in2.offset.lv", 52},
        {0, QZ_GAIN_HV, "in1.offset.hv", 23},
        {1, QZ_GAIN_HV, "in2.offset.hv", -8},
    };
    set("in1.source", "ground");
    set("in2.source", "ground");
    for (const OffsetCase& c : cases) {
        SCOPED_TRACE(c.setting);
        set(c.setting, std::to_string(c.raw_offset));
        // Taken anew for each case, because the words stored by the earlier cases stay in the
        // EEPROM.
        const qz_calib_params_t before = eeprom();
        // Run twice: the second run starts from a calibrated offset.
        for (int run = 0; run < 2; ++run) {
            // The measurement ignores the stored offset: were it applied, the second run would
            // measure 0 instead of, say, -37, and would overwrite a good offset. An exact text
            // match is possible because the noise is off.
            testing::internal::CaptureStderr();
            ASSERT_EQ(qz_CalibrateFrontEndOffset(static_cast<qz_channel_t>(c.channel), c.gain, nullptr), QZ_OK);
            EXPECT_EQ(testing::internal::GetCapturedStderr(),
                      "\ncalib_GetDataMedian: avg = " + std::to_string(c.raw_offset) + "\n");
            qz_calib_params_t expected = before;
            // Picks the one offset word and, below, the one full-scale word that this channel and
            // range may change; any other difference fails the comparison.
            int32_t* offs = c.gain == QZ_GAIN_LV ? (c.channel == 0 ? &expected.fe_ch1_offs_4 : &expected.fe_ch2_offs_4)
                                                  : (c.channel == 0 ? &expected.fe_ch1_offs_2 : &expected.fe_ch2_offs_2);
            uint32_t* fs = c.gain == QZ_GAIN_LV ? (c.channel == 0 ? &expected.fe_ch1_fs_4 : &expected.fe_ch2_fs_4)
                                                 : (c.channel == 0 ? &expected.fe_ch1_fs_2 : &expected.fe_ch2_fs_2);
            *offs = c.raw_offset;
            *fs = 0;
            EXPECT_TRUE(same(eeprom(), expected)) << "run " << run;
            expect_cache_is_eeprom();
        }
        set(c.setting, "0");
    }
}

TEST_F(CalibrationProcedureTest, MeanOfCodesTruncatesTowardZero) {
    // A square wave between codes +2 and -5: a mean near -1.5.
    char source[80];
    // Amplitude, frequency and offset. At 8192 codes per volt the wave swings 3.5 codes around
    // -1.5, giving +2 and -5.
    std::snprintf(source, sizeof source, "square %.12g 10000 %.12g", 3.5 / 8192, -1.5 / 8192);
    set("in1.source", source);
    ASSERT_EQ(qz_CalibrateFrontEndOffset(QZ_CH_1, QZ_GAIN_LV, nullptr), QZ_OK);
    // The captured buffer is still there: sum it as the engine delivered it.
    std::vector<uint16_t> a(QZ_ACQ_BUFFER_SIZE), bch(QZ_ACQ_BUFFER_SIZE);
    uint32_t size = QZ_ACQ_BUFFER_SIZE;
    // Reads the same samples the procedure averaged, so the expected mean is exact even though the
    // share of high and low samples depends on where the capture began.
    ASSERT_EQ(qz_AcqGetDataRawV2(0, &size, a.data(), bch.data()), QZ_OK);
    int64_t sum = 0;
    // Codes are 14-bit two's complement, so the upper half is negative: 16379 - 16384 = -5.
    for (uint16_t code : a) sum += code >= 8192 ? code - 16384 : code;
    ASSERT_LT(sum, 0);
    // For a whole mean, rounding down and truncating agree and the test could not tell them apart.
    ASSERT_NE(sum % QZ_ACQ_BUFFER_SIZE, 0) << "the mean must not be a whole code";
    // Rounds a negative sum down. With a sum of -6 over 4 samples, (-6 - 3) / 4 gives -2, while
    // the plain division -6 / 4 gives -1, the value the procedure must store.
    const int64_t floor_mean = (sum - (QZ_ACQ_BUFFER_SIZE - 1)) / QZ_ACQ_BUFFER_SIZE;
    EXPECT_EQ(eeprom().fe_ch1_offs_4, sum / QZ_ACQ_BUFFER_SIZE);
    EXPECT_NE(eeprom().fe_ch1_offs_4, floor_mean);
}

TEST_F(CalibrationProcedureTest, FrontEndScaleStoresReferenceOverMeasurement) {
    // The stored scale words must not take part in the measurement.
    qz_calib_params_t start = eeprom();
    // 5 V and 3 V differ on purpose from the nominal 20 V and 1 V, so a measurement that used the
    // stored scale would not come out at the applied voltage.
    start.fe_ch2_fs_4 = 5u * kFs1V;
    start.fe_ch2_offs_4 = 0;
    start.fe_ch1_fs_2 = 3u * kFs1V;
    start.fe_ch1_offs_2 = 0;
    store(start);

    // 0.5 V is code 4096 of the 1 V range: measured exactly 0.5 V.
    set("in2.source", "dc 0.5");
    testing::internal::CaptureStderr();
    ASSERT_EQ(qz_CalibrateFrontEndScaleLV(QZ_CH_2, 0.5f, nullptr), QZ_OK);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "\ncalib_GetDataMedianFloat: avg = 0.500000\n");
    qz_calib_params_t expected = start;
    // Reference over measurement is 0.5 / 0.5 = 1, which for LV is stored as 1 * 20 V.
    expected.fe_ch2_fs_4 = kFs20V;
    EXPECT_TRUE(same(eeprom(), expected));
    expect_cache_is_eeprom();

    // 0.48828125 V is code 200 of the 20 V range; a reference of twice that
    // gives a full scale of 2.0 V, into the caller's record only.
    set("in1.source", "dc 0.48828125");
    // A numbered record shows that only the HV full-scale word of channel 1 is written: 0.9765625
    // / 0.48828125 = 2, stored for this range as 2 V.
    qz_calib_params_t record = numbered(40);
    ASSERT_EQ(qz_CalibrateFrontEndScaleHV(QZ_CH_1, 0.9765625f, &record), QZ_OK);
    qz_calib_params_t expected_record = numbered(40);
    expected_record.fe_ch1_fs_2 = kFs2V;
    EXPECT_TRUE(same(record, expected_record));
    EXPECT_TRUE(same(eeprom(), expected));
    expect_cache_is_eeprom();
}

// The errors planted on input and output are all different, so a value that ends up in the wrong
// word, or a word changed in passing, shows up in the comparison with the numbered record.
TEST_F(CalibrationProcedureTest, OutputRecordTakesOnlyTheMeasuredWords) {
    set("in1.source", "ground");
    set("in1.offset.lv", "-21");
    set("out1.gain", "1.1");
    set("out1.offset", "30");
    const qz_calib_params_t before = eeprom();

    qz_calib_params_t record = numbered(300);
    // Only the offset word changes; the full-scale word keeps its number, unlike the stored form,
    // which sets it to 0.
    ASSERT_EQ(qz_CalibrateFrontEndOffset(QZ_CH_1, QZ_GAIN_LV, &record), QZ_OK);
    qz_calib_params_t expected = numbered(300);
    expected.fe_ch1_offs_4 = -21;
    EXPECT_TRUE(same(record, expected));
    EXPECT_TRUE(same(eeprom(), before));
    expect_cache_is_eeprom();

    set("in1.source", "loopback");
    set("in1.offset.lv", "0");
    // The input offset is back at 0 by now. Left at -21 it would be measured together with the
    // output's own +30.
    record = numbered(300);
    testing::internal::CaptureStderr();
    ASSERT_EQ(qz_CalibrateBackEnd(QZ_CH_1, &record), QZ_OK);
    testing::internal::GetCapturedStderr();
    // Putting the two measured words back to their numbers, 300 and 302, leaves a record that must
    // match the original in every other word.
    qz_calib_params_t others = record;
    others.gen_ch1_fs = 300;
    others.gen_ch1_offs = 302;
    EXPECT_TRUE(same(others, numbered(300)));
    EXPECT_NEAR(qz_cmn_CalibFullScaleToVoltage(record.gen_ch1_fs), 1.1, 0.002);
    // The stored offset is the opposite of the error, so that adding it cancels the +30 codes of
    // the output.
    EXPECT_NEAR(record.gen_ch1_offs, -30, 1);
    EXPECT_TRUE(same(eeprom(), before));
    expect_cache_is_eeprom();
}

TEST_F(CalibrationProcedureTest, BackEndOffsetAndScaleMeasureTheLoopedBackOutput) {
    set("out2.gain", "1.1");
    set("out2.offset", "40");
    // No input source is set in this test, so it relies on the output reaching the input by
    // default.
    qz_calib_params_t start = eeprom();
    start.gen_ch2_offs = 99;  // must not take part in the measurement
    store(start);

    ASSERT_EQ(qz_CalibrateBackEndOffset(QZ_CH_2), QZ_OK);
    qz_calib_params_t expected = start;
    // The looped-back output reads +40 codes at zero level, so -40 is stored. Had the planted 99
    // been applied, the reading would have been shifted by it.
    expected.gen_ch2_offs = -40;
    EXPECT_TRUE(same(eeprom(), expected));

    // Read again so that the offset just stored, -40, belongs to the expected record; the scale
    // procedure must keep it.
    start = eeprom();
    // A wrong scale of 3 V that must not influence the result, which is the output's real gain of
    // 1.1.
    start.gen_ch2_fs = 3u * kFs1V;
    store(start);
    ASSERT_EQ(qz_CalibrateBackEndScale(QZ_CH_2), QZ_OK);
    qz_calib_params_t after = eeprom();
    EXPECT_NEAR(qz_cmn_CalibFullScaleToVoltage(after.gen_ch2_fs), 1.1, 0.001);
    after.gen_ch2_fs = start.gen_ch2_fs;
    EXPECT_TRUE(same(after, start));
    expect_cache_is_eeprom();
}

// The procedure prints its intermediate results, so the test can check each step against the
// planted errors and then check that the stored words follow from the printed ones.
TEST_F(CalibrationProcedureTest, BackEndCombinesRangeAndThreeLevelsAndCancelsTheOffset) {
    set("out1.gain", "0.95");
    set("out1.offset", "-25");
    const qz_calib_params_t start = eeprom();
    testing::internal::CaptureStderr();
    ASSERT_EQ(qz_CalibrateBackEnd(QZ_CH_1, nullptr), QZ_OK);
    const std::string err = testing::internal::GetCapturedStderr();
    float v1 = 0, v2 = 0, scale = 0;
    int off1 = 0, off2 = 0, off3 = 0, off = 0;
    size_t at = err.find("v1: ");
    ASSERT_NE(at, std::string::npos) << err;
    ASSERT_EQ(std::sscanf(err.c_str() + at, "v1: %f, v2: %f, scale: %f\n", &v1, &v2, &scale), 3) << err;
    at = err.find("off1: ");
    ASSERT_NE(at, std::string::npos) << err;
    ASSERT_EQ(std::sscanf(err.c_str() + at, "off1: %d, off2: %d, off3: %d, off: %d\n", &off1, &off2, &off3, &off), 4);
    const std::string f = "-?[0-9]+\\.[0-9]{6}";
    const std::string mean = "\ncalib_GetDataMedian: avg = -?[0-9]+\n";
    // Fixes the order of the steps as well as the format: one minimum and maximum, the scale line,
    // three averages, then the offsets.
    EXPECT_TRUE(std::regex_match(err, std::regex("\ncalib_GetDataMinMaxFloat: min = " + f + ", max = " + f + "\n" +
                                                 "v1: " + f + ", v2: " + f + ", scale: " + f + "\n" + mean + mean +
                                                 mean + "off1: -?[0-9]+, off2: -?[0-9]+, off3: -?[0-9]+, off: -?[0-9]+\n")))
        << err;

    // The output swings between -0.8 V and +0.8 V. With gain 0.95 and -25 codes the ends are -0.76
    // - 0.00305 = -0.76305 V and 0.76 - 0.00305 = 0.75695 V.
    EXPECT_NEAR(v1, -0.95 * 0.8 - 25.0 / 8192, 0.002);
    EXPECT_NEAR(v2, 0.95 * 0.8 - 25.0 / 8192, 0.002);
    // The difference of the two ends drops the offset: 1.52 / 1.6 = 0.95. The tolerance allows for
    // the six printed decimals.
    EXPECT_NEAR(scale, (v2 - v1) / 1.6, 1e-5);
    // The same levels in codes: about -6251, -25 and 6201. The outer two carry the gain with
    // opposite signs, so the sum is about -75 and the mean -25, whatever the gain is.
    EXPECT_NEAR(off1, -0.95 * 0.8 * 8192 - 25, 2);
    EXPECT_EQ(off2, -25);
    EXPECT_NEAR(off3, 0.95 * 0.8 * 8192 - 25, 2);
    EXPECT_EQ(off, (off1 + off2 + off3) / 3);

    qz_calib_params_t expected = start;
    // The opposite of the mean, about +25 here, is what cancels the offset.
    expected.gen_ch1_offs = -off;
    expected.gen_ch1_fs = eeprom().gen_ch1_fs;
    EXPECT_TRUE(same(eeprom(), expected));
    EXPECT_NEAR(qz_cmn_CalibFullScaleToVoltage(expected.gen_ch1_fs), scale, 2e-6);
    expect_cache_is_eeprom();
}

// A grounded input measures exactly 0, so reference over measurement has no finite value, and the
// combined back end finds both ends equal and a scale of 0. At -0.5 V against a reference of 0.5 V
// the ratio is -1, which an unsigned full-scale word cannot hold.
TEST_F(CalibrationProcedureTest, ScaleThatNoWordCanHoldIsRefused) {
    const qz_calib_params_t before = eeprom();
    qz_calib_params_t record = numbered(10);
    const qz_calib_params_t untouched = record;
    struct Case {
        const char* source;
        std::function<int()> run;
    };
    // Some cases pass null and some the record, so that a refusal is checked for both
    // destinations.
    const Case cases[] = {
        {"ground", [&] { return qz_CalibrateFrontEndScaleLV(QZ_CH_1, 0.5f, nullptr); }},
        {"ground", [&] { return qz_CalibrateFrontEndScaleHV(QZ_CH_1, 5.0f, &record); }},
        {"dc -0.5", [&] { return qz_CalibrateFrontEndScaleLV(QZ_CH_1, 0.5f, &record); }},
        {"ground", [&] { return qz_CalibrateBackEndScale(QZ_CH_1); }},
        {"ground", [&] { return qz_CalibrateBackEnd(QZ_CH_1, nullptr); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        set("in1.source", c.source);
        testing::internal::CaptureStderr();
        EXPECT_EQ(c.run(), QZ_E_OUT_OF_RANGE);
        testing::internal::GetCapturedStderr();
        EXPECT_TRUE(same(eeprom(), before));
        EXPECT_TRUE(same(record, untouched));
        expect_cache_is_eeprom();
    }
}

}  // namespace
