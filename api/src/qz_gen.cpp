// Public generator functions: plain forwards to gen_handler.
#include <cstring>

#include "gen_handler.h"
#include "qz.h"

namespace {

// C callers may pass any int where an enum is declared. Reading the raw
// representation lets an out-of-range number reach the range checks
// instead of being a C++ enum value outside its range.
template <typename Enum>
int raw(const Enum* value) {
    static_assert(sizeof(Enum) == sizeof(int), "enums travel as int");
    int number;
    std::memcpy(&number, value, sizeof number);
    return number;
}

template <typename Enum>
void store(Enum* out, int number) {
    std::memcpy(out, &number, sizeof number);
}

}  // namespace

extern "C" {

int qz_GenReset(void) { return gen_SetDefaultValues(); }
int qz_GenOutEnable(qz_channel_t channel) { return gen_Enable(raw(&channel)); }
int qz_GenOutDisable(qz_channel_t channel) { return gen_Disable(raw(&channel)); }
int qz_GenOutIsEnabled(qz_channel_t channel, bool* value) { return gen_IsEnable(raw(&channel), value); }

int qz_GenAmp(qz_channel_t channel, float amplitude) { return gen_setAmplitude(raw(&channel), amplitude); }
int qz_GenGetAmp(qz_channel_t channel, float* amplitude) { return gen_getAmplitude(raw(&channel), amplitude); }
int qz_GenOffset(qz_channel_t channel, float offset) { return gen_setOffset(raw(&channel), offset); }
int qz_GenGetOffset(qz_channel_t channel, float* offset) { return gen_getOffset(raw(&channel), offset); }

int qz_GenFreq(qz_channel_t channel, float frequency) { return gen_setFrequency(raw(&channel), frequency); }
int qz_GenGetFreq(qz_channel_t channel, float* frequency) { return gen_getFrequency(raw(&channel), frequency); }
int qz_GenPhase(qz_channel_t channel, float phase) { return gen_setPhase(raw(&channel), phase); }
int qz_GenGetPhase(qz_channel_t channel, float* phase) { return gen_getPhase(raw(&channel), phase); }

int qz_GenWaveform(qz_channel_t channel, qz_waveform_t type) {
    return gen_setWaveform(raw(&channel), raw(&type));
}

int qz_GenGetWaveform(qz_channel_t channel, qz_waveform_t* type) {
    if (type == nullptr) return gen_getWaveform(raw(&channel), nullptr);
    int kind = 0;
    int rc = gen_getWaveform(raw(&channel), &kind);
    if (rc == QZ_OK) store(type, kind);
    return rc;
}

int qz_GenArbWaveform(qz_channel_t channel, const float* data, uint32_t length) {
    return gen_setArbWaveform(raw(&channel), data, length);
}

int qz_GenGetArbWaveform(qz_channel_t channel, float* data, uint32_t* length) {
    return gen_getArbWaveform(raw(&channel), data, length);
}

int qz_GenDutyCycle(qz_channel_t channel, float ratio) { return gen_setDutyCycle(raw(&channel), ratio); }
int qz_GenGetDutyCycle(qz_channel_t channel, float* ratio) { return gen_getDutyCycle(raw(&channel), ratio); }

int qz_GenMode(qz_channel_t channel, qz_gen_mode_t mode) { return gen_setGenMode(raw(&channel), raw(&mode)); }

int qz_GenGetMode(qz_channel_t channel, qz_gen_mode_t* mode) {
    if (mode == nullptr) return gen_getGenMode(raw(&channel), nullptr);
    int value = 0;
    int rc = gen_getGenMode(raw(&channel), &value);
    if (rc == QZ_OK) store(mode, value);
    return rc;
}

int qz_GenBurstCount(qz_channel_t channel, int num) { return gen_setBurstCount(raw(&channel), num); }
int qz_GenGetBurstCount(qz_channel_t channel, int* num) { return gen_getBurstCount(raw(&channel), num); }

int qz_GenBurstRepetitions(qz_channel_t channel, int repetitions) {
    return gen_setBurstRepetitions(raw(&channel), repetitions);
}

int qz_GenGetBurstRepetitions(qz_channel_t channel, int* repetitions) {
    return gen_getBurstRepetitions(raw(&channel), repetitions);
}

int qz_GenBurstPeriod(qz_channel_t channel, uint32_t period) { return gen_setBurstPeriod(raw(&channel), period); }
int qz_GenGetBurstPeriod(qz_channel_t channel, uint32_t* period) { return gen_getBurstPeriod(raw(&channel), period); }

int qz_GenTriggerSource(qz_channel_t channel, qz_gen_trig_src_t src) {
    return gen_setTriggerSource(raw(&channel), raw(&src));
}

int qz_GenGetTriggerSource(qz_channel_t channel, qz_gen_trig_src_t* src) {
    if (src == nullptr) return gen_getTriggerSource(raw(&channel), nullptr);
    int value = 0;
    int rc = gen_getTriggerSource(raw(&channel), &value);
    // The select field may hold any 4-bit value the FPGA was left with.
    if (rc == QZ_OK) store(src, value);
    return rc;
}

int qz_GenTrigger(uint32_t channel) { return gen_Trigger(channel); }

int qz_SetEnableTempProtection(qz_channel_t channel, bool enable) {
    return gen_setEnableTempProtection(raw(&channel), enable);
}

int qz_GetEnableTempProtection(qz_channel_t channel, bool* enable) {
    return gen_getEnableTempProtection(raw(&channel), enable);
}

int qz_SetLatchTempAlarm(qz_channel_t channel, bool status) { return gen_setLatchTempAlarm(raw(&channel), status); }
int qz_GetLatchTempAlarm(qz_channel_t channel, bool* status) { return gen_getLatchTempAlarm(raw(&channel), status); }
int qz_GetRuntimeTempAlarm(qz_channel_t channel, bool* status) { return gen_getRuntimeTempAlarm(raw(&channel), status); }

int qz_GenSetGainOut(qz_channel_t channel, int gain) { return gen_setGainOut(raw(&channel), gain); }
int qz_GenGetGainOut(qz_channel_t channel, int* gain) { return gen_getGainOut(raw(&channel), gain); }

}  // extern "C"
