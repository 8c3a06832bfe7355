// Wall time of a one-second capture by the emulated acquisition engine. The
// board would sample 250 million (decimation 1) or 3.9 million (decimation
// 64) clocks per channel in that second; the engine computes only the
// buffer that stays visible and looks for the trigger within a period.
// board_samples is what the board samples per channel in the capture.
//
// A wait on input 1 looped back from output 1 in ticks of a millisecond,
// as a program that polls the trigger status sees it: every sample is
// visible when written, so the engine computes them all; beside the
// per-sample formula over the same conversions (checked bit for bit
// against the buffers first) and the board time the wait stands for.
#include <benchmark/benchmark.h>

#include <ftw.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "../sim/models/acquisition.h"
#include "../sim/models/acquisition_map.h"
#include "../sim/models/analog.h"
#include "../sim/models/generator_map.h"
#include "board.h"
#include "paired.h"
#include "registry.h"

namespace {

std::vector<std::string> scratch_dirs;

int remove_entry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }
void remove_scratch() {
    for (const std::string& dir : scratch_dirs) nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

qzsim::Board* scratch_board() {
    char dir[] = "/tmp/qz-acq-bench-XXXXXX";
    if (!mkdtemp(dir)) std::abort();
    if (scratch_dirs.empty()) std::atexit(remove_scratch);
    scratch_dirs.push_back(dir);
    std::string error;
    if (!qzsim::init_board(dir, qzsim::InitOptions{}, &error)) std::abort();
    return new qzsim::Board(dir);
}

// A scratch board with a noisy 1 kHz sine of 0.5 V on input 1, made once.
const qzsim::Board& bench_board() {
    static qzsim::Board* board = [] {
        qzsim::Board* b = scratch_board();
        b->set_setting("in1.source", "sine 0.5 1000");
        b->set_setting("in1.noise", "0.002");
        return b;
    }();
    return *board;
}

// A scratch board whose input 1 sees output 1 (the factory wiring), made once.
const qzsim::Board& loopback_board() {
    static qzsim::Board* board = scratch_board();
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

constexpr uint32_t kWaitDecimation = 64;
constexpr uint64_t kTickNs = 1000000;
constexpr uint64_t kWaitNs = 200 * kTickNs;
constexpr uint32_t kBufferSamples = 16384;

// Output 1 plays a full-scale sine at hz; arms a never-firing rising trigger
// on input 1 with averaging.
void start_loopback_wait(const qzsim::Board& board, double hz) {
    namespace gen = qzsim::gen_map;
    volatile uint32_t* g = board.window(gen::kWindow);
    volatile uint32_t* w = board.window(qzsim::osc_map::kWindow);
    if (!g || !w) std::abort();
    for (uint32_t i = 0; i < gen::kTableEntries; ++i)
        g[gen::kTable[0] / 4 + i] =
            static_cast<uint32_t>(std::lround(8191 * std::sin(6.283185307179586 * i / gen::kTableEntries))) & 0x3FFFu;
    g[gen::block_reg(0, gen::kAmplitudeOffset) / 4] = 4096;  // 0.5 of full scale
    g[gen::block_reg(0, gen::kCounterWrap) / 4] = 0x3FFFFFFF;
    g[gen::block_reg(0, gen::kCounterStep) / 4] = static_cast<uint32_t>(std::lround(hz * 1073741824.0 / 2.5e8));
    g[gen::kConfig / 4] = gen::kSelectInternal | gen::kOutputDisable << gen::kChannelShift;
    using namespace qzsim::osc_map;
    qzsim::reg(w, kDecimation) = kWaitDecimation;
    qzsim::reg(w, kAveraging) = 1;
    qzsim::reg(w, kDelay) = 8192;
    qzsim::reg(w, kThreshold[0]) = 8000;  // above the 0.5 V peak
    qzsim::reg(w, kHysteresis[0]) = 90;
    qzsim::reg(w, kTriggerSource) = kSourceCh1Rising;
    qzsim::reg(w, kConfig) = kReset | kArm;
    qzsim::run_ticks(board);
}

// The codes the wait wrote, each channel oldest first, from the per-sample
// formula: every conversion by itself, averaged as the engine does.
std::vector<int32_t> per_sample_codes(const qzsim::Board& board, size_t samples) {
    qzsim::AcqStatus st;
    if (!qzsim::acquisition_status(board, &st)) std::abort();
    const std::shared_ptr<const qzsim::Signals> sig = qzsim::signals_now(board);
    const uint64_t newest = st.newest_ns / 4;
    std::vector<int32_t> codes(2 * samples);
    for (int ch = 0; ch < 2; ++ch) {
        for (size_t j = 0; j < samples; ++j) {
            const uint64_t first = newest - (samples - 1 - j) * kWaitDecimation - (kWaitDecimation - 1);
            int64_t sum = 0;
            for (uint64_t c = first; c < first + kWaitDecimation; ++c)
                sum += sig->adc_code(ch, static_cast<double>(c * 4));
            const int64_t m = kWaitDecimation, q = sum + m / 2;
            codes[ch * samples + j] = static_cast<int32_t>(q >= 0 ? q / m : -((-q + m - 1) / m));
        }
    }
    return codes;
}

std::vector<int32_t> buffer_codes(const qzsim::Board& board) {
    using namespace qzsim::osc_map;
    const volatile uint32_t* w = board.window(kWindow);
    const uint32_t oldest = (qzsim::reg(w, kWritePointer) + 1) & kPositionMask;
    std::vector<int32_t> codes(2 * kBufferSamples);
    for (int ch = 0; ch < 2; ++ch)
        for (uint32_t i = 0; i < kBufferSamples; ++i)
            codes[ch * kBufferSamples + i] = qzsim::code14(w[kBuffer[ch] / 4 + ((oldest + i) & kPositionMask)]);
    return codes;
}

void BM_LoopbackWait(benchmark::State& state) {
    const qzsim::Board& board = loopback_board();
    const double hz = static_cast<double>(state.range(0));
    auto wait = [&] {
        for (uint64_t t = 0; t < kWaitNs; t += kTickNs) {
            board.advance_ns(kTickNs);
            qzsim::run_ticks(board);
        }
    };
    start_loopback_wait(board, hz);
    wait();
    using namespace qzsim::osc_map;
    if (qzsim::reg(board.window(kWindow), kConfig) & kTriggered) {
        state.SkipWithError("the trigger fired");
        return;
    }
    std::vector<int32_t> last = per_sample_codes(board, kBufferSamples);
    if (!qzbench::same_bits(last, buffer_codes(board))) {
        state.SkipWithError("the engine's samples differ from the per-sample formula's");
        return;
    }
    const size_t samples = kWaitNs / (4 * kWaitDecimation);
    std::vector<int32_t> all;
    qzbench::run_paired(
        state, "200 ms loopback wait, " + std::to_string(state.range(0)) + " Hz", wait,
        {{"formula", "per-sample formula, same conversions", [&] { all = per_sample_codes(board, samples); }},
         {"board", "the board time it stands for", {}, static_cast<double>(kWaitNs) * 1e-9}},
        [&] { start_loopback_wait(board, hz); });
    benchmark::DoNotOptimize(all.data());
    state.counters["ticks"] = static_cast<double>(kWaitNs / kTickNs);
}
BENCHMARK(BM_LoopbackWait)
    ->ArgName("output_hz")
    ->Arg(0)
    ->Arg(1)
    ->Arg(1000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

QZBENCH_MAIN_WITH_FIGURES()
