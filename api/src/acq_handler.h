// Acquisition settings, triggering and buffer read-out on top of the
// oscilloscope register window: enumerations, volts with the calibration of
// the gain and coupling in force, positions with wrap-around.
#ifndef QZ_ACQ_HANDLER_H
#define QZ_ACQ_HANDLER_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ACQ_DECIMATION_COUNT 6
// Delay register = delay in samples + this; 0 is the shortest delay.
#define ACQ_TRIGGER_DELAY_BIAS 8192
// Allowed excess of a level over the range, in volts.
#define ACQ_LEVEL_TOLERANCE 1e-5f

#define ACQ_LOG_PATH "/tmp/debug.log"

// Last trigger-source code asked for, kept even when the field refused it.
extern int last_trig_src;

// Channels: 0 is channel 1, every other value channel 2. Every operation that
// reaches the window answers QZ_E_MEM_MAP while it is not mapped and
// QZ_E_UNINIT_ARGUMENT for a null pointer, with nothing touched.
int acq_SetDecimation(int index);
int acq_GetDecimation(int* index);
int acq_GetDecimationFactor(uint32_t* factor);
int acq_SetSamplingRate(int index);
int acq_GetSamplingRate(int* index);
int acq_GetSamplingRateHz(float* hertz);
int acq_SetAveraging(bool enable);
int acq_GetAveraging(bool* enable);
int acq_SetArmKeep(bool enable);
int acq_GetArmKeep(bool* enable);
int acq_SetTriggerSrc(uint32_t source);
int acq_GetTriggerSrc(uint32_t* source);
int acq_GetTriggerState(int* state);
int acq_SetTriggerDelay(int32_t samples);
int acq_GetTriggerDelay(int32_t* samples);
int acq_SetTriggerDelayNs(int64_t ns);
int acq_GetTriggerDelayNs(int64_t* ns);
int acq_GetPreTriggerCounter(uint32_t* value);
int acq_SetGain(int channel, int gain);
int acq_GetGain(int channel, int* gain);
int acq_GetGainV(int channel, float* volts);
int acq_SetTriggerLevel(int source, float volts);
int acq_GetTriggerLevel(int source, float* volts);
int acq_SetTriggerHyst(float volts);
int acq_GetTriggerHyst(float* volts);
int acq_SetAC_DC(int channel, int mode);
int acq_GetAC_DC(int channel, int* mode);
int acq_Start(void);
int acq_Stop(void);
int acq_SetDefault(void);
int acq_Reset(void);

// Per channel, in volts, with the channel's range and calibration.
int acq_SetChannelThreshold(int channel, float volts);
int acq_GetChannelThreshold(int channel, float* volts);
int acq_SetChannelThresholdHyst(int channel, float volts);
int acq_GetChannelThresholdHyst(int channel, float* volts);

int acq_GetBufferSize(uint32_t* size);
int acq_GetWritePointer(uint32_t* pos);
int acq_GetWritePointerAtTrig(uint32_t* pos);
uint32_t acq_GetNormalizedDataPos(uint32_t pos);
int acq_GetDataRaw(int channel, uint32_t pos, uint32_t* size, int16_t* buffer);
int acq_GetDataV(int channel, uint32_t pos, uint32_t* size, float* buffer);
int acq_GetDataPosRaw(int channel, uint32_t start, uint32_t end, int16_t* buffer, uint32_t* size);
int acq_GetDataPosV(int channel, uint32_t start, uint32_t end, float* buffer, uint32_t* size);
int acq_GetOldestDataRaw(int channel, uint32_t* size, int16_t* buffer);
int acq_GetOldestDataV(int channel, uint32_t* size, float* buffer);
int acq_GetLatestDataRaw(int channel, uint32_t* size, int16_t* buffer);
int acq_GetLatestDataV(int channel, uint32_t* size, float* buffer);
int acq_GetDataRawV2(uint32_t pos, uint32_t* size, uint16_t* buffer1, uint16_t* buffer2);
int acq_GetDataV2(uint32_t pos, uint32_t* size, float* buffer1, float* buffer2);

// Appends text and a newline to the log at path: 0, or -1 when the file can't
// be opened safely (a symbolic link, not a regular file, linked elsewhere or
// owned by another user) or written. PrintLogInFile uses ACQ_LOG_PATH.
int acq_AppendLogLine(const char* path, const char* text);

#ifdef __cplusplus
}
#endif

#endif
