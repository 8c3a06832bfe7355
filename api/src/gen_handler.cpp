// Generator channel settings. The FPGA holds neither phase, duty cycle,
// waveform kind nor arbitrary samples, so every setting is cached here and
// the table is rebuilt from the cache whenever one of them changes.
#include "gen_handler.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "generate.h"
#include "qz.h"
#include "synthesis.h"

namespace {

constexpr uint32_t kTableLength = QZ_ACQ_BUFFER_SIZE;
// The table-length arithmetic runs in single precision.
constexpr float kDacClockHz = static_cast<float>(GENERATE_DAC_CLOCK_HZ);
constexpr float kCounterPeriod = static_cast<float>(GENERATE_COUNTER_PERIOD);

float chA_amplitude = 1.0f;
float chB_amplitude = 1.0f;
float chA_offset = 0.0f;
float chB_offset = 0.0f;
float chA_frequency = 0.0f;
float chB_frequency = 0.0f;
float chA_phase = 0.0f;
float chB_phase = 0.0f;
float chA_dutyCycle = 0.0f;
float chB_dutyCycle = 0.0f;
int chA_waveform = QZ_WAVEFORM_SINE;
int chB_waveform = QZ_WAVEFORM_SINE;
float chA_arbitraryData[kTableLength] = {};
float chB_arbitraryData[kTableLength] = {};
uint32_t chA_arb_size = kTableLength;
uint32_t chB_arb_size = kTableLength;
int chA_burstCount = 1;
int chB_burstCount = 1;
int chA_burstRepetition = 1;
int chB_burstRepetition = 1;
uint32_t chA_burstPeriod = 0;
uint32_t chB_burstPeriod = 0;
int chA_gain = QZ_GEN_GAIN_X1;
int chB_gain = QZ_GEN_GAIN_X1;
bool chA_EnableTempProtection = false;
bool chB_EnableTempProtection = false;
bool chA_LatchTempAlarm = false;
bool chB_LatchTempAlarm = false;

// One channel's cached settings, reached by channel number.
struct ChannelCache {
    float& amplitude;
    float& offset;
    float& frequency;
    float& phase;
    float& dutyCycle;
    int& waveform;
    float* arbitraryData;
    uint32_t& arb_size;
    int& burstCount;
    int& burstRepetition;
    uint32_t& burstPeriod;
    int& gain;
    bool& EnableTempProtection;
    bool& LatchTempAlarm;
};

ChannelCache cache_of[2] = {
    {chA_amplitude, chA_offset, chA_frequency, chA_phase, chA_dutyCycle, chA_waveform,
     chA_arbitraryData, chA_arb_size, chA_burstCount, chA_burstRepetition, chA_burstPeriod,
     chA_gain, chA_EnableTempProtection, chA_LatchTempAlarm},
    {chB_amplitude, chB_offset, chB_frequency, chB_phase, chB_dutyCycle, chB_waveform,
     chB_arbitraryData, chB_arb_size, chB_burstCount, chB_burstRepetition, chB_burstPeriod,
     chB_gain, chB_EnableTempProtection, chB_LatchTempAlarm},
};

// The codes of the table last built for each channel. A rebuild that
// leaves them as they were (a new frequency or phase, the same kind again)
// writes them again without computing them: they depend only on the kind,
// the duty cycle for PWM and the stored samples for the arbitrary kind.
struct ShapeCodes {
    bool valid = false;
    int kind = 0;
    float dutyCycle = 0.0f;
    uint16_t codes[kTableLength];
};
ShapeCodes last_codes[2];

bool valid_channel(int channel) { return channel == 0 || channel == 1; }

// Channel first, then the window: a call before initialisation gets a status, not a crash.
int check(int channel) {
    if (!valid_channel(channel)) return QZ_E_PIN_NUMBER;
    if (!generate_IsMapped()) return QZ_E_MEM_MAP;
    return QZ_OK;
}

// Callers have checked the channel; selecting rather than indexing keeps
// GCC's -O3 bounds analysis from seeing an index it cannot bound.
ChannelCache& cache(int channel) { return channel == 0 ? cache_of[0] : cache_of[1]; }
ShapeCodes& codes_of(int channel) { return channel == 0 ? last_codes[0] : last_codes[1]; }

// Table length the phase counter wraps at: the entries covered by the
// largest whole number of counter steps in one table period, plus one.
// Single precision throughout, so the step may differ by one from the
// counter step register, which is computed in double.
uint32_t table_length(float frequency) {
    uint32_t step = static_cast<uint32_t>(std::roundf(frequency / kDacClockHz * kCounterPeriod));
    if (step == 0) return 1;
    uint32_t t = static_cast<uint32_t>(std::truncf(kCounterPeriod / static_cast<float>(step)));
    return (((step * t) >> GENERATE_COUNTER_INDEX_SHIFT) + 1u) & 0xFFFFu;
}

uint32_t start_index(float phase) {
    return static_cast<uint32_t>(static_cast<double>(phase * static_cast<float>(kTableLength)) / 360.0);
}

// Pause between bursts so that one burst period is period microseconds.
uint32_t burst_delay(uint32_t period, float frequency, int count) {
    if (frequency == 0.0f) return 1;
    float period_of_signal = 1.0f / frequency;
    double delay = static_cast<double>(period) -
                   static_cast<double>(period_of_signal) * 1000000.0 * static_cast<double>(count);
    // A negative count (-1) lengthens the delay; bound it to what an int holds.
    if (!(delay >= 1.0)) return 1;
    if (delay > 2147483647.0) return 2147483647u;
    return static_cast<uint32_t>(delay);
}

bool in_range(float value, float low, float high) { return value >= low && value <= high; }

}  // namespace

extern "C" {

int synthesis_arbitrary(int channel, float* table, uint32_t* length) {
    if (!valid_channel(channel)) return QZ_E_PIN_NUMBER;
    if (table == nullptr || length == nullptr) return QZ_E_UNINIT_ARGUMENT;
    std::memcpy(table, cache(channel).arbitraryData, sizeof(float) * kTableLength);
    *length = cache(channel).arb_size;
    return QZ_OK;
}

int synthesize_signal(int channel) {
    if (!valid_channel(channel)) return QZ_E_PIN_NUMBER;
    const ChannelCache& c = cache(channel);
    if (c.waveform < QZ_WAVEFORM_SINE || c.waveform > QZ_WAVEFORM_ARBITRARY) return QZ_E_INVALID_PARAMETER;
    ShapeCodes& last = codes_of(channel);
    const bool same = last.valid && last.kind == c.waveform &&
                      (c.waveform != QZ_WAVEFORM_PWM || last.dutyCycle == c.dutyCycle);
    if (!same) {
        if (c.waveform == QZ_WAVEFORM_ARBITRARY) {
            generate_samplesToCodes(c.arbitraryData, last.codes);
        } else {
            (void)synthesis_codes(c.waveform, c.dutyCycle, last.codes);  // the kind is one it knows
        }
        last.valid = true;
        last.kind = c.waveform;
        last.dutyCycle = c.dutyCycle;
    }
    const uint32_t length = c.waveform == QZ_WAVEFORM_ARBITRARY ? c.arb_size : table_length(c.frequency);
    return generate_writeCodes(channel, last.codes, start_index(c.phase), length);
}

int triggerIfInternal(int channel) {
    uint32_t select = 0;
    if (generate_getTriggerSource(channel, &select) == QZ_OK && select == QZ_GEN_TRIG_SRC_INTERNAL) {
        // The select just read back can be written again.
        (void)generate_setTriggerSource(channel, QZ_GEN_TRIG_SRC_INTERNAL);
    }
    return QZ_OK;
}

int gen_Synchronise(void) { return generate_Synchronise(); }

int gen_Disable(int channel) {
    int rc = check(channel);
    return rc != QZ_OK ? rc : generate_setOutputDisable(channel, 1);
}

int gen_Enable(int channel) {
    int rc = check(channel);
    return rc != QZ_OK ? rc : generate_setOutputDisable(channel, 0);
}

int gen_IsEnable(int channel, bool* enabled) { return generate_getOutputEnabled(channel, enabled); }

int gen_setAmplitude(int channel, float volts) {
    // Out-of-range volts clamp to full scale; NaN has no code at all.
    if (std::isnan(volts)) return QZ_E_OUT_OF_RANGE;
    int rc = check(channel);
    if (rc != QZ_OK) return rc;
    cache(channel).amplitude = volts;
    return generate_setAmplitude(channel, cache(channel).gain, volts);
}

int gen_getAmplitude(int channel, float* volts) {
    int rc = check(channel);
    return rc != QZ_OK ? rc : generate_getAmplitude(channel, cache(channel).gain, volts);
}

int gen_setOffset(int channel, float volts) {
    if (std::isnan(volts)) return QZ_E_OUT_OF_RANGE;
    int rc = check(channel);
    if (rc != QZ_OK) return rc;
    cache(channel).offset = volts;
    return generate_setDCOffset(channel, cache(channel).gain, volts);
}

int gen_getOffset(int channel, float* volts) {
    int rc = check(channel);
    return rc != QZ_OK ? rc : generate_getDCOffset(channel, cache(channel).gain, volts);
}

int gen_setFrequency(int channel, float hertz) {
    if (!in_range(hertz, 0.0f, GENERATE_MAX_FREQUENCY)) return QZ_E_OUT_OF_RANGE;
    int rc = check(channel);
    if (rc != QZ_OK) return rc;
    cache(channel).frequency = hertz;
    // The burst delay depends on the signal period. Until a period is set it
    // is 0, which is refused and changes nothing, as intended.
    (void)gen_setBurstPeriod(channel, cache(channel).burstPeriod);
    // The channel and the window were checked above; neither can fail now.
    (void)generate_setFrequency(channel, hertz);
    (void)synthesize_signal(channel);
    (void)gen_Synchronise();
    return QZ_OK;
}

int gen_getFrequency(int channel, float* hertz) { return generate_getFrequency(channel, hertz); }

int gen_setPhase(int channel, float degrees) {
    if (!in_range(degrees, -360.0f, 360.0f)) return QZ_E_OUT_OF_RANGE;
    int rc = check(channel);
    if (rc != QZ_OK) return rc;
    if (degrees < 0.0f) degrees += 360.0f;
    cache(channel).phase = degrees;
    // Checked above: the rebuild and the pulse cannot fail now.
    (void)synthesize_signal(channel);
    (void)gen_Synchronise();
    return QZ_OK;
}

int gen_getPhase(int channel, float* degrees) {
    int rc = check(channel);
    if (rc != QZ_OK) return rc;
    if (degrees == nullptr) return QZ_E_UNINIT_ARGUMENT;
    *degrees = cache(channel).phase;
    return QZ_OK;
}

int gen_setWaveform(int channel, int kind) {
    int rc = check(channel);
    if (rc != QZ_OK) return rc;
    if (kind < QZ_WAVEFORM_SINE || kind > QZ_WAVEFORM_ARBITRARY) return QZ_E_INVALID_PARAMETER;
    cache(channel).waveform = kind;
    return synthesize_signal(channel);
}

int gen_getWaveform(int channel, int* kind) {
    int rc = check(channel);
    if (rc != QZ_OK) return rc;
    if (kind == nullptr) return QZ_E_UNINIT_ARGUMENT;
    *kind = cache(channel).waveform;
    return QZ_OK;
}

int gen_setArbWaveform(int channel, const float* samples, uint32_t length) {
    // The stored table holds one period of a whole table and no more.
    if (length > kTableLength) return QZ_E_OUT_OF_RANGE;
    if (length > 0 && samples == nullptr) return QZ_E_UNINIT_ARGUMENT;
    for (uint32_t i = 0; i < length; ++i) {
        if (!in_range(samples[i], -1.0f, 1.0f)) return QZ_E_NOT_NORMALIZED;
    }
    int rc = check(channel);
    if (rc != QZ_OK) return rc;
    ChannelCache& c = cache(channel);
    if (length > 0) std::memcpy(c.arbitraryData, samples, sizeof(float) * length);
    std::fill(c.arbitraryData + length, c.arbitraryData + kTableLength, 0.0f);
    c.arb_size = length;
    if (codes_of(channel).kind == QZ_WAVEFORM_ARBITRARY) codes_of(channel).valid = false;
    return c.waveform == QZ_WAVEFORM_ARBITRARY ? synthesize_signal(channel) : QZ_OK;
}

int gen_getArbWaveform(int channel, float* samples, uint32_t* length) {
    int rc = check(channel);
    if (rc != QZ_OK) return rc;
    if (samples == nullptr || length == nullptr) return QZ_E_UNINIT_ARGUMENT;
    const ChannelCache& c = cache(channel);
    *length = c.arb_size;
    std::memcpy(samples, c.arbitraryData, sizeof(float) * c.arb_size);
    return QZ_OK;
}

int gen_setDutyCycle(int channel, float fraction) {
    if (!in_range(fraction, 0.0f, 100.0f)) return QZ_E_OUT_OF_RANGE;
    int rc = check(channel);
    if (rc != QZ_OK) return rc;
    cache(channel).dutyCycle = fraction;
    return synthesize_signal(channel);
}

int gen_getDutyCycle(int channel, float* fraction) {
    int rc = check(channel);
    if (rc != QZ_OK) return rc;
    if (fraction == nullptr) return QZ_E_UNINIT_ARGUMENT;
    *fraction = cache(channel).dutyCycle;
    return QZ_OK;
}

int gen_setGenMode(int channel, int mode) {
    if (mode == QZ_GEN_MODE_RESERVED) return QZ_E_UNSUPPORTED;
    if (mode != QZ_GEN_MODE_CONTINUOUS && mode != QZ_GEN_MODE_BURST) return QZ_E_INVALID_PARAMETER;
    int rc = check(channel);
    if (rc != QZ_OK) return rc;
    // Channel and window are checked; the register writes below cannot fail.
    if (mode == QZ_GEN_MODE_CONTINUOUS) {
        // The cached burst settings stay for the next switch to burst mode.
        (void)generate_setGatedBurst(channel, 0);
        (void)generate_setBurstDelay(channel, 0);
        (void)generate_setBurstRepetitions(channel, 0);
        (void)generate_setBurstCount(channel, 0);
        (void)triggerIfInternal(channel);
    } else {
        // Re-applied as cached: a period still 0 is refused there and the
        // delay register keeps its value.
        const ChannelCache& c = cache(channel);
        (void)gen_setBurstCount(channel, c.burstCount);
        (void)gen_setBurstRepetitions(channel, c.burstRepetition);
        (void)gen_setBurstPeriod(channel, c.burstPeriod);
    }
    return QZ_OK;
}

int gen_getGenMode(int channel, int* mode) {
    uint32_t count = 0;
    int rc = generate_getBurstCount(channel, &count);
    if (rc != QZ_OK) return rc;
    if (mode == nullptr) return QZ_E_UNINIT_ARGUMENT;
    *mode = count != 0 ? QZ_GEN_MODE_BURST : QZ_GEN_MODE_CONTINUOUS;
    return QZ_OK;
}

int gen_setBurstCount(int channel, int count) {
    int rc = check(channel);
    if (rc != QZ_OK) return rc;
    cache(channel).burstCount = count;
    // Checked above: neither can fail now.
    (void)generate_setBurstCount(channel, count == -1 ? 0u : static_cast<uint32_t>(count));
    (void)triggerIfInternal(channel);
    return QZ_OK;
}

int gen_getBurstCount(int channel, int* count) {
    uint32_t value = 0;
    int rc = generate_getBurstCount(channel, &value);
    if (rc != QZ_OK) return rc;
    if (count == nullptr) return QZ_E_UNINIT_ARGUMENT;
    *count = static_cast<int>(value);
    return QZ_OK;
}

int gen_setBurstRepetitions(int channel, int repetitions) {
    if (repetitions != -1 && (repetitions < 1 || repetitions > GEN_MAX_BURST_REPETITIONS)) {
        return QZ_E_OUT_OF_RANGE;
    }
    int rc = check(channel);
    if (rc != QZ_OK) return rc;
    cache(channel).burstRepetition = repetitions;
    // Checked above: neither can fail now.
    (void)generate_setBurstRepetitions(channel, repetitions == -1 ? 0xFFFFFFFFu
                                                                  : static_cast<uint32_t>(repetitions - 1));
    (void)triggerIfInternal(channel);
    return QZ_OK;
}

int gen_getBurstRepetitions(int channel, int* repetitions) {
    uint32_t value = 0;
    int rc = generate_getBurstRepetitions(channel, &value);
    if (rc != QZ_OK) return rc;
    if (repetitions == nullptr) return QZ_E_UNINIT_ARGUMENT;
    // Endless (0xFFFFFFFF) reads as 0.
    *repetitions = static_cast<int>(value + 1u);
    return QZ_OK;
}

int gen_setBurstPeriod(int channel, uint32_t microseconds) {
    if (microseconds < 1 || microseconds > GEN_MAX_BURST_PERIOD_US) return QZ_E_OUT_OF_RANGE;
    int rc = check(channel);
    if (rc != QZ_OK) return rc;
    ChannelCache& c = cache(channel);
    // Checked above: neither can fail now.
    (void)generate_setBurstDelay(channel, burst_delay(microseconds, c.frequency, c.burstCount));
    c.burstPeriod = microseconds;
    (void)triggerIfInternal(channel);
    return QZ_OK;
}

int gen_getBurstPeriod(int channel, uint32_t* microseconds) {
    uint32_t delay = 0;
    int rc = generate_getBurstDelay(channel, &delay);
    if (rc != QZ_OK) return rc;
    if (microseconds == nullptr) return QZ_E_UNINIT_ARGUMENT;
    uint32_t count = 0;
    float frequency = 0.0f;
    // The delay read above proved channel and window good.
    (void)generate_getBurstCount(channel, &count);
    (void)generate_getFrequency(channel, &frequency);
    // Recomputed from the registers; a delay of 1 stands for none.
    double period = delay == 1 ? 0.0 : static_cast<double>(delay);
    if (count != 0) {
        if (frequency == 0.0f) {
            *microseconds = 0xFFFFFFFFu;  // bursts of a standing signal never end
            return QZ_OK;
        }
        float period_of_signal = 1.0f / frequency;
        period += static_cast<double>(period_of_signal) * 1000000.0 * static_cast<double>(count);
    }
    *microseconds = period >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<uint32_t>(period);
    return QZ_OK;
}

int gen_setTriggerSource(int channel, int source) {
    if (source < QZ_GEN_TRIG_SRC_INTERNAL || source > QZ_GEN_TRIG_SRC_GATED_BURST) {
        return QZ_E_INVALID_PARAMETER;
    }
    int rc = check(channel);
    if (rc != QZ_OK) return rc;
    // Checked above: the bit and the mode cannot fail now; the select
    // write's status is the answer.
    if (source == QZ_GEN_TRIG_SRC_GATED_BURST) {
        (void)generate_setGatedBurst(channel, 1);
        (void)gen_setGenMode(channel, QZ_GEN_MODE_BURST);
        return generate_setTriggerSource(channel, QZ_GEN_TRIG_SRC_EXT_2);
    }
    (void)generate_setGatedBurst(channel, 0);
    (void)gen_setGenMode(channel, source == QZ_GEN_TRIG_SRC_INTERNAL ? QZ_GEN_MODE_CONTINUOUS
                                                                     : QZ_GEN_MODE_BURST);
    return generate_setTriggerSource(channel, static_cast<uint32_t>(source));
}

int gen_getTriggerSource(int channel, int* source) {
    int gated = 0;
    int rc = generate_getGatedBurst(channel, &gated);
    if (rc != QZ_OK) return rc;
    if (source == nullptr) return QZ_E_UNINIT_ARGUMENT;
    uint32_t select = 0;
    // The gated-burst read above proved channel and window good.
    (void)generate_getTriggerSource(channel, &select);
    *source = gated ? QZ_GEN_TRIG_SRC_GATED_BURST : static_cast<int>(select);
    return QZ_OK;
}

int gen_Trigger(uint32_t which) {
    if (which > 3) return QZ_E_OUT_OF_RANGE;
    if (!generate_IsMapped()) return QZ_E_MEM_MAP;
    // The window is mapped and the channels valid: the mode changes cannot
    // fail; the trigger write's status is the answer.
    if (which <= 1) {
        int channel = static_cast<int>(which);
        (void)gen_setGenMode(channel, QZ_GEN_MODE_BURST);
        return generate_setTriggerSource(channel, QZ_GEN_TRIG_SRC_INTERNAL);
    }
    (void)gen_setGenMode(0, QZ_GEN_MODE_BURST);
    (void)gen_setGenMode(1, QZ_GEN_MODE_BURST);
    return generate_simultaneousTrigger();
}

int gen_setEnableTempProtection(int channel, bool enable) {
    int rc = check(channel);
    if (rc != QZ_OK) return rc;
    cache(channel).EnableTempProtection = enable;
    return generate_setEnableTempProtection(channel, enable ? 1 : 0);
}

int gen_getEnableTempProtection(int channel, bool* enable) {
    return generate_getEnableTempProtection(channel, enable);
}

int gen_setLatchTempAlarm(int channel, bool value) {
    int rc = check(channel);
    if (rc != QZ_OK) return rc;
    cache(channel).LatchTempAlarm = value;
    return generate_setLatchTempAlarm(channel, value ? 1 : 0);
}

int gen_getLatchTempAlarm(int channel, bool* value) {
    return generate_getLatchTempAlarm(channel, value);
}

int gen_getRuntimeTempAlarm(int channel, bool* value) {
    return generate_getRuntimeTempAlarm(channel, value);
}

int gen_setGainOut(int channel, int gain) {
    int rc = check(channel);
    if (rc != QZ_OK) return rc;
    int switched = qz_setGainOut_C(channel + 1, gain != 0 ? 1 : 0);
    if (switched != 0) return switched;
    cache(channel).gain = gain;
    // The offset calibration depends on the gain; the amplitude keeps the
    // code it was given under the previous gain.
    return gen_setOffset(channel, cache(channel).offset);
}

int gen_getGainOut(int channel, int* gain) {
    int rc = check(channel);
    if (rc != QZ_OK) return rc;
    if (gain == nullptr) return QZ_E_UNINIT_ARGUMENT;
    *gain = cache(channel).gain;
    return QZ_OK;
}

int gen_SetDefaultValues(void) {
    // Every step is tried whatever the one before answered, and the reset
    // reports QZ_OK: a step's status is dropped on purpose.
    for (int ch = 0; ch < 2; ++ch) (void)gen_Disable(ch);
    for (int ch = 0; ch < 2; ++ch) (void)gen_setFrequency(ch, 1000.0f);
    for (int ch = 0; ch < 2; ++ch) (void)gen_setBurstRepetitions(ch, 1);
    for (int ch = 0; ch < 2; ++ch) (void)gen_setBurstPeriod(ch, 1000);
    for (int ch = 0; ch < 2; ++ch) (void)gen_setWaveform(ch, QZ_WAVEFORM_SINE);
    for (int ch = 0; ch < 2; ++ch) (void)gen_setOffset(ch, 0.0f);
    for (int ch = 0; ch < 2; ++ch) (void)gen_setAmplitude(ch, 1.0f);
    for (int ch = 0; ch < 2; ++ch) (void)gen_setDutyCycle(ch, 0.5f);
    for (int ch = 0; ch < 2; ++ch) (void)gen_setGenMode(ch, QZ_GEN_MODE_CONTINUOUS);
    for (int ch = 0; ch < 2; ++ch) (void)gen_setBurstCount(ch, 1);
    for (int ch = 0; ch < 2; ++ch) (void)gen_setBurstPeriod(ch, 1);
    for (int ch = 0; ch < 2; ++ch) (void)gen_setTriggerSource(ch, QZ_GEN_TRIG_SRC_INTERNAL);
    for (int ch = 0; ch < 2; ++ch) (void)gen_setPhase(ch, 0.0f);
    for (int ch = 0; ch < 2; ++ch) (void)gen_setGainOut(ch, QZ_GEN_GAIN_X1);
    // The amplitude above was coded with the gain in force before the
    // switch; code it again so a channel that was at x5 plays 1.0 V too.
    for (int ch = 0; ch < 2; ++ch) (void)gen_setAmplitude(ch, 1.0f);
    return QZ_OK;
}

}  // extern "C"
