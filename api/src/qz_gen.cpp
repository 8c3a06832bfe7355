// Public generator functions: plain forwards to gen_handler.
#include "gen_handler.h"
#include "qz.h"
#include "qz_layer.h"

extern "C" {

// Takes no channel and leaves the choice of default values to the handler.
int qz_GenReset(void) { return gen_SetDefaultValues(); }
// Enabling and disabling are two functions, not one with a flag, and the state is read back
// through the bool below. The channel is converted to its number here and in the functions that
// follow, except in qz_GenTrigger.
int qz_GenOutEnable(qz_channel_t channel) { return gen_Enable(enum_number(channel)); }
int qz_GenOutDisable(qz_channel_t channel) { return gen_Disable(enum_number(channel)); }
int qz_GenOutIsEnabled(qz_channel_t channel, bool* value) { return gen_IsEnable(enum_number(channel), value); }

// The setters take their value directly and the Get forms write it through a pointer; both return
// a status, so a reading must not be taken from the return value.
int qz_GenAmp(qz_channel_t channel, float amplitude) { return gen_setAmplitude(enum_number(channel), amplitude); }
int qz_GenGetAmp(qz_channel_t channel, float* amplitude) { return gen_getAmplitude(enum_number(channel), amplitude); }
int qz_GenOffset(qz_channel_t channel, float offset) { return gen_setOffset(enum_number(channel), offset); }
int qz_GenGetOffset(qz_channel_t channel, float* offset) { return gen_getOffset(enum_number(channel), offset); }

int qz_GenFreq(qz_channel_t channel, float frequency) { return gen_setFrequency(enum_number(channel), frequency); }
int qz_GenGetFreq(qz_channel_t channel, float* frequency) { return gen_getFrequency(enum_number(channel), frequency); }
int qz_GenPhase(qz_channel_t channel, float phase) { return gen_setPhase(enum_number(channel), phase); }
int qz_GenGetPhase(qz_channel_t channel, float* phase) { return gen_getPhase(enum_number(channel), phase); }

// Two enums are converted, each to a plain int, so the handler cannot tell them apart by type and
// the order of the arguments matters.
int qz_GenWaveform(qz_channel_t channel, qz_waveform_t type) {
    return gen_setWaveform(enum_number(channel), enum_number(type));
}

int qz_GenGetWaveform(qz_channel_t channel, qz_waveform_t* type) {
    const int c = enum_number(channel);
    // The getter passed on has room for the int pointer only, so the channel travels in the
    // lambda. The handler writes an int, which get_enum_number then brings into the caller's enum.
    return get_enum_number(type, [c](int* kind) { return gen_getWaveform(c, kind); });
}

// The length is given by value here and by pointer in the Get form, where the handler can write to
// it. The data is const and is only read.
int qz_GenArbWaveform(qz_channel_t channel, const float* data, uint32_t length) {
    return gen_setArbWaveform(enum_number(channel), data, length);
}

int qz_GenGetArbWaveform(qz_channel_t channel, float* data, uint32_t* length) {
    return gen_getArbWaveform(enum_number(channel), data, length);
}

// The duty cycle is passed as a ratio, with no scaling on the way in or out.
int qz_GenDutyCycle(qz_channel_t channel, float ratio) { return gen_setDutyCycle(enum_number(channel), ratio); }
int qz_GenGetDutyCycle(qz_channel_t channel, float* ratio) { return gen_getDutyCycle(enum_number(channel), ratio); }

// The burst settings below have functions of their own and are not part of this call.
int qz_GenMode(qz_channel_t channel, qz_gen_mode_t mode) { return gen_setGenMode(enum_number(channel), enum_number(mode)); }

int qz_GenGetMode(qz_channel_t channel, qz_gen_mode_t* mode) {
    const int c = enum_number(channel);
    return get_enum_number(mode, [c](int* value) { return gen_getGenMode(c, value); });
}

// Count and repetitions are signed ints while the period is unsigned, so a negative period would
// turn into a very large one before the handler sees it.
int qz_GenBurstCount(qz_channel_t channel, int num) { return gen_setBurstCount(enum_number(channel), num); }
int qz_GenGetBurstCount(qz_channel_t channel, int* num) { return gen_getBurstCount(enum_number(channel), num); }

int qz_GenBurstRepetitions(qz_channel_t channel, int repetitions) {
    return gen_setBurstRepetitions(enum_number(channel), repetitions);
}

int qz_GenGetBurstRepetitions(qz_channel_t channel, int* repetitions) {
    return gen_getBurstRepetitions(enum_number(channel), repetitions);
}

int qz_GenBurstPeriod(qz_channel_t channel, uint32_t period) { return gen_setBurstPeriod(enum_number(channel), period); }
int qz_GenGetBurstPeriod(qz_channel_t channel, uint32_t* period) { return gen_getBurstPeriod(enum_number(channel), period); }

int qz_GenTriggerSource(qz_channel_t channel, qz_gen_trig_src_t src) {
    return gen_setTriggerSource(enum_number(channel), enum_number(src));
}

int qz_GenGetTriggerSource(qz_channel_t channel, qz_gen_trig_src_t* src) {
    const int c = enum_number(channel);
    // The select field may hold any 4-bit value the FPGA was left with.
    return get_enum_number(src, [c](int* value) { return gen_getTriggerSource(c, value); });
}

// The channel is a plain uint32_t here and reaches the handler without conversion, so the compiler
// accepts any number and the handler has to judge it.
int qz_GenTrigger(uint32_t channel) { return gen_Trigger(channel); }

// The switch for the protection is kept apart from the alarm states below; this call forwards only
// the enable flag.
int qz_SetEnableTempProtection(qz_channel_t channel, bool enable) {
    return gen_setEnableTempProtection(enum_number(channel), enable);
}

int qz_GetEnableTempProtection(qz_channel_t channel, bool* enable) {
    return gen_getEnableTempProtection(enum_number(channel), enable);
}

// The latched alarm can be written as well as read, whereas the runtime alarm has just a getter.
int qz_SetLatchTempAlarm(qz_channel_t channel, bool status) { return gen_setLatchTempAlarm(enum_number(channel), status); }
int qz_GetLatchTempAlarm(qz_channel_t channel, bool* status) { return gen_getLatchTempAlarm(enum_number(channel), status); }
int qz_GetRuntimeTempAlarm(qz_channel_t channel, bool* status) { return gen_getRuntimeTempAlarm(enum_number(channel), status); }

// The gain is a plain int, so unlike the waveform and mode getters this one can pass the caller's
// pointer straight on.
int qz_GenSetGainOut(qz_channel_t channel, int gain) { return gen_setGainOut(enum_number(channel), gain); }
int qz_GenGetGainOut(qz_channel_t channel, int* gain) { return gen_getGainOut(enum_number(channel), gain); }

}  // extern "C"
