// The emulator's kernel interfaces as a program on the board sees them.
#include <errno.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../../sim/models/acquisition_map.h"
#include "../../sim/models/housekeeping_map.h"
#include "board_fixture.h"
#include "qzsim.h"

using qztest::BoardTest;
using qztest::journal_has;

namespace {

// Some tests append this path to the board's directory to reach the host file behind the
// attribute, so it has to stay absolute, with its leading slash.
const char* const kEeprom = "/sys/bus/i2c/devices/0-0050/eeprom";
const char* const kXadc0 = "/sys/devices/soc0/amba_pl/83c00000.xadc_wiz/iio:device1/in_voltage11_vaux8_raw";

// An mmap offset on the UIO node counts windows in pages, window N being at N times this value, so
// the size is asked of the system rather than fixed at 4096.
size_t page() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

// The tests on this fixture make their calls in the test process itself; the EmulatorRun tests
// further down start separate programs on a TempBoard instead.
class EmulatorCore : public BoardTest {};

// A store through the mapping has to show up in a peek that goes round it, and a second window is
// mapped from the same descriptor. The journal is read last, once the unmaps and the close have
// been made.
TEST_F(EmulatorCore, UioMapsWindowsSharedWithOtherProcesses) {
    int fd = open("/dev/uio/api", O_RDWR | O_SYNC);
    ASSERT_GE(fd, 0) << strerror(errno);
    // Two pages is not a byte position in the registers: it selects window 2, gen, whose whole
    // size is 0x30000.
    void* gen = mmap(nullptr, 0x30000, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 2 * static_cast<off_t>(page()));
    ASSERT_NE(gen, MAP_FAILED);
    // Registers are named by byte offset but indexed by 32-bit word, so 0x10 / 4 is word 4.
    // Volatile keeps the compiler from dropping or delaying the store before the peek.
    static_cast<volatile uint32_t*>(gen)[0x10 / 4] = 0xCAFE0001u;
    EXPECT_EQ(b->peek("gen", 0x10), 0xCAFE0001u);  // seen through the board's own files

    void* hk = mmap(nullptr, 0x44, PROT_READ, MAP_SHARED, fd, 0);
    ASSERT_NE(hk, MAP_FAILED);
    EXPECT_EQ(static_cast<volatile uint32_t*>(hk)[0], qzsim::InitOptions().id);

    EXPECT_EQ(munmap(gen, 0x30000), 0);
    EXPECT_EQ(munmap(hk, 0x44), 0);
    EXPECT_EQ(close(fd), 0);

    auto j = b->journal();
    EXPECT_TRUE(journal_has(j, {"open /dev/uio/api", "O_RDWR|O_SYNC"}));
    // With 4096-byte pages the quotient is 2, and the zeros after it give offset=0x2000, which is
    // 8192 in hexadecimal.
    EXPECT_TRUE(journal_has(j, {"map /dev/uio/api", "offset=0x" + std::to_string(2 * page() / 4096) + "000"}));
    EXPECT_TRUE(journal_has(j, {"unmap /dev/uio/api"}));
    EXPECT_TRUE(journal_has(j, {"close /dev/uio/api"}));
}

TEST_F(EmulatorCore, UioRefusesMapsTheDriverWouldRefuse) {
    int fd = open("/dev/uio/api", O_RDWR | O_SYNC);
    ASSERT_GE(fd, 0);
    struct Case {
        const char* what;
        size_t length;
        // In pages for the first two cases, as it selects the window. The length case asks window
        // 0, which is 0x1000 bytes, for two pages, and the last case gives 16, which is no
        // multiple of a page.
        off_t offset;
    } cases[] = {
        {"window 3 is not a map", 4096, 3 * static_cast<off_t>(page())},
        {"beyond the last map", 4096, 9 * static_cast<off_t>(page())},
        {"longer than the window", 2 * page(), 0},
        {"offset inside a page", 4096, 16},
    };
    for (const auto& c : cases) {
        // A call that succeeds leaves errno alone, so without this an EINVAL from the case before
        // could satisfy the check below.
        errno = 0;
        EXPECT_EQ(mmap(nullptr, c.length, PROT_READ, MAP_SHARED, fd, c.offset), MAP_FAILED) << c.what;
        EXPECT_EQ(errno, EINVAL) << c.what;
    }
    close(fd);
}

// The FPGA design has no interrupt line: the driver answers the interrupt
// count and the interrupt switch with EIO, blocking or not, after checking
// the count. /dev/uio0 is the node /dev/uio/api names.
TEST_F(EmulatorCore, UioHasNoInterruptLine) {
    struct Case {
        int flags;
        size_t count;
        // The errors expected of read and of write. A count other than 4 gets EINVAL even though
        // the missing interrupt would fail it too, which shows that the count is checked first.
        int read_err, write_err;
    } cases[] = {
        {O_RDWR, 4, EIO, EIO},
        {O_RDWR | O_NONBLOCK, 4, EIO, EIO},
        {O_RDWR, 2, EINVAL, EINVAL},
        {O_RDWR, 8, EINVAL, EINVAL},
    };
    for (const char* node : {"/dev/uio/api", "/dev/uio0"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(node) + " count " + std::to_string(c.count));
            const int fd = open(node, c.flags);
            ASSERT_GE(fd, 0) << strerror(errno);
            // Two words, so that the count of 8 has a full buffer behind it; the counts of 2 and 4
            // use its beginning.
            uint32_t word[2] = {1, 0};
            errno = 0;
            EXPECT_EQ(read(fd, word, c.count), -1);
            EXPECT_EQ(errno, c.read_err);
            errno = 0;
            EXPECT_EQ(write(fd, word, c.count), -1);
            EXPECT_EQ(errno, c.write_err);
            close(fd);
        }
    }
    // Both names reach the same registers.
    const int fd = open("/dev/uio0", O_RDWR | O_SYNC);
    ASSERT_GE(fd, 0);
    void* hk = mmap(nullptr, page(), PROT_READ, MAP_SHARED, fd, 0);
    ASSERT_NE(hk, MAP_FAILED);
    // The id at the start of window 0, written out as a number; the fortified probe's test below
    // expects the same one, so a change of the default id touches both.
    EXPECT_EQ(*static_cast<volatile uint32_t*>(hk), 0x51A20100u);
    munmap(hk, page());
    close(fd);
}

// Gives the attribute's text, or the error's text in parentheses, so that one string comparison
// can check either a value or an absence. It makes a single read of at most 256 bytes.
std::string attribute(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return "(" + std::string(strerror(errno)) + ")";
    char buf[256];
    const ssize_t n = read(fd, buf, sizeof buf);
    close(fd);
    // The buffer has no terminating zero, so the string is built from the count that read
    // returned.
    return n < 0 ? "(" + std::string(strerror(errno)) + ")" : std::string(buf, static_cast<size_t>(n));
}

// Reads the attributes through the helper above, then unloads the design as its last step, since
// the directory is gone from then on.
TEST_F(EmulatorCore, UioClassDirectoryDescribesTheDevice) {
    const std::string dir = "/sys/class/uio/uio0/";
    EXPECT_EQ(attribute(dir + "name"), "api\n");
    EXPECT_EQ(attribute(dir + "version"), "devicetree\n");
    EXPECT_EQ(attribute(dir + "event"), "0\n");
    EXPECT_EQ(attribute(dir + "dev"), "246:0\n");
    // Window N at 0x40000000 + N MiB; the UIO core lists maps up to the first
    // empty one, so window 4 maps but is not listed after the empty map 3.
    struct Map {
        const char* name;
        const char* addr;
        const char* size;
    } maps[] = {{"hk", "0x40000000", "0x00001000"}, {"osc", "0x40100000", "0x00030000"}, {"gen", "0x40200000", "0x00030000"}};
    // The index is also the map's number, so the order of the table matters: for n = 2 the path
    // ends in maps/map2/ and the address is 0x40000000 + 2 * 0x100000 = 0x40200000.
    for (int n = 0; n < 3; ++n) {
        const std::string map = dir + "maps/map" + std::to_string(n) + "/";
        EXPECT_EQ(attribute(map + "name"), std::string(maps[n].name) + "\n");
        EXPECT_EQ(attribute(map + "addr"), std::string(maps[n].addr) + "\n");
        EXPECT_EQ(attribute(map + "size"), std::string(maps[n].size) + "\n");
        EXPECT_EQ(attribute(map + "offset"), "0x0\n");
    }
    EXPECT_EQ(attribute(dir + "maps/map3/addr"), "(No such file or directory)");
    errno = 0;
    EXPECT_EQ(open((dir + "name").c_str(), O_WRONLY), -1);
    EXPECT_EQ(errno, EACCES);
    ASSERT_EQ(qztest::qzsim({"set", b->dir(), "fpga", "unloaded"}).status, 0);
    EXPECT_EQ(attribute(dir + "name"), "(No such file or directory)");
}

// The device node comes and goes with the fpga setting while this process stays attached: the
// change made by a separate qz-sim command is seen at the next open.
TEST_F(EmulatorCore, BoardWithoutItsFpgaDesignHasNoUioDevice) {
    auto r = qztest::qzsim({"set", b->dir(), "fpga", "unloaded"});
    ASSERT_EQ(r.status, 0) << r.err;
    errno = 0;
    EXPECT_EQ(open("/dev/uio/api", O_RDWR | O_SYNC), -1);
    EXPECT_EQ(errno, ENOENT);
    // An unknown value is a usage error, status 2, like the bad arguments in PeekPokeAndShow.
    EXPECT_EQ(qztest::qzsim({"set", b->dir(), "fpga", "maybe"}).status, 2);
    ASSERT_EQ(qztest::qzsim({"set", b->dir(), "fpga", "loaded"}).status, 0);
    int fd = open("/dev/uio/api", O_RDWR | O_SYNC);
    EXPECT_GE(fd, 0);
    close(fd);
}

TEST_F(EmulatorCore, UnmodelledBoardPathsFailClosed) {
    // The last path still leads below /sys once its dots are resolved, so a spelling with .. must
    // not get through to the host's own /sys/kernel.
    for (const char* path : {"/dev/i2c-9", "/dev/uio/other", "/dev/spidev7.0", "/sys/class/thermal/zone0/temp",
                             "/sys/../sys/kernel/debug"}) {
        errno = 0;
        EXPECT_EQ(open(path, O_RDONLY), -1) << path;
        EXPECT_EQ(errno, ENOENT) << path;
    }
    // The host's own devices stay the host's.
    int null_fd = open("/dev/null", O_WRONLY);
    EXPECT_GE(null_fd, 0);
    close(null_fd);
}

// Programs often look before they open, so stat, lstat, access and opendir have to agree with open
// on what exists, what kind of thing it is and whether it can be written.
TEST_F(EmulatorCore, MetadataOfBoardPathsComesFromTheModels) {
    struct stat st;
    ASSERT_EQ(stat("/dev/uio/api", &st), 0) << strerror(errno);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    ASSERT_EQ(stat(kEeprom, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 8192);
    ASSERT_EQ(lstat("/sys/bus/i2c/devices", &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(access("/dev/i2c-0", F_OK), 0);
    errno = 0;
    // EACCES rather than ENOENT: the file is there but read-only, the same answer an open for
    // writing gets in the XADC test below.
    EXPECT_EQ(access(kXadc0, W_OK), -1);
    EXPECT_EQ(errno, EACCES);
    // Fail closed: what no model serves does not exist, whatever the host has.
    for (const char* path : {"/sys/kernel", "/dev/i2c-9", "/sys/class/thermal"}) {
        errno = 0;
        EXPECT_EQ(stat(path, &st), -1) << path;
        EXPECT_EQ(errno, ENOENT) << path;
        EXPECT_EQ(access(path, F_OK), -1) << path;
        EXPECT_EQ(opendir(path), nullptr) << path;
    }
    DIR* dir = opendir("/sys/bus/i2c/devices");
    ASSERT_NE(dir, nullptr) << strerror(errno);
    // Set by or-ing over the whole listing rather than stopping at the match, so the directory is
    // read to its end.
    bool eeprom = false;
    // readdir64: under qemu-user a 32-bit readdir overflows on the host's 64-bit directory offsets.
    while (dirent64* e = readdir64(dir)) eeprom |= std::string(e->d_name) == "0-0050";
    closedir(dir);
    EXPECT_TRUE(eeprom);
}

// The attribute keeps its 8192 bytes whatever is asked of it: truncation is ignored, a write
// across the end is cut short and one that starts at the end fails.
TEST_F(EmulatorCore, EepromBehavesAsFixedSizeBinaryAttribute) {
    std::string before = b->read_file(kEeprom);
    ASSERT_EQ(before.size(), 8192u);

    // The flags a program uses to replace an ordinary file. Creation and truncation must both be
    // harmless here, and the mode argument is there because O_CREAT requires one.
    int fd = open(kEeprom, O_RDWR | O_TRUNC | O_CREAT, 0600);
    ASSERT_GE(fd, 0) << strerror(errno);
    struct stat st;
    // Looks at the file under the board's directory, not at the board path, so the size is the
    // stored one and not a model's answer.
    ASSERT_EQ(stat((b->dir() + kEeprom).c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 8192) << "truncation must not shrink it";

    char buf[16] = {};
    // From 8190 there are 8192 - 8190 = 2 bytes left, so two of the ten are taken and the short
    // count is returned without an error.
    EXPECT_EQ(pwrite(fd, "ABCDEFGHIJ", 10, 8190), 2);  // cut at the end
    errno = 0;
    EXPECT_EQ(pwrite(fd, "A", 1, 8192), -1);
    EXPECT_EQ(errno, EFBIG);
    EXPECT_EQ(pread(fd, buf, 10, 8190), 2);
    EXPECT_EQ(std::string(buf, 2), "AB");
    // At the same offset where a write fails with EFBIG, a read reports the end of the file with
    // 0.
    EXPECT_EQ(pread(fd, buf, 10, 8192), 0);
    // The pread and pwrite calls above do not move the file position, so the plain write needs
    // this seek to land on bytes 8 and 9.
    EXPECT_EQ(lseek(fd, 8, SEEK_SET), 8);
    EXPECT_EQ(write(fd, "xy", 2), 2);
    close(fd);

    std::string after = b->read_file(kEeprom);
    ASSERT_EQ(after.size(), 8192u);
    // The untouched bytes before the write show that the O_TRUNC open cleared no contents either.
    EXPECT_EQ(after.substr(0, 8), before.substr(0, 8));
    EXPECT_EQ(after.substr(8, 2), "xy");

    FILE* f = fopen(kEeprom, "w+");  // stdio truncation is no different
    ASSERT_NE(f, nullptr);
    fclose(f);
    EXPECT_EQ(b->read_file(kEeprom).size(), 8192u);
}

TEST_F(EmulatorCore, EepromMovesAtMostAPagePerCall) {
    // sysfs hands a binary attribute one page at a time.
    int fd = open(kEeprom, O_RDWR);
    ASSERT_GE(fd, 0) << strerror(errno);
    std::vector<char> buf(8192, 'x');
    // The buffer covers all 8192 bytes, yet one call moves 4096; a program has to loop on the
    // count to store the rest.
    EXPECT_EQ(pwrite(fd, buf.data(), buf.size(), 0), 4096);
    EXPECT_EQ(pread(fd, buf.data(), buf.size(), 0), 4096);
    // The position is still 0 after the two positioned calls, so two reads of 4096 reach 8192 and
    // the third finds the end.
    EXPECT_EQ(read(fd, buf.data(), buf.size()), 4096);
    EXPECT_EQ(read(fd, buf.data(), buf.size()), 4096);
    EXPECT_EQ(read(fd, buf.data(), buf.size()), 0);
    close(fd);
    const std::string after = b->read_file(kEeprom);
    EXPECT_EQ(after.substr(0, 4096), std::string(4096, 'x'));
    // The first byte past the page still has its erased value, so the part of the write that was
    // not counted was not stored either.
    EXPECT_EQ(after[4096], '\xFF');
}

// The text has to parse through stdio as a number, and the range 0 to 4095 is that of a 12-bit
// conversion.
TEST_F(EmulatorCore, XadcRawFilesAreReadOnlyDecimalNumbers) {
    FILE* f = fopen(kXadc0, "r");
    ASSERT_NE(f, nullptr);
    int raw = -1;
    EXPECT_EQ(fscanf(f, "%d", &raw), 1);
    fclose(f);
    EXPECT_GE(raw, 0);
    EXPECT_LE(raw, 4095);
    errno = 0;
    EXPECT_EQ(open(kXadc0, O_WRONLY), -1);
    EXPECT_EQ(errno, EACCES);
}

// As a sysfs read shows the value now: a file held open sees a change of
// the input at its next read from the start.
TEST_F(EmulatorCore, AnOpenXadcFileShowsTheInputAsItIsNow) {
    const int fd = open(kXadc0, O_RDONLY);
    ASSERT_GE(fd, 0);
    char buf[16] = {};
    // The count includes the newline: three digits make 4 bytes, and the later value, 4095, makes
    // 5.
    ASSERT_EQ(pread(fd, buf, sizeof buf, 0), 4);
    EXPECT_EQ(std::string(buf, 4), "293\n");
    ASSERT_EQ(qztest::qzsim({"set", b->dir(), "ai0.raw", "4095"}).status, 0);
    ASSERT_EQ(pread(fd, buf, sizeof buf, 0), 5);
    EXPECT_EQ(std::string(buf, 5), "4095\n");
    close(fd);
}

// The comparisons are exact, so sleeps must add precisely what was asked, and the other calls made
// in between must add nothing. The totals are counted from t0, not from the sleep before.
TEST_F(EmulatorCore, SleepsAdvanceBoardTimeOnly) {
    qzsim::Board board = b->board();
    uint64_t t0 = board.now_ns();
    usleep(50000);
    EXPECT_EQ(board.now_ns() - t0, 50000000u);
    struct timespec ts{1, 500};
    EXPECT_EQ(nanosleep(&ts, nullptr), 0);
    // 50,000,000 ns from the usleep and 1,000,000,500 ns from this sleep.
    EXPECT_EQ(board.now_ns() - t0, 1050000500u);
    ts = {0, 250};
    EXPECT_EQ(clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, nullptr), 0);
    EXPECT_EQ(sleep(3), 0u);
    // The 250 ns and the 3 s are added to 1,050,000,500, which gives 4,050,000,750.
    EXPECT_EQ(board.now_ns() - t0, 4050000750u);
    // The nanoseconds field may go up to 999,999,999, so this value is one too many.
    ts = {0, 1000000000};  // invalid: the system's answer
    EXPECT_EQ(nanosleep(&ts, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
}

// Each device call answers what changed since the last one, however many
// calls before it found nothing to do: a store into a window, a stored
// setting. A sleep leaves a capture at the sleep's end.
TEST_F(EmulatorCore, EachReachAnswersWhatChangedSinceTheLast) {
    namespace hk = qzsim::hk_map;
    namespace osc = qzsim::osc_map;
    const int uio = open("/dev/uio/api", O_RDWR);
    ASSERT_GE(uio, 0);
    auto* hk_words = static_cast<volatile uint32_t*>(mmap(nullptr, hk::kSize, PROT_READ | PROT_WRITE, MAP_SHARED, uio, 0));
    auto* osc_words = static_cast<volatile uint32_t*>(
        mmap(nullptr, osc::kSize, PROT_READ | PROT_WRITE, MAP_SHARED, uio, static_cast<off_t>(page())));
    ASSERT_NE(hk_words, MAP_FAILED);
    ASSERT_NE(osc_words, MAP_FAILED);
    // A device call of its own, a window of none.
    const auto reach = [] { close(open("/dev/i2c-0", O_RDWR)); };
    // Two calls with nothing changed come first, so that the store below is made after the
    // emulator has already found nothing to do.
    reach();
    reach();

    // Overwrites the id, which a program cannot keep changed: the next device call puts the
    // board's value back.
    hk_words[hk::kId / 4] = 0;
    reach();
    EXPECT_EQ(hk_words[hk::kId / 4], qzsim::InitOptions().id) << "a program's store";

    ASSERT_TRUE(b->board().set_setting("hk.exp.p", "0x0000000F"));  // stored, no tick run
    reach();
    EXPECT_EQ(hk_words[hk::kInput[0] / 4], 0x0Fu) << "a setting stored since";

    // Both stores are made before the next device call, which therefore finds the capture armed
    // with its decimation already set.
    osc_words[osc::kDecimation / 4] = 64;
    osc_words[osc::kConfig / 4] = osc::kReset | osc::kArm;
    reach();
    reach();
    // Read after two device calls, so the start of the capture has been dealt with and what moves
    // the pointer next is the sleep. No device call stands between the sleep and the second
    // reading.
    const uint32_t before = osc_words[osc::kWritePointer / 4];
    usleep(1000);
    const uint32_t after = osc_words[osc::kWritePointer / 4];
    EXPECT_NE(after, before) << "the capture at the sleep's end";
    reach();
    EXPECT_EQ(osc_words[osc::kWritePointer / 4], after) << "no time passed since";

    osc_words[osc::kConfig / 4] = 0;
    // The casts take off volatile, which munmap's plain void pointer parameter does not accept.
    munmap(const_cast<uint32_t*>(hk_words), hk::kSize);
    munmap(const_cast<uint32_t*>(osc_words), osc::kSize);
    close(uio);
}

// After a detach the same calls in the same process go to the host and leave no journal lines, for
// an ordinary file as for a path under /sys.
TEST_F(EmulatorCore, DetachedProcessIsInert) {
    qzsim_detach();
    EXPECT_EQ(qzsim_board(), nullptr);
    std::string file = b->dir() + "/plain-file";
    int fd = open(file.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(write(fd, "abc", 3), 3);
    close(fd);
    // A board path now goes to the system (read-only, and absent there), unseen by the emulator.
    EXPECT_EQ(open("/sys/class/qz-sim-absent-node", O_RDONLY), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_TRUE(b->journal().empty());
    // Puts back the attachment that the test began with, for whatever uses the board after it.
    ASSERT_EQ(qzsim_attach(b->dir().c_str()), 0);
}

// A fork without an exec: the child goes on with the emulator state copied from its parent, and
// its store must reach the board that the parent sees.
TEST_F(EmulatorCore, ForkedChildKeepsTheBoard) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int fd = open("/dev/uio/api", O_RDWR | O_SYNC);
        // Window 4, ams. An open that failed would give descriptor -1, which makes this mapping
        // fail and the child end with status 1.
        void* p = mmap(nullptr, 0x30, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 4 * static_cast<off_t>(page()));
        if (p == MAP_FAILED) _exit(1);
        static_cast<volatile uint32_t*>(p)[0x20 / 4] = 0x009C0000u;
        munmap(p, 0x30);
        close(fd);
        // Uses _exit so that the child does not run the test program's exit handlers or flush its
        // copy of the stdio buffers.
        _exit(0);
    }
    int status;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(b->peek("ams", 0x20), 0x009C0000u);
    // The line carries the child's pid, so the journal tells the two processes apart.
    EXPECT_TRUE(journal_has(b->journal(), {std::to_string(pid), "map /dev/uio/api"}));
}

TEST_F(EmulatorCore, ConcurrentThreadsOpenMapAndClose) {
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // The thread's number is captured by value because the loop goes on changing it; the
        // counter is captured by reference and outlives the threads, which are joined below.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                int fd = open("/dev/uio/api", O_RDWR | O_SYNC);
                // Words 0-7 of the analog-mixed-signal window: plain memory, no FPGA logic.
                void* p = mmap(nullptr, 0x30, PROT_READ | PROT_WRITE, MAP_SHARED, fd,
                               4 * static_cast<off_t>(page()));
                // A failed mapping is counted and the turn skipped, since storing through
                // MAP_FAILED would crash the whole test.
                if (fd < 0 || p == MAP_FAILED) {
                    ++failures;
                    continue;
                }
                // Each thread has a word of its own, thread 7 the one at byte offset 28, so the
                // threads' stores never overlap and the final values are certain.
                static_cast<volatile uint32_t*>(p)[t] = static_cast<uint32_t>(i);
                if (munmap(p, 0x30) != 0 || close(fd) != 0) ++failures;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    // Each thread's last turn stores i = 49; any other value means that a store was lost or went
    // elsewhere.
    for (int t = 0; t < 8; ++t) EXPECT_EQ(b->peek("ams", static_cast<uint32_t>(t) * 4), 49u);
}

TEST(EmulatorRun, ProgramRunsOnTheBoardWithItsOwnStatus) {
    qztest::TempBoard board;
    auto r = qztest::run_on_board(board.dir(), {"/bin/sh", "-c", "head -c 4 /sys/bus/i2c/devices/0-0050/eeprom; exit 7"});
    EXPECT_EQ(r.status, 7) << r.err;
    EXPECT_EQ(r.out, "QZB1");
}

TEST(EmulatorRun, LibmIsLoadedOnlyWhenAModelNeedsIt) {
    // Loaded into qz-sim run and into every program of the board, it would
    // cost each start more than the rest of the emulator's own set-up.
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' runtime brings libm into every process";
#elif defined(__arm__)
    GTEST_SKIP() << "32-bit ARM has no instruction for the models' floor and ceil: libm is linked in";
#endif
    qztest::TempBoard board;
    // Shows the memory maps of two processes: $$ is the program that the runner started, and $PPID
    // is the runner itself.
    auto r = qztest::run_on_board(board.dir(), {"/bin/sh", "-c", "cat /proc/$$/maps /proc/$PPID/maps"});
    ASSERT_EQ(r.status, 0) << r.err;
    // This check and the next prove that both processes' maps were really printed; without them,
    // the absence of libm would mean nothing.
    EXPECT_NE(r.out.find("/libqzsim"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("/qz-sim\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("/libm."), std::string::npos) << r.out;
}

TEST(EmulatorRun, RealtimeBoardClockFollowsTheWallClock) {
    qztest::TempBoard board;
    // Virtual: exactly the time asked; real time: at least that, as it really passed.
    auto r = qztest::run_on_board(board.dir(), {"/bin/sh", "-c", "sleep 0.25"});
    ASSERT_EQ(r.status, 0) << r.err;
    // 0.25 s in nanoseconds, to the digit, as the first run sleeps in board time.
    EXPECT_EQ(board.board().now_ns(), 250000000u);
    r = qztest::run_program({QZSIM_CLI, "run", "--realtime", board.dir(), "--", "/bin/sh", "-c", "sleep 0.25"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The second run goes on with the same board's clock, so its 250 ms come on top of the first
    // run's: at least 500,000,000 ns.
    EXPECT_GE(board.board().now_ns(), 500000000u);
}

TEST(EmulatorRun, ShellToolsSeeTheBoardsFiles) {
    qztest::TempBoard board;
    // The commands are chained with &&, so a wrong answer from either test shows as a failing
    // status and a missing listing.
    auto r = qztest::run_on_board(board.dir(), {"/bin/sh", "-c",
                                                "test -e /dev/uio/api && test ! -e /sys/kernel && "
                                                "ls /sys/bus/i2c/devices"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "0-0050\ni2c-0\n");
}

TEST(EmulatorRun, ShellRedirectionsReachTheModels) {
    // The shell opens the file, dups it onto stdout and closes the original.
    qztest::TempBoard board;
    // Also opens the value file as descriptor 3 for a cat that never reads it; an extra board
    // descriptor must not disturb the output, which is the direction alone.
    auto r = qztest::run_on_board(board.dir(), {"/bin/sh", "-c",
                                                "echo 960 > /sys/class/gpio/export && "
                                                "cat /sys/class/gpio/gpio960/direction 3</sys/class/gpio/gpio960/value"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "in\n");
    EXPECT_TRUE(journal_has(board.journal(), {"gpio export 960"})) << "the write went to the placeholder";
}

// The probe reports on each of its calls in its output, so the phrase that is missing tells which
// call went past the emulator.
TEST(EmulatorRun, FortifiedAndLargeFileVariantsAreCaught) {
    qztest::TempBoard board;
    auto r = qztest::run_on_board(board.dir(), {FORTIFIED_PROBE});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("read 4 QZB1"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("pread-at-end 2"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("fopen ok"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("id 0x51A20100"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("nanosleep 0"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("i2c-slave 0"), std::string::npos) << r.out;
    EXPECT_EQ(board.board().now_ns(), 2000000000u) << "the sleep is board time";
}

TEST(EmulatorRun, RefusesWhatCannotBeEmulated) {
    qztest::TempBoard board;
    auto not_board = qztest::run_on_board("/nonexistent-board", {"/bin/true"});
    EXPECT_EQ(not_board.status, 2);
    EXPECT_NE(not_board.err.find("not an emulated board"), std::string::npos);
#ifdef STATIC_PROBE
    auto r = qztest::run_on_board(board.dir(), {STATIC_PROBE});
    // The runner refuses before starting anything, with the same status 2 as for a directory that
    // is no board.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "") << "a static program must never start unemulated";
    EXPECT_NE(r.err.find("statically linked"), std::string::npos) << r.err;
#endif
    // A board named in the environment that is not a board stops the program
    // before main rather than letting it reach the real system.
    // (A sanitized emulator preloaded ahead of its runtime needs the link-order check off.)
    auto env = qztest::run_program({"/bin/true"}, {std::string("LD_PRELOAD=") + QZSIM_PRELOAD,
                                                  "QZ_SIM_BOARD=/nonexistent-board",
                                                  "ASAN_OPTIONS=verify_asan_link_order=0"});
    // Left to run, /bin/true would end with 0, so 125 shows that it was stopped first.
    EXPECT_EQ(env.status, 125);
}

TEST(EmulatorRun, JournalKeepsTheLinesOfKilledAndForkedPrograms) {
    // Lines gather in the board's region: a program killed before it could
    // write them out, or a child that execs, loses none, and they stay in
    // the order the board saw them.
    qztest::TempBoard board;
    // Three ways for lines to go missing: a child that ends normally, a subshell that replaces
    // itself by exec, and the shell killing itself with a signal it cannot handle.
    auto r = qztest::run_on_board(board.dir(), {"/bin/sh", "-c",
                                                "head -c 1 /sys/bus/i2c/devices/0-0050/eeprom >/dev/null; "
                                                "(exec cat /sys/class/gpio/export >/dev/null 2>&1); "
                                                "kill -KILL $$"});
    // The runner reports a program's death by signal as a shell does: 128 + 9 = 137.
    EXPECT_EQ(r.status, 128 + SIGKILL) << r.err;
    const auto lines = board.journal();
    // The index of the first journal line that contains the text, or -1, so that the order of two
    // events can be checked by comparing numbers.
    const auto at = [&](const char* needle) {
        for (size_t i = 0; i < lines.size(); ++i)
            if (lines[i].find(needle) != std::string::npos) return static_cast<long>(i);
        return -1L;
    };
    EXPECT_GE(at("open /sys/bus/i2c/devices/0-0050/eeprom"), 0);
    // If the export line were missing, its -1 would be greater than no index, so this check fails
    // then too.
    EXPECT_GT(at("open /sys/class/gpio/export"), at("close /sys/bus/i2c/devices/0-0050/eeprom"));
}

TEST(EmulatorRun, JournalLinesBeginWithBoardTimeAndPid) {
    qztest::TempBoard board;
    // The exec keeps the shell's pid, so the pid echoed first is also the one in the journal line
    // of head. The sleep puts 2.062500000 in front of it.
    auto r = qztest::run_on_board(board.dir(), {"/bin/sh", "-c",
                                                "echo $$; sleep 2.0625; "
                                                "exec head -c 1 /sys/bus/i2c/devices/0-0050/eeprom >/dev/null"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string pid = r.out.substr(0, r.out.find('\n'));
    EXPECT_TRUE(journal_has(board.journal(), {"2.062500000 " + pid + " open /sys/bus/i2c/devices/0-0050/eeprom"}))
        << (board.journal().empty() ? "" : board.journal().front());
}

TEST(EmulatorRun, AFileSizeLimitCostsJournalLinesNotThePrograms) {
    // Under ulimit -f the emulator's own journal write fails; it must not
    // raise SIGXFSZ on a program that never wrote a file.
    qztest::TempBoard board;
    // The word after the script becomes $0 and the rest become $@, so the exec turns this shell
    // into the qz-sim run command with the limit already in force.
    auto r = qztest::run_program({"/bin/sh", "-c", "ulimit -f 0; exec \"$0\" \"$@\"", QZSIM_CLI, "run", board.dir(),
                                  "--", "/bin/sh", "-c", "head -c 4 /sys/bus/i2c/devices/0-0050/eeprom"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "QZB1");
    // The loss is not silent: the journal command reports it on its standard error.
    EXPECT_NE(qztest::qzsim({"journal", board.dir()}).err.find("journal lines were lost"), std::string::npos);
}

// A runner started in the background, its program a shell that reports its
// pid and then blocks in cat on the runner's stdin.
struct BackgroundRun {
    // The fields stay -1 for what did not start, and the caller tests the program's pid before it
    // uses the rest.
    pid_t runner = -1;
    pid_t program = -1;
    int to_program = -1;    // its stdin: held open so cat never ends by itself
    int from_program = -1;  // its stdout: ends only when no process holds it
};

// Returns once the shell has printed its pid, or after ten seconds without it. As cat is started
// by exec, that pid is also the one of the process that then blocks.
BackgroundRun start_blocked_program(const std::string& board) {
    BackgroundRun run;
    int in[2], out[2];
    // Close-on-exec keeps the original pipe ends out of the runner. Otherwise it would hold the
    // writing end of its program's stdin. The dup2 copies on 0 and 1 do not carry the flag and
    // survive.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return run;
    run.runner = fork();
    if (run.runner == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        execl(QZSIM_CLI, QZSIM_CLI, "run", board.c_str(), "--", "/bin/sh", "-c", "echo $$; exec cat",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    close(in[0]);
    // The test must not keep a writing end itself, or output_closed would never see the end of the
    // pipe.
    close(out[1]);
    run.to_program = in[1];
    run.from_program = out[0];
    // Zeroed and read into with one byte to spare, so the text is always terminated for atoi,
    // which stops at the newline.
    char line[32] = {0};
    struct pollfd pfd{out[0], POLLIN, 0};
    if (poll(&pfd, 1, 10000) == 1 && read(out[0], line, sizeof line - 1) > 0) run.program = atoi(line);
    return run;
}

// The process's wait status, or -1 when it does not end within ten seconds.
int wait_status(pid_t pid) {
    // A thousand tries of 10 ms make the ten seconds. This needs a process that is not attached to
    // a board: in an attached one usleep moves board time, and the tries would be used up almost
    // at once.
    for (int i = 0; i < 1000; ++i) {
        int status = 0;
        // With WNOHANG the call gives 0 while the process is still running, so the pid means that
        // it has ended and been reaped.
        if (waitpid(pid, &status, WNOHANG) == pid) return status;
        usleep(10000);
    }
    return -1;
}

// Whether no process holds the program's stdout any more, within ten seconds.
bool output_closed(int fd) {
    char buf[64];
    struct pollfd pfd{fd, POLLIN, 0};
    // Poll also wakes when the last writer closes, and the read then gives 0. Any text still in
    // the pipe is read and dropped first.
    while (poll(&pfd, 1, 10000) == 1) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n == 0) return true;
        if (n < 0) return false;
    }
    return false;
}

TEST(EmulatorRun, SignalsReachTheProgramAndItDiesWithItsRunner) {
    qztest::TempBoard board;
    // SIGKILL is in the list because the runner cannot catch it and so cannot pass it on; the
    // program has to end all the same.
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGKILL}) {
        BackgroundRun run = start_blocked_program(board.dir());
        ASSERT_GT(run.program, 0) << "the program did not start";
        // Sent to the runner alone, not to the program or to a process group.
        kill(run.runner, sig);
        const int status = wait_status(run.runner);
        if (sig == SIGKILL) {
            EXPECT_TRUE(WIFSIGNALED(status)) << status;
        } else {
            // The runner ends as its program did: killed by the signal passed on.
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + sig) << strsignal(sig) << ": " << status;
        }
        const bool ended = output_closed(run.from_program);
        EXPECT_TRUE(ended) << strsignal(sig) << ": the program outlived its runner";
        // After a failure the leftover processes are killed, so that they do not outlive the test;
        // the runner is waited for as well, being this process's child.
        if (!ended) kill(run.program, SIGKILL);
        if (status == -1) kill(run.runner, SIGKILL), waitpid(run.runner, nullptr, 0);
        // Closed no earlier than this: cat would end by itself at the end of its input, and the
        // test would pass without the signal doing anything.
        close(run.to_program);
        close(run.from_program);
    }
}

TEST(EmulatorCli, PeekPokeAndShow) {
    qztest::TempBoard board;
    EXPECT_EQ(qztest::qzsim({"poke", board.dir(), "gen", "0x8", "0x12345678"}).status, 0);
    // Two words from byte offset 4 are those at 4 and 8, so the untouched word comes first and the
    // poked one second.
    auto p = qztest::qzsim({"peek", board.dir(), "gen", "4", "2"});
    EXPECT_EQ(p.status, 0);
    EXPECT_EQ(p.out, "0x00000000\n0x12345678\n");
    p = qztest::qzsim({"peek", board.dir(), "gen", "08"});  // decimal, not octal
    EXPECT_EQ(p.status, 0) << p.err;
    EXPECT_EQ(p.out, "0x12345678\n");
    // Each is refused with status 2: an unknown window, an offset just past the hk registers, one
    // that is not a multiple of 4, a count that runs from 0x40 past the end at 0x44, a value wider
    // than 32 bits, and an unknown command.
    for (const auto& bad : std::vector<std::vector<std::string>>{
             {"peek", board.dir(), "nope", "0"},
             {"peek", board.dir(), "hk", "0x44"},
             {"peek", board.dir(), "hk", "2"},
             {"peek", board.dir(), "hk", "0x40", "2"},
             {"poke", board.dir(), "hk", "0", "0x1FFFFFFFF"},
             {"frobnicate"}}) {
        // The last command has a single word, so the message looks at the length before it names
        // the window.
        EXPECT_EQ(qztest::qzsim(bad).status, 2) << bad[0] << " " << (bad.size() > 2 ? bad[2] : "");
    }
    auto show = qztest::qzsim({"show", board.dir(), "--json"});
    EXPECT_EQ(show.status, 0);
    EXPECT_EQ(show.out.front(), '{');
    EXPECT_NE(show.out.find("\"gen_ch1_fs_x5\":4.9512"), std::string::npos) << show.out;
}

TEST(EmulatorCli, InitRefusesADirectoryThatIsNotABoard) {
    qztest::TempBoard board;
    std::string other = board.dir() + "/precious";
    mkdir(other.c_str(), 0700);
    // The stream is a temporary that closes at the end of the statement, so the file is written
    // before init looks at the directory.
    std::ofstream(other + "/notes.txt") << "keep me";
    auto r = qztest::qzsim({"init", other});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("not an emulated board"), std::string::npos);
    EXPECT_EQ(qztest::qzsim({"init", board.dir()}).status, 0) << "re-initialising a board is allowed";
}

}  // namespace
