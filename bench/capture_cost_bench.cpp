// Wall time of a capture per board second, for each kind of input and the
// decimations 1, 64, 8192 and 65536 (and 100, whose 64 averaged conversions
// are unevenly spread), beside the board time it covers: the
// acquisition engine armed with averaging for a trigger that never comes,
// ticked every millisecond of board time as a program that polls sees it
// (every sample is then visible when written, so all are computed).
// Input 1 gets the kind; input 2 stays looped back from output 2, which is
// off. The loop-back kinds see output 1 playing a 1 kHz sine of 0.5 V.
#include <benchmark/benchmark.h>

#include <ftw.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "../sim/models/acquisition_map.h"
#include "../sim/models/generator_map.h"
#include "board.h"
#include "paired.h"
#include "registry.h"

namespace {

constexpr uint64_t kTickNs = 1000000;
constexpr uint64_t kWaitNs = 20 * kTickNs;

struct Kind {
    const char* name;
    const char* source;  // in1.source
    const char* noise;   // in1.noise
};
const Kind kKinds[] = {
    {"loopback", "loopback", "0"},
    {"loopback, noise", "loopback", "0.002"},
    {"ground", "ground", "0"},
    {"open", "open", "0"},
    {"dc", "dc 0.3", "0"},
    {"sine", "sine 0.5 1000", "0"},
    {"sine, noise", "sine 0.5 1000", "0.002"},
    {"square", "square 0.5 1000", "0"},
};

std::string g_scratch;

int remove_entry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

const qzsim::Board& board() {
    static qzsim::Board* b = [] {
        char dir[] = "/tmp/qz-capture-bench-XXXXXX";
        if (!mkdtemp(dir)) std::abort();
        g_scratch = dir;
        std::atexit([] { nftw(g_scratch.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS); });
        std::string error;
        if (!qzsim::init_board(dir, qzsim::InitOptions{}, &error)) std::abort();
        auto* made = new qzsim::Board(dir);
        // Output 1 plays a 1 kHz sine of half its full scale; output 2 is off.
        namespace gen = qzsim::gen_map;
        volatile uint32_t* g = made->window(gen::kWindow);
        for (uint32_t i = 0; i < gen::kTableEntries; ++i)
            g[gen::kTable[0] / 4 + i] =
                static_cast<uint32_t>(std::lround(8191 * std::sin(6.283185307179586 * i / gen::kTableEntries))) &
                0x3FFFu;
        g[gen::block_reg(0, gen::kAmplitudeOffset) / 4] = 4096;
        g[gen::block_reg(0, gen::kCounterWrap) / 4] = 0x3FFFFFFF;
        g[gen::block_reg(0, gen::kCounterStep) / 4] = static_cast<uint32_t>(std::lround(1000 * 1073741824.0 / 2.5e8));
        g[gen::kConfig / 4] = gen::kSelectInternal | gen::kOutputDisable << gen::kChannelShift;
        qzsim::run_ticks(*made);
        return made;
    }();
    return *b;
}

void arm(const qzsim::Board& b, uint32_t decimation) {
    using namespace qzsim::osc_map;
    volatile uint32_t* w = b.window(kWindow);
    qzsim::reg(w, kDecimation) = decimation;
    qzsim::reg(w, kAveraging) = 1;
    qzsim::reg(w, kDelay) = 8192;
    qzsim::reg(w, kThreshold[0]) = 8100;  // above every input's peak
    qzsim::reg(w, kHysteresis[0]) = 90;
    qzsim::reg(w, kTriggerSource) = kSourceCh1Rising;
    qzsim::reg(w, kConfig) = kReset | kArm;
    qzsim::run_ticks(b);
}

void BM_Capture(benchmark::State& state) {
    const qzsim::Board& b = board();
    const Kind& kind = kKinds[state.range(0)];
    const uint32_t decimation = static_cast<uint32_t>(state.range(1));
    if (!b.set_setting("in1.source", kind.source) || !b.set_setting("in1.noise", kind.noise))
        return state.SkipWithError("cannot wire input 1");
    auto wait = [&] {
        for (uint64_t t = 0; t < kWaitNs; t += kTickNs) {
            b.advance_ns(kTickNs);
            qzsim::run_ticks(b);
        }
    };
    qzbench::run_paired(state, std::string(kind.name) + ", decimation " + std::to_string(decimation), wait,
                        {{"board", "the board time it covers", {}, static_cast<double>(kWaitNs) * 1e-9, 1.0}},
                        [&] { arm(b, decimation); });
    using namespace qzsim::osc_map;
    if (qzsim::reg(b.window(kWindow), kConfig) & kTriggered) state.SkipWithError("the trigger fired");
}

void capture_args(benchmark::internal::Benchmark* bench) {
    for (int64_t k = 0; k < static_cast<int64_t>(sizeof kKinds / sizeof kKinds[0]); ++k)
        for (int64_t d : {1, 64, 100, 8192, 65536}) bench->Args({k, d});
}
BENCHMARK(BM_Capture)
    ->ArgNames({"kind", "decimation"})
    ->Apply(capture_args)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

QZBENCH_MAIN_WITH_FIGURES()
