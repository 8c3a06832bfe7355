// The i2c-dev character device: address selection, SMBus argument checks,
// transactions as raw messages, faults and the journal.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "../../sim/models/i2c_bus.h"
#include "board_fixture.h"

namespace {

// A chip of this test only, at 0x30 on bus 0 and on bus 3: it records the raw
// messages it sees and answers reads from a script.
struct Message {
    // True for bytes the chip sent back, false for bytes it received. A write with no bytes is a
    // real message: it is what a quick transaction looks like.
    bool read;
    std::vector<uint8_t> bytes;
};
// These are globals because the bus code creates the chips through the factory below and a test
// never holds one. The chips on bus 0 and bus 3 share both lists.
std::vector<Message> g_messages;
// Reads take bytes from the front, and one script can serve several transactions in a row. Once it
// runs out the chip answers 0xEE, so a read that goes too far is visible instead of failing.
std::vector<uint8_t> g_reply;

class ScriptChip : public qzsim::I2cChip {
public:
    using I2cChip::I2cChip;
    const char* name() const override { return "script"; }
    int i2c_write(const uint8_t* bytes, size_t count) override {
        // The bytes are copied, since the test looks at them after the transaction has ended.
        g_messages.push_back({false, std::vector<uint8_t>(bytes, bytes + count)});
        return 0;
    }
    int i2c_read(uint8_t* bytes, size_t count) override {
        for (size_t i = 0; i < count; ++i) {
            bytes[i] = g_reply.empty() ? 0xEE : g_reply.front();
            if (!g_reply.empty()) g_reply.erase(g_reply.begin());
        }
        // Recorded after the loop, so that the message holds the bytes actually answered.
        g_messages.push_back({true, std::vector<uint8_t>(bytes, bytes + count)});
        return 0;
    }
};

// Returning null means that this provider has no chip at that place. The address test must stay
// narrow, or the script chip would answer at addresses that other tests expect to be empty.
std::unique_ptr<qzsim::I2cChip> make_script(const qzsim::Board& b, int bus, uint16_t address) {
    if ((bus != 0 && bus != 3) || address != 0x30) return nullptr;
    return std::unique_ptr<qzsim::I2cChip>(new ScriptChip(b, bus, address));
}
// Announces bus 3, which is why /dev/i2c-3 can be opened. It appends to the list and leaves the
// entries already there.
void script_buses(const qzsim::Board&, std::vector<int>* out) { out->push_back(3); }
// The comma expression registers the provider while globals are initialised, before any test
// creates a board, and then yields true. SetUp asserts that value.
const bool g_registered = (qzsim::register_i2c_provider({"script", make_script, script_buses}), true);

// Journal lines of bus transfers, without time and pid.
std::vector<std::string> transfers(const qztest::TempBoard& board) {
    std::vector<std::string> out;
    for (const auto& line : board.journal()) {
        auto at = line.find(" i2c ");
        // Skipping the leading space makes each entry start at "i2c bus=", so whole lines can be
        // compared whatever the time and pid were.
        if (at != std::string::npos) out.push_back(line.substr(at + 1));
    }
    return out;
}

// The raw messages the script chip saw, in order.
void expect_messages(const std::vector<Message>& expected) {
    // The sizes are asserted first because the loop indexes both lists. The assertion leaves only
    // this helper, so the calling test goes on and its later checks still run.
    ASSERT_EQ(g_messages.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(g_messages[i].read, expected[i].read) << i;
        EXPECT_EQ(g_messages[i].bytes, expected[i].bytes) << i;
    }
}

// Here size names the kind of transaction, such as byte or word, and not a number of bytes. The
// result is that of ioctl, -1 with errno set on failure, which the tests turn into one number with
// err().
int smbus(int fd, uint8_t rw, uint8_t cmd, uint32_t size, i2c_smbus_data* data) {
    i2c_smbus_ioctl_data args{rw, cmd, size, data};
    return ioctl(fd, I2C_SMBUS, &args);
}

class I2cDevTest : public qztest::BoardTest {
protected:
    void SetUp() override {
        // The board must be up before the device is opened, and TearDown goes the other way round,
        // closing the device before the board goes.
        BoardTest::SetUp();
        ASSERT_TRUE(g_registered);
        // The lists outlive a test, so messages or unread reply bytes of the previous one would
        // otherwise show up in this one.
        g_messages.clear();
        g_reply.clear();
        fd = open("/dev/i2c-0", O_RDWR);
        ASSERT_GE(fd, 0) << std::strerror(errno);
    }
    void TearDown() override {
        if (fd >= 0) close(fd);
        BoardTest::TearDown();
    }
    // -errno of a failing call, 0 on success.
    static int err(int r) { return r < 0 ? -errno : 0; }
    // Stays -1 when SetUp stops early, which tells TearDown that there is nothing to close.
    int fd = -1;
};

TEST_F(I2cDevTest, BusesThatExistOpenAndOthersDoNot) {
    int three = open("/dev/i2c-3", O_RDWR);  // the script chip's second bus
    EXPECT_GE(three, 0);
    if (three >= 0) close(three);
    for (const char* path : {"/dev/i2c-1", "/dev/i2c-00", "/dev/i2c-x"}) {
        // Cleared before each open so that an ENOENT left by the previous path cannot pass for
        // this one.
        errno = 0;
        EXPECT_EQ(open(path, O_RDWR), -1) << path;
        EXPECT_EQ(errno, ENOENT) << path;
    }
}

// Chips attached while a program has the bus open (another process
// attaches them) answer its next transfer; a bus a chip makes opens.
TEST_F(I2cDevTest, ChipsAttachedMeanwhileAnswerTheNextTransfer) {
    // Selecting an address succeeds with no chip behind it, and only the transfer that follows
    // reports ENXIO. The address is passed as a long because ioctl is variadic and i2c-dev reads a
    // long argument.
    ASSERT_EQ(ioctl(fd, I2C_SLAVE, 0x42L), 0);
    i2c_smbus_data data{};
    EXPECT_EQ(err(smbus(fd, I2C_SMBUS_READ, 0, I2C_SMBUS_BYTE_DATA, &data)), -ENXIO);
    EXPECT_EQ(open("/dev/i2c-7", O_RDWR), -1);
    // The descriptor of bus 0 stays open across both commands. Its next transfer must find the new
    // chip without being opened or addressed again.
    ASSERT_EQ(qztest::qzsim({"attach", b->dir(), "i2c", "0", "0x42"}).status, 0);
    ASSERT_EQ(qztest::qzsim({"attach", b->dir(), "i2c", "7", "0x42"}).status, 0);
    EXPECT_EQ(err(smbus(fd, I2C_SMBUS_READ, 0, I2C_SMBUS_BYTE_DATA, &data)), 0);
    const int seven = open("/dev/i2c-7", O_RDWR);
    ASSERT_GE(seven, 0) << std::strerror(errno);
    ASSERT_EQ(ioctl(seven, I2C_SLAVE, 0x42L), 0);
    data.byte = 0x5A;
    EXPECT_EQ(err(smbus(seven, I2C_SMBUS_WRITE, 3, I2C_SMBUS_BYTE_DATA, &data)), 0);
    // Cleared so that the 0x5A checked below has to come from the chip and not from the write. The
    // read of bus 0 then works the other way: the buffer holds 0x5A and must become 0.
    data.byte = 0;
    EXPECT_EQ(err(smbus(seven, I2C_SMBUS_READ, 3, I2C_SMBUS_BYTE_DATA, &data)), 0);
    EXPECT_EQ(data.byte, 0x5A) << "the chip of bus 7, not the one of bus 0";
    EXPECT_EQ(err(smbus(fd, I2C_SMBUS_READ, 3, I2C_SMBUS_BYTE_DATA, &data)), 0);
    EXPECT_EQ(data.byte, 0);
    close(seven);
}

// Without ten-bit mode the highest address is 0x7F, and -1 becomes a huge unsigned number that
// fails the same check. Address 0x50 is held by a driver, so I2C_SLAVE gets EBUSY while
// I2C_SLAVE_FORCE takes it anyway.
TEST_F(I2cDevTest, AddressSelection) {
    struct Case {
        unsigned long request;
        long address;
        int expected;
    } cases[] = {
        {I2C_SLAVE, 0x20, 0},          {I2C_SLAVE, 0x7F, 0},         {I2C_SLAVE, 0x80, -EINVAL},
        {I2C_SLAVE, -1, -EINVAL},      {I2C_SLAVE, 0x50, -EBUSY},    {I2C_SLAVE_FORCE, 0x50, 0},
        {I2C_SLAVE_FORCE, 0x80, -EINVAL},
    };
    for (const auto& c : cases)
        EXPECT_EQ(err(ioctl(fd, c.request, c.address)), c.expected)
            << std::hex << c.request << " " << c.address;
    // With 10-bit addresses the number may reach 0x3FF; the held one is
    // still held.
    ASSERT_EQ(ioctl(fd, I2C_TENBIT, 1L), 0);
    EXPECT_EQ(err(ioctl(fd, I2C_SLAVE, 0x3FFL)), 0);
    EXPECT_EQ(err(ioctl(fd, I2C_SLAVE, 0x400L)), -EINVAL);
    EXPECT_EQ(err(ioctl(fd, I2C_SLAVE, 0x50L)), -EBUSY);
    // Leaving ten-bit mode brings the limit of 0x7F back for the next selection.
    ASSERT_EQ(ioctl(fd, I2C_TENBIT, 0L), 0);
    EXPECT_EQ(err(ioctl(fd, I2C_SLAVE, 0x80L)), -EINVAL);
    // 0x50 is held on bus 0 only.
    int three = open("/dev/i2c-3", O_RDWR);
    ASSERT_GE(three, 0);
    EXPECT_EQ(err(ioctl(three, I2C_SLAVE, 0x50L)), 0);
    close(three);
}

TEST_F(I2cDevTest, RequestsTheBusRefusesNeverReachIt) {
    // A chip that would answer is selected on purpose: had a refused request got through, it would
    // have left a message.
    ASSERT_EQ(ioctl(fd, I2C_SLAVE, 0x30L), 0);
    i2c_smbus_data data{};
    // Kinds 9 and 99 lie beyond the last transaction kind that i2c-dev defines.
    EXPECT_EQ(err(smbus(fd, I2C_SMBUS_READ, 0, 9, &data)), -EINVAL);
    EXPECT_EQ(err(smbus(fd, I2C_SMBUS_READ, 0, 99, &data)), -EINVAL);
    // Both requests take values up to the largest int, and 0x80000000 is one more.
    EXPECT_EQ(err(ioctl(fd, I2C_TIMEOUT, 0x80000000UL)), -EINVAL);
    EXPECT_EQ(err(ioctl(fd, I2C_RETRIES, 0x80000000UL)), -EINVAL);
    // The direction must be 0 for a write or 1 for a read.
    EXPECT_EQ(err(smbus(fd, 2, 0, I2C_SMBUS_BYTE_DATA, &data)), -EINVAL);
    EXPECT_EQ(err(smbus(fd, I2C_SMBUS_READ, 0, I2C_SMBUS_BYTE_DATA, nullptr)), -EINVAL);
    // A block holds at most 32 bytes and its first byte is the count, so 33 is refused. This holds
    // for the I2C block read as well, where the count says how many bytes are wanted.
    data.block[0] = 33;
    EXPECT_EQ(err(smbus(fd, I2C_SMBUS_WRITE, 0, I2C_SMBUS_BLOCK_DATA, &data)), -EINVAL);
    EXPECT_EQ(err(smbus(fd, I2C_SMBUS_READ, 0, I2C_SMBUS_I2C_BLOCK_DATA, &data)), -EINVAL);
    EXPECT_EQ(err(smbus(fd, I2C_SMBUS_WRITE, 0, I2C_SMBUS_BLOCK_PROC_CALL, &data)), -EINVAL);
    EXPECT_EQ(err(smbus(fd, I2C_SMBUS_WRITE, 0, I2C_SMBUS_BYTE_DATA,
                        reinterpret_cast<i2c_smbus_data*>(8))), -EFAULT);
    // Here the argument structure itself cannot be read, whereas the call before had a readable
    // structure with a bad data pointer. Both must give EFAULT and not crash the process.
    EXPECT_EQ(err(ioctl(fd, I2C_SMBUS, reinterpret_cast<void*>(8))), -EFAULT);
    EXPECT_EQ(err(ioctl(fd, 0x1234, &data)), -ENOTTY);
    // Refused requests leave no trace at the chip or in the journal, unlike transfers that fail on
    // the bus, which are journalled with their error.
    EXPECT_TRUE(g_messages.empty());
    EXPECT_TRUE(transfers(*b).empty());
}

TEST_F(I2cDevTest, TransactionsReachTheChipAsRawMessages) {
    ASSERT_EQ(ioctl(fd, I2C_SLAVE, 0x30L), 0);
    i2c_smbus_data data{};
    // One script for three reads: 0x5A for the byte, 0x34 and 0x12 for the word, and 0x99 for the
    // read without a command.
    g_reply = {0x5A, 0x34, 0x12, 0x99};
    ASSERT_EQ(smbus(fd, I2C_SMBUS_READ, 0x07, I2C_SMBUS_BYTE_DATA, &data), 0);
    EXPECT_EQ(data.byte, 0x5A);
    ASSERT_EQ(smbus(fd, I2C_SMBUS_READ, 0x08, I2C_SMBUS_WORD_DATA, &data), 0);
    EXPECT_EQ(data.word, 0x1234);  // low byte first on the bus
    ASSERT_EQ(smbus(fd, I2C_SMBUS_READ, 0, I2C_SMBUS_BYTE, &data), 0);
    EXPECT_EQ(data.byte, 0x99);
    data.byte = 0xA5;
    ASSERT_EQ(smbus(fd, I2C_SMBUS_WRITE, 0x02, I2C_SMBUS_BYTE_DATA, &data), 0);
    data.word = 0xBEEF;
    ASSERT_EQ(smbus(fd, I2C_SMBUS_WRITE, 0x03, I2C_SMBUS_WORD_DATA, &data), 0);
    // A plain byte write sends the command as its only byte, so no data is needed and the pointer
    // may be null. The same goes for quick, which sends no bytes at all.
    ASSERT_EQ(smbus(fd, I2C_SMBUS_WRITE, 0x80, I2C_SMBUS_BYTE, nullptr), 0);
    ASSERT_EQ(smbus(fd, I2C_SMBUS_WRITE, 0, I2C_SMBUS_QUICK, nullptr), 0);
    // The same buffer serves both block writes. The SMBus kind puts the count 2 on the bus before
    // the data, while the I2C kind sends only the two data bytes.
    data.block[0] = 2, data.block[1] = 0x11, data.block[2] = 0x22;
    ASSERT_EQ(smbus(fd, I2C_SMBUS_WRITE, 0x04, I2C_SMBUS_BLOCK_DATA, &data), 0);
    ASSERT_EQ(smbus(fd, I2C_SMBUS_WRITE, 0x05, I2C_SMBUS_I2C_BLOCK_DATA, &data), 0);

    // A read with a command appears as two messages, the command written and then the answer. The
    // plain byte read has no command and is a single message.
    std::vector<Message> expected = {
        {false, {0x07}}, {true, {0x5A}},       {false, {0x08}}, {true, {0x34, 0x12}},
        {true, {0x99}},  {false, {0x02, 0xA5}}, {false, {0x03, 0xEF, 0xBE}},
        {false, {0x80}}, {false, {}},           {false, {0x04, 2, 0x11, 0x22}},
        {false, {0x05, 0x11, 0x22}},
    };
    expect_messages(expected);
    std::vector<std::string> lines = {
        "i2c bus=0 addr=0x30 read byte_data cmd=0x07 data=0x5a -> 0",
        "i2c bus=0 addr=0x30 read word_data cmd=0x08 data=0x1234 -> 0",
        "i2c bus=0 addr=0x30 read byte data=0x99 -> 0",
        "i2c bus=0 addr=0x30 write byte_data cmd=0x02 data=0xa5 -> 0",
        "i2c bus=0 addr=0x30 write word_data cmd=0x03 data=0xbeef -> 0",
        "i2c bus=0 addr=0x30 write byte cmd=0x80 -> 0",
        "i2c bus=0 addr=0x30 write quick -> 0",
        "i2c bus=0 addr=0x30 write block_data cmd=0x04 count=2 data=11:22 -> 0",
        "i2c bus=0 addr=0x30 write i2c_block_data cmd=0x05 len=2 data=11:22 -> 0",
    };
    // The journal gives a word as its value, 0xbeef, where the chip saw the bytes 0xEF and 0xBE.
    EXPECT_EQ(transfers(*b), lines);
}

TEST_F(I2cDevTest, ProcessCallsWriteThenRead) {
    ASSERT_EQ(ioctl(fd, I2C_SLAVE, 0x30L), 0);
    i2c_smbus_data data{};
    data.word = 0xBEEF;
    // The first two bytes answer the word call. The 1 is the count of the block reply and 0x77 its
    // only byte.
    g_reply = {0x34, 0x12, 1, 0x77};
    // A process call is issued as a write, yet the answer comes back in the same buffer: 0xBEEF
    // goes out and 0x1234 replaces it.
    ASSERT_EQ(smbus(fd, I2C_SMBUS_WRITE, 0x06, I2C_SMBUS_PROC_CALL, &data), 0);
    EXPECT_EQ(data.word, 0x1234);
    data.block[0] = 2, data.block[1] = 0x11, data.block[2] = 0x22;
    ASSERT_EQ(smbus(fd, I2C_SMBUS_WRITE, 0x07, I2C_SMBUS_BLOCK_PROC_CALL, &data), 0);
    // The block reply is fetched in two messages, first the count and then that many bytes, as the
    // expected list below shows.
    EXPECT_EQ(data.block[0], 1);
    EXPECT_EQ(data.block[1], 0x77);
    // The old I2C block kind reads 32 bytes, whatever the count asked.
    data.block[0] = 3;
    // The script is empty by now, so all 32 bytes are the chip's filler 0xEE.
    ASSERT_EQ(smbus(fd, I2C_SMBUS_READ, 0x08, I2C_SMBUS_I2C_BLOCK_BROKEN, &data), 0);
    EXPECT_EQ(data.block[0], 32);

    std::vector<Message> expected = {
        {false, {0x06, 0xEF, 0xBE}}, {true, {0x34, 0x12}}, {false, {0x07, 2, 0x11, 0x22}},
        {true, {1}}, {true, {0x77}}, {false, {0x08}}, {true, std::vector<uint8_t>(32, 0xEE)},
    };
    expect_messages(expected);
    const auto lines = transfers(*b);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "i2c bus=0 addr=0x30 proc_call cmd=0x06 data=0xbeef reply data=0x1234 -> 0");
    EXPECT_EQ(lines[1], "i2c bus=0 addr=0x30 block_proc_call cmd=0x07 count=2 data=11:22 reply count=1 data=77 -> 0");
}

TEST_F(I2cDevTest, PacketErrorCheckingAddsAndChecksTheCode) {
    ASSERT_EQ(ioctl(fd, I2C_SLAVE, 0x30L), 0);
    ASSERT_EQ(ioctl(fd, I2C_PEC, 1L), 0);
    i2c_smbus_data data{};
    data.byte = 0xA5;
    // With checking on, a code is appended to the written bytes, so the chip receives 0x02, 0xA5
    // and then 0x9D. A read asks for one byte more than the data instead and compares it.
    ASSERT_EQ(smbus(fd, I2C_SMBUS_WRITE, 0x02, I2C_SMBUS_BYTE_DATA, &data), 0);
    g_reply = {0x5A, 0x22, 0x5A, 0x23};  // the right code for 0x30, 0x07, 0x5A; then a wrong one
    ASSERT_EQ(smbus(fd, I2C_SMBUS_READ, 0x07, I2C_SMBUS_BYTE_DATA, &data), 0);
    EXPECT_EQ(data.byte, 0x5A);
    // Cleared because the buffer still holds the 0x5A of the good read, which is also the data
    // byte of the bad one.
    data.byte = 0;
    EXPECT_EQ(err(smbus(fd, I2C_SMBUS_READ, 0x07, I2C_SMBUS_BYTE_DATA, &data)), -EBADMSG);
    EXPECT_EQ(data.byte, 0) << "a failed read stores nothing";
    // I2C blocks and quick carry no code.
    data.block[0] = 1, data.block[1] = 0x11;
    ASSERT_EQ(smbus(fd, I2C_SMBUS_WRITE, 0x05, I2C_SMBUS_I2C_BLOCK_DATA, &data), 0);
    ASSERT_EQ(ioctl(fd, I2C_PEC, 0L), 0);
    // Sends 0x01 and not 0xA5: byte and block share one union, and the block count just stored is
    // its first byte. No code follows, since checking is off again.
    ASSERT_EQ(smbus(fd, I2C_SMBUS_WRITE, 0x02, I2C_SMBUS_BYTE_DATA, &data), 0);

    std::vector<Message> expected = {
        {false, {0x02, 0xA5, 0x9D}}, {false, {0x07}}, {true, {0x5A, 0x22}}, {false, {0x07}},
        {true, {0x5A, 0x23}},        {false, {0x05, 0x11}}, {false, {0x02, 0x01}},
    };
    expect_messages(expected);
    const auto lines = transfers(*b);
    ASSERT_EQ(lines.size(), 5u);
    // The journal marks a checked transfer with "pec" and leaves the code itself out of the data.
    EXPECT_EQ(lines[0], "i2c bus=0 addr=0x30 write byte_data cmd=0x02 data=0xa5 pec -> 0");
    EXPECT_EQ(lines[2], "i2c bus=0 addr=0x30 read byte_data cmd=0x07 pec -> EBADMSG");
}

TEST_F(I2cDevTest, NoChipAnswersATenBitAddress) {
    ASSERT_EQ(ioctl(fd, I2C_TENBIT, 1L), 0);
    // The script chip sits at the 7-bit address 0x30. The same number in ten-bit mode is another
    // address, so the transfer gets ENXIO and the chip sees nothing.
    ASSERT_EQ(ioctl(fd, I2C_SLAVE, 0x30L), 0);
    i2c_smbus_data data{};
    EXPECT_EQ(err(smbus(fd, I2C_SMBUS_READ, 0, I2C_SMBUS_BYTE_DATA, &data)), -ENXIO);
    EXPECT_TRUE(g_messages.empty());
}

TEST_F(I2cDevTest, BlockReads) {
    ASSERT_EQ(ioctl(fd, I2C_SLAVE, 0x30L), 0);
    i2c_smbus_data data;
    // Filled with a value the script does not use, so that bytes taken from the chip can be told
    // from bytes that were never written.
    std::memset(&data, 0xCC, sizeof data);
    // For an I2C block read the caller sets the length beforehand. In the SMBus block read further
    // down the chip supplies it, and the buffer's first byte is a result.
    data.block[0] = 3;
    g_reply = {1, 2, 3};
    ASSERT_EQ(smbus(fd, I2C_SMBUS_READ, 0x10, I2C_SMBUS_I2C_BLOCK_DATA, &data), 0);
    EXPECT_EQ(data.block[0], 3);
    EXPECT_EQ(std::vector<uint8_t>(data.block + 1, data.block + 4), (std::vector<uint8_t>{1, 2, 3}));

    // SMBus block read: the chip sends the count; the adapter refuses 0 and more than 32.
    g_reply = {2, 0xAB, 0xCD};
    ASSERT_EQ(smbus(fd, I2C_SMBUS_READ, 0x11, I2C_SMBUS_BLOCK_DATA, &data), 0);
    EXPECT_EQ(data.block[0], 2);
    EXPECT_EQ(data.block[1], 0xAB);
    EXPECT_EQ(data.block[2], 0xCD);
    // These are the values just outside the allowed counts of 1 to 32.
    for (uint8_t count : {0, 33}) {
        g_reply = {count};
        EXPECT_EQ(err(smbus(fd, I2C_SMBUS_READ, 0x12, I2C_SMBUS_BLOCK_DATA, &data)), -EPROTO) << int(count);
    }
    EXPECT_TRUE(qztest::journal_has(b->journal(), {"read block_data cmd=0x12 -> EPROTO"}));
}

// Calls to read and write use the address chosen with I2C_SLAVE and carry the bytes as they are,
// with no command or count. The journal calls them raw.
TEST_F(I2cDevTest, PlainReadAndWriteAreSingleMessages) {
    ASSERT_EQ(ioctl(fd, I2C_SLAVE, 0x30L), 0);
    const uint8_t out[] = {0x01, 0x02, 0x03};
    EXPECT_EQ(write(fd, out, sizeof out), 3);
    g_reply = {0x42, 0x43};
    uint8_t in[2] = {};
    EXPECT_EQ(read(fd, in, sizeof in), 2);
    EXPECT_EQ(in[0], 0x42);
    EXPECT_EQ(in[1], 0x43);
    ASSERT_EQ(g_messages.size(), 2u);
    EXPECT_EQ(g_messages[0].bytes, std::vector<uint8_t>(out, out + 3));
    EXPECT_TRUE(g_messages[1].read);
    EXPECT_EQ(transfers(*b), (std::vector<std::string>{"i2c bus=0 addr=0x30 write raw len=3 data=01:02:03 -> 0",
                                                       "i2c bus=0 addr=0x30 read raw len=2 data=42:43 -> 0"}));
}

// Byte data, quick and raw read must all fail with ENXIO when nothing sits at the address, and
// each attempt is still journalled.
TEST_F(I2cDevTest, NoChipAtAnAddressIsNotAcknowledged) {
    ASSERT_EQ(ioctl(fd, I2C_SLAVE, 0x21L), 0);
    i2c_smbus_data data{};
    EXPECT_EQ(err(smbus(fd, I2C_SMBUS_READ, 0, I2C_SMBUS_BYTE_DATA, &data)), -ENXIO);
    EXPECT_EQ(err(smbus(fd, I2C_SMBUS_WRITE, 0, I2C_SMBUS_QUICK, nullptr)), -ENXIO);
    uint8_t byte;
    EXPECT_EQ(err(static_cast<int>(read(fd, &byte, 1))), -ENXIO);
    EXPECT_EQ(transfers(*b), (std::vector<std::string>{"i2c bus=0 addr=0x21 read byte_data cmd=0x00 -> ENXIO",
                                                       "i2c bus=0 addr=0x21 write quick -> ENXIO",
                                                       "i2c bus=0 addr=0x21 read raw len=1 -> ENXIO"}));
}

TEST_F(I2cDevTest, FaultsOfABusAddress) {
    using qzsim::I2cFault;
    ASSERT_EQ(ioctl(fd, I2C_SLAVE, 0x30L), 0);
    struct Case {
        I2cFault fault;
        int read, write;
    } cases[] = {
        {I2cFault::Absent, -ENXIO, -ENXIO},
        {I2cFault::Read, -EIO, 0},
        {I2cFault::Write, 0, -EIO},
        {I2cFault::None, 0, 0},
    };
    // A successful read leaves two messages, the command and the answer, and a write leaves one.
    // With the read fault only the write gets through, so one message is expected; with no fault
    // there are three. The last row also shows that a fault can be lifted.
    for (const auto& c : cases) {
        // The fault is set while the device is already open and must apply to the very next
        // transfer.
        qzsim::set_i2c_fault(b->board(), 0, 0x30, c.fault);
        g_messages.clear();
        i2c_smbus_data data{};
        EXPECT_EQ(err(smbus(fd, I2C_SMBUS_READ, 1, I2C_SMBUS_BYTE_DATA, &data)), c.read)
            << qzsim::i2c_fault_name(c.fault);
        EXPECT_EQ(err(smbus(fd, I2C_SMBUS_WRITE, 1, I2C_SMBUS_BYTE_DATA, &data)), c.write)
            << qzsim::i2c_fault_name(c.fault);
        // A failing transaction never reaches the chip.
        EXPECT_EQ(g_messages.size(), static_cast<size_t>((c.read == 0 ? 2 : 0) + (c.write == 0 ? 1 : 0)));
    }
    // The fault belongs to bus 0 only.
    qzsim::set_i2c_fault(b->board(), 0, 0x30, I2cFault::Absent);
    int three = open("/dev/i2c-3", O_RDWR);
    ASSERT_GE(three, 0);
    ASSERT_EQ(ioctl(three, I2C_SLAVE, 0x30L), 0);
    // The bus 3 chip has the same address, 0x30, and must still acknowledge while its twin on bus
    // 0 is absent.
    EXPECT_EQ(smbus(three, I2C_SMBUS_WRITE, 0, I2C_SMBUS_QUICK, nullptr), 0);
    close(three);
}

TEST_F(I2cDevTest, FaultVerbPersistsInTheBoard) {
    auto r = qztest::qzsim({"fault", b->dir(), "0", "0x30", "read"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The command ran in a process of its own, so finding the fault here shows that it is stored
    // with the board.
    EXPECT_EQ(qzsim::i2c_fault(b->board(), 0, 0x30), qzsim::I2cFault::Read);
    // Addresses may be given in decimal too: 48 is 0x30, so this lifts the fault set above.
    r = qztest::qzsim({"fault", b->dir(), "0", "48", "none"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(qzsim::i2c_fault(b->board(), 0, 0x30), qzsim::I2cFault::None);

    struct Case {
        std::vector<std::string> args;
        const char* message;
    } bad[] = {
        {{"0", "0x80", "read"}, "not a 7-bit address: 0x80"},
        {{"0", "0x20", "slow"}, "unknown fault 'slow'"},
        {{"x", "0x20", "read"}, "not a bus number: x"},
        {{"9", "0x20", "read"}, "no I2C bus 9"},
        {{"0", "0x20"}, "usage"},
    };
    // Each case supplies only the arguments after the board directory. The last one lacks the
    // fault name and gets the usage text.
    for (const auto& c : bad) {
        std::vector<std::string> args = {"fault", b->dir()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        r = qztest::qzsim(args);
        EXPECT_EQ(r.status, 2) << c.message;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    // Several of the refused commands named address 0x20, and none of them may have left a fault
    // there.
    EXPECT_EQ(qzsim::i2c_fault(b->board(), 0, 0x20), qzsim::I2cFault::None);
    r = qztest::qzsim({"fault", b->dir() + "/nothing", "0", "0x20", "read"});
    EXPECT_EQ(r.status, 2);
}

// ---- I2C_RDWR: plain messages in one transfer --------------------------------

int rdwr(int fd, std::vector<i2c_msg> msgs) {
    // The structure only points at the messages, which live in the by-value vector until ioctl
    // returns. On success the result is the number of messages carried out, not 0.
    i2c_rdwr_ioctl_data args{msgs.data(), static_cast<__u32>(msgs.size())};
    return ioctl(fd, I2C_RDWR, &args);
}

TEST_F(I2cDevTest, RdwrRefusesWhatI2cDevRefusesBeforeAnyTransfer) {
    uint8_t byte[1] = {0};
    // For a message that receives its length, the first buffer byte says on entry how many bytes
    // come on top of the block. It is 1 in block and 0 in no_extra, which is refused.
    uint8_t block[40] = {1}, no_extra[40] = {0};
    // One transfer may hold up to 42 messages, so this list is one too long.
    std::vector<i2c_msg> forty_three(43, i2c_msg{0x30, 0, 1, byte});
    i2c_msg one{0x30, 0, 1, byte};
    struct Case {
        const char* what;
        i2c_rdwr_ioctl_data args;
        int error;
    } cases[] = {
        {"no message list", {nullptr, 1}, EINVAL},
        {"no messages", {&one, 0}, EINVAL},
        {"43 messages", {forty_three.data(), 43}, EINVAL},
        {"a list it cannot read", {reinterpret_cast<i2c_msg*>(8), 1}, EFAULT},
    };
    for (auto& c : cases) {
        errno = 0;
        EXPECT_EQ(ioctl(fd, I2C_RDWR, &c.args), -1) << c.what;
        EXPECT_EQ(errno, c.error) << c.what;
    }
    errno = 0;
    EXPECT_EQ(ioctl(fd, I2C_RDWR, nullptr), -1);
    EXPECT_EQ(errno, EFAULT);
    struct MessageCase {
        const char* what;
        i2c_msg msg;
        int error;
    } messages[] = {
        {"8193 bytes", {0x30, I2C_M_RD, 8193, block}, EINVAL},
        {"a 7-bit address above 0x7f", {0x80, 0, 1, byte}, EINVAL},
        {"a 10-bit address above 0x3ff", {0x400, I2C_M_TEN, 1, byte}, EINVAL},
        {"a buffer it cannot read", {0x30, 0, 1, reinterpret_cast<uint8_t*>(8)}, EFAULT},
        {"a length to receive, written", {0x30, I2C_M_RECV_LEN, 33, block}, EINVAL},
        {"a length to receive, no room for 32 bytes", {0x30, I2C_M_RD | I2C_M_RECV_LEN, 32, block}, EINVAL},
        {"a length to receive, no extra byte", {0x30, I2C_M_RD | I2C_M_RECV_LEN, 40, no_extra}, EINVAL},
    };
    // The faulty message always follows a good one to the script chip. As that chip must see
    // nothing, the whole list has to be checked before the first message is sent. The limits are
    // 8192 bytes per message and, for a received length, room for 32 bytes plus the extra ones: 33
    // is enough with one extra byte, but only on a read.
    for (const auto& m : messages) {
        errno = 0;
        EXPECT_EQ(rdwr(fd, {i2c_msg{0x30, 0, 1, byte}, m.msg}), -1) << m.what;
        EXPECT_EQ(errno, m.error) << m.what;
    }
    EXPECT_TRUE(g_messages.empty()) << "a refused list never reaches the bus";
    EXPECT_TRUE(transfers(*b).empty());
    unsigned long funcs = 0;
    // Programs ask for this flag before they use I2C_RDWR, so it has to be reported.
    ASSERT_EQ(ioctl(fd, I2C_FUNCS, &funcs), 0);
    EXPECT_TRUE(funcs & I2C_FUNC_I2C);
}

TEST_F(I2cDevTest, RdwrCarriesTheMessagesToTheirChipsInOneTransfer) {
    g_reply = {0xA1, 0xA2, 0xA3};
    // The 0xEE in config makes sure that the two zeros checked below were really read from the
    // chip at 0x20.
    uint8_t command[2] = {0x01, 0x02}, reply[3] = {}, config_cmd[1] = {0x06}, config[2] = {0xEE, 0xEE};
    // Any address, held or not: I2C_RDWR names its own (no I2C_SLAVE needed).
    ASSERT_EQ(rdwr(fd, {{0x30, 0, 2, command}, {0x30, I2C_M_RD, 3, reply}, {0x20, 0, 1, config_cmd},
                        {0x20, I2C_M_RD, 2, config}, {0x30, 0, 0, nullptr}}),
              5);
    // Only three of the five messages are listed, because the two for 0x20 go to another chip. The
    // last one, with no bytes and a null buffer, is valid and still arrives.
    expect_messages({{false, {0x01, 0x02}}, {true, {0xA1, 0xA2, 0xA3}}, {false, {}}});
    EXPECT_EQ(std::vector<uint8_t>(reply, reply + 3), (std::vector<uint8_t>{0xA1, 0xA2, 0xA3}));
    EXPECT_EQ(std::vector<uint8_t>(config, config + 2), (std::vector<uint8_t>{0x00, 0x00})) << "the expander";
    // The whole transfer is one journal line with a bracket for each message, ending in the count
    // of messages.
    EXPECT_EQ(transfers(*b), std::vector<std::string>{
                                 "i2c bus=0 rdwr [addr=0x30 write len=2 data=01:02] [addr=0x30 read len=3 data=a1:a2:a3] "
                                 "[addr=0x20 write len=1 data=06] [addr=0x20 read len=2 data=00:00] "
                                 "[addr=0x30 write len=0 data=] -> 5"});
}

TEST_F(I2cDevTest, RdwrEndsAtTheFirstMessageThatFails) {
    // The reply is preset to 0x55 so that any byte copied back by a failed transfer would show.
    uint8_t command[1] = {0x10}, reply[2] = {0x55, 0x55};
    struct Case {
        const char* what;
        uint16_t second_address, second_flags;
        qzsim::I2cFault fault;  // at 0x30
        int error;
        size_t messages_seen;
    } cases[] = {
        {"no chip answers", 0x21, I2C_M_RD, qzsim::I2cFault::None, ENXIO, 1},
        {"a 10-bit address", 0x30, I2C_M_RD | I2C_M_TEN, qzsim::I2cFault::None, ENXIO, 1},
        {"the chip's reads fail", 0x30, I2C_M_RD, qzsim::I2cFault::Read, EIO, 1},
        {"the chip is absent", 0x30, I2C_M_RD, qzsim::I2cFault::Absent, ENXIO, 0},
    };
    // The first message is a write to 0x30, the second fails and the third must never be sent, so
    // the chip sees one message. With the read fault the first write still passes. With the absent
    // fault already the first message fails and the chip sees none.
    for (const auto& c : cases) {
        qzsim::set_i2c_fault(b->board(), 0, 0x30, c.fault);
        g_messages.clear();
        errno = 0;
        EXPECT_EQ(rdwr(fd, {{0x30, 0, 1, command}, {c.second_address, c.second_flags, 2, reply},
                            {0x30, 0, 1, command}}),
                  -1)
            << c.what;
        EXPECT_EQ(errno, c.error) << c.what;
        EXPECT_EQ(g_messages.size(), c.messages_seen) << c.what;
        EXPECT_EQ(reply[0], 0x55) << c.what << ": a failed transfer gives nothing back";
    }
    // The last row left the chip absent, and the transfer below needs it to answer.
    qzsim::set_i2c_fault(b->board(), 0, 0x30, qzsim::I2cFault::None);
    // A read buffer it cannot write: the transfer took place, the call fails.
    void* page = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    g_messages.clear();
    errno = 0;
    EXPECT_EQ(rdwr(fd, {{0x30, I2C_M_RD, 1, static_cast<uint8_t*>(page)}}), -1);
    EXPECT_EQ(errno, EFAULT);
    // One message was seen, so the failure came when the answer was copied out, after the chip had
    // already been read.
    EXPECT_EQ(g_messages.size(), 1u);
    munmap(page, 4096);
}

TEST_F(I2cDevTest, RdwrReceivesTheLengthTheChipSendsFirst) {
    struct Case {
        uint8_t extra;  // the first byte of the buffer: bytes beyond the block
        std::vector<uint8_t> sent;
        int result;
        std::vector<uint8_t> received;
    } cases[] = {
        {1, {3, 0xB1, 0xB2, 0xB3}, 1, {3, 0xB1, 0xB2, 0xB3}},
        {2, {2, 0xB1, 0xB2, 0x7E}, 1, {2, 0xB1, 0xB2, 0x7E}},  // a checksum after the block
        {1, {0}, -EPROTO, {}},
        {1, {33}, -EPROTO, {}},
    };
    for (const auto& c : cases) {
        g_reply = c.sent;
        // Only the first byte is set and the rest is zero. The call reads it as the number of
        // extra bytes and later overwrites it with the count that the chip sent.
        uint8_t buf[40] = {c.extra};
        // The length is the smallest one accepted, 32 bytes for the largest block plus the extra
        // ones. What arrives is the count plus the extra bytes: with count 2 and extra 2 that is
        // four bytes, namely the count, two data bytes and the checksum.
        const int r = rdwr(fd, {{0x30, I2C_M_RD | I2C_M_RECV_LEN, static_cast<__u16>(c.extra + 32), buf}});
        // Success gives 1, for one message done. A count of 0 or 33 is a protocol error, as in the
        // SMBus block read.
        EXPECT_EQ(r < 0 ? -errno : r, c.result) << int(c.sent[0]);
        EXPECT_EQ(std::vector<uint8_t>(buf, buf + c.received.size()), c.received);
    }
}

}  // namespace
