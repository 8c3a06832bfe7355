// The I2C bus functions against the emulated bus: the transfers they make,
// their results and messages, and the lock.
#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../../sim/models/i2c_bus.h"
#include "board_fixture.h"
#include "i2c.h"
#include "real.h"

namespace {

// Bus 0 in the journal. The fixture sets its faults on the same bus.
const char* const kBus = "/dev/i2c-0";
constexpr int kExpander = 0x20;  // a MAX7311: registers 0x00-0x08

// The tests call the bus functions and then read the emulator's journal to see which opens,
// transfers and closes took place and in what order. Messages are checked by capturing standard
// output, and failures are provoked by setting a fault on the expander.
class I2cTest : public qztest::BoardTest {
protected:
    // Bus transfers and opens/closes of the journal, without time and pid.
    std::vector<std::string> traffic() const {
        std::vector<std::string> out;
        for (const auto& line : b->journal()) {
            // Finds the second space, so that the two leading fields, which differ from run to
            // run, are cut off.
            size_t at = line.find(' ', line.find(' ') + 1);
            std::string text = line.substr(at + 1);
            if (text.rfind("i2c ", 0) == 0 || text.rfind("open /dev/i2c", 0) == 0 ||
                text.rfind("close /dev/i2c", 0) == 0)
                out.push_back(text.substr(0, text.find(" fd=")));
        }
        return out;
    }
    // Leaves out opens and closes, for tests that care only about what went over the bus.
    std::vector<std::string> transfers() const {
        std::vector<std::string> out;
        for (const auto& t : traffic())
            if (t.rfind("i2c ", 0) == 0) out.push_back(t);
        return out;
    }
    // The fault stays in force until another is set, so a test that needs the chip to answer again
    // has to set None.
    void fault(qzsim::I2cFault f) const { qzsim::set_i2c_fault(b->board(), 0, kExpander, f); }
    static std::string capture_end() { return testing::internal::GetCapturedStdout(); }
};

constexpr const char* kReadFailed = "[qz_i2c] I2C Read operation failed.\n";
constexpr const char* kWriteFailed = "[qz_i2c] I2C Write Operation failed.\n";
constexpr const char* kSlaveFailed = "[qz_i2c] Could not set I2C_SLAVE.\n";

// A write first reads the same register as a probe and goes on only if that read succeeds. Both
// transfers use one open of the node, which is closed at the end.
TEST_F(I2cTest, WriteProbesThenWritesAndClosesTheNode) {
    testing::internal::CaptureStdout();
    // 0x104 keeps its low byte and reaches the chip as register 0x04. The last argument is the
    // force flag, left off here.
    EXPECT_EQ(write_to_i2c(kBus, kExpander, 0x104, 0x5A, 0), 0);  // only the low 8 bits of the register
    EXPECT_EQ(capture_end(), "");
    EXPECT_EQ(traffic(), (std::vector<std::string>{
                             "open /dev/i2c-0 O_RDWR",
                             "i2c bus=0 addr=0x20 read byte_data cmd=0x04 data=0x00 -> 0",
                             "i2c bus=0 addr=0x20 write byte_data cmd=0x04 data=0x5a -> 0",
                             "close /dev/i2c-0",
                         }));
    uint8_t value = 0;
    EXPECT_EQ(read_from_i2c(kBus, kExpander, 0x04, &value, 0), 0);
    EXPECT_EQ(value, 0x5A);
}

TEST_F(I2cTest, WritesOfEveryKind) {
    const uint8_t bytes[40] = {1, 2, 3};
    // The low byte goes out first, so 0x12 lands in register 0x04, which is what the probe before
    // the block write reads back.
    EXPECT_EQ(write_to_i2c_word(kBus, kExpander, 0x04, 0x3412, 0), 0);
    EXPECT_EQ(write_to_i2c_command(kBus, kExpander, 0x06, 0), 0);
    // Asks for 40 bytes, but a block transfer holds at most 32, so the rest is cut off and the
    // call still returns 0.
    EXPECT_EQ(write_to_i2c_buffer(kBus, kExpander, 0x04, bytes, 40, 0), 0);
    // An empty buffer is not refused: the probe and a block write with count 0 still go out.
    EXPECT_EQ(write_to_i2c_buffer(kBus, kExpander, 0x04, bytes, 0, 0), 0);
    // The expected data are the three given bytes followed by 29 zeros from the rest of the array.
    std::string block32 = "01:02:03";
    for (int i = 3; i < 32; ++i) block32 += ":00";
    EXPECT_EQ(transfers(), (std::vector<std::string>{
                               "i2c bus=0 addr=0x20 read byte_data cmd=0x04 data=0x00 -> 0",
                               "i2c bus=0 addr=0x20 write word_data cmd=0x04 data=0x3412 -> 0",
                               "i2c bus=0 addr=0x20 read byte_data cmd=0x06 data=0x00 -> 0",
                               "i2c bus=0 addr=0x20 write byte cmd=0x06 -> 0",
                               "i2c bus=0 addr=0x20 read byte_data cmd=0x04 data=0x12 -> 0",
                               "i2c bus=0 addr=0x20 write block_data cmd=0x04 count=32 data=" + block32 + " -> 0",
                               // the count byte went to 0x04, the 32nd data byte too
                               "i2c bus=0 addr=0x20 read byte_data cmd=0x04 data=0x00 -> 0",
                               "i2c bus=0 addr=0x20 write block_data cmd=0x04 count=0 data= -> 0",
                           }));
}

TEST_F(I2cTest, ReadsOfEveryKind) {
    ASSERT_EQ(write_to_i2c(kBus, kExpander, 0x04, 0xA1, 0), 0);
    ASSERT_EQ(write_to_i2c(kBus, kExpander, 0x05, 0xB2, 0), 0);
    // Drops the two preparing writes and their probes, so the journal below holds the reads alone.
    b->clear_journal();

    uint8_t value = 0;
    ASSERT_EQ(read_from_i2c(kBus, kExpander, 0x05, &value, 0), 0);
    EXPECT_EQ(value, 0xB2);
    // No register goes out: the chip answers from where its pointer stands.
    ASSERT_EQ(read_from_i2c_command(kBus, kExpander, &value, 0), 0);
    EXPECT_EQ(value, 0xA1);

    // Four bytes longer than the six that the block read fetches, so the 0xEE tail shows that
    // nothing was stored past them.
    uint8_t buffer[10];
    std::memset(buffer, 0xEE, sizeof buffer);
    ASSERT_EQ(read_to_i2c_buffer(kBus, kExpander, 0x04, buffer, 0), 6);
    // The chip moves back and forth between registers 0x04 and 0x05, so the two values repeat
    // three times.
    const uint8_t expected[10] = {0xA1, 0xB2, 0xA1, 0xB2, 0xA1, 0xB2, 0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_EQ(std::memcmp(buffer, expected, sizeof buffer), 0);
    EXPECT_EQ(transfers(), (std::vector<std::string>{
                               "i2c bus=0 addr=0x20 read byte_data cmd=0x05 data=0xb2 -> 0",
                               "i2c bus=0 addr=0x20 read byte data=0xa1 -> 0",
                               "i2c bus=0 addr=0x20 read i2c_block_data cmd=0x04 len=6 data=a1:b2:a1:b2:a1:b2 -> 0",
                           }));
}

TEST_F(I2cTest, ADeviceThatFailsReadsGetsNoWrite) {
    fault(qzsim::I2cFault::Read);
    const uint8_t bytes[2] = {1, 2};
    // The four calls run here, in this order, while the array is being initialised. The loop below
    // only looks at their results.
    struct Case {
        const char* what;
        int result;
    } cases[] = {
        {"byte", write_to_i2c(kBus, kExpander, 0x02, 1, 0)},
        {"word", write_to_i2c_word(kBus, kExpander, 0x02, 1, 0)},
        {"command", write_to_i2c_command(kBus, kExpander, 0x02, 0)},
        {"buffer", write_to_i2c_buffer(kBus, kExpander, 0x02, bytes, 2, 0)},
    };
    for (const auto& c : cases) EXPECT_EQ(c.result, -1) << c.what;
    for (const auto& t : transfers()) EXPECT_NE(t.find(" read byte_data cmd=0x02 -> EIO"), std::string::npos) << t;
    // Four calls made four transfers, so each stopped after its probe.
    EXPECT_EQ(transfers().size(), 4u);

    testing::internal::CaptureStdout();
    EXPECT_EQ(write_to_i2c(kBus, kExpander, 0x02, 1, 0), -1);
    // The message speaks of a failed read although a write was asked for, because it was the probe
    // that failed.
    EXPECT_EQ(capture_end(), kReadFailed);
}

// Covers a chip that fails reads and one that is absent. Each of the three read functions returns
// -1 and prints one message, and the buffer keeps its 9s.
TEST_F(I2cTest, FailedReadsStoreNothing) {
    uint8_t buffer[6] = {9, 9, 9, 9, 9, 9};
    for (auto f : {qzsim::I2cFault::Read, qzsim::I2cFault::Absent}) {
        fault(f);
        testing::internal::CaptureStdout();
        EXPECT_EQ(read_from_i2c(kBus, kExpander, 0x02, buffer, 0), -1);
        EXPECT_EQ(read_from_i2c_command(kBus, kExpander, buffer, 0), -1);
        EXPECT_EQ(read_to_i2c_buffer(kBus, kExpander, 0x02, buffer, 0), -1);
        EXPECT_EQ(capture_end(), std::string(kReadFailed) + kReadFailed + kReadFailed);
        for (uint8_t v : buffer) EXPECT_EQ(v, 9);
    }
}

TEST_F(I2cTest, AFailedWriteIsReported) {
    // With this fault the probe still succeeds, so the calls get as far as the write, and the
    // message is the one for writes.
    fault(qzsim::I2cFault::Write);
    testing::internal::CaptureStdout();
    EXPECT_EQ(write_to_i2c(kBus, kExpander, 0x02, 1, 0), -1);
    EXPECT_EQ(write_to_i2c_command(kBus, kExpander, 0x02, 0), -1);
    EXPECT_EQ(capture_end(), std::string(kWriteFailed) + kWriteFailed);
    uint8_t value = 0xAA;
    // The chip has to answer again before the register can be read back.
    fault(qzsim::I2cFault::None);
    ASSERT_EQ(read_from_i2c(kBus, kExpander, 0x02, &value, 0), 0);
    EXPECT_EQ(value, 0x00);  // unchanged since start-up
}

// The error number and text come from the failed open: 2 for a node that does not exist and 14 for
// a null path. The caller's value stays at 7, and nothing reaches the bus.
TEST_F(I2cTest, OpenFailureNamesTheError) {
    testing::internal::CaptureStdout();
    uint8_t value = 7;
    EXPECT_EQ(read_from_i2c("/dev/i2c-7", kExpander, 0, &value, 0), -1);
    EXPECT_EQ(write_to_i2c(nullptr, kExpander, 0, 0, 0), -1);
    EXPECT_EQ(capture_end(), "[qz_i2c] Unable to open device node ERROR: 2: No such file or directory\n"
                             "[qz_i2c] Unable to open device node ERROR: 14: Bad address\n");
    EXPECT_EQ(value, 7);
    EXPECT_TRUE(transfers().empty());
}

TEST_F(I2cTest, AddressSelectionAndForce) {
    uint8_t value = 0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(read_from_i2c(kBus, 0x50, 0, &value, 0), -1);    // held by the EEPROM driver
    // Force is on here, so it does not let an address outside the 7-bit range through. 0x80 is the
    // first one too large.
    EXPECT_EQ(write_to_i2c(kBus, 0x80, 0, 0, 1), -1);          // not a 7-bit address
    EXPECT_EQ(write_to_i2c(kBus, -1, 0, 0, 1), -1);
    EXPECT_EQ(capture_end(), std::string(kSlaveFailed) + kSlaveFailed + kSlaveFailed);
    EXPECT_TRUE(transfers().empty());
    // Forced, the held address is selected and the EEPROM chip answers.
    EXPECT_EQ(read_from_i2c(kBus, 0x50, 0, &value, 1), 0);
    EXPECT_EQ(value, 'Q');  // the board header's first byte
    EXPECT_EQ(transfers(), std::vector<std::string>{"i2c bus=0 addr=0x50 read byte_data cmd=0x00 data=0x51 -> 0"});
    // Starts from a value other than 0, so that the 0x00 below has to come from the chip.
    value = 0xAA;
    EXPECT_EQ(read_from_i2c(kBus, kExpander, 0x06, &value, 1), 0);
    EXPECT_EQ(value, 0x00);  // start-up: every line an output
}

TEST_F(I2cTest, NullBuffersAreRefusedWithoutTraffic) {
    EXPECT_EQ(read_from_i2c(kBus, kExpander, 0, nullptr, 0), -1);
    EXPECT_EQ(read_from_i2c_command(kBus, kExpander, nullptr, 0), -1);
    EXPECT_EQ(read_to_i2c_buffer(kBus, kExpander, 0, nullptr, 0), -1);
    EXPECT_EQ(write_to_i2c_buffer(kBus, kExpander, 0, nullptr, 1, 0), -1);
    // The full traffic is checked, opens included, so the null pointer is refused before the node
    // is opened.
    EXPECT_TRUE(traffic().empty());
}

// Runs all seven functions and one refused address under each of the four fault settings, which
// covers success and failures at the address, the probe, the read and the write.
TEST_F(I2cTest, EveryPathClosesTheNodeAndUnlocks) {
    uint8_t value;
    const uint8_t bytes[1] = {0};
    uint8_t six[6];
    auto all = [&] {
        write_to_i2c(kBus, kExpander, 0x02, 0, 0);
        write_to_i2c_word(kBus, kExpander, 0x02, 0, 0);
        write_to_i2c_command(kBus, kExpander, 0x02, 0);
        write_to_i2c_buffer(kBus, kExpander, 0x02, bytes, 1, 0);
        read_from_i2c(kBus, kExpander, 0x02, &value, 0);
        read_from_i2c_command(kBus, kExpander, &value, 0);
        read_to_i2c_buffer(kBus, kExpander, 0x02, six, 0);
        // The address is held by a driver and not forced, so this call fails after the open and
        // before any transfer.
        write_to_i2c(kBus, 0x50, 0x02, 0, 0);  // address refused
    };
    testing::internal::CaptureStdout();
    for (auto f : {qzsim::I2cFault::None, qzsim::I2cFault::Read, qzsim::I2cFault::Write, qzsim::I2cFault::Absent}) {
        fault(f);
        all();
        // Trylock returns 0 only if no call has left the mutex locked. It then holds the lock
        // itself, so the unlock below is needed or the next round would wait forever.
        EXPECT_EQ(pthread_mutex_trylock(&i2c_mutex), 0) << qzsim::i2c_fault_name(f);
        pthread_mutex_unlock(&i2c_mutex);
    }
    capture_end();
    int opens = 0, closes = 0;
    for (const auto& t : traffic()) {
        opens += t.rfind("open ", 0) == 0;
        closes += t.rfind("close ", 0) == 0;
    }
    // Eight calls under four faults make 32 opens, and each needs its close.
    EXPECT_EQ(opens, 4 * 8);
    EXPECT_EQ(closes, opens);
}

// The test holds the mutex while another thread starts a read. No open may appear in the journal
// until the mutex is released, so the lock covers the open as well as the transfer.
TEST_F(I2cTest, AnExchangeWaitsForTheLock) {
    ASSERT_EQ(pthread_mutex_lock(&i2c_mutex), 0);
    std::atomic<bool> done{false};
    std::thread other([&] {
        uint8_t value;
        read_from_i2c(kBus, kExpander, 0x02, &value, 0);
        done = true;
    });
    // Real time: sleeps of the attached process only advance board time.
    struct timespec pause = {0, 20000000};
    qzsim::real::nanosleep(&pause, nullptr);
    EXPECT_FALSE(done);
    EXPECT_TRUE(traffic().empty());
    // Has to come before the join, as the other thread cannot finish while the lock is held.
    pthread_mutex_unlock(&i2c_mutex);
    other.join();
    EXPECT_TRUE(done);
    EXPECT_EQ(transfers().size(), 1u);
}

}  // namespace
