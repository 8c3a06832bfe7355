// Generator register window: layout, field access and volt/hertz conversions.
// Holds no settings; the cached channel state lives in gen_handler.
#ifndef QZ_GENERATE_H
#define QZ_GENERATE_H

#include <stdbool.h>
#include <stdint.h>

#include "qz.h"

#ifdef __cplusplus
extern "C" {
#endif

#define GENERATE_WINDOW_VALUE 0x200000u
#define GENERATE_WINDOW_SIZE 0x30000u
#define GENERATE_DAC_CLOCK_HZ 2.5e8
// The phase counter's value >> 16 is the table index, so one pass over the
// table is QZ_ACQ_BUFFER_SIZE << 16 (2^30) counter units.
#define GENERATE_COUNTER_INDEX_SHIFT 16u
#define GENERATE_COUNTER_PERIOD ((uint32_t)QZ_ACQ_BUFFER_SIZE << GENERATE_COUNTER_INDEX_SHIFT)
#define GENERATE_MAX_FREQUENCY 125000000.0f

// Byte offsets inside the window.
#define GENERATE_CONFIG_OFFSET 0x00000u
#define GENERATE_CHA_BLOCK_OFFSET 0x00004u
#define GENERATE_CHB_BLOCK_OFFSET 0x00024u
#define GENERATE_CHA_TABLE_OFFSET 0x10000u
#define GENERATE_CHB_TABLE_OFFSET 0x20000u

// Configuration register bits of channel A; channel B uses them << 16.
#define GENERATE_CFG_TRIG_SELECT_MASK 0xFu
#define GENERATE_CFG_FREQ_BIT (1u << 4)
#define GENERATE_CFG_SYNC_BIT (1u << 6)
#define GENERATE_CFG_OUTPUT_DISABLE (1u << 7)
#define GENERATE_CFG_GATED_BURST (1u << 8)
#define GENERATE_CFG_TEMP_PROTECTION (1u << 9)
#define GENERATE_CFG_TEMP_LATCH (1u << 10)
#define GENERATE_CFG_TEMP_RUNTIME (1u << 11)
#define GENERATE_CFG_CHB_SHIFT 16u

// One channel's eight registers (+0x04 for A, +0x24 for B).
typedef struct {
    uint32_t amplitude_offset;  // bits 0-13 amplitude code, 16-29 offset code
    uint32_t counter_wrap;      // (table length << 16) - 1
    uint32_t unused_08;
    uint32_t counter_step;      // phase increment per DAC clock
    uint32_t unused_10;
    uint32_t burst_count;       // periods per burst, 0 when continuous
    uint32_t burst_repetitions; // bursts - 1, 0xFFFFFFFF endless
    uint32_t burst_delay;       // microseconds between bursts
} generate_channel_block_t;

// Channel arguments are 0 (A) or 1 (B); anything else is QZ_E_PIN_NUMBER.
// Every function also answers QZ_E_MEM_MAP while the window is not mapped.
int generate_Init(void);
void generate_Release(void);
bool generate_IsMapped(void);

int getChannelPropertiesAddress(volatile generate_channel_block_t** block, int channel);

int generate_setOutputDisable(int channel, int disable);
int generate_getOutputEnabled(int channel, bool* enabled);
int generate_setEnableTempProtection(int channel, int enable);
int generate_getEnableTempProtection(int channel, bool* enable);
int generate_setLatchTempAlarm(int channel, int value);
int generate_getLatchTempAlarm(int channel, bool* value);
int generate_getRuntimeTempAlarm(int channel, bool* value);
int generate_setTriggerSource(int channel, uint32_t select);
int generate_getTriggerSource(int channel, uint32_t* select);
int generate_setGatedBurst(int channel, int value);
int generate_getGatedBurst(int channel, int* value);

// gain: 0 = x1, anything else x5; only chooses the calibration words.
int generate_setAmplitude(int channel, int gain, float volts);
int generate_getAmplitude(int channel, int gain, float* volts);
int generate_setDCOffset(int channel, int gain, float volts);
int generate_getDCOffset(int channel, int gain, float* volts);

int generate_setFrequency(int channel, float hertz);
int generate_getFrequency(int channel, float* hertz);
int generate_setWrapCounter(int channel, uint32_t length);
int generate_setBurstCount(int channel, uint32_t count);
int generate_getBurstCount(int channel, uint32_t* count);
int generate_setBurstRepetitions(int channel, uint32_t value);
int generate_getBurstRepetitions(int channel, uint32_t* value);
int generate_setBurstDelay(int channel, uint32_t value);
int generate_getBurstDelay(int channel, uint32_t* value);

int generate_simultaneousTrigger(void);
int generate_Synchronise(void);

// Writes the counter wrap from length and all 16384 samples (-1.0..+1.0),
// sample k at entry (start + k) mod 16384.
int generate_writeData(int channel, const float* samples, uint32_t start, uint32_t length);
// The same writes, in the same order, with the table codes already made.
int generate_writeCodes(int channel, const uint16_t* codes, uint32_t start, uint32_t length);
// The table code of each of the 16384 samples, as generate_writeData codes it.
void generate_samplesToCodes(const float* samples, uint16_t* codes);

#ifdef __cplusplus
}
#endif

#endif
