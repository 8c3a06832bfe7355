// Clients no one here wrote, against qz-server on an emulated board: PyVISA
// with Debian's pure-Python backend, and lxi-tools' lxi scpi.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "board_fixture.h"
#include "qz.h"
#include "scpi_harness.h"

namespace {

// Runs two SCPI clients as child processes against a daemon on an emulated board, and checks their
// results against a second source: the library's own read of the capture, or the board state
// qz-sim prints. Each test probes for its client first and skips before a server is started. The
// fixture owns the server and stops it however the test body ends.
constexpr const char* kPython = "/usr/bin/python3";

bool have(const std::vector<std::string>& probe) { return qztest::run_program(probe).status == 0; }

class ClientsTest : public qztest::BoardTest {
protected:
    // The daemon runs on the board's directory, so it stops before the base teardown; a skipped
    // test has no server.
    void TearDown() override {
        if (server) {
            EXPECT_EQ(server->stop(), 0);
        }
        BoardTest::TearDown();
    }
    std::unique_ptr<qztest::RunningServer> server;
};

TEST_F(ClientsTest, PyvisaSessionReadsTheCaptureBitForBit) {
    if (!have({kPython, "-c", "import pyvisa, pyvisa_py"}))
        GTEST_SKIP() << "python3-pyvisa and python3-pyvisa-py are not installed";
    server = std::make_unique<qztest::RunningServer>(b->dir());
    const std::string out = b->dir() + "/pyvisa.out";
    const qztest::RunResult r = qztest::run_program(
        {kPython, QZ_SOURCE_DIR "/tests/server/pyvisa_session.py", std::to_string(server->port()), out});
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    std::ifstream in(out, std::ios::binary);
    uint32_t start = 0;
    in >> start;
    // Drops the one byte after the decimal start index, where >> stopped; left in, it would shift
    // the floats by a byte.
    in.get();
    std::vector<float> received(2 * QZ_ACQ_BUFFER_SIZE);
    in.read(reinterpret_cast<char*>(received.data()), static_cast<std::streamsize>(received.size() * 4));
    ASSERT_TRUE(in) << "the session wrote fewer floats";

    ASSERT_EQ(qz_InitReset(0), QZ_OK);
    std::vector<float> library(2 * QZ_ACQ_BUFFER_SIZE);
    uint32_t size = QZ_ACQ_BUFFER_SIZE;
    // Both buffers lie end to end, as in the session's file, so one memcmp covers them.
    ASSERT_EQ(qz_AcqGetDataV2(start, &size, library.data(), library.data() + QZ_ACQ_BUFFER_SIZE), QZ_OK);
    qz_Release();
    EXPECT_EQ(std::memcmp(received.data(), library.data(), library.size() * 4), 0);
    // Two all-zero captures would compare equal too; a peak above 0.6 rules that out.
    EXPECT_GT(*std::max_element(library.begin(), library.begin() + QZ_ACQ_BUFFER_SIZE), 0.6f);
}

TEST_F(ClientsTest, LxiScpiOverRawTcp) {
    if (!have({"sh", "-c", "command -v lxi"})) GTEST_SKIP() << "lxi-tools is not installed";
    server = std::make_unique<qztest::RunningServer>(b->dir());
    const std::string port = std::to_string(server->port());
    const auto lxi = [&](const std::string& command) {
        return qztest::run_program({"lxi", "scpi", "--address", "127.0.0.1", "--port", port, "--raw", command});
    };
    // lxi reads an answer as one read: four fields, one line.
    const qztest::RunResult idn = lxi("*IDN?");
    ASSERT_EQ(idn.status, 0) << idn.err;
    EXPECT_EQ(idn.out.rfind("Quazel,QZ-51A20100,42,", 0), 0u) << idn.out;
    // The colon after the semicolon returns to the command root, so OUTP2 is not sought under
    // SOUR2.
    EXPECT_EQ(lxi("SOUR2:FREQ 3.5 kHz;:OUTP2 ON").status, 0);
    EXPECT_EQ(lxi("SOUR2:FREQ?;:OUTP2?").out, "3500;1\n");
    const std::string json = qztest::qzsim({"show", b->dir(), "--json", "--section", "generator"}).out;
    EXPECT_EQ(qztest::json_value(json, {"output_2", "enabled"}), "true");
}

}  // namespace
