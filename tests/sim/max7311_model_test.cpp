// The MAX7311 expander model: registers, pin levels, pair auto-increment, the
// relays on its line pairs in board time, persistence and start-up.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "../../sim/models/i2c_bus.h"
#include "../../sim/models/max7311.h"
#include "board_fixture.h"

namespace {

constexpr uint64_t kMs = 1000000;

class Max7311ModelTest : public qztest::BoardTest {
protected:
    void SetUp() override {
        BoardTest::SetUp();
        fd = open("/dev/i2c-0", O_RDWR);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        ASSERT_EQ(ioctl(fd, I2C_SLAVE, 0x20L), 0);
    }
    void TearDown() override {
        if (fd >= 0) close(fd);
        BoardTest::TearDown();
    }
    int read_reg(uint8_t reg) {
        i2c_smbus_data data{};
        i2c_smbus_ioctl_data args{I2C_SMBUS_READ, reg, I2C_SMBUS_BYTE_DATA, &data};
        return ioctl(fd, I2C_SMBUS, &args) == 0 ? data.byte : -errno;
    }
    int write_reg(uint8_t reg, uint8_t value) {
        i2c_smbus_data data{};
        data.byte = value;
        i2c_smbus_ioctl_data args{I2C_SMBUS_WRITE, reg, I2C_SMBUS_BYTE_DATA, &data};
        return ioctl(fd, I2C_SMBUS, &args) == 0 ? 0 : -errno;
    }
    Max7311FrontEnd front_end() {
        Max7311FrontEnd fe{};
        EXPECT_TRUE(max7311_front_end(b->board(), &fe));
        return fe;
    }
    void advance(uint64_t ns) {
        qzsim::Board board = b->board();
        board.advance_ns(ns);
    }
    // Lines 0-15 outputs, all low.
    void outputs_low() {
        ASSERT_EQ(write_reg(0x02, 0), 0);
        ASSERT_EQ(write_reg(0x03, 0), 0);
        ASSERT_EQ(write_reg(0x06, 0), 0);
        ASSERT_EQ(write_reg(0x07, 0), 0);
    }
    int fd = -1;
};

TEST_F(Max7311ModelTest, StartUpRegisters) {
    // Power-up values with every line then made an output driven low.
    const int expected[] = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01};
    for (uint8_t reg = 0; reg <= 8; ++reg) EXPECT_EQ(read_reg(reg), expected[reg]) << int(reg);
    EXPECT_EQ(read_reg(0x09), -ENXIO);
    EXPECT_EQ(write_reg(0x09, 0), -ENXIO);
    Max7311FrontEnd fe = front_end();
    for (int ch = 0; ch < 2; ++ch) {
        EXPECT_TRUE(fe.dc[ch]);
        EXPECT_TRUE(fe.lv[ch]);
        EXPECT_FALSE(fe.x5[ch]);
    }
}

TEST_F(Max7311ModelTest, InputPortsReadThePins) {
    // Port 1: lines 0-3 outputs latched 1,0,1,0; lines 4-7 inputs, pulled up.
    ASSERT_EQ(write_reg(0x02, 0x05), 0);
    ASSERT_EQ(write_reg(0x06, 0xF0), 0);
    EXPECT_EQ(read_reg(0x00), 0xF5);
    ASSERT_EQ(write_reg(0x04, 0x81), 0);  // polarity inverts what the input port reports
    EXPECT_EQ(read_reg(0x00), 0x74);
    EXPECT_EQ(read_reg(0x02), 0x05);      // the latch is not inverted
    ASSERT_EQ(write_reg(0x00, 0x00), 0);  // input ports ignore writes
    EXPECT_EQ(read_reg(0x00), 0x74);
    ASSERT_EQ(write_reg(0x08, 0xFE), 0);  // only the timeout enable bit exists
    EXPECT_EQ(read_reg(0x08), 0x00);
}

TEST_F(Max7311ModelTest, DataBytesAlternateWithinARegisterPair) {
    i2c_smbus_data data{};
    data.word = 0x3412;
    i2c_smbus_ioctl_data w{I2C_SMBUS_WRITE, 0x03, I2C_SMBUS_WORD_DATA, &data};
    ASSERT_EQ(ioctl(fd, I2C_SMBUS, &w), 0);
    EXPECT_EQ(read_reg(0x03), 0x12);
    EXPECT_EQ(read_reg(0x02), 0x34);
    // A plain byte read continues from the partner of the last register read.
    i2c_smbus_ioctl_data r{I2C_SMBUS_READ, 0, I2C_SMBUS_BYTE, &data};
    ASSERT_EQ(ioctl(fd, I2C_SMBUS, &r), 0);
    EXPECT_EQ(data.byte, 0x12);
    // An I2C block read of six alternates 02, 03, 02, ...
    data.block[0] = 6;
    i2c_smbus_ioctl_data blk{I2C_SMBUS_READ, 0x02, I2C_SMBUS_I2C_BLOCK_DATA, &data};
    ASSERT_EQ(ioctl(fd, I2C_SMBUS, &blk), 0);
    const uint8_t expected[] = {0x34, 0x12, 0x34, 0x12, 0x34, 0x12};
    EXPECT_EQ(std::memcmp(data.block + 1, expected, 6), 0);
    // The count byte of an SMBus block write lands in the register itself.
    data.block[0] = 1;
    data.block[1] = 0x77;
    i2c_smbus_ioctl_data sb{I2C_SMBUS_WRITE, 0x04, I2C_SMBUS_BLOCK_DATA, &data};
    ASSERT_EQ(ioctl(fd, I2C_SMBUS, &sb), 0);
    EXPECT_EQ(read_reg(0x04), 0x01);
    EXPECT_EQ(read_reg(0x05), 0x77);
}

TEST_F(Max7311ModelTest, RelayMovesOnAPulseOfTheMinimumLength) {
    outputs_low();
    struct Case {
        const char* what;
        uint8_t reg, bits;  // output lines driven for the pulse
        uint64_t length;
        bool x5;            // output 1 gain afterwards
    } cases[] = {
        {"P10 for the minimum", 0x03, 0x04, kMax7311MinPulseNs, true},
        {"P11 too short", 0x03, 0x08, kMax7311MinPulseNs - 1, true},
        {"both lines of the pair", 0x03, 0x0C, 50 * kMs, true},
        {"P11 for 50 ms", 0x03, 0x08, 50 * kMs, false},
        {"a line of another pair", 0x03, 0x01, 50 * kMs, false},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(write_reg(c.reg, c.bits), 0);
        advance(c.length);
        ASSERT_EQ(write_reg(c.reg, 0), 0);
        EXPECT_EQ(front_end().x5[0], c.x5) << c.what;
    }
    // The P8 pulse of the last case moved output 2's gain.
    EXPECT_TRUE(front_end().x5[1]);
}

TEST_F(Max7311ModelTest, OnlyOutputsDriveTheCoils) {
    // Latch high but the line still an input: no current through the coil.
    ASSERT_EQ(write_reg(0x06, 0xFF), 0);
    ASSERT_EQ(write_reg(0x02, 0x08), 0);  // P3: coupling of input 1 to AC
    advance(50 * kMs);
    EXPECT_TRUE(front_end().dc[0]);
    // Making it an output starts the pulse; making it an input again ends it.
    ASSERT_EQ(write_reg(0x06, 0xF7), 0);
    advance(20 * kMs);
    ASSERT_EQ(write_reg(0x06, 0xFF), 0);
    EXPECT_FALSE(front_end().dc[0]);
}

TEST_F(Max7311ModelTest, APulseStillHeldCountsOnceLongEnough) {
    outputs_low();
    ASSERT_EQ(write_reg(0x02, 0x20), 0);  // P5: input 2 to the 20 V range
    advance(kMax7311MinPulseNs - 1);
    EXPECT_TRUE(front_end().lv[1]);
    advance(1);
    EXPECT_FALSE(front_end().lv[1]);
    EXPECT_TRUE(front_end().lv[0]);
}

TEST_F(Max7311ModelTest, StateIsSharedAndShown) {
    outputs_low();
    ASSERT_EQ(write_reg(0x02, 0x01), 0);  // P0: input 2 coupling, already DC
    ASSERT_EQ(write_reg(0x03, 0x04), 0);  // P10: output 1 to x5
    advance(50 * kMs);
    ASSERT_EQ(write_reg(0x03, 0x00), 0);
    auto r = qztest::qzsim({"show", b->dir()});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* needle : {"output 1 gain", "x5", "input 1 coupling", "DC", "input 2 range", "1 V"})
        EXPECT_NE(r.out.find(needle), std::string::npos) << needle << "\n" << r.out;
    EXPECT_NE(r.out.find("P0"), std::string::npos) << r.out;  // still driven
    r = qztest::qzsim({"show", b->dir(), "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\"output_1_gain\":\"x5\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"output_2_gain\":\"x1\""), std::string::npos) << r.out;
}

TEST_F(Max7311ModelTest, InitLeavesTheBoardAsAfterStartUpAndKeepsTheRelays) {
    outputs_low();
    ASSERT_EQ(write_reg(0x03, 0x01), 0);  // P8: output 2 to x5
    advance(50 * kMs);
    ASSERT_EQ(write_reg(0x03, 0x04), 0);  // P10 still driven at init
    ASSERT_EQ(write_reg(0x04, 0x55), 0);
    auto r = qztest::qzsim({"init", b->dir()});
    ASSERT_EQ(r.status, 0) << r.err;
    Max7311Registers regs{};
    ASSERT_TRUE(max7311_registers(b->board(), &regs));
    // Power-up values, then the board's start-up: all lines outputs, low.
    EXPECT_EQ(regs.output[0], 0x00);
    EXPECT_EQ(regs.output[1], 0x00);
    EXPECT_EQ(regs.polarity[0], 0x00);
    EXPECT_EQ(regs.config[0], 0x00);
    EXPECT_EQ(regs.config[1], 0x00);
    EXPECT_EQ(regs.timeout, 0x01);
    advance(50 * kMs);
    Max7311FrontEnd fe = front_end();
    EXPECT_TRUE(fe.x5[1]);
    EXPECT_FALSE(fe.x5[0]);  // the pulse ended with the power
}

}  // namespace
