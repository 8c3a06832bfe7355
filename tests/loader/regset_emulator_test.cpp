// Register chips and spidev nodes of the emulator, and their qz-sim verbs.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <linux/spi/spidev.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "../../sim/models/register_chip.h"
#include "../../sim/models/spidev.h"
#include "board_fixture.h"

namespace {

// Exercises the emulator's I2C register chips and spidev nodes with the same system calls a real
// program makes, then checks the qz-sim commands that attach and dump them. The fixtures attach a
// device to a fresh board before each test; the tests then open its node, send transfers and
// compare the registers read straight from the board, so writes are not judged by the read path
// under test. Smbus packs one SMBus request into the ioctl and leaves errno as the call set it.
// The command tests run qzsim and check what stays in the board directory between runs.
int Smbus(int fd, uint8_t rw, uint8_t command, uint32_t size, i2c_smbus_data* data) {
    i2c_smbus_ioctl_data args{rw, command, size, data};
    return ioctl(fd, I2C_SMBUS, &args);
}

class RegisterChipTest : public qztest::BoardTest {
protected:
    void SetUp() override {
        BoardTest::SetUp();
        std::string error;
        ASSERT_TRUE(qzsim::attach_register_chip(b->board(), 3, 0x42, &error)) << error;
    }
    // The slave address belongs to the open descriptor, so it must be selected again after every
    // open. The checks are EXPECT because ASSERT cannot be used in a function that returns a
    // value.
    int Open() {
        const int fd = open("/dev/i2c-3", O_RDWR);
        EXPECT_GE(fd, 0) << std::strerror(errno);
        EXPECT_EQ(ioctl(fd, I2C_SLAVE, 0x42), 0);
        return fd;
    }
    std::vector<uint8_t> Registers() {
        // read_register_chip gets a bare pointer, so the buffer must already have the size of the
        // whole chip.
        std::vector<uint8_t> regs(qzsim::kRegisterChipSize);
        EXPECT_TRUE(qzsim::read_register_chip(b->board(), 3, 0x42, regs.data()));
        return regs;
    }
};

TEST_F(RegisterChipTest, ByteWordAndBlockTransfersShareOneRegisterFile) {
    int fd = Open();
    // This is a union: byte, word and block share storage. Each field must be set just before the
    // transfer that uses it, since a later assignment or read overwrites it.
    i2c_smbus_data data{};
    data.byte = 0xAB;
    ASSERT_EQ(Smbus(fd, I2C_SMBUS_WRITE, 0x10, I2C_SMBUS_BYTE_DATA, &data), 0);
    data.word = 0x1234;
    ASSERT_EQ(Smbus(fd, I2C_SMBUS_WRITE, 0x20, I2C_SMBUS_WORD_DATA, &data), 0);
    // The leading 4 is the length for the ioctl and is not stored. The four data bytes start at
    // 0xFE and land in 0xFE, 0xFF, 0x00 and 0x01.
    const uint8_t block[] = {4, 0xA0, 0xA1, 0xA2, 0xA3};
    std::memcpy(data.block, block, sizeof block);
    ASSERT_EQ(Smbus(fd, I2C_SMBUS_WRITE, 0xFE, I2C_SMBUS_I2C_BLOCK_DATA, &data), 0);   // wraps at 256
    close(fd);

    auto regs = Registers();
    EXPECT_EQ(regs[0x10], 0xAB);
    EXPECT_EQ(regs[0x20], 0x34);   // low byte first
    EXPECT_EQ(regs[0x21], 0x12);
    EXPECT_EQ(regs[0xFE], 0xA0);
    EXPECT_EQ(regs[0xFF], 0xA1);
    EXPECT_EQ(regs[0x00], 0xA2);
    EXPECT_EQ(regs[0x01], 0xA3);

    fd = Open();
    ASSERT_EQ(Smbus(fd, I2C_SMBUS_READ, 0x20, I2C_SMBUS_WORD_DATA, &data), 0);
    EXPECT_EQ(data.word, 0x1234);
    ASSERT_EQ(Smbus(fd, I2C_SMBUS_READ, 0x10, I2C_SMBUS_BYTE_DATA, &data), 0);
    EXPECT_EQ(data.byte, 0xAB);
    // For an I2C block read the caller gives the wanted length in block[0]. Three bytes from 0xFF
    // come from registers 0xFF, 0x00 and 0x01, and are returned from block[1] on.
    data.block[0] = 3;
    ASSERT_EQ(Smbus(fd, I2C_SMBUS_READ, 0xFF, I2C_SMBUS_I2C_BLOCK_DATA, &data), 0);
    EXPECT_EQ(std::vector<uint8_t>(data.block + 1, data.block + 4), (std::vector<uint8_t>{0xA1, 0xA2, 0xA3}));
    // The pointer set by a byte write survives into the next transfer, and
    // byte reads walk on from it.
    ASSERT_EQ(Smbus(fd, I2C_SMBUS_WRITE, 0x20, I2C_SMBUS_BYTE, nullptr), 0);
    close(fd);
    // Reopening shows that the pointer lives in the chip and not in the descriptor. The reads
    // below then return 0x20 and 0x21, the two halves of the word written earlier.
    fd = Open();
    ASSERT_EQ(Smbus(fd, I2C_SMBUS_READ, 0, I2C_SMBUS_BYTE, &data), 0);
    EXPECT_EQ(data.byte, 0x34);
    ASSERT_EQ(Smbus(fd, I2C_SMBUS_READ, 0, I2C_SMBUS_BYTE, &data), 0);
    EXPECT_EQ(data.byte, 0x12);

    // The chip knows no SMBus count byte: it is stored like data.
    const uint8_t smbus[] = {2, 0x55, 0x66};
    std::memcpy(data.block, smbus, sizeof smbus);
    // Unlike the I2C block write above, this transfer puts the count on the wire, so registers
    // 0x40 to 0x42 receive 2, 0x55 and 0x66.
    ASSERT_EQ(Smbus(fd, I2C_SMBUS_WRITE, 0x40, I2C_SMBUS_BLOCK_DATA, &data), 0);
    close(fd);
    regs = Registers();
    EXPECT_EQ(std::vector<uint8_t>(regs.begin() + 0x40, regs.begin() + 0x43), (std::vector<uint8_t>{2, 0x55, 0x66}));
}

TEST_F(RegisterChipTest, OtherAddressesAndBusesStayAbsent) {
    int fd = open("/dev/i2c-3", O_RDWR);
    ASSERT_GE(fd, 0);
    // Selecting an address does not probe it, so this succeeds with nothing there. The absence
    // shows only at the transfer, as ENXIO, whereas an absent bus already fails at open.
    ASSERT_EQ(ioctl(fd, I2C_SLAVE, 0x43), 0);
    i2c_smbus_data data{};
    EXPECT_EQ(Smbus(fd, I2C_SMBUS_READ, 0, I2C_SMBUS_BYTE_DATA, &data), -1);
    EXPECT_EQ(errno, ENXIO);
    close(fd);
    EXPECT_EQ(open("/dev/i2c-4", O_RDWR), -1);
    EXPECT_EQ(errno, ENOENT);
}

class SpidevTest : public qztest::BoardTest {
protected:
    void SetUp() override {
        BoardTest::SetUp();
        std::string error;
        ASSERT_TRUE(qzsim::attach_spi_chip(b->board(), "/dev/spidev0.0", qzsim::SpiKind::Header1, &error)) << error;
    }
    std::vector<uint8_t> Registers() {
        std::vector<uint8_t> regs;
        EXPECT_TRUE(qzsim::read_spi_registers(b->board(), "/dev/spidev0.0", 0, &regs));
        return regs;
    }
};

TEST_F(SpidevTest, ChipSelectFramesTheTransfers) {
    const int fd = open("/dev/spidev0.0", O_RDWR);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    // One frame: header for register 30, then three data bytes (wrapping at 32).
    uint8_t tx[] = {0x1E, 0x01, 0x02, 0x03};
    // Zeroed structures matter: a zero speed or word size means the device's own setting, and a
    // null receive buffer discards the input.
    spi_ioc_transfer t[2]{};
    t[0].tx_buf = reinterpret_cast<uintptr_t>(tx);
    t[0].len = 2;
    // The transfers split the data in the middle: the first carries the header and one byte, the
    // second the other two. The boundary must not end the frame, and the ioctl returns the total
    // of 4 bytes.
    t[1].tx_buf = reinterpret_cast<uintptr_t>(tx + 2);
    t[1].len = 2;
    EXPECT_EQ(ioctl(fd, SPI_IOC_MESSAGE(2), t), 4);
    auto regs = Registers();
    EXPECT_EQ(regs[30], 0x01);
    EXPECT_EQ(regs[31], 0x02);
    EXPECT_EQ(regs[0], 0x03);

    // cs_change ends the first frame: the second transfer is a frame of its own.
    uint8_t tx2[] = {0x05, 0x0A, 0x06, 0x0B};
    t[0].tx_buf = reinterpret_cast<uintptr_t>(tx2);
    // Both lengths are still 2. As one frame, the bytes would put 0x0A, 0x06 and 0x0B into
    // registers 5, 6 and 7; as two frames, register 6 gets 0x0B, which is what the check tells
    // apart.
    t[0].cs_change = 1;
    t[1].tx_buf = reinterpret_cast<uintptr_t>(tx2 + 2);
    EXPECT_EQ(ioctl(fd, SPI_IOC_MESSAGE(2), t), 4);
    regs = Registers();
    EXPECT_EQ(regs[5], 0x0A);
    EXPECT_EQ(regs[6], 0x0B);

    // The top bit of the header asks for a read: 0x85 is 0x80 plus register 5. The byte received
    // while the header goes out carries no register and reads 0xFF; registers 5 and 6 follow.
    uint8_t rtx[] = {0x85, 0x00, 0x00};
    uint8_t rrx[3] = {};
    spi_ioc_transfer r{};
    r.tx_buf = reinterpret_cast<uintptr_t>(rtx);
    r.rx_buf = reinterpret_cast<uintptr_t>(rrx);
    r.len = 3;
    EXPECT_EQ(ioctl(fd, SPI_IOC_MESSAGE(1), &r), 3);
    EXPECT_EQ(std::vector<uint8_t>(rrx, rrx + 3), (std::vector<uint8_t>{0xFF, 0x0A, 0x0B}));

    // Half-duplex write() is one frame too.
    const uint8_t w[] = {0x07, 0x77};
    EXPECT_EQ(write(fd, w, 2), 2);
    EXPECT_EQ(Registers()[7], 0x77);
    close(fd);
}

TEST_F(SpidevTest, RequestsAreCheckedAsTheKernelDoes) {
    const int fd = open("/dev/spidev0.0", O_RDWR);
    ASSERT_GE(fd, 0);
    // One byte more than spidev's default buffer of 4096, so the message is refused for its size.
    std::vector<uint8_t> big(4097);
    spi_ioc_transfer t{};
    t.tx_buf = reinterpret_cast<uintptr_t>(big.data());
    t.len = static_cast<uint32_t>(big.size());
    EXPECT_EQ(ioctl(fd, SPI_IOC_MESSAGE(1), &t), -1);
    EXPECT_EQ(errno, EMSGSIZE);
    // The same structure is reused, so each step first repairs the previous fault. Here the length
    // is valid again and only the word size can be the reason for EINVAL.
    t.len = 2;
    t.bits_per_word = 16;
    EXPECT_EQ(ioctl(fd, SPI_IOC_MESSAGE(1), &t), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(ioctl(fd, I2C_SLAVE, 0x20), -1);
    EXPECT_EQ(errno, ENOTTY);
    // Back to the default word size, so that the bad address alone decides the next result.
    t.bits_per_word = 0;
    t.tx_buf = 8;   // not the program's memory
    EXPECT_EQ(ioctl(fd, SPI_IOC_MESSAGE(1), &t), -1);
    EXPECT_EQ(errno, EFAULT);

    // A refused mode gives EINVAL, and SPI_MODE_3 is then accepted. That is the value the second
    // descriptor must find further down.
    uint8_t mode = SPI_LSB_FIRST;
    EXPECT_EQ(ioctl(fd, SPI_IOC_WR_MODE, &mode), -1);
    EXPECT_EQ(errno, EINVAL);
    mode = SPI_MODE_3;
    EXPECT_EQ(ioctl(fd, SPI_IOC_WR_MODE, &mode), 0);
    uint32_t speed = 0;
    EXPECT_EQ(ioctl(fd, SPI_IOC_WR_MAX_SPEED_HZ, &speed), -1);
    EXPECT_EQ(errno, EINVAL);
    close(fd);

    // The mode is the device's, not the open file's.
    const int again = open("/dev/spidev0.0", O_RDWR);
    ASSERT_GE(again, 0);
    // Clearing the variable makes sure that the 3 checked below comes from the ioctl and not from
    // the earlier assignment.
    mode = 0;
    EXPECT_EQ(ioctl(again, SPI_IOC_RD_MODE, &mode), 0);
    EXPECT_EQ(mode, SPI_MODE_3);
    uint8_t bits = 0;
    // The 16-bit request above was refused and concerned a single transfer, so the device still
    // reports 8.
    EXPECT_EQ(ioctl(again, SPI_IOC_RD_BITS_PER_WORD, &bits), 0);
    EXPECT_EQ(bits, 8);
    close(again);

    EXPECT_EQ(open("/dev/spidev0.1", O_RDWR), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST(QzSimVerbs, AttachPersistsAndDumpsRegisters) {
    qztest::TempBoard board;
    const std::string dir = board.dir();
    ASSERT_EQ(qztest::qzsim({"attach", dir, "i2c", "2", "0x31"}).status, 0);
    // Attaching the same chip twice succeeds, in contrast to attaching a different kind of device
    // to an occupied SPI node.
    ASSERT_EQ(qztest::qzsim({"attach", dir, "i2c", "2", "0x31"}).status, 0);   // again: kept
    EXPECT_TRUE(qzsim::is_register_chip(board.board(), 2, 0x31));

    {
        std::string state = board.read_file("/i2c/2-0031.regs");
        // The file is one byte longer than the 256 registers, and a register's number is its
        // offset. The size check must stop the test before the index below is used.
        ASSERT_EQ(state.size(), 257u);
        state[0x1A] = static_cast<char>(0xC5);
        // The whole state is written back with its length unchanged. The next qzsim run must pick
        // up the edit, which shows that it reads the chip from this file.
        board.write_file("/i2c/2-0031.regs", state);
    }
    auto one = qztest::qzsim({"i2c", dir, "2", "0x31", "0x1a"});
    EXPECT_EQ(one.status, 0);
    EXPECT_EQ(one.out, "0xc5\n");
    auto all = qztest::qzsim({"i2c", dir, "2", "0x31"});
    EXPECT_EQ(all.status, 0);
    // Row 10 starts at register 0x10, so ten zeros precede register 0x1a. At sixteen registers a
    // row, 256 registers take 16 lines; the dump has one line besides those.
    EXPECT_NE(all.out.find("\n10: 00 00 00 00 00 00 00 00 00 00 c5 00"), std::string::npos) << all.out;
    EXPECT_EQ(std::count(all.out.begin(), all.out.end(), '\n'), 17);

    ASSERT_EQ(qztest::qzsim({"attach", dir, "spi", "/dev/spidev1.0", "header2"}).status, 0);
    // An fpga node needs a device number as well, and reads must name it before the register. A
    // freshly attached device reads as zero.
    ASSERT_EQ(qztest::qzsim({"attach", dir, "spi", "/dev/spidev2.0", "fpga", "0x2345"}).status, 0);
    auto spi = qztest::qzsim({"spi", dir, "/dev/spidev2.0", "0x2345", "3"});
    EXPECT_EQ(spi.status, 0);
    EXPECT_EQ(spi.out, "0x00\n");
    auto show = qztest::qzsim({"show", dir});
    EXPECT_NE(show.out.find("i2c bus 2 address 0x31"), std::string::npos) << show.out;
    EXPECT_NE(show.out.find("/dev/spidev2.0: fpga 0x2345"), std::string::npos) << show.out;
}

TEST(QzSimVerbs, RefuseWhatTheBoardCannotHold) {
    qztest::TempBoard board;
    const std::string dir = board.dir();
    // The first two cases rely on what a new board already has on bus 0, at 0x20 and 0x50. The
    // messages are matched as parts of standard error, so the surrounding wording may change.
    const struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"attach", dir, "i2c", "0", "0x20"}, "already has a MAX7311"},
        {{"attach", dir, "i2c", "0", "0x50"}, "held by a kernel driver"},
        {{"attach", dir, "i2c", "0", "0x80"}, "not a 7-bit address"},
        {{"attach", dir, "i2c", "x", "0x10"}, "not a bus number"},
        {{"attach", dir, "usb", "1"}, "unknown bus"},
        {{"attach", dir, "spi", "/dev/spi1.0", "header1"}, "not a spidev node"},
        {{"attach", dir, "spi", "/dev/spidev1.0", "header3"}, "unknown device"},
        {{"attach", dir, "spi", "/dev/spidev1.0", "fpga"}, "needs the DEVICE"},
        {{"attach", dir, "spi", "/dev/spidev1.0", "header1", "3"}, "only an fpga node"},
        {{"attach", dir + "/none", "i2c", "1", "0x10"}, ""},
        {{"i2c", dir, "0", "0x20"}, "no register chip"},
        {{"spi", dir, "/dev/spidev3.0"}, "no SPI device"},
    };
    for (const auto& c : cases) {
        const auto r = qztest::qzsim(c.args);
        // The third argument labels a failure, so every case needs at least three arguments.
        EXPECT_EQ(r.status, 2) << c.args[2];
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    // The first attach has to succeed so that the second finds the node taken. The refusal must
    // name the kind already there, header1, and not the one asked for.
    ASSERT_EQ(qztest::qzsim({"attach", dir, "spi", "/dev/spidev1.0", "header1"}).status, 0);
    const auto kind = qztest::qzsim({"attach", dir, "spi", "/dev/spidev1.0", "header2"});
    EXPECT_EQ(kind.status, 2);
    EXPECT_NE(kind.err.find("already attached as header1"), std::string::npos) << kind.err;
}

}  // namespace
