// Generator channel settings: the cached state of both outputs, value checks,
// table rebuilds, burst and trigger handling, output gain and defaults.
#ifndef QZ_GEN_HANDLER_H
#define QZ_GEN_HANDLER_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define GEN_MAX_BURST_REPETITIONS 50000
#define GEN_MAX_BURST_PERIOD_US 500000000u

// Channel arguments are 0 (A) or 1 (B), anything else QZ_E_PIN_NUMBER;
// QZ_E_MEM_MAP while the generator window is not mapped; a null output
// pointer is QZ_E_UNINIT_ARGUMENT. Rejected values change nothing.
int gen_Disable(int channel);
int gen_Enable(int channel);
int gen_IsEnable(int channel, bool* enabled);
int gen_setAmplitude(int channel, float volts);
int gen_getAmplitude(int channel, float* volts);
int gen_setOffset(int channel, float volts);
int gen_getOffset(int channel, float* volts);
int gen_setFrequency(int channel, float hertz);
int gen_getFrequency(int channel, float* hertz);
int gen_setPhase(int channel, float degrees);
int gen_getPhase(int channel, float* degrees);
int gen_setWaveform(int channel, int kind);
int gen_getWaveform(int channel, int* kind);
int gen_setArbWaveform(int channel, const float* samples, uint32_t length);
int gen_getArbWaveform(int channel, float* samples, uint32_t* length);
int gen_setDutyCycle(int channel, float fraction);
int gen_getDutyCycle(int channel, float* fraction);
int gen_setGenMode(int channel, int mode);
int gen_getGenMode(int channel, int* mode);
int gen_setBurstCount(int channel, int count);
int gen_getBurstCount(int channel, int* count);
int gen_setBurstRepetitions(int channel, int repetitions);
int gen_getBurstRepetitions(int channel, int* repetitions);
int gen_setBurstPeriod(int channel, uint32_t microseconds);
int gen_getBurstPeriod(int channel, uint32_t* microseconds);
int gen_setTriggerSource(int channel, int source);
int gen_getTriggerSource(int channel, int* source);
int gen_Trigger(uint32_t which);
int gen_setEnableTempProtection(int channel, bool enable);
int gen_getEnableTempProtection(int channel, bool* enable);
int gen_setLatchTempAlarm(int channel, bool value);
int gen_getLatchTempAlarm(int channel, bool* value);
int gen_getRuntimeTempAlarm(int channel, bool* value);
int gen_setGainOut(int channel, int gain);
int gen_getGainOut(int channel, int* gain);
int gen_SetDefaultValues(void);
int gen_Synchronise(void);

// Rebuilds and writes the channel's table from the cached kind, frequency,
// phase, duty cycle and arbitrary samples.
int synthesize_signal(int channel);
// Copies the channel's stored arbitrary samples (a whole table) and their length.
int synthesis_arbitrary(int channel, float* table, uint32_t* length);
// Rewrites an internal trigger select, restarting the channel's bursts.
int triggerIfInternal(int channel);

#ifdef __cplusplus
}
#endif

#endif
