// A symbolic link planted in a board directory is damage: the verbs refuse
// the board, programs' device calls fail, and nothing is written through
// the link to its target.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>

#include "board_fixture.h"
#include "qzsim.h"

namespace {

namespace fs = std::filesystem;

// Every file below `root` with its bytes and mode.
std::map<std::string, std::string> snapshot(const std::string& root) {
    std::map<std::string, std::string> out;
    if (!fs::is_directory(root)) {
        std::ifstream f(root, std::ios::binary);
        out[""] = std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        return out;
    }
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const std::string rel = e.path().string().substr(root.size());
        struct stat st;
        lstat(e.path().c_str(), &st);
        std::string text = std::to_string(st.st_mode) + ":";
        if (e.is_regular_file()) {
            std::ifstream f(e.path(), std::ios::binary);
            text += std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        }
        out[rel] = text;
    }
    return out;
}

// A program's access that must fail: true when it did.
using Access = std::function<bool()>;

bool eeprom_write_fails() {
    const int fd = open("/sys/bus/i2c/devices/0-0050/eeprom", O_RDWR);
    if (fd < 0) return true;
    const bool failed = write(fd, "XXXX", 4) != 4;
    close(fd);
    return failed;
}

// Window N through the UIO device, as the board library maps it.
Access window_map_fails(int number) {
    return [number] {
        const int fd = open("/dev/uio0", O_RDWR);
        if (fd < 0) return true;
        const long page = sysconf(_SC_PAGESIZE);
        void* p = mmap(nullptr, static_cast<size_t>(page), PROT_READ | PROT_WRITE, MAP_SHARED, fd, number * page);
        close(fd);
        if (p == MAP_FAILED) return true;
        static_cast<volatile uint32_t*>(p)[0] = 0x5A5A5A5A;
        munmap(p, static_cast<size_t>(page));
        return false;
    };
}

TEST(BoardLinks, ALinkPlantedInABoardIsRefusedAndItsTargetStaysAsItWas) {
    struct Case {
        const char* rel;      // in the board directory
        Access access;        // the program's access that fails (after attaching); null: the attach itself fails
    };
    const std::string eeprom = "sys/bus/i2c/devices/0-0050/eeprom";
    const Case cases[] = {
        {"journal", [] {
             // A program's lines go to the file when it ends; here, at once.
             close(open("/sys/bus/i2c/devices/0-0050/eeprom", O_RDONLY));
             return !qzsim::Board(qzsim_board()).flush_journal();
         }},
        {"state", nullptr},
        {"settings", [] { return true; }},  // programs never read it
        {"board", nullptr},
        {"fpga/window0", window_map_fails(0)},
        {"fpga/window1", window_map_fails(1)},
        {"fpga/window2", window_map_fails(2)},
        {"fpga/window4", window_map_fails(4)},
        {"sys/bus/i2c/devices/0-0050/eeprom", eeprom_write_fails},
        {"fpga", window_map_fails(2)},
        {"sys", eeprom_write_fails},
        {"sys/bus/i2c/devices/0-0050", eeprom_write_fails},
        {"opt", nullptr},
        {"opt/quazel", nullptr},
        {"tmp/build", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rel);
        qztest::TempBoard board;
        const std::string planted = board.dir() + "/" + c.rel;
        // The target: what was there, moved aside (a following emulator
        // would find a working board part there), or a precious file.
        const std::string target = board.dir() + ".target";
        fs::remove_all(target);
        if (fs::is_directory(planted)) {
            fs::rename(planted, target);
        } else {
            fs::remove(planted);
            std::ofstream(target) << "precious\n";
        }
        ASSERT_EQ(symlink(target.c_str(), planted.c_str()), 0);
        const auto before = snapshot(target);

        const std::string damaged = planted + ": a symbolic link, to be removed (the board is damaged); make the "
                                    "board afresh with qz-sim init " + board.dir();
        for (const std::vector<std::string>& verb : std::vector<std::vector<std::string>>{
                 {"init", board.dir()}, {"run", board.dir(), "--", "/bin/sh", "-c", "echo ran"}, {"show", board.dir()}}) {
            const auto r = qztest::qzsim(verb);
            EXPECT_EQ(r.status, 2) << verb[0];
            EXPECT_EQ(r.out, "") << verb[0] << ": the program ran, or the board was shown";
            EXPECT_NE(r.err.find(damaged), std::string::npos) << verb[0] << ": " << r.err;
        }
        if (qzsim_attach(board.dir().c_str()) != 0) {
            EXPECT_FALSE(c.access) << "the attach failed";
        } else {
            EXPECT_TRUE(c.access) << "the attach did not fail";
            if (c.access) {
                EXPECT_TRUE(c.access()) << "the program's access did not fail";
            }
            qzsim_detach();
        }
        EXPECT_EQ(snapshot(target), before) << "something was written through the link";
        fs::remove(planted);
        fs::remove_all(target);
    }
}

}  // namespace
