// Oscilloscope register window: one small operation per register field.
// Policy (enumerations, volts, calibration) lives in the acquisition module.
#ifndef QZ_OSCILLOSCOPE_H
#define QZ_OSCILLOSCOPE_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define OSC_WINDOW_VALUE 0x100000u
#define OSC_WINDOW_SIZE 0x30000u
// The converters' sample clock: one undecimated sample every 4 ns.
#define OSC_SAMPLE_RATE_HZ 250000000u
#define OSC_SAMPLE_PERIOD_NS (1000000000u / OSC_SAMPLE_RATE_HZ)

#define OSC_CONF_OFFSET 0x00u
#define OSC_TRIG_SOURCE_OFFSET 0x04u
#define OSC_THRESHOLD_A_OFFSET 0x08u
#define OSC_THRESHOLD_B_OFFSET 0x0Cu
#define OSC_TRIG_DELAY_OFFSET 0x10u
#define OSC_DECIMATION_OFFSET 0x14u
#define OSC_WRITE_POINTER_OFFSET 0x18u
#define OSC_WRITE_POINTER_TRIG_OFFSET 0x1Cu
#define OSC_HYSTERESIS_A_OFFSET 0x20u
#define OSC_HYSTERESIS_B_OFFSET 0x24u
#define OSC_AVERAGING_OFFSET 0x28u
#define OSC_PRE_TRIGGER_OFFSET 0x2Cu
#define OSC_EQ_A_OFFSET 0x30u
#define OSC_EQ_B_OFFSET 0x40u
#define OSC_BUFFER_A_OFFSET 0x10000u
#define OSC_BUFFER_B_OFFSET 0x20000u

// Bits of the configuration register at 0x00.
#define OSC_CONF_ARM (1u << 0)
#define OSC_CONF_RESET_WRITE_SM (1u << 1)
#define OSC_CONF_TRIG_STATUS (1u << 2)
#define OSC_CONF_ARM_KEEP (1u << 3)

// Every operation answers QZ_E_MEM_MAP while the window is not mapped and
// QZ_E_UNINIT_ARGUMENT for a null output; a value wider than its field is
// QZ_E_OUT_OF_RANGE and writes nothing.
int osc_Init(void);
int osc_Release(void);

int osc_SetDecimation(uint32_t factor);
int osc_GetDecimation(uint32_t* factor);
int osc_SetAveraging(bool enable);
int osc_GetAveraging(bool* enable);
int osc_SetTriggerSource(uint32_t source);
int osc_GetTriggerSource(uint32_t* source);
int osc_WriteDataIntoMemory(bool enable);
int osc_ResetWriteStateMachine(void);
int osc_SetArmKeep(bool enable);
int osc_GetArmKeep(bool* enable);
int osc_GetTriggerState(bool* received);
int osc_GetPreTriggerCounter(uint32_t* value);
int osc_SetTriggerDelay(uint32_t delay);
int osc_GetTriggerDelay(uint32_t* delay);
int osc_SetThresholdChA(uint32_t threshold);
int osc_GetThresholdChA(uint32_t* threshold);
int osc_SetThresholdChB(uint32_t threshold);
int osc_GetThresholdChB(uint32_t* threshold);
int osc_SetHysteresisChA(uint32_t hysteresis);
int osc_GetHysteresisChA(uint32_t* hysteresis);
int osc_SetHysteresisChB(uint32_t hysteresis);
int osc_GetHysteresisChB(uint32_t* hysteresis);
// Four accesses each; QZ_OK even when a coefficient was too wide (and skipped).
int osc_SetEqFiltersChA(uint32_t coef_aa, uint32_t coef_bb, uint32_t coef_kk, uint32_t coef_pp);
int osc_GetEqFiltersChA(uint32_t* coef_aa, uint32_t* coef_bb, uint32_t* coef_kk, uint32_t* coef_pp);
int osc_SetEqFiltersChB(uint32_t coef_aa, uint32_t coef_bb, uint32_t coef_kk, uint32_t coef_pp);
int osc_GetEqFiltersChB(uint32_t* coef_aa, uint32_t* coef_bb, uint32_t* coef_kk, uint32_t* coef_pp);
int osc_GetWritePointer(uint32_t* pos);
int osc_GetWritePointerAtTrig(uint32_t* pos);

// The sample buffers (QZ_ACQ_BUFFER_SIZE words, sample in bits 0-13), read in place;
// null while the window is not mapped.
const volatile uint32_t* osc_GetDataBufferChA(void);
const volatile uint32_t* osc_GetDataBufferChB(void);

#ifdef __cplusplus
}
#endif

#endif
