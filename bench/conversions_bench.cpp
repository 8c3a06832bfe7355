// Per-sample cost of the code/volt conversions over one buffer or table.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "common.h"

namespace {

constexpr int kSamples = 16384;
constexpr uint32_t kTwentyVolts = 858993459;

// Inverted rate: seconds per sample, which the console shows as e.g. "6.2ns".
benchmark::Counter time_per_sample() {
    return benchmark::Counter(kSamples, benchmark::Counter::kIsIterationInvariantRate |
                                                   benchmark::Counter::kInvert);
}

void BM_CnvCntToV(benchmark::State& state) {
    std::vector<uint32_t> codes(kSamples);
    for (int i = 0; i < kSamples; ++i) codes[i] = static_cast<uint32_t>(i);
    std::vector<float> volts(kSamples);
    for (auto _ : state) {
        for (int i = 0; i < kSamples; ++i) {
            volts[i] = cmn_CnvCntToV(14, codes[i], kTwentyVolts, 7, 20.0f, 0.0f);
        }
        benchmark::DoNotOptimize(volts.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kSamples);
    state.counters["per_sample"] = time_per_sample();
}
BENCHMARK(BM_CnvCntToV);

void BM_CnvVToCnt(benchmark::State& state) {
    std::vector<float> volts(kSamples);
    for (int i = 0; i < kSamples; ++i) volts[i] = -1.0f + 2.0f * static_cast<float>(i) / kSamples;
    std::vector<int> codes(kSamples);
    for (auto _ : state) {
        for (int i = 0; i < kSamples; ++i) {
            codes[i] = cmn_CnvVToCnt(14, true, kTwentyVolts, -3, volts[i], 1.0f, 0.0f);
        }
        benchmark::DoNotOptimize(codes.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kSamples);
    state.counters["per_sample"] = time_per_sample();
}
BENCHMARK(BM_CnvVToCnt);

}  // namespace
