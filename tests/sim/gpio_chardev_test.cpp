// The GPIO character device of the emulated board, through the kernel's
// uAPI (linux/gpio.h) as a program calls it: v2 and v1 requests, values,
// edge events stamped with board time, line info watches, and the line
// lent to sysfs or to a request being busy for the other.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <linux/aio_abi.h>
#include <linux/gpio.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/time.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include "board_fixture.h"

namespace {

constexpr uint32_t kOffset = 54;  // line 960
constexpr uint32_t kOther = 55;   // line 961
constexpr uint32_t kThird = 56;   // line 962

int store(const std::string& path, const std::string& text) {
    const int fd = open(path.c_str(), O_WRONLY);
    if (fd < 0) return errno;
    const ssize_t n = write(fd, text.data(), text.size());
    const int err = n < 0 ? errno : 0;
    close(fd);
    return err;
}

class GpioChardev : public qztest::BoardTest {
protected:
    void SetUp() override {
        BoardTest::SetUp();
        chip_ = open("/dev/gpiochip0", O_RDWR | O_CLOEXEC);
        ASSERT_GE(chip_, 0) << strerror(errno);
    }
    void TearDown() override {
        close(chip_);
        BoardTest::TearDown();
    }

    // A v2 request of the given lines with one set of flags; the fd, or -errno.
    int request(std::initializer_list<uint32_t> offsets, uint64_t flags, uint64_t values = 0) {
        gpio_v2_line_request r;
        std::memset(&r, 0, sizeof r);
        for (uint32_t o : offsets) r.offsets[r.num_lines++] = o;
        std::strcpy(r.consumer, "test");
        r.config.flags = flags;
        if (flags & GPIO_V2_LINE_FLAG_OUTPUT) {
            r.config.num_attrs = 1;
            r.config.attrs[0].attr.id = GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES;
            r.config.attrs[0].attr.values = values;
            r.config.attrs[0].mask = ~0ull;
        }
        return ioctl(chip_, GPIO_V2_GET_LINE_IOCTL, &r) == 0 ? r.fd : -errno;
    }

    // A v1 line handle of one line (an output starts at 0); the fd, or -errno.
    int line_handle(uint32_t offset, uint32_t flags) {
        gpiohandle_request h;
        std::memset(&h, 0, sizeof h);
        h.lineoffsets[0] = offset;
        h.lines = 1;
        h.flags = flags;
        return ioctl(chip_, GPIO_GET_LINEHANDLE_IOCTL, &h) == 0 ? h.fd : -errno;
    }

    // A v1 event request of one input line for the given edges; the fd, or -errno.
    int input_events(uint32_t offset, uint32_t edges) {
        gpioevent_request e;
        std::memset(&e, 0, sizeof e);
        e.lineoffset = offset;
        e.handleflags = GPIOHANDLE_REQUEST_INPUT;
        e.eventflags = edges;
        return ioctl(chip_, GPIO_GET_LINEEVENT_IOCTL, &e) == 0 ? e.fd : -errno;
    }

    // Sets the one line of an output request (v2 or a v1 handle) and reads
    // it back: the value read, or -errno.
    static int set_and_get(int fd, bool v2, int value) {
        if (v2) {
            gpio_v2_line_values v{static_cast<uint64_t>(value), 1};
            if (ioctl(fd, GPIO_V2_LINE_SET_VALUES_IOCTL, &v) != 0) return -errno;
            v = {0, 1};
            return ioctl(fd, GPIO_V2_LINE_GET_VALUES_IOCTL, &v) == 0 ? static_cast<int>(v.bits & 1) : -errno;
        }
        gpiohandle_data d;
        std::memset(&d, 0, sizeof d);
        d.values[0] = static_cast<uint8_t>(value);
        if (ioctl(fd, GPIOHANDLE_SET_LINE_VALUES_IOCTL, &d) != 0) return -errno;
        return ioctl(fd, GPIOHANDLE_GET_LINE_VALUES_IOCTL, &d) == 0 ? d.values[0] : -errno;
    }

    // Another process's request of the line: 0 when it took it (and let it
    // go), else its errno.
    int others_request(uint32_t offset) {
        const pid_t pid = fork();
        if (pid == 0) {
            const int fd = request({offset}, GPIO_V2_LINE_FLAG_INPUT);
            if (fd >= 0) close(fd);
            _exit(fd >= 0 ? 0 : -fd);
        }
        return exit_code(pid);
    }

    static int exit_code(pid_t pid) {
        int status = 0;
        if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    gpio_v2_line_info info(uint32_t offset) {
        gpio_v2_line_info i;
        std::memset(&i, 0, sizeof i);
        i.offset = offset;
        EXPECT_EQ(ioctl(chip_, GPIO_V2_GET_LINEINFO_IOCTL, &i), 0);
        return i;
    }

    int chip_ = -1;
};

TEST_F(GpioChardev, ChipAndLineInfoAsTheKernelGivesThem) {
    gpiochip_info c;
    ASSERT_EQ(ioctl(chip_, GPIO_GET_CHIPINFO_IOCTL, &c), 0);
    EXPECT_STREQ(c.name, "gpiochip0");
    EXPECT_STREQ(c.label, "zynq_gpio");
    EXPECT_EQ(c.lines, 118u);
    // The node is a character device whose numbers sysfs gives, as libgpiod checks.
    struct stat st;
    ASSERT_EQ(stat("/dev/gpiochip0", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev)), "254:0");

    gpio_v2_line_info i = info(kOffset);
    EXPECT_EQ(i.flags, GPIO_V2_LINE_FLAG_INPUT);
    EXPECT_STREQ(i.consumer, "");
    i.offset = 118;
    EXPECT_EQ(ioctl(chip_, GPIO_V2_GET_LINEINFO_IOCTL, &i), -1);
    EXPECT_EQ(errno, EINVAL);
    i.offset = 0;
    i.padding[1] = 1;
    EXPECT_EQ(ioctl(chip_, GPIO_V2_GET_LINEINFO_IOCTL, &i), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(ioctl(chip_, 0xB4FF, &i), -1);
    EXPECT_EQ(errno, EINVAL);

    // A line lent to sysfs shows its consumer; v1 says so with its own flags.
    ASSERT_EQ(store("/sys/class/gpio/export", "960"), 0);
    ASSERT_EQ(store("/sys/class/gpio/gpio960/direction", "high"), 0);
    gpioline_info v1;
    std::memset(&v1, 0, sizeof v1);
    v1.line_offset = kOffset;
    ASSERT_EQ(ioctl(chip_, GPIO_GET_LINEINFO_IOCTL, &v1), 0);
    EXPECT_EQ(v1.flags, GPIOLINE_FLAG_KERNEL | GPIOLINE_FLAG_IS_OUT);
    EXPECT_STREQ(v1.consumer, "sysfs");
}

TEST_F(GpioChardev, ALineIsLentToOneInterfaceAtATime) {
    ASSERT_EQ(store("/sys/class/gpio/export", "960"), 0);
    EXPECT_EQ(request({kOffset}, GPIO_V2_LINE_FLAG_INPUT), -EBUSY);
    ASSERT_EQ(store("/sys/class/gpio/unexport", "960"), 0);
    const int fd = request({kOffset}, GPIO_V2_LINE_FLAG_INPUT);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(store("/sys/class/gpio/export", "960"), EBUSY);
    auto shown = qztest::qzsim({"show", b->dir(), "--section", "gpio"});
    EXPECT_NE(shown.out.find("requested by: test"), std::string::npos) << shown.out;
    EXPECT_EQ(request({kOffset}, GPIO_V2_LINE_FLAG_INPUT), -EBUSY);
    EXPECT_EQ(request({kOther, kOther}, GPIO_V2_LINE_FLAG_INPUT), -EBUSY);  // the same line twice
    EXPECT_EQ(info(kOffset).flags, GPIO_V2_LINE_FLAG_USED | GPIO_V2_LINE_FLAG_INPUT);
    close(fd);  // frees the line
    EXPECT_EQ(info(kOffset).flags, GPIO_V2_LINE_FLAG_INPUT);
    EXPECT_EQ(store("/sys/class/gpio/export", "960"), 0);
}

TEST_F(GpioChardev, RequestsAreCheckedAsTheKernelChecksThem) {
    const struct {
        const char* what;
        uint64_t flags;
        int result;
    } cases[] = {
        {"input and output", GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_OUTPUT, -EINVAL},
        {"edges without input", GPIO_V2_LINE_FLAG_EDGE_RISING, -EINVAL},
        {"edges on an output", GPIO_V2_LINE_FLAG_OUTPUT | GPIO_V2_LINE_FLAG_EDGE_RISING, -EINVAL},
        {"open drain on an input", GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_OPEN_DRAIN, -EINVAL},
        {"bias without direction", GPIO_V2_LINE_FLAG_BIAS_PULL_UP, -EINVAL},
        {"two biases", GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_BIAS_PULL_UP | GPIO_V2_LINE_FLAG_BIAS_PULL_DOWN, -EINVAL},
        {"an unknown flag", GPIO_V2_LINE_FLAG_INPUT | (1ull << 40), -EINVAL},
        {"the used flag", GPIO_V2_LINE_FLAG_USED, -EINVAL},
    };
    for (const auto& c : cases) EXPECT_EQ(request({kOffset}, c.flags), c.result) << c.what;
    EXPECT_EQ(request({118}, GPIO_V2_LINE_FLAG_INPUT), -EINVAL);
    gpio_v2_line_request none;
    std::memset(&none, 0, sizeof none);
    EXPECT_EQ(ioctl(chip_, GPIO_V2_GET_LINE_IOCTL, &none), -1);
    EXPECT_EQ(errno, EINVAL);
    // Nothing was taken by a refused request.
    EXPECT_EQ(info(kOffset).flags, GPIO_V2_LINE_FLAG_INPUT);
}

TEST_F(GpioChardev, ValuesAreLogicalAndOutputsStayWhenReleased) {
    const int fd = request({kOffset, kOther}, GPIO_V2_LINE_FLAG_OUTPUT | GPIO_V2_LINE_FLAG_ACTIVE_LOW, 0b01);
    ASSERT_GE(fd, 0);
    gpio_v2_line_values v{0, 0b11};
    ASSERT_EQ(ioctl(fd, GPIO_V2_LINE_GET_VALUES_IOCTL, &v), 0);
    EXPECT_EQ(v.bits, 0b01u);
    auto r = qztest::qzsim({"gpio", b->dir(), "960"});
    EXPECT_EQ(r.out, "gpio960 unexported out 0\n");  // active 1 is the pin at 0
    v = {0b10, 0b10};
    ASSERT_EQ(ioctl(fd, GPIO_V2_LINE_SET_VALUES_IOCTL, &v), 0);
    EXPECT_EQ(qztest::qzsim({"gpio", b->dir(), "961"}).out, "gpio961 unexported out 0\n");
    v = {0, 0};
    EXPECT_EQ(ioctl(fd, GPIO_V2_LINE_SET_VALUES_IOCTL, &v), -1);
    EXPECT_EQ(errno, EINVAL);
    // Reconfigured as inputs, the lines cannot be set.
    gpio_v2_line_config c;
    std::memset(&c, 0, sizeof c);
    c.flags = GPIO_V2_LINE_FLAG_INPUT;
    ASSERT_EQ(ioctl(fd, GPIO_V2_LINE_SET_CONFIG_IOCTL, &c), 0);
    v = {1, 1};
    EXPECT_EQ(ioctl(fd, GPIO_V2_LINE_SET_VALUES_IOCTL, &v), -1);
    EXPECT_EQ(errno, EPERM);
    close(fd);

    // v1: a handle at 1 on 960, released: the controller keeps driving it.
    gpiohandle_request h;
    std::memset(&h, 0, sizeof h);
    h.lineoffsets[0] = kOffset;
    h.lines = 1;
    h.flags = GPIOHANDLE_REQUEST_OUTPUT;
    h.default_values[0] = 1;
    ASSERT_EQ(ioctl(chip_, GPIO_GET_LINEHANDLE_IOCTL, &h), 0);
    gpiohandle_data d;
    ASSERT_EQ(ioctl(h.fd, GPIOHANDLE_GET_LINE_VALUES_IOCTL, &d), 0);
    EXPECT_EQ(d.values[0], 1);
    char byte;
    EXPECT_EQ(read(h.fd, &byte, 1), -1);  // a handle has no events
    EXPECT_EQ(errno, EINVAL);
    close(h.fd);
    EXPECT_EQ(qztest::qzsim({"gpio", b->dir(), "960"}).out, "gpio960 unexported out 1\n");
}

TEST_F(GpioChardev, EdgesOfAnInputAreEventsInBoardTime) {
    const int fd = request({kOffset}, GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_EDGE_RISING |
                                          GPIO_V2_LINE_FLAG_EDGE_FALLING);
    ASSERT_GE(fd, 0);
    gpio_v2_line_event ev[4];
    ASSERT_EQ(fcntl(fd, F_SETFL, O_NONBLOCK), 0);
    EXPECT_EQ(read(fd, ev, sizeof ev), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(read(fd, ev, sizeof ev[0] - 1), -1);
    EXPECT_EQ(errno, EINVAL);
    const uint64_t t0 = b->board().now_ns();
    ASSERT_EQ(qztest::qzsim({"gpio", b->dir(), "960", "1"}).status, 0);
    usleep(1000);  // an emulated millisecond
    ASSERT_EQ(qztest::qzsim({"gpio", b->dir(), "960", "0"}).status, 0);
    ASSERT_EQ(qztest::qzsim({"gpio", b->dir(), "960", "0"}).status, 0);  // no edge
    ASSERT_EQ(read(fd, ev, sizeof ev), static_cast<ssize_t>(2 * sizeof ev[0]));
    EXPECT_EQ(ev[0].id, GPIO_V2_LINE_EVENT_RISING_EDGE);
    EXPECT_EQ(ev[1].id, GPIO_V2_LINE_EVENT_FALLING_EDGE);
    EXPECT_EQ(ev[0].offset, kOffset);
    EXPECT_EQ(ev[0].timestamp_ns, t0);
    EXPECT_EQ(ev[1].timestamp_ns, t0 + 1000000);
    EXPECT_EQ(ev[0].seqno, 1u);
    EXPECT_EQ(ev[1].line_seqno, 2u);
    close(fd);

    // poll sees a request readable while it has events, as the kernel's.
    const int polled = request({kOther}, GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_EDGE_FALLING);
    ASSERT_GE(polled, 0);
    struct pollfd p = {polled, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0);
    ASSERT_EQ(qztest::qzsim({"gpio", b->dir(), "961", "1"}).status, 0);  // rising: not asked for
    EXPECT_EQ(poll(&p, 1, 50), 0);
    ASSERT_EQ(qztest::qzsim({"gpio", b->dir(), "961", "0"}).status, 0);
    EXPECT_EQ(poll(&p, 1, 2000), 1);
    EXPECT_EQ(p.revents, POLLIN);
    ASSERT_EQ(read(polled, ev, sizeof ev), static_cast<ssize_t>(sizeof ev[0]));
    EXPECT_EQ(poll(&p, 1, 0), 0);
    close(polled);

    // v1, rising only, blocking: the read waits for the edge another
    // program drives.
    const int rising = input_events(kOffset, GPIOEVENT_REQUEST_RISING_EDGE);
    ASSERT_GE(rising, 0);
    std::thread drive([&] {
        poll(nullptr, 0, 200);  // wall time (a sleep would be the board's, and return at once)
        qztest::qzsim({"gpio", b->dir(), "960", "1"});
    });
    gpioevent_data d;
    const ssize_t got = read(rising, &d, sizeof d);
    const int err = errno;
    drive.join();
    ASSERT_EQ(got, static_cast<ssize_t>(sizeof d)) << strerror(err);
    EXPECT_EQ(d.id, static_cast<uint32_t>(GPIOEVENT_EVENT_RISING_EDGE));
    close(rising);
}

// epoll waits on a request for its events as poll does, and a v1 line
// handle, which has none (nor a poll), is refused as the kernel refuses it.
TEST_F(GpioChardev, EpollWaitsForARequestsEvents) {
    const int fd = request({kOffset}, GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_EDGE_RISING);
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_GE(ep, 0);
    epoll_event want{};
    want.events = EPOLLIN;
    ASSERT_EQ(epoll_ctl(ep, EPOLL_CTL_ADD, fd, &want), 0) << strerror(errno);
    epoll_event got;
    EXPECT_EQ(epoll_wait(ep, &got, 1, 0), 0);
    ASSERT_EQ(qztest::while_a_line_is_driven(b->dir(), 960, 1, [&] { return epoll_wait(ep, &got, 1, 5000); }), 1);
    EXPECT_EQ(got.events, static_cast<uint32_t>(EPOLLIN));
    gpio_v2_line_event ev;
    ASSERT_EQ(read(fd, &ev, sizeof ev), static_cast<ssize_t>(sizeof ev));
    EXPECT_EQ(epoll_wait(ep, &got, 1, 0), 0);
    const int handle = line_handle(kOther, GPIOHANDLE_REQUEST_INPUT);
    ASSERT_GE(handle, 0);
    errno = 0;
    EXPECT_EQ(epoll_ctl(ep, EPOLL_CTL_ADD, handle, &want), -1);
    EXPECT_EQ(errno, EPERM);
    for (const int d : {fd, ep, handle}) close(d);
}

// A read the kernel makes on fd itself, not through libc (Linux AIO, which
// the emulator does not take over), without waiting: its result, or -errno.
long kernel_read(int fd) {
    aio_context_t ctx = 0;
    if (syscall(SYS_io_setup, 1, &ctx) != 0) return -ENOSYS;
    char buf[64];
    iocb cb;
    std::memset(&cb, 0, sizeof cb);
    cb.aio_fildes = static_cast<uint32_t>(fd);
    cb.aio_lio_opcode = IOCB_CMD_PREAD;
    cb.aio_buf = reinterpret_cast<uintptr_t>(buf);
    cb.aio_nbytes = sizeof buf;
    cb.aio_rw_flags = RWF_NOWAIT;
    iocb* list[] = {&cb};
    long r = syscall(SYS_io_submit, ctx, 1, list);
    io_event done;
    if (r == 1) r = syscall(SYS_io_getevents, ctx, 1, 1, &done, nullptr) == 1 ? static_cast<long>(done.res) : -errno;
    else r = -errno;
    syscall(SYS_io_destroy, ctx);
    return r;
}

// The chip's and the requests' descriptors fail a read that misses the
// emulator, whether or not an event waits (none is taken by it); the
// emulator's own read still gives the event.
TEST_F(GpioChardev, CallsThatMissTheEmulatorFailOnTheChipAndItsRequests) {
    if (kernel_read(chip_) == -ENOSYS) GTEST_SKIP() << "no Linux AIO here";
    const int events = request({kOffset}, GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_EDGE_RISING);
    ASSERT_GE(events, 0);
    const int handle = line_handle(kOther, GPIOHANDLE_REQUEST_INPUT);
    ASSERT_GE(handle, 0);
    const int v1_events = input_events(kThird, GPIOEVENT_REQUEST_BOTH_EDGES);
    ASSERT_GE(v1_events, 0);
    ASSERT_EQ(qztest::qzsim({"gpio", b->dir(), "960", "1"}).status, 0);
    struct pollfd p = {events, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    for (const int fd : {chip_, events, handle, v1_events}) {
        const long r = kernel_read(fd);
        EXPECT_TRUE(r < 0 && r != -EAGAIN) << fd << ": " << r;  // refused, not one that would wait
    }
    gpio_v2_line_event ev;
    EXPECT_EQ(read(events, &ev, sizeof ev), static_cast<ssize_t>(sizeof ev));
    for (const int fd : {events, handle, v1_events}) close(fd);
}

void on_alarm(int) {}

// A blocking read of events that a signal ends answers EINTR, as the kernel's does.
TEST_F(GpioChardev, ASignalEndsABlockingReadWithEINTR) {
    const int fd = request({kOffset}, GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_EDGE_RISING);
    ASSERT_GE(fd, 0);
    struct sigaction sa, old;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_alarm;  // no SA_RESTART
    ASSERT_EQ(sigaction(SIGALRM, &sa, &old), 0);
    const itimerval in_50ms = {{0, 0}, {0, 50000}};  // wall time
    ASSERT_EQ(setitimer(ITIMER_REAL, &in_50ms, nullptr), 0);
    gpio_v2_line_event ev;
    errno = 0;
    EXPECT_EQ(read(fd, &ev, sizeof ev), -1);
    EXPECT_EQ(errno, EINTR);
    sigaction(SIGALRM, &old, nullptr);
    close(fd);
}

// A blocking read that waits for an edge ends with EINTR when a signal
// comes, however often it comes while the emulator looks.
TEST_F(GpioChardev, ASignalAtAnyMomentOfTheLooksEndsAWaitingRead) {
    const int fd = request({kOffset}, GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_EDGE_RISING);
    ASSERT_GE(fd, 0);
    struct sigaction act, old;
    std::memset(&act, 0, sizeof act);
    act.sa_handler = on_alarm;  // no SA_RESTART
    ASSERT_EQ(sigaction(SIGALRM, &act, &old), 0);
    gpio_v2_line_event ev;
    for (int i = 0; i < 20; ++i) {
        ualarm(2000 + 500 * i, 0);  // at different moments of the emulator's looks
        EXPECT_EQ(read(fd, &ev, sizeof ev), -1);
        EXPECT_EQ(errno, EINTR);
    }
    sigaction(SIGALRM, &old, nullptr);
    close(fd);
}

TEST_F(GpioChardev, WatchedLineInfoReportsRequestsAndReleases) {
    gpio_v2_line_info i;
    std::memset(&i, 0, sizeof i);
    i.offset = kOffset;
    ASSERT_EQ(ioctl(chip_, GPIO_V2_GET_LINEINFO_WATCH_IOCTL, &i), 0);
    EXPECT_EQ(ioctl(chip_, GPIO_V2_GET_LINEINFO_WATCH_IOCTL, &i), -1);
    EXPECT_EQ(errno, EBUSY);
    gpioline_info v1;
    std::memset(&v1, 0, sizeof v1);
    v1.line_offset = kOther;
    EXPECT_EQ(ioctl(chip_, GPIO_GET_LINEINFO_WATCH_IOCTL, &v1), -1);  // one ABI per chip descriptor
    EXPECT_EQ(errno, EPERM);
    gpio_v2_line_info_changed c[2];
    ASSERT_EQ(fcntl(chip_, F_SETFL, O_NONBLOCK), 0);
    EXPECT_EQ(read(chip_, c, sizeof c), -1);  // nothing changed yet
    EXPECT_EQ(errno, EAGAIN);
    struct pollfd p = {chip_, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0);
    const int fd = request({kOffset}, GPIO_V2_LINE_FLAG_INPUT);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(poll(&p, 1, 2000), 1);
    ASSERT_EQ(read(chip_, c, sizeof c), static_cast<ssize_t>(sizeof c[0]));
    EXPECT_EQ(c[0].event_type, static_cast<uint32_t>(GPIO_V2_LINE_CHANGED_REQUESTED));
    EXPECT_EQ(poll(&p, 1, 0), 0);
    EXPECT_STREQ(c[0].info.consumer, "test");
    close(fd);
    ASSERT_EQ(read(chip_, c, sizeof c), static_cast<ssize_t>(sizeof c[0]));
    EXPECT_EQ(c[0].event_type, static_cast<uint32_t>(GPIO_V2_LINE_CHANGED_RELEASED));
    uint32_t offset = kOffset;
    EXPECT_EQ(ioctl(chip_, GPIO_GET_LINEINFO_UNWATCH_IOCTL, &offset), 0);
    EXPECT_EQ(ioctl(chip_, GPIO_GET_LINEINFO_UNWATCH_IOCTL, &offset), -1);
    EXPECT_EQ(errno, EBUSY);
}

// A forked child shares its parent's requests, as it shares the open file
// they are: a request lets its lines go only when its last holder, in any
// process, closes it or ends.
TEST_F(GpioChardev, ARequestOutlivesAForkedHoldersCloseAndExit) {
    enum class Child { Closes, Exits, OutlivesParent };
    const struct {
        const char* what;
        bool v2;
        Child child;
    } cases[] = {
        {"v2, the child closes", true, Child::Closes},
        {"v2, the child exits", true, Child::Exits},
        {"v2, the parent closes first", true, Child::OutlivesParent},
        {"v1 handle, the child closes", false, Child::Closes},
        {"v1 handle, the child exits", false, Child::Exits},
        {"v1 handle, the parent closes first", false, Child::OutlivesParent},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const int fd = c.v2 ? request({kOffset}, GPIO_V2_LINE_FLAG_OUTPUT) : line_handle(kOffset, GPIOHANDLE_REQUEST_OUTPUT);
        ASSERT_GE(fd, 0);
        int go[2];
        ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
        const pid_t child = fork();
        if (child == 0) {
            char byte;
            if (c.child == Child::OutlivesParent) {
                // Once the parent has closed its copy, the child's still drives the line.
                if (read(go[0], &byte, 1) != 1) _exit(2);
                const int got = set_and_get(fd, c.v2, 1);
                close(fd);
                _exit(got == 1 ? 0 : 3);
            }
            if (c.child == Child::Closes) close(fd);
            _exit(0);
        }
        close(go[0]);
        if (c.child == Child::OutlivesParent) {
            close(fd);
            EXPECT_EQ(info(kOffset).flags & GPIO_V2_LINE_FLAG_USED, GPIO_V2_LINE_FLAG_USED);
            EXPECT_EQ(others_request(kOffset), EBUSY);
            EXPECT_EQ(write(go[1], "g", 1), 1);
            EXPECT_EQ(exit_code(child), 0);
        } else {
            EXPECT_EQ(exit_code(child), 0);
            EXPECT_EQ(info(kOffset).flags & GPIO_V2_LINE_FLAG_USED, GPIO_V2_LINE_FLAG_USED);
            EXPECT_EQ(set_and_get(fd, c.v2, 1), 1);
            EXPECT_EQ(set_and_get(fd, c.v2, 0), 0);
            EXPECT_EQ(others_request(kOffset), EBUSY);
            close(fd);
        }
        close(go[1]);
        EXPECT_EQ(info(kOffset).flags & GPIO_V2_LINE_FLAG_USED, 0u);
        EXPECT_EQ(others_request(kOffset), 0);
    }
}

// A request descriptor is close-on-exec: a forked child that execs holds it
// no longer, one whose exec failed still does.
TEST_F(GpioChardev, AForkedChildLetsGoOfARequestWhenItExecs) {
    for (const bool exec_fails : {false, true}) {
        SCOPED_TRACE(exec_fails ? "the exec fails" : "the exec succeeds");
        const int fd = request({kOffset}, GPIO_V2_LINE_FLAG_OUTPUT);
        ASSERT_GE(fd, 0);
        int in[2], done[2];
        ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(done, O_CLOEXEC), 0);
        const pid_t child = fork();
        if (child == 0) {
            dup2(in[0], 0);
            execl(exec_fails ? "/nonexistent/cat" : "/bin/cat", "cat", nullptr);
            char byte = 'f';
            close(in[1]);
            if (write(done[1], &byte, 1) != 1) _exit(2);
            _exit(read(0, &byte, 1) == 0 ? 0 : 1);  // until the parent lets it end
        }
        close(in[0]);
        close(done[1]);
        // The end of the exec: its descriptor closed by it, or word of its failure.
        char word;
        EXPECT_EQ(read(done[0], &word, 1), exec_fails ? 1 : 0);
        close(done[0]);
        close(fd);
        EXPECT_EQ(others_request(kOffset), exec_fails ? EBUSY : 0);
        close(in[1]);
        EXPECT_EQ(exit_code(child), 0);
        EXPECT_EQ(others_request(kOffset), 0);
    }
}

// A holder killed with its request open lets it go, whichever of the
// processes that shared it was the last.
TEST_F(GpioChardev, ARequestIsFreedWhenItsLastHolderIsKilled) {
    int ready[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    const pid_t holder = fork();
    if (holder == 0) {
        const int fd = request({kOffset}, GPIO_V2_LINE_FLAG_OUTPUT);
        const pid_t child = fd >= 0 ? fork() : -1;
        if (child == 0) {
            close(fd);
            _exit(0);
        }
        const char ok = exit_code(child) == 0 ? 'y' : 'n';
        if (write(ready[1], &ok, 1) != 1) _exit(1);
        for (;;) pause();
    }
    close(ready[1]);
    char ok = 0;
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    close(ready[0]);
    EXPECT_EQ(ok, 'y');
    EXPECT_EQ(others_request(kOffset), EBUSY);
    ASSERT_EQ(kill(holder, SIGKILL), 0);
    EXPECT_EQ(exit_code(holder), 128 + SIGKILL);
    EXPECT_EQ(others_request(kOffset), 0);
}

}  // namespace
