// Calibration record: EEPROM image, cache, fail-safe copy and word look-ups.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <sstream>
#include <string>

#include "board_fixture.h"
#include "calib_vinta.h"
#include "common.h"
#include "qz.h"

namespace {

// Follows the calibration record between the places that hold it: the EEPROM image, the cache that
// the look-ups read, and the fail-safe copy that a restore writes back. Most tests plant a record
// whose words are all different and then compare whole images, so a wrong word, a shifted offset
// or a stray write next to the record shows. The cache and the fail-safe copy belong to the
// process and outlive a test, so tests plant or load the cache before relying on it. The
// plausibility check of each word comes next, and last the qz-info program is run on a temporary
// board and judged by its output, exit status and journal.
constexpr const char* kEeprom = "/sys/bus/i2c/devices/0-0050/eeprom";
// The record does not start the EEPROM: 8 bytes lie before it and must survive every write, as
// must everything from kRecordEnd on.
constexpr size_t kRecordStart = 8;
constexpr size_t kRecordEnd = 8 + sizeof(qz_calib_params_t);  // 104
// A full-scale word is volts * 2^32 / 100 with the fraction dropped. 1 V gives 42949672.96, hence
// 42949672, and 20 V gives 858993459.2.
constexpr uint32_t kOneVolt = 42949672;
constexpr uint32_t kTwentyVolts = 858993459;

// A record whose every word differs, so a look-up of the wrong word shows.
qz_calib_params_t numbered(uint32_t base) {
    qz_calib_params_t p;
    unsigned char bytes[sizeof p];
    // Word i becomes base + i, so numbered(1000) holds 1005 in word 5. The words go through a byte
    // buffer because the record mixes unsigned scales with signed offsets; this relies on the
    // record being exactly 24 words without padding.
    for (size_t i = 0; i < 24; ++i) {
        uint32_t w = base + static_cast<uint32_t>(i);
        std::memcpy(bytes + 4 * i, &w, sizeof w);
    }
    std::memcpy(&p, bytes, sizeof p);
    return p;
}

// The record's bytes as they lie in memory, which is also how the EEPROM holds them. The length is
// passed because the bytes can contain zeros.
std::string image_of(const qz_calib_params_t& p) {
    return std::string(reinterpret_cast<const char*>(&p), sizeof p);
}

bool same(const qz_calib_params_t& a, const qz_calib_params_t& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

qz_calib_params_t nominal() {
    // The braces set every offset to 0. Blocks 1 and 2 belong to the 20 V range and get a 1 V full
    // scale; blocks 3 and 4 belong to the 1 V range and get 20 V.
    qz_calib_params_t p{};
    p.gen_ch1_fs = p.gen_ch2_fs = p.gen_ch1_fs_x5 = p.gen_ch2_fs_x5 = kOneVolt;
    p.fe_ch1_fs_1 = p.fe_ch2_fs_1 = p.fe_ch1_fs_2 = p.fe_ch2_fs_2 = kOneVolt;
    p.fe_ch1_fs_3 = p.fe_ch2_fs_3 = p.fe_ch1_fs_4 = p.fe_ch2_fs_4 = kTwentyVolts;
    return p;
}

class CalibBoardTest : public qztest::BoardTest {
protected:
    // The board's files live in a directory of the host, so system calls such as unlink() need the
    // translated path.
    std::string host_eeprom() const { return b->board().host_path(kEeprom); }
    std::string eeprom() const { return b->read_file(kEeprom); }
    void remove_eeprom() const { ASSERT_EQ(unlink(host_eeprom().c_str()), 0); }
    bool eeprom_exists() const { return access(host_eeprom().c_str(), F_OK) == 0; }
};

// Must stay the first test: it needs a process in which no fail-safe copy was
// saved (ctest also runs every test in a process of its own).
TEST_F(CalibBoardTest, RestoreWithoutSavedCopyWritesNothing) {
    const std::string before = eeprom();
    const qz_calib_params_t cached = numbered(500);
    // The cache gets a record that is not in the EEPROM, so a restore that wrote the cache instead
    // of a saved copy would change the image.
    calib_SetCache(&cached);
    testing::internal::CaptureStderr();
    EXPECT_EQ(qz_CalibrationSetCachedParams(), QZ_E_CALIB_FIND);
    // The restore announces itself on stderr only when it has a copy to write.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(eeprom(), before);
    EXPECT_TRUE(same(qz_GetCalibrationSettings(), cached));
}

TEST_F(CalibBoardTest, RestoreWritesAndCachesTheSavedCopy) {
    const std::string before = eeprom();
    const qz_calib_params_t saved = numbered(7000);
    calib_SaveFailsafe(&saved);
    // Saved and cached records differ, so the checks below can tell which of the two was written.
    const qz_calib_params_t working = numbered(100);
    calib_SetCache(&working);

    testing::internal::CaptureStderr();
    EXPECT_EQ(qz_CalibrationSetCachedParams(), QZ_OK);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "write FAILSAFE PARAMS\n");

    const std::string after = eeprom();
    ASSERT_EQ(after.size(), before.size());
    // Only the record's 96 bytes may change. The two checks that follow cover the 8 bytes before
    // it and the rest of the EEPROM.
    EXPECT_EQ(after.substr(kRecordStart, sizeof saved), image_of(saved));
    EXPECT_EQ(after.substr(0, kRecordStart), before.substr(0, kRecordStart));
    EXPECT_EQ(after.substr(kRecordEnd), before.substr(kRecordEnd));
    EXPECT_TRUE(same(qz_GetCalibrationSettings(), saved));

    // Without an EEPROM the cache is still restored, but the failure shows.
    calib_SetCache(&working);
    remove_eeprom();
    testing::internal::CaptureStderr();
    // The cache is put back even though the write fails, so the caller gets the error and a usable
    // calibration together.
    EXPECT_EQ(qz_CalibrationSetCachedParams(), QZ_E_EEPROM_OPEN);
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(same(qz_GetCalibrationSettings(), saved));
    EXPECT_FALSE(eeprom_exists());
}

TEST(CalibLookup, GeneratorWords) {
    const qz_calib_params_t p = numbered(1000);
    calib_SetCache(&p);
    // Words 0 to 3 are the x1 scales and offsets and words 4 to 7 the x5 ones, each group in the
    // order scale 1, scale 2, offset 1, offset 2. Any channel but 0 counts as the second and any
    // gain but 0 as x5: channel 7 with gain 3 reads scale word 5, which is 1005, and offset word
    // 7, which is 1007.
    struct Case {
        int channel, gain;
        uint32_t scale_word, offset_word;
    } cases[] = {
        {0, 0, 0, 2}, {1, 0, 1, 3}, {0, 1, 4, 6}, {1, 1, 5, 7},
        {7, 3, 5, 7}, {-1, 0, 1, 3}, {0, -2, 4, 6},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(calib_getGenScale(c.channel, c.gain), 1000 + c.scale_word) << c.channel << "," << c.gain;
        EXPECT_EQ(calib_getGenOffset(c.channel, c.gain), static_cast<int32_t>(1000 + c.offset_word))
            << c.channel << "," << c.gain;
    }
}

TEST(CalibLookup, FrontEndBlocks) {
    const qz_calib_params_t p = numbered(2000);
    calib_SetCache(&p);
    // Block b starts at word 8 + 4 * (b - 1): fs ch1, fs ch2, offs ch1, offs ch2.
    struct Case {
        // Unusual gains fall the other way than in the generator look-up: here only 1 selects the
        // 20 V range, and everything else is the 1 V range.
        int gain, coupling, block;
    } cases[] = {
        {1, 0, 1}, {1, 1, 2}, {0, 0, 3}, {0, 1, 4},
        {5, 0, 3}, {-1, 1, 4},  // any gain but 1 is the 1 V range
        {1, 7, 2}, {0, -3, 4},  // any coupling but 0 counts as 1
    };
    for (const Case& c : cases) {
        // Block 3 starts at 2000 + 8 + 8 = 2016. Channel 9 counts as the second channel, so its
        // scale is 2017 and its offset 2019.
        const uint32_t first = 2000 + 8 + 4 * static_cast<uint32_t>(c.block - 1);
        for (int channel : {0, 1, 9}) {
            const uint32_t ch = channel == 0 ? 0 : 1;
            EXPECT_EQ(calib_GetFrontEndScale(channel, c.gain, c.coupling), first + ch)
                << "gain " << c.gain << " coupling " << c.coupling << " channel " << channel;
            EXPECT_EQ(calib_getOffset(channel, c.gain, c.coupling), static_cast<int32_t>(first + 2 + ch))
                << "gain " << c.gain << " coupling " << c.coupling << " channel " << channel;
        }
    }
}

TEST(CalibRecord, NominalValuesAgreeWithTheVoltConversion) {
    // Every word starts non-zero, so any word that calib_SetToZero() leaves alone fails the
    // comparison. Despite its name the function fills in the nominal full scales and zeroes only
    // the offsets.
    const qz_calib_params_t p = numbered(1);
    calib_SetCache(&p);
    calib_SetToZero();
    const qz_calib_params_t got = qz_GetCalibrationSettings();
    EXPECT_TRUE(same(got, nominal()));
    // A full-scale input on either range must read as that range's volts.
    for (int channel : {0, 1}) {
        // 8191 is the largest positive 14-bit code and lies one step below full scale: it reads
        // 8191 / 8192, about 0.9999 V, in the 1 V range and about 19.998 V in the 20 V range. The
        // tolerances leave room for that step.
        float lv = cmn_CnvCntToV(14, 8191, calib_GetFrontEndScale(channel, 0, 1),
                                 calib_getOffset(channel, 0, 1), 1.0f, 0.0f);
        float hv = cmn_CnvCntToV(14, 8191, calib_GetFrontEndScale(channel, 1, 0),
                                 calib_getOffset(channel, 1, 0), 20.0f, 0.0f);
        EXPECT_NEAR(lv, 1.0f, 1e-3f);
        EXPECT_NEAR(hv, 20.0f, 1e-2f);
    }
}

TEST(CalibRecord, ReadRefusesNullRecord) { EXPECT_EQ(calib_ReadParams(nullptr), QZ_E_UNINIT_ARGUMENT); }

TEST_F(CalibBoardTest, InitCachesTheStoredRecord) {
    const std::string image = eeprom();
    ASSERT_EQ(image.size(), 8192u);
    EXPECT_EQ(qz_CalibInit(), QZ_OK);
    // Compared as raw bytes: the record goes from the file to the cache without conversion.
    EXPECT_EQ(image_of(qz_GetCalibrationSettings()), image.substr(kRecordStart, sizeof(qz_calib_params_t)));
}

TEST_F(CalibBoardTest, ResetStoresTheNominalRecordOnly) {
    const std::string before = eeprom();
    EXPECT_EQ(qz_CalibrationReset(), QZ_OK);
    const std::string after = eeprom();
    ASSERT_EQ(after.size(), 8192u);
    // A reset must store the same nominal record that it puts in the cache, and nothing outside
    // the record's bytes.
    EXPECT_EQ(after.substr(kRecordStart, kRecordEnd - kRecordStart), image_of(nominal()));
    EXPECT_EQ(after.substr(0, kRecordStart), before.substr(0, kRecordStart));
    EXPECT_EQ(after.substr(kRecordEnd), before.substr(kRecordEnd));
    EXPECT_TRUE(same(qz_GetCalibrationSettings(), nominal()));
}

TEST_F(CalibBoardTest, WriteReachesTheCacheOnlyAtTheNextInit) {
    EXPECT_EQ(qz_CalibInit(), QZ_OK);
    const qz_calib_params_t old = qz_GetCalibrationSettings();
    const std::string before = eeprom();
    // The four bytes of each word all differ, so a changed byte order would show in the image.
    const qz_calib_params_t fresh = numbered(0x01020304);

    b->clear_journal();
    EXPECT_EQ(qz_CalibrationWriteParams(fresh), QZ_OK);
    // Opened for update: on a board whose EEPROM is a plain file, creating or
    // truncating would destroy the bytes around the record.
    size_t opens = 0;
    // Looks at how the EEPROM was opened and not just at the result, since a write that recreated
    // the file could still leave the right record in it.
    for (const std::string& line : b->journal()) {
        if (line.find(std::string("open ") + kEeprom) == std::string::npos) continue;
        ++opens;
        EXPECT_EQ(line.find("O_RDONLY"), std::string::npos) << line;
        EXPECT_EQ(line.find("O_CREAT"), std::string::npos) << line;
        EXPECT_EQ(line.find("O_TRUNC"), std::string::npos) << line;
    }
    // Without this count the loop would also pass if no open of the EEPROM had been found in the
    // journal.
    EXPECT_EQ(opens, 1u);
    const std::string after = eeprom();
    EXPECT_EQ(after.substr(kRecordStart, sizeof fresh), image_of(fresh));
    EXPECT_EQ(after.substr(0, kRecordStart), before.substr(0, kRecordStart));
    EXPECT_EQ(after.substr(kRecordEnd), before.substr(kRecordEnd));
    // A successful write leaves the running calibration alone; only qz_CalibInit() makes the new
    // record take effect.
    EXPECT_TRUE(same(qz_GetCalibrationSettings(), old));

    EXPECT_EQ(qz_CalibInit(), QZ_OK);
    EXPECT_TRUE(same(qz_GetCalibrationSettings(), fresh));
}

TEST_F(CalibBoardTest, MissingEepromIsNeverCreated) {
    const qz_calib_params_t cached = numbered(300);
    calib_SetCache(&cached);
    remove_eeprom();

    // Filled beforehand so that a failed read which clears or half fills the caller's record is
    // noticed.
    qz_calib_params_t read = numbered(900);
    EXPECT_EQ(calib_ReadParams(&read), QZ_E_EEPROM_OPEN);
    EXPECT_TRUE(same(read, numbered(900)));
    // Start-up reports success even without an EEPROM and carries on with whatever the cache held.
    // Callers who need to know whether the record was read must use calib_ReadParams().
    EXPECT_EQ(qz_CalibInit(), QZ_OK);
    EXPECT_TRUE(same(qz_GetCalibrationSettings(), cached)) << "a failed read keeps the cache";

    EXPECT_EQ(qz_CalibrationWriteParams(numbered(1)), QZ_E_EEPROM_OPEN);
    EXPECT_FALSE(eeprom_exists());

    // The reset does not pretend to have stored anything; the cache is nominal.
    EXPECT_EQ(qz_CalibrationReset(), QZ_E_EEPROM_OPEN);
    EXPECT_FALSE(eeprom_exists());
    EXPECT_TRUE(same(qz_GetCalibrationSettings(), nominal()));
}

TEST_F(CalibBoardTest, ShortFileKeepsTheTailOfTheRecord) {
    // 50 bytes: the record's first 42 bytes come from the file, the rest stay.
    std::string image = eeprom().substr(0, 50);
    // Bytes 8 to 49 become 0xA8 to 0xD1, values that appear nowhere in the former record, so every
    // byte of the result shows where it came from.
    for (size_t i = kRecordStart; i < image.size(); ++i) image[i] = static_cast<char>(0xA0 + i);
    b->write_file(kEeprom, image);
    ASSERT_EQ(eeprom().size(), 50u);

    const qz_calib_params_t former = numbered(0x11111111);
    qz_calib_params_t record = former;
    // A short read returns an error and still changes the record. The cut is by bytes and not by
    // words: 42 bytes are ten and a half words, so word 10 ends up with two bytes from the file
    // and two from before.
    EXPECT_EQ(calib_ReadParams(&record), QZ_E_CALIB_READ);
    const std::string got = image_of(record);
    EXPECT_EQ(got.substr(0, 42), image.substr(kRecordStart));
    EXPECT_EQ(got.substr(42), image_of(former).substr(42));

    // The same rule applies to the cache at start-up.
    calib_SetCache(&former);
    EXPECT_EQ(qz_CalibInit(), QZ_OK);
    // The cache now holds the same mixture of file and former bytes, although qz_CalibInit()
    // returned QZ_OK.
    EXPECT_TRUE(same(qz_GetCalibrationSettings(), record));

    // Writes stop at the end of the file too, and the failure shows.
    EXPECT_EQ(qz_CalibrationWriteParams(numbered(1)), QZ_E_CALIB_READ);
    // The write must not make the file longer to fit the rest of the record.
    EXPECT_EQ(eeprom().size(), 50u);

    // A file that ends before the record: nothing read, nothing changed.
    b->write_file(kEeprom, image.substr(0, 5));
    // Restored first because the earlier read has already mixed file bytes into it.
    record = former;
    EXPECT_EQ(calib_ReadParams(&record), QZ_E_CALIB_READ);
    EXPECT_TRUE(same(record, former));
}

// A record a working board could hold: nominal full scales (x5 at 5 V), offsets 0.
qz_calib_params_t plausible_record() {
    // The nominal record has 1 V in the x5 words, which the check rejects, so they are raised to 5
    // V to give a record that passes in every word.
    qz_calib_params_t p = nominal();
    p.gen_ch1_fs_x5 = p.gen_ch2_fs_x5 = cmn_CalibFullScaleFromVoltage(5.0f);
    return p;
}

// Replaces one word by its position, 0 to 23. The cast to bytes makes 4 * index a byte offset, and
// memcpy() lets the same helper set signed and unsigned fields.
void set_word(qz_calib_params_t* p, int index, uint32_t word) {
    std::memcpy(reinterpret_cast<unsigned char*>(p) + 4 * index, &word, sizeof word);
}

TEST(CalibrationCheck, EachWordAgainstItsBand) {
    const auto fs = [](float volts) { return cmn_CalibFullScaleFromVoltage(volts); };
    // Offsets are signed but stored as 32-bit words, so -1 becomes 0xFFFFFFFF.
    const auto offs = [](int32_t codes) { return static_cast<uint32_t>(codes); };
    struct Case {
        int word;
        uint32_t value;
        qz_calib_verdict_t verdict;
    };
    // Values are taken just inside and just outside the limits. A scale word of 0 reads as 1 V,
    // which is fine for x1 but too low for x5 and for the 1 V range's 20 V. All ones reads as 100
    // V in a scale and as -1 in an offset, so an erased EEPROM is caught by its scales and not by
    // its offsets.
    const Case cases[] = {
        {0, fs(0.81f), QZ_CALIB_WORD_OK},      {0, fs(0.79f), QZ_CALIB_WORD_BELOW},  // generator x1: 1 V
        {1, fs(1.19f), QZ_CALIB_WORD_OK},      {1, fs(1.21f), QZ_CALIB_WORD_ABOVE},
        {0, 0, QZ_CALIB_WORD_OK},  // a word of 0 reads as 1.0 V
        {4, fs(4.1f), QZ_CALIB_WORD_OK},       {5, fs(3.9f), QZ_CALIB_WORD_BELOW},  // x5: 5 V
        {4, fs(1.0f), QZ_CALIB_WORD_BELOW},    {5, 0, QZ_CALIB_WORD_BELOW},
        {8, fs(1.1f), QZ_CALIB_WORD_OK},       {13, fs(1.3f), QZ_CALIB_WORD_ABOVE},  // 20 V range: 1 V
        {16, fs(16.1f), QZ_CALIB_WORD_OK},     {21, fs(15.9f), QZ_CALIB_WORD_BELOW},  // 1 V range: 20 V
        {17, fs(24.5f), QZ_CALIB_WORD_ABOVE},  {20, 0, QZ_CALIB_WORD_BELOW},
        {0, 0xFFFFFFFFu, QZ_CALIB_WORD_ABOVE}, {18, 0xFFFFFFFFu, QZ_CALIB_WORD_OK},  // erased: offset -1
        {2, offs(512), QZ_CALIB_WORD_OK},      {3, offs(513), QZ_CALIB_WORD_ABOVE},
        {22, offs(-512), QZ_CALIB_WORD_OK},    {23, offs(-513), QZ_CALIB_WORD_BELOW},
        {14, offs(INT32_MIN), QZ_CALIB_WORD_BELOW}, {7, offs(INT32_MAX), QZ_CALIB_WORD_ABOVE},
    };
    qz_calib_word_check_t checks[QZ_CALIB_WORD_COUNT];
    const qz_calib_params_t good = plausible_record();
    // Shows that the unchanged record passes, so a failure in the loop comes from the one word
    // that was replaced.
    ASSERT_EQ(qz_CalibrationCheck(&good, checks), QZ_OK);
    for (const Case& c : cases) {
        SCOPED_TRACE("word " + std::to_string(c.word) + " = " + std::to_string(c.value));
        qz_calib_params_t p = plausible_record();
        set_word(&p, c.word, c.value);
        EXPECT_EQ(qz_CalibrationCheck(&p, checks), c.verdict == QZ_CALIB_WORD_OK ? QZ_OK : QZ_E_OUT_OF_RANGE);
        // The check must not stop at the first bad word or blame a neighbour: the replaced word
        // gets its verdict and the other 23 stay in order.
        for (int i = 0; i < QZ_CALIB_WORD_COUNT; ++i)
            EXPECT_EQ(checks[i].verdict, i == c.word ? c.verdict : QZ_CALIB_WORD_OK) << "word " << i;
    }
    // The band and the value as read.
    qz_calib_params_t p = plausible_record();
    set_word(&p, 17, fs(24.5f));
    set_word(&p, 14, offs(INT32_MIN));
    ASSERT_EQ(qz_CalibrationCheck(&p, checks), QZ_E_OUT_OF_RANGE);
    EXPECT_NEAR(checks[17].value, 24.5f, 1e-5);
    EXPECT_FLOAT_EQ(checks[17].low, 16.0f);
    EXPECT_FLOAT_EQ(checks[17].high, 24.0f);
    // -2^31 is a power of two and so exact in a float, which allows an exact comparison.
    EXPECT_EQ(checks[14].value, -2147483648.0f);
    EXPECT_EQ(checks[14].low, -512.0f);
    EXPECT_EQ(checks[14].high, 512.0f);
    // The verdict alone; a missing record.
    EXPECT_EQ(qz_CalibrationCheck(&p, nullptr), QZ_E_OUT_OF_RANGE);
    // A marker: a missing record is refused before the results array is written. The array itself
    // may be null, as the call above shows, when only the overall answer is wanted.
    checks[0].verdict = QZ_CALIB_WORD_ABOVE;
    EXPECT_EQ(qz_CalibrationCheck(nullptr, checks), QZ_E_UNINIT_ARGUMENT);
    EXPECT_EQ(checks[0].verdict, QZ_CALIB_WORD_ABOVE);
}

TEST(CalibrationCheck, TheFactoryRecordPassesTheResetRecordFailsAtX5) {
    qztest::TempBoard board;
    qz_calib_params_t factory;
    std::memcpy(&factory, board.read_file(kEeprom).data() + kRecordStart, sizeof factory);
    EXPECT_EQ(qz_CalibrationCheck(&factory, nullptr), QZ_OK);
    qz_calib_word_check_t checks[QZ_CALIB_WORD_COUNT];
    // Words 4 and 5 are the x5 scales. The reset leaves them at 1 V, while 3.9 V is already below
    // their band.
    const qz_calib_params_t reset = nominal();
    EXPECT_EQ(qz_CalibrationCheck(&reset, checks), QZ_E_OUT_OF_RANGE);
    for (int i = 0; i < QZ_CALIB_WORD_COUNT; ++i)
        EXPECT_EQ(checks[i].verdict, i == 4 || i == 5 ? QZ_CALIB_WORD_BELOW : QZ_CALIB_WORD_OK) << "word " << i;
}

struct InfoWord {
    // Wide enough for an unsigned 32-bit scale as well as a negative offset.
    long long value = 0;
    double volts = -1;  // only full-scale words show volts
};

// "  name  value  (volts V)" lines of qz-info, by field name.
std::map<std::string, InfoWord> parse_info(const std::string& out) {
    std::map<std::string, InfoWord> words;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        // Only lines indented by two spaces are words of the record; the version, the check's
        // result and its reasons start at the margin and are skipped.
        if (line.compare(0, 2, "  ") != 0) continue;
        std::istringstream fields(line);
        std::string name, volts;
        InfoWord w;
        fields >> name >> w.value >> volts;
        // A line such as "  gen_ch1_fs  42949672  (1.000000 V)" leaves "(1.000000" in volts, and
        // substr(1) drops the bracket. An offset line has no third field, so the string stays
        // empty and w.volts keeps its -1.
        if (!volts.empty()) w.volts = std::stod(volts.substr(1));
        words[name] = w;
    }
    return words;
}

TEST(QzInfo, PrintsVersionAndTheStoredRecord) {
    qztest::TempBoard board;
    qz_calib_params_t stored;
    const std::string image = board.read_file(kEeprom);
    // Must stop the test here, since the copy below would otherwise read past the end of a short
    // image.
    ASSERT_GE(image.size(), kRecordEnd);
    std::memcpy(&stored, image.data() + kRecordStart, sizeof stored);

    qztest::RunResult r = qztest::run_on_board(board.dir(), {QZ_QZ_INFO_BIN});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), std::string("version: ") + qz_GetVersion());
    EXPECT_NE(r.out.find("\ncalibration check: plausible\n"), std::string::npos) << r.out;
    auto words = parse_info(r.out);
    // Names are the keys, so a repeated name would make the count fall short. It is an ASSERT
    // because words[...] would quietly create any name that is missing.
    ASSERT_EQ(words.size(), 24u) << r.out;
    EXPECT_EQ(words["gen_ch1_fs"].value, stored.gen_ch1_fs);
    EXPECT_NEAR(words["gen_ch1_fs"].volts, cmn_CalibFullScaleToVoltage(stored.gen_ch1_fs), 1e-6);
    EXPECT_EQ(words["gen_ch2_offs_x5"].value, stored.gen_ch2_offs_x5);
    EXPECT_LT(words["gen_ch2_offs_x5"].volts, 0) << "offsets show no volts";
    EXPECT_EQ(words["fe_ch2_fs_4"].value, stored.fe_ch2_fs_4);
    EXPECT_NEAR(words["fe_ch2_fs_4"].volts, cmn_CalibFullScaleToVoltage(stored.fe_ch2_fs_4), 1e-5);
    EXPECT_EQ(words["fe_ch1_offs_1"].value, stored.fe_ch1_offs_1);

    // It brings the library up and down: the device is closed again.
    const auto journal = board.journal();
    EXPECT_TRUE(qztest::journal_has(journal, {"open /dev/uio/api"}));
    EXPECT_TRUE(qztest::journal_has(journal, {"close /dev/uio/api"}));
}

TEST(QzInfo, ReportsEachImplausibleWordWithItsReason) {
    qztest::TempBoard board;
    qz_calib_params_t damaged = plausible_record();
    // All ones is a hair under 100 V and prints as 100.000000 with six decimals.
    damaged.gen_ch1_fs = 0xFFFFFFFFu;
    damaged.fe_ch2_offs_2 = INT32_MIN;
    std::string image = board.read_file(kEeprom);
    std::memcpy(&image[kRecordStart], &damaged, sizeof damaged);
    board.write_file(kEeprom, image);
    qztest::RunResult r = qztest::run_on_board(board.dir(), {QZ_QZ_INFO_BIN});
    // Status 3 means that the record was read but looks wrong; a record that can't be read ends
    // with status 1 in the next test.
    EXPECT_EQ(r.status, 3) << r.err;
    // Takes everything from the check's line to the end of the output, so the comparison also
    // fails if a further word is reported or anything is printed after the report.
    const std::string report = r.out.substr(r.out.find("calibration check:"));
    EXPECT_EQ(report,
              "calibration check: 2 of 24 words implausible\n"
              "implausible gen_ch1_fs: full scale 100.000000 V, above the band 0.800000 .. 1.200000 V\n"
              "implausible fe_ch2_offs_2: offset -2147483648 codes, below the band -512 .. 512 codes\n");
    EXPECT_EQ(parse_info(r.out).size(), 24u) << "the record is printed all the same";
}

// Without a record to show, qz-info says why instead of showing the empty
// cache and blaming its words.
TEST(QzInfo, SaysSoWhenTheEepromCannotBeRead) {
    const struct {
        const char* name;
        size_t keep;  // bytes of the image left; npos: no EEPROM at all
        const char* reason;
    } cases[] = {
        {"no EEPROM", std::string::npos, "Failed to Open EEPROM Device."},
        {"shorter than the record", kRecordEnd - 1, "Failed to Read Calibration Parameters."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qztest::TempBoard board;
        const std::string eeprom = board.board().host_path(kEeprom);
        if (c.keep == std::string::npos) {
            ASSERT_EQ(unlink(eeprom.c_str()), 0);
        } else {
            ASSERT_EQ(truncate(eeprom.c_str(), static_cast<off_t>(c.keep)), 0);
        }
        qztest::RunResult r = qztest::run_on_board(board.dir(), {QZ_QZ_INFO_BIN});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, std::string("qz-info: the calibration record cannot be read from the EEPROM: ") +
                             c.reason + "\n");
        // Neither a check result nor a word may appear on stdout, since a script reading it could
        // take them for the board's own calibration.
        EXPECT_EQ(r.out.find("calibration"), std::string::npos) << r.out;
        EXPECT_EQ(parse_info(r.out).size(), 0u) << "no record is shown";
    }
}

}  // namespace
