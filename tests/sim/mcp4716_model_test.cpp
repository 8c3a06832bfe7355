// The MCP4716 model: its write commands, what cuts them short, the 6-byte
// read, the EEPROM write time, the output voltage, power-up and show.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "../../sim/models/i2c_bus.h"
#include "../../sim/models/mcp4716.h"
#include "board_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Talks to the chip at address 0x60 through one descriptor, so tests see what a driver would see
// on the bus, while state() looks at the model directly. Messages carry the command in the top
// bits of the first byte; the levels are 10 bits wide and left-aligned. The helpers return 0 or a
// negative errno, which lets a test expect an exact failure.
class Mcp4716ModelTest : public qztest::BoardTest {
protected:
    void SetUp() override {
        BoardTest::SetUp();
        fd = open("/dev/i2c-0", O_RDWR);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        ASSERT_EQ(ioctl(fd, I2C_SLAVE, 0x60L), 0);
    }
    // Runs even when SetUp stopped at a failed assertion, hence the check: fd is still -1 or
    // negative if open failed. The descriptor is closed before the base class tears down the
    // board.
    void TearDown() override {
        if (fd >= 0) close(fd);
        BoardTest::TearDown();
    }
    int smbus(uint8_t rw, uint8_t command, uint32_t kind, i2c_smbus_data* data) {
        i2c_smbus_ioctl_data args{rw, command, kind, data};
        return ioctl(fd, I2C_SMBUS, &args) == 0 ? 0 : -errno;
    }
    // A plain I2C read of n bytes after the command byte 0 (repeated start).
    Bytes read_block(uint8_t n = 6) {
        // The first element of the block carries the length in and the data starts at the second.
        // SMBus block data holds 32 bytes at most, so n must not exceed that.
        i2c_smbus_data data{};
        data.block[0] = n;
        EXPECT_EQ(smbus(I2C_SMBUS_READ, 0x00, I2C_SMBUS_I2C_BLOCK_DATA, &data), 0);
        return Bytes(data.block + 1, data.block + 1 + n);
    }
    // One write message: START addr bytes... STOP.
    int write_message(const Bytes& bytes) {
        // An empty vector gives a write of zero bytes, which counts as success; the "empty" case
        // in WriteCommands relies on it.
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        return n == static_cast<ssize_t>(bytes.size()) ? 0 : -errno;
    }
    // The command byte alone, then a repeated start and a byte read.
    int probe(uint8_t command) {
        // The byte read is dropped: callers learn just whether the transfer was acknowledged.
        i2c_smbus_data data{};
        return smbus(I2C_SMBUS_READ, command, I2C_SMBUS_BYTE_DATA, &data);
    }
    Mcp4716State state() {
        Mcp4716State s{};
        EXPECT_TRUE(mcp4716_state(b->board(), &s));
        return s;
    }
    void advance(uint64_t ns) { b->board().advance_ns(ns); }
    int fd = -1;
};

TEST_F(Mcp4716ModelTest, ReadGivesVolatileThenEepromOverAndOver) {
    EXPECT_EQ(read_block(), (Bytes{0xC0, 0x00, 0x00, 0xC0, 0x00, 0x00}));  // ready, powered, all 0
    ASSERT_EQ(write_message({0x4B, 0x81, 0x40}), 0);  // volatile memory: config 0x0B, level 517
    // A read starts from the first byte whatever the command byte said.
    i2c_smbus_data data{};
    // Eight bytes are two more than the 6-byte image, so the last two show it starting over. In
    // 0xCB the top two bits are ready and powered and the low five are config 0x0B; 0x81, 0x40 is
    // 0x8140 >> 6 = 517.
    data.block[0] = 8;
    ASSERT_EQ(smbus(I2C_SMBUS_READ, 0x55, I2C_SMBUS_I2C_BLOCK_DATA, &data), 0);
    EXPECT_EQ(Bytes(data.block + 1, data.block + 9), (Bytes{0xCB, 0x81, 0x40, 0xC0, 0x00, 0x00, 0xCB, 0x81}));
    uint8_t byte = 0;
    // With no command byte, the answer is again the first byte, not the third, where the block
    // read above left off.
    ASSERT_EQ(::read(fd, &byte, 1), 1);
    EXPECT_EQ(byte, 0xCB);
}

TEST_F(Mcp4716ModelTest, WriteCommands) {
    struct Case {
        const char* what;
        Bytes message;
        uint8_t config;  // volatile afterwards, from config 0x01 and level 100
        uint16_t level;
    };
    // A fast write carries power-down in bits 5-4 and the level from bit 3 down: 0x28, 0x10 gives
    // 0x810 >> 2 = 516, and power-down 2 lands in config bits 2-1, so 0x01 becomes 0x05 with the
    // gain bit kept. The three-byte and configuration commands replace all five config bits, as
    // 0x96 gives 0x16.
    const Case cases[] = {
        {"fast write", {0x28, 0x10}, 0x05, 516},
        {"fast write, further pairs", {0x08, 0x10, 0x0F, 0xFC}, 0x01, 1023},
        {"fast write, lone last byte dropped", {0x08, 0x10, 0x3F}, 0x01, 516},
        {"fast write cut short", {0x08}, 0x01, 100},
        {"volatile memory", {0x5F, 0xFF, 0xC0}, 0x1F, 1023},
        {"volatile memory cut short", {0x5F, 0xFF}, 0x01, 100},
        {"volatile configuration", {0x96}, 0x16, 100},
        {"reserved", {0xA6, 0x12, 0x34}, 0x01, 100},
        {"reserved", {0xE0}, 0x01, 100},
        {"empty", {}, 0x01, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from the same non-zero state, 0x1900 >> 6 = 100, so a dropped message
        // can be told from one that wrote zeros.
        ASSERT_EQ(write_message({0x41, 0x19, 0x00}), 0);  // config 0x01, level 100
        ASSERT_EQ(write_message(c.message), 0);
        Mcp4716State s = state();
        EXPECT_EQ(s.volatile_copy.config, c.config);
        EXPECT_EQ(s.volatile_copy.level, c.level);
        // No message in the table is an all-memory command, so the EEPROM copy must stay at its
        // initial zeros.
        EXPECT_EQ(s.eeprom_copy.config, 0x00);
        EXPECT_EQ(s.eeprom_copy.level, 0);
    }
}

TEST_F(Mcp4716ModelTest, ProbeReadsChangeNothing) {
    ASSERT_EQ(write_message({0x41, 0x19, 0x00}), 0);
    // 0x80 and 0x9F are complete configuration commands when a STOP follows, as 0x96 is in
    // WriteCommands. Here a repeated start follows instead, so they must not take effect: 0x9F
    // would otherwise turn the status into 0xDF.
    for (uint8_t command : {0x08, 0x2F, 0x80, 0x9F, 0x60}) {
        // The byte read answers with the status, whatever the command byte was.
        i2c_smbus_data data{};
        ASSERT_EQ(smbus(I2C_SMBUS_READ, command, I2C_SMBUS_BYTE_DATA, &data), 0);
        EXPECT_EQ(data.byte, 0xC1);
    }
    Mcp4716State s = state();
    EXPECT_EQ(s.volatile_copy.config, 0x01);
    EXPECT_EQ(s.volatile_copy.level, 100);
}

TEST_F(Mcp4716ModelTest, SmbusTransactionsOfTheDriver) {
    i2c_smbus_data data{};
    data.byte = 0x10;  // byte data: fast write of level 516, powered up
    ASSERT_EQ(smbus(I2C_SMBUS_WRITE, 0x08, I2C_SMBUS_BYTE_DATA, &data), 0);
    // Changes the config alone; the level 516 set by the fast write must survive, which the 0x81,
    // 0x00 in the read below confirms.
    ASSERT_EQ(smbus(I2C_SMBUS_WRITE, 0x9B, I2C_SMBUS_BYTE, nullptr), 0);  // configuration 0x1B
    EXPECT_EQ(read_block(), (Bytes{0xDB, 0x81, 0x00, 0xC0, 0x00, 0x00}));
    // A word goes low byte first: 0x0081 puts 0x81, 0x00 on the bus.
    data.word = 0x0081;
    ASSERT_EQ(smbus(I2C_SMBUS_WRITE, 0x61, I2C_SMBUS_WORD_DATA, &data), 0);
    Mcp4716State s = state();
    EXPECT_EQ(s.eeprom_copy.config, 0x01);
    EXPECT_EQ(s.eeprom_copy.level, 516);
    EXPECT_EQ(s.volatile_copy.config, 0x01);
}

TEST_F(Mcp4716ModelTest, EepromWriteKeepsTheChipBusy) {
    // Both copies show the new value at once, while the status byte 0x50 has the ready bit clear
    // until the write time has passed.
    ASSERT_EQ(write_message({0x70, 0xFF, 0xC0}), 0);  // all memory: VREF pin, level 1023
    EXPECT_EQ(read_block(), (Bytes{0x50, 0xFF, 0xC0, 0x50, 0xFF, 0xC0}));  // RDY/BSY low
    EXPECT_TRUE(state().eeprom_busy);
    ASSERT_EQ(write_message({0x80}), 0);  // acknowledged, ignored
    // Would set level 0 if it were accepted, so the 1023 below proves that it was ignored although
    // the transfer succeeded.
    ASSERT_EQ(write_message({0x00, 0x00}), 0);
    EXPECT_EQ(state().volatile_copy.level, 1023);
    // One nanosecond short and then exactly on time pins the boundary. This holds because the
    // transactions above do not move board time themselves.
    advance(kMcp4716EepromWriteNs - 1);
    EXPECT_TRUE(state().eeprom_busy);
    advance(1);
    EXPECT_FALSE(state().eeprom_busy);
    EXPECT_EQ(read_block()[0], 0xD0);
    ASSERT_EQ(write_message({0x80}), 0);
    EXPECT_EQ(state().volatile_copy.config, 0x00);
    EXPECT_EQ(state().eeprom_copy.config, 0x10);
}

TEST_F(Mcp4716ModelTest, OutputVolts) {
    struct Case {
        uint8_t config;
        uint16_t level;
        double volts;
    };
    // Config bits 4-3 choose the reference, bits 2-1 power-down and bit 0 the gain. For 0x19 at
    // level 600 the doubled output would be 2 * 3.3 * 600 / 1024 = 3.87 V, so it is held at 3.3 V.
    const Case cases[] = {
        {0x00, 0, 0.0},
        {0x00, 516, 3.3 * 516 / 1024},
        {0x00, 1023, 3.3 * 1023 / 1024},
        {0x01, 516, 3.3 * 516 / 1024},      // the supply reference ignores the gain
        {0x09, 516, 3.3 * 516 / 1024},
        {0x10, 300, 3.3 * 300 / 1024},
        {0x11, 300, 2 * 3.3 * 300 / 1024},  // VREF pin: gain doubles
        {0x19, 300, 2 * 3.3 * 300 / 1024},
        {0x19, 600, 3.3},                   // up to the rail only
        {0x02, 516, 0.0},                   // powered down
        {0x04, 1023, 0.0},
        {0x17, 1023, 0.0},
    };
    for (const Case& c : cases) {
        EXPECT_DOUBLE_EQ(mcp4716_output_volts(Mcp4716Settings{c.config, c.level}), c.volts)
            << int(c.config) << " " << c.level;
    }
    ASSERT_EQ(write_message({0x08, 0x10}), 0);  // level 516
    double out = -1, threshold = -1;
    ASSERT_TRUE(mcp4716_output_volts(b->board(), &out));
    ASSERT_TRUE(mcp4716_ext_trigger_threshold_volts(b->board(), &threshold));
    EXPECT_DOUBLE_EQ(out, 3.3 * 516 / 1024);
    EXPECT_DOUBLE_EQ(threshold, 3 * out);
}

TEST_F(Mcp4716ModelTest, FaultsKeepTheChipUntouched) {
    ASSERT_EQ(write_message({0x41, 0x19, 0x00}), 0);
    qzsim::Board board = b->board();
    qzsim::set_i2c_fault(board, 0, 0x60, qzsim::I2cFault::Absent);
    EXPECT_EQ(write_message({0x08, 0x10}), -ENXIO);
    EXPECT_EQ(probe(0x00), -ENXIO);
    // Replaces the Absent fault at this address: writes now fail with a different error while
    // reads answer again, which allows checking the registers over the bus.
    qzsim::set_i2c_fault(board, 0, 0x60, qzsim::I2cFault::Write);
    EXPECT_EQ(write_message({0x08, 0x10}), -EIO);
    EXPECT_EQ(read_block()[0], 0xC1);
    EXPECT_EQ(state().volatile_copy.level, 100);
}

TEST_F(Mcp4716ModelTest, InitLoadsTheEepromAndKeepsIt) {
    ASSERT_EQ(write_message({0x7B, 0x81, 0x00}), 0);  // all memory: 0x1B, 516
    ASSERT_EQ(write_message({0x80}), 0);              // still busy: ignored
    advance(kMcp4716EepromWriteNs);
    ASSERT_EQ(write_message({0x80}), 0);
    // Together with the configuration write above, this makes both volatile values differ from the
    // EEPROM, so the init below has something visible to restore.
    ASSERT_EQ(write_message({0x0F, 0xFC}), 0);
    EXPECT_EQ(state().volatile_copy.level, 1023);

    auto r = qztest::qzsim({"init", b->dir()});
    ASSERT_EQ(r.status, 0) << r.err;
    Mcp4716State s = state();
    EXPECT_EQ(s.volatile_copy.config, 0x1B);
    EXPECT_EQ(s.volatile_copy.level, 516);
    EXPECT_EQ(s.eeprom_copy.config, 0x1B);
    EXPECT_EQ(s.eeprom_copy.level, 516);
    EXPECT_FALSE(s.eeprom_busy);
}

TEST_F(Mcp4716ModelTest, ShowPrintsRegistersOutputAndThreshold) {
    ASSERT_EQ(write_message({0x08, 0x10}), 0);  // level 516, supply reference
    auto r = qztest::qzsim({"show", b->dir()});
    ASSERT_EQ(r.status, 0) << r.err;
    size_t at = r.out.find("external trigger:\n");
    ASSERT_NE(at, std::string::npos) << r.out;
    // Cuts off everything before this heading, so that a match in an earlier section does not
    // count.
    std::string section = r.out.substr(at);
    // 3.3 * 516 / 1024 is 1.662890625 V and three times that is 4.988671875 V; both are expected
    // with six significant digits.
    for (const char* expected : {"threshold: 4.98867 V", "output: 1.66289 V", "EEPROM write: done",
                                 "configuration: 0x00", "level: 516", "reference: supply", "power-down: no"})
        EXPECT_NE(section.find(expected), std::string::npos) << expected << "\n" << section;

    r = qztest::qzsim({"show", b->dir(), "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\"threshold\":4.98867"), std::string::npos) << r.out;
}

}  // namespace
