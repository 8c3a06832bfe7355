// Waveform shapes. The index passes through single precision and the
// trigonometry runs in double; table codes depend on both.
#include "synthesis.h"

#include <cmath>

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
    float high = std::trunc(static_cast<float>(N / 2) * duty);
    // Any h of N/2 or more already gives a table high throughout; bounding it
    // keeps the conversion defined and N - h from wrapping.
    uint32_t h = 0;
    if (high >= static_cast<float>(N)) {
        h = N;
    } else if (high > 0.0f) {
        h = static_cast<uint32_t>(high);
    }
    for (uint32_t i = 0; i < kTableLength; ++i) {
        table[i] = (i < h || i >= N - h) ? 1.0f : -1.0f;
    }
    return QZ_OK;
}

}  // extern "C"
