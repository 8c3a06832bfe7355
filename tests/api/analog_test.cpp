// Slow analog pins through the API on the emulated board: output registers
// of the analog-mixed-signal window, XADC input files, combined numbering.
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "../../sim/models/xadc.h"
#include "board_fixture.h"
#include "qz.h"

namespace {

// Byte offsets of the four output registers in the window; divided by 4 they index the words that
// window() returns.
constexpr uint32_t kOut[4] = {0x20, 0x24, 0x28, 0x2C};

// The cast also lets tests pass numbers outside the pin range, such as 8 and -1.
qz_apin_t apin(int n) { return static_cast<qz_apin_t>(n); }

// Brings the library up on a fresh board for each test and lets it go before the board is torn
// down.
class Analog : public qztest::BoardTest {
protected:
    void SetUp() override {
        BoardTest::SetUp();
        // A failed ASSERT in the base SetUp returns only from that function, so this one has to
        // stop by itself before it uses the board.
        if (HasFatalFailure()) return;
        ASSERT_EQ(qz_InitReset(false), QZ_OK);
    }
    void TearDown() override {
        qz_Release();
        BoardTest::TearDown();
    }
    // Snapshot of the twelve words from 0x00 to 0x2C. Comparing whole snapshots shows a stray
    // write to a neighbour as well as a wrong value.
    std::vector<uint32_t> window() const {
        std::vector<uint32_t> words;
        for (uint32_t off = 0; off < 0x30; off += 4) words.push_back(b->peek("ams", off));
        return words;
    }
    // Fills the window with a pattern that no write of the API produces.
    void fill() const {
        // The offset is part of the pattern, so each word differs.
        for (uint32_t off = 0; off < 0x30; off += 4) b->poke("ams", off, 0xDEAD0000u | off);
    }
    // Replaces input k's file with these bytes, as the driver would show them.
    void input_text(int k, const std::string& text) const {
        std::string path = b->dir() + qzsim::xadc_raw_path(k);
        // The text goes to a second file that is then renamed over the real one, so a reader meets
        // either the old contents or the new, not a half-written file. The stream is a temporary:
        // it is flushed and closed at the end of this statement, before the rename.
        std::ofstream(path + ".t", std::ios::binary | std::ios::trunc) << text;
        ASSERT_EQ(std::rename((path + ".t").c_str(), path.c_str()), 0);
    }
};

TEST_F(Analog, OutputVoltsBecomeTruncatedRawCodes) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        float volts;
        int status;
        uint32_t raw;  // written when status is QZ_OK
    } cases[] = {
        {1.8f, QZ_OK, 156},      {0.9f, QZ_OK, 78},   {0.0f, QZ_OK, 0},
        {-1.0f, QZ_OK, 0},       {-inf, QZ_OK, 0},    {0.0116f, QZ_OK, 1},
        {1.811f, QZ_OK, 156},    // truncation keeps raw 156 just above 1.8 V
        {1.812f, QZ_E_OUT_OF_RANGE, 0}, {1.9f, QZ_E_OUT_OF_RANGE, 0},
        {1e30f, QZ_E_OUT_OF_RANGE, 0},  {inf, QZ_E_OUT_OF_RANGE, 0},
        {nan, QZ_E_OUT_OF_RANGE, 0},
    };
    for (const Case& c : cases) {
        for (int pin = 0; pin < 4; ++pin) {
            fill();
            auto before = window();
            EXPECT_EQ(qz_AOpinSetValue(pin, c.volts), c.status) << c.volts << " V on " << pin;
            auto after = window();
            // The register is written whole: the code goes to bits 16-23 and the pattern's low
            // half becomes 0. For a refused value the snapshot stays as it was, so the comparison
            // demands that nothing changed.
            if (c.status == QZ_OK) before[kOut[pin] / 4] = c.raw << 16;
            EXPECT_EQ(after, before) << c.volts << " V on " << pin;
        }
    }
}

TEST_F(Analog, RawOutputsAndTheirReadBack) {
    fill();
    auto before = window();
    // 156 is the largest code, so 157 is the first one refused.
    EXPECT_EQ(qz_AOpinSetValueRaw(1, 157), QZ_E_OUT_OF_RANGE);
    EXPECT_EQ(qz_AOpinSetValueRaw(4, 10), QZ_E_PIN_NUMBER);
    EXPECT_EQ(qz_AOpinSetValueRaw(-1, 10), QZ_E_PIN_NUMBER);
    EXPECT_EQ(window(), before);
    ASSERT_EQ(qz_AOpinSetValueRaw(3, 156), QZ_OK);
    EXPECT_EQ(b->peek("ams", kOut[3]), 0x009C0000u);

    // 0x4E is 78; the surrounding ones would spoil the result if the getter failed to mask them.
    // 78 / 156 * 1.8 V gives the 0.9 V below.
    b->poke("ams", kOut[2], 0xFF4EFFFFu);  // only bits 16-23 are the value
    uint32_t raw = 0;
    float volts = 0.0f;
    ASSERT_EQ(qz_AOpinGetValueRaw(2, &raw), QZ_OK);
    EXPECT_EQ(raw, 78u);
    ASSERT_EQ(qz_AOpinGetValue(2, &volts), QZ_OK);
    EXPECT_FLOAT_EQ(volts, 0.9f);

    // Values no getter would return, to show that a refused pin leaves the outputs alone.
    volts = -5.0f;
    raw = 99;
    EXPECT_EQ(qz_AOpinGetValue(4, &volts), QZ_E_PIN_NUMBER);
    EXPECT_EQ(qz_AOpinGetValueRaw(-1, &raw), QZ_E_PIN_NUMBER);
    EXPECT_EQ(volts, -5.0f);
    EXPECT_EQ(raw, 99u);
}

TEST_F(Analog, ResetSetsEveryOutputToZero) {
    // Both reset calls have the same signature and must have the same effect, so one body checks
    // them.
    for (auto reset : {qz_AOpinReset, qz_ApinReset}) {
        fill();
        ASSERT_EQ(reset(), QZ_OK);
        for (int pin = 0; pin < 4; ++pin) EXPECT_EQ(b->peek("ams", kOut[pin]), 0u) << pin;
        // The words below the outputs keep their pattern: a reset does not clear the window as a
        // whole.
        for (uint32_t off = 0; off < 0x20; off += 4) EXPECT_EQ(b->peek("ams", off), 0xDEAD0000u | off);
    }
}

// The output-only call does not look at the pin, so 9 and -3 get the 1.8 V range too. The combined
// call does: 0-3 are outputs with 1.8 V, 4-7 are inputs with 7 V, and other numbers are refused
// with both limits left at -9.
TEST_F(Analog, Ranges) {
    struct Case {
        int pin;
        bool combined;
        int status;
        float max;
    } cases[] = {
        {0, false, QZ_OK, 1.8f}, {9, false, QZ_OK, 1.8f}, {-3, false, QZ_OK, 1.8f},
        {3, true, QZ_OK, 1.8f},  {4, true, QZ_OK, 7.0f},  {7, true, QZ_OK, 7.0f},
        {8, true, QZ_E_PIN_NUMBER, 0}, {-1, true, QZ_E_PIN_NUMBER, 0},
    };
    for (const Case& c : cases) {
        float lo = -9.0f, hi = -9.0f;
        int rc = c.combined ? qz_ApinGetRange(apin(c.pin), &lo, &hi) : qz_AOpinGetRange(c.pin, &lo, &hi);
        EXPECT_EQ(rc, c.status) << c.pin;
        EXPECT_EQ(lo, c.status == QZ_OK ? 0.0f : -9.0f) << c.pin;
        EXPECT_EQ(hi, c.status == QZ_OK ? c.max : -9.0f) << c.pin;
    }
    float lo;
    // One null pointer is enough to be refused, even beside a valid one.
    EXPECT_EQ(qz_ApinGetRange(apin(0), &lo, nullptr), QZ_E_UNINIT_ARGUMENT);
}

TEST_F(Analog, CombinedSettersReachOnlyOutputs) {
    fill();
    auto before = window();
    // 5 V lies inside the input range but not the output range, and pin 2 is an output. A setter
    // on an input pin fails by its number instead, whatever the value.
    EXPECT_EQ(qz_ApinSetValue(apin(2), 5.0f), QZ_E_OUT_OF_RANGE);
    EXPECT_EQ(qz_ApinSetValue(apin(5), 1.0f), QZ_E_PIN_NUMBER);
    EXPECT_EQ(qz_ApinSetValueRaw(apin(4), 1), QZ_E_PIN_NUMBER);
    EXPECT_EQ(qz_ApinSetValueRaw(apin(8), 1), QZ_E_PIN_NUMBER);
    EXPECT_EQ(window(), before);

    ASSERT_EQ(qz_ApinSetValueRaw(apin(1), 10), QZ_OK);
    ASSERT_EQ(qz_ApinSetValue(apin(3), 0.9f), QZ_OK);
    EXPECT_EQ(b->peek("ams", kOut[1]), 10u << 16);
    EXPECT_EQ(b->peek("ams", kOut[3]), 78u << 16);
    uint32_t raw = 0;
    float volts = 0.0f;
    ASSERT_EQ(qz_ApinGetValueRaw(apin(1), &raw), QZ_OK);
    EXPECT_EQ(raw, 10u);
    ASSERT_EQ(qz_ApinGetValue(apin(3), &volts), QZ_OK);
    EXPECT_FLOAT_EQ(volts, 0.9f);
}

TEST_F(Analog, InputsReadTheirOwnFile) {
    // Four different codes, including both ends of the 12-bit range, so reading another input's
    // file would show.
    const int32_t raws[4] = {4095, 2048, 0, 17};
    for (int k = 0; k < 4; ++k) ASSERT_TRUE(qzsim::xadc_set_raw(b->board(), k, raws[k]));
    for (int k = 0; k < 4; ++k) {
        uint32_t raw = 99;
        float volts = -1.0f, combined = -1.0f;
        ASSERT_EQ(qz_AIpinGetValueRaw(k, &raw), QZ_OK) << k;
        EXPECT_EQ(raw, static_cast<uint32_t>(raws[k])) << k;
        ASSERT_EQ(qz_AIpinGetValue(k, &volts), QZ_OK) << k;
        // Codes 0 to 4095 span 0 to 7 V, so 2048 gives 3.5009 V, just within the tolerance used
        // below.
        EXPECT_FLOAT_EQ(volts, raws[k] / 4095.0f * 7.0f) << k;
        ASSERT_EQ(qz_ApinGetValue(apin(4 + k), &combined), QZ_OK) << k;
        // Compared exactly: combined pin 4 + k must give the same conversion as input k.
        EXPECT_EQ(combined, volts) << k;
        ASSERT_EQ(qz_ApinGetValueRaw(apin(4 + k), &raw), QZ_OK) << k;
        EXPECT_EQ(raw, static_cast<uint32_t>(raws[k])) << k;
    }
    float volts = 0.0f;
    ASSERT_EQ(qz_AIpinGetValue(0, &volts), QZ_OK);
    EXPECT_EQ(volts, 7.0f);
    ASSERT_EQ(qz_AIpinGetValue(1, &volts), QZ_OK);
    EXPECT_NEAR(volts, 3.5f, 0.001f);

    uint32_t raw = 99;
    EXPECT_EQ(qz_AIpinGetValueRaw(4, &raw), QZ_E_PIN_NUMBER);
    EXPECT_EQ(qz_AIpinGetValue(-1, &volts), QZ_E_PIN_NUMBER);
    EXPECT_EQ(raw, 99u);
}

// The status tells two failures apart. Text with no number counts as an unreadable input, while a
// number outside 0-4095 is out of range. That includes one too long for 64 bits, which must not
// wrap into a valid code.
TEST_F(Analog, InputFileContents) {
    struct Case {
        const char* text;
        int status;
        uint32_t raw;
    } cases[] = {
        {"1931\n", QZ_OK, 1931},
        {"  \n\t12 trailing", QZ_OK, 12},  // blanks before the number, anything after
        {"+7", QZ_OK, 7},
        {"", QZ_E_EEPROM_OPEN, 0},
        {"\n", QZ_E_EEPROM_OPEN, 0},
        {"abc", QZ_E_EEPROM_OPEN, 0},
        {"-5\n", QZ_E_OUT_OF_RANGE, 0},
        {"4096\n", QZ_E_OUT_OF_RANGE, 0},
        {"99999999999999999999\n", QZ_E_OUT_OF_RANGE, 0},
    };
    for (const Case& c : cases) {
        input_text(2, c.text);
        uint32_t raw = 12345;
        float volts = -1.0f;
        EXPECT_EQ(qz_AIpinGetValueRaw(2, &raw), c.status) << '"' << c.text << '"';
        // Raw and volts calls must agree on the status, and neither may write its output on
        // failure.
        EXPECT_EQ(raw, c.status == QZ_OK ? c.raw : 12345u) << '"' << c.text << '"';
        EXPECT_EQ(qz_AIpinGetValue(2, &volts), c.status) << '"' << c.text << '"';
        if (c.status != QZ_OK) {
            EXPECT_EQ(volts, -1.0f) << "volts written on failure";
        }
    }
}

TEST_F(Analog, AnInputWithoutItsFileIsNotRead) {
    const std::string path = qzsim::xadc_raw_path(3);
    ASSERT_EQ(std::remove((b->dir() + path).c_str()), 0);
    // Starts from an empty journal, so the lines checked below come from the two calls that
    // follow.
    b->clear_journal();
    uint32_t raw = 12345;
    float volts = -1.0f;
    EXPECT_EQ(qz_AIpinGetValueRaw(3, &raw), QZ_E_EEPROM_OPEN);
    EXPECT_EQ(qz_ApinGetValue(apin(7), &volts), QZ_E_EEPROM_OPEN);
    EXPECT_EQ(raw, 12345u);
    EXPECT_EQ(volts, -1.0f);
    auto lines = b->journal();
    // The open was tried and failed, and no read followed it.
    EXPECT_TRUE(qztest::journal_has(lines, {"open " + path, "ENOENT"}));
    EXPECT_FALSE(qztest::journal_has(lines, {"read " + path}));
}

// Inputs are read from files and work after the release; outputs live in the mapped window and do
// not. Combined pin 0 is an output, so it fails like one and leaves raw at the 1234 read before.
TEST_F(Analog, InputsNeedNoInitialisationOutputsDo) {
    qz_Release();
    uint32_t raw = 0;
    float volts = 0.0f;
    ASSERT_TRUE(qzsim::xadc_set_raw(b->board(), 0, 1234));
    EXPECT_EQ(qz_AIpinGetValueRaw(0, &raw), QZ_OK);
    EXPECT_EQ(raw, 1234u);
    EXPECT_EQ(qz_AOpinSetValueRaw(0, 1), QZ_E_MEM_MAP);
    EXPECT_EQ(qz_AOpinSetValue(0, 1.0f), QZ_E_MEM_MAP);
    EXPECT_EQ(qz_AOpinGetValue(0, &volts), QZ_E_MEM_MAP);
    EXPECT_EQ(qz_ApinGetValueRaw(apin(0), &raw), QZ_E_MEM_MAP);
    EXPECT_EQ(qz_AOpinReset(), QZ_E_MEM_MAP);
    // A write that slipped through would have left 0x00010000 here for code 1.
    EXPECT_EQ(b->peek("ams", kOut[0]), 0u);
    EXPECT_EQ(raw, 1234u);
}

}  // namespace
