// Acquisition settings and triggering.
#include "acq_handler.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include "calib_vinta.h"
#include "common.h"
#include "oscilloscope.h"
#include "qz.h"

extern "C" {
int last_trig_src = 0;
}

namespace {

// Settings the FPGA does not hold.
int gain_ch_a = QZ_GAIN_LV;
int gain_ch_b = QZ_GAIN_LV;
int power_mode_ch_a = 1;
int power_mode_ch_b = 1;
// Tells which unit the present delay was given in. acq_SetTriggerDelay clears it and
// acq_SetTriggerDelayNs sets it, each only after a successful write; acq_SetDecimation reads it to
// decide whether the register must be rescaled.
bool triggerDelayInNs = false;

// The public index selects the entry and the entry itself goes into the register; factor_index
// searches the same table for the way back.
constexpr uint32_t kFactor[ACQ_DECIMATION_COUNT] = {1, 8, 64, 1024, 8192, 65536};
constexpr int64_t kSampleNs = OSC_SAMPLE_PERIOD_NS;

// Sampling rate of a decimation index; every rate of the table is exact in
// single precision.
constexpr float rate_hz(int index) {
    // Each factor is a power of two, so the division only lowers the exponent and loses no digits.
    return static_cast<float>(OSC_SAMPLE_RATE_HZ) / static_cast<float>(kFactor[index]);
}

// Four filter words handed to the equaliser setters in this order. The two sets below differ in
// the first two words and share the last two.
struct EqCoefficients {
    uint32_t c1, c2, c3, c4;
};
constexpr EqCoefficients kEqHv = {0x4C5F, 0x2F38B, 0xD9999A, 0x2666};
constexpr EqCoefficients kEqLv = {0x7D93, 0x437C7, 0xD9999A, 0x2666};

// The channel A buffer pointer stands for the whole register window: null means nothing is mapped.
bool mapped() { return osc_GetDataBufferChA() != nullptr; }

// Folding every nonzero channel to 1 keeps the index inside the two-entry tables below.
int index_of(int channel) { return channel == 0 ? 0 : 1; }
// Returns a reference, so acq_SetGain can assign through it; mode_of serves acq_SetAC_DC the same
// way.
int& gain_of(int c) { return c == 0 ? gain_ch_a : gain_ch_b; }
int& mode_of(int c) { return c == 0 ? power_mode_ch_a : power_mode_ch_b; }
float range_of(int gain) { return gain == QZ_GAIN_LV ? 1.0f : 20.0f; }

// Gives -1 for a factor outside the table, which acq_GetDecimation reports as QZ_E_OUT_OF_RANGE.
int factor_index(uint32_t factor) {
    for (int i = 0; i < ACQ_DECIMATION_COUNT; ++i)
        if (kFactor[i] == factor) return i;
    return -1;
}

// Nanoseconds to decimated samples, halves away from zero. A count beyond
// int32 is refused; very negative counts stay below the -8192 floor.
bool ns_to_samples(int64_t ns, uint32_t factor, int32_t* samples) {
    // With factor 8 a count spans 8 sample periods, so a delay of 20 periods is 2.5 counts and
    // becomes 3, and -20 periods becomes -3.
    double n = std::round(static_cast<double>(ns) / (static_cast<double>(kSampleNs) * factor));
    // Both limits are tested on the double, because converting a value outside int32 would be
    // undefined.
    if (n > std::numeric_limits<int32_t>::max()) return false;
    if (n < std::numeric_limits<int32_t>::min()) n = std::numeric_limits<int32_t>::min();
    *samples = static_cast<int32_t>(n);
    return true;
}

// Delays below -8192 settle at register value 0: -10000 and -8192 both give 0, -8191 gives 1 and 0
// gives 8192. The sum is made in 64 bits because a delay near the int32 maximum plus the bias no
// longer fits int32, though it still fits the unsigned register value.
int write_delay(int32_t samples) {
    uint32_t value = samples < -ACQ_TRIGGER_DELAY_BIAS
                         ? 0u
                         : static_cast<uint32_t>(static_cast<int64_t>(samples) + ACQ_TRIGGER_DELAY_BIAS);
    return osc_SetTriggerDelay(value);
}

// NaN never fits; the tolerance test is done in double from the floats.
bool fits_range(float volts, float range) {
    if (std::isnan(volts)) return false;
    // The sign is dropped, so the range is symmetric. For 1 V, 1.000005 and -1.000005 fit while
    // 1.0001 does not.
    return static_cast<double>(std::fabs(volts)) - static_cast<double>(std::fabs(range)) <=
           static_cast<double>(ACQ_LEVEL_TOLERANCE);
}

// A setter and getter pair for one level register, so that set_level and get_level serve
// thresholds and hystereses of both channels alike.
struct LevelField {
    int (*set)(uint32_t);
    int (*get)(uint32_t*);
};
constexpr LevelField kThreshold[2] = {{osc_SetThresholdChA, osc_GetThresholdChA},
                                      {osc_SetThresholdChB, osc_GetThresholdChB}};
constexpr LevelField kHysteresis[2] = {{osc_SetHysteresisChA, osc_GetHysteresisChA},
                                       {osc_SetHysteresisChB, osc_GetHysteresisChB}};

// Converts with the stored gain and coupling, so a caller that switches either must store the new
// value before calling this. Nothing is written when the volts do not fit the range.
int set_level(const LevelField* fields, int channel, float volts) {
    if (!mapped()) return QZ_E_MEM_MAP;
    int c = index_of(channel);
    int gain = gain_of(c);
    float range = range_of(gain);
    if (!fits_range(volts, range)) return QZ_E_OUT_OF_RANGE;
    int mode = mode_of(c);
    int code = cmn_CnvVToCnt(CMN_SAMPLE_BITS, gain != QZ_GAIN_HV, calib_GetFrontEndScale(c, gain, mode),
                             calib_getOffset(c, gain, mode), volts, range, 0.0f);
    // The field holds the low bits only: a code of -1 is stored as 14 one bits.
    return fields[c].set(static_cast<uint32_t>(code) & CMN_SAMPLE_MASK);
}

// The inverse of set_level, again with the stored gain and coupling. The same register code
// therefore reads as other volts once either has changed.
int get_level(const LevelField* fields, int channel, float* volts) {
    if (!mapped()) return QZ_E_MEM_MAP;
    if (volts == nullptr) return QZ_E_UNINIT_ARGUMENT;
    int c = index_of(channel);
    uint32_t code = 0;
    int rc = fields[c].get(&code);
    if (rc != QZ_OK) return rc;
    int gain = gain_of(c);
    int mode = mode_of(c);
    *volts = cmn_CnvCntToV(CMN_SAMPLE_BITS, code, calib_GetFrontEndScale(c, gain, mode), calib_getOffset(c, gain, mode),
                           range_of(gain), 0.0f);
    return QZ_OK;
}

// Translates the external trigger functions' answers; anything but 1, 2 or 3 counts as success.
int ext_status(int answer) {
    switch (answer) {
    case 1: return QZ_E_OUT_OF_RANGE;
    case 2: return QZ_E_BUS_READ;
    case 3: return QZ_E_BUS_WRITE;
    default: return QZ_OK;
    }
}

// Levels kept across a switch, read back from their codes.
struct KeptLevels {
    float threshold;
    float hysteresis;
    double half_code;  // half a code's volts under the calibration they were read with
};

int read_levels(int c, KeptLevels* kept) {
    int rc = get_level(kThreshold, c, &kept->threshold);
    if (rc == QZ_OK) rc = get_level(kHysteresis, c, &kept->hysteresis);
    const int gain = gain_of(c);
    const float one_code = cmn_CnvCntToV(CMN_SAMPLE_BITS, 1, calib_GetFrontEndScale(c, gain, mode_of(c)), 0,
                                         range_of(gain), 0.0f);
    kept->half_code = 0.5 * std::fabs(static_cast<double>(one_code));
    return rc;
}

// A level read back stands for every level its code was rounded from, up to
// half a code either side: it fits a range that holds any of them, and is
// then taken as the nearest of them in that range.
bool fit_level(float* volts, double half_code, float range) {
    if (std::isnan(*volts)) return false;
    const double nearest = std::fmax(0.0, std::fabs(static_cast<double>(*volts)) - half_code);
    if (!fits_range(static_cast<float>(nearest), range)) return false;
    *volts = std::fmin(std::fmax(*volts, -range), range);
    return true;
}

bool fit_levels(KeptLevels* kept, float range) {
    return fit_level(&kept->threshold, kept->half_code, range) &&
           fit_level(&kept->hysteresis, kept->half_code, range);
}

// Call after the new gain or coupling is stored. A failed threshold write leaves the hysteresis
// register as it was.
int write_levels(int c, const KeptLevels& kept) {
    int rc = set_level(kThreshold, c, kept.threshold);
    if (rc == QZ_OK) rc = set_level(kHysteresis, c, kept.hysteresis);
    return rc;
}

}  // namespace

extern "C" {

int acq_SetDecimation(int index) {
    if (!mapped()) return QZ_E_MEM_MAP;
    if (index < 0 || index >= ACQ_DECIMATION_COUNT) return QZ_E_OUT_OF_RANGE;
    const uint32_t factor = kFactor[index];
    // The duration is not stored but worked out from the delay register and the factor still in
    // force, so it must be read before the new factor is written. A delay of 800 samples at factor
    // 8 becomes 100 at factor 64. If it can't be read, only the factor is written.
    int64_t ns = 0;
    // A delay given in nanoseconds keeps its duration; one in samples its count.
    if (triggerDelayInNs && acq_GetTriggerDelayNs(&ns) == QZ_OK) {
        int32_t samples = 0;
        // Refused while both registers are still unchanged. Going from factor 65536 to 1 turns
        // 40000 samples into 2621440000, which is beyond int32.
        if (!ns_to_samples(ns, factor, &samples)) return QZ_E_OUT_OF_RANGE;
        int rc = osc_SetDecimation(factor);
        if (rc != QZ_OK) return rc;
        return write_delay(samples);
    }
    return osc_SetDecimation(factor);
}

int acq_GetDecimation(int* index) {
    if (index == nullptr) return QZ_E_UNINIT_ARGUMENT;
    uint32_t factor = 0;
    int rc = osc_GetDecimation(&factor);
    if (rc != QZ_OK) return rc;
    int i = factor_index(factor);
    if (i < 0) return QZ_E_OUT_OF_RANGE;
    *index = i;
    return QZ_OK;
}

// Goes through the index, so a register value outside the table is an error here and never reaches
// the delay conversions.
int acq_GetDecimationFactor(uint32_t* factor) {
    if (factor == nullptr) return QZ_E_UNINIT_ARGUMENT;
    int index = 0;
    int rc = acq_GetDecimation(&index);
    if (rc != QZ_OK) return rc;
    *factor = kFactor[index];
    return QZ_OK;
}

// The index is tested ahead of the mapping, so a bad one answers QZ_E_OUT_OF_RANGE even while the
// window is not mapped.
int acq_SetSamplingRate(int index) {
    if (index < 0 || index >= ACQ_DECIMATION_COUNT) return QZ_E_OUT_OF_RANGE;
    return acq_SetDecimation(index);
}

int acq_GetSamplingRate(int* index) { return acq_GetDecimation(index); }

int acq_GetSamplingRateHz(float* hertz) {
    if (hertz == nullptr) return QZ_E_UNINIT_ARGUMENT;
    int index = 0;
    int rc = acq_GetDecimation(&index);
    if (rc != QZ_OK) return rc;
    *hertz = rate_hz(index);
    return QZ_OK;
}

int acq_SetAveraging(bool enable) { return osc_SetAveraging(enable); }
int acq_GetAveraging(bool* enable) { return osc_GetAveraging(enable); }
int acq_SetArmKeep(bool enable) { return osc_SetArmKeep(enable); }
int acq_GetArmKeep(bool* enable) { return osc_GetArmKeep(enable); }

int acq_SetTriggerSrc(uint32_t source) {
    if (!mapped()) return QZ_E_MEM_MAP;
    // Stored before the register write, so a refused code is still remembered; an unmapped window
    // returns earlier and keeps the old one.
    last_trig_src = static_cast<int>(source);
    return osc_SetTriggerSource(source);
}

int acq_GetTriggerSrc(uint32_t* source) { return osc_GetTriggerSource(source); }

int acq_GetTriggerState(int* state) {
    if (state == nullptr) return QZ_E_UNINIT_ARGUMENT;
    bool bit = false;
    int rc = osc_GetTriggerState(&bit);
    if (rc != QZ_OK) return rc;
    *state = bit ? QZ_TRIG_STATE_BIT_SET : QZ_TRIG_STATE_BIT_CLEAR;
    return QZ_OK;
}

int acq_SetTriggerDelay(int32_t samples) {
    int rc = write_delay(samples);
    // A failed write leaves the earlier delay in force, and so its unit too.
    if (rc == QZ_OK) triggerDelayInNs = false;
    return rc;
}

int acq_GetTriggerDelay(int32_t* samples) {
    if (samples == nullptr) return QZ_E_UNINIT_ARGUMENT;
    uint32_t value = 0;
    // Removing the bias in unsigned arithmetic wraps for values under 8192, and the cast makes
    // that negative: 8000 gives -192.
    int rc = osc_GetTriggerDelay(&value);
    if (rc != QZ_OK) return rc;
    *samples = static_cast<int32_t>(value - static_cast<uint32_t>(ACQ_TRIGGER_DELAY_BIAS));
    return QZ_OK;
}

int acq_SetTriggerDelayNs(int64_t ns) {
    uint32_t factor = 0;
    // An unknown factor in the register gives no sample length to convert with.
    int rc = acq_GetDecimationFactor(&factor);
    if (rc != QZ_OK) return rc;
    int32_t samples = 0;
    if (!ns_to_samples(ns, factor, &samples)) return QZ_E_OUT_OF_RANGE;
    rc = write_delay(samples);
    if (rc == QZ_OK) triggerDelayInNs = true;
    return rc;
}

// Reports the delay as rounded to whole decimated samples, not the figure once asked for. The
// product needs 64 bits: 100000 samples at factor 65536 already exceed 32.
int acq_GetTriggerDelayNs(int64_t* ns) {
    if (ns == nullptr) return QZ_E_UNINIT_ARGUMENT;
    uint32_t factor = 0;
    int rc = acq_GetDecimationFactor(&factor);
    if (rc != QZ_OK) return rc;
    int32_t samples = 0;
    rc = acq_GetTriggerDelay(&samples);
    if (rc != QZ_OK) return rc;
    *ns = static_cast<int64_t>(samples) * kSampleNs * static_cast<int64_t>(factor);
    return QZ_OK;
}

int acq_GetPreTriggerCounter(uint32_t* value) { return osc_GetPreTriggerCounter(value); }

int acq_SetChannelThreshold(int channel, float volts) { return set_level(kThreshold, channel, volts); }
int acq_GetChannelThreshold(int channel, float* volts) { return get_level(kThreshold, channel, volts); }
int acq_SetChannelThresholdHyst(int channel, float volts) { return set_level(kHysteresis, channel, volts); }
int acq_GetChannelThresholdHyst(int channel, float* volts) { return get_level(kHysteresis, channel, volts); }

int acq_SetGain(int channel, int gain) {
    if (!mapped()) return QZ_E_MEM_MAP;
    if (gain != QZ_GAIN_LV && gain != QZ_GAIN_HV) return QZ_E_INVALID_PARAMETER;
    const int c = index_of(channel);
    KeptLevels kept;
    int rc = read_levels(c, &kept);
    if (rc != QZ_OK) return rc;
    // Refuse before the relay moves: a range that can't hold the kept level
    // would leave the attenuator and the stored gain disagreeing.
    if (!fit_levels(&kept, range_of(gain))) return QZ_E_OUT_OF_RANGE;
    if (qz_setAttenuator_C(c + 1, gain == QZ_GAIN_LV ? 1 : 0) != 0) return QZ_E_BUS_WRITE;
    gain_of(c) = gain;
    rc = write_levels(c, kept);
    if (rc == QZ_OK) {
        const EqCoefficients& eq = gain == QZ_GAIN_HV ? kEqHv : kEqLv;
        rc = c == 0 ? osc_SetEqFiltersChA(eq.c1, eq.c2, eq.c3, eq.c4)
                    : osc_SetEqFiltersChB(eq.c1, eq.c2, eq.c3, eq.c4);
    }
    return rc;
}

int acq_GetGain(int channel, int* gain) {
    if (gain == nullptr) return QZ_E_UNINIT_ARGUMENT;
    *gain = gain_of(index_of(channel));
    return QZ_OK;
}

int acq_GetGainV(int channel, float* volts) {
    if (volts == nullptr) return QZ_E_UNINIT_ARGUMENT;
    *volts = range_of(gain_of(index_of(channel)));
    return QZ_OK;
}

int acq_SetTriggerLevel(int source, float volts) {
    switch (source) {
    case QZ_TRIG_LEVEL_CH1: return acq_SetChannelThreshold(0, volts);
    case QZ_TRIG_LEVEL_CH2: return acq_SetChannelThreshold(1, volts);
    case QZ_TRIG_LEVEL_EXT:
        // The external level does not pass through fits_range, so NaN is stopped here.
        if (std::isnan(volts)) return QZ_E_OUT_OF_RANGE;
        return ext_status(qz_setExtTriggerLevel(volts));
    default: return QZ_E_TRIG_LEVEL_SOURCE;
    }
}

int acq_GetTriggerLevel(int source, float* volts) {
    switch (source) {
    case QZ_TRIG_LEVEL_CH1: return acq_GetChannelThreshold(0, volts);
    case QZ_TRIG_LEVEL_CH2: return acq_GetChannelThreshold(1, volts);
    case QZ_TRIG_LEVEL_EXT:
        if (volts == nullptr) return QZ_E_UNINIT_ARGUMENT;
        return ext_status(qz_getExtTriggerLevel(volts));
    default: return QZ_E_TRIG_LEVEL_SOURCE;
    }
}

// The narrower range decides for both: 5 V is refused as long as either channel is on the 1 V
// range.
int acq_SetTriggerHyst(float volts) {
    if (!mapped()) return QZ_E_MEM_MAP;
    // Both channels or neither, so the two hystereses never disagree.
    if (!fits_range(volts, range_of(gain_ch_a)) || !fits_range(volts, range_of(gain_ch_b)))
        return QZ_E_OUT_OF_RANGE;
    int rc = acq_SetChannelThresholdHyst(0, volts);
    // Tried even when the first channel failed; the first channel's error is the one returned.
    int rc_b = acq_SetChannelThresholdHyst(1, volts);
    return rc != QZ_OK ? rc : rc_b;
}

// Channel 1 answers for both, which holds after acq_SetTriggerHyst but not once
// acq_SetChannelThresholdHyst has set them apart.
int acq_GetTriggerHyst(float* volts) { return acq_GetChannelThresholdHyst(0, volts); }

int acq_SetAC_DC(int channel, int mode) {
    if (!mapped()) return QZ_E_MEM_MAP;
    const int c = index_of(channel);
    // Each coupling has its own calibration: the level keeps its volts, so
    // it must fit the range before the relay moves.
    KeptLevels kept;
    int rc = read_levels(c, &kept);
    if (rc != QZ_OK) return rc;
    if (!fit_levels(&kept, range_of(gain_of(c)))) return QZ_E_OUT_OF_RANGE;
    if (qz_setAC_DC_C(c + 1, mode != 0 ? 1 : 0) != 0) return QZ_E_BUS_WRITE;
    mode_of(c) = mode;
    return write_levels(c, kept);
}

int acq_GetAC_DC(int channel, int* mode) {
    if (mode == nullptr) return QZ_E_UNINIT_ARGUMENT;
    *mode = mode_of(index_of(channel));
    return QZ_OK;
}

int acq_Start(void) { return osc_WriteDataIntoMemory(true); }
int acq_Stop(void) { return osc_WriteDataIntoMemory(false); }

// The nanosecond delay is set after the sample delay, so when both succeed later decimation
// changes rescale the delay, which at zero stays zero.
int acq_SetDefault(void) {
    if (!mapped()) return QZ_E_MEM_MAP;
    // Every step is tried whatever the one before answered (a front end that
    // does not switch must not keep the rest at old values), and the
    // defaults report QZ_OK: each step's status is dropped on purpose.
    // Levels first: a 0 V level fits either range, so the gain switch that
    // follows can't be refused for the kept level.
    (void)acq_SetChannelThreshold(0, 0.0f);
    (void)acq_SetChannelThreshold(1, 0.0f);
    (void)acq_SetChannelThresholdHyst(0, 0.0f);
    (void)acq_SetChannelThresholdHyst(1, 0.0f);
    (void)acq_SetGain(0, QZ_GAIN_LV);
    (void)acq_SetGain(1, QZ_GAIN_LV);
    (void)acq_SetDecimation(QZ_DECIM_1);
    (void)acq_SetAveraging(true);
    (void)acq_SetTriggerSrc(0);
    (void)acq_SetTriggerDelay(0);
    (void)acq_SetTriggerDelayNs(0);
    (void)acq_SetAC_DC(0, 1);
    (void)acq_SetAC_DC(1, 1);
    return QZ_OK;
}

// acq_SetDefault fails only for an unmapped window, so the write state machine is reset even if
// single default steps failed.
int acq_Reset(void) {
    int rc = acq_SetDefault();
    if (rc != QZ_OK) return rc;
    return osc_ResetWriteStateMachine();
}

}  // extern "C"
