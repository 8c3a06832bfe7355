// Cost of one converter sample of the emulated board, as the acquisition
// engine asks for them: a buffer of 16384 codes per call.
#include <benchmark/benchmark.h>

#include <ftw.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "../sim/models/analog.h"
#include "registry.h"
#include "board.h"

namespace {

constexpr int kSamples = 16384;

benchmark::Counter time_per_sample() {
    return benchmark::Counter(kSamples, benchmark::Counter::kIsIterationInvariantRate |
                                                   benchmark::Counter::kInvert);
}

std::string scratch_dir;

int remove_entry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }
void remove_scratch() {
    if (!scratch_dir.empty()) nftw(scratch_dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

// A scratch board whose output 1 plays a 1 kHz sine, made once per run.
const qzsim::Board& bench_board() {
    static qzsim::Board* board = [] {
        char dir[] = "/tmp/qz-signals-bench-XXXXXX";
        if (!mkdtemp(dir)) std::abort();
        scratch_dir = dir;
        std::atexit(remove_scratch);
        std::string error;
        if (!qzsim::init_board(dir, qzsim::InitOptions{}, &error)) std::abort();
        auto* b = new qzsim::Board(dir);
        size_t len = 0;
        auto* w = static_cast<volatile uint32_t*>(qzsim::map_window(*b, 2, &len));
        if (!w) std::abort();
        for (uint32_t i = 0; i < 16384; ++i)
            w[0x10000 / 4 + i] = static_cast<uint32_t>(std::lround(8191 * std::sin(6.283185307179586 * i / 16384))) &
                                 0x3FFFu;
        w[1] = 4096;        // amplitude 0.5, offset 0
        w[2] = 0x3FFFFFFF;  // wrap
        w[4] = 4295;        // 1 kHz
        w[0] = 1;           // internal, enabled
        qzsim::unmap_window(const_cast<uint32_t*>(w), len);
        return b;
    }();
    return *board;
}

void run(benchmark::State& state, int ch, double dt_ns) {
    auto sig = qzsim::signals_now(bench_board());
    std::vector<int32_t> codes(kSamples);
    double t0 = 0.0;
    for (auto _ : state) {
        sig->adc_codes(ch, t0, dt_ns, kSamples, codes.data());
        benchmark::DoNotOptimize(codes.data());
        benchmark::ClobberMemory();
        t0 += dt_ns * kSamples;
    }
    state.SetItemsProcessed(state.iterations() * kSamples);
    state.counters["per_sample"] = time_per_sample();
}

// Input 1 looped back from the playing output, undecimated.
void BM_LoopbackInput(benchmark::State& state) {
    bench_board().set_setting("in1.noise", "0");
    run(state, 0, 4.0);
}
BENCHMARK(BM_LoopbackInput);

void BM_LoopbackInputWithNoise(benchmark::State& state) {
    bench_board().set_setting("in1.noise", "0.002");
    run(state, 0, 4.0);
}
BENCHMARK(BM_LoopbackInputWithNoise);

// Input 2 driven by a noisy sine source of its own, decimated by 64.
void BM_SourceInputWithNoise(benchmark::State& state) {
    bench_board().set_setting("in2.source", "sine 0.3 12345 0.1 0.001");
    bench_board().set_setting("in2.noise", "0.002");
    run(state, 1, 256.0);
}
BENCHMARK(BM_SourceInputWithNoise);

// Building the snapshot itself, as every acquisition tick does.
void BM_Snapshot(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(qzsim::signals_now(bench_board()));
}
BENCHMARK(BM_Snapshot);

}  // namespace
