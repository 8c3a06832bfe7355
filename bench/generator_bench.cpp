// Wall time of one waveform table rebuild per waveform kind: the shape
// computed into a float table, then its 16384 entries converted to codes and
// written into the generator window. The library runs attached to a
// temporary emulated board, so the window is a shared mapping as on the
// board, but here writes cost a store to RAM rather than a bus cycle.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "board.h"
#include "qz.h"
#include "bench_board.h"
#include "qzsim.h"

namespace {

constexpr uint32_t kTableLength = 16384;

// One board for the whole run; channel 1 at 1 kHz with a 25 % duty cycle,
// the values the rebuilds then read from the cache.
bool ensure_board(benchmark::State& state) {
    static bool ready = false;
    if (ready) return true;
    if (!qzbench::attach_board(state)) return false;
    if (qz_GenFreq(QZ_CH_1, 1000.0f) != QZ_OK || qz_GenDutyCycle(QZ_CH_1, 0.25f) != QZ_OK) {
        state.SkipWithError("channel set-up failed");
        return false;
    }
    ready = true;
    return true;
}

// A full-length period for the arbitrary kind: one sine cycle at 0.8.
const std::vector<float>& arbitrary_period() {
    static const std::vector<float> samples = [] {
        std::vector<float> s(kTableLength);
        for (uint32_t i = 0; i < kTableLength; ++i)
            s[i] = 0.8f * std::sin(6.2831853f * static_cast<float>(i) / static_cast<float>(kTableLength));
        return s;
    }();
    return samples;
}

void report(benchmark::State& state, const char* label) {
    state.SetLabel(label);
    // Seconds per table entry, printed with its SI prefix (e.g. 33ns).
    state.counters["per_entry"] = benchmark::Counter(
        kTableLength, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Setting the kind rebuilds the table from the cache even when the kind does
// not change, so each iteration is exactly one rebuild.
void BM_Rebuild(benchmark::State& state, qz_waveform_t kind, const char* label) {
    if (!ensure_board(state)) return;
    if (kind == QZ_WAVEFORM_ARBITRARY &&
        qz_GenArbWaveform(QZ_CH_1, arbitrary_period().data(), kTableLength) != QZ_OK) {
        state.SkipWithError("arbitrary samples refused");
        return;
    }
    int rc = QZ_OK;
    for (auto _ : state) {
        rc = qz_GenWaveform(QZ_CH_1, kind);
        benchmark::ClobberMemory();
    }
    if (rc != QZ_OK) state.SkipWithError(("rebuild failed: " + std::string(qz_GetError(rc))).c_str());
    report(state, label);
}
BENCHMARK_CAPTURE(BM_Rebuild, sine, QZ_WAVEFORM_SINE, "sine")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Rebuild, square, QZ_WAVEFORM_SQUARE, "square")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Rebuild, triangle, QZ_WAVEFORM_TRIANGLE, "triangle")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Rebuild, ramp_up, QZ_WAVEFORM_RAMP_UP, "ramp up")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Rebuild, ramp_down, QZ_WAVEFORM_RAMP_DOWN, "ramp down")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Rebuild, dc, QZ_WAVEFORM_DC, "DC")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Rebuild, pwm, QZ_WAVEFORM_PWM, "PWM")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Rebuild, arbitrary, QZ_WAVEFORM_ARBITRARY, "arbitrary")->Unit(benchmark::kMicrosecond);

// Loading new arbitrary samples while the kind is arbitrary: the range check
// and copy of the samples on top of the rebuild.
void BM_ArbWaveformLoad(benchmark::State& state) {
    if (!ensure_board(state)) return;
    const std::vector<float>& samples = arbitrary_period();
    int rc = qz_GenWaveform(QZ_CH_1, QZ_WAVEFORM_ARBITRARY);
    for (auto _ : state) {
        if (rc != QZ_OK) break;
        rc = qz_GenArbWaveform(QZ_CH_1, samples.data(), kTableLength);
        benchmark::ClobberMemory();
    }
    if (rc != QZ_OK) state.SkipWithError(("load failed: " + std::string(qz_GetError(rc))).c_str());
    report(state, "arbitrary load");
}
BENCHMARK(BM_ArbWaveformLoad)->Unit(benchmark::kMicrosecond);

// A frequency change: counter step, burst delay and the rebuild of a sine,
// then the synchronise pulse.
void BM_FreqChange(benchmark::State& state) {
    if (!ensure_board(state)) return;
    int rc = qz_GenWaveform(QZ_CH_1, QZ_WAVEFORM_SINE);
    float hertz = 1000.0f;
    for (auto _ : state) {
        if (rc != QZ_OK) break;
        hertz = hertz == 1000.0f ? 2000.0f : 1000.0f;
        rc = qz_GenFreq(QZ_CH_1, hertz);
        benchmark::ClobberMemory();
    }
    if (rc != QZ_OK) state.SkipWithError(("frequency change failed: " + std::string(qz_GetError(rc))).c_str());
    report(state, "sine, new frequency");
}
BENCHMARK(BM_FreqChange)->Unit(benchmark::kMicrosecond);

}  // namespace
