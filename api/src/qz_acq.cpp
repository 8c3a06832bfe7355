// Public acquisition functions: plain forwards to acq_handler.
#include "acq_handler.h"
#include "qz.h"
#include "qz_layer.h"

extern "C" {

// The handler works on plain ints, so enum_number turns the public enum into its number on the way
// in and get_enum_number does the reverse for results. The status of the handler is passed back
// unchanged.
int qz_AcqSetDecimation(qz_acq_decimation_t decimation) { return acq_SetDecimation(enum_number(decimation)); }
// The getter is handed over as a function: it delivers an int, and get_enum_number brings that
// into the caller's enum, which avoids treating an enum pointer as an int pointer.
int qz_AcqGetDecimation(qz_acq_decimation_t* decimation) { return get_enum_number(decimation, acq_GetDecimation); }
// The factor is a plain number rather than an enum, so the pointer goes straight through.
int qz_AcqGetDecimationFactor(uint32_t* factor) { return acq_GetDecimationFactor(factor); }
int qz_AcqSetSamplingRate(qz_acq_sampling_rate_t sampling_rate) { return acq_SetSamplingRate(enum_number(sampling_rate)); }
int qz_AcqGetSamplingRate(qz_acq_sampling_rate_t* sampling_rate) {
    return get_enum_number(sampling_rate, acq_GetSamplingRate);
}
// This gives the rate as a float, while the getter above gives the enum setting; the two results
// are not interchangeable.
int qz_AcqGetSamplingRateHz(float* sampling_rate) { return acq_GetSamplingRateHz(sampling_rate); }

int qz_AcqSetAveraging(bool enable) { return acq_SetAveraging(enable); }
int qz_AcqGetAveraging(bool* enable) { return acq_GetAveraging(enable); }
int qz_AcqSetArmKeep(bool enable) { return acq_SetArmKeep(enable); }
int qz_AcqGetArmKeep(bool* enable) { return acq_GetArmKeep(enable); }

// The source is already a uint32_t in the public interface and needs no conversion, in contrast to
// the trigger state below.
int qz_AcqSetTriggerSrc(uint32_t source) { return acq_SetTriggerSrc(source); }
int qz_AcqGetTriggerSrc(uint32_t* source) { return acq_GetTriggerSrc(source); }
int qz_AcqGetTriggerState(qz_acq_trig_state_t* state) { return get_enum_number(state, acq_GetTriggerState); }

// This delay is counted in decimated samples and the Ns pair below takes time in nanoseconds, so
// the same number means different delays in the two pairs.
int qz_AcqSetTriggerDelay(int32_t decimated_data_num) { return acq_SetTriggerDelay(decimated_data_num); }
int qz_AcqGetTriggerDelay(int32_t* decimated_data_num) { return acq_GetTriggerDelay(decimated_data_num); }
int qz_AcqSetTriggerDelayNs(int64_t time_ns) { return acq_SetTriggerDelayNs(time_ns); }
int qz_AcqGetTriggerDelayNs(int64_t* time_ns) { return acq_GetTriggerDelayNs(time_ns); }
int qz_AcqGetPreTriggerCounter(uint32_t* value) { return acq_GetPreTriggerCounter(value); }

int qz_AcqSetGain(qz_channel_t channel, qz_acq_gain_t gain) { return acq_SetGain(enum_number(channel), enum_number(gain)); }
int qz_AcqGetGain(qz_channel_t channel, qz_acq_gain_t* gain) {
    // get_enum_number calls its getter with the int pointer alone, so the lambda carries the
    // channel along; it is captured by value as a number already converted.
    const int c = enum_number(channel);
    return get_enum_number(gain, [c](int* g) { return acq_GetGain(c, g); });
}
// The result is a voltage, whereas qz_AcqGetGain gives the enum setting.
int qz_AcqGetGainV(qz_channel_t channel, float* voltage) { return acq_GetGainV(enum_number(channel), voltage); }

// The channel has an enum type of its own, separate from qz_channel_t, so a number from one enum
// must not be assumed to fit the other.
int qz_AcqSetTriggerLevel(qz_trig_level_src_t channel, float voltage) {
    return acq_SetTriggerLevel(enum_number(channel), voltage);
}
int qz_AcqGetTriggerLevel(qz_trig_level_src_t channel, float* voltage) {
    return acq_GetTriggerLevel(enum_number(channel), voltage);
}
// The hysteresis takes no channel, unlike the trigger level.
int qz_AcqSetTriggerHyst(float voltage) { return acq_SetTriggerHyst(voltage); }
int qz_AcqGetTriggerHyst(float* voltage) { return acq_GetTriggerHyst(voltage); }

// The mode is a plain int and is passed on as given; any check of its value is left to the
// handler.
int qz_AcqSetAC_DC(qz_channel_t channel, int mode) { return acq_SetAC_DC(enum_number(channel), mode); }
int qz_AcqGetAC_DC(qz_channel_t channel, int* mode) { return acq_GetAC_DC(enum_number(channel), mode); }

int qz_AcqStart(void) { return acq_Start(); }
int qz_AcqStop(void) { return acq_Stop(); }
int qz_AcqReset(void) { return acq_Reset(); }

int qz_AcqGetBufSize(uint32_t* size) { return acq_GetBufferSize(size); }
int qz_AcqGetWritePointer(uint32_t* pos) { return acq_GetWritePointer(pos); }
int qz_AcqGetWritePointerAtTrig(uint32_t* pos) { return acq_GetWritePointerAtTrig(pos); }
// Returns the position itself and not a status, so the result must not be compared with QZ_OK or
// given to qz_GetError.
uint32_t qz_AcqGetNormalizedDataPos(uint32_t pos) { return acq_GetNormalizedDataPos(pos); }

// The functions that take one position, or none, have size before buffer. Size goes by pointer, so
// it has to be a variable of the caller and not a constant.
int qz_AcqGetDataRaw(qz_channel_t channel, uint32_t pos, uint32_t* size, int16_t* buffer) {
    return acq_GetDataRaw(enum_number(channel), pos, size, buffer);
}
int qz_AcqGetDataV(qz_channel_t channel, uint32_t pos, uint32_t* size, float* buffer) {
    return acq_GetDataV(enum_number(channel), pos, size, buffer);
}
// The two functions with a start and an end position take the buffer before the size, the reverse
// of the others.
int qz_AcqGetDataPosRaw(qz_channel_t channel, uint32_t start_pos, uint32_t end_pos, int16_t* buffer,
                        uint32_t* size) {
    return acq_GetDataPosRaw(enum_number(channel), start_pos, end_pos, buffer, size);
}
int qz_AcqGetDataPosV(qz_channel_t channel, uint32_t start_pos, uint32_t end_pos, float* buffer,
                      uint32_t* size) {
    return acq_GetDataPosV(enum_number(channel), start_pos, end_pos, buffer, size);
}
int qz_AcqGetOldestDataRaw(qz_channel_t channel, uint32_t* size, int16_t* buffer) {
    return acq_GetOldestDataRaw(enum_number(channel), size, buffer);
}
int qz_AcqGetOldestDataV(qz_channel_t channel, uint32_t* size, float* buffer) {
    return acq_GetOldestDataV(enum_number(channel), size, buffer);
}
int qz_AcqGetLatestDataRaw(qz_channel_t channel, uint32_t* size, int16_t* buffer) {
    return acq_GetLatestDataRaw(enum_number(channel), size, buffer);
}
int qz_AcqGetLatestDataV(qz_channel_t channel, uint32_t* size, float* buffer) {
    return acq_GetLatestDataV(enum_number(channel), size, buffer);
}
// Takes one buffer for each of two channels in a single call, at one common position and size. The
// samples are uint16_t here but int16_t in the one-channel raw functions, so their buffers cannot
// be shared without a conversion.
int qz_AcqGetDataRawV2(uint32_t pos, uint32_t* size, uint16_t* buffer1, uint16_t* buffer2) {
    return acq_GetDataRawV2(pos, size, buffer1, buffer2);
}
int qz_AcqGetDataV2(uint32_t pos, uint32_t* size, float* buffer1, float* buffer2) {
    return acq_GetDataV2(pos, size, buffer1, buffer2);
}

}  // extern "C"
