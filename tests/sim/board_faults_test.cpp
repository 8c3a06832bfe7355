// What the emulator survives: board files cut short, a board powered up
// again while programs use it, and a file system that takes no more.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "../../sim/models/i2c_bus.h"
#include "board_fixture.h"
#include "qzsim.h"

namespace {

using qztest::TempBoard;

size_t page() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

// A board file cut short: the verbs say the board is damaged and how to make
// it again, a program gets an error from the call that meets the damage
// (the library returns its status), and nothing dies of SIGBUS.
TEST(BoardFaults, AFileCutShortIsReportedNeverAFault) {
    const struct Case {
        const char* file;
        off_t size;
        const char* said;
        int program_status;  // generate's library init fails (1), or qz-sim run refuses the board (2)
    } cases[] = {
        {"fpga/window2", 0, "the board is damaged", 1},
        {"fpga/window1", 0x18000, "the board is damaged", 1},
        {"state", 100, "cut short", 2},
    };
    for (const Case& c : cases) {
        TempBoard b;
        ASSERT_EQ(truncate((b.dir() + "/" + c.file).c_str(), c.size), 0);
        const auto show = qztest::qzsim({"show", b.dir()});
        EXPECT_EQ(show.status, 2) << c.file;
        EXPECT_NE(show.err.find(c.said), std::string::npos) << c.file << ": " << show.err;
        EXPECT_NE(show.err.find("make the board afresh with qz-sim init " + b.dir()), std::string::npos) << show.err;
        EXPECT_EQ(qztest::qzsim({"peek", b.dir(), "gen", "0"}).status, 2) << c.file;

        const auto gen = qztest::run_on_board(b.dir(), {QZ_GENERATE_BIN, "1", "0.5", "1000", "sine"});
        EXPECT_EQ(gen.status, c.program_status) << c.file << ": " << gen.err;

        ASSERT_EQ(qztest::qzsim({"init", b.dir()}).status, 0) << c.file;
        EXPECT_EQ(qztest::qzsim({"show", b.dir()}).status, 0) << c.file << " made whole again";
        EXPECT_EQ(qztest::run_on_board(b.dir(), {QZ_GENERATE_BIN, "1", "0.5", "1000", "sine"}).status, 0);
    }
}

class BoardFaultsAttached : public qztest::BoardTest {};

// The device call that meets a cut window fails as a device does (EIO, in
// the journal too); the windows that are whole still map.
TEST_F(BoardFaultsAttached, AMapOfACutWindowFailsWithEio) {
    ASSERT_EQ(truncate((b->dir() + "/fpga/window2").c_str(), 4096), 0);
    const int fd = open("/dev/uio/api", O_RDWR);
    ASSERT_GE(fd, 0);
    errno = 0;
    EXPECT_EQ(mmap(nullptr, 0x30000, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 2 * static_cast<off_t>(page())),
              MAP_FAILED);
    EXPECT_EQ(errno, EIO);
    void* hk = mmap(nullptr, 0x44, PROT_READ, MAP_SHARED, fd, 0);
    ASSERT_NE(hk, MAP_FAILED);
    EXPECT_EQ(static_cast<volatile uint32_t*>(hk)[0], qzsim::InitOptions().id);
    munmap(hk, 0x44);
    close(fd);
    EXPECT_TRUE(qztest::journal_has(b->journal(), {"map /dev/uio/api offset=0x", "length=0x30000 -> EIO"}));
}

// qz-sim init on a board a program is using powers it up in place: the
// program reading its windows and the region all along lives on.
TEST(BoardFaults, InitWhileAProgramUsesTheBoardLeavesItRunning) {
    TempBoard b;
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (qzsim_attach(b.dir().c_str()) != 0) _exit(3);
        const int fd = open("/dev/uio/api", O_RDWR);
        std::vector<volatile uint32_t*> windows;
        for (off_t n : {0, 1, 2, 4})
            windows.push_back(static_cast<volatile uint32_t*>(
                mmap(nullptr, n == 0 || n == 4 ? page() : 0x30000, PROT_READ | PROT_WRITE, MAP_SHARED, fd,
                     n * static_cast<off_t>(page()))));
        for (auto* w : windows)
            if (w == MAP_FAILED) _exit(4);
        (void)!write(ready[1], "r", 1);
        uint32_t sum = 0;
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(600);
        while (std::chrono::steady_clock::now() < until) {
            for (auto* w : windows) sum += w[0] + w[(page() - 4) / 4];
            usleep(100);  // reaches the emulator: the region and the ticks
        }
        _exit(sum == 0xFFFFFFFFu ? 5 : 0);
    }
    close(ready[1]);
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    for (int i = 0; i < 10; ++i) {
        const auto r = qztest::qzsim({"init", b.dir(), "--id", std::to_string(i)});
        EXPECT_EQ(r.status, 0) << r.err;
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << (WIFSIGNALED(status) ? strsignal(WTERMSIG(status)) : "exit " + std::to_string(WEXITSTATUS(status)));
}

// Runs a qz-sim verb on a file system that takes no more: every write to a
// file fails (the file-size limit at zero, its signal ignored).
qztest::RunResult on_full_disk(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/bin/sh", "-c", "trap '' XFSZ; ulimit -f 0; exec \"$0\" \"$@\"", QZSIM_CLI};
    argv.insert(argv.end(), args.begin(), args.end());
    return qztest::run_program(argv);
}

// A verb whose state cannot be written exits 2 with the reason and leaves
// the board as it was: settings, faults injected before, inputs, journal.
TEST(BoardFaults, AStateWriteThatFailsLeavesTheOldState) {
    TempBoard b;
    ASSERT_EQ(qztest::qzsim({"fault", b.dir(), "0", "0x20", "read"}).status, 0);
    ASSERT_EQ(qztest::qzsim({"set", b.dir(), "in1.noise", "0.5"}).status, 0);
    const std::string settings = b.read_file("/settings"), journal = b.read_file("/journal");
    const std::string ai1 = "/sys/devices/soc0/amba_pl/83c00000.xadc_wiz/iio:device1/in_voltage9_vaux0_raw";
    const std::string raw = b.read_file(ai1);
    const std::vector<std::vector<std::string>> verbs = {
        {"set", b.dir(), "in1.noise", "0.25"}, {"fault", b.dir(), "0", "0x20", "none"},
        {"attach", b.dir(), "i2c", "1", "0x30"}, {"set", b.dir(), "ai1", "2.5"},
        {"init", b.dir()},
    };
    for (const auto& v : verbs) {
        const std::string what = v[0] + (v.size() > 2 ? " " + v[2] : "");
        const auto r = on_full_disk(v);
        EXPECT_EQ(r.status, 2) << what;
        EXPECT_NE(r.err.find(std::strerror(EFBIG)), std::string::npos) << what << ": " << r.err;
        EXPECT_EQ(b.read_file("/settings"), settings) << what;
        EXPECT_EQ(b.read_file(ai1), raw) << what;
        EXPECT_EQ(b.read_file("/journal"), journal) << what;
        EXPECT_EQ(qzsim::i2c_fault(b.board(), 0, 0x20), qzsim::I2cFault::Read) << what << ": the fault stays";
    }
}

// Journal lines the file cannot take are counted in the board's state, and
// qz-sim journal says so (and show); emptying the journal starts afresh.
// (The file here is a directory while the program runs: every write fails,
// as on a full file system, without a signal for going past a size limit.)
TEST(BoardFaults, LostJournalLinesAreShown) {
    TempBoard b;
    ASSERT_EQ(qztest::qzsim({"journal", b.dir()}).err, "");
    const std::string journal = b.dir() + "/journal";
    ASSERT_EQ(unlink(journal.c_str()), 0);
    ASSERT_EQ(mkdir(journal.c_str(), 0755), 0);
    const auto r = qztest::run_on_board(b.dir(), {"/bin/sh", "-c", "head -c 4 /sys/bus/i2c/devices/0-0050/eeprom"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "QZB1");
    ASSERT_EQ(rmdir(journal.c_str()), 0);
    b.write_file("/journal", "");
    const auto j = qztest::qzsim({"journal", b.dir()});
    EXPECT_EQ(j.status, 0);
    EXPECT_NE(j.err.find("journal lines were lost"), std::string::npos) << j.err;
    EXPECT_NE(qztest::qzsim({"show", b.dir()}).out.find("journal lines lost: "), std::string::npos);
    EXPECT_EQ(qztest::qzsim({"show", b.dir()}).out.find("journal lines lost: 0"), std::string::npos);
    ASSERT_EQ(qztest::qzsim({"journal", b.dir(), "--clear"}).status, 0);
    EXPECT_EQ(qztest::qzsim({"journal", b.dir()}).err, "");
}

}  // namespace
