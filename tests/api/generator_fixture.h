// Generator tests: a board with a known calibration record and the library
// initialised without reset.
#ifndef QZ_TEST_GENERATOR_FIXTURE_H
#define QZ_TEST_GENERATOR_FIXTURE_H

#include <cstdint>
#include <cstring>
#include <string>

#include "board_fixture.h"
#include "qz.h"

namespace gentest {

// Full-scale codes: 1.0 V is 42949672, 5.0 V 214748364, 4.0 V 171798691.
constexpr uint32_t kFs1V = 42949672u;
constexpr uint32_t kFs5V = 214748364u;
constexpr uint32_t kFs4V = 171798691u;

// Output calibration: x1 full scale 1.0 V on both outputs, offsets 12 / -7;
// x5 full scale 5.0 V / 4.0 V, offsets 31 / -24.
inline qz_calib_params_t known_record() {
    qz_calib_params_t r{};
    r.gen_ch1_fs = kFs1V;
    r.gen_ch2_fs = kFs1V;
    r.gen_ch1_offs = 12;
    r.gen_ch2_offs = -7;
    r.gen_ch1_fs_x5 = kFs5V;
    r.gen_ch2_fs_x5 = kFs4V;
    r.gen_ch1_offs_x5 = 31;
    r.gen_ch2_offs_x5 = -24;
    return r;
}

// Stores a record at byte 8 of the board's EEPROM, keeping the file's size.
inline void store_record(const qztest::TempBoard& b, const qz_calib_params_t& r) {
    const std::string path = "/sys/bus/i2c/devices/0-0050/eeprom";
    std::string bytes = b.read_file(path);
    ASSERT_GE(bytes.size(), 8 + sizeof r);
    std::memcpy(&bytes[8], &r, sizeof r);
    b.write_file(path, bytes);
}

// Window offsets.
constexpr uint32_t kConfig = 0x00;
constexpr uint32_t kBlock[2] = {0x04, 0x24};
constexpr uint32_t kAmpOffset = 0x00, kWrap = 0x04, kStep = 0x0C, kBurstCount = 0x14,
                   kBurstReps = 0x18, kBurstDelay = 0x1C;
constexpr uint32_t kTable[2] = {0x10000, 0x20000};

inline uint32_t reg(const qztest::TempBoard* b, int ch, uint32_t word) {
    return b->peek("gen", kBlock[ch] + word);
}
inline uint32_t entry(const qztest::TempBoard* b, int ch, uint32_t index) {
    return b->peek("gen", kTable[ch] + 4 * index);
}

class GeneratorTest : public qztest::BoardTest {
protected:
    void SetUp() override {
        qztest::BoardTest::SetUp();
        if (HasFatalFailure()) return;
        store_record(*b, known_record());
        ASSERT_EQ(qz_InitReset(false), QZ_OK);
    }
    void TearDown() override {
        qz_Release();
        qztest::BoardTest::TearDown();
    }
};

}  // namespace gentest

// A channel number outside qz_channel_t, as a C caller can pass it. Cast at
// the call, never stored in an enum variable, so no enum value is loaded.
#define GEN_BAD_CHANNEL (static_cast<qz_channel_t>(2))

#endif
