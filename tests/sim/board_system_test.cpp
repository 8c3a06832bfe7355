// The board's own system as programs of the board reach it: the commands
// they hand to the shell or start themselves, the calls that act on the
// whole machine, a reboot, the board's install root and staging directory,
// and the emulator's descriptors in a program that closes all.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "../updater/fence/fence.h"
#include "board.h"
#include "board_fixture.h"
#include "qzsim.h"

namespace {

using qztest::journal_has;
using qztest::TempBoard;

// The shell probe on a board inside the updater's fence: a command that
// escapes the emulator reaches the fence's shell stand-in and its stubs,
// which record it, and never this machine.
class BoardShell : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(qzsim::init_board(board_, qzsim::InitOptions(), &error)) << error;
        f_.startProgram(SHELL_PROBE);
        f_.startThrough({QZSIM_CLI, "run", std::string(fence::kInside) + "/board", "--"});
    }
    fence::Outcome run(const std::vector<std::string>& args) {
        fence::Outcome out = f_.run(fence::Stage::Directory, args);
        EXPECT_EQ(out.error, "");
        EXPECT_EQ(out.commands, std::vector<std::string>()) << "a command reached the shell";
        EXPECT_EQ(out.stubs, std::vector<std::string>()) << "a command ran";
        return out;
    }
    std::vector<std::string> journal() const {
        std::istringstream in(qztest::qzsim({"journal", board_}).out);
        std::vector<std::string> lines;
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        return lines;
    }
    std::string show() const { return qztest::qzsim({"show", board_}).out; }

    fence::Fence f_;
    const std::string board_ = f_.path("board");
};

// Each line is served by the board, with its status and journal line; a
// line the board does not know runs nothing at all.
TEST_F(BoardShell, CommandsAreTheBoardsAndUnknownOnesAreRefused) {
    const std::string escaped = std::string(fence::kInside) + "/board/escaped";
    const struct Case {
        std::string line;
        int status;
        const char* served;  // its journal line; none: refused
    } cases[] = {
        {"killall nginx", 0, "shell killall nginx -> 0"},
        {"killall nginx", 1, "shell killall nginx -> 1"},
        {"killall hostapd && killall nginx || killall nginx", 1, "shell killall hostapd -> 0"},
        {"mount -o rw,remount /opt/quazel", 0, "shell mount -o rw,remount /opt/quazel -> 0"},
        {"touch " + escaped, 127, nullptr},
        {"killall nginx; touch " + escaped, 127, nullptr},
        {"killall nginx > " + escaped, 127, nullptr},
        {"echo $HOME", 127, nullptr},
        {"mount -o remount,rw /", 127, nullptr},
        {"killall -9 nginx", 127, nullptr},
        {"reboot now", 127, nullptr},
        {"killall nginx &&", 127, nullptr},
    };
    std::vector<std::string> lines;
    std::string expected;
    for (const Case& c : cases) {
        lines.push_back(c.line);
        expected += "status " + std::to_string(c.status) + "\n";
    }
    const fence::Outcome out = run(lines);
    if (!out.skip.empty()) GTEST_SKIP() << out.skip;
    EXPECT_EQ(out.out, expected);
    const auto journalled = journal();
    for (const Case& c : cases)
        EXPECT_TRUE(journal_has(journalled, {c.served ? c.served : "shell " + c.line + " -> refused (not modelled)"}))
            << c.line;
    EXPECT_NE(access((board_ + "/escaped").c_str(), F_OK), 0) << "a refused line ran";
    const std::string shown = show();
    for (const char* s : {"nginx: stopped", "hostapd: stopped", "install root: read-write"})
        EXPECT_NE(shown.find(s), std::string::npos) << s << "\n" << shown;

    const fence::Outcome piped = run({"-p", "killall nginx"});
    EXPECT_EQ(piped.out, "read 0\nstatus 1\n");
}

// A reboot ends every program of the board, the one that asked too, and
// powers the FPGA and the front end up again; services start again;
// settings, the EEPROM and the journal stay.
TEST_F(BoardShell, ARebootEndsTheBoardsProgramsAndPowersTheBoardUp) {
    ASSERT_EQ(qztest::qzsim({"poke", board_, "gen", "0", "0x12345678"}).status, 0);
    ASSERT_EQ(qztest::qzsim({"set", board_, "in1.noise", "0.25"}).status, 0);
    const std::string eeprom = board_ + "/sys/bus/i2c/devices/0-0050/eeprom";
    {
        std::fstream cells(eeprom, std::ios::in | std::ios::out | std::ios::binary);
        cells.seekp(200);
        cells.write("XY", 2);
    }
    const fence::Outcome out = run({"-w", "killall nginx", "nohup reboot & disown", "killall hostapd"});
    if (!out.skip.empty()) GTEST_SKIP() << out.skip;
    EXPECT_EQ(out.starter, 128 + SIGKILL) << "the reboot ends the program that asked for it";
    int waiting = 0;
    ASSERT_EQ(std::sscanf(out.out.c_str(), "waiting %d\nstatus 0\n", &waiting), 1) << out.out;
    const auto lines = journal();
    EXPECT_TRUE(journal_has(lines, {"shell nohup reboot -> 0"}));
    EXPECT_TRUE(journal_has(lines, {"reboot ends pid=" + std::to_string(waiting) + " "}));
    EXPECT_FALSE(journal_has(lines, {"shell killall hostapd"})) << "ran after the reboot";
    EXPECT_TRUE(journal_has(lines, {"set in1.noise 0.25"})) << "the journal goes on";
    EXPECT_EQ(qztest::qzsim({"peek", board_, "gen", "0"}).out, "0x00810081\n");
    const std::string shown = show();
    for (const char* s : {"boots: 2", "nginx: running", "programs: none"})
        EXPECT_NE(shown.find(s), std::string::npos) << s << "\n" << shown;
    EXPECT_NE(fence::readFile(board_ + "/settings").find("in1.noise 0.25\n"), std::string::npos) << "settings stay";
    EXPECT_EQ(fence::readFile(eeprom).substr(200, 2), "XY") << "the EEPROM keeps its cells";
}

// A command line run on a fresh board inside the updater's fence, as
// "qz-sim run BOARD -- ARGV...": a command that escapes the emulator reaches
// the fence's shell stand-in or its stubs (one per system command), which
// record it, and never this machine. The board's install root is a file
// system of the fence's own, so that even a remount that escaped would
// change nothing here.
class FencedBoard {
public:
    FencedBoard() {
        std::string error;
        EXPECT_TRUE(qzsim::init_board(board_, qzsim::InitOptions(), &error)) << error;
        f_.installOnSmallFileSystem("1m");
        const std::string in = fence::kInside;
        fence::writeFile(f_.path("remount.sh"),
                         "#!" + in + "/realsh\nmount -o remount,rw /opt/quazel\necho mount $?\n"
                         "mount -o remount,rw /\necho root $?\n", 0755);
        mkdir(f_.path("bin").c_str(), 0755);
        fence::writeFile(f_.path("bin/noexec"), "echo not a program\n", 0644);
        fence::writeFile(f_.path("bin/noshebang"), "echo ran as a script\n", 0755);
        EXPECT_EQ(symlink(START_PROBE, f_.path("bin/reboot").c_str()), 0);  // a program, which only prints
        fence::writeFile(f_.path("case.py"),
                         "import os, subprocess\n"
                         "print('run', subprocess.run(['" + in + "/realsh', '-c', 'exit 3']).returncode)\n"
                         "r = subprocess.run(['systemctl', 'reboot'], capture_output=True, text=True)\n"
                         "print('systemctl', r.returncode, r.stderr.strip())\n"
                         "print('killall', subprocess.run(['" + in + "/stubs/killall', 'nginx'], close_fds=False).returncode)\n"
                         "print('spawn', os.waitpid(os.posix_spawnp('killall', ['killall', 'hostapd'], os.environ), 0)[1] >> 8)\n"
                         "subprocess.run(['reboot'])\n"
                         "print('after the reboot')\n");
        if (*QZ_TEST_BUSYBOX) {
            mkdir(f_.path("bb").c_str(), 0755);
            EXPECT_EQ(symlink(QZ_TEST_BUSYBOX, f_.path("bb/reboot").c_str()), 0);
        }
    }
    fence::Outcome run(const std::vector<std::string>& argv) {
        std::vector<std::string> command{QZSIM_CLI, "run", std::string(fence::kInside) + "/board", "--"};
        command.insert(command.end(), argv.begin(), argv.end());
        f_.startCommand(command);
        fence::Outcome out = f_.run(fence::Stage::Directory);
        EXPECT_EQ(out.error, "");
        EXPECT_EQ(out.commands, std::vector<std::string>()) << "a command reached the shell";
        EXPECT_EQ(out.stubs, std::vector<std::string>()) << "a command ran";
        return out;
    }
    std::vector<std::string> journal() const { return fence::lines(qztest::qzsim({"journal", board_}).out); }
    std::string show() const { return qztest::qzsim({"show", board_, "--section", "system"}).out; }
    const std::string& board() const { return board_; }

private:
    fence::Fence f_;
    const std::string board_ = f_.path("board");
};

// Whether the interpreter of a script is told the script's name (how a
// script named as a system command is seen); qemu-user tells its own.
bool system_names_scripts() {
    qztest::TempBoard scratch;
    const std::string script = scratch.dir() + "/named";
    fence::writeFile(script, std::string("#!") + START_PROBE + " execfn\n", 0755);
    return qztest::run_program({script}).out == script + "\n";
}

// A system command that a program of the board starts, however it starts
// it, is served by the board's shell: the same journal lines and effects as
// through system(), and a refusal, which runs nothing, for what the shell
// does not know. A process that execs one ends with its status (a reboot or
// power-off ends it with the board's other programs); a spawner's wait sees
// it, the spawn's file actions applied. Other programs start as they do.
TEST(BoardPrograms, SystemCommandsTheyStartAreTheBoardsWhateverStartsThem) {
    const std::string in = fence::kInside, sh = in + "/realsh", probe = START_PROBE;
    const std::string search = "PATH=" + in + "/bin:$PATH; ";
    const std::string refused = "qz-sim: the board's shell does not know '";
    const char* const scripts_named = system_names_scripts() ? "yes" : "";
    const struct Case {
        const char* what;
        std::vector<std::string> argv;
        int status;
        std::string out;
        std::vector<std::string> journalled;
        std::vector<std::string> shown;
        const char* needs = nullptr;  // a program the case runs, or what it needs; "": not here, skipped
    } cases[] = {
        {"sh -c reboot", {sh, "-c", "reboot"}, 128 + SIGKILL, "", {"shell reboot -> 0", "reboot ends"}, {"boots: 2"}},
        {"sh -c killall, and a program that is not one",
         {sh, "-c", "killall nginx; echo killall $?; /bin/pidof no-such-program; echo pidof $?"}, 0,
         "killall 0\npidof 1\n", {"shell killall nginx -> 0"}, {"nginx: stopped", "hostapd: running", "boots: 1"}},
        {"a script remounting", {sh, "-c", in + "/remount.sh"}, 0, "mount 0\nroot 127\n",
         {"shell mount -o remount,rw /opt/quazel -> 0", "shell mount -o remount,rw / -> refused (not modelled)"},
         {"install root: read-write"}},
        {"execlp", {probe, "execlp", "reboot"}, 128 + SIGKILL, "", {"shell reboot -> 0", "reboot ends"}, {"boots: 2"}},
        {"execlp's search",
         {sh, "-c", search + probe + " execlp noexec; " + probe + " execlp no-such-command; " + probe +
                        " execlp noshebang; " + probe + " execlp poweroff"},
         128 + SIGKILL, "noexec -> -1 EACCES\nno-such-command -> -1 ENOENT\nran as a script\n",
         {"shell poweroff -> 0", "power off ends pid="}, {"power: off", "boots: 1"}},
        {"posix_spawnp", {probe, "spawnp", "systemctl reboot", "killall hostapd", "pkill nginx"}, 0,
         refused + "systemctl reboot'; not run\nstatus 127\nstatus 0\n" + refused + "pkill nginx'; not run\nstatus 127\n",
         {"shell systemctl reboot -> refused (not modelled)", "shell killall hostapd -> 0",
          "shell pkill nginx -> refused (not modelled)"},
         {"hostapd: stopped", "nginx: running", "boots: 1"}},
        {"Python's subprocess", {sh, "-c", std::string(QZ_TEST_PYTHON_ENV) + " " + QZ_TEST_PYTHON + " -u " + in + "/case.py"},
         128 + SIGKILL, "run 3\nsystemctl 127 " + refused + "systemctl reboot'; not run\nkillall 0\nspawn 0\n",
         {"shell killall nginx -> 0", "shell killall hostapd -> 0", "shell reboot -> 0", "reboot ends"}, {"boots: 2"},
         QZ_TEST_PYTHON},
        {"busybox reboot", {sh, "-c", std::string(QZ_TEST_BUSYBOX) + " reboot"}, 128 + SIGKILL, "",
         {"shell reboot -> 0"}, {"boots: 2"}, QZ_TEST_BUSYBOX},
        {"busybox as reboot", {sh, "-c", in + "/bb/reboot"}, 128 + SIGKILL, "", {"shell reboot -> 0"}, {"boots: 2"},
         QZ_TEST_BUSYBOX},
        {"a program named reboot that qz-sim run starts", {in + "/bin/reboot"}, 128 + SIGKILL, "",
         {"shell reboot -> 0"}, {"boots: 2"}},
        {"a script named reboot that qz-sim run starts", {in + "/stubs/reboot"}, 128 + SIGKILL, "",
         {"shell reboot -> 0"}, {"boots: 2"}, scripts_named},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needs && !*c.needs) {
            std::printf("skipped: %s (not on this system)\n", c.what);
            continue;
        }
        FencedBoard b;
        const fence::Outcome out = b.run(c.argv);
        if (!out.skip.empty()) GTEST_SKIP() << out.skip;
        EXPECT_EQ(out.starter, c.status) << out.err;
        EXPECT_EQ(out.out, c.out) << out.err;
        const auto lines = b.journal();
        for (const std::string& l : c.journalled) EXPECT_TRUE(journal_has(lines, {l})) << l;
        const std::string shown = b.show();
        for (const std::string& s : c.shown) EXPECT_NE(shown.find(s), std::string::npos) << s << "\n" << shown;
    }
}

// The calls that act on the whole machine reach the board's: a remount of
// its install root; any other mount and umount refused as for a caller
// without the privilege; a signal to every process reaches the board's
// programs only (the caller and qz-sim run are spared); init takes none.
TEST(BoardPrograms, CallsThatActOnTheMachineReachTheBoards) {
    FencedBoard b;
    const fence::Outcome out =
        b.run({START_PROBE, "calls", "remount-rw", "mount-tmpfs", "umount", "kill-init", "kill-all", "reboot-kexec"});
    if (!out.skip.empty()) GTEST_SKIP() << out.skip;
    EXPECT_EQ(out.starter, 0) << out.err;
    EXPECT_EQ(out.out,
              "remount-rw -> 0\nmount-tmpfs -> -1 EPERM\numount -> -1 EPERM\nkill-init -> -1 EPERM\n"
              "kill-all -> 0\nchild signal 15\nreboot-kexec -> -1 EPERM\n");
    const auto lines = b.journal();
    for (const char* l : {"mount none /opt/quazel - MS_REMOUNT -> 0", "mount none /tmp tmpfs 0 -> EPERM (not modelled)",
                          "umount /opt/quazel 0x2 -> EPERM (not modelled)",
                          "kill 1 SIGTERM -> EPERM (the board's init is not modelled)", "kill -1 SIGTERM -> pid=",
                          "reboot RB_KEXEC -> EPERM (not modelled)"})
        EXPECT_TRUE(journal_has(lines, {l})) << l;
    EXPECT_NE(b.show().find("install root: read-write"), std::string::npos);
}

// reboot(2) reboots the board; a power-off ends its programs and leaves it
// down until the next program joins it, which powers it up.
TEST(BoardPrograms, RebootAndPowerOffCalls) {
    for (const bool power_off : {false, true}) {
        FencedBoard b;
        const fence::Outcome out = b.run({START_PROBE, "calls", power_off ? "reboot-poweroff" : "reboot"});
        if (!out.skip.empty()) GTEST_SKIP() << out.skip;
        EXPECT_EQ(out.starter, 128 + SIGKILL) << out.err;
        const auto lines = b.journal();
        EXPECT_TRUE(journal_has(lines, {power_off ? "reboot RB_POWER_OFF" : "reboot RB_AUTOBOOT"}));
        EXPECT_TRUE(journal_has(lines, {power_off ? "power off ends" : "reboot ends"}));
        const std::string shown = b.show();
        for (const char* s : {power_off ? "power: off" : "power: on", power_off ? "boots: 1" : "boots: 2"})
            EXPECT_NE(shown.find(s), std::string::npos) << s << "\n" << shown;
        if (!power_off) continue;
        const pid_t pid = fork();
        if (pid == 0) _exit(qzsim_attach(b.board().c_str()) == 0 ? 0 : 1);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(journal_has(b.journal(), {"power on"}));
        for (const char* s : {"power: on", "boots: 2", "nginx: running"})
            EXPECT_NE(b.show().find(s), std::string::npos) << s;
    }
}

// A program of the board's install root started by its board path, by each
// call that starts programs (those that search PATH too): the copy in the
// board directory runs (it notes how it was started there), as the
// namespace's /opt has none. What it noted.
std::string start_board_programs() {
    if (mkdir("/opt/quazel/bin", 0755) != 0) return "mkdir";
    fence::writeFile("/opt/board/opt/quazel/bin/note", "#!/bin/sh\nprintf '%s ' \"$1\" >> \"${0%/bin/note}/noted\"\n",
                     0755);
    setenv("PATH", "/opt/quazel/bin:/usr/bin:/bin", 1);
    static char note[] = "note";
    auto argv = [](const char* how) {
        static char* words[3];
        words[0] = note;
        words[1] = const_cast<char*>(how);
        return words;
    };
    const std::vector<std::function<void()>> execs = {
        [&] { execv("/opt/quazel/bin/note", argv("execv")); },
        [&] { execvp("/opt/quazel/bin/note", argv("execvp")); },
        [&] { execvp("note", argv("execvp-search")); },
        [] { execlp("note", "note", "execlp", static_cast<char*>(nullptr)); },
    };
    for (const auto& start : execs) {
        const pid_t pid = fork();
        if (pid == 0) {
            start();
            _exit(127);
        }
        waitpid(pid, nullptr, 0);
    }
    pid_t pid;
    if (posix_spawnp(&pid, "note", nullptr, nullptr, argv("posix_spawnp"), environ) == 0) waitpid(pid, nullptr, 0);
    return fence::readFile("/opt/board/opt/quazel/noted") + "\n";
}

// Behind the wall (qztest::walled), a program of the board uses the
// board's /opt/quazel and /tmp/build with the calls programs use: what it
// makes lands in the board directory, and the namespace's /opt and /tmp get
// nothing. The findings: "" when all is well.
std::string use_board_directories() {
    const char* in = "/opt/board";
    if (qzsim_attach(in) != 0) return "attach";
    std::string bad;
    auto check = [&](bool ok, const char* what) {
        if (!ok) bad += std::string(what) + ": " + std::strerror(errno) + "\n";
    };
    check(mkdir("/tmp/build/d", 0755) == 0, "mkdir");
    const int fd = open("/tmp/build/d/f", O_CREAT | O_WRONLY, 0644);
    check(fd >= 0 && write(fd, "abc", 3) == 3 && close(fd) == 0, "open");
    check(rename("/tmp/build/d/f", "/opt/quazel/f") == 0, "rename");
    check(symlink("/opt/quazel/f", "/opt/quazel/l") == 0, "symlink");
    char text[PATH_MAX] = {};
    check(readlink("/opt/quazel/l", text, sizeof text) == 13 && std::string(text) == "/opt/quazel/f", "readlink");
    check(realpath("/opt/quazel/./f", text) && std::string(text) == "/opt/quazel/f", "realpath");
    struct stat st;
    check(stat("/opt/quazel/f", &st) == 0 && st.st_size == 3 && access("/opt/quazel/f", R_OK) == 0, "stat");
    check(chmod("/opt/quazel/f", 0600) == 0 && truncate("/opt/quazel/f", 2) == 0, "chmod");
    check(unlink("/opt/quazel/l") == 0 && rmdir("/tmp/build/d") == 0, "unlink");
    FILE* f = fopen("/opt/quazel/g", "w");
    check(f && fputs("g", f) >= 0 && fclose(f) == 0, "fopen");
    check(chdir("/opt/quazel") == 0 && close(open("rel", O_CREAT | O_WRONLY, 0644)) == 0, "chdir");
    int listed = 0;  // readdir64: the plain one overflows on 64-bit inode numbers where off_t is 32-bit
    if (DIR* d = opendir("/opt/quazel")) {
        while (readdir64(d)) ++listed;
        closedir(d);
    }
    check(listed == 5, "opendir");  // ".", "..", f, g, rel
    const std::string noted = start_board_programs();
    check(noted == "execv execvp execvp-search execlp posix_spawnp \n", ("started: " + noted).c_str());
    qzsim_detach();
    int here = 0;
    for (const char* dir : {"/opt", "/tmp"})
        if (DIR* d = opendir(dir)) {
            while (dirent64* e = readdir64(d)) here += e->d_name[0] != '.' && !qztest::wall_keeps(dir, e->d_name);
            closedir(d);
        }
    if (here != 0) bad += "the namespace's own /opt or /tmp got files\n";
    return bad;
}

TEST(BoardDirectories, ABoardsProgramUsesTheBoardsInstallRootAndStagingDirectory) {
    TempBoard b;
    const std::string bad = qztest::walled(b.dir(), use_board_directories);
    if (const std::string why = qztest::why_not_walled(bad); !why.empty()) GTEST_SKIP() << why;
    EXPECT_EQ(bad, "");
    EXPECT_EQ(b.read_file("/opt/quazel/f"), "ab");
    EXPECT_EQ(b.read_file("/opt/quazel/g"), "g");
    EXPECT_EQ(access((b.dir() + "/opt/quazel/rel").c_str(), F_OK), 0);
}

// A program that closes every descriptor it did not open (as a daemon
// does) leaves the emulator's own open: its next files are its own, and the
// journal goes on in the journal, never in one of them.
TEST(BoardDescriptors, AProgramThatClosesAllLeavesTheEmulatorsOpen) {
    for (const bool by_range : {false, true}) {
        TempBoard b;
        const std::string mine = b.dir() + "/mine";
        const pid_t pid = fork();
        if (pid == 0) {
            if (qzsim_attach(b.dir().c_str()) != 0) _exit(3);
            close(open("/dev/i2c-0", O_RDWR));
            close(open((b.dir() + "/journal").c_str(), O_RDONLY));  // the journal's lines go out
            if (by_range)
                closefrom(3);
            else
                for (int fd = 3; fd < 1024; ++fd) close(fd);
            const int fd = open(mine.c_str(), O_CREAT | O_WRONLY, 0644);
            close(open("/dev/i2c-0", O_RDWR));
            close(open((b.dir() + "/journal").c_str(), O_RDONLY));
            _exit(fd >= 0 && close(fd) == 0 ? 0 : 5);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_EQ(b.read_file("/mine"), "") << (by_range ? "closefrom" : "close");
        int opens = 0;
        for (const std::string& l : b.journal()) opens += l.find("open /dev/i2c-0") != std::string::npos;
        EXPECT_EQ(opens, 2) << (by_range ? "closefrom" : "close");
    }
}

}  // namespace
