// Reading full acquisition buffers out as volts and as calibrated codes,
// each beside a plain loop that computes the very same results from the
// same buffers (checked bit for bit before timing), memcpy of the same
// bytes, and the time the FPGA takes to fill one buffer at decimation 1.
// The buffers are device memory on the board, so the plain loops read them
// as the library must: each word by its own 32-bit volatile load. Both
// buffers in volts are also set beside the read-out as it was when it read
// the buffers as plain memory, copied wholesale. The library runs attached
// to a temporary emulated board.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "bench_board.h"
#include "calib_vinta.h"
#include "oscilloscope.h"
#include "paired.h"
#include "qz.h"

namespace {

// Times four library read-outs against hand-written loops on one shared emulated board.
// ensure_board attaches the board and fills both buffers once, and the benchmarks after it reuse
// that state. The plain loops take their raw words from words_of and their settings from
// conversion_of, so they follow whatever gain is in force. Each benchmark runs library and loop
// once, stops with an error if a single bit differs, and only then hands both to run_paired.
constexpr uint32_t kSamples = QZ_ACQ_BUFFER_SIZE;
// 16384 samples at 250 MS/s.
constexpr double kFillSeconds = kSamples * (OSC_SAMPLE_PERIOD_NS * 1e-9);

const volatile uint32_t* words_of(int channel) {
    return channel == 0 ? osc_GetDataBufferChA() : osc_GetDataBufferChB();
}

// The same memory as plain words, for the copies that ignore what it is.
const uint32_t* plain_words_of(int channel) { return const_cast<const uint32_t*>(words_of(channel)); }

// What one channel's conversion depends on: the settings in force and the
// calibration words for them, fetched once.
struct Conversion {
    int32_t offset;
    uint32_t full_scale;
    float calib_volts;
    float range;
};

Conversion conversion_of(int channel) {
    const qz_channel_t c = channel == 0 ? QZ_CH_1 : QZ_CH_2;
    qz_acq_gain_t gain = QZ_GAIN_LV;
    int mode = 0;
    float range = 0.0f;
    qz_AcqGetGain(c, &gain);
    qz_AcqGetAC_DC(c, &mode);
    qz_AcqGetGainV(c, &range);
    const uint32_t full_scale = calib_GetFrontEndScale(channel, gain, mode);
    return {calib_getOffset(channel, gain, mode), full_scale, qz_cmn_CalibFullScaleToVoltage(full_scale), range};
}

// Volts of every 14-bit code under a channel's settings, as the library's
// read-out computes them.
constexpr uint32_t kCodes = 1u << 14;
void volt_table(int channel, float* volts) {
    const Conversion cv = conversion_of(channel);
    for (uint32_t code = 0; code < kCodes; ++code)
        volts[code] = qz_cmn_CnvCntToV(14, code, cv.full_scale, cv.offset, cv.range, 0.0f);
}

// Turns the low 14 bits into a signed code, takes off the offset and limits the result. With
// offset 10, word 0x3FFF is 16383, becomes -1 after the sign step and ends as -11. The limit comes
// after the offset, so -8192 with offset 5 stays at -8192. The upper limit is 8192, one above the
// largest 14-bit code, and still fits int16_t.
inline int32_t plain_code(uint32_t word, int32_t offset) {
    int32_t code = static_cast<int32_t>(word & 0x3FFF);
    if (code & 0x2000) code -= 0x4000;
    code -= offset;
    if (code < -8192) code = -8192;
    if (code > 8192) code = 8192;
    return code;
}

void plain_codes(int channel, int16_t* out) {
    const volatile uint32_t* words = words_of(channel);
    const int32_t offset = conversion_of(channel).offset;
    for (uint32_t i = 0; i < kSamples; ++i) out[i] = static_cast<int16_t>(plain_code(words[i], offset));
}

void plain_volts(int channel, float* out) {
    const volatile uint32_t* words = words_of(channel);
    const Conversion cv = conversion_of(channel);
    const double g = cv.range;
    const double c = static_cast<double>(cv.calib_volts) / (20.0 / g);
    for (uint32_t i = 0; i < kSamples; ++i) {
        out[i] = static_cast<float>(c * (static_cast<double>(plain_code(words[i], cv.offset)) * g / 8192.0));
    }
}

// One board for the whole run: both buffers hold every code, channel 2 in
// another order, and channel 2 reads in the 20 V range.
bool ensure_board(benchmark::State& state) {
    static bool ready = false;
    if (ready) return true;
    if (!qzbench::attach_board(state)) return false;
    qz_AcqReset();
    qz_AcqSetGain(QZ_CH_2, QZ_GAIN_HV);
    volatile uint32_t* a = const_cast<volatile uint32_t*>(words_of(0));
    volatile uint32_t* b = const_cast<volatile uint32_t*>(words_of(1));
    for (uint32_t i = 0; i < kSamples; ++i) {
        a[i] = (i * 7) & 0x3FFF;
        b[i] = (0x3FFF - i) & 0x3FFF;
    }
    ready = true;
    return true;
}

void BM_BothBuffersInVolts(benchmark::State& state) {
    if (!ensure_board(state)) return;
    std::vector<float> v1(kSamples), v2(kSamples), p1(kSamples), p2(kSamples);
    std::vector<uint32_t> c1(kSamples), c2(kSamples);
    auto library = [&] {
        uint32_t size = kSamples;
        qz_AcqGetDataV2(0, &size, v1.data(), v2.data());
    };
    auto plain = [&] {
        plain_volts(0, p1.data());
        plain_volts(1, p2.data());
    };
    library();
    plain();
    if (!qzbench::same_bits(v1, p1) || !qzbench::same_bits(v2, p2)) {
        state.SkipWithError("the plain loop's volts differ from the read-out's");
        return;
    }
    auto copy = [&] {
        std::memcpy(c1.data(), plain_words_of(0), kSamples * sizeof(uint32_t));
        std::memcpy(c2.data(), plain_words_of(1), kSamples * sizeof(uint32_t));
    };
    // The read-out as it was: both buffers copied as plain memory, then each
    // word looked up in a table of the volts of every code.
    std::vector<float> t1(kCodes), t2(kCodes), o1(kSamples), o2(kSamples);
    volt_table(0, t1.data());
    volt_table(1, t2.data());
    auto plain_memory = [&] {
        copy();
        for (uint32_t i = 0; i < kSamples; ++i) o1[i] = t1[c1[i] & 0x3FFF];
        for (uint32_t i = 0; i < kSamples; ++i) o2[i] = t2[c2[i] & 0x3FFF];
    };
    plain_memory();
    if (!qzbench::same_bits(v1, o1) || !qzbench::same_bits(v2, o2)) {
        state.SkipWithError("the plain-memory read-out's volts differ from the read-out's");
        return;
    }
    qzbench::run_paired(state, "both buffers in volts (GetDataV2)", library,
                        {{"loop", "plain loop, same results", plain, 0.0, 1.5},
                         {"before", "as before: plain memory, copied", plain_memory, 0.0, 0.0},
                         {"memcpy", "memcpy of the same bytes", copy, 0.0, 25.0},
                         {"fill", "FPGA filling one buffer, decimation 1", {}, kFillSeconds, 1.0}});
}
BENCHMARK(BM_BothBuffersInVolts)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Channel 1 alone, which is index 0 for plain_volts, so the 20 V range set on channel 2 plays no
// part.
void BM_OneBufferInVolts(benchmark::State& state) {
    if (!ensure_board(state)) return;
    std::vector<float> v(kSamples), p(kSamples);
    auto library = [&] {
        uint32_t size = kSamples;
        qz_AcqGetDataV(QZ_CH_1, 0, &size, v.data());
    };
    auto plain = [&] { plain_volts(0, p.data()); };
    library();
    plain();
    if (!qzbench::same_bits(v, p)) {
        state.SkipWithError("the plain loop's volts differ from the read-out's");
        return;
    }
    qzbench::run_paired(state, "one buffer in volts (GetDataV)", library,
                        {{"loop", "plain loop, same results", plain, 0.0, 1.5}});
}
BENCHMARK(BM_OneBufferInVolts)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Signed codes with offset and limits applied but no scaling to volts, so comparing with the volts
// benchmark shows what the floating-point step costs.
void BM_OneBufferRaw(benchmark::State& state) {
    if (!ensure_board(state)) return;
    std::vector<int16_t> v(kSamples), p(kSamples);
    auto library = [&] {
        uint32_t size = kSamples;
        qz_AcqGetDataRaw(QZ_CH_1, 0, &size, v.data());
    };
    auto plain = [&] { plain_codes(0, p.data()); };
    library();
    plain();
    if (!qzbench::same_bits(v, p)) {
        state.SkipWithError("the plain loop's codes differ from the read-out's");
        return;
    }
    qzbench::run_paired(state, "one buffer in raw codes (GetDataRaw)", library,
                        {{"loop", "plain loop, same results", plain, 0.0, 1.5}});
}
BENCHMARK(BM_OneBufferRaw)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_BothBuffersUnconverted(benchmark::State& state) {
    if (!ensure_board(state)) return;
    std::vector<uint16_t> v1(kSamples), v2(kSamples), p1(kSamples), p2(kSamples);
    auto library = [&] {
        uint32_t size = kSamples;
        qz_AcqGetDataRawV2(0, &size, v1.data(), v2.data());
    };
    auto plain = [&] {
        const volatile uint32_t* a = words_of(0);
        const volatile uint32_t* b = words_of(1);
        for (uint32_t i = 0; i < kSamples; ++i) {
            p1[i] = static_cast<uint16_t>(a[i] & 0x3FFF);
            p2[i] = static_cast<uint16_t>(b[i] & 0x3FFF);
        }
    };
    library();
    plain();
    if (!qzbench::same_bits(v1, p1) || !qzbench::same_bits(v2, p2)) {
        state.SkipWithError("the plain loop's codes differ from the read-out's");
        return;
    }
    qzbench::run_paired(state, "both buffers unconverted (GetDataRawV2)", library,
                        {{"loop", "plain loop, same results", plain, 0.0, 1.5}});
}
BENCHMARK(BM_BothBuffersUnconverted)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

QZBENCH_MAIN_WITH_FIGURES()
