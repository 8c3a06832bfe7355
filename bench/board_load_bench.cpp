// An emulated board under load, each figure beside its reference in the same
// run (paired.h):
//   - K processes (1, 2, 4, 8, 16) each making the same number of SMBus
//     byte-data writes on one board, beside one process making all of them
//     on that board (the bus is one, so the calls serialise: the ratio is
//     what sharing the board costs) and beside K processes on K boards of
//     their own (what the machine gives K processes at all);
//   - a sleep on a quiet board beside clock_nanosleep(0) made natively, and
//     a program polling a quiet board every 100 us (or one capturing, the
//     engine's work included) beside the board time it covers.
// The processes are forked from this one, attached to a board, and start
// together once all of them have their bus open; each leaves the board
// when its calls are made, as a program does when it ends.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <ftw.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../sim/models/acquisition_map.h"
#include "../sim/models/register_chip.h"
#include "board.h"
#include "paired.h"
#include "qzsim.h"

namespace {

constexpr int kChipBus = 1;
constexpr int kChipAddress = 0x42;
constexpr int kCallsPerProcess = 20000;
constexpr int kMostBoards = 16;
constexpr int kSleepsPerRun = 200;
constexpr long kPollNs = 100000;

std::string g_scratch;
std::vector<std::string> g_boards;  // g_boards[0] is the shared one

int remove_entry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

// kMostBoards boards with a register chip each, made once; this process
// attached to the first.
bool make_boards(benchmark::State& state) {
    if (!g_boards.empty()) return true;
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/qz-load-bench-XXXXXX";
    if (!mkdtemp(tmpl.data())) {
        state.SkipWithError("mkdtemp failed");
        return false;
    }
    g_scratch = tmpl;
    std::atexit([] {
        qzsim_detach();
        nftw(g_scratch.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    });
    for (int i = 0; i < kMostBoards; ++i) {
        const std::string dir = g_scratch + "/board" + std::to_string(i);
        std::string error;
        if (!qzsim::init_board(dir, qzsim::InitOptions(), &error) ||
            !qzsim::attach_register_chip(qzsim::Board(dir), kChipBus, kChipAddress, &error)) {
            state.SkipWithError(("no emulated board: " + error).c_str());
            return false;
        }
        g_boards.push_back(dir);
    }
    if (qzsim_attach(g_boards[0].c_str()) != 0) {
        state.SkipWithError("cannot attach");
        return false;
    }
    return true;
}

void empty_journals() {
    for (const std::string& dir : g_boards) truncate((dir + "/journal").c_str(), 0);
}

void smbus_writes(int fd, int calls) {
    i2c_smbus_data data{};
    for (int i = 0; i < calls; ++i) {
        data.byte = static_cast<uint8_t>(i);
        i2c_smbus_ioctl_data args{I2C_SMBUS_WRITE, static_cast<uint8_t>(i & 0x7F), I2C_SMBUS_BYTE_DATA, &data};
        if (ioctl(fd, I2C_SMBUS, &args) != 0) _exit(3);
    }
}

// `processes` children, child i on board boards[i] (attached anew unless it
// is this process's), each making `calls` writes, started together; the
// wall time from their start until the last is done.
double run_processes(const std::vector<std::string>& boards, int processes, int calls) {
    int go[2], done[2];
    if (pipe(go) != 0 || pipe(done) != 0) std::abort();
    std::vector<pid_t> kids;
    for (int i = 0; i < processes; ++i) {
        const pid_t pid = fork();
        if (pid == 0) {
            close(go[1]);
            close(done[0]);
            const std::string& dir = boards[static_cast<size_t>(i) % boards.size()];
            if (dir != g_boards[0] && (qzsim_detach(), qzsim_attach(dir.c_str()) != 0)) _exit(2);
            const int fd = open(("/dev/i2c-" + std::to_string(kChipBus)).c_str(), O_RDWR);
            if (fd < 0 || ioctl(fd, I2C_SLAVE, kChipAddress) != 0) _exit(2);
            char c;
            if (read(go[0], &c, 1) != 1) _exit(2);
            smbus_writes(fd, calls);
            // It ends as a program does, leaving the board (exit would run this process's own atexit).
            qzsim_detach();
            if (write(done[1], "d", 1) != 1) _exit(2);
            _exit(0);
        }
        kids.push_back(pid);
    }
    close(go[0]);
    close(done[1]);
    // Every child is ready once it waits on the pipe: give them a moment.
    usleep(20000);
    const double t = qzbench::time_once([&] {
        const std::string bytes(static_cast<size_t>(processes), 'g');
        if (write(go[1], bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
        char c;
        for (int i = 0; i < processes; ++i)
            if (read(done[0], &c, 1) != 1) break;
    });
    close(go[1]);
    close(done[0]);
    bool ok = true;
    for (pid_t pid : kids) {
        int status = 0;
        waitpid(pid, &status, 0);
        ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    if (!ok) std::abort();
    return t;
}

// The manual time of each iteration is measured by run_processes itself,
// so that the forks and exits around it do not count.
void BM_ProcessesOnOneBoard(benchmark::State& state) {
    if (!make_boards(state)) return;
    const int k = static_cast<int>(state.range(0));
    const std::vector<std::string> one_board = {g_boards[0]};
    const std::vector<std::string> own_boards(g_boards.begin(), g_boards.begin() + k);
    std::vector<double> shared, single, separate;
    for (auto _ : state) {
        empty_journals();
        const double t = run_processes(one_board, k, kCallsPerProcess);
        state.SetIterationTime(t);
        shared.push_back(t);
        empty_journals();
        single.push_back(run_processes(one_board, 1, k * kCallsPerProcess));
        empty_journals();
        separate.push_back(run_processes(own_boards, k, kCallsPerProcess));
    }
    const std::string calls = std::to_string(k * kCallsPerProcess);
    qzbench::record_figure(state, std::to_string(k) + " processes, 1 board, " + calls + " calls",
                           qzbench::median(shared),
                           {{{"one", "1 process, the same calls", {}, 0.0, 1.25}, qzbench::median(single)},
                            {{"own", std::to_string(k) + " processes on boards of their own", {}, 0.0, 0.0},
                             qzbench::median(separate)}});
    state.counters["calls_per_s"] = k * kCallsPerProcess / qzbench::median(shared);
    state.counters["one_process_calls_per_s"] = k * kCallsPerProcess / qzbench::median(single);
}
BENCHMARK(BM_ProcessesOnOneBoard)
    ->ArgName("processes")
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Arg(16)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

int native_nanosleep(long ns) {
    const struct timespec ts = {0, ns};
    return static_cast<int>(syscall(SYS_clock_nanosleep, CLOCK_MONOTONIC, 0, &ts, nullptr));
}

void BM_QuietSleep(benchmark::State& state) {
    if (!make_boards(state)) return;
    const struct timespec zero = {0, 0};
    qzbench::run_paired(
        state, "sleep(0) on a quiet board x" + std::to_string(kSleepsPerRun),
        [&] {
            for (int i = 0; i < kSleepsPerRun; ++i) clock_nanosleep(CLOCK_MONOTONIC, 0, &zero, nullptr);
        },
        {{"native", "clock_nanosleep(0), native",
          [] {
              for (int i = 0; i < kSleepsPerRun; ++i) native_nanosleep(0);
          },
          0.0, 0.0}},
        empty_journals);
}
BENCHMARK(BM_QuietSleep)->UseManualTime()->Unit(benchmark::kMicrosecond);

// A program polling the acquisition engine's status every 100 us of board
// time, the engine idle (a quiet board) or armed at a decimation for a
// trigger that does not come, the outputs off: then the figure includes
// the engine's own work of writing the samples.
void BM_Polling(benchmark::State& state) {
    if (!make_boards(state)) return;
    qzsim::Board board(g_boards[0]);
    using namespace qzsim::osc_map;
    volatile uint32_t* w = board.window(kWindow);
    if (!w) return state.SkipWithError("no window");
    const uint32_t decimation = static_cast<uint32_t>(state.range(0));
    qzsim::reg(w, kTriggerSource) = kSourceNone;
    qzsim::reg(w, kDecimation) = decimation ? decimation : 1;
    qzsim::reg(w, kConfig) = decimation ? kReset | kArm : kReset;
    const struct timespec poll = {0, kPollNs};
    const std::string what = decimation ? "capture at decimation " + std::to_string(decimation) : "quiet board";
    qzbench::run_paired(
        state, "100 us polls x" + std::to_string(kSleepsPerRun) + ", " + what,
        [&] {
            uint32_t seen = 0;
            for (int i = 0; i < kSleepsPerRun; ++i) {
                clock_nanosleep(CLOCK_MONOTONIC, 0, &poll, nullptr);
                seen |= qzsim::reg(w, kConfig);
            }
            benchmark::DoNotOptimize(seen);
        },
        {{"board", "the board time they cover", {}, kSleepsPerRun * kPollNs * 1e-9, decimation ? 0.0 : 0.2}},
        empty_journals);
    qzsim::reg(w, kConfig) = kReset;
}
BENCHMARK(BM_Polling)->ArgName("decimation")->Arg(0)->Arg(1)->Arg(64)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

QZBENCH_MAIN_WITH_FIGURES()
