// Programs that no one here wrote, on an emulated board: Debian's i2c-tools,
// gpiod tools and python3-periphery,
// the shell and ls. They catch what the emulator's own tests share its
// assumptions about. Directory listings of the board are tested here too.
#include <gtest/gtest.h>

#include <dirent.h>
#include <errno.h>
#include <glob.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "board_fixture.h"

namespace {

// A final newline adds no empty last element, and empty text gives an empty vector, so "a\nb\n" is
// two lines. The size checks in the tests below count on that.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// A directory that can't be opened gives a set with one element, the error text in parentheses, so
// a test can expect a failure with the same comparison as a listing. The names "." and ".." are
// kept. A set has no order and drops duplicates, so neither is tested through this function.
std::set<std::string> listing(const char* path) {
    std::set<std::string> names;
    DIR* dir = opendir(path);
    if (!dir) return {"(" + std::string(strerror(errno)) + ")"};
    while (dirent64* e = readdir64(dir)) names.insert(e->d_name);
    closedir(dir);
    return names;
}

// For directories where only some names matter: extra names pass. A failed listing doesn't, since
// its one element is the error text.
bool contains(const std::set<std::string>& names, std::initializer_list<const char*> wanted) {
    return std::all_of(wanted.begin(), wanted.end(), [&](const char* w) { return names.count(w) != 0; });
}

// These tests call opendir, glob and scandir in the test process itself. The later ones start
// separate programs with run_on_board.
class BoardListing : public qztest::BoardTest {};

TEST_F(BoardListing, DirectoriesKeptInModelsListWhatTheBoardHas) {
    // Exact while no line is exported yet, so this has to come before the write to export below.
    EXPECT_EQ(listing("/sys/class/gpio"), (std::set<std::string>{".", "..", "export", "unexport", "gpiochip906"}));
    FILE* f = fopen("/sys/class/gpio/export", "w");
    ASSERT_NE(f, nullptr);
    fputs("960", f);
    // stdio holds the number in its buffer until the close, so the listings that expect gpio960
    // must come after this line.
    fclose(f);
    EXPECT_TRUE(contains(listing("/sys/class/gpio"), {"gpio960"}));
    EXPECT_EQ(listing("/sys/class/gpio/gpio960"),
              (std::set<std::string>{".", "..", "active_low", "device", "direction", "edge", "uevent", "value"}));
    EXPECT_EQ(listing("/sys/class/gpio/gpio960/device"), (std::set<std::string>{".", "..", "dev", "uevent"}));
    EXPECT_EQ(listing("/sys/class/gpio/gpiochip906"),
              (std::set<std::string>{".", "..", "base", "label", "ngpio", "uevent"}));
    // The i2c-dev class, the adapters beside the chips, /dev/uio.
    EXPECT_EQ(listing("/sys/class/i2c-dev"), (std::set<std::string>{".", "..", "i2c-0"}));
    EXPECT_EQ(listing("/sys/bus/i2c/devices"), (std::set<std::string>{".", "..", "0-0050", "i2c-0"}));
    EXPECT_EQ(listing("/dev/uio"), (std::set<std::string>{".", "..", "api"}));
    EXPECT_EQ(listing("/sys/class/uio/uio0/maps"), (std::set<std::string>{".", "..", "map0", "map1", "map2"}));
    EXPECT_EQ(listing("/sys/class/uio/uio0/maps/map1"),
              (std::set<std::string>{".", "..", "addr", "name", "offset", "size"}));
    // The second adapter is attached only now because the listings above are exact and name i2c-0
    // alone.
    auto r = qztest::qzsim({"attach", b->dir(), "i2c", "1", "0x20"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(listing("/sys/class/i2c-dev"), {"i2c-0", "i2c-1"}));
    EXPECT_TRUE(contains(listing("/sys/class/i2c-dev/i2c-1"), {"name", "dev"}));
    // What is not there stays so.
    EXPECT_EQ(listing("/sys/class/gpio/gpio961"), (std::set<std::string>{"(No such file or directory)"}));
    EXPECT_EQ(listing("/sys/class/thermal"), (std::set<std::string>{"(No such file or directory)"}));
    // The name exists but is a file, so the error differs from the one for a missing path.
    EXPECT_EQ(listing("/sys/class/gpio/export"), (std::set<std::string>{"(Not a directory)"}));
}

TEST_F(BoardListing, DevListsTheBoardsNodesInPlaceOfTheHostsOfTheirFamilies) {
    // Attached before /dev is read, so that the listing has a node that was added to the board as
    // well as those it starts with.
    auto r = qztest::qzsim({"attach", b->dir(), "spi", "/dev/spidev2.0", "header1"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::set<std::string> dev = listing("/dev");
    EXPECT_TRUE(contains(dev, {"null", "zero", "i2c-0", "uio", "uio0", "spidev2.0"}));
    // The check above finds missing names; this loop finds surplus ones. rfind with position 0
    // matches only at the start of the name, so it is a prefix test: "uio" covers both the
    // directory uio and the node uio0. A name such as "mem" enters the branch and then fails, as
    // it isn't among the accepted ones.
    for (const std::string& name : dev) {
        // Every board-family entry is one the board has; the host's are hidden.
        if (name.rfind("i2c-", 0) == 0 || name.rfind("spidev", 0) == 0 || name.rfind("uio", 0) == 0 || name == "mem" ||
            name.rfind("gpiochip", 0) == 0 || name.rfind("iio:", 0) == 0 || name == "xdevcfg") {
            EXPECT_TRUE(name == "i2c-0" || name == "uio" || name == "uio0" || name == "spidev2.0" ||
                        name == "gpiochip0")
                << name;
        }
    }
    // Types as the board has them, for programs that look at d_type.
    DIR* dir = opendir("/dev");
    ASSERT_NE(dir, nullptr);
    // Looking up a name that was never listed yields 0, which is DT_UNKNOWN, so a missing entry
    // fails the type checks below too.
    std::map<std::string, unsigned char> types;
    while (dirent64* e = readdir64(dir)) types[e->d_name] = e->d_type;
    // The loop has read to the end of the stream, where the next read would return null without
    // this.
    rewinddir(dir);
    EXPECT_NE(readdir64(dir), nullptr) << "rewinddir starts again";
    EXPECT_GE(dirfd(dir), 0);
    closedir(dir);
    EXPECT_EQ(types["i2c-0"], DT_CHR);
    EXPECT_EQ(types["gpiochip0"], DT_CHR);
    EXPECT_EQ(types["uio"], DT_DIR);
    // glob matches the board's names, never the host's (the host's /sys/class
    // has its own entries).
    EXPECT_EQ(types["gpiochip0"], DT_CHR);
    glob_t g{};
    // With no flags glob sorts its results, so they can be compared with a vector in a fixed
    // order.
    ASSERT_EQ(glob("/sys/class/*", 0, nullptr, &g), 0);
    EXPECT_EQ(std::vector<std::string>(g.gl_pathv, g.gl_pathv + g.gl_pathc),
              (std::vector<std::string>{"/sys/class/gpio", "/sys/class/i2c-dev", "/sys/class/uio"}));
    // The paths belong to glob, and the comparison above has already copied them into strings.
    globfree(&g);
    // scandir sees the same.
    dirent** names = nullptr;
    const int n = scandir("/sys/class/gpio", &names, nullptr, alphasort);
    // Nothing is exported in this test, so the five are ".", "..", export, gpiochip906 and
    // unexport. alphasort puts the two dot names first, which leaves export at index 2.
    ASSERT_EQ(n, 5);
    EXPECT_STREQ(names[2]->d_name, "export");
    // scandir allocates each entry separately and the array as well, so both have to be freed, the
    // entries first.
    for (int i = 0; i < n; ++i) free(names[i]);
    free(names);
}

TEST_F(BoardListing, DirectoriesOfTheHostStayTheHosts) {
    // This path lies in the directory that holds the board's files, not under /sys or /dev, and
    // has to list as it is on the disk.
    const std::string dir = b->dir() + "/fpga";
    const std::set<std::string> names = listing(dir.c_str());
    EXPECT_TRUE(contains(names, {"window0", "window1", "window2", "window4"}));
}

// ---- the shell and ls ----------------------------------------------------------

TEST(ShellOnTheBoard, LsShowsWhatTheBoardWouldShow) {
    qztest::TempBoard board;
    auto r = qztest::run_on_board(board.dir(), {"/bin/sh", "-c",
                                                "ls /sys/class/gpio && echo 906 > /sys/class/gpio/export && "
                                                "ls /sys/class/gpio && ls /sys/bus/i2c/devices && ls -d /dev/i2c-* && "
                                                "ls /dev/uio && echo /sys/class/gpio/gpio906/*"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "export\ngpiochip906\nunexport\n"
              "export\ngpio906\ngpiochip906\nunexport\n"
              "0-0050\ni2c-0\n"
              "/dev/i2c-0\n"
              "api\n"
              "/sys/class/gpio/gpio906/active_low /sys/class/gpio/gpio906/device /sys/class/gpio/gpio906/direction "
              "/sys/class/gpio/gpio906/edge /sys/class/gpio/gpio906/uevent /sys/class/gpio/gpio906/value\n");
    r = qztest::run_on_board(board.dir(), {"/bin/sh", "-c", "ls /dev"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Whole lines are compared, so that "uio0" can't pass for "uio", as it would in a search of
    // the raw text.
    const auto dev = lines_of(r.out);
    for (const char* name : {"i2c-0", "null", "uio"})
        EXPECT_NE(std::find(dev.begin(), dev.end(), name), dev.end()) << name << " not in\n" << r.out;
}

// ---- Debian's i2c-tools ------------------------------------------------------

const char* i2c_tool(const char* name) {
    // The returned pointer refers to this one string, so it is good only until the next call. Use
    // one call per argument list. The result is null when the tool can't be executed, which is why
    // the tests begin with NEED_I2C_TOOLS.
    static std::string path;
    path = std::string("/usr/sbin/") + name;
    return access(path.c_str(), X_OK) == 0 ? path.c_str() : nullptr;
}

// A shell script on the board, with the tools on its path.
qztest::RunResult tools_script(const qztest::TempBoard& board, const std::string& script) {
    // The shell, not this program, expands $PATH. The status is that of the last command run, so
    // scripts join their steps with && to make an early failure show.
    return qztest::run_on_board(board.dir(), {"/bin/sh", "-c", "PATH=/usr/sbin:$PATH; " + script});
}

// A macro, not a function, because GTEST_SKIP returns from the function it stands in, which has to
// be the test itself. Finding i2cdetect is taken to mean that the whole package is there.
#define NEED_I2C_TOOLS()                                                                         \
    if (!i2c_tool("i2cdetect")) GTEST_SKIP() << "Debian's i2c-tools is not installed (scripts/deps.sh)"

// The cells of an i2cdetect table that show something ("--" and blanks left out).
std::map<int, std::string> detected(const std::string& table) {
    std::map<int, std::string> cells;
    for (const auto& line : lines_of(table)) {
        unsigned row;
        // A row looks like "50: UU -- --". The column heading also starts with a number after its
        // blanks, and sscanf returns 1 even when the colon doesn't match, so the colon is checked
        // separately at index 2.
        if (line.size() < 4 || std::sscanf(line.c_str(), "%x:", &row) != 1 || line[2] != ':') continue;
        // Cells are two characters wide, one every three from index 4. Address 0x3c is row 0x30,
        // column 12, so its text is at 4 + 36 = 40 and the line needs at least 42 characters. A
        // shorter row simply ends the loop.
        for (int col = 0; col < 16 && 4 + 3 * col + 2 <= static_cast<int>(line.size()); ++col) {
            const std::string cell = line.substr(4 + 3 * static_cast<size_t>(col), 2);
            if (cell != "--" && cell != "  ") cells[static_cast<int>(row) + col] = cell;
        }
    }
    return cells;
}

TEST(I2cToolsOnTheBoard, DetectListsTheAdaptersAndFindsTheChips) {
    NEED_I2C_TOOLS();
    qztest::TempBoard board;
    auto r = qztest::qzsim({"attach", board.dir(), "i2c", "1", "0x3c"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = qztest::run_on_board(board.dir(), {i2c_tool("i2cdetect"), "-l"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto adapters = lines_of(r.out);
    ASSERT_EQ(adapters.size(), 2u) << r.out;
    std::vector<std::string> sorted = adapters;
    // The test doesn't depend on the order in which the tool lists the adapters.
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted[0], "i2c-0\ti2c       \tCadence I2C at e0004000         \tI2C adapter");
    EXPECT_EQ(sorted[1], "i2c-1\ti2c       \tCadence I2C at e0005000         \tI2C adapter");

    r = qztest::run_on_board(board.dir(), {i2c_tool("i2cdetect"), "-y", "0"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The tool prints UU for an address that a driver holds, here the EEPROM's 0x50, and the
    // address itself for a chip that answered. -y above keeps it from asking for confirmation.
    EXPECT_EQ(detected(r.out), (std::map<int, std::string>{{0x20, "20"}, {0x50, "UU"}, {0x60, "60"}})) << r.out;
    r = qztest::run_on_board(board.dir(), {i2c_tool("i2cdetect"), "-y", "1"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(detected(r.out), (std::map<int, std::string>{{0x3c, "3c"}})) << r.out;
}

TEST(I2cToolsOnTheBoard, TheEepromAnswersWhenItsAddressIsForced) {
    NEED_I2C_TOOLS();
    qztest::TempBoard board;
    const char* eeprom = "/sys/bus/i2c/devices/0-0050/eeprom";
    std::string cells = board.read_file(eeprom);
    // The marker tells the two readings of a single address byte apart: 8 as the high byte leads
    // to cell 0x0800, as the low byte to cell 0x0008. It must be written back before the tool
    // runs.
    cells[0x0800] = 0x5a;
    board.write_file(eeprom, cells);
    // Formats a cell as i2cget prints it. Without the cast, a byte from 0x80 up would be
    // sign-extended where char is signed, and 0xff would print as 0xffffffff.
    auto hex = [](char c) {
        char text[8];
        std::snprintf(text, sizeof text, "0x%02x\n", static_cast<unsigned char>(c));
        return std::string(text);
    };
    // A byte-data read sends one address byte: the 24C64 takes it as the
    // high byte of its counter.
    auto r = qztest::run_on_board(board.dir(), {i2c_tool("i2cget"), "-f", "-y", "0", "0x50", "8"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "0x5a\n");
    // Two address bytes set the counter; plain reads go on from it.
    r = tools_script(board,
                     "i2cset -f -y 0 0x50 0x00 0x08 && i2cget -f -y 0 0x50 && i2cget -f -y 0 0x50 && "
                     "i2cset -f -y 0 0x50 0x00 0x00 && i2cdump -f -y -r 0-7 0 0x50 c");
    ASSERT_EQ(r.status, 0) << r.err;
    const auto out = lines_of(r.out);
    // One line from each i2cget, then the dump's column heading and its single row. i2cset prints
    // nothing. Its register 0x00 and value 0x08 are the two address bytes of cell 0x0008, so the
    // two reads return cells 8 and 9.
    ASSERT_EQ(out.size(), 4u) << r.out;
    EXPECT_EQ(out[0] + "\n", hex(cells[8]));
    EXPECT_EQ(out[1] + "\n", hex(cells[9]));
    EXPECT_EQ(out[3].substr(0, 28), "00: 51 5a 42 31 01 00 00 2a ") << "the board header, QZB1";
    // A page write; the chip acknowledges nothing until its write cycle is over.
    r = tools_script(board,
                     "i2cset -f -y 0 0x50 0x10 0x00 0x41 0x42 i && ! i2cget -f -y 0 0x50 2>/dev/null && "
                     "sleep 0.005 && i2cset -f -y 0 0x50 0x10 0x01 && i2cget -f -y 0 0x50");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "0x42\n");
    // The block write's first two bytes, 0x10 and 0x00, are the address 0x1000, and 0x41 and 0x42
    // are the data. The third cell shows that nothing was written past them. In the script, the
    // "!" lets the chain go on only if the read during the write cycle fails.
    EXPECT_EQ(board.read_file(eeprom).substr(0x1000, 3), "AB\xFF");
}

TEST(I2cToolsOnTheBoard, TransferSendsPlainMessages) {
    NEED_I2C_TOOLS();
    qztest::TempBoard board;
    auto r = qztest::qzsim({"attach", board.dir(), "i2c", "1", "0x3c"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Written with one message, read back with a write and a read after a
    // repeated start, and by the SMBus tools.
    r = tools_script(board,
                     "i2ctransfer -y 1 w3@0x3c 0x10 0xab 0xcd && i2ctransfer -y 1 w1@0x3c 0x10 r2 && "
                     "i2cget -y 1 0x3c 0x11 && i2cdump -y -r 0x10-0x12 1 0x3c b");
    ASSERT_EQ(r.status, 0) << r.err;
    const auto out = lines_of(r.out);
    // The first transfer only writes and prints nothing. The four lines are the two bytes read
    // back, the i2cget value, and the dump's heading and row.
    ASSERT_EQ(out.size(), 4u) << r.out;
    EXPECT_EQ(out[0], "0xab 0xcd");
    EXPECT_EQ(out[1], "0xcd");
    // The message put 0xab in register 0x10 and 0xcd in 0x11. Register 0x12 was never written and
    // reads as 00.
    EXPECT_EQ(out[3].substr(0, 12), "10: ab cd 00");
    // The EEPROM: the address the driver holds is refused unless forced.
    r = qztest::run_on_board(board.dir(), {i2c_tool("i2ctransfer"), "-y", "0", "w2@0x50", "0x00", "0x08", "r4"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Device or resource busy"), std::string::npos) << r.err;
    // The same transfer with -f added. The written bytes 0x00 0x08 select cell 8, and the four
    // bytes read are cells 8 to 11, which the file must show as well.
    r = qztest::run_on_board(board.dir(), {i2c_tool("i2ctransfer"), "-f", "-y", "0", "w2@0x50", "0x00", "0x08", "r4"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string cells = board.read_file("/sys/bus/i2c/devices/0-0050/eeprom");
    char expected[32];
    std::snprintf(expected, sizeof expected, "0x%02x 0x%02x 0x%02x 0x%02x\n", static_cast<unsigned char>(cells[8]),
                  static_cast<unsigned char>(cells[9]), static_cast<unsigned char>(cells[10]),
                  static_cast<unsigned char>(cells[11]));
    EXPECT_EQ(r.out, expected);
    // Nothing at the address: the tool reports the NACK.
    r = qztest::run_on_board(board.dir(), {i2c_tool("i2ctransfer"), "-y", "0", "w1@0x3c", "0x10", "r1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("No such device or address"), std::string::npos) << r.err;
}

// ---- Debian's gpiod tools and python3-periphery ------------------------------

bool installed(const char* path) { return access(path, X_OK) == 0; }

// The package must be a string literal, since it is joined to the text on either side of it. As
// above, the skip has to leave the test itself.
#define NEED(path, package)                                                                               \
    if (!installed(path)) GTEST_SKIP() << "Debian's " package " is not installed (scripts/deps.sh)"

TEST(GpiodToolsOnTheBoard, DetectInfoGetSetAndMonitorTheChip) {
    NEED("/usr/bin/gpiodetect", "gpiod");
    qztest::TempBoard board;
    auto r = qztest::run_on_board(board.dir(), {"/usr/bin/gpiodetect"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "gpiochip0 [zynq_gpio] (118 lines)\n");
    // Driven from outside, read with and without active low.
    ASSERT_EQ(qztest::qzsim({"gpio", board.dir(), "961", "1"}).status, 0);
    r = qztest::run_on_board(board.dir(), {"/usr/bin/gpioget", "gpiochip0", "54", "55"});
    EXPECT_EQ(r.out, "0 1\n") << r.err;
    r = qztest::run_on_board(board.dir(), {"/usr/bin/gpioget", "-l", "gpiochip0", "55"});
    EXPECT_EQ(r.out, "0\n") << r.err;
    r = qztest::run_on_board(board.dir(), {"/usr/bin/gpioset", "gpiochip0", "54=1"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(qztest::qzsim({"gpio", board.dir(), "960"}).out, "gpio960 unexported out 1\n");
    // A line lent to sysfs is used, and busy for the tools.
    r = qztest::run_on_board(board.dir(), {"/bin/sh", "-c",
                                           "echo 962 > /sys/class/gpio/export && /usr/bin/gpioinfo gpiochip0"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto info = lines_of(r.out);
    ASSERT_EQ(info.size(), 119u) << r.out;
    EXPECT_EQ(info[0], "gpiochip0 - 118 lines:");
    EXPECT_NE(info[1 + 54].find("output"), std::string::npos) << info[1 + 54];
    EXPECT_NE(info[1 + 56].find("\"sysfs\""), std::string::npos) << info[1 + 56];
    EXPECT_NE(info[1 + 56].find("[used]"), std::string::npos) << info[1 + 56];
    r = qztest::run_on_board(board.dir(), {"/usr/bin/gpioget", "gpiochip0", "56"});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("Device or resource busy"), std::string::npos) << r.err;
    // gpiomon waits for the edges another program drives, stamped in board time.
    std::thread monitor([&] {
        // This thread writes r, so the test must not touch r until the join; the loop below keeps
        // its results in its own variable. -n 2 makes gpiomon exit after two events, which lets
        // the join return.
        r = qztest::run_on_board(board.dir(), {"/usr/bin/gpiomon", "-n", "2", "-F", "%e %o %s.%n", "gpiochip0", "57"});
    });
    // An edge driven before gpiomon has requested its line would be lost, so this waits until
    // gpioinfo names it as the line's user. The pauses add up to at most 500 x 10 ms = 5 s, plus
    // the time the runs take.
    for (int tries = 0; tries < 500; ++tries) {
        auto i = qztest::run_on_board(board.dir(), {"/usr/bin/gpioinfo", "gpiochip0"});
        if (i.out.find("\"gpiomon\"") != std::string::npos) break;
        poll(nullptr, 0, 10);
    }
    // 963 - 906 = 57, the line being watched. Raising it and then lowering it gives one rising and
    // one falling edge, in that order.
    ASSERT_EQ(qztest::qzsim({"gpio", board.dir(), "963", "1"}).status, 0);
    ASSERT_EQ(qztest::qzsim({"gpio", board.dir(), "963", "0"}).status, 0);
    monitor.join();
    ASSERT_EQ(r.status, 0) << r.err;
    const auto events = lines_of(r.out);
    ASSERT_EQ(events.size(), 2u) << r.out;
    // The format prints 1 for a rising edge and 0 for a falling one, then the line. The time after
    // them varies from run to run, so only the first five characters are compared.
    EXPECT_EQ(events[0].substr(0, 5), "1 57 ");
    EXPECT_EQ(events[1].substr(0, 5), "0 57 ");
}

// The interpreter the Python tests use (the board's, in a cross build).
std::string python_command() { return std::string(QZ_TEST_PYTHON_ENV) + " " + QZ_TEST_PYTHON; }

TEST(PeripheryOnTheBoard, BothGpioInterfaces) {
    if (!*QZ_TEST_PYTHON) GTEST_SKIP() << "no Python configured";
    // This runs outside the board and only asks whether the module can be imported; a non-zero
    // status skips the test.
    if (system((python_command() + " -c 'import periphery' 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "Debian's python3-periphery is not installed (scripts/deps.sh)";
    qztest::TempBoard board;
    ASSERT_EQ(qztest::qzsim({"gpio", board.dir(), "961", "1"}).status, 0);
    const char* script = R"(
from periphery import GPIO
g = GPIO("/dev/gpiochip0", 54, "out")
g.write(True)
print("cdev", g.read(), g.direction)
g.close()
g = GPIO("/dev/gpiochip0", 55, "in", inverted=True)
print("cdev inverted", g.read())
g.close()
g = GPIO("/dev/gpiochip0", 57, "in", edge="rising")
print("cdev poll", g.poll(0.05))
g.close()
s = GPIO(960, "out")
s.inverted = True
print("sysfs", s.read(), s.inverted)
s.write(True)
s.direction = "in"
s.edge = "rising"
print("sysfs edge", s.edge, s.direction)
# Its value was opened before the edge was set. Active low: the pin's fall
# is the rising edge asked for.
import subprocess, sys
for level in ("1", "0"):
    subprocess.run([sys.argv[1], "gpio", sys.argv[2], "960", level], check=True)
print("sysfs poll", s.poll(5))
try:
    GPIO("/dev/gpiochip0", 54, "in")
except Exception as e:
    print("busy", "busy" in str(e))
s.close()
)";
    const std::string file = board.dir() + "/periphery_case.py";
    FILE* f = fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(script, f);
    // Closing flushes the script to disk, which has to happen before the interpreter opens it.
    fclose(f);
    // The last two arguments reach the script as sys.argv[1] and sys.argv[2]: the qzsim program
    // and the board's directory. With them it drives the pin from a second process while it holds
    // the line itself.
    auto r = qztest::run_on_board(board.dir(), {"/bin/sh", "-c",
                                                python_command() + " " + file + " " + QZSIM_CLI + " " + board.dir()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "cdev True out\ncdev inverted False\ncdev poll False\nsysfs True True\nsysfs edge rising in\n"
                     "sysfs poll True\nbusy True\n");
    // The state the script left behind: closing the object unexported the line, its direction was
    // last set to "in", and the last level driven from outside was 0.
    EXPECT_EQ(qztest::qzsim({"gpio", board.dir(), "960"}).out, "gpio960 unexported in 0\n");
}

}  // namespace
