// Acquisition tests: a board with a front-end calibration that differs in
// every block, the library initialised without reset and the acquisition
// put into its defaults.
#ifndef QZ_TEST_ACQUISITION_FIXTURE_H
#define QZ_TEST_ACQUISITION_FIXTURE_H

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../../sim/models/eeprom.h"
#include "../../sim/models/max7311.h"
#include "board_fixture.h"
#include "qz.h"

namespace acqtest {

// Window offsets.
constexpr uint32_t kConf = 0x00, kTrigSource = 0x04, kThreshold[2] = {0x08, 0x0C}, kDelay = 0x10,
                   kDecimation = 0x14, kWritePointer = 0x18, kWritePointerAtTrig = 0x1C,
                   kHysteresis[2] = {0x20, 0x24}, kAveraging = 0x28, kPreTrigger = 0x2C, kEq[2] = {0x30, 0x40};
constexpr uint32_t kBuffer[2] = {0x10000, 0x20000};

// Front-end blocks of the record: 1 = 20 V AC, 2 = 20 V DC, 3 = 1 V AC,
// 4 = 1 V DC. Full scales in volts and offsets, per channel.
struct Block {
    double fs[2];
    int32_t offs[2];
};
constexpr Block kBlocks[4] = {
    {{1.05, 0.95}, {-4, 6}},
    {{1.02, 0.97}, {11, -13}},
    {{20.6, 19.5}, {3, -9}},
    {{20.4, 19.6}, {7, -5}},
};
inline int block_of(int gain, int mode) { return (gain == QZ_GAIN_LV ? 3 : 1) + (mode != 0 ? 1 : 0); }

inline qz_calib_params_t front_end_record() {
    qz_calib_params_t r{};
    uint32_t words[24] = {};
    for (int blk = 0; blk < 4; ++blk) {
        for (int ch = 0; ch < 2; ++ch) {
            words[8 + 4 * blk + ch] = qzsim::full_scale_code(kBlocks[blk].fs[ch]);
            words[8 + 4 * blk + 2 + ch] = static_cast<uint32_t>(kBlocks[blk].offs[ch]);
        }
    }
    std::memcpy(&r, words, sizeof r);
    return r;
}

inline void store_record(const qztest::TempBoard& b, const qz_calib_params_t& r) {
    const std::string path = "/sys/bus/i2c/devices/0-0050/eeprom";
    std::string bytes = b.read_file(path);
    ASSERT_GE(bytes.size(), 8 + sizeof r);
    std::memcpy(&bytes[8], &r, sizeof r);
    b.write_file(path, bytes);
}

// The full scale in volts that the library decodes from the stored code.
inline double decoded_fs(int blk, int ch) {
    return qzsim::full_scale_volts(qzsim::full_scale_code(kBlocks[blk - 1].fs[ch]));
}

// Volts of a 14-bit level or sample code for a channel, range and block.
inline double code_volts(uint32_t code, int ch, int gain, int mode) {
    const int blk = block_of(gain, mode);
    const double g = gain == QZ_GAIN_LV ? 1.0 : 20.0;
    int32_t c = static_cast<int32_t>(code & 0x3FFF);
    if (c & 0x2000) c -= 0x4000;
    c -= kBlocks[blk - 1].offs[ch];
    if (c > 8192) c = 8192;
    if (c < -8192) c = -8192;
    return decoded_fs(blk, ch) * g / 20.0 * (c * g / 8192.0);
}

// One code step in volts.
inline double code_step(int ch, int gain, int mode) {
    const double g = gain == QZ_GAIN_LV ? 1.0 : 20.0;
    return decoded_fs(block_of(gain, mode), ch) * g / 20.0 * g / 8192.0;
}

// The 14-bit field a level in volts is written as.
inline uint32_t level_code(double volts, int ch, int gain, int mode) {
    const int blk = block_of(gain, mode);
    const double g = gain == QZ_GAIN_LV ? 1.0 : 20.0;
    double v = volts * 20.0 / g / decoded_fs(blk, ch);
    if (v > g) v = g;
    if (v < -g) v = -g;
    long c = std::lround(v * 8192.0 / g) + kBlocks[blk - 1].offs[ch];
    if (c > 8191) c = 8191;
    if (c < -8192) c = -8192;
    return static_cast<uint32_t>(c) & 0x3FFF;
}

// The expander's byte-data writes, "REG=VALUE", with their board time.
struct ExpanderWrite {
    uint64_t t;
    std::string text;
};
inline std::vector<ExpanderWrite> expander_writes(const qztest::TempBoard& b) {
    std::vector<ExpanderWrite> out;
    const std::string key = " i2c bus=0 addr=0x20 write byte_data cmd=";
    for (const auto& line : b.journal()) {
        size_t at = line.find(key);
        if (at == std::string::npos) continue;
        char* end;
        uint64_t sec = std::strtoull(line.c_str(), &end, 10);
        uint64_t ns = std::strtoull(end + 1, &end, 10);
        std::string rest = line.substr(at + key.size());  // "0x02 data=0x20 -> 0"
        out.push_back({sec * 1000000000ull + ns, rest.substr(0, 4) + "=" + rest.substr(10, 4)});
    }
    return out;
}
inline std::vector<std::string> expander_texts(const qztest::TempBoard& b) {
    std::vector<std::string> out;
    for (const auto& w : expander_writes(b)) out.push_back(w.text);
    return out;
}

class AcqTest : public qztest::BoardTest {
protected:
    void SetUp() override {
        qztest::BoardTest::SetUp();
        if (HasFatalFailure()) return;
        store_record(*b, front_end_record());
        if (HasFatalFailure()) return;
        ASSERT_EQ(qz_InitReset(false), QZ_OK);
        // Gains and couplings live in the process: every test starts from
        // the defaults, whatever the test before it left.
        ASSERT_EQ(qz_AcqReset(), QZ_OK);
        b->clear_journal();
    }
    void TearDown() override {
        qz_Release();
        qztest::BoardTest::TearDown();
    }
    uint32_t osc(uint32_t offset) const { return b->peek("osc", offset); }
    void poke(uint32_t offset, uint32_t value) const { b->poke("osc", offset, value); }
    Max7311FrontEnd front_end() const {
        Max7311FrontEnd fe{};
        EXPECT_TRUE(max7311_front_end(b->board(), &fe));
        return fe;
    }
};

}  // namespace acqtest

// Numbers outside the enums, as a C caller can pass them.
#define ACQ_ENUM(type, n) (static_cast<type>(n))

// The number an enum variable holds, read without loading it as the enum
// (a value outside its range is no valid value of the C++ type).
template <typename Enum>
int acq_enum_value(const Enum& e) {
    static_assert(sizeof(Enum) == sizeof(int), "enums travel as int");
    int n;
    std::memcpy(&n, &e, sizeof n);
    return n;
}

#endif
