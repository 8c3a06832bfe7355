// A capture's read-out into numpy through the Python package, beside the C
// read-out of the same two buffers (qz_AcqGetDataV2 into two float arrays).
//
// Both run on one emulated board: this program holds the C side, a Python
// process started on the same board (qz-sim run) holds the package. In each
// iteration Python times one read-out of its own, then this program times
// one C read-out; the Python figure is the time Python measured around the
// package's read-out (disarm, write pointers, both buffers in volts into a
// new numpy array, the Capture), so the pipe between the two is not in it.
// The two read the same buffers from the same position, and their volts
// are compared bit for bit before timing.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench_board.h"
#include "paired.h"
#include "qz.h"

extern char** environ;

namespace {

constexpr uint32_t kSamples = QZ_ACQ_BUFFER_SIZE;
constexpr double kLimit = 1.5;

// The Python side: "t" times one read-out and answers its seconds; "w PATH"
// writes the last read-out's volts (input 1, then input 2) to PATH.
const char kChild[] = R"(
import sys, time
import quazel
board = quazel.Board()
acq = board.acq
rate = acq.sample_rate
capture = acq._collect(False, rate)
for line in sys.stdin:
    command = line.split()
    if command[0] == "t":
        start = time.perf_counter()
        capture = acq._collect(False, rate)
        took = time.perf_counter() - start
        print(repr(took), flush=True)
    elif command[0] == "w":
        with open(command[1], "wb") as out:
            out.write(capture.data.tobytes())
        print("ok", flush=True)
)";

class PythonSide {
public:
    bool start(const std::string& board, std::string* why) {
        int to[2], from[2];
        if (pipe(to) != 0 || pipe(from) != 0) return fail("pipe", why);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, to[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, from[1], STDOUT_FILENO);
        for (int fd : {to[0], to[1], from[0], from[1]}) posix_spawn_file_actions_addclose(&actions, fd);
        setenv("PYTHONPATH", QZ_PYTHON_PACKAGE_DIR, 1);
        setenv("QUAZEL_LIBQZ", QZ_LIBQZ, 1);
        std::vector<std::string> args = {QZSIM_CLI, "run", board, "--", QZ_PYTHON, "-c", kChild};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int rc = posix_spawn(&pid_, QZSIM_CLI, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(to[0]);
        close(from[1]);
        if (rc != 0) return fail("posix_spawn", why);
        in_ = fdopen(to[1], "w");
        out_ = fdopen(from[0], "r");
        return in_ && out_;
    }

    // The seconds Python measured for one read-out; negative on failure.
    double time_one() {
        std::string answer = ask("t");
        return answer.empty() ? -1.0 : std::strtod(answer.c_str(), nullptr);
    }

    bool write_volts(const std::string& path) { return ask("w " + path) == "ok"; }

    ~PythonSide() {
        if (in_) std::fclose(in_);
        if (out_) std::fclose(out_);
        if (pid_ > 0) {
            int status = 0;
            waitpid(pid_, &status, 0);
        }
    }

private:
    static bool fail(const char* what, std::string* why) {
        *why = std::string(what) + ": " + std::strerror(errno);
        return false;
    }

    std::string ask(const std::string& command) {
        if (std::fprintf(in_, "%s\n", command.c_str()) < 0 || std::fflush(in_) != 0) return "";
        char line[128];
        if (!std::fgets(line, sizeof line, out_)) return "";
        std::string s(line);
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
        return s;
    }

    pid_t pid_ = -1;
    FILE* in_ = nullptr;
    FILE* out_ = nullptr;
};

// Both buffers hold a capture of the outputs looped back: a sine on input 1,
// a triangle on input 2, the newest sample somewhere inside the buffer.
bool capture_signals(benchmark::State& state) {
    static bool done = false;
    if (done) return true;
    if (!qzbench::attach_board(state)) return false;
    qz_GenReset();
    qz_GenFreq(QZ_CH_1, 1000.0f);
    qz_GenAmp(QZ_CH_1, 0.5f);
    qz_GenOutEnable(QZ_CH_1);
    qz_GenWaveform(QZ_CH_2, QZ_WAVEFORM_TRIANGLE);
    qz_GenFreq(QZ_CH_2, 2500.0f);
    qz_GenAmp(QZ_CH_2, 0.3f);
    qz_GenOutEnable(QZ_CH_2);
    qz_AcqReset();
    qz_AcqSetDecimation(QZ_DECIM_64);
    qz_AcqSetTriggerDelay(3000);
    qz_AcqStart();
    qz_AcqSetTriggerSrc(QZ_TRIG_SRC_NOW);
    usleep(20000);
    qz_acq_trig_state_t trig = QZ_TRIG_STATE_WAITING;
    qz_AcqGetTriggerState(&trig);
    qz_AcqStop();
    if (trig != QZ_TRIG_STATE_TRIGGERED) {
        state.SkipWithError("the capture did not complete");
        return false;
    }
    done = true;
    return true;
}

uint32_t oldest_position() {
    uint32_t newest = 0;
    qz_AcqGetWritePointer(&newest);
    return (newest + 1) % kSamples;
}

void BM_PythonCaptureReadout(benchmark::State& state) {
    if (!capture_signals(state)) return;
    static PythonSide python;
    static bool started = false;
    std::string why;
    if (!started && !(started = python.start(qzbench::board_dir(), &why))) {
        state.SkipWithError(("no Python side: " + why).c_str());
        return;
    }

    const uint32_t from = oldest_position();
    std::vector<float> v1(kSamples), v2(kSamples);
    auto c_readout = [&] {
        uint32_t size = kSamples;
        qz_AcqGetDataV2(from, &size, v1.data(), v2.data());
    };
    c_readout();
    const std::string path = qzbench::board_dir() + "/python-volts";
    if (python.time_one() < 0 || !python.write_volts(path)) {
        state.SkipWithError("the Python side does not answer");
        return;
    }
    std::ifstream in(path, std::ios::binary);
    std::vector<char> theirs((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> ours(v1);
    ours.insert(ours.end(), v2.begin(), v2.end());
    if (theirs.size() != ours.size() * sizeof(float) ||
        std::memcmp(theirs.data(), ours.data(), theirs.size()) != 0) {
        state.SkipWithError("the Python read-out's volts differ from the C read-out's");
        return;
    }

    std::vector<double> own, reference;
    for (auto _ : state) {
        const double t = python.time_one();
        if (t < 0) {
            state.SkipWithError("the Python side stopped answering");
            return;
        }
        state.SetIterationTime(t);
        own.push_back(t);
        reference.push_back(qzbench::time_once(c_readout));
    }
    const std::string name = "Python capture read-out into numpy";
    qzbench::Reference c{"c", "C read-out, qz_AcqGetDataV2", {}, 0.0, kLimit};
    qzbench::Figure figure{name, qzbench::median(own), {{c, qzbench::median(reference)}}};
    state.counters["x_c"] = figure.seconds / figure.references[0].second;
    auto& all = qzbench::figures();
    auto same = std::find_if(all.begin(), all.end(), [&](const qzbench::Figure& f) { return f.name == name; });
    if (same != all.end()) {
        *same = figure;
    } else {
        all.push_back(figure);
    }
}
BENCHMARK(BM_PythonCaptureReadout)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

QZBENCH_MAIN_WITH_FIGURES()
