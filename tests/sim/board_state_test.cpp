// The board's state: settings stored by the verbs and parsed into the state
// region that programs read, the region's checks, its lock, and what the
// emulator's own work leaves of a program's errno.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "../../sim/models/analog.h"
#include "../../sim/models/housekeeping.h"
#include "../../sim/models/i2c_bus.h"
#include "../../sim/models/register_chip.h"
#include "board_fixture.h"
#include "qzsim.h"
#include "state_fields.h"

// States of one size that differ in a name, a type, the order of their
// fields, or a nested structure's field: each is another layout.
namespace layout_cases {
struct Inner {
    uint16_t x, y;
};
struct Kept {
    uint32_t count;
    int32_t level;
    Inner inner;
};
struct Renamed {
    uint32_t count;
    int32_t height;
    Inner inner;
};
struct Retyped {
    uint32_t count;
    uint32_t level;
    Inner inner;
};
struct Reordered {
    int32_t level;
    uint32_t count;
    Inner inner;
};
struct InnerSwapped {
    uint16_t y, x;
};
struct NestedChange {
    uint32_t count;
    int32_t level;
    InnerSwapped inner;
};
}  // namespace layout_cases

namespace qzsim {
QZSIM_STATE_FIELDS(layout_cases::Inner, x, y)
QZSIM_STATE_FIELDS(layout_cases::InnerSwapped, y, x)
QZSIM_STATE_FIELDS(layout_cases::Kept, count, level, inner)
QZSIM_STATE_FIELDS(layout_cases::Renamed, count, height, inner)
QZSIM_STATE_FIELDS(layout_cases::Retyped, count, level, inner)
QZSIM_STATE_FIELDS(layout_cases::Reordered, level, count, inner)
QZSIM_STATE_FIELDS(layout_cases::NestedChange, count, level, inner)
}  // namespace qzsim
#include "settings.h"
#include "state.h"

namespace {

using qztest::TempBoard;

// Every key the verb takes, at the ends of its range: stored by `qz-sim set`
// in one process, seen parsed by this one. A key that is stored but not
// parsed, or parsed into the wrong field, fails its case.
TEST(BoardSettings, EveryKeyAtItsExtremesReachesTheParsedState) {
    TempBoard b;
    const qzsim::Board board = b.board();
    auto analog = [&] { return qzsim::analog_settings(board); };
    const struct Case {
        std::vector<std::string> set;
        std::function<bool()> seen;
    } cases[] = {
        {{"out1.gain", "100"}, [&] { return analog().out[0].gain == 100.0; }},
        {{"out2.gain", "1e-9"}, [&] { return analog().out[1].gain == 1e-9; }},
        {{"out1.offset", "-8192"}, [&] { return analog().out[0].offset == -8192.0; }},
        {{"out2.offset_x5", "8192"}, [&] { return analog().out[1].offset_x5 == 8192.0; }},
        {{"out1.gain_x5", "99.5"}, [&] { return analog().out[0].gain_x5 == 99.5; }},
        {{"out2.overheat", "1"}, [&] { return analog().out[1].overheat; }},
        {{"in1.gain.lv", "100"}, [&] { return analog().in[0].gain[0] == 100.0; }},
        {{"in2.offset.lv", "-8192"}, [&] { return analog().in[1].offset[0] == -8192.0; }},
        {{"in1.gain.hv", "0.001"}, [&] { return analog().in[0].gain[1] == 0.001; }},
        {{"in2.offset.hv", "8192"}, [&] { return analog().in[1].offset[1] == 8192.0; }},
        {{"in2.noise", "100"}, [&] { return analog().in[1].noise == 100.0; }},
        {{"in1.source", "sine", "1000", "1e9", "-1000", "1000"},
         [&] {
             const qzsim::Source& s = analog().input[0];
             return s.kind == qzsim::Source::Kind::Sine && s.amplitude == 1000.0 && s.frequency == 1e9 &&
                    s.offset == -1000.0 && s.noise == 1000.0;
         }},
        {{"in2.source", "dc", "-1000"},
         [&] { return analog().input[1].kind == qzsim::Source::Kind::Dc && analog().input[1].offset == -1000.0; }},
        {{"in2.source", "open"}, [&] { return analog().input[1].kind == qzsim::Source::Kind::Open; }},
        {{"ext.source", "square", "0.5", "1"},
         [&] { return analog().external.kind == qzsim::Source::Kind::Square && analog().external.frequency == 1.0; }},
        {{"in2.noise", "default"}, [&] { return analog().in[1].noise == qzsim::default_analog_settings().in[1].noise; }},
        {{"exp.p", "0xFFFFFFFF"},
         [&] { return qzsim::hk_external_levels(board, qzsim::ExpBank::P) == 0xFFFFFFFFu; }},
        {{"exp.n31", "1"}, [&] { return qzsim::hk_external_levels(board, qzsim::ExpBank::N) == 0x80000000u; }},
        {{"exp.p0", "0"}, [&] { return qzsim::hk_external_levels(board, qzsim::ExpBank::P) == 0xFFFFFFFEu; }},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {"set", b.dir()};
        argv.insert(argv.end(), c.set.begin(), c.set.end());
        const auto r = qztest::qzsim(argv);
        ASSERT_EQ(r.status, 0) << c.set[0] << ": " << r.err;
        EXPECT_TRUE(c.seen()) << c.set[0] << " " << c.set[1];
    }
}

TEST(BoardSettings, FaultsAndAttachedChipsReachTheParsedState) {
    TempBoard b;
    const qzsim::Board board = b.board();
    for (qzsim::I2cFault f : {qzsim::I2cFault::Absent, qzsim::I2cFault::Read, qzsim::I2cFault::Write,
                              qzsim::I2cFault::None}) {
        ASSERT_EQ(qztest::qzsim({"fault", b.dir(), "0", "0x7f", qzsim::i2c_fault_name(f)}).status, 0);
        EXPECT_EQ(qzsim::i2c_fault(board, 0, 0x7F), f) << qzsim::i2c_fault_name(f);
    }
    ASSERT_EQ(qztest::qzsim({"attach", b.dir(), "i2c", "65535", "0x7f"}).status, 0);
    EXPECT_TRUE(qzsim::is_register_chip(board, 65535, 0x7F));
}

TEST(BoardSettings, ABoardHoldsSoManyChipsAndSaysSo) {
    TempBoard b;
    const qzsim::Board board = b.board();
    std::string error;
    for (int i = 0; i < qzsim::kMaxRegisterChips; ++i)
        ASSERT_TRUE(qzsim::attach_register_chip(board, 1 + i / 64, static_cast<uint16_t>(i % 64), &error)) << error;
    EXPECT_FALSE(qzsim::attach_register_chip(board, 9, 0x10, &error));
    EXPECT_NE(error.find("at most 64 register chips"), std::string::npos) << error;
    EXPECT_FALSE(qzsim::is_register_chip(board, 9, 0x10));
    EXPECT_TRUE(qzsim::attach_register_chip(board, 1, 0x00, &error)) << "one already there stays attachable";
}

// A number of a setting is any whole argument strtod reads as a finite
// number, subnormal ones included; the set verb takes it as it stands.
TEST(BoardSettings, NumbersAreWhatStrtodReads) {
    for (const char* text : {"1e-320", "4.9e-324", "-0", ".5", "0x1p-3", "1e308", "2.2250738585072014e-308"}) {
        double v = -1;
        EXPECT_TRUE(qzsim::parse_setting_double(text, &v)) << text;
        EXPECT_EQ(v, std::strtod(text, nullptr)) << text;
    }
    for (const char* text : {"", " 1", "1 ", "1V", "1e999", "-1e999", "nan", "inf", "-inf", "0x"}) {
        double v = -1;
        EXPECT_FALSE(qzsim::parse_setting_double(text, &v)) << text;
        EXPECT_EQ(v, -1) << text;
    }
    TempBoard b;
    auto r = qztest::qzsim({"set", b.dir(), "in1.noise", "1e-320"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(qzsim::analog_settings(b.board()).in[0].noise, 1e-320);
}

// A file that is not key-value lines is refused with its line, and nothing
// is changed; so is a store that cannot be written.
TEST(BoardSettings, AStoreThatCannotBeMadeChangesNothing) {
    TempBoard b;
    ASSERT_EQ(qztest::qzsim({"set", b.dir(), "in1.noise", "0.5"}).status, 0);
    const std::string before = b.read_file("/settings");

    ASSERT_EQ(mkdir((b.dir() + "/settings.new").c_str(), 0755), 0);  // the temporary file can't be made
    auto r = qztest::qzsim({"set", b.dir(), "in1.noise", "0.25"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("settings.new"), std::string::npos) << r.err;
    EXPECT_EQ(b.read_file("/settings"), before);
    EXPECT_EQ(qzsim::analog_settings(b.board()).in[0].noise, 0.5) << "what programs see is unchanged";
    rmdir((b.dir() + "/settings.new").c_str());

    b.write_file("/settings", before + "no-value-here\n");
    r = qztest::qzsim({"set", b.dir(), "in1.noise", "0.25"});
    EXPECT_EQ(r.status, 2);
    const auto bad_line = std::count(before.begin(), before.end(), '\n') + 1;
    EXPECT_NE(r.err.find("line " + std::to_string(bad_line)), std::string::npos) << r.err;
    EXPECT_EQ(b.read_file("/settings"), before + "no-value-here\n");
}

template <typename T>
uint32_t layout_of() {
    qzsim::LayoutHash h;
    qzsim::describe_type<T>(h);
    return h.value();
}

TEST(BoardState, TheLayoutFollowsEveryFieldsNameTypeAndPlaceNotOnlyTheSize) {
    using namespace layout_cases;
    static_assert(sizeof(Kept) == sizeof(Renamed) && sizeof(Kept) == sizeof(Retyped) &&
                      sizeof(Kept) == sizeof(Reordered) && sizeof(Kept) == sizeof(NestedChange),
                  "the cases keep the size");
    const uint32_t kept = layout_of<Kept>();
    EXPECT_EQ(kept, layout_of<Kept>());
    const uint32_t others[] = {layout_of<Renamed>(), layout_of<Retyped>(), layout_of<Reordered>(),
                               layout_of<NestedChange>()};
    for (uint32_t other : others) EXPECT_NE(other, kept);
    // The board's own layout is made so: it is the one its regions carry.
    TempBoard b;
    qzsim::StateHeader h{};
    std::ifstream(b.dir() + "/state", std::ios::binary).read(reinterpret_cast<char*>(&h), sizeof h);
    EXPECT_EQ(h.layout, qzsim::state_layout());
    EXPECT_EQ(h.signature, qzsim::state_signature());
}

// A region of another layout is refused by the verbs and by programs, with
// what to do about it; qz-sim init makes the board usable again.
TEST(BoardState, ARegionOfAnotherLayoutIsRefusedWithAMessage) {
    TempBoard b;
    {
        std::fstream f(b.dir() + "/state", std::ios::in | std::ios::out | std::ios::binary);
        qzsim::StateHeader h{};
        f.read(reinterpret_cast<char*>(&h), sizeof h);
        h.layout += 1;
        f.seekp(0);
        f.write(reinterpret_cast<const char*>(&h), sizeof h);
    }
    const auto show = qztest::qzsim({"show", b.dir()});
    EXPECT_EQ(show.status, 2);
    EXPECT_NE(show.err.find("made by another version of qz-sim"), std::string::npos) << show.err;
    EXPECT_NE(show.err.find("qz-sim init " + b.dir()), std::string::npos) << show.err;
    EXPECT_EQ(qztest::run_on_board(b.dir(), {"/bin/true"}).status, 2);
    const auto preloaded = qztest::run_program({"/bin/true"}, {std::string("LD_PRELOAD=") + QZSIM_PRELOAD,
                                                              "QZ_SIM_BOARD=" + b.dir(),
                                                              "ASAN_OPTIONS=verify_asan_link_order=0"});
    EXPECT_EQ(preloaded.status, 125);
    EXPECT_NE(preloaded.err.find("made by another version"), std::string::npos) << preloaded.err;
    EXPECT_NE(qzsim_attach(b.dir().c_str()), 0);

    ASSERT_EQ(qztest::qzsim({"init", b.dir()}).status, 0);
    EXPECT_EQ(qztest::qzsim({"show", b.dir()}).status, 0);
}

// Whether the system takes a robust mutex back from a process that died
// holding it (qemu-user does not pass the robust list on to the kernel).
bool system_recovers_robust_mutexes() {
    auto* m = static_cast<pthread_mutex_t*>(
        mmap(nullptr, sizeof(pthread_mutex_t), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    if (m == MAP_FAILED) return false;
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    bool recovers = pthread_mutex_init(m, &attr) == 0;
    pthread_mutexattr_destroy(&attr);
    const pid_t pid = recovers ? fork() : -1;
    if (pid == 0) {
        pthread_mutex_lock(m);
        _exit(0);
    }
    if (pid > 0) {
        waitpid(pid, nullptr, 0);
        timespec until;
        clock_gettime(CLOCK_REALTIME, &until);
        until.tv_sec += 2;
        const int taken = pthread_mutex_timedlock(m, &until);
        recovers = taken == EOWNERDEAD;
        if (recovers) pthread_mutex_consistent(m);
        // Off this thread's list of robust mutexes before its memory goes.
        if (taken == 0 || recovers) pthread_mutex_unlock(m);
    }
    munmap(m, sizeof(pthread_mutex_t));
    return recovers;
}

// A child that takes and frees the board `calls` times (for ever when
// negative, or until *stop), then ends; one that is to end and waits for
// ever fails the test (by SIGALRM).
pid_t fork_hammerer(const qzsim::Board& board, long calls, const std::atomic<bool>* stop = nullptr) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (calls >= 0 || stop) alarm(30);
        for (long i = 0; (calls < 0 || i < calls) && !(stop && stop->load()); ++i) qzsim::BoardLock lock(board);
        _exit(0);
    }
    return pid;
}

// A program killed while it holds the board must not stop the others.
TEST(BoardState, TheLockOfAProcessThatDiedHoldingItIsTakenOver) {
    if (!system_recovers_robust_mutexes()) GTEST_SKIP() << "the system does not recover robust mutexes";
    TempBoard b;
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        new qzsim::BoardLock(b.board());  // held when the process ends
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    const auto r = qztest::qzsim({"poke", b.dir(), "ams", "0x20", "7"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(b.peek("ams", 0x20), 7u);
}

// Processes that take the board in turns: one killed in the middle of its
// turn, holding the lock or between two calls, or while it waits for its
// turn, stops nobody. Each round kills one of two processes hammering the
// board at a moment that falls where it falls; this process then reaches
// the board, and so does the other, which finishes its calls.
TEST(BoardState, AProcessKilledInItsTurnOrWaitingForOneStopsNobody) {
    if (!system_recovers_robust_mutexes()) GTEST_SKIP() << "the system does not recover robust mutexes";
    TempBoard b;
    constexpr int kRounds = 20;
    constexpr int kFinisherCalls = 20000;
    for (int round = 0; round < kRounds; ++round) {
        const pid_t victim = fork_hammerer(b.board(), -1);
        ASSERT_GE(victim, 0);
        const pid_t finisher = fork_hammerer(b.board(), kFinisherCalls);
        ASSERT_GE(finisher, 0);
        usleep(static_cast<useconds_t>(200 + 97 * round));
        kill(victim, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(victim, &status, 0), victim);
        const auto r = qztest::qzsim({"poke", b.dir(), "ams", "0x20", std::to_string(round)});
        EXPECT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(waitpid(finisher, &status, 0), finisher);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round << ": " << status;
    }
    EXPECT_EQ(b.peek("ams", 0x20), static_cast<uint32_t>(kRounds - 1));
}

// Processes that hammer the board side by side share it: one among
// hammerers that never stop makes all its calls, and a holder that stops
// calling in the middle of its turn (gone off to wait for something) keeps
// none of them waiting.
TEST(BoardState, HammerersAndAnIdleHolderStarveNobody) {
    TempBoard b;
    constexpr int kHammerers = 4;
    constexpr long kFinisherCalls = 50000;
    int ready[2], idle[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(idle), 0);
    const pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        alarm(30);
        close(idle[1]);
        for (int i = 0; i < 100; ++i) qzsim::BoardLock lock(b.board());
        char c = 'r';
        if (write(ready[1], &c, 1) != 1 || read(idle[0], &c, 1) < 0) _exit(2);
        _exit(0);
    }
    close(ready[1]);
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1) << "the holder never had the board";
    // Told to stop, not killed: a process killed holding the board wedges
    // it where robust mutexes are not recovered (qemu-user).
    void* shared = mmap(nullptr, sizeof(std::atomic<bool>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    auto* stop = new (shared) std::atomic<bool>(false);
    std::vector<pid_t> hammerers;
    for (int i = 0; i < kHammerers; ++i) {
        hammerers.push_back(fork_hammerer(b.board(), -1, stop));
        ASSERT_GE(hammerers.back(), 0);
    }
    const pid_t finisher = fork_hammerer(b.board(), kFinisherCalls);
    ASSERT_GE(finisher, 0);
    int status = 0;
    ASSERT_EQ(waitpid(finisher, &status, 0), finisher);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    stop->store(true);
    for (pid_t pid : hammerers) {
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a hammerer did not stop: " << status;
    }
    munmap(shared, sizeof(std::atomic<bool>));
    close(idle[1]);
    ASSERT_EQ(waitpid(holder, &status, 0), holder);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    close(ready[0]);
    close(idle[0]);
}

class ProgramErrno : public qztest::BoardTest {};

// The emulator's own work leaves errno as the call would: untouched by a
// call that succeeds, set by one that fails, and never by a call that is
// not the board's.
TEST_F(ProgramErrno, OnlyAFailingCallChangesIt) {
    errno = EDOM;
    const int fd = open("/dev/i2c-0", O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(errno, EDOM) << "open";
    EXPECT_EQ(ioctl(fd, I2C_SLAVE, 0x20), 0);
    EXPECT_EQ(errno, EDOM) << "ioctl";
    char byte;
    EXPECT_EQ(read(fd, &byte, 1), 1);
    EXPECT_EQ(errno, EDOM) << "read";
    EXPECT_EQ(ioctl(fd, I2C_SLAVE, 0x80), -1);
    EXPECT_EQ(errno, EINVAL) << "a refused address";
    errno = EDOM;
    EXPECT_EQ(close(fd), 0);
    EXPECT_EQ(errno, EDOM) << "close";

    const std::string mine = b->dir() + "/plain";
    const int plain = open(mine.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(plain, 0);
    EXPECT_EQ(errno, EDOM) << "a file of the host";
    close(plain);
    usleep(1000);
    EXPECT_EQ(errno, EDOM) << "a sleep";
}

}  // namespace
