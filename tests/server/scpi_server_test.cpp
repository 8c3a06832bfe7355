// qz-server on an emulated board, driven over loopback as a client would:
// the generator it sets up, the captures it reads out, the errors it keeps
// per connection, and what hostile or stalled clients can (not) do to it.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "board_fixture.h"
#include "qz.h"
#include "scpi_harness.h"

namespace {

using qztest::RunningServer;
using qztest::ScpiClient;

class ServerTest : public qztest::BoardTest {
protected:
    void start(const std::vector<std::string>& extra = {}) { server = std::make_unique<RunningServer>(b->dir(), extra); }
    void TearDown() override {
        if (server) {
            EXPECT_TRUE(server->running()) << "the server died";
            EXPECT_EQ(server->stop(), 0);
        }
        BoardTest::TearDown();
    }
    std::unique_ptr<RunningServer> server;
};

// Every error a client's queue holds, oldest first, until 0,"No error".
std::vector<std::string> drain_errors(ScpiClient& c) {
    std::vector<std::string> errors;
    for (std::string e; (e = c.query("SYST:ERR?")) != "0,\"No error\"";) errors.push_back(e);
    return errors;
}

TEST_F(ServerTest, GeneratorSetUpReachesTheBoard) {
    start();
    ScpiClient c(server->port());
    const std::string idn = c.query("*IDN?");
    EXPECT_EQ(idn.rfind("Quazel,QZ-51A20100,42,", 0), 0u) << idn;
    c.send("OUTP1:GAIN X5;:SOUR1:FUNC SQU;FREQ 12.5 kHz;VOLT 2.5;VOLT:OFFS -250 mV\n");
    c.send("OUTP1 ON;:SOURCE2:FUNCTION:SHAPE RAMPD;:sour2:freq 1e3;:OUTP2:STAT OFF\n");
    // The path after OUTP1? is the root again: GAIN needs its OUTP1.
    EXPECT_EQ(c.query("SOUR1:FREQ?;FUNC?;:OUTP1?;:OUTP1:GAIN?"), "12500;SQU;1;X5");
    EXPECT_NEAR(std::stod(c.query("SOUR1:VOLT?")), 2.5, 1e-3);
    EXPECT_EQ(drain_errors(c), std::vector<std::string>{});

    const std::string json = qztest::qzsim({"show", b->dir(), "--json", "--section", "generator"}).out;
    EXPECT_EQ(qztest::json_value(json, {"output_1", "enabled"}), "true");
    EXPECT_EQ(qztest::json_value(json, {"output_1", "gain"}), "\"x5\"");
    EXPECT_NEAR(std::stod(qztest::json_value(json, {"output_1", "frequency"})), 12500, 0.5);
    EXPECT_NEAR(std::stod(qztest::json_value(json, {"output_1", "amplitude"})), 2.5, 0.01);
    EXPECT_NEAR(std::stod(qztest::json_value(json, {"output_1", "offset"})), -0.25, 0.01);
    EXPECT_EQ(qztest::json_value(json, {"output_1", "shape"}), "\"square\"");
    EXPECT_EQ(qztest::json_value(json, {"output_2", "enabled"}), "false");
    EXPECT_EQ(qztest::json_value(json, {"output_2", "shape"}), "\"ramp down\"");

    // Refused values change nothing and say why.
    c.send("SOUR1:FREQ 200 MHz;:SOUR1:FUNC BOGUS;:SOUR3:FREQ 1;:OUTP1:GAIN 7\n");
    EXPECT_EQ(c.query("SOUR1:FREQ?;FUNC?"), "12500;SQU");
    const std::vector<std::string> errors = drain_errors(c);
    ASSERT_EQ(errors.size(), 4u);
    EXPECT_EQ(errors[0], "-222,\"Data out of range\"");
    EXPECT_EQ(errors[1].rfind("-224,\"Illegal parameter value;expected SINusoid|", 0), 0u) << errors[1];
    EXPECT_EQ(errors[2], "-114,\"Header suffix out of range\"");
    EXPECT_EQ(errors[3].rfind("-104,", 0), 0u) << errors[3];
}

TEST_F(ServerTest, BoardApiFailuresCarryTheirStatus) {
    start();
    ScpiClient c(server->port());
    // The library refuses a repetition count of 0; its status comes along.
    c.send("SOUR1:BURS:COUN 0\n");
    EXPECT_EQ(c.query("SYST:ERR?"),
              "-222,\"Data out of range;qz_GenBurstRepetitions returned 6: " + std::string(qz_GetError(6)) + "\"");
    // An LED cannot be an input.
    c.send("DIG:PIN:DIR 3,IN\n");
    EXPECT_EQ(c.query("SYST:ERR?").rfind("-221,\"Settings conflict;qz_DpinSetDirection returned 7", 0), 0u);
    EXPECT_EQ(c.query("*ESR?"), std::to_string(128 + 16));  // power-on, execution errors
}

// A capture armed over SCPI and the same buffers read by the C library.
class CaptureTest : public ServerTest {
protected:
    void capture(ScpiClient& c) {
        c.send("*RST;:SOUR1:FUNC SIN;FREQ 100 kHz;VOLT 0.8;:OUTP1 ON\n");
        c.send(":SOUR2:FUNC TRI;FREQ 37 kHz;VOLT 0.3;:OUTP2 ON\n");
        c.send(":ACQ:DEC 8;TRIG:SOUR CH1R;:INP1:LEV 0.1;:ACQ:ARM\n");
        ASSERT_EQ(c.query("*OPC?"), "1");
        ASSERT_EQ(c.query("ACQ:TRIG:STAT?"), "TD");
        start_ = static_cast<uint32_t>(std::stoul(c.query("ACQ:POS:WRIT?")) + 1) % QZ_ACQ_BUFFER_SIZE;
        ASSERT_EQ(qz_InitReset(0), QZ_OK);
        uint32_t size = QZ_ACQ_BUFFER_SIZE;
        ASSERT_EQ(qz_AcqGetDataV2(start_, &size, volts_[0].data(), volts_[1].data()), QZ_OK);
        for (int ch = 0; ch < 2; ++ch) {
            size = QZ_ACQ_BUFFER_SIZE;
            ASSERT_EQ(qz_AcqGetDataRaw(static_cast<qz_channel_t>(ch), start_, &size, codes_[ch].data()), QZ_OK);
        }
        qz_Release();
    }
    uint32_t start_ = 0;
    std::vector<float> volts_[2] = {std::vector<float>(QZ_ACQ_BUFFER_SIZE), std::vector<float>(QZ_ACQ_BUFFER_SIZE)};
    std::vector<int16_t> codes_[2] = {std::vector<int16_t>(QZ_ACQ_BUFFER_SIZE),
                                      std::vector<int16_t>(QZ_ACQ_BUFFER_SIZE)};
};

template <typename T>
std::vector<T> values_of(const std::string& block, bool big_endian) {
    std::vector<T> v(block.size() / sizeof(T));
    for (size_t i = 0; i < v.size(); ++i) {
        unsigned char bytes[sizeof(T)];
        std::memcpy(bytes, block.data() + i * sizeof(T), sizeof(T));
        if (big_endian) std::reverse(bytes, bytes + sizeof(T));  // this test runs little-endian
        std::memcpy(&v[i], bytes, sizeof(T));
    }
    return v;
}

TEST_F(CaptureTest, BuffersAsBlocksAndNumbersEqualTheLibrarys) {
    start();
    ScpiClient c(server->port());
    capture(c);
    // The signal is there at all: a sine of 0.8 V on input 1.
    EXPECT_GT(*std::max_element(volts_[0].begin(), volts_[0].end()), 0.7f);
    const std::string window = " " + std::to_string(start_);

    // Bit for bit: the floats' patterns, not their values, are compared.
    const auto same_bits = [](const std::vector<float>& a, const float* b, size_t n) {
        return a.size() == n && std::memcmp(a.data(), b, n * sizeof(float)) == 0;
    };
    c.send("FORM REAL,32\nACQ:DATA?" + window + "\n");
    const std::vector<float> normal = values_of<float>(c.block(), true);
    ASSERT_EQ(normal.size(), 2u * QZ_ACQ_BUFFER_SIZE);
    EXPECT_EQ(std::memcmp(normal.data(), volts_[0].data(), QZ_ACQ_BUFFER_SIZE * sizeof(float)), 0);
    EXPECT_EQ(std::memcmp(normal.data() + QZ_ACQ_BUFFER_SIZE, volts_[1].data(), QZ_ACQ_BUFFER_SIZE * sizeof(float)), 0);

    c.send("FORM:BORD SWAP;:INP2:DATA?" + window + "\n");
    EXPECT_TRUE(same_bits(values_of<float>(c.block(), false), volts_[1].data(), QZ_ACQ_BUFFER_SIZE));
    // A window wraps past the buffer's end.
    c.send("INP1:DATA? 16000,1000\n");
    const std::vector<float> wrapped = values_of<float>(c.block(), false);
    ASSERT_EQ(wrapped.size(), 1000u);
    const size_t offset = (16000 + QZ_ACQ_BUFFER_SIZE - start_) % QZ_ACQ_BUFFER_SIZE;
    for (size_t i = 0; i < wrapped.size(); ++i)
        ASSERT_EQ(std::memcmp(&wrapped[i], &volts_[0][(offset + i) % QZ_ACQ_BUFFER_SIZE], 4), 0) << i;

    c.send("FORM INT,16;:FORM:BORD NORM\nACQ:DATA?" + window + "\n");
    const std::vector<int16_t> codes = values_of<int16_t>(c.block(), true);
    ASSERT_EQ(codes.size(), 2u * QZ_ACQ_BUFFER_SIZE);
    EXPECT_TRUE(std::equal(codes_[0].begin(), codes_[0].end(), codes.begin()));
    EXPECT_TRUE(std::equal(codes_[1].begin(), codes_[1].end(), codes.begin() + QZ_ACQ_BUFFER_SIZE));

    // ASCII numbers read back to the same floats.
    c.send("FORM ASC\n");
    std::stringstream text(c.query("INP1:DATA?" + window));
    std::vector<float> ascii;
    for (std::string item; std::getline(text, item, ',');) ascii.push_back(std::strtof(item.c_str(), nullptr));
    EXPECT_TRUE(same_bits(ascii, volts_[0].data(), QZ_ACQ_BUFFER_SIZE));
    EXPECT_EQ(drain_errors(c), std::vector<std::string>{});
}

TEST_F(CaptureTest, ArbitraryWaveformAsBlockAndNumbers) {
    start();
    ScpiClient c(server->port());
    std::vector<float> samples(1000);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = std::sin(static_cast<float>(i) * 0.01f) * 0.9f;
    std::string block(reinterpret_cast<const char*>(samples.data()), samples.size() * 4);
    c.send("FORM:BORD SWAP;:FORM REAL\nSOUR2:TRAC #44000" + block + ";FUNC ARB\n");
    c.send("SOUR2:TRAC?\n");
    EXPECT_EQ(c.block(), block);
    c.send("SOUR1:TRAC 0.5,-0.25,1\n");
    c.send("FORM ASC\n");
    EXPECT_EQ(c.query("SOUR1:TRAC?"), "0.5,-0.25,1");
    c.send("SOUR1:TRAC 0.5,1.5\nSOUR1:TRAC #13abc\n");
    EXPECT_EQ(c.query("SOUR1:TRAC?"), "0.5,-0.25,1");
    const std::vector<std::string> errors = drain_errors(c);
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0], "-222,\"Data out of range\"");
    EXPECT_EQ(errors[1].rfind("-161,", 0), 0u);
}

// A procedure's query measures and answers the record without storing it;
// a delay below the engine's least is limited by the library, as locally;
// a delay in seconds reads back to its nanosecond.
TEST_F(ServerTest, ProcedureQueriesStoreNothingAndDelaysReadBackAsTheLibraryHasThem) {
    qztest::qzsim({"set", b->dir(), "in1.source", "ground"});
    qztest::qzsim({"set", b->dir(), "in1.offset.lv", "-40"});
    start();
    ScpiClient c(server->port());
    const auto words_of = [](const std::string& record) {
        std::vector<std::string> words;
        std::stringstream list(record);
        for (std::string w; std::getline(list, w, ',');) words.push_back(w);
        return words;
    };
    const std::string factory = c.query("CAL:DATA?");
    const std::vector<std::string> factory_words = words_of(factory);
    ASSERT_EQ(factory_words.size(), size_t{QZ_CALIB_WORD_COUNT});
    std::vector<std::string> proposed = factory_words;
    proposed[22] = "-40";  // fe_ch1_offs_4: the 1 V range of input 1
    EXPECT_EQ(words_of(c.query("CAL:INP1:OFFS? LV")), proposed);
    EXPECT_EQ(c.query("CAL:DATA?"), factory);
    c.send("CAL:LOAD\n");
    EXPECT_EQ(c.query("CAL:DATA?"), factory);
    // Output 2 looped back to input 2: its x1 full scale and offset (words 1
    // and 3) measured, the others kept; nothing stored.
    const std::vector<std::string> back = words_of(c.query("CAL:OUTP2?"));
    ASSERT_EQ(back.size(), factory_words.size());
    for (size_t i = 0; i < back.size(); ++i) {
        if (i == 1 || i == 3) continue;
        EXPECT_EQ(back[i], factory_words[i]) << i;
    }
    EXPECT_EQ(c.query("CAL:DATA?"), factory);

    c.send("ACQ:TRIG:DEL -9000\n");
    EXPECT_EQ(c.query("ACQ:TRIG:DEL?;DEL? MIN"), "-8192;-8192");
    // Whole samples of 4 ns: 308641973 of them, ten digits of nanoseconds.
    c.send("ACQ:DEC 1;:ACQ:TRIG:DEL:TIME 1.2345678912\n");
    EXPECT_EQ(c.query("ACQ:TRIG:DEL?;DEL:TIME?"), "308641973;1.234567892");
    EXPECT_EQ(drain_errors(c), std::vector<std::string>{});
}

}  // namespace

namespace {

// Hostile input: each case leaves the errors it should and the connection
// (and the server) answering.
TEST_F(ServerTest, HostileInputIsRefusedAndTheConnectionGoesOn) {
    start();
    ScpiClient c(server->port());
    struct Case {
        const char* what;
        std::string bytes;
        std::vector<std::string> errors;  // the codes, as the queue begins them
    };
    std::string long_line(600 * 1024, 'A');
    std::string big_block = "SOUR1:TRAC #6300000" + std::string(300000, '\n') + "\n";
    std::string many;
    for (int i = 0; i < 100000; ++i) many += "*CLS;";
    std::string undefined;
    for (int i = 0; i < 100000; ++i) undefined += "X;";
    std::string deep = "SOUR1";
    for (int i = 0; i < 50000; ++i) deep += ":VOLT";
    std::string compounds;
    for (int i = 0; i < 15000; ++i) compounds += ":SOUR1:VOLT:LEV:IMM:AMPL 0.5;";
    const Case cases[] = {
        {"a line over the cap", long_line + "\n", {"-363"}},
        {"a block over the cap", big_block, {"-363"}},
        {"a block shorter than its length eats what follows", "SOUR1:TRAC #15ab\n*IDN?\n", {"-103"}},
        {"a block length that is no number", "SOUR1:TRAC #3x\n", {"-161"}},
        {"a NUL inside a header splits it", std::string("*ID\0N?\n", 7), {"-103"}},
        {"NULs are white space", std::string("\0\0*CLS\0\n", 8), {}},
        {"bytes above ASCII", "SOUR1:FREQ \xff\xfe\n", {"-101"}},
        {"100 000 commands in one line", many + "\n", {}},
        {"100 000 unknown commands: the queue keeps 31 and says it overflowed", undefined + "\n", {"-113"}},
        {"50 000 header levels", deep + "\n", {"-113"}},
        {"15 000 compounds", compounds + "\n", {}},
        {"an unclosed string ends with its line", "SYST:ERR 'abc\n", {"-151"}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        c.send(k.bytes);
        const std::vector<std::string> errors = drain_errors(c);
        ASSERT_GE(errors.size(), k.errors.size());
        for (size_t i = 0; i < k.errors.size(); ++i) EXPECT_EQ(errors[i].substr(0, 4), k.errors[i]) << errors[i];
        if (k.errors.empty()) {
            EXPECT_EQ(errors, std::vector<std::string>{});
        }
        if (std::string(k.what).find("100 000 unknown") == 0) {
            ASSERT_EQ(errors.size(), 32u);
            EXPECT_EQ(errors.back(), "-350,\"Queue overflow\"");
        }
        EXPECT_EQ(c.query("*IDN?").rfind("Quazel,", 0), 0u);
    }
}

// Eight clients at once: each gets its own answers, in its order, and its
// own errors; none sees another's.
TEST_F(ServerTest, EightClientsAtOnceGetTheirOwnAnswers) {
    start();
    constexpr int kClients = 8;
    constexpr int kRounds = 200;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int k = 0; k < kClients; ++k) {
        threads.emplace_back([&, k] {
            try {
                ScpiClient c(server->port());
                const qz_channel_t ch = static_cast<qz_channel_t>(k % 2);
                const std::string src = ":SOUR" + std::to_string(ch + 1);
                for (int r = 0; r < kRounds; ++r) {
                    // A format of its own, an error of its own, a query of its own.
                    const bool real = (r + k) % 2;
                    c.send(std::string("FORM ") + (real ? "REAL" : "ASC") + ";:BOGUS" + std::string(1, static_cast<char>('A' + k)) + "\n");
                    const std::string answer = c.query(":FORM?;:SYST:ERR:COUN?;:SYST:ERR?;" + src + ":PHAS?");
                    const std::string expected = std::string(real ? "REAL,32" : "ASC") + ";1;-113,\"Undefined header\";";
                    if (answer.rfind(expected, 0) != 0) {
                        ADD_FAILURE() << "client " << k << " round " << r << ": " << answer;
                        ++failures;
                        return;
                    }
                }
                if (c.query("SYST:ERR:COUN?") != "0") ++failures;
            } catch (const std::exception& e) {
                ADD_FAILURE() << "client " << k << ": " << e.what();
                ++failures;
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
}

// A client killed in the middle of a block, one that stops reading a big
// answer, and one that sends a byte a second: the others are served as
// if they were not there.
TEST_F(ServerTest, StalledAndKilledClientsStallNobody) {
    start();
    ScpiClient mid_block(server->port());
    mid_block.send("SOUR1:TRAC #565536abc");
    ScpiClient not_reading(server->port());
    not_reading.send("FORM REAL\n");
    for (int i = 0; i < 40; ++i) not_reading.send("ACQ:DATA?\n");  // 5 MiB of answers nobody reads
    ScpiClient killed(server->port());
    killed.send("FORM REAL\nACQ:DATA?\nACQ:DATA?\n");
    ScpiClient slow(server->port());
    const std::string idn = "*IDN?\n";
    std::atomic<bool> done{false};
    std::atomic<size_t> sent{0};
    std::string dribble_error;
    std::thread dribble([&] {
        try {
            while (!done && sent < idn.size() - 1) {
                slow.send(idn.substr(sent, 1));
                ++sent;
                for (int i = 0; i < 20 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        } catch (const std::exception& e) {
            dribble_error = e.what();
        }
    });
    // However the test ends (a query to a server that died throws), the
    // thread is joined first.
    struct Joined {
        std::thread& thread;
        std::atomic<bool>& done;
        ~Joined() {
            done = true;
            if (thread.joinable()) thread.join();
        }
    } joined{dribble, done};

    // For three seconds, while the slow client's bytes come one a second.
    ScpiClient busy(server->port());
    const auto begin = std::chrono::steady_clock::now();
    double slowest = 0;
    int queries = 0;
    for (; std::chrono::steady_clock::now() - begin < std::chrono::seconds(3); ++queries) {
        const auto t0 = std::chrono::steady_clock::now();
        ASSERT_EQ(busy.query(queries % 2 ? "SOUR1:FREQ 1000;FREQ?" : "SOUR1:FREQ 2000;FREQ?"),
                  queries % 2 ? "1000" : "2000");
        slowest = std::max(slowest, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        if (queries == 100) {
            killed.close_now();
            mid_block.close_now();
        }
    }
    done = true;
    dribble.join();
    EXPECT_EQ(dribble_error, "");
    // Not a speed test: a server held by a slow peer would keep a query
    // for that peer's second, far beyond this.
    EXPECT_LT(slowest, 0.5) << queries << " queries";
    EXPECT_GE(sent.load(), 2u) << "the slow client sent bytes while the busy one was served";
    EXPECT_EQ(slow.buffered(), "");
    slow.send(idn.substr(sent));
    EXPECT_EQ(slow.line().rfind("Quazel,", 0), 0u);
    EXPECT_EQ(busy.query("SYST:ERR?"), "0,\"No error\"");
}

// A test that dies (a crash, the tick check stopping it) takes its server
// along; an orphaned one would keep the test's output open, and the suite
// would wait for it to the test's time limit.
TEST_F(ServerTest, AServerEndsWithTheTestThatStartedIt) {
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t dying = fork();
    ASSERT_GE(dying, 0);
    if (dying == 0) {
        close(report[0]);
        RunningServer doomed(b->dir());
        const int pid_port[2] = {doomed.pid(), doomed.port()};
        if (write(report[1], pid_port, sizeof pid_port) != sizeof pid_port) _exit(1);
        raise(SIGKILL);  // no destructor stops it
    }
    close(report[1]);
    int pid_port[2] = {0, 0};
    const ssize_t got = read(report[0], pid_port, sizeof pid_port);
    close(report[0]);
    waitpid(dying, nullptr, 0);
    ASSERT_EQ(got, static_cast<ssize_t>(sizeof pid_port));
    bool gone = false;
    for (int tries = 0; tries < 200 && !gone; ++tries) {
        try {
            ScpiClient probe(pid_port[1]);
            poll(nullptr, 0, 50);  // a wait of the wall's: board sleeps here take no time
        } catch (const std::runtime_error&) {
            gone = true;  // refused: nobody listens there
        }
    }
    if (!gone) kill(pid_port[0], SIGTERM);
    EXPECT_TRUE(gone) << "the server outlived the test that started it";
}

// Over the cap, a connection is refused at once with a message, and the
// ones open are served on; 1000 tries in all.
TEST_F(ServerTest, ConnectionsOverTheCapAreRefusedAtOnce) {
    start({"--max-clients", "8"});
    std::vector<std::unique_ptr<ScpiClient>> open;
    for (int i = 0; i < 8; ++i) open.push_back(std::make_unique<ScpiClient>(server->port()));
    for (auto& c : open) ASSERT_EQ(c->query("*CLS;*OPC?"), "1");
    for (int i = 0; i < 1000 - 8; ++i) {
        ScpiClient extra(server->port());
        const std::string line = extra.line(5000);
        ASSERT_EQ(line, "qz-server: refused: 8 connections are open, the most it takes") << i;
        ASSERT_TRUE(extra.closed_by_peer(5000));
    }
    for (auto& c : open) EXPECT_EQ(c->query("*OPC?"), "1");
    open.pop_back();
    // The place freed is taken again (the server sees the close first).
    for (int tries = 0;; ++tries) {
        ScpiClient again(server->port());
        again.send("*OPC?\n");
        const std::string line = again.line(5000);
        if (line == "1") break;
        ASSERT_LT(tries, 100) << line;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

TEST_F(ServerTest, AnIdleConnectionIsClosed) {
    start({"--idle-timeout", "1"});
    ScpiClient idle(server->port());
    EXPECT_EQ(idle.query("*OPC?"), "1");
    EXPECT_TRUE(idle.closed_by_peer(10000));
    ScpiClient next(server->port());
    EXPECT_EQ(next.query("*OPC?"), "1");
}

// *OPC? and *WAI hold a connection's later commands until the capture is
// complete, and nobody else's; ACQuire:WAIT? gives up after its time.
TEST_F(ServerTest, WaitingForACaptureHoldsOnlyItsConnection) {
    start();
    ScpiClient waiter(server->port());
    ScpiClient other(server->port());
    waiter.send("ACQ:DEC 1;TRIG:SOUR DIS;:ACQ:ARM\n");
    EXPECT_EQ(waiter.query("ACQ:WAIT? 10 ms"), "0");
    waiter.send("*WAI;*IDN?\n");
    EXPECT_EQ(other.query("*OPC?"), "1");
    EXPECT_EQ(other.query("ACQ:TRIG:STAT?"), "WAIT");
    EXPECT_EQ(waiter.buffered(), "");
    other.send("ACQ:TRIG:SOUR NOW\n");
    EXPECT_EQ(waiter.line().rfind("Quazel,", 0), 0u);
    EXPECT_EQ(waiter.query("ACQ:TRIG:STAT?"), "TD");
    // *OPC sets the event bit once the capture is complete.
    waiter.send("*CLS;:ACQ:TRIG:SOUR DIS;:ACQ:ARM;*OPC\n");
    EXPECT_EQ(waiter.query("*ESR?"), "0");
    waiter.send("ACQ:STOP\n");
    EXPECT_EQ(waiter.query("*OPC?;*ESR?"), "1;1");
    // *CLS forgets an *OPC.
    waiter.send("ACQ:ARM;*OPC;*CLS;:ACQ:STOP\n");
    EXPECT_EQ(waiter.query("*ESR?"), "0");
}

}  // namespace

namespace {

TEST_F(ServerTest, OptionsAreCheckedAndABusyAddressIsSaid) {
    const struct {
        std::vector<std::string> args;
        const char* message;
    } refused[] = {
        {{"--scpi", "localhost"}, "--scpi: 'localhost' is not ADDR:PORT"},
        {{"--scpi", "127.0.0.1:65536"}, "--scpi: '127.0.0.1:65536' is not ADDR:PORT"},
        {{"--scpi", "127.0.0.1:-1"}, "--scpi: '127.0.0.1:-1' is not ADDR:PORT"},
        {{"--scpi", "300.1.1.1:1"}, "--scpi: '300.1.1.1:1' is not ADDR:PORT"},
        {{"--max-clients", "0"}, "--max-clients: '0' is not a number from 1 to 100000"},
        {{"--idle-timeout", "x"}, "--idle-timeout: 'x' is not a number of seconds up to 86400"},
        {{"--scpi"}, "unknown argument '--scpi'"},
    };
    for (const auto& r : refused) {
        std::vector<std::string> argv = {QZ_QZ_SERVER_BIN};
        argv.insert(argv.end(), r.args.begin(), r.args.end());
        const qztest::RunResult run = qztest::run_on_board(b->dir(), argv);
        SCOPED_TRACE(r.message);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.err.rfind(std::string("qz-server: ") + r.message + "\n", 0), 0u) << run.err;
    }
    start();
    const std::string taken = "127.0.0.1:" + std::to_string(server->port());
    const qztest::RunResult busy = qztest::run_on_board(b->dir(), {QZ_QZ_SERVER_BIN, "--scpi", taken});
    EXPECT_EQ(busy.status, 1);
    EXPECT_EQ(busy.err.rfind("qz-server: cannot listen on " + taken + ": ", 0), 0u) << busy.err;
}

}  // namespace

namespace {

// Every query of the reference answers on a fresh board, in its long and
// its short form alike, and queues no error.
TEST_F(ServerTest, EveryQueryOfTheReferenceAnswers) {
    const qztest::RunResult ref = qztest::run_program({QZ_QZ_SERVER_BIN, "--commands"});
    ASSERT_EQ(ref.status, 0);
    // Queries that take a parameter, and the one they are given here.
    const std::vector<std::pair<std::string, std::string>> with_parameter = {
        {"DIGital:PIN:DIRection", " 8"}, {"DIGital:PIN[:STATe]", " 8"}, {"ANALog:OUTPut[:VOLTage]", " 1"},
        {"ANALog:OUTPut:RAW", " 1"},     {"ANALog:INPut[:VOLTage]", " 1"}, {"ANALog:INPut:RAW", " 1"},
        {"ANALog:RANGe", " 5"},
    };
    start();
    ScpiClient c(server->port());
    std::istringstream table(ref.out);
    int queries = 0;
    for (std::string line; std::getline(table, line);) {
        if (line.rfind("| `", 0) != 0 || line.find("| set | ") != std::string::npos) continue;
        const std::string pattern = line.substr(3, line.find('`', 3) - 3);
        if (pattern == "SYSTem:ERRor[:NEXT]") continue;  // it would take the errors looked for
        // A procedure measures what its wiring gives: ProcedureQueries... has them.
        if (pattern.rfind("CALibration:", 0) == 0 && pattern.find('#') != std::string::npos) continue;
        std::string long_form, short_form;
        bool optional = false;
        for (char ch : pattern) {
            if (ch == '[') optional = true;
            if (ch == ']') optional = false;
            if (optional || ch == '[' || ch == ']' || ch == '#') continue;
            long_form += ch;
            if (!std::islower(static_cast<unsigned char>(ch))) short_form += ch;
        }
        std::string parameter;
        for (const auto& [p, value] : with_parameter)
            if (p == pattern) parameter = value;
        for (const std::string& header : {long_form, short_form}) {
            SCOPED_TRACE(header);
            // *OPC? after it: an answer comes whatever the query does.
            c.send(header + "?" + parameter + ";*OPC?\n");
            const std::string answer = c.line();
            EXPECT_NE(answer, "1") << "no answer of its own";
            EXPECT_EQ(answer.substr(answer.size() - 2), ";1") << answer.substr(0, 80);
            EXPECT_EQ(c.query("SYST:ERR?"), "0,\"No error\"");
            ++queries;
        }
    }
    EXPECT_GT(queries, 100);
}

}  // namespace

namespace {

// Each setting set and read back through the board library; a refused
// value leaves it as it was.
TEST_F(ServerTest, SettingsReadBackAsSet) {
    start();
    ScpiClient c(server->port());
    c.send("*RST\n");
    const struct {
        const char* set;
        const char* query;
        const char* answer;
    } cases[] = {
        {"SOUR2:FUNC PWM", "SOUR2:FUNC?", "PWM"},
        {"SOUR2:FREQ 2.5 MHz", "SOUR2:FREQ?", "2500000"},
        {"SOUR2:PHAS -90", "SOUR2:PHAS?", "270"},
        {"SOUR2:DCYC 0.25", "SOUR2:DCYC?", "0.25"},
        {"SOUR2:BURS ON", "SOUR2:BURS?", "1"},
        {"SOUR2:BURS:NCYC 7", "SOUR2:BURS:NCYC?", "7"},
        {"SOUR2:BURS:COUN 12", "SOUR2:BURS:COUN?", "12"},
        {"SOUR2:TRIG:SOUR EXT3", "SOUR2:TRIG:SOUR?", "EXT3"},
        {"SOUR2:TRIG:SOUR GAT", "SOUR2:TRIG:SOUR?", "GAT"},
        {"OUTP2:PROT ON", "OUTP2:PROT?", "1"},
        {"OUTP2:PROT:LATC ON", "OUTP2:PROT:LATC?", "1"},
        {"OUTP2:GAIN X5", "OUTP2:GAIN?", "X5"},
        {"OUTP2 ON", "OUTP2?", "1"},
        {"ACQ:DEC 1024", "ACQ:DEC?", "1024"},
        {"ACQ:DEC 1024", "ACQ:SRAT?", "244140.625"},
        {"ACQ:AVER OFF", "ACQ:AVER?", "0"},
        {"ACQ:KEEP ON", "ACQ:KEEP?", "1"},
        {"ACQ:TRIG:SOUR EXTF", "ACQ:TRIG:SOUR?", "EXTF"},
        {"ACQ:TRIG:SOUR 12", "ACQ:TRIG:SOUR?", "12"},
        {"ACQ:TRIG:DEL 100", "ACQ:TRIG:DEL?", "100"},
        {"ACQ:TRIG:DEL:TIME 8.192 ms", "ACQ:TRIG:DEL?", "2000"},
        {"INP2:GAIN HV", "INP2:GAIN?;RANG?", "HV;20"},
        {"INP2:COUP AC", "INP2:COUP?", "AC"},
        {"FORM INT", "FORM?", "INT,16"},
        {"FORM:BORD SWAP", "FORM:BORD?", "SWAP"},
        {"HOUS:LED #HA5", "HOUS:LED?", "165"},
        {"DIG:P:DIR #HF0", "DIG:P:DIR?", "240"},
        {"DIG:N:DIR #H80000001", "DIG:N:DIR?", "2147483649"},
        {"DIG:PIN:DIR 9,OUT", "DIG:PIN:DIR? 9", "OUT"},
        {"DIG:PIN 2,ON", "DIG:PIN? 2", "1"},
        {"ANAL:OUTP 2,900 mV", "ANAL:OUTP:RAW? 2", "78"},
        {"ANAL:OUTP:RAW 3,156", "ANAL:OUTP? 3", "1.79999995"},
        {"*ESE 36", "*ESE?", "36"},
        {"*SRE 255", "*SRE?", "191"},
        // Refused, so unchanged.
        {"SOUR2:PHAS 361", "SOUR2:PHAS?", "270"},
        {"ACQ:DEC 3", "ACQ:DEC?", "1024"},
        {"ANAL:OUTP:RAW 3,157", "ANAL:OUTP:RAW? 3", "156"},
        {"DIG:PIN 48,ON", "DIG:PIN? 2", "1"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.set);
        c.send(std::string(k.set) + "\n");
        EXPECT_EQ(c.query(k.query), k.answer);
    }
    // Levels read back as their converters can hold them.
    c.send("ACQ:TRIG:EXT:LEV 2.5;:INP2:LEV 5\n");
    EXPECT_NEAR(std::stod(c.query("ACQ:TRIG:EXT:LEV?")), 2.5, 0.01);
    EXPECT_NEAR(std::stod(c.query("INP2:LEV?")), 5, 0.01);
    // The refusals, in order, and nothing else.
    std::vector<std::string> codes;
    for (const std::string& e : drain_errors(c)) codes.push_back(e.substr(0, 4));
    EXPECT_EQ(codes, (std::vector<std::string>{"-222", "-224", "-222", "-222"}));
}

}  // namespace

namespace {

std::string words_of(const qz_calib_params_t& r) {
    uint32_t w[QZ_CALIB_WORD_COUNT];
    std::memcpy(w, &r, sizeof w);
    std::string out;
    for (size_t i = 0; i < QZ_CALIB_WORD_COUNT; ++i) {
        if (i) out += ',';
        out += (i % 4) >= 2 ? std::to_string(static_cast<int32_t>(w[i])) : std::to_string(w[i]);
    }
    return out;
}

// The record, its check and the procedures, as the library has them.
TEST_F(ServerTest, CalibrationRecordChecksAndProcedures) {
    start();
    ScpiClient c(server->port());
    ASSERT_EQ(qz_InitReset(0), QZ_OK);
    const std::string factory = words_of(qz_GetCalibrationSettings());
    EXPECT_EQ(c.query("CAL:DATA?"), factory);
    EXPECT_EQ(c.query("CAL:CHEC?"), "0");
    // Restoring needs a procedure run first in the daemon.
    c.send("CAL:REST\n");
    EXPECT_EQ(c.query("SYST:ERR?").rfind("-240,\"Hardware error;qz_CalibrationSetCachedParams returned 12", 0), 0u);
    // The nominal record holds 1 V in the x5 words: those fail, as the
    // library's own check of the EEPROM's record says.
    c.send("CAL:RES\n");
    ASSERT_EQ(c.query("*OPC?"), "1");
    ASSERT_EQ(qz_CalibInit(), QZ_OK);
    const qz_calib_params_t nominal = qz_GetCalibrationSettings();
    qz_calib_word_check_t checks[QZ_CALIB_WORD_COUNT];
    qz_CalibrationCheck(&nominal, checks);
    const auto implausible = std::count_if(std::begin(checks), std::end(checks),
                                           [](const qz_calib_word_check_t& w) { return w.verdict != QZ_CALIB_WORD_OK; });
    ASSERT_GT(implausible, 0);
    EXPECT_EQ(c.query("CAL:DATA?"), words_of(nominal));
    EXPECT_EQ(c.query("CAL:CHEC?"), std::to_string(implausible));
    const std::string detail = c.query("CAL:CHEC:DET?");
    EXPECT_EQ(std::count(detail.begin(), detail.end(), ','), 4 * QZ_CALIB_WORD_COUNT - 1);
    EXPECT_EQ(detail.substr(0, 2), "0,");  // word 0 (output 1 at x1) is fine
    // A record written goes to the EEPROM only until loaded.
    c.send("CAL:DATA " + factory + "\n");
    EXPECT_EQ(c.query("CAL:CHEC?"), std::to_string(implausible));
    c.send("CAL:LOAD\n");
    EXPECT_EQ(c.query("CAL:DATA?;CHEC?"), factory + ";0");
    // A back-end procedure, the output looped back to its input, then the
    // record it started from put back.
    c.send("*RST;:CAL:OUTP1:OFFS\n");
    EXPECT_EQ(c.query("*OPC?"), "1");
    c.send("CAL:REST\n");
    EXPECT_EQ(c.query("CAL:DATA?"), factory);
    EXPECT_EQ(drain_errors(c), std::vector<std::string>{});
    qz_Release();
}

}  // namespace
