// Waveform table rebuilds, each beside a plain loop that computes the very
// same 16384 codes (checked entry for entry before timing) and stores them
// into the same window the same way, one 32-bit store per entry; and a
// frequency change beside the window stores it needs. The library runs
// attached to a temporary emulated board, so the window is a shared mapping
// as on the board, but here a store costs a store to RAM, not a bus cycle.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "bench_board.h"
#include "generate.h"
#include "paired.h"
#include "qz.h"

namespace {

constexpr uint32_t N = QZ_ACQ_BUFFER_SIZE;
// Channel 1 plays 1 kHz from a quarter period on, so every table wraps
// around the end of the window's table.
constexpr float kPhase = 90.0f;
constexpr uint32_t kStart = N / 4;
constexpr float kDuty = 0.25f;

volatile generate_channel_block_t* block() {
    volatile generate_channel_block_t* b = nullptr;
    getChannelPropertiesAddress(&b, 0);
    return b;
}

volatile uint32_t* window_word(uint32_t offset) {
    return reinterpret_cast<volatile uint32_t*>(reinterpret_cast<volatile char*>(block()) -
                                                GENERATE_CHA_BLOCK_OFFSET + offset);
}

volatile uint32_t* table() { return window_word(GENERATE_CHA_TABLE_OFFSET); }

// One board for the whole run, channel 1 set up as above.
bool ensure_board(benchmark::State& state) {
    static bool ready = false;
    if (ready) return true;
    if (!qzbench::attach_board(state)) return false;
    if (qz_GenFreq(QZ_CH_1, 1000.0f) != QZ_OK || qz_GenDutyCycle(QZ_CH_1, kDuty) != QZ_OK ||
        qz_GenPhase(QZ_CH_1, kPhase) != QZ_OK) {
        state.SkipWithError("channel set-up failed");
        return false;
    }
    ready = true;
    return true;
}

// A full-length period for the arbitrary kind: one sine cycle at 0.8.
const std::vector<float>& arbitrary_period() {
    static const std::vector<float> samples = [] {
        std::vector<float> s(N);
        for (uint32_t i = 0; i < N; ++i) s[i] = 0.8f * std::sin(6.2831853f * static_cast<float>(i) / N);
        return s;
    }();
    return samples;
}

// The plain way to the same codes: each table value in single precision
// (closed forms for the linear and two-level shapes, the double-precision
// sine), coded with roundf.
float plain_value(int kind, uint32_t i) {
    const float x = static_cast<float>(i);
    switch (kind) {
    case QZ_WAVEFORM_SINE:
        return static_cast<float>(std::sin(static_cast<double>(x) * 6.283185307179586 / N));
    case QZ_WAVEFORM_SQUARE: return i < N / 2 ? 1.0f : -1.0f;
    case QZ_WAVEFORM_TRIANGLE:
        if (i <= N / 4) return 4.0f * x / N;
        if (i <= 3 * N / 4) return 2.0f - 4.0f * x / N;
        return 4.0f * x / N - 4.0f;
    case QZ_WAVEFORM_RAMP_UP: return i == N - 1 ? 0.0f : (x + 2.0f) / N;
    case QZ_WAVEFORM_RAMP_DOWN: return 1.0f - x / N;
    case QZ_WAVEFORM_DC: return 1.0f;
    case QZ_WAVEFORM_PWM: {
        const uint32_t h = static_cast<uint32_t>(std::trunc(static_cast<float>(N / 2) * kDuty));
        return i < h || i >= N - h ? 1.0f : -1.0f;
    }
    default: return arbitrary_period()[i];
    }
}

uint32_t plain_code(float v) {
    if (v > 1.0f) v = 1.0f;
    if (v < -1.0f) v = -1.0f;
    long c = std::lround(std::roundf(v * 8192.0f));
    if (c > 8191) c = 8191;
    return static_cast<uint32_t>(c) & 0x3FFFu;
}

void plain_rebuild(int kind) {
    block()->counter_wrap = (N << 16) - 1u;
    volatile uint32_t* t = table();
    for (uint32_t k = 0; k < N; ++k) t[(kStart + k) % N] = plain_code(plain_value(kind, k));
}

std::vector<uint32_t> table_now() {
    std::vector<uint32_t> t(N);
    for (uint32_t e = 0; e < N; ++e) t[e] = table()[e];
    return t;
}

const char* kind_name(int kind) {
    static const char* const names[] = {"sine", "square", "triangle", "ramp up", "ramp down", "DC", "PWM", "arbitrary"};
    return names[kind];
}

// Each iteration is one whole rebuild: the set-up builds another kind
// first, untimed, so no codes are left to reuse.
void BM_Rebuild(benchmark::State& state, qz_waveform_t kind) {
    if (!ensure_board(state)) return;
    if (kind == QZ_WAVEFORM_ARBITRARY && qz_GenArbWaveform(QZ_CH_1, arbitrary_period().data(), N) != QZ_OK) {
        state.SkipWithError("arbitrary samples refused");
        return;
    }
    const qz_waveform_t other = kind == QZ_WAVEFORM_DC ? QZ_WAVEFORM_SQUARE : QZ_WAVEFORM_DC;
    int rc = QZ_OK;
    auto setup = [&] { qz_GenWaveform(QZ_CH_1, other); };
    auto library = [&] { rc = qz_GenWaveform(QZ_CH_1, kind); };
    auto plain = [&] { plain_rebuild(kind); };
    setup();
    library();
    const std::vector<uint32_t> built = table_now();
    plain();
    if (rc != QZ_OK || built != table_now()) {
        state.SkipWithError("the plain loop's codes differ from the rebuild's");
        return;
    }
    qzbench::run_paired(state, std::string("table rebuild, ") + kind_name(kind), library,
                        {{"loop", "plain loop, same codes", plain, 0.0, 1.5}}, setup);
    if (rc != QZ_OK) state.SkipWithError(("rebuild failed: " + std::string(qz_GetError(rc))).c_str());
}
BENCHMARK_CAPTURE(BM_Rebuild, sine, QZ_WAVEFORM_SINE)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Rebuild, square, QZ_WAVEFORM_SQUARE)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Rebuild, triangle, QZ_WAVEFORM_TRIANGLE)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Rebuild, ramp_up, QZ_WAVEFORM_RAMP_UP)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Rebuild, ramp_down, QZ_WAVEFORM_RAMP_DOWN)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Rebuild, dc, QZ_WAVEFORM_DC)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Rebuild, pwm, QZ_WAVEFORM_PWM)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Rebuild, arbitrary, QZ_WAVEFORM_ARBITRARY)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Loading new arbitrary samples while the kind is arbitrary: their range
// check and copy, then a whole rebuild.
void BM_ArbWaveformLoad(benchmark::State& state) {
    if (!ensure_board(state)) return;
    const std::vector<float>& samples = arbitrary_period();
    int rc = qz_GenWaveform(QZ_CH_1, QZ_WAVEFORM_ARBITRARY);
    auto library = [&] { rc = qz_GenArbWaveform(QZ_CH_1, samples.data(), N); };
    auto plain = [&] { plain_rebuild(QZ_WAVEFORM_ARBITRARY); };
    qzbench::run_paired(state, "arbitrary samples loaded", library,
                        {{"loop", "plain loop, same codes", plain, 0.0, 0.0}});
    if (rc != QZ_OK) state.SkipWithError(("load failed: " + std::string(qz_GetError(rc))).c_str());
}
BENCHMARK(BM_ArbWaveformLoad)->UseManualTime()->Unit(benchmark::kMicrosecond);

// A frequency change of a sine: the burst period re-applied, the counter
// step, the table written again from the codes it already has, the
// synchronise pulse. The reference makes the same stores into the window:
// its registers, read-modify-write where the library's are, and 16384
// table entries from codes in memory.
void BM_FreqChange(benchmark::State& state) {
    if (!ensure_board(state)) return;
    int rc = qz_GenWaveform(QZ_CH_1, QZ_WAVEFORM_SINE);
    if (rc == QZ_OK) rc = qz_GenBurstPeriod(QZ_CH_1, 5000);
    std::vector<uint32_t> codes(N);
    for (uint32_t k = 0; k < N; ++k) codes[k] = plain_code(plain_value(QZ_WAVEFORM_SINE, k));
    float hertz = 1000.0f;
    auto library = [&] {
        hertz = hertz == 1000.0f ? 2000.0f : 1000.0f;
        rc = qz_GenFreq(QZ_CH_1, hertz);
    };
    auto stores = [&] {
        volatile generate_channel_block_t* b = block();
        volatile uint32_t* config = window_word(GENERATE_CONFIG_OFFSET);
        b->burst_delay = 4999;
        const uint32_t select = *config;  // the retrigger writes back what it read
        *config = select;
        b->counter_step = 8590;
        *config = *config & ~GENERATE_CFG_FREQ_BIT;
        b->counter_wrap = (N << 16) - 1u;
        volatile uint32_t* t = table();
        for (uint32_t k = 0; k < N - kStart; ++k) t[kStart + k] = codes[k];
        for (uint32_t k = N - kStart; k < N; ++k) t[k - (N - kStart)] = codes[k];
        *config = *config | GENERATE_CFG_SYNC_BIT;
        *config = *config & ~GENERATE_CFG_SYNC_BIT;
    };
    qzbench::run_paired(state, "frequency change (sine)", library,
                        {{"stores", "its window stores alone", stores, 0.0, 3.0}});
    if (rc != QZ_OK) state.SkipWithError(("frequency change failed: " + std::string(qz_GetError(rc))).c_str());
}
BENCHMARK(BM_FreqChange)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

QZBENCH_MAIN_WITH_FIGURES()
