// The calibration EEPROM: its sysfs attribute under bus faults, and the
// 24C64 chip behind it on the bus.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "board_fixture.h"
#include "qz.h"

namespace {

constexpr char kEeprom[] = "/sys/bus/i2c/devices/0-0050/eeprom";

class EepromTest : public qztest::BoardTest {};

// The at24 driver retries a failed transfer and then answers ETIMEDOUT,
// whatever the adapter reported; the open itself never reaches the chip.
TEST_F(EepromTest, BusFaultAtItsAddressFailsTheAttribute) {
    struct Case {
        const char* fault;
        int read_errno, write_errno;  // 0: the call succeeds
    } cases[] = {
        {"absent", ETIMEDOUT, ETIMEDOUT},
        {"read", ETIMEDOUT, 0},
        {"write", 0, ETIMEDOUT},
        {"none", 0, 0},
    };
    const std::string before = b->read_file(kEeprom);
    for (const auto& c : cases) {
        auto r = qztest::qzsim({"fault", b->dir(), "0", "0x50", c.fault});
        ASSERT_EQ(r.status, 0) << r.err;
        int fd = open(kEeprom, O_RDWR);
        ASSERT_GE(fd, 0) << c.fault << ": " << strerror(errno);
        char byte = 0;
        errno = 0;
        EXPECT_EQ(pread(fd, &byte, 1, 8), c.read_errno ? -1 : 1) << c.fault;
        EXPECT_EQ(errno, c.read_errno) << c.fault;
        errno = 0;
        EXPECT_EQ(pwrite(fd, "Z", 1, 200), c.write_errno ? -1 : 1) << c.fault;
        EXPECT_EQ(errno, c.write_errno) << c.fault;
        close(fd);
        // The library's store of a record reports the failed write.
        qz_calib_params_t record{};
        EXPECT_EQ(qz_CalibrationWriteParams(record), c.write_errno ? QZ_E_CALIB_READ : QZ_OK) << c.fault;
        b->write_file(kEeprom, before);
    }
    EXPECT_TRUE(qztest::journal_has(b->journal(), {"read", kEeprom, "-> ETIMEDOUT"}));
}

// The chip on the bus, reached with the address forced past the driver.
class EepromChipTest : public qztest::BoardTest {
protected:
    void SetUp() override {
        BoardTest::SetUp();
        fd = open("/dev/i2c-0", O_RDWR);
        ASSERT_GE(fd, 0);
        errno = 0;
        EXPECT_EQ(ioctl(fd, I2C_SLAVE, 0x50L), -1);
        EXPECT_EQ(errno, EBUSY) << "the at24 driver holds the address";
        ASSERT_EQ(ioctl(fd, I2C_SLAVE_FORCE, 0x50L), 0);
    }
    void TearDown() override {
        close(fd);
        BoardTest::TearDown();
    }
    // One write message.
    void put(std::initializer_list<uint8_t> bytes) {
        const std::vector<uint8_t> v(bytes);
        ASSERT_EQ(write(fd, v.data(), v.size()), static_cast<ssize_t>(v.size()));
    }
    std::string get(size_t count) {
        std::string out(count, '\0');
        EXPECT_EQ(read(fd, &out[0], count), static_cast<ssize_t>(count)) << strerror(errno);
        return out;
    }
    std::string cells(size_t offset, size_t count) { return b->read_file(kEeprom).substr(offset, count); }
    int fd = -1;
};

TEST_F(EepromChipTest, ReadsFromItsAddressCounterWhatTheFileHolds) {
    put({0x00, 0x08});  // both address bytes: a random read
    EXPECT_EQ(get(4), cells(8, 4));
    EXPECT_EQ(get(2), cells(12, 2)) << "a read goes on from where the last one ended";
    // One address byte, as a byte-data read sends it, is the high byte: the
    // low byte is the counter's.
    std::string bytes = b->read_file(kEeprom);
    bytes[0x010E] = 'Q';
    b->write_file(kEeprom, bytes);
    i2c_smbus_data data{};
    i2c_smbus_ioctl_data args{I2C_SMBUS_READ, 0x01, I2C_SMBUS_BYTE_DATA, &data};
    ASSERT_EQ(ioctl(fd, I2C_SMBUS, &args), 0);
    EXPECT_EQ(data.byte, 'Q');
    // The counter wraps at the end of the memory.
    put({0x1F, 0xFF});
    EXPECT_EQ(get(2), cells(8191, 1) + cells(0, 1));
}

TEST_F(EepromChipTest, PageWritesWrapInTheirPageAndTakeAWriteCycle) {
    put({0x10, 0x1E, 'a', 'b', 'c', 'd'});  // erased cells
    EXPECT_EQ(cells(0x101E, 2), "ab");
    EXPECT_EQ(cells(0x1000, 2), "cd") << "the page's start, not the next page";
    EXPECT_EQ(cells(0x1020, 2), std::string("\xFF\xFF"));
    // No acknowledge while the cells are written, as the chip does.
    char byte;
    errno = 0;
    EXPECT_EQ(read(fd, &byte, 1), -1);
    EXPECT_EQ(errno, ENXIO);
    usleep(5000);
    EXPECT_EQ(get(1), cells(0x1002, 1)) << "the counter is past the last byte written, in the page";
    // The sysfs file and the bus are the same cells.
    int eeprom = open(kEeprom, O_RDWR);
    ASSERT_GE(eeprom, 0);
    EXPECT_EQ(pwrite(eeprom, "xyz", 3, 0x100), 3);
    close(eeprom);
    put({0x01, 0x00});
    EXPECT_EQ(get(3), "xyz");
}

TEST_F(EepromChipTest, ARepeatedStartDropsTheDataOfTheWriteBeforeIt) {
    uint8_t write_x[3] = {0x10, 0x40, 'X'}, byte = 0;
    i2c_msg msgs[2] = {{0x50, 0, 3, write_x}, {0x50, I2C_M_RD, 1, &byte}};
    i2c_rdwr_ioctl_data args{msgs, 2};
    ASSERT_EQ(ioctl(fd, I2C_RDWR, &args), 2) << strerror(errno);
    EXPECT_EQ(byte, 0xFF) << "read from the address the write loaded";
    EXPECT_EQ(cells(0x1040, 1), "\xFF");
    EXPECT_EQ(get(1), cells(0x1042, 1)) << "no write cycle: the chip answers at once";
}

}  // namespace
