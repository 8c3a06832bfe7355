// Per-sample cost of reading a full acquisition buffer out as volts and as
// calibrated codes, beside a plain copy of the same 64 KiB as the floor.
// The library runs attached to a temporary emulated board.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "board.h"
#include "oscilloscope.h"
#include "qz.h"
#include "bench_board.h"
#include "qzsim.h"

namespace {

constexpr uint32_t kSamples = 16384;

benchmark::Counter time_per_sample(double samples) {
    return benchmark::Counter(samples,
                              benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// One board for the whole run, with both buffers full of a ramp.
bool ensure_board(benchmark::State& state) {
    static bool ready = false;
    if (ready) return true;
    if (!qzbench::attach_board(state)) return false;
    qz_AcqReset();
    volatile uint32_t* a = const_cast<volatile uint32_t*>(osc_GetDataBufferChA());
    volatile uint32_t* b = const_cast<volatile uint32_t*>(osc_GetDataBufferChB());
    for (uint32_t i = 0; i < kSamples; ++i) {
        a[i] = (i * 7) & 0x3FFF;
        b[i] = (0x3FFF - i) & 0x3FFF;
    }
    ready = true;
    return true;
}

void BM_CopyBuffer(benchmark::State& state) {
    if (!ensure_board(state)) return;
    const void* src = const_cast<const uint32_t*>(osc_GetDataBufferChA());
    std::vector<uint32_t> copy(kSamples);
    for (auto _ : state) {
        std::memcpy(copy.data(), src, kSamples * sizeof(uint32_t));
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kSamples * sizeof(uint32_t));
    state.counters["per_sample"] = time_per_sample(kSamples);
}
BENCHMARK(BM_CopyBuffer);

void BM_GetDataRaw(benchmark::State& state) {
    if (!ensure_board(state)) return;
    std::vector<int16_t> codes(kSamples);
    for (auto _ : state) {
        uint32_t size = kSamples;
        if (qz_AcqGetDataRaw(QZ_CH_1, 0, &size, codes.data()) != QZ_OK) state.SkipWithError("read-out failed");
        benchmark::DoNotOptimize(codes.data());
        benchmark::ClobberMemory();
    }
    state.counters["per_sample"] = time_per_sample(kSamples);
}
BENCHMARK(BM_GetDataRaw);

void BM_GetDataV(benchmark::State& state) {
    if (!ensure_board(state)) return;
    std::vector<float> volts(kSamples);
    for (auto _ : state) {
        uint32_t size = kSamples;
        if (qz_AcqGetDataV(QZ_CH_1, 0, &size, volts.data()) != QZ_OK) state.SkipWithError("read-out failed");
        benchmark::DoNotOptimize(volts.data());
        benchmark::ClobberMemory();
    }
    state.counters["per_sample"] = time_per_sample(kSamples);
}
BENCHMARK(BM_GetDataV);

// Both channels: each sample of each channel counts once.
void BM_GetDataV2(benchmark::State& state) {
    if (!ensure_board(state)) return;
    std::vector<float> v1(kSamples), v2(kSamples);
    for (auto _ : state) {
        uint32_t size = kSamples;
        if (qz_AcqGetDataV2(0, &size, v1.data(), v2.data()) != QZ_OK) state.SkipWithError("read-out failed");
        benchmark::DoNotOptimize(v1.data());
        benchmark::DoNotOptimize(v2.data());
        benchmark::ClobberMemory();
    }
    state.counters["per_sample"] = time_per_sample(2.0 * kSamples);
}
BENCHMARK(BM_GetDataV2);

}  // namespace
