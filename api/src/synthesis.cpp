// Waveform shapes. The index passes through single precision and the
// trigonometry runs in double; table codes depend on both.
#include "synthesis.h"

#include <cmath>
#include <cstdint>

#include "common.h"
#include "generate.h"
#include "qz.h"

namespace {

constexpr uint32_t kTableLength = QZ_ACQ_BUFFER_SIZE;
constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 6.283185307179586;

uint32_t period(uint32_t N) { return N == 0 ? kTableLength : N; }

double index_value(uint32_t i) { return static_cast<double>(static_cast<float>(i)); }

float ramp_down_value(uint32_t i, uint32_t N) {
    return static_cast<float>(-(std::acos(std::cos(index_value(i) * kPi / N)) / kPi - 1.0));
}

// Half-width of the PWM pulse: (N/2) * duty in single precision, truncated.
// Any h of N/2 or more already gives a table high throughout; bounding it
// keeps the conversion defined and N - h from wrapping.
uint32_t pwm_high(uint32_t N, float duty) {
    const float high = std::trunc(static_cast<float>(N / 2) * duty);
    if (high >= static_cast<float>(N)) return N;
    return high > 0.0f ? static_cast<uint32_t>(high) : 0u;
}

// Table codes in closed form. The trigonometric shapes of the linear kinds
// land on values v = n / kTableLength (n whole) closer than their float
// spacing, so their codes are v * 2^13 rounded half away from zero, the
// limits of the 14-bit code applied.
constexpr int32_t kHalf = 1 << (CMN_SAMPLE_BITS - 1);
constexpr int32_t kLength = static_cast<int32_t>(kTableLength);
constexpr uint16_t kCodeHigh = kHalf - 1;                                    // +1.0
constexpr uint16_t kCodeLow = static_cast<uint16_t>(kHalf & CMN_SAMPLE_MASK);  // -1.0
// Fractions n of the shapes stay within +-kLength.
static_assert(int64_t{2} * kLength * kHalf + kLength <= INT32_MAX, "closed forms stay in 32 bits");

inline uint16_t code_of_fraction(int32_t n) {
    const int32_t m = n < 0 ? -n : n;
    int32_t code = (2 * m * kHalf + kLength) / (2 * kLength);
    code = n < 0 ? -code : code;
    code = code > kHalf - 1 ? kHalf - 1 : code;
    return static_cast<uint16_t>(static_cast<uint32_t>(code) & CMN_SAMPLE_MASK);
}

// Triangle: 4i/N up to N/4, 2 - 4i/N down to 3N/4, 4i/N - 4 back to 0.
inline int32_t triangle_fraction(int32_t i) {
    if (i <= kLength / 4) return 4 * i;
    if (i <= 3 * kLength / 4) return 2 * kLength - 4 * i;
    return 4 * i - 4 * kLength;
}

// Ramp down: 1 - i/N.
inline int32_t ramp_down_fraction(int32_t i) { return kLength - i; }

}  // namespace

extern "C" {

int synthesis_sin(float* table, uint32_t N) {
    N = period(N);
    for (uint32_t i = 0; i < kTableLength; ++i) {
        table[i] = static_cast<float>(std::sin(index_value(i) * kTwoPi / N));
    }
    return QZ_OK;
}

int synthesis_triangle(float* table, uint32_t N) {
    N = period(N);
    for (uint32_t i = 0; i < kTableLength; ++i) {
        table[i] = static_cast<float>(std::asin(std::sin(index_value(i) * kTwoPi / N)) / kPi * 2.0);
    }
    return QZ_OK;
}

int synthesis_rampDown(float* table, uint32_t N) {
    N = period(N);
    for (uint32_t i = 0; i < kTableLength; ++i) table[i] = ramp_down_value(i, N);
    return QZ_OK;
}

int synthesis_rampUp(float* table, uint32_t N) {
    N = period(N);
    // The ramp-down mirrored one entry short, so the last entry falls back to 0.
    const uint32_t last = kTableLength - 1;
    table[last] = 0.0f;
    for (uint32_t i = 0; i < last; ++i) table[last - 1 - i] = ramp_down_value(i, N);
    return QZ_OK;
}

int synthesis_DC(float* table, uint32_t) {
    for (uint32_t i = 0; i < kTableLength; ++i) table[i] = 1.0f;
    return QZ_OK;
}

int synthesis_square_Z20_vinta(float* table, uint32_t N) {
    N = period(N);
    for (uint32_t i = 0; i < kTableLength; ++i) {
        table[i] = (i % N) < (N >> 1) ? 1.0f : -1.0f;
    }
    return QZ_OK;
}

int synthesis_PWM(float* table, uint32_t N, float duty) {
    N = period(N);
    const uint32_t h = pwm_high(N, duty);
    for (uint32_t i = 0; i < kTableLength; ++i) {
        table[i] = (i < h || i >= N - h) ? 1.0f : -1.0f;
    }
    return QZ_OK;
}

int synthesis_codes(int kind, float duty, uint16_t* codes) {
    switch (kind) {
    case QZ_WAVEFORM_SINE: {
        float table[kTableLength];
        synthesis_sin(table, kTableLength);
        generate_samplesToCodes(table, codes);
        break;
    }
    case QZ_WAVEFORM_SQUARE:
        for (uint32_t i = 0; i < kTableLength; ++i) codes[i] = i < kTableLength / 2 ? kCodeHigh : kCodeLow;
        break;
    case QZ_WAVEFORM_TRIANGLE:
        for (int32_t i = 0; i < kLength; ++i) codes[i] = code_of_fraction(triangle_fraction(i));
        break;
    case QZ_WAVEFORM_RAMP_UP:
        // The ramp-down mirrored one entry short, the last entry 0.
        for (int32_t k = 0; k < kLength - 1; ++k) codes[k] = code_of_fraction(ramp_down_fraction(kLength - 2 - k));
        codes[kLength - 1] = 0;
        break;
    case QZ_WAVEFORM_RAMP_DOWN:
        for (int32_t i = 0; i < kLength; ++i) codes[i] = code_of_fraction(ramp_down_fraction(i));
        break;
    case QZ_WAVEFORM_DC:
        for (uint32_t i = 0; i < kTableLength; ++i) codes[i] = kCodeHigh;
        break;
    case QZ_WAVEFORM_PWM: {
        const uint32_t h = pwm_high(kTableLength, duty);
        for (uint32_t i = 0; i < kTableLength; ++i) codes[i] = i < h || i >= kTableLength - h ? kCodeHigh : kCodeLow;
        break;
    }
    default: return QZ_E_INVALID_PARAMETER;
    }
    return QZ_OK;
}

}  // extern "C"
