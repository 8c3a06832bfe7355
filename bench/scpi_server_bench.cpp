// qz-server over loopback on an emulated board, each figure beside a plain
// loopback server measured in the same run, alternately:
//   - *IDN? round trip (median and p99) beside an echo server answering
//     the same bytes;
//   - both buffers as one REAL,32 block (128 KiB) beside a server that
//     sends the same bytes from memory;
//   - the same block through PyVISA with the pyvisa-py backend, beside
//     PyVISA reading the plain server's copy of it, and a block of the
//     same size without line-feed bytes;
//   - the server's memory per connection: resident size after 200 idle
//     connections and after each sent a message at the cap.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../tests/server/scpi_harness.h"
#include "paired.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRoundTrips = 5000;
constexpr int kBlocks = 300;
// Reads per PyVISA series. The script runs three series, so 120 blocks cross the wire in all.
constexpr int kPyvisaReads = 40;
constexpr int kConnections = 200;
constexpr size_t kReadChunk = 16384;  // the daemon's read buffer per connection
constexpr size_t kMessageCap = 512 * 1024;
// Has to stay below kMessageCap: 400 KiB of padding plus the command and its line feed is 409606
// bytes, against a cap of 524288.
constexpr size_t kBigMessage = 400 * 1024;

// Takes v by value, so the sort leaves the caller's samples in measured order. The index is p
// times the count, cut to a whole number and held to the last element: 5000 samples at 0.99 give
// v[4950]. v must hold at least one sample.
double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// A loopback server that answers each line with fixed bytes: `idn` for
// any line but "BLOCK" and "FLAT", the block (or one without line-feed
// bytes) for those. One connection at a time, in a process of its own.
class PlainServer {
public:
    // The child reports its port through the pipe only after listen has succeeded, so once the
    // constructor returns a client can connect at once.
    PlainServer(const std::string& idn, const std::string& block) {
        int ports[2];
        if (pipe(ports)) throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ == 0) {
            close(ports[0]);
            serve(ports[1], idn, block);
            _exit(0);
        }
        // With the parent's write end closed, a child that exits before reporting makes the read
        // below return 0 and throw. Were it left open, that read would wait for ever.
        close(ports[1]);
        if (read(ports[0], &port_, sizeof port_) != sizeof port_) throw std::runtime_error("plain server");
        close(ports[0]);
    }
    ~PlainServer() {
        // serve loops without end, so the child has to be stopped by a signal; waitpid then reaps
        // it.
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    int port() const { return port_; }

private:
    static void serve(int report, const std::string& idn, const std::string& block) {
        // sin_port stays 0 in the zeroed address below, so the kernel picks a free port and
        // getsockname reads back which one.
        const int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) || listen(s, 8) ||
            getsockname(s, reinterpret_cast<sockaddr*>(&a), &len))
            _exit(1);
        const int port = ntohs(a.sin_port);
        if (write(report, &port, sizeof port) != sizeof port) _exit(1);
        std::string flat = block;
        // Skips the 8 header bytes, "#6" and six digits, and spares the final line feed, which
        // still has to end the answer. Only data bytes change, so flat and block have the same
        // length.
        std::replace(flat.begin() + 8, flat.end() - 1, '\n', ' ');
        for (;;) {
            // The next accept comes only after the current client has closed. A second client can
            // connect meanwhile, through the backlog, but gets no answer until then.
            const int c = accept(s, nullptr, nullptr);
            if (c < 0) continue;
            int one = 1;
            // Without this, Nagle's algorithm could hold back small segments and inflate the
            // reference times.
            setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            std::string in;
            char buf[4096];
            ssize_t n;
            while ((n = read(c, buf, sizeof buf)) > 0) {
                in.append(buf, static_cast<size_t>(n));
                size_t at;
                // One read may bring several lines or part of one. Complete lines are answered in
                // order, and the rest stays in the string for the next read.
                while ((at = in.find('\n')) != std::string::npos) {
                    const std::string line = in.substr(0, at);
                    in.erase(0, at + 1);
                    const std::string& out = line == "BLOCK" ? block : line == "FLAT" ? flat : idn;
                    size_t done = 0;
                    while (done < out.size()) {
                        // send may take only part of a 128 KiB block, hence the loop. MSG_NOSIGNAL
                        // turns a vanished client into an error return, where SIGPIPE would end
                        // the server process.
                        const ssize_t w = ::send(c, out.data() + done, out.size() - done, MSG_NOSIGNAL);
                        if (w <= 0) break;
                        done += static_cast<size_t>(w);
                    }
                }
            }
            close(c);
        }
    }
    pid_t pid_ = -1;
    int port_ = 0;
};

// The text after "VmRSS:" is padding, a number and a unit; stoul skips the padding and stops at
// the unit. The result is 0 when the process or the line is missing.
size_t resident_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
    return 0;
}

// The daemon itself: qz-sim run's descendant whose program is qz-server.
pid_t daemon_pid(pid_t runner) {
    // Goes down one level at a time, following just the first child listed. pid is zeroed before
    // the extraction, so an empty or unreadable list ends the loop and the function returns 0.
    for (pid_t pid = runner; pid > 0;) {
        char exe[4096];
        // readlink adds no terminator, so the string below is built from the returned length.
        const ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe, sizeof exe - 1);
        if (n > 0 && std::string(exe, static_cast<size_t>(n)) == QZ_QZ_SERVER_BIN) return pid;
        std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
        pid = 0;
        in >> pid;
    }
    return 0;
}

// Appends without looking for an earlier figure of the same name, so each name may be added once
// per run. The reference has no function to run, only its measured seconds; a limit of 0 means
// none.
void add_figure(const std::string& name, double seconds, const std::string& ref_name, double ref_seconds,
                double limit) {
    qzbench::Reference ref{"ref", ref_name, {}, ref_seconds, limit};
    qzbench::figures().push_back({name, seconds, {{ref, ref_seconds}}});
}

// Arguments are the daemon's port, the plain server's port and the reads per series; the output is
// three medians in seconds. SWAP order matches query_binary_values, which takes little-endian data
// by default. The assert expects 2 x 16384 floats, and if it fails the exit status makes the
// caller drop all three medians.
const char kPyvisa[] = R"(
import statistics, sys, time
import pyvisa
port, plain, reads = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
rm = pyvisa.ResourceManager("@py")
def open_(p):
    r = rm.open_resource(f"TCPIP::127.0.0.1::{p}::SOCKET", read_termination="\n",
                         write_termination="\n", timeout=60000)
    return r
qz, ref = open_(port), open_(plain)
qz.write("FORM REAL,32;:FORM:BORD SWAP")
def timed(r, q):
    ts = []
    for _ in range(reads):
        t = time.perf_counter()
        v = r.query_binary_values(q, datatype="f", container=list)
        ts.append(time.perf_counter() - t)
        assert len(v) == 32768, len(v)
    return statistics.median(ts)
a = timed(qz, "ACQ:DATA?"); b = timed(ref, "BLOCK"); c = timed(ref, "FLAT")
print(a, b, c)
)";

int run(const std::string& dir) {
    const std::string init = std::string(QZSIM_CLI) + " init " + dir + " >/dev/null && " + QZSIM_CLI + " set " +
                             dir + " clock exact";
    if (std::system(init.c_str()) != 0) return 1;

    qztest::RunningServer server(dir, {"--max-clients", "1000"});
    qztest::ScpiClient qz(server.port());
    const std::string idn = qz.query("*IDN?") + "\n";
    qz.send("SOUR1:FUNC SIN;FREQ 100 kHz;VOLT 0.8;:OUTP1 ON;:SOUR2:FUNC SQU;FREQ 1 kHz;VOLT 0.3;:OUTP2 ON\n");
    // Later blocks are compared with the bytes fetched here, so nothing may start another
    // acquisition until the block loop is done.
    qz.query("ACQ:DEC 8;TRIG:SOUR CH1R;:INP1:LEV 0.1;:ACQ:ARM;*OPC?");
    qz.send("FORM REAL,32;:FORM:BORD SWAP\nACQ:DATA?\n");
    const std::string data = qz.block();
    // "#6" promises a six-digit length, which holds for 32768 floats of 4 bytes: the header reads
    // "#6131072".
    const std::string block = "#6" + std::to_string(data.size()) + data + "\n";
    const size_t newlines = static_cast<size_t>(std::count(data.begin(), data.end(), '\n'));
    // Built only now because the child answers from the copies of idn and block it gets at the
    // fork.
    PlainServer plain(idn, block);
    // Occupies the plain server until it is closed, which has to happen before PyVISA connects
    // there.
    qztest::ScpiClient echo(plain.port());

    // *IDN? round trips, the daemon and the echo alternately.
    std::vector<double> own, ref;
    for (int i = 0; i < kRoundTrips; ++i) {
        auto t0 = Clock::now();
        qz.send("*IDN?\n");
        qz.line();
        own.push_back(seconds_since(t0));
        t0 = Clock::now();
        echo.send("*IDN?\n");
        echo.line();
        ref.push_back(seconds_since(t0));
    }
    add_figure("*IDN? round trip, median", qzbench::median(own), "echo server, same bytes", qzbench::median(ref), 2);
    add_figure("*IDN? round trip, p99", percentile(own, 0.99), "echo server, same bytes, p99",
               percentile(ref, 0.99), 2);

    // Both buffers as one block.
    own.clear();
    ref.clear();
    for (int i = 0; i < kBlocks; ++i) {
        auto t0 = Clock::now();
        qz.send("ACQ:DATA?\n");
        // The comparison lies inside the timed span on both sides, so it adds the same work to
        // each figure.
        if (qz.block() != data) return 1;
        own.push_back(seconds_since(t0));
        t0 = Clock::now();
        echo.send("BLOCK\n");
        if (echo.block() != data) return 1;
        ref.push_back(seconds_since(t0));
    }
    // Header, data and line feed make 131081 bytes, about 0.125 MiB; a median of 1 ms would print
    // as 125 MiB/s.
    const double mib = static_cast<double>(block.size()) / (1 << 20);
    add_figure("REAL,32 block, 2 x 16384", qzbench::median(own), "plain server, same bytes", qzbench::median(ref), 2);
    std::fprintf(stderr, "block of %zu bytes (%zu of them line feeds): qz-server %.0f MiB/s, plain server %.0f MiB/s\n",
                 block.size(), newlines, mib / qzbench::median(own), mib / qzbench::median(ref));

    // Through PyVISA (pyvisa-py): its own connections, one at a time.
    echo.close_now();
    {
        int out[2];
        if (pipe(out)) return 1;
        const pid_t py = fork();
        if (py == 0) {
            dup2(out[1], 1);
            close(out[0]);
            execl("/usr/bin/python3", "python3", "-c", kPyvisa, std::to_string(server.port()).c_str(),
                  std::to_string(plain.port()).c_str(), std::to_string(kPyvisaReads).c_str(), nullptr);
            // Reached only if python3 could not be started; the non-zero status leads to the "not
            // measured" message below.
            _exit(127);
        }
        // The read loop ends at end of file, which cannot come while the parent still holds a
        // write end. The output is drained before waitpid, so a full pipe cannot block the child.
        close(out[1]);
        std::string text;
        char buf[256];
        ssize_t n;
        while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
        close(out[0]);
        int status = 0;
        waitpid(py, &status, 0);
        std::istringstream in(text);
        double a = 0, b = 0, c = 0;
        // A clean exit and all three numbers are required; otherwise these figures are left out
        // and the run goes on to the memory part.
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && (in >> a >> b >> c)) {
            add_figure("pyvisa-py REAL,32 block", a, "pyvisa-py, plain server, same bytes", b, 2);
            // Compares the two plain series with each other, showing what line feeds inside the
            // data cost PyVISA itself, with no limit to meet.
            add_figure("pyvisa-py, plain server, same bytes", b, "pyvisa-py, plain server, no line feeds", c, 0);
        } else {
            std::fprintf(stderr, "pyvisa-py: not measured (python3-pyvisa-py missing?)\n");
        }
    }

    // Memory per connection: resident size, connections idle after one
    // answer, then after each sent a message near the cap.
    const pid_t daemon = daemon_pid(server.pid());
    if (daemon <= 0) {
        std::fprintf(stderr, "memory per connection: the daemon's process was not found\n");
        return 1;
    }
    const size_t before = resident_kib(daemon);
    std::vector<std::unique_ptr<qztest::ScpiClient>> many;
    for (int i = 0; i < kConnections; ++i) {
        many.push_back(std::make_unique<qztest::ScpiClient>(server.port()));
        // Waiting for the answer makes sure the daemon has accepted and served this connection
        // before the idle size is read.
        many.back()->query("*OPC?");
    }
    const size_t idle = resident_kib(daemon);
    const std::string big = "*OPC?" + std::string(kBigMessage, ' ') + "\n";
    for (auto& c : many) {
        c->send(big);
        // The answer shows that the whole message was taken in. The clients stay open in the
        // vector, so the size read next still covers all 200.
        c->line();
    }
    const size_t after = resident_kib(daemon);
    // Both averages are taken from the size before the first connection, so the second includes
    // the idle share. Growth of 3200 KiB over 200 connections would print as 16.0 KiB.
    std::fprintf(stderr,
                 "memory per connection: %.1f KiB idle, %.1f KiB after a %zu KiB message each "
                 "(the read buffer %zu KiB, the message cap %zu KiB; %d connections, %zu KiB resident before)\n",
                 static_cast<double>(idle - before) / kConnections, static_cast<double>(after - before) / kConnections,
                 kBigMessage / 1024, kReadChunk / 1024, kMessageCap / 1024, kConnections, before);
    return 0;
}

}  // namespace

int main() {
    char dir_template[] = "/tmp/qz-scpi-bench-XXXXXX";
    if (!mkdtemp(dir_template)) return 1;
    // mkdtemp has filled in the name in place. run's local server and clients are destroyed when
    // it returns, before the directory is removed.
    const int status = run(dir_template);
    std::error_code ignored;
    // The error_code form does not throw on a failed removal, so the summary is still printed, as
    // it is for figures gathered before run returned 1.
    std::filesystem::remove_all(dir_template, ignored);
    qzbench::print_figures();
    return status;
}
