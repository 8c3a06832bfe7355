// The emulated board's sysfs GPIO: the kernel's answers, shared state, the
// gpio verb and the show section.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "../../sim/models/gpio.h"
#include "board_fixture.h"

namespace {

// Drives the emulated GPIO lines as a program would, with plain open, read and write on the usual
// sysfs paths, and compares the answers with those of the kernel. store(), show() and openError()
// turn each access into an errno or a text, so that the tests can be tables of steps. The
// fixture's line() looks at the same state from the board's side, which shows what sysfs hides,
// such as a line that is no longer exported.
const std::string kGpio = "/sys/class/gpio/";

// 0 when the whole text was taken, else the errno of open or write.
int store(const std::string& path, const std::string& text) {
    int fd = open(path.c_str(), O_WRONLY);
    if (fd < 0) return errno;
    ssize_t n = write(fd, text.data(), text.size());
    // The whole text goes in one write, because sysfs takes each write as a complete value. A
    // short write has no errno of its own and is reported as EIO; the result is fixed before
    // close, which may change errno.
    int err = n < 0 ? errno : n == static_cast<ssize_t>(text.size()) ? 0 : EIO;
    close(fd);
    return err;
}

// The text of a read from the start, or "E<errno>".
std::string show(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return "E" + std::to_string(errno);
    char buf[64];
    ssize_t n = read(fd, buf, sizeof buf);
    // Kept before close can overwrite it; it counts only when the read failed.
    int err = errno;
    close(fd);
    return n < 0 ? "E" + std::to_string(err) : std::string(buf, static_cast<size_t>(n));
}

int openError(const std::string& path, int flags) {
    int fd = open(path.c_str(), flags);
    if (fd >= 0) {
        close(fd);
        return 0;
    }
    return errno;
}

class GpioSysfsTest : public qztest::BoardTest {
protected:
    GpioLine line(int n) {
        std::map<int, GpioLine> lines;
        // A fatal assertion cannot be used in a function that returns a value. If the board has no
        // entry for the line, the map makes a default one, so the caller gets that and not an
        // error.
        EXPECT_TRUE(gpio_lines(b->board(), &lines));
        return lines[n];
    }
};

TEST_F(GpioSysfsTest, ExportAndUnexportTakeKernelNumbers) {
    struct Step {
        const char* file;
        const char* text;
        int err;
    };
    const Step steps[] = {
        {"export", "960", 0},
        {"export", "960", EBUSY},
        {"export", "0x3c1", 0},  // 961: base 0 as kstrtol
        {"export", "+962\n", 0},
        {"export", "1023", 0},
        {"export", "1024", EINVAL},  // past the controller's 118 lines
        {"export", "905", EINVAL},
        {"export", "-960", EINVAL},
        {"export", "960 ", EINVAL},
        {"export", "960\n\n", EINVAL},
        {"export", "abc", EINVAL},
        {"export", "99999999999999999999", ERANGE},
        {"unexport", "970", EINVAL},  // not exported
        {"unexport", "960", 0},
        {"unexport", "960", EINVAL},
        {"unexport", "1024", EINVAL},
    };
    // The steps share one board and depend on their order: the second export of 960 is busy only
    // because the first succeeded. The lines run from 906 to 906 + 118 - 1 = 1023, so 905 and 1024
    // fall just outside. One trailing newline is accepted, a space or a second newline is not.
    for (const Step& s : steps) EXPECT_EQ(store(kGpio + s.file, s.text), s.err) << s.file << " " << s.text;
    EXPECT_FALSE(line(960).exported);
    for (int n : {961, 962, 1023}) EXPECT_TRUE(line(n).exported) << n;
}

TEST_F(GpioSysfsTest, DirectionAndValueFollowTheKernel) {
    const std::string dir = kGpio + "gpio960/direction", value = kGpio + "gpio960/value";
    ASSERT_EQ(store(kGpio + "export", "960"), 0);
    EXPECT_EQ(show(dir), "in\n");
    EXPECT_EQ(show(value), "0\n");
    EXPECT_EQ(store(value, "1"), EPERM);  // an input is not written
    struct Step {
        const char* file;
        const char* text;
        int err;
        const char* direction;
        const char* value;
    };
    const Step steps[] = {
        {"direction", "high", 0, "out\n", "1\n"},
        {"direction", "out", 0, "out\n", "0\n"},  // "out" drives low
        {"value", "1", 0, "out\n", "1\n"},
        {"direction", "low\n", 0, "out\n", "0\n"},
        {"value", "0x10", 0, "out\n", "1\n"},  // any non-zero number is high
        {"value", "0", 0, "out\n", "0\n"},
        {"value", "one", EINVAL, "out\n", "0\n"},
        {"direction", "sideways", EINVAL, "out\n", "0\n"},
        {"direction", "in", 0, "in\n", "0\n"},
    };
    // Both files are read after every step, since a write to direction can also set the level:
    // "high" makes the line an output at 1 in one go. The refused texts "one" and "sideways" must
    // leave both as they were.
    for (const Step& s : steps) {
        SCOPED_TRACE(std::string(s.file) + " " + s.text);
        EXPECT_EQ(store(kGpio + "gpio960/" + s.file, s.text), s.err);
        EXPECT_EQ(show(dir), s.direction);
        EXPECT_EQ(show(value), s.value);
    }
}

TEST_F(GpioSysfsTest, LineFilesExistOnlyWhileExported) {
    const std::string value = kGpio + "gpio960/value";
    EXPECT_EQ(openError(value, O_RDONLY), ENOENT);
    EXPECT_EQ(openError(kGpio + "gpio960", O_RDONLY | O_DIRECTORY), ENOENT);
    ASSERT_EQ(store(kGpio + "export", "960"), 0);
    ASSERT_EQ(store(kGpio + "gpio960/direction", "high"), 0);

    // This descriptor stays open across the unexport below, to show what a program still holding
    // the file gets.
    int fd = open(value.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    char buf[8];
    // The two bytes are the digit and its newline.
    EXPECT_EQ(read(fd, buf, sizeof buf), 2);
    EXPECT_EQ(read(fd, buf, sizeof buf), 0);  // one show per open, until a seek back
    EXPECT_EQ(lseek(fd, 0, SEEK_SET), 0);
    EXPECT_EQ(read(fd, buf, sizeof buf), 2);
    ASSERT_EQ(store(kGpio + "unexport", "960"), 0);
    // A file held open across the unexport is gone.
    EXPECT_EQ(lseek(fd, 0, SEEK_SET), 0);
    EXPECT_EQ(read(fd, buf, sizeof buf), -1);
    EXPECT_EQ(errno, ENODEV);
    EXPECT_EQ(write(fd, "0", 1), -1);
    EXPECT_EQ(errno, ENODEV);
    close(fd);
    EXPECT_EQ(openError(value, O_RDONLY), ENOENT);
    // The controller keeps driving the line.
    GpioLine l = line(960);
    // Unexport takes away only the files: the line set high above is still an output at 1.
    EXPECT_TRUE(l.output);
    EXPECT_EQ(l.level(), 1);
}

TEST_F(GpioSysfsTest, OpenAnswersAsTheKernel) {
    ASSERT_EQ(store(kGpio + "export", "960"), 0);
    struct Case {
        std::string path;
        int flags;
        int err;
    };
    const Case cases[] = {
        {kGpio + "export", O_RDONLY, EACCES},
        {kGpio + "unexport", O_RDWR, EACCES},
        {kGpio + "gpiochip906/base", O_WRONLY, EACCES},
        {kGpio + "gpiochip906/ngpio", O_RDONLY, 0},
        {"/sys/class/gpio", O_RDONLY | O_DIRECTORY, 0},
        {"/sys/class/gpio", O_WRONLY, EISDIR},
        {kGpio + "gpio960", O_RDONLY | O_DIRECTORY, 0},
        {kGpio + "gpio960/value", O_RDONLY | O_DIRECTORY, ENOTDIR},
        {kGpio + "gpio960/value", O_WRONLY | O_CREAT | O_EXCL, EEXIST},
        {kGpio + "gpio960/edge", O_RDWR, 0},
        {kGpio + "gpio960/active_low", O_RDWR, 0},
        {kGpio + "gpio960/uevent", O_RDWR, 0},
        {kGpio + "gpio960/device", O_RDONLY | O_DIRECTORY, 0},
        {kGpio + "gpio960/device/dev", O_WRONLY, EACCES},
        {kGpio + "gpio960/power", O_RDONLY, ENOENT},
        {kGpio + "gpio0960/value", O_RDONLY, ENOENT},
        {kGpio + "gpio961/value", O_RDONLY, ENOENT},
        {kGpio + "gpiochip0/base", O_RDONLY, ENOENT},
        {kGpio + "newfile", O_WRONLY | O_CREAT, EACCES},  // sysfs directories cannot create
        {kGpio + "gpio961/newfile", O_WRONLY | O_CREAT, ENOENT},
    };
    for (const Case& c : cases) EXPECT_EQ(openError(c.path, c.flags), c.err) << c.path;
    EXPECT_EQ(show(kGpio + "gpiochip906/base"), "906\n");
    EXPECT_EQ(show(kGpio + "gpiochip906/ngpio"), "118\n");
    EXPECT_EQ(show(kGpio + "gpiochip906/label"), "zynq_gpio\n");
}

// active_low inverts what value shows and takes, not what direction drives;
// edge is there for every line (the controller has an interrupt for each)
// and is refused on an output; both are cleared when the line is freed.
TEST_F(GpioSysfsTest, ActiveLowAndEdgeFollowTheKernel) {
    const std::string line = kGpio + "gpio960/";
    ASSERT_EQ(store(kGpio + "export", "960"), 0);
    EXPECT_EQ(show(line + "active_low"), "0\n");
    EXPECT_EQ(show(line + "edge"), "none\n");
    struct Step {
        const char* file;
        const char* text;
        int err;
        const char* value;  // what value shows after the step
        const char* edge;
    };
    const Step steps[] = {
        {"direction", "out", 0, "0\n", "none\n"},
        {"edge", "rising", EIO, "0\n", "none\n"},  // an output raises no interrupt
        {"edge", "bogus", EINVAL, "0\n", "none\n"},
        {"active_low", "1", 0, "1\n", "none\n"},  // the output at 0 is active
        {"value", "1", 0, "1\n", "none\n"},      // drives 0
        {"direction", "high", 0, "0\n", "none\n"},  // high is the level, whatever active_low says
        {"active_low", "x", EINVAL, "0\n", "none\n"},
        {"active_low", "0x0\n", 0, "1\n", "none\n"},
        {"direction", "in", 0, "0\n", "none\n"},
        {"edge", "rising", 0, "0\n", "rising\n"},
        {"edge", "both\n", 0, "0\n", "both\n"},
        {"edge", "falling", 0, "0\n", "falling\n"},
        {"edge", "Rising", EINVAL, "0\n", "falling\n"},
        {"active_low", "7", 0, "1\n", "falling\n"},
        {"edge", "none", 0, "1\n", "none\n"},
        {"edge", "both", 0, "1\n", "both\n"},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(std::string(s.file) + " " + s.text);
        EXPECT_EQ(store(line + s.file, s.text), s.err);
        EXPECT_EQ(show(line + "value"), s.value);
        EXPECT_EQ(show(line + "edge"), s.edge);
    }
    EXPECT_EQ(show(line + "active_low"), "1\n");
    ASSERT_EQ(store(kGpio + "unexport", "960"), 0);
    ASSERT_EQ(store(kGpio + "export", "960"), 0);
    EXPECT_EQ(show(line + "active_low"), "0\n");
    EXPECT_EQ(show(line + "edge"), "none\n");
}

// A value file opened with an edge set wakes poll (POLLPRI) on an edge of
// that kind, until it is read again; it always reads as readable.
TEST_F(GpioSysfsTest, PollOnValueWakesOnAnEdge) {
    ASSERT_EQ(store(kGpio + "export", "960"), 0);
    ASSERT_EQ(store(kGpio + "gpio960/edge", "rising"), 0);
    const int fd = open((kGpio + "gpio960/value").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    char buf[8];
    ASSERT_EQ(read(fd, buf, sizeof buf), 2);
    struct pollfd p = {fd, POLLPRI | POLLERR, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0);
    p.events = POLLIN;
    EXPECT_EQ(poll(&p, 1, 0), 1);
    p.events = POLLPRI | POLLERR;
    ASSERT_EQ(qztest::qzsim({"gpio", b->dir(), "960", "1"}).status, 0);
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    EXPECT_TRUE(p.revents & POLLPRI);
    EXPECT_EQ(poll(&p, 1, 0), 1);  // until read
    ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
    ASSERT_EQ(read(fd, buf, sizeof buf), 2);
    EXPECT_EQ(std::string(buf, 2), "1\n");
    EXPECT_EQ(poll(&p, 1, 0), 0);
    ASSERT_EQ(qztest::qzsim({"gpio", b->dir(), "960", "0"}).status, 0);  // falling: not asked for
    EXPECT_EQ(poll(&p, 1, 50), 0);
    close(fd);
}

// A value file opened before its edge is set (python3-periphery opens it at
// the start): no edge wakes it while the edge is none, those of the kind
// asked for do once it is set, and none again once it is back to none; the
// same for an edge another program sets.
TEST_F(GpioSysfsTest, AValueOpenedBeforeItsEdgeWakesOnceTheEdgeIsSet) {
    ASSERT_EQ(store(kGpio + "export", "960"), 0);
    const int fd = open((kGpio + "gpio960/value").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    char buf[8];
    ASSERT_EQ(read(fd, buf, sizeof buf), 2);
    struct pollfd p = {fd, POLLPRI | POLLERR, 0};
    ASSERT_EQ(qztest::qzsim({"gpio", b->dir(), "960", "1"}).status, 0);
    EXPECT_EQ(poll(&p, 1, 50), 0) << "an edge woke a value with no edge";
    ASSERT_EQ(store(kGpio + "gpio960/edge", "falling"), 0);
    EXPECT_EQ(poll(&p, 1, 50), 0) << "an edge from before the edge was set";
    ASSERT_EQ(qztest::while_a_line_is_driven(b->dir(), 960, 0, [&] { return poll(&p, 1, 5000); }), 1);
    EXPECT_TRUE(p.revents & POLLPRI);
    ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
    ASSERT_EQ(read(fd, buf, sizeof buf), 2);
    EXPECT_EQ(poll(&p, 1, 0), 0);
    ASSERT_EQ(store(kGpio + "gpio960/edge", "none"), 0);
    ASSERT_EQ(qztest::qzsim({"gpio", b->dir(), "960", "1"}).status, 0);
    ASSERT_EQ(qztest::qzsim({"gpio", b->dir(), "960", "0"}).status, 0);
    EXPECT_EQ(poll(&p, 1, 50), 0) << "an edge woke the value after the edge went back to none";
    close(fd);

    // Set by another program: the file read again (as a program does before
    // it waits) wakes on the edges from then on.
    const int other = open((kGpio + "gpio960/value").c_str(), O_RDONLY);
    ASSERT_GE(other, 0);
    ASSERT_EQ(qztest::run_on_board(b->dir(), {"/bin/sh", "-c", "echo rising > " + kGpio + "gpio960/edge"}).status, 0);
    ASSERT_EQ(read(other, buf, sizeof buf), 2);
    p = {other, POLLPRI | POLLERR, 0};
    ASSERT_EQ(qztest::while_a_line_is_driven(b->dir(), 960, 1, [&] { return poll(&p, 1, 5000); }), 1);
    EXPECT_TRUE(p.revents & POLLPRI);
    close(other);
}

// epoll waits on the value file for an edge the same way.
TEST_F(GpioSysfsTest, EpollOnValueWakesOnAnEdge) {
    ASSERT_EQ(store(kGpio + "export", "960"), 0);
    ASSERT_EQ(store(kGpio + "gpio960/edge", "rising"), 0);
    const int fd = open((kGpio + "gpio960/value").c_str(), O_RDONLY);
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_GE(ep, 0);
    char buf[8];
    ASSERT_EQ(read(fd, buf, sizeof buf), 2);
    epoll_event want{};
    want.events = EPOLLPRI | EPOLLERR;
    ASSERT_EQ(epoll_ctl(ep, EPOLL_CTL_ADD, fd, &want), 0) << strerror(errno);
    epoll_event got;
    EXPECT_EQ(epoll_wait(ep, &got, 1, 0), 0);
    ASSERT_EQ(qztest::while_a_line_is_driven(b->dir(), 960, 1, [&] { return epoll_wait(ep, &got, 1, 5000); }), 1);
    EXPECT_TRUE(got.events & EPOLLPRI);
    close(ep);
    close(fd);
}

// A value file dup'd and its first descriptor closed: the emulator makes
// the dup ready, and never reads what takes the old number (a socket of the
// program's, with urgent data of its own).
TEST_F(GpioSysfsTest, AValueFileWakesThroughItsDupAndLeavesTheOldNumberAlone) {
    ASSERT_EQ(store(kGpio + "export", "960"), 0);
    ASSERT_EQ(store(kGpio + "gpio960/edge", "both"), 0);
    const int first = open((kGpio + "gpio960/value").c_str(), O_RDONLY);
    ASSERT_GE(first, 0);
    const int value = dup(first);
    ASSERT_GE(value, 0);
    ASSERT_EQ(close(first), 0);
    int own[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, own), 0);
    ASSERT_EQ(own[0], first) << "the program's socket did not take the old number";
    ASSERT_EQ(send(own[1], "data", 4, 0), 4);
    ASSERT_EQ(send(own[1], "U", 1, MSG_OOB), 1);
    char buf[8];
    struct pollfd p = {value, POLLPRI | POLLERR, 0};
    for (const char* level : {"1", "0", "1"}) {
        ASSERT_EQ(qztest::qzsim({"gpio", b->dir(), "960", level}).status, 0);
        ASSERT_EQ(poll(&p, 1, 2000), 1) << "edge to " << level;
        EXPECT_TRUE(p.revents & POLLPRI);
        ASSERT_EQ(pread(value, buf, sizeof buf, 0), 2);
        EXPECT_EQ(std::string(buf, 2), std::string(level) + "\n");
        EXPECT_EQ(poll(&p, 1, 0), 0) << "still ready after the read";
    }
    EXPECT_EQ(recv(own[0], buf, 1, MSG_OOB | MSG_DONTWAIT), 1) << "the urgent byte was taken";
    EXPECT_EQ(buf[0], 'U');
    EXPECT_EQ(recv(own[0], buf, sizeof buf, MSG_DONTWAIT), 4);
    EXPECT_EQ(std::string(buf, 4), "data");
    for (const int fd : {value, own[0], own[1]}) close(fd);
}

TEST_F(GpioSysfsTest, UeventAndDeviceAsTheKernelHasThem) {
    ASSERT_EQ(store(kGpio + "export", "960"), 0);
    const std::string line = kGpio + "gpio960/";
    EXPECT_EQ(show(line + "uevent"), "");  // a class device with no node of its own
    EXPECT_EQ(store(line + "uevent", "change"), 0);
    EXPECT_EQ(store(line + "uevent", "add\n"), 0);
    EXPECT_EQ(store(line + "uevent", "bogus"), EINVAL);
    EXPECT_EQ(store(line + "uevent", "add 4e1b6f92-1c2d-4b3a-9f00-0123456789ab KEY=1"), 0);
    EXPECT_EQ(store(line + "uevent", "add not-a-uuid"), EINVAL);
    EXPECT_EQ(show(kGpio + "gpiochip906/uevent"), "");
    // device is the chip's device, as /sys/bus/gpio has it: its node's numbers.
    EXPECT_EQ(show(line + "device/dev"), "254:0\n");
    EXPECT_EQ(show("/sys/bus/gpio/devices/gpiochip0/dev"), "254:0\n");
    EXPECT_NE(show("/sys/bus/gpio/devices/gpiochip0/uevent").find("DEVNAME=gpiochip0\n"), std::string::npos);
}

// The line state belongs to the board: other programs, the verb and show see it.
TEST_F(GpioSysfsTest, StateIsTheBoardsAcrossProgramsAndVerbs) {
    ASSERT_EQ(store(kGpio + "export", "960"), 0);
    qztest::RunResult r = qztest::run_on_board(b->dir(), {"cat", kGpio + "gpio960/direction"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "in\n");

    // With a level, the verb acts as the outside world driving an input, which the value file then
    // shows; without one, as further down, it only reports the line.
    r = qztest::qzsim({"gpio", b->dir(), "960", "1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(show(kGpio + "gpio960/value"), "1\n");
    EXPECT_TRUE(qztest::journal_has(b->journal(), {"gpio drive 960 1"}));
    r = qztest::qzsim({"gpio", b->dir(), "960"});
    EXPECT_EQ(r.out, "gpio960 exported in 1\n");

    // Switching to "out" drives the line low, so the value is 0 although the verb last drove it to
    // 1. The first refused case below also needs the line to be an output.
    ASSERT_EQ(store(kGpio + "gpio960/direction", "out"), 0);
    r = qztest::qzsim({"show", b->dir(), "--json"});
    EXPECT_NE(r.out.find(R"("gpio960":{"exported":true,"direction":"out","value":0})"), std::string::npos) << r.out;

    struct Refused {
        std::vector<std::string> args;
        const char* message;
    };
    const Refused refused[] = {
        {{"960", "1"}, "is an output"},
        {{"961", "2"}, "a level is 0 or 1"},
        {{"905"}, "not a GPIO line of the board"},
        {{"1024", "0"}, "not a GPIO line of the board"},
    };
    for (const Refused& c : refused) {
        std::vector<std::string> args = {"gpio", b->dir()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        r = qztest::qzsim(args);
        // args[2] is the line number, after the verb and the board directory.
        EXPECT_EQ(r.status, 2) << args[2];
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    // The refused attempt to drive 960 to 1 has changed nothing.
    EXPECT_EQ(show(kGpio + "gpio960/value"), "0\n");

    // A fresh init is power-up: every line an input at 0, none exported.
    r = qztest::qzsim({"init", b->dir()});
    ASSERT_EQ(r.status, 0) << r.err;
    std::map<int, GpioLine> lines;
    ASSERT_TRUE(gpio_lines(b->board(), &lines));
    // Lines in their power-up state have no entry at all, so an empty map means that nothing was
    // carried over.
    EXPECT_TRUE(lines.empty());
}

}  // namespace
