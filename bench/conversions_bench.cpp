// Code/volt conversions over one buffer or table of 16384 samples: the
// exported per-sample functions, called once per sample, and the table
// coding the generator uses, each beside a plain loop computing the very
// same results (checked bit for bit before timing).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common.h"
#include "generate.h"
#include "paired.h"

namespace {

constexpr uint32_t kSamples = QZ_ACQ_BUFFER_SIZE;
constexpr uint32_t kTwentyVolts = 858993459;
// Nonzero, so the offset subtraction changes every code and the lower clamp in the plain loop is
// reached.
constexpr int32_t kOffset = 7;

void BM_CnvCntToV(benchmark::State& state) {
    std::vector<uint32_t> codes(kSamples);
    // Runs through the 14-bit codes from 0 up, so both halves of the signed range are converted.
    for (uint32_t i = 0; i < kSamples; ++i) codes[i] = i;
    std::vector<float> volts(kSamples), plain(kSamples);
    auto per_sample = [&] {
        for (uint32_t i = 0; i < kSamples; ++i) volts[i] = cmn_CnvCntToV(14, codes[i], kTwentyVolts, kOffset, 20.0f, 0.0f);
    };
    auto loop = [&] {
        // The scale factor is worked out once, outside the loop, and kept in double; the result is
        // narrowed to float only at the end, since an earlier rounding could change the last bit
        // and fail the comparison.
        const double c = static_cast<double>(cmn_CalibFullScaleToVoltage(kTwentyVolts)) / (20.0 / 20.0);
        for (uint32_t i = 0; i < kSamples; ++i) {
            // Sign-extends a 14-bit two's complement code: 0x3FFF is 16383, bit 13 is set, so it
            // becomes -1, and -8 after the offset of 7.
            int32_t code = static_cast<int32_t>(codes[i] & 0x3FFF);
            if (code & 0x2000) code -= 0x4000;
            code -= kOffset;
            // Code 0x2000 gives -8192 - 7 = -8199, which is held at -8192.
            code = code < -8192 ? -8192 : code > 8192 ? 8192 : code;
            plain[i] = static_cast<float>(c * (static_cast<double>(code) * 20.0 / 8192.0));
        }
    };
    // Both loops run once untimed, to fill the two vectors that the check compares.
    per_sample();
    loop();
    if (!qzbench::same_bits(volts, plain)) {
        state.SkipWithError("the plain loop's volts differ");
        return;
    }
    qzbench::run_paired(state, "cmn_CnvCntToV, 16384 calls", per_sample,
                        {{"loop", "plain loop, same results", loop, 0.0, 0.0}});
}
BENCHMARK(BM_CnvCntToV)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_CnvVToCnt(benchmark::State& state) {
    std::vector<float> volts(kSamples);
    // An even ramp from -1.0 to one step of 2/kSamples below 1.0.
    for (uint32_t i = 0; i < kSamples; ++i) volts[i] = -1.0f + 2.0f * static_cast<float>(i) / kSamples;
    std::vector<int> codes(kSamples), plain(kSamples);
    auto per_sample = [&] {
        for (uint32_t i = 0; i < kSamples; ++i) codes[i] = cmn_CnvVToCnt(14, true, kTwentyVolts, -3, volts[i], 1.0f, 0.0f);
    };
    auto loop = [&] {
        const float g = cmn_CalibFullScaleToVoltage(kTwentyVolts);
        const float k = static_cast<float>(20.0 / 1.0);
        const float divisor = g / k;
        for (uint32_t i = 0; i < kSamples; ++i) {
            float v = volts[i] / divisor;
            v = v > 1.0f ? 1.0f : v < -1.0f ? -1.0f : v;
            // The offset is added after rounding, in whole codes: v = 1.0 gives 8192 - 3 = 8189,
            // while v = -1.0 gives -8195, which the next line clamps to -8192.
            long c = std::lround(std::roundf((v - 0.0f) * 16384.0f / 2.0f)) - 3;
            c = c < -8192 ? -8192 : c > 8191 ? 8191 : c;
            // Keeps the low 14 bits of the two's complement value, so -1 becomes 0x3FFF and -8192
            // becomes 0x2000.
            plain[i] = static_cast<int>(static_cast<uint32_t>(c) & 0x3FFFu);
        }
    };
    per_sample();
    loop();
    if (!qzbench::same_bits(codes, plain)) {
        state.SkipWithError("the plain loop's codes differ");
        return;
    }
    qzbench::run_paired(state, "cmn_CnvVToCnt, 16384 calls", per_sample,
                        {{"loop", "plain loop, same results", loop, 0.0, 0.0}});
}
BENCHMARK(BM_CnvVToCnt)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The generator's coding of a table of values, -1.0 to 1.0.
void BM_TableCodes(benchmark::State& state) {
    std::vector<float> samples(kSamples);
    for (uint32_t i = 0; i < kSamples; ++i) samples[i] = std::sin(6.2831853f * static_cast<float>(i) / kSamples);
    std::vector<uint16_t> codes(kSamples), plain(kSamples);
    // No length is passed, so both vectors are sized to the full kSamples entries.
    auto batch = [&] { generate_samplesToCodes(samples.data(), codes.data()); };
    auto per_sample = [&] {
        for (uint32_t i = 0; i < kSamples; ++i) {
            plain[i] = static_cast<uint16_t>(cmn_CnvVToCnt(14, false, 0, 0, samples[i], 1.0f, 0.0f));
        }
    };
    batch();
    per_sample();
    if (!qzbench::same_bits(codes, plain)) {
        state.SkipWithError("the per-sample codes differ");
        return;
    }
    // Here the batch coder is the timed subject and the per-sample calls are the reference, the
    // reverse of the two benchmarks above.
    qzbench::run_paired(state, "table codes of 16384 values", batch,
                        {{"calls", "cmn_CnvVToCnt per sample, same codes", per_sample, 0.0, 1.5}});
}
BENCHMARK(BM_TableCodes)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

QZBENCH_MAIN_WITH_FIGURES()
