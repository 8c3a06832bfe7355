// Every way a program reaches a board file reaches the board: a path
// wherever the kernel's lookup leads (relative walks, directory
// descriptors, symbolic links, /proc/self/root), a shell's redirections
// (written through stdio), C++ streams, the vectored calls and the
// kernel's copies. None reaches the host.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "board_fixture.h"
#include "inline_call.h"

namespace {

using qztest::journal_has;

constexpr char kBoardDir[] = "/opt/board";  // where qztest::walled puts the board

// The names in a directory of the wall, but those a case made on purpose.
std::string wall_names(const char* dir, const std::vector<std::string>& expected) {
    std::string found;
    if (DIR* d = opendir(dir)) {
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name == "." || name == ".." || qztest::wall_keeps(dir, name)) continue;
            bool known = false;
            for (const std::string& x : expected) known = known || x == name;
            if (!known) found += std::string(dir) + "/" + name + " ";
        }
        closedir(d);
    }
    return found;
}

struct ShellCase {
    const char* what;
    std::string line;       // run by the shell on the board
    int status;
    std::string out;        // its standard output
    std::string board_has;  // a path under the board directory that the line made, or ""
    std::vector<std::string> host_has;  // names in /tmp the line made on the host on purpose
};

std::string run_cases(const std::vector<ShellCase>& cases, const char* shell = "/bin/sh") {
    std::string bad;
    for (const ShellCase& c : cases) {
        const qztest::RunResult r = qztest::run_on_board(kBoardDir, {shell, "-c", c.line});
        if (r.status != c.status || r.out != c.out)
            bad += std::string(c.what) + ": status " + std::to_string(r.status) + ", out '" + r.out + "', err '" +
                   r.err + "'\n";
        if (!c.board_has.empty() && access((std::string(kBoardDir) + c.board_has).c_str(), F_OK) != 0)
            bad += std::string(c.what) + ": the board has no " + c.board_has + "\n";
        std::string leaked = wall_names("/tmp", c.host_has) + wall_names("/sys", {}) + wall_names("/opt", {});
        if (!leaked.empty()) bad += std::string(c.what) + ": reached the host: " + leaked + "\n";
        for (const std::string& name : c.host_has) unlink(("/tmp/" + name).c_str());
    }
    return bad;
}

std::string exported(int line) { return "/sys/class/gpio/gpio" + std::to_string(line) + "/direction"; }

#if defined(INLINE_PROBE)
// Calls made by the instruction itself, outside libc (inline_probe.c): in
// the program, its threads, its children by fork, vfork and clone, and a
// signal handler, they reach the board (the staging directory's file is
// the board directory's), and errno stays as it was.
TEST(SystemCallBoundary, CallsMadeOutsideLibcReachTheBoard) {
    if (const std::string why = qztest::why_no_system_call_trap(); !why.empty()) GTEST_SKIP() << why;
    qztest::TempBoard b;
    const std::string bad = qztest::walled(b.dir(), [] {
        const qztest::RunResult r = qztest::run_on_board(kBoardDir, {INLINE_PROBE});
        const std::string expected =
            "export in\n"
            "i2c 0 0 0 0x51\n"
            "staging 4\n"
            "thread zynq_gpio\n"
            "ends 8\n"
            "fork 1 status 0\n"
            "vfork 1 status 0 in\n"
            "clone 1 status 0 zynq_gpio\n"
            "signal zynq_gpio\n"
            "restorer zynq_gpio\n"
            "sigsys 0 shown 1 zynq_gpio\n"
            "mask zynq_gpio usr2 blocked\n"
            "altstack 0 set zynq_gpio 0 disabled\n"
            "errno EDOM -2 -9\n";
        std::string found;
        if (r.status != 0 || r.out != expected)
            found += "status " + std::to_string(r.status) + ", out '" + r.out + "', err '" + r.err + "'\n";
        std::ifstream made(std::string(kBoardDir) + "/tmp/build/inline-made");
        const std::string text((std::istreambuf_iterator<char>(made)), std::istreambuf_iterator<char>());
        if (text != "made") found += "the board's staging file has '" + text + "'\n";
        const std::string leaked = wall_names("/tmp", {}) + wall_names("/sys", {}) + wall_names("/opt", {});
        if (!leaked.empty()) found += "reached the host: " + leaked + "\n";
        return found;
    });
    if (const std::string why = qztest::why_not_walled(bad); !why.empty()) GTEST_SKIP() << why;
    EXPECT_EQ(bad, "");
}
#endif

// Paths reached by relative walks, links and /proc/self/root (written to
// by a program of their own, /bin/echo).
TEST(SystemCallBoundary, PathsReachTheBoardWhereverTheKernelsLookupLeads) {
    qztest::TempBoard b;
    const std::string export_path = "/sys/class/gpio/export";
    const std::vector<ShellCase> cases = {
        {"a link to export", "ln -s " + export_path + " /tmp/x && /bin/echo 908 > /tmp/x && cat " + exported(908), 0,
         "in\n", "", {"x"}},
        {"/proc/self/root", "/bin/echo 909 > /proc/self/root" + export_path + " && cat /proc/self/root" + exported(909),
         0, "in\n", "", {}},
        {"cd / and a relative name", "cd / && /bin/echo 910 > sys/class/gpio/export && cat " + exported(910), 0,
         "in\n", "", {}},
        {"mkdir -p below the staging path", "mkdir -p /tmp/build/a/b", 0, "", "/tmp/build/a/b", {}},
        {"cd /tmp and mkdir -p", "cd /tmp && mkdir -p build/x/y", 0, "", "/tmp/build/x/y", {}},
        {"a link to the staging path",
         "ln -s /tmp/build /tmp/stage && mkdir /tmp/stage/z && /bin/echo s > /tmp/stage/z/f", 0, "", "/tmp/build/z/f",
         {"stage"}},
        {"a relative link to the staging path", "cd /tmp && ln -s build rel && mkdir -p rel/w/v", 0, "",
         "/tmp/build/w/v", {"rel"}},
        {"mkdir -p below the install root", "mkdir -p /opt/quazel/a/b", 0, "", "/opt/quazel/a/b", {}},
        {"cd /opt and mkdir -p", "cd /opt && mkdir -p quazel/c", 0, "", "/opt/quazel/c", {}},
        {"a link inside the staging path to a board node",
         "ln -s " + export_path + " /tmp/build/e && /bin/echo 911 > /tmp/build/e && cat " + exported(911), 0, "in\n",
         "", {}},
        {"realpath of a link to a board node", "ln -s " + export_path + " /tmp/y && realpath /tmp/y", 0,
         export_path + "\n", "", {"y"}},
        {"a link removed is the host's link", "ln -s " + export_path + " /tmp/z && rm /tmp/z && test ! -L /tmp/z", 0, "", "",
         {}},
    };
    const std::string bad = qztest::walled(b.dir(), [&] { return run_cases(cases); });
    if (const std::string why = qztest::why_not_walled(bad); !why.empty()) GTEST_SKIP() << why;
    EXPECT_EQ(bad, "");
    const std::vector<std::string> lines = b.journal();
    for (int line = 908; line <= 911; ++line)
        EXPECT_TRUE(journal_has(lines, {"gpio export " + std::to_string(line)})) << line;
}

// bash writes its built-ins' output through stdio (stdout, made the
// redirection's file with dup2): it reaches the board, and the board's
// refusal of an invalid line is bash's write error.
TEST(SystemCallBoundary, BashsRedirectionsReachTheBoard) {
    if (!*QZ_TEST_BASH) GTEST_SKIP() << "no bash configured";
    qztest::TempBoard b;
    const std::string export_path = "/sys/class/gpio/export";
    const std::vector<ShellCase> cases = {
        {"echo > export", "echo 906 > " + export_path + " && cat " + exported(906), 0, "in\n", "", {}},
        {"exec 3> export; echo >&3", "exec 3>" + export_path + "; echo 907 >&3 && printf 908 >&3 && cat " +
             exported(907) + " " + exported(908), 0, "in\nin\n", "", {}},
        {"an invalid line fails", "echo abc > " + export_path, 1, "", "", {}},
        {"output after the redirection is the host's again", "echo 909 > " + export_path + "; echo done", 0,
         "done\n", "", {}},
        {"read from a board file", "read label < /sys/class/gpio/gpiochip906/label && echo $label", 0,
         "zynq_gpio\n", "", {}},
        {"a link to export", "ln -s " + export_path + " /tmp/x && echo 910 > /tmp/x && cat " + exported(910), 0,
         "in\n", "", {"x"}},
    };
    const std::string bad = qztest::walled(b.dir(), [&] { return run_cases(cases, QZ_TEST_BASH); });
    if (const std::string why = qztest::why_not_walled(bad); !why.empty()) GTEST_SKIP() << why;
    EXPECT_EQ(bad, "");
    const std::vector<std::string> lines = b.journal();
    for (int line = 906; line <= 910; ++line)
        EXPECT_TRUE(journal_has(lines, {"gpio export " + std::to_string(line)})) << line;
    EXPECT_TRUE(journal_has(lines, {"write /sys/class/gpio/export count=4 -> EINVAL"}));
}

// A C++ program's standard streams after its standard output or input
// became a board file, by its own dup2 or by the shell's redirection, in
// both of libstdc++'s modes (std::cout and std::wcout over C's stdout, or
// over the descriptor after sync_with_stdio(false)): writes reach the board, the
// board's refusal is the stream's failure, and output after the descriptor
// is put back is the host's again.
TEST(SystemCallBoundary, CppStandardStreamsOnBoardDescriptorsReachTheBoard) {
    qztest::TempBoard b;
    const std::string probe = STREAMS_PROBE;
    const std::string to_export = " '>/sys/class/gpio/export'";
    std::vector<ShellCase> cases;
    int line = 906;
    for (const std::string mode : {"", " -n"}) {
        const std::string run = probe + mode;
        const std::string next = std::to_string(line++), again = std::to_string(line++),
                          before = std::to_string(line++), wide = std::to_string(line++),
                          wide_before = std::to_string(line++);
        cases.push_back({"dup2 onto standard output", run + to_export + " =" + next + " && cat " +
                                                          exported(std::stoi(next)), 0, "in\n", "", {}});
        cases.push_back({"the shell's redirection", run + " =" + again + " > /sys/class/gpio/export && cat " +
                                                        exported(std::stoi(again)), 0, "in\n", "", {}});
        cases.push_back({"the wide stream", run + to_export + " ~" + wide + " && cat " + exported(std::stoi(wide)), 0,
                         "in\n", "", {}});
        cases.push_back({"an invalid line fails", run + to_export + " =abc 2>&1", 1, "failed =abc: EINVAL\n", "", {}});
        cases.push_back({"an invalid line fails on the wide stream", run + to_export + " ~abc 2>&1", 1,
                         "failed ~abc: EINVAL\n", "", {}});
        cases.push_back({"put back, the host's again", run + to_export + " =" + before + " - =done", 0, "done", "", {}});
        cases.push_back({"put back, the host's again on the wide stream", run + to_export + " ~" + wide_before + " - ~done",
                         0, "done", "", {}});
        cases.push_back({"std::cin from a board file", run + " '</sys/class/gpio/gpiochip906/label' '?' 2>&1", 0,
                         "read zynq_gpio\n", "", {}});
    }
    const std::string bad = qztest::walled(b.dir(), [&] { return run_cases(cases); });
    if (const std::string why = qztest::why_not_walled(bad); !why.empty()) GTEST_SKIP() << why;
    EXPECT_EQ(bad, "");
    const std::vector<std::string> lines = b.journal();
    for (int exported_line = 906; exported_line < line; ++exported_line)
        EXPECT_TRUE(journal_has(lines, {"gpio export " + std::to_string(exported_line)})) << exported_line;
    EXPECT_TRUE(journal_has(lines, {"write /sys/class/gpio/export count=3 -> EINVAL"}));
}

// Python opens relative to a directory descriptor of / and through
// /proc/self/root.
TEST(SystemCallBoundary, PythonsDirectoryDescriptorsReachTheBoard) {
    if (!*QZ_TEST_PYTHON) GTEST_SKIP() << "no Python configured";
    qztest::TempBoard b;
    const std::string script =
        "import os\n"
        "root = os.open('/', os.O_RDONLY)\n"
        "fd = os.open('sys/class/gpio/export', os.O_WRONLY, dir_fd=root)\n"
        "os.write(fd, b'906')\n"
        "os.close(fd)\n"
        "open('/proc/self/root/sys/class/gpio/export', 'w').write('907')\n"
        "print(open('/sys/class/gpio/gpio906/direction').read().strip(),"
        " open('/sys/class/gpio/gpio907/direction').read().strip())\n";
    const std::string bad = qztest::walled(b.dir(), [&] {
        const qztest::RunResult r = qztest::run_on_board(
            kBoardDir, {"/bin/sh", "-c", std::string(QZ_TEST_PYTHON_ENV) + " " + QZ_TEST_PYTHON + " -c \"$0\"", script});
        std::string out = r.status == 0 && r.out == "in in\n" ? "" : "status " + std::to_string(r.status) + " " + r.out + r.err;
        return out + wall_names("/sys", {}) + wall_names("/tmp", {});
    });
    if (const std::string why = qztest::why_not_walled(bad); !why.empty()) GTEST_SKIP() << why;
    EXPECT_EQ(bad, "");
}

// The calls a program makes through C++ streams and the vectored and
// copying calls, on the board's files, in this process.
class BoardStreams : public qztest::BoardTest {};

TEST_F(BoardStreams, CppStreamsReadAndWriteTheModels) {
    {
        std::ofstream out("/sys/class/gpio/export");
        out << "906" << std::flush;
        EXPECT_TRUE(out.good());
    }
    std::ifstream label("/sys/class/gpio/gpiochip906/label");
    std::string text;
    std::getline(label, text);
    EXPECT_EQ(text, "zynq_gpio");
    std::ifstream direction("/sys/class/gpio/gpio906/direction");
    std::getline(direction, text);
    EXPECT_EQ(text, "in");
    std::ofstream bad("/sys/class/gpio/export");
    bad << "abc" << std::flush;
    EXPECT_FALSE(bad.good()) << "an invalid line is refused";
    // Through a link of the host's to the board's node.
    const std::string link = b->dir() + "/export-link";
    ASSERT_EQ(symlink("/sys/class/gpio/export", link.c_str()), 0);
    std::FILE* f = std::fopen(link.c_str(), "w");
    ASSERT_NE(f, nullptr);
    EXPECT_GE(std::fputs("907", f), 0);
    EXPECT_EQ(std::fclose(f), 0);
    std::ifstream exported("/sys/class/gpio/gpio907/direction");
    std::getline(exported, text);
    EXPECT_EQ(text, "in");
}

TEST_F(BoardStreams, VectoredAndCopyingCallsReachTheModels) {
    const int out = open("/sys/class/gpio/export", O_WRONLY);
    ASSERT_GE(out, 0);
    char a[] = "9", c[] = "06";
    const iovec parts[] = {{a, 1}, {c, 2}};
    EXPECT_EQ(writev(out, parts, 2), 3);
    const int in = open("/sys/class/gpio/gpiochip906/label", O_RDONLY);
    ASSERT_GE(in, 0);
    char x[4] = {}, y[16] = {};
    iovec into[] = {{x, 4}, {y, 15}};
    EXPECT_EQ(readv(in, into, 2), 10);
    EXPECT_EQ(std::string(x, 4) + y, "zynq_gpio\n");
    // sendfile from a host file onto the export file: line 907.
    const std::string host = b->dir() + "/line";
    b->write_file("/line", "907");
    const int from = open(host.c_str(), O_RDONLY);
    ASSERT_GE(from, 0);
    EXPECT_EQ(sendfile(out, from, nullptr, 3), 3);
    close(from);
    close(in);
    close(out);
    const std::vector<std::string> lines = b->journal();
    EXPECT_TRUE(journal_has(lines, {"gpio export 906"}));
    EXPECT_TRUE(journal_has(lines, {"gpio export 907"}));
}

// Waiting for board nodes that have no wait of their own (a sysfs
// attribute, i2c-dev): ready at once, as the kernel's DEFAULT_POLLMASK,
// beside a host pipe that stays quiet.
TEST_F(BoardStreams, PollAndSelectFindNodesWithoutAWaitReady) {
    const int attribute = open("/sys/class/gpio/gpiochip906/label", O_RDONLY);
    const int bus = open("/dev/i2c-0", O_RDWR);
    int quiet[2];
    ASSERT_GE(attribute, 0);
    ASSERT_GE(bus, 0);
    ASSERT_EQ(pipe(quiet), 0);
    pollfd fds[] = {{attribute, POLLIN | POLLPRI, 0}, {bus, POLLOUT, 0}, {quiet[0], POLLIN, 0}};
    EXPECT_EQ(poll(fds, 3, 5000), 2);
    EXPECT_EQ(fds[0].revents, POLLIN);
    EXPECT_EQ(fds[1].revents, POLLOUT);
    EXPECT_EQ(fds[2].revents, 0);
    fd_set in, out;
    FD_ZERO(&in);
    FD_ZERO(&out);
    FD_SET(attribute, &in);
    FD_SET(quiet[0], &in);
    FD_SET(bus, &out);
    timeval wait = {5, 0};
    EXPECT_EQ(select(std::max({attribute, bus, quiet[0]}) + 1, &in, &out, nullptr, &wait), 2);
    EXPECT_TRUE(FD_ISSET(attribute, &in));
    EXPECT_FALSE(FD_ISSET(quiet[0], &in));
    EXPECT_TRUE(FD_ISSET(bus, &out));
    for (const int fd : {attribute, bus, quiet[0], quiet[1]}) close(fd);
}

// epoll on board nodes that have no wait of their own, as the kernel
// answers them: a sysfs attribute (kernfs polls it) is registered and
// ready at once, DEFAULT_POLLMASK, at every wait unless edge-triggered, and
// its registration ends with its last descriptor; i2c-dev and a sysfs
// directory have no poll, and every operation on them is EPERM.
epoll_event wanted(uint32_t events, uint64_t data) {
    epoll_event e{};
    e.events = events;
    e.data.u64 = data;
    return e;
}

TEST_F(BoardStreams, EpollServesNodesWithoutAWaitAsTheKernelDoes) {
    const int attribute = open("/sys/class/gpio/gpiochip906/label", O_RDONLY);
    const int bus = open("/dev/i2c-0", O_RDWR);
    const int dir = open("/sys/class/gpio", O_RDONLY | O_DIRECTORY);
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    int quiet[2];
    ASSERT_GE(attribute, 0);
    ASSERT_GE(bus, 0);
    ASSERT_GE(dir, 0);
    ASSERT_GE(ep, 0);
    ASSERT_EQ(pipe(quiet), 0);
    epoll_event want = wanted(EPOLLIN | EPOLLOUT | EPOLLPRI, 1);
    ASSERT_EQ(epoll_ctl(ep, EPOLL_CTL_ADD, attribute, &want), 0) << std::strerror(errno);
    epoll_event pipe_event = wanted(EPOLLIN, 2);
    ASSERT_EQ(epoll_ctl(ep, EPOLL_CTL_ADD, quiet[0], &pipe_event), 0);
    for (const int fd : {bus, dir})
        for (const int op : {EPOLL_CTL_ADD, EPOLL_CTL_MOD, EPOLL_CTL_DEL}) {
            errno = 0;
            EXPECT_EQ(epoll_ctl(ep, op, fd, &want), -1) << fd << " " << op;
            EXPECT_EQ(errno, EPERM) << fd << " " << op;
        }
    errno = 0;
    EXPECT_EQ(epoll_ctl(ep, EPOLL_CTL_ADD, attribute, &want), -1);
    EXPECT_EQ(errno, EEXIST);

    epoll_event got[4];
    ASSERT_EQ(epoll_wait(ep, got, 4, 5000), 1);
    EXPECT_EQ(got[0].data.u64, 1u);
    EXPECT_EQ(got[0].events, static_cast<uint32_t>(EPOLLIN | EPOLLOUT));
    EXPECT_EQ(epoll_pwait(ep, got, 4, 0, nullptr), 1) << "level-triggered: ready again";
    epoll_event edge = wanted(EPOLLOUT | EPOLLET, 3);
    ASSERT_EQ(epoll_ctl(ep, EPOLL_CTL_MOD, attribute, &edge), 0);
    const timespec now = {0, 0};
    int woken = epoll_pwait2(ep, got, 4, &now, nullptr);
    if (woken < 0 && errno == ENOSYS) woken = epoll_wait(ep, got, 4, 0);  // qemu-user has no epoll_pwait2
    ASSERT_EQ(woken, 1);
    EXPECT_EQ(got[0].data.u64, 3u);
    EXPECT_EQ(got[0].events, static_cast<uint32_t>(EPOLLOUT));
    EXPECT_EQ(epoll_wait(ep, got, 4, 0), 0) << "edge-triggered: once";
    ASSERT_EQ(epoll_ctl(ep, EPOLL_CTL_DEL, attribute, nullptr), 0);
    errno = 0;
    EXPECT_EQ(epoll_ctl(ep, EPOLL_CTL_DEL, attribute, nullptr), -1);
    EXPECT_EQ(errno, ENOENT);

    // A registration is the open file's and the number's: a duplicate is
    // registered apart, both last while the file is open, and end with it.
    ASSERT_EQ(epoll_ctl(ep, EPOLL_CTL_ADD, attribute, &want), 0);
    const int copy = dup(attribute);
    ASSERT_EQ(epoll_ctl(ep, EPOLL_CTL_ADD, copy, &want), 0) << std::strerror(errno);
    close(attribute);
    EXPECT_EQ(epoll_wait(ep, got, 4, 0), 2);
    close(copy);
    EXPECT_EQ(epoll_wait(ep, got, 4, 0), 0);
    for (const int fd : {bus, dir, ep, quiet[0], quiet[1]}) close(fd);
}

// A read or a write the descriptor's open mode does not allow is refused
// before the device sees it (EBADF, as the kernel's VFS answers; a pwrite
// of a sysfs text attribute open read-only is ESPIPE first, as its
// seq_file has no positional writes then), on every kind of board node:
// nothing reaches the chip, the line or the FPGA.
class OpenMode : public qztest::BoardTest {};

TEST_F(OpenMode, AReadOrWriteTheModeDoesNotAllowIsEBADF) {
    ASSERT_EQ(qztest::qzsim({"attach", b->dir(), "spi", "/dev/spidev2.0", "header1"}).status, 0);
    const int exporter = open("/sys/class/gpio/export", O_WRONLY);
    ASSERT_EQ(write(exporter, "960", 3), 3);
    close(exporter);
    const std::pair<const char*, int> nodes[] = {{"/dev/i2c-0", EBADF},
                                                 {"/sys/class/gpio/gpio960/value", ESPIPE},
                                                 {"/dev/uio/api", EBADF},
                                                 {"/dev/spidev2.0", EBADF},
                                                 {"/sys/bus/i2c/devices/0-0050/eeprom", EBADF}};
    for (const auto& [path, positional] : nodes) {
        SCOPED_TRACE(path);
        b->clear_journal();
        char buf[4] = {1, 0, 0, 0};
        const int reader = open(path, O_RDONLY);
        ASSERT_GE(reader, 0) << std::strerror(errno);
        errno = 0;
        EXPECT_EQ(write(reader, buf, 4), -1);
        EXPECT_EQ(errno, EBADF);
        errno = 0;
        EXPECT_EQ(pwrite(reader, buf, 4, 0), -1);
        EXPECT_EQ(errno, positional);
        close(reader);
        const int writer = open(path, O_WRONLY);
        ASSERT_GE(writer, 0) << std::strerror(errno);
        errno = 0;
        EXPECT_EQ(read(writer, buf, 4), -1);
        EXPECT_EQ(errno, EBADF);
        errno = 0;
        EXPECT_EQ(pread(writer, buf, 4, 0), -1);
        EXPECT_EQ(errno, EBADF);
        close(writer);
        for (const std::string& line : b->journal())
            EXPECT_TRUE(line.find(" open ") != std::string::npos || line.find(" close ") != std::string::npos ||
                        line.find("-> EBADF") != std::string::npos || line.find("-> ESPIPE") != std::string::npos)
                << line;
    }
}

}  // namespace
