// The journal's bound: it keeps its last lines within journal.limit, in
// DIR/journal and the file before it, counts the lines it drops, and loses
// nothing else, however many processes write.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>

#include "../../sim/models/register_chip.h"
#include "board_fixture.h"

namespace {

constexpr int kChipBus = 1;
constexpr int kChipAddress = 0x42;

uint64_t file_size(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// Lines of a file, and its last two.
uint64_t count_lines(const std::string& path, std::string* last = nullptr) {
    std::ifstream in(path);
    std::string line, before;
    uint64_t n = 0;
    while (std::getline(in, line)) {
        ++n;
        if (last) *last = before + "\n" + line;
        before = line;
    }
    return n;
}

int open_chip() {
    const int fd = open(("/dev/i2c-" + std::to_string(kChipBus)).c_str(), O_RDWR);
    if (fd >= 0 && ioctl(fd, I2C_SLAVE, kChipAddress) != 0) return -1;
    return fd;
}

// Byte-data writes of `value` to registers 0, 1, ... count - 1 (mod 128).
bool smbus_writes(int fd, uint8_t value, long count) {
    i2c_smbus_data data{};
    data.byte = value;
    for (long i = 0; i < count; ++i) {
        i2c_smbus_ioctl_data args{I2C_SMBUS_WRITE, static_cast<uint8_t>(i & 0x7F), I2C_SMBUS_BYTE_DATA, &data};
        if (ioctl(fd, I2C_SMBUS, &args) != 0) return false;
    }
    return true;
}

using JournalBound = qztest::BoardTest;

TEST_F(JournalBound, HoldsThroughTenMillionCallsOfTwoProcessesAndCountsWhatItDrops) {
    // Two processes write five million lines each side by side; the files
    // turn over many times under a small bound. Every line is either in the
    // files or counted dropped, and the files never hold more than the bound.
    constexpr long kCallsEach = 5000000;
    constexpr uint64_t kLimit = 4 << 20;
    std::string error;
    ASSERT_TRUE(qzsim::attach_register_chip(b->board(), kChipBus, kChipAddress, &error)) << error;
    ASSERT_EQ(qztest::qzsim({"set", b->dir(), "journal.limit", "4M"}).status, 0);
    const int fd = open_chip();
    ASSERT_GE(fd, 0);
    b->clear_journal();
    const pid_t child = fork();
    if (child == 0) _exit(smbus_writes(fd, 0xC5, kCallsEach) ? 0 : 1);
    ASSERT_TRUE(smbus_writes(fd, 0x5A, kCallsEach));
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    i2c_smbus_data data{};
    data.byte = 0x77;
    i2c_smbus_ioctl_data last_call{I2C_SMBUS_WRITE, 0x7E, I2C_SMBUS_BYTE_DATA, &data};
    ASSERT_EQ(ioctl(fd, I2C_SMBUS, &last_call), 0);
    close(fd);

    const qzsim::Board board = b->board();
    ASSERT_TRUE(board.flush_journal());
    const std::string current = board.journal_file(), older = board.older_journal_file();
    EXPECT_LE(file_size(current) + file_size(older), kLimit);
    EXPECT_GT(file_size(older), kLimit / 4);
    std::string last;
    const uint64_t kept = count_lines(older) + count_lines(current, &last);
    EXPECT_EQ(board.journal_lines_lost(), 0u);
    EXPECT_GT(board.journal_lines_dropped(), 0u);
    // The calls, the last one, and the close of the bus.
    EXPECT_EQ(kept + board.journal_lines_dropped(), static_cast<uint64_t>(2 * kCallsEach + 2));
    EXPECT_NE(last.find("cmd=0x7e data=0x77 -> 0\n"), std::string::npos) << last;
    EXPECT_NE(last.find("close /dev/i2c-1"), std::string::npos) << last;

    const auto printed = qztest::qzsim({"journal", b->dir()});
    EXPECT_EQ(printed.status, 0);
    EXPECT_NE(printed.err.find(std::to_string(board.journal_lines_dropped()) +
                               " journal lines were dropped: the journal keeps its last 4194304 bytes"),
              std::string::npos)
        << printed.err;
    EXPECT_EQ(static_cast<uint64_t>(std::count(printed.out.begin(), printed.out.end(), '\n')), kept);
    EXPECT_NE(qztest::qzsim({"show", b->dir()}).out.find("journal lines dropped: " +
                                                         std::to_string(board.journal_lines_dropped())),
              std::string::npos);

    // Emptied, the journal has neither file's lines nor the count.
    ASSERT_EQ(qztest::qzsim({"journal", b->dir(), "--clear"}).status, 0);
    EXPECT_EQ(board.journal_lines_dropped(), 0u);
    EXPECT_EQ(file_size(current), 0u);
    EXPECT_NE(access(older.c_str(), F_OK), 0);
    const auto after = qztest::qzsim({"journal", b->dir()});
    EXPECT_EQ(after.out, "");
    EXPECT_EQ(after.err, "");
}

TEST_F(JournalBound, IsBoundedByDefaultAndTakesOnlyASizeOrNone) {
    EXPECT_EQ(b->board().journal_limit(), uint64_t{64} << 20);
    const struct {
        const char* value;
        int status;
        uint64_t limit;
    } cases[] = {
        {"1G", 0, uint64_t{1} << 30}, {"200000", 0, 200000},          {"none", 0, ~uint64_t{0}},
        {"default", 0, uint64_t{64} << 20}, {"1000", 2, uint64_t{64} << 20}, {"-4M", 2, uint64_t{64} << 20},
        {"4X", 2, uint64_t{64} << 20}, {"", 2, uint64_t{64} << 20}, {"99999999999999999999", 2, uint64_t{64} << 20},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(qztest::qzsim({"set", b->dir(), "journal.limit", "default"}).status, 0);
        EXPECT_EQ(qztest::qzsim({"set", b->dir(), "journal.limit", c.value}).status, c.status) << c.value;
        EXPECT_EQ(b->board().journal_limit(), c.limit) << c.value;
    }
}

}  // namespace
