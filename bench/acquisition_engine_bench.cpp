// Wall time of a one-second capture by the emulated acquisition engine. The
// board would sample 250 million (decimation 1) or 3.9 million (decimation
// 64) clocks per channel in that second; the engine computes only the
// buffer that stays visible and looks for the trigger within a period.
// board_samples is what the board samples per channel in the capture.
#include <benchmark/benchmark.h>

#include <ftw.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "../sim/models/acquisition_map.h"
#include "board.h"
#include "registry.h"

namespace {

std::string scratch_dir;

int remove_entry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }
void remove_scratch() {
    if (!scratch_dir.empty()) nftw(scratch_dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

// A scratch board with a noisy 1 kHz sine of 0.5 V on input 1, made once.
const qzsim::Board& bench_board() {
    static qzsim::Board* board = [] {
        char dir[] = "/tmp/qz-acq-bench-XXXXXX";
        if (!mkdtemp(dir)) std::abort();
        scratch_dir = dir;
        std::atexit(remove_scratch);
        std::string error;
        if (!qzsim::init_board(dir, qzsim::InitOptions{}, &error)) std::abort();
        auto* b = new qzsim::Board(dir);
        b->set_setting("in1.source", "sine 0.5 1000");
        b->set_setting("in1.noise", "0.002");
        return b;
    }();
    return *board;
}

enum Trigger { kImmediate, kRisingFires, kRisingNever };

// Arms with reset, lets one second of board time pass, and checks the outcome.
void BM_OneSecondCapture(benchmark::State& state) {
    qzsim::Board board = bench_board();
    using namespace qzsim::osc_map;
    volatile uint32_t* w = board.window(kWindow);
    if (!w) std::abort();
    const uint32_t decimation = static_cast<uint32_t>(state.range(0));
    const auto trigger = static_cast<Trigger>(state.range(1));
    for (auto _ : state) {
        qzsim::reg(w, kDecimation) = decimation;
        qzsim::reg(w, kAveraging) = 1;
        qzsim::reg(w, kDelay) = 8192;
        // 0 V is code 11 on a factory board; 0.6 V is never reached.
        qzsim::reg(w, kThreshold[0]) = trigger == kRisingNever ? 5000 : 11;
        qzsim::reg(w, kHysteresis[0]) = 90;
        qzsim::reg(w, kTriggerSource) = trigger == kImmediate ? kSourceImmediate : kSourceCh1Rising;
        qzsim::reg(w, kConfig) = kReset | kArm;
        qzsim::run_ticks(board);
        board.advance_ns(1000000000ull);
        qzsim::run_ticks(board);
        bool triggered = (qzsim::reg(w, kConfig) & kTriggered) != 0;
        if (triggered != (trigger != kRisingNever)) {
            state.SkipWithError("the capture did not end as it should");
            break;
        }
    }
    state.counters["board_samples"] = 2.5e8 / decimation;
}
BENCHMARK(BM_OneSecondCapture)
    ->ArgNames({"decimation", "trigger"})
    ->Args({1, kImmediate})
    ->Args({64, kImmediate})
    ->Args({1, kRisingFires})
    ->Args({64, kRisingFires})
    ->Args({1, kRisingNever})
    ->Args({64, kRisingNever})
    ->Unit(benchmark::kMillisecond);

}  // namespace
