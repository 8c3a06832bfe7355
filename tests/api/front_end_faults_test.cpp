// Front-end relay pulses that go wrong halfway: a bus that fails the release,
// and terminating signals that arrive while a coil is driven.
//
// The test's own nanosleep stands in front of the emulator's: at each sleep
// of the library (the pulse, then the pauses between release attempts) it
// runs the next queued action, then sleeps as the emulator does. So a fault
// can start in the middle of a pulse.
#include <dlfcn.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "../../sim/models/i2c_bus.h"
#include "../../sim/models/max7311.h"
#include "generator_fixture.h"
#include "i2c.h"

namespace {

std::deque<std::function<void()>> g_at_sleep;

}  // namespace

extern "C" int nanosleep(const struct timespec* req, struct timespec* rem) {
    using Fn = int (*)(const struct timespec*, struct timespec*);
    static const Fn next = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "nanosleep"));
    if (!g_at_sleep.empty()) {
        std::function<void()> action = std::move(g_at_sleep.front());
        g_at_sleep.pop_front();
        action();
    }
    return next(req, rem);
}

namespace {

using namespace gentest;

class FrontEndFaults : public GeneratorTest {
protected:
    void SetUp() override {
        GeneratorTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(qz_AcqReset(), QZ_OK);
        b->clear_journal();
    }
    void TearDown() override {
        g_at_sleep.clear();
        fault(qzsim::I2cFault::None);
        GeneratorTest::TearDown();
    }
    void fault(qzsim::I2cFault f) const { qzsim::set_i2c_fault(b->board(), 0, 0x20, f); }
    std::function<void()> fault_at_sleep(qzsim::I2cFault f) const {
        return [this, f] { fault(f); };
    }
    uint8_t port(uint8_t reg) const {
        uint8_t v = 0xEE;
        EXPECT_EQ(read_from_i2c("/dev/i2c-0", 0x20, reg, &v, 0), 0);
        return v;
    }
    Max7311FrontEnd front_end() const {
        Max7311FrontEnd fe{};
        EXPECT_TRUE(max7311_front_end(b->board(), &fe));
        return fe;
    }
    int failed_writes(const std::string& reg_and_value) const {
        int n = 0;
        for (const auto& line : b->journal())
            if (line.find("addr=0x20 write byte_data cmd=" + reg_and_value) != std::string::npos &&
                line.find("-> EIO") != std::string::npos)
                ++n;
        return n;
    }
};

TEST_F(FrontEndFaults, AReleaseThatFailsIsRetried) {
    // The bus recovers before the second attempt.
    g_at_sleep = {fault_at_sleep(qzsim::I2cFault::Write), fault_at_sleep(qzsim::I2cFault::None)};
    testing::internal::CaptureStdout();
    EXPECT_EQ(qz_setGainOut_C(1, 1), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[qz_i2c] I2C Write Operation failed.\n");
    EXPECT_EQ(failed_writes("0x03 data=0x00"), 1);
    EXPECT_EQ(port(0x03), 0x00) << "released";
    EXPECT_TRUE(front_end().x5[0]);

    // It never recovers: three attempts, then the switch is a failed one
    // (-1, like any other) and the line left driven is told on the log.
    struct Case {
        const char* what;
        int (*call)(int, int);
        int channel;
        uint8_t reg, driven;  // the coil line left high
        const char* line;
    };
    const Case cases[] = {
        {"output gain", qz_setGainOut_C, 1, 0x03, 0x08, "P11"},
        {"input coupling", qz_setAC_DC_C, 2, 0x02, 0x02, "P1"},
        {"input attenuator", qz_setAttenuator_C, 2, 0x02, 0x20, "P5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        b->clear_journal();
        g_at_sleep = {fault_at_sleep(qzsim::I2cFault::Write)};
        testing::internal::CaptureStdout();
        EXPECT_EQ(c.call(c.channel, 0), -1);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(failed_writes(c.reg == 0x02 ? "0x02 data=0x00" : "0x03 data=0x00"), 3);
        EXPECT_EQ(out.substr(out.rfind('\n', out.size() - 2) + 1),
                  std::string("[qz_i2c] MAX7311 line ") + c.line + " left driven: its release failed 3 times.\n")
            << out;
        fault(qzsim::I2cFault::None);
        EXPECT_EQ(port(c.reg), c.driven) << "the coil is still driven";
        ASSERT_EQ(write_to_i2c("/dev/i2c-0", 0x20, c.reg, 0x00, 0), 0);
    }
    EXPECT_FALSE(front_end().x5[0]);
}

TEST_F(FrontEndFaults, ARelayLeftDrivenIsAFailedSwitch) {
    // The callers answer as for any switch that failed and keep their
    // setting; only the log tells that the coil stayed driven.
    ASSERT_EQ(qz_GenOffset(QZ_CH_1, 0.0f), QZ_OK);
    const uint32_t offset_code = reg(b, 0, kAmpOffset);
    const uint32_t eq = b->peek("osc", 0x30);
    struct Case {
        const char* what;
        std::function<int()> call;
        int failed;  // what the caller answers for a switch that failed
        uint8_t reg, driven;  // the coil line left high
        std::function<void()> check;
    };
    const Case cases[] = {
        {"output gain", [] { return qz_GenSetGainOut(QZ_CH_1, 1); }, -1, 0x03, 0x04,
         [&] {
             int gain = -1;
             ASSERT_EQ(qz_GenGetGainOut(QZ_CH_1, &gain), QZ_OK);
             EXPECT_EQ(gain, 0);
             EXPECT_EQ(reg(b, 0, kAmpOffset), offset_code) << "the offset keeps its x1 code";
         }},
        {"input gain", [] { return qz_AcqSetGain(QZ_CH_1, QZ_GAIN_HV); }, QZ_E_BUS_WRITE, 0x02, 0x80,
         [&] {
             qz_acq_gain_t gain = QZ_GAIN_HV;
             ASSERT_EQ(qz_AcqGetGain(QZ_CH_1, &gain), QZ_OK);
             EXPECT_EQ(gain, QZ_GAIN_LV);
             EXPECT_EQ(b->peek("osc", 0x30), eq) << "the 1 V equalisation stays";
         }},
        {"input coupling", [] { return qz_AcqSetAC_DC(QZ_CH_2, 0); }, QZ_E_BUS_WRITE, 0x02, 0x02,
         [] {
             int mode = -1;
             ASSERT_EQ(qz_AcqGetAC_DC(QZ_CH_2, &mode), QZ_OK);
             EXPECT_EQ(mode, 1);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_at_sleep = {fault_at_sleep(qzsim::I2cFault::Write)};
        testing::internal::CaptureStdout();
        EXPECT_EQ(c.call(), c.failed);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find(" left driven: its release failed 3 times.\n"), std::string::npos) << out;
        fault(qzsim::I2cFault::None);
        EXPECT_EQ(port(c.reg), c.driven);
        c.check();
        ASSERT_EQ(write_to_i2c("/dev/i2c-0", 0x20, c.reg, 0x00, 0), 0);
    }
}

TEST_F(FrontEndFaults, ATerminatingSignalActsOnlyAfterTheRelease) {
    struct Case {
        const char* what;
        int signal;
        std::function<void()> call;
        std::function<bool(const Max7311FrontEnd&)> moved;
    };
    const Case cases[] = {
        {"gain x5, SIGTERM", SIGTERM, [] { qz_setGainOut_C(1, 1); },
         [](const Max7311FrontEnd& fe) { return fe.x5[0]; }},
        {"coupling AC, SIGINT", SIGINT, [] { qz_setAC_DC_C(2, 0); },
         [](const Max7311FrontEnd& fe) { return !fe.dc[1]; }},
        // Initialising pulses every reset coil: AC, 20 V, x1.
        {"initialisation, SIGHUP", SIGHUP, [] { qz_initController_C(); },
         [](const Max7311FrontEnd& fe) { return !fe.dc[0] && !fe.lv[1] && !fe.x5[0]; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            const int sig = c.signal;
            g_at_sleep = {[sig] { raise(sig); }};
            c.call();
            _exit(0);  // not reached: the signal ends the process after the release
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << "status " << status;
        EXPECT_EQ(port(0x02), 0x00) << "no coil left driven";
        EXPECT_EQ(port(0x03), 0x00) << "no coil left driven";
        EXPECT_TRUE(c.moved(front_end()));
    }
}

}  // namespace
