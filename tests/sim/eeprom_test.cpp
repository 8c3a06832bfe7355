// The calibration EEPROM: its sysfs attribute under bus faults.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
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

}  // namespace
