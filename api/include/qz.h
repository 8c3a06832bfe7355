/* Board API of the Quazel measurement board.
 *
 * Plain C functions; every function returns a status code (QZ_OK or one of
 * QZ_E_*) unless its comment says otherwise. Results travel through
 * caller-owned output pointers.
 */
#ifndef QZ_H
#define QZ_H

#include <stdbool.h>
#include <stdint.h>

/* Marks what the shared library exports; everything else in it is hidden. */
#if defined(__GNUC__)
#define QZ_API __attribute__((visibility("default")))
#else
#define QZ_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Status codes ------------------------------------------------------ */
enum {
    QZ_OK = 0,
    QZ_E_EEPROM_OPEN = 1,
    QZ_E_MEM_OPEN = 2,
    QZ_E_MEM_CLOSE = 3,
    QZ_E_MEM_MAP = 4,
    QZ_E_MEM_UNMAP = 5,
    QZ_E_OUT_OF_RANGE = 6,
    QZ_E_LED_DIRECTION = 7,
    QZ_E_READ_ONLY = 8,
    QZ_E_WRITE_INPUT_PIN = 9,
    QZ_E_PIN_NUMBER = 10,
    QZ_E_UNINIT_ARGUMENT = 11,
    QZ_E_CALIB_FIND = 12,
    QZ_E_CALIB_READ = 13,
    QZ_E_BUFFER_TOO_SMALL = 14,
    QZ_E_INVALID_PARAMETER = 15,
    QZ_E_UNSUPPORTED = 16,
    QZ_E_NOT_NORMALIZED = 17,
    QZ_E_BUS_OPEN = 18,
    QZ_E_BUS_CLOSE = 19,
    QZ_E_BUS_ACCESS = 20,
    QZ_E_BUS_READ = 21,
    QZ_E_BUS_WRITE = 22,
    /* A front-end relay was switched but its coil line could not be released:
     * the setting follows the relay, and the line stays driven. */
    QZ_E_FRONT_END_DRIVEN = 23
};

/* ---- Common types ------------------------------------------------------ */
/* Channel index: 0 is channel 1 (A), 1 is channel 2 (B). */
typedef enum { QZ_CH_1 = 0, QZ_CH_2 = 1 } qz_channel_t;

/* Calibration record: 24 32-bit words, stored as-is at byte 8 of the EEPROM. */
typedef struct {
    uint32_t gen_ch1_fs;
    uint32_t gen_ch2_fs;
    int32_t gen_ch1_offs;
    int32_t gen_ch2_offs;
    uint32_t gen_ch1_fs_x5;
    uint32_t gen_ch2_fs_x5;
    int32_t gen_ch1_offs_x5;
    int32_t gen_ch2_offs_x5;
    uint32_t fe_ch1_fs_1;
    uint32_t fe_ch2_fs_1;
    int32_t fe_ch1_offs_1;
    int32_t fe_ch2_offs_1;
    uint32_t fe_ch1_fs_2;
    uint32_t fe_ch2_fs_2;
    int32_t fe_ch1_offs_2;
    int32_t fe_ch2_offs_2;
    uint32_t fe_ch1_fs_3;
    uint32_t fe_ch2_fs_3;
    int32_t fe_ch1_offs_3;
    int32_t fe_ch2_offs_3;
    uint32_t fe_ch1_fs_4;
    uint32_t fe_ch2_fs_4;
    int32_t fe_ch1_offs_4;
    int32_t fe_ch2_offs_4;
} qz_calib_params_t;

/* ---- Version and status texts ----------------------------------------- */
/* "<version> (<revision>)" in a library-owned buffer, rewritten on every call. */
QZ_API const char* qz_GetVersion(void);
/* Static text of a status code; "Unknown error" for codes outside 0..23. */
QZ_API const char* qz_GetError(int errorCode);

/* ---- Conversions --------------------------------------------------------- */
/* Codes are `bits`-bit two's complement in the low bits of a word (bits 1..31;
 * other widths give 0). A full-scale code encodes volts / 100 * 2^32. */
/* Code 0 reads as 1.0 V (an uncalibrated gain). */
QZ_API float qz_cmn_CalibFullScaleToVoltage(uint32_t full_scale_code);
/* Truncating; negative volts and NaN give 0, 100 V or more 0xFFFFFFFF. */
QZ_API uint32_t qz_cmn_CalibFullScaleFromVoltage(float volts);
/* Raw code to volts with the calibration applied. */
QZ_API float qz_cmn_CnvCntToV(uint32_t bits, uint32_t code, uint32_t calib_scale,
                              int calib_offset, float full_scale, float user_offset);
QZ_API float qz_CmnCnvCntToV(uint32_t bits, uint32_t code, uint32_t calib_scale,
                             int calib_offset, float full_scale, float user_offset);
/* Volts to a stored code 0..2^bits-1; volts beyond the full scale saturate,
 * NaN codes as 0 V. */
QZ_API int qz_cmn_CnvVToCnt(uint32_t bits, bool ratio_flag, uint32_t calib_scale,
                            int calib_offset, float voltage, float full_scale,
                            float user_offset);

/* ---- Calibration record ------------------------------------------------- */
/* Re-reads the record from the EEPROM into the cache. Always QZ_OK: without a
 * readable EEPROM the cache keeps its contents (all zero at start). */
QZ_API int qz_CalibInit(void);
/* A copy of the cached record. */
QZ_API qz_calib_params_t qz_GetCalibrationSettings(void);
/* Writes the nominal record to the EEPROM and caches it; returns the status
 * of the write (QZ_E_EEPROM_OPEN without an EEPROM; the cache is then nominal). */
QZ_API int qz_CalibrationReset(void);
/* Restores the record saved when the last calibration procedure started, into
 * the EEPROM and the cache; returns the status of the write.
 * QZ_E_CALIB_FIND when no procedure has run in this process (nothing written). */
QZ_API int qz_CalibrationSetCachedParams(void);
/* Writes a record to the EEPROM only; the cache takes it at the next
 * qz_CalibInit. The EEPROM must exist: it is never created. */
QZ_API int qz_CalibrationWriteParams(qz_calib_params_t calib_params);

/* Plausibility of a record. The library uses any record as it stands (a
 * damaged one gives outputs and readings far off with every status OK);
 * this check tells whether each word lies near what a working board holds:
 *  - a full-scale word, read as volts (a word of 0 reads as 1.0 V), within
 *    QZ_CALIB_FULL_SCALE_BAND (20 %) of its nominal full scale: 1.0 V for the
 *    generator words at x1, 5.0 V at x5; 1.0 V for front-end blocks 1 and 2
 *    (the 20 V range), 20.0 V for blocks 3 and 4 (the 1 V range);
 *  - an offset word within QZ_CALIB_OFFSET_LIMIT (512) codes of 0, 1/16 of
 *    the converters' full scale.
 * The record of qz_CalibrationReset holds 1.0 V in the x5 words and so fails
 * there: with it a channel at x5 plays five times the amplitude asked. */
#define QZ_CALIB_WORD_COUNT 24
#define QZ_CALIB_FULL_SCALE_BAND 0.2
#define QZ_CALIB_OFFSET_LIMIT 512

typedef enum {
    QZ_CALIB_WORD_OK = 0,
    QZ_CALIB_WORD_BELOW = 1, /* below its band */
    QZ_CALIB_WORD_ABOVE = 2  /* above its band */
} qz_calib_verdict_t;

/* One word's check: its value (volts of a full-scale word, codes of an
 * offset), the band it is checked against (low and high included, same
 * unit) and the verdict. */
typedef struct {
    qz_calib_verdict_t verdict;
    float value;
    float low;
    float high;
} qz_calib_word_check_t;

/* Checks the 24 words of *params. With checks non-NULL, checks[i] receives
 * the check of word i in storage order (QZ_CALIB_WORD_COUNT entries). QZ_OK
 * when every word is plausible, QZ_E_OUT_OF_RANGE when any is not,
 * QZ_E_UNINIT_ARGUMENT for a NULL record (checks untouched). Check the
 * record in use with qz_GetCalibrationSettings. */
QZ_API int qz_CalibrationCheck(const qz_calib_params_t* params, qz_calib_word_check_t* checks);

/* ---- Lifecycle and reset ------------------------------------------------ */
/* Opens the UIO device, reads the calibration record and maps the register
 * windows. With reset non-zero the PLL enable bit is cleared and every block
 * is put into its defaults (qz_Reset); with reset 0 no register is written.
 * QZ_E_MEM_OPEN without the device, QZ_E_MEM_MAP when a window cannot be
 * mapped (windows mapped before stay mapped until qz_Release). */
QZ_API int qz_InitReset(int reset);
/* Unmaps the windows and closes the device; the FPGA keeps its settings.
 * Always QZ_OK. */
QZ_API int qz_Release(void);
/* Puts every block into its defaults; needs an initialised library.
 * Always QZ_OK. */
QZ_API int qz_Reset(void);
/* qz_InitReset(1). */
QZ_API int qz_Init(void);

/* ---- Housekeeping and digital pins -------------------------------------- */
/* Before qz_InitReset, and after qz_Release, every function answers
 * QZ_E_MEM_MAP; a null output pointer gives QZ_E_UNINIT_ARGUMENT. A pin
 * number outside 0..47 gives QZ_E_PIN_NUMBER and touches no register.
 * Checks come in this order: pin number, window, output pointer. */

/* Digital pins: 0-7 the LEDs (always outputs), 8-15 expansion P lines 0-7,
 * 16-47 expansion N lines 0-31 (pin 16 + n is N register bit n). */
typedef enum {
    QZ_LED0 = 0, QZ_LED1, QZ_LED2, QZ_LED3, QZ_LED4, QZ_LED5, QZ_LED6, QZ_LED7,
    QZ_DIO0_P = 8, QZ_DIO1_P, QZ_DIO2_P, QZ_DIO3_P, QZ_DIO4_P, QZ_DIO5_P, QZ_DIO6_P, QZ_DIO7_P,
    QZ_DIO0_N = 16, QZ_DIO1_N, QZ_DIO2_N, QZ_DIO3_N, QZ_DIO4_N, QZ_DIO5_N, QZ_DIO6_N, QZ_DIO7_N,
    QZ_DPIN_LAST = 47
} qz_dpin_t;

typedef enum { QZ_PIN_DIR_IN = 0, QZ_PIN_DIR_OUT = 1 } qz_pin_direction_t;
typedef enum { QZ_PIN_LOW = 0, QZ_PIN_HIGH = 1 } qz_pin_state_t;

/* Board identification word and the 64-bit device DNA. */
QZ_API int qz_IdGetID(uint32_t* id);
QZ_API int qz_IdGetDNA(uint64_t* dna);

/* Whole registers: bit n is LED n, or expansion line n of bank P / N. */
QZ_API int qz_LEDSetState(uint32_t state);
QZ_API int qz_LEDGetState(uint32_t* state);
/* Bit n set: line n is an output. */
QZ_API int qz_GPIOpSetDirection(uint32_t direction);
QZ_API int qz_GPIOpGetDirection(uint32_t* direction);
QZ_API int qz_GPIOnSetDirection(uint32_t direction);
QZ_API int qz_GPIOnGetDirection(uint32_t* direction);
/* The setters write the levels driven; the getters read the levels seen on
 * the lines (inputs included), not the levels driven. */
QZ_API int qz_GPIOpSetState(uint32_t state);
QZ_API int qz_GPIOpGetState(uint32_t* state);
QZ_API int qz_GPIOnSetState(uint32_t state);
QZ_API int qz_GPIOnGetState(uint32_t* state);

/* All expansion lines inputs driving low, LEDs off, loop-back off. */
QZ_API int qz_DpinReset(void);
/* LEDs accept only QZ_PIN_DIR_OUT (else QZ_E_LED_DIRECTION, nothing written);
 * expansion lines take bit 0 of direction. */
QZ_API int qz_DpinSetDirection(qz_dpin_t pin, qz_pin_direction_t direction);
QZ_API int qz_DpinGetDirection(qz_dpin_t pin, qz_pin_direction_t* direction);
/* Bit 0 of state is driven; an input line gives QZ_E_WRITE_INPUT_PIN and
 * nothing is written. */
QZ_API int qz_DpinSetState(qz_dpin_t pin, qz_pin_state_t state);
/* LED register bit, or the level seen on an expansion line. */
QZ_API int qz_DpinGetState(qz_dpin_t pin, qz_pin_state_t* state);

/* The digital loop register gets the value as passed: 1 switches the
 * loop-back of the expansion lines on, 0 off. */
QZ_API int qz_EnableDigitalLoop(int enable);

/* PLL control: enable is bit 0 (written with a 16-bit access of the low
 * half of the register), locked is bit 8. */
QZ_API int qz_GetPllControlEnable(bool* enabled);
QZ_API int qz_SetPllControlEnable(bool enable);
QZ_API int qz_GetPllControlLocked(bool* locked);

/* ---- Analog pins ---------------------------------------------------------- */
/* Outputs: raw 0..156 is 0..1.8 V, written to the analog-mixed-signal
 * window. Inputs: the XADC converter's raw 0..4095 is 0..7.0 V, read from its
 * sysfs file at every call. Output functions answer QZ_E_MEM_MAP before
 * qz_InitReset and after qz_Release; inputs and ranges need no
 * initialisation. A null output pointer gives QZ_E_UNINIT_ARGUMENT. Checks
 * come in this order: pin number, value, window, output pointer. */

/* Combined numbering: 0-3 analog outputs 0-3, 4-7 analog inputs 0-3. */
typedef enum {
    QZ_AOUT0 = 0, QZ_AOUT1, QZ_AOUT2, QZ_AOUT3,
    QZ_AIN0 = 4, QZ_AIN1, QZ_AIN2, QZ_AIN3
} qz_apin_t;

/* Output pins 0-3 (else QZ_E_PIN_NUMBER). Raw above 156, or volts (NaN
 * included) that convert to more than 156, give QZ_E_OUT_OF_RANGE and write
 * nothing; volts truncate to raw, negative volts give 0. */
QZ_API int qz_AOpinSetValueRaw(int pin, uint32_t value);
QZ_API int qz_AOpinSetValue(int pin, float value);
QZ_API int qz_AOpinGetValueRaw(int pin, uint32_t* value);
QZ_API int qz_AOpinGetValue(int pin, float* value);
/* All four outputs to 0 V. */
QZ_API int qz_AOpinReset(void);
/* 0.0 and 1.8 V for any pin number. */
QZ_API int qz_AOpinGetRange(int pin, float* min_val, float* max_val);

/* Input pins 0-3 (else QZ_E_PIN_NUMBER). QZ_E_EEPROM_OPEN when the input's
 * file cannot be opened (no XADC driver) or holds no number;
 * QZ_E_OUT_OF_RANGE when it holds a number outside 0..4095. The output is
 * written only on QZ_OK. */
QZ_API int qz_AIpinGetValueRaw(int pin, uint32_t* value);
QZ_API int qz_AIpinGetValue(int pin, float* value);

/* Combined pins 0-7 (else QZ_E_PIN_NUMBER); the setters refuse inputs
 * (pins 4-7) with QZ_E_PIN_NUMBER. */
QZ_API int qz_ApinSetValueRaw(qz_apin_t pin, uint32_t value);
QZ_API int qz_ApinSetValue(qz_apin_t pin, float value);
QZ_API int qz_ApinGetValueRaw(qz_apin_t pin, uint32_t* value);
QZ_API int qz_ApinGetValue(qz_apin_t pin, float* value);
/* Outputs 0.0 and 1.8 V, inputs 0.0 and 7.0 V. */
QZ_API int qz_ApinGetRange(qz_apin_t pin, float* min_val, float* max_val);
/* All analog outputs to 0 V. */
QZ_API int qz_ApinReset(void);

/* ---- Generator ------------------------------------------------------------ */
/* Channel arguments are qz_channel_t; any other number gives QZ_E_PIN_NUMBER.
 * A value check, where listed, comes before the channel check. Rejected
 * values (NaN included) change nothing. Before qz_InitReset, and after
 * qz_Release, every function answers QZ_E_MEM_MAP; a null output pointer
 * gives QZ_E_UNINIT_ARGUMENT. */
typedef enum {
    QZ_WAVEFORM_SINE = 0,
    QZ_WAVEFORM_SQUARE = 1,
    QZ_WAVEFORM_TRIANGLE = 2,
    QZ_WAVEFORM_RAMP_UP = 3,
    QZ_WAVEFORM_RAMP_DOWN = 4,
    QZ_WAVEFORM_DC = 5,
    QZ_WAVEFORM_PWM = 6,
    QZ_WAVEFORM_ARBITRARY = 7
} qz_waveform_t;

typedef enum {
    QZ_GEN_MODE_CONTINUOUS = 0,
    QZ_GEN_MODE_BURST = 1,
    QZ_GEN_MODE_RESERVED = 2 /* answered with QZ_E_UNSUPPORTED */
} qz_gen_mode_t;

typedef enum {
    QZ_GEN_TRIG_SRC_INTERNAL = 1,
    QZ_GEN_TRIG_SRC_EXT_2 = 2,
    QZ_GEN_TRIG_SRC_EXT_3 = 3,
    QZ_GEN_TRIG_SRC_GATED_BURST = 4 /* gated-burst bit and external select 2 */
} qz_gen_trig_src_t;

typedef enum { QZ_GEN_GAIN_X1 = 0, QZ_GEN_GAIN_X5 = 1 } qz_gen_gain_t;

/* Both outputs disabled, continuous 1000 Hz sine of 1.0 V, internal
 * trigger, gain x1. Always QZ_OK. */
QZ_API int qz_GenReset(void);
QZ_API int qz_GenOutEnable(qz_channel_t channel);
QZ_API int qz_GenOutDisable(qz_channel_t channel);
QZ_API int qz_GenOutIsEnabled(qz_channel_t channel, bool* value);

/* Amplitude and offset in volts, coded with the calibration of the gain in
 * force; volts beyond full scale clamp. NaN gives QZ_E_OUT_OF_RANGE. The
 * getters return the volts the register codes under the current gain. */
QZ_API int qz_GenAmp(qz_channel_t channel, float amplitude);
QZ_API int qz_GenGetAmp(qz_channel_t channel, float* amplitude);
QZ_API int qz_GenOffset(qz_channel_t channel, float offset);
QZ_API int qz_GenGetOffset(qz_channel_t channel, float* offset);

/* 0 to 125000000 Hz, else QZ_E_OUT_OF_RANGE; read back in whole hertz. */
QZ_API int qz_GenFreq(qz_channel_t channel, float frequency);
QZ_API int qz_GenGetFreq(qz_channel_t channel, float* frequency);
/* -360 to 360 degrees, else QZ_E_OUT_OF_RANGE; kept as 0 to 360. */
QZ_API int qz_GenPhase(qz_channel_t channel, float phase);
QZ_API int qz_GenGetPhase(qz_channel_t channel, float* phase);
/* QZ_E_INVALID_PARAMETER for a kind outside qz_waveform_t. */
QZ_API int qz_GenWaveform(qz_channel_t channel, qz_waveform_t type);
QZ_API int qz_GenGetWaveform(qz_channel_t channel, qz_waveform_t* type);
/* One period of at most 16384 samples, each -1.0 to 1.0: a longer array gives
 * QZ_E_OUT_OF_RANGE, a sample outside (or NaN) QZ_E_NOT_NORMALIZED. The rest
 * of the stored table is zeroed; played while the kind is arbitrary. */
QZ_API int qz_GenArbWaveform(qz_channel_t channel, const float* data, uint32_t length);
/* Copies the stored samples: data must hold 16384 floats (at least the
 * length last given). */
QZ_API int qz_GenGetArbWaveform(qz_channel_t channel, float* data, uint32_t* length);
/* PWM duty cycle as a fraction of the period, 0 to 100 (1.0 and more is high
 * throughout), else QZ_E_OUT_OF_RANGE. */
QZ_API int qz_GenDutyCycle(qz_channel_t channel, float ratio);
QZ_API int qz_GenGetDutyCycle(qz_channel_t channel, float* ratio);

QZ_API int qz_GenMode(qz_channel_t channel, qz_gen_mode_t mode);
QZ_API int qz_GenGetMode(qz_channel_t channel, qz_gen_mode_t* mode);
/* Periods per burst; -1 writes 0 (the channel then reads as continuous). */
QZ_API int qz_GenBurstCount(qz_channel_t channel, int num);
QZ_API int qz_GenGetBurstCount(qz_channel_t channel, int* num);
/* 1 to 50000 bursts, or -1 for endless (reads back as 0). */
QZ_API int qz_GenBurstRepetitions(qz_channel_t channel, int repetitions);
QZ_API int qz_GenGetBurstRepetitions(qz_channel_t channel, int* repetitions);
/* 1 to 500000000 microseconds from burst start to burst start; the getter
 * recomputes it from the registers (0xFFFFFFFF for bursts at 0 Hz). */
QZ_API int qz_GenBurstPeriod(qz_channel_t channel, uint32_t period);
QZ_API int qz_GenGetBurstPeriod(qz_channel_t channel, uint32_t* period);
/* QZ_E_INVALID_PARAMETER outside qz_gen_trig_src_t; nothing is changed then. */
QZ_API int qz_GenTriggerSource(qz_channel_t channel, qz_gen_trig_src_t src);
QZ_API int qz_GenGetTriggerSource(qz_channel_t channel, qz_gen_trig_src_t* src);
/* Starts a burst: 0 channel A, 1 channel B, 2 or 3 both at once; else
 * QZ_E_OUT_OF_RANGE. */
QZ_API int qz_GenTrigger(uint32_t channel);

QZ_API int qz_SetEnableTempProtection(qz_channel_t channel, bool enable);
QZ_API int qz_GetEnableTempProtection(qz_channel_t channel, bool* enable);
QZ_API int qz_SetLatchTempAlarm(qz_channel_t channel, bool status);
QZ_API int qz_GetLatchTempAlarm(qz_channel_t channel, bool* status);
QZ_API int qz_GetRuntimeTempAlarm(qz_channel_t channel, bool* status);

/* Output gain: 0 is x1, any other value x5 (the getter returns the value
 * given). Switches the front end, then rewrites the offset with the new
 * gain's calibration; the amplitude keeps its code. When the front end does
 * not switch, its own result (-1) is returned and nothing changes; when the
 * relay switched but its line was left driven, the gain is taken as switched
 * and QZ_E_FRONT_END_DRIVEN returned. */
QZ_API int qz_GenSetGainOut(qz_channel_t channel, int gain);
QZ_API int qz_GenGetGainOut(qz_channel_t channel, int* gain);

/* ---- Acquisition ---------------------------------------------------------- */
/* Channel arguments are qz_channel_t: 0 is channel 1, every other number
 * channel 2. Before qz_InitReset, and after qz_Release, every function that
 * reaches the oscilloscope window answers QZ_E_MEM_MAP; a null pointer gives
 * QZ_E_UNINIT_ARGUMENT. Rejected values (NaN included) change nothing. */
typedef enum { QZ_GAIN_LV = 0, QZ_GAIN_HV = 1 } qz_acq_gain_t; /* 1 V / 20 V range */

typedef enum {
    QZ_DECIM_1 = 0,
    QZ_DECIM_8 = 1,
    QZ_DECIM_64 = 2,
    QZ_DECIM_1024 = 3,
    QZ_DECIM_8192 = 4,
    QZ_DECIM_65536 = 5
} qz_acq_decimation_t;

typedef enum {
    QZ_RATE_DIV1 = 0,     /* 250 MS/s */
    QZ_RATE_DIV8 = 1,     /* 31.25 MS/s */
    QZ_RATE_DIV64 = 2,    /* 3.90625 MS/s */
    QZ_RATE_DIV1024 = 3,  /* 244140.625 S/s */
    QZ_RATE_DIV8192 = 4,  /* 30517.578125 S/s */
    QZ_RATE_DIV65536 = 5  /* 3814.697265625 S/s */
} qz_acq_sampling_rate_t;

typedef enum {
    QZ_TRIG_LEVEL_CH1 = 0,
    QZ_TRIG_LEVEL_CH2 = 1,
    QZ_TRIG_LEVEL_EXT = 2 /* external trigger input, 0 to 9.9 V */
} qz_trig_level_src_t;

/* Trigger sources: the codes qz_AcqSetTriggerSrc passes to the acquisition
 * engine. Codes 10 to 15 never trigger. */
typedef enum {
    QZ_TRIG_SRC_DISABLED = 0,     /* no trigger: the capture never completes */
    QZ_TRIG_SRC_NOW = 1,          /* triggers as soon as the buffer may be */
    QZ_TRIG_SRC_CH1_RISING = 2,   /* input 1 rises through its trigger level */
    QZ_TRIG_SRC_CH1_FALLING = 3,
    QZ_TRIG_SRC_CH2_RISING = 4,
    QZ_TRIG_SRC_CH2_FALLING = 5,
    QZ_TRIG_SRC_EXT_RISING = 6,   /* the external trigger input, level QZ_TRIG_LEVEL_EXT */
    QZ_TRIG_SRC_EXT_FALLING = 7,
    QZ_TRIG_SRC_GEN1 = 8,         /* generator output 1 starts a period or a burst */
    QZ_TRIG_SRC_GEN2 = 9
} qz_acq_trig_src_t;

typedef enum {
    QZ_TRIG_STATE_BIT_SET = 0,  /* the engine's trigger-status bit reads 1 */
    QZ_TRIG_STATE_BIT_CLEAR = 1,
    /* The trigger has fired and the samples after it are written. */
    QZ_TRIG_STATE_TRIGGERED = QZ_TRIG_STATE_BIT_SET,
    /* Not triggered (yet): armed and waiting, or not armed. */
    QZ_TRIG_STATE_WAITING = QZ_TRIG_STATE_BIT_CLEAR
} qz_acq_trig_state_t;

/* Answer of the trigger-level functions to a selector outside
 * qz_trig_level_src_t; qz_GetError has no text for it. */
#define QZ_E_TRIG_LEVEL_SOURCE 24

/* Samples in each acquisition buffer, entries in each waveform table. */
#define QZ_ACQ_BUFFER_SIZE 16384

/* Last trigger-source code asked for with qz_AcqSetTriggerSrc (even a refused one). */
QZ_API extern int last_trig_src;

/* An index above 5 gives QZ_E_OUT_OF_RANGE. A delay last set in nanoseconds
 * keeps its duration across a change (QZ_E_OUT_OF_RANGE, nothing changed,
 * when it then needs more than 2^31-1 samples); one set in samples keeps its
 * count. The getters answer QZ_E_OUT_OF_RANGE while the register holds a
 * factor not in the table. */
QZ_API int qz_AcqSetDecimation(qz_acq_decimation_t decimation);
QZ_API int qz_AcqGetDecimation(qz_acq_decimation_t* decimation);
QZ_API int qz_AcqGetDecimationFactor(uint32_t* factor);
QZ_API int qz_AcqSetSamplingRate(qz_acq_sampling_rate_t sampling_rate);
QZ_API int qz_AcqGetSamplingRate(qz_acq_sampling_rate_t* sampling_rate);
QZ_API int qz_AcqGetSamplingRateHz(float* sampling_rate);

QZ_API int qz_AcqSetAveraging(bool enable);
QZ_API int qz_AcqGetAveraging(bool* enable);
QZ_API int qz_AcqSetArmKeep(bool enable);
QZ_API int qz_AcqGetArmKeep(bool* enable);

/* Trigger-source code 0 to 15 (qz_acq_trig_src_t), passed to the FPGA
 * unchanged; above 15 QZ_E_OUT_OF_RANGE. */
QZ_API int qz_AcqSetTriggerSrc(uint32_t source);
QZ_API int qz_AcqGetTriggerSrc(uint32_t* source);
QZ_API int qz_AcqGetTriggerState(qz_acq_trig_state_t* state);

/* Delay in decimated samples; below -8192 it is -8192. */
QZ_API int qz_AcqSetTriggerDelay(int32_t decimated_data_num);
QZ_API int qz_AcqGetTriggerDelay(int32_t* decimated_data_num);
/* Delay in nanoseconds, rounded to whole samples at the current decimation.
 * QZ_E_OUT_OF_RANGE, nothing written, when the decimation register holds a
 * factor not in the table or the delay needs more than 2^31-1 samples. */
QZ_API int qz_AcqSetTriggerDelayNs(int64_t time_ns);
QZ_API int qz_AcqGetTriggerDelayNs(int64_t* time_ns);
QZ_API int qz_AcqGetPreTriggerCounter(uint32_t* value);

/* Input gain: switches the channel's attenuator, keeps its trigger level and
 * hysteresis in volts and writes the gain's equalisation filter. A gain
 * outside qz_acq_gain_t gives QZ_E_INVALID_PARAMETER; a level or hysteresis
 * that the new range can't hold gives QZ_E_OUT_OF_RANGE, and a front end
 * that does not switch QZ_E_BUS_WRITE: in both cases nothing changes. A relay
 * that switched but whose line was left driven gives QZ_E_FRONT_END_DRIVEN,
 * with the gain taken as switched. */
QZ_API int qz_AcqSetGain(qz_channel_t channel, qz_acq_gain_t gain);
QZ_API int qz_AcqGetGain(qz_channel_t channel, qz_acq_gain_t* gain);
/* The range in volts: 1.0 or 20.0. */
QZ_API int qz_AcqGetGainV(qz_channel_t channel, float* voltage);

/* Trigger level in volts, with the calibration of the channel's gain and
 * coupling. More than 1e-5 V beyond the range (or NaN) is QZ_E_OUT_OF_RANGE.
 * The external level (sign ignored, limited to 9.9 V) answers QZ_E_BUS_READ
 * or QZ_E_BUS_WRITE when the DAC can't be reached; another selector gives
 * QZ_E_TRIG_LEVEL_SOURCE. */
QZ_API int qz_AcqSetTriggerLevel(qz_trig_level_src_t channel, float voltage);
QZ_API int qz_AcqGetTriggerLevel(qz_trig_level_src_t channel, float* voltage);
/* Hysteresis of both channels; one that either range can't hold is
 * QZ_E_OUT_OF_RANGE and written to neither. Read back from channel 1. */
QZ_API int qz_AcqSetTriggerHyst(float voltage);
QZ_API int qz_AcqGetTriggerHyst(float* voltage);

/* Input coupling: mode 1 (any non-zero mode, kept as given) DC, 0 AC. The
 * trigger level and hysteresis keep their volts under the new coupling's
 * calibration; QZ_E_OUT_OF_RANGE, nothing changed, when the level or
 * hysteresis read back lies beyond the range (a level set at the very end of
 * the range can read back just beyond it). QZ_E_BUS_WRITE, nothing changed,
 * when the front end does not switch; QZ_E_FRONT_END_DRIVEN, the coupling
 * taken as switched, when the relay switched but its line was left driven. */
QZ_API int qz_AcqSetAC_DC(qz_channel_t channel, int mode);
QZ_API int qz_AcqGetAC_DC(qz_channel_t channel, int* mode);

QZ_API int qz_AcqStart(void); /* arms the engine */
QZ_API int qz_AcqStop(void);
/* Levels and hysteresis 0 V, gain QZ_GAIN_LV, decimation 1, averaging on,
 * trigger source 0, delay 0 ns, coupling 1 on both channels; then the write
 * state machine is reset. */
QZ_API int qz_AcqReset(void);

/* Buffer read-out. Positions are taken modulo 16384 and wrap around the
 * buffer. size is in/out: samples wanted (room in the buffer), then samples
 * delivered; more than 16384 is cut to 16384. Raw read-outs give calibrated
 * codes, -8192 to 8192; volt read-outs use the channel's gain, coupling and
 * calibration. */
QZ_API int qz_AcqGetBufSize(uint32_t* size);
QZ_API int qz_AcqGetWritePointer(uint32_t* pos);
QZ_API int qz_AcqGetWritePointerAtTrig(uint32_t* pos);
/* pos modulo 16384; not a status. */
QZ_API uint32_t qz_AcqGetNormalizedDataPos(uint32_t pos);
QZ_API int qz_AcqGetDataRaw(qz_channel_t channel, uint32_t pos, uint32_t* size, int16_t* buffer);
QZ_API int qz_AcqGetDataV(qz_channel_t channel, uint32_t pos, uint32_t* size, float* buffer);
/* start to end inclusive, wrapping past 16383; QZ_E_BUFFER_TOO_SMALL, size
 * unchanged, when size is below the count. */
QZ_API int qz_AcqGetDataPosRaw(qz_channel_t channel, uint32_t start_pos, uint32_t end_pos, int16_t* buffer,
                               uint32_t* size);
QZ_API int qz_AcqGetDataPosV(qz_channel_t channel, uint32_t start_pos, uint32_t end_pos, float* buffer,
                             uint32_t* size);
/* From the sample after the write pointer on. */
QZ_API int qz_AcqGetOldestDataRaw(qz_channel_t channel, uint32_t* size, int16_t* buffer);
QZ_API int qz_AcqGetOldestDataV(qz_channel_t channel, uint32_t* size, float* buffer);
/* The newest samples, the last one at the write pointer. */
QZ_API int qz_AcqGetLatestDataRaw(qz_channel_t channel, uint32_t* size, int16_t* buffer);
QZ_API int qz_AcqGetLatestDataV(qz_channel_t channel, uint32_t* size, float* buffer);
/* Both channels; the raw form is the unconverted 14-bit field, 0 to 16383. */
QZ_API int qz_AcqGetDataRawV2(uint32_t pos, uint32_t* size, uint16_t* buffer1, uint16_t* buffer2);
QZ_API int qz_AcqGetDataV2(uint32_t pos, uint32_t* size, float* buffer1, float* buffer2);

/* Debugging aid: appends text and a newline to "/tmp/debug.log", created
 * 0600; a symbolic link, a non-regular file or one of another user there is
 * left alone and nothing is written. */
QZ_API void PrintLogInFile(const char* message);


/* ---- Calibration procedures ---------------------------------------------- */
/* Each measurement is a one-second capture of a full buffer (decimation 64,
 * coupling 1), so a procedure blocks for one second (four for
 * qz_CalibrateBackEnd) and reprograms the acquisition and, for the back end,
 * the generator, leaving them as its last measurement did. Measurements are
 * printed on standard error. Results go into the EEPROM record; where an
 * output record is accepted and given, only the measured words are written
 * into it and the EEPROM stays as it was. The cache is reloaded from the
 * EEPROM at the end, so results that went only to *out_params are not in
 * effect. All procedures except qz_CalibrateBackEnd first save the EEPROM
 * record as the fail-safe copy (qz_CalibrationSetCachedParams).
 * Failures, with nothing stored: QZ_E_PIN_NUMBER for a channel other than 0
 * and 1 (the fail-safe copy is saved all the same); the EEPROM read's status
 * when the record can't be read (the fail-safe copy is then kept); the
 * read-out's status when no buffer could be read (library not initialised);
 * QZ_E_OUT_OF_RANGE when the measured scale is not a full scale a record can
 * hold (above 0 and below 100 V: no signal, or a reference of the wrong
 * sign). A failed EEPROM write at the end is returned too. */

/* Input at 0 V. Gain QZ_GAIN_LV (1 V range) or any other value (20 V range).
 * Stores the mean code as the channel's offset word of the range and sets the
 * range's full-scale word to 0 (1.0 V): run the scale procedure next. */
QZ_API int qz_CalibrateFrontEndOffset(qz_channel_t channel, qz_acq_gain_t gain, qz_calib_params_t* out_params);
/* The second argument is the reference voltage applied to the input, inside
 * the range; 0, NaN or infinity give QZ_E_INVALID_PARAMETER. Stores the
 * input's full-scale word of the 1 V (LV) or 20 V (HV) range. */
QZ_API int qz_CalibrateFrontEndScaleLV(qz_channel_t channel, float reference_voltage, qz_calib_params_t* out_params);
QZ_API int qz_CalibrateFrontEndScaleHV(qz_channel_t channel, float reference_voltage, qz_calib_params_t* out_params);
/* Output looped back to the input of the same number, calibrated input.
 * Output gain x1 words only; always stored in the EEPROM. */
QZ_API int qz_CalibrateBackEndOffset(qz_channel_t channel);  /* 0 V level: offset */
QZ_API int qz_CalibrateBackEndScale(qz_channel_t channel);   /* 0.8 V level: full scale */
/* Both from a 0.8 V sine and DC levels of -0.8, 0 and 0.8 V. */
QZ_API int qz_CalibrateBackEnd(qz_channel_t channel, qz_calib_params_t* out_params);

/* ---- Front end and external trigger level -------------------------------- */
/* Front-end switches of the MAX7311 expander. These return 0 / -1, not status
 * codes. Channels are 1 and 2 here, not qz_channel_t. Each switch pulses its
 * relay for the pulse time (50 ms by default) and blocks the caller as long;
 * SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGALRM, SIGUSR1 and SIGUSR2 are held
 * back on the calling thread until the pulse has ended. A release that fails
 * is tried twice more; a switch whose line stays driven answers -2 (the
 * relay has moved). */
/* 1 when every expander line was made a low output, else 0. */
QZ_API int qz_initController_C(void);
/* Input coupling: state 1 DC, 0 AC. */
QZ_API int qz_setAC_DC_C(int channel, int state);
/* Input attenuator: state 1 the 1 V range, 0 the 20 V range. */
QZ_API int qz_setAttenuator_C(int channel, int state);
/* Output gain: state 1 x5, 0 x1. */
QZ_API int qz_setGainOut_C(int channel, int state);
/* Pulse time in milliseconds, 0..2147483; -1 (pulse time unchanged) otherwise. */
QZ_API int qz_setSleepTime_C(int milliseconds);

/* External trigger threshold in volts at the trigger input, set by the MCP4716
 * DAC (0 to 9.9 V). These return 0 done, 1 refused argument (nothing sent),
 * 2 the DAC's settings could not be read (nothing written or stored),
 * 3 the new setting could not be written. */
/* The sign is ignored and levels beyond 9.9 V are limited; NaN is refused.
 * Also powers the DAC up with gain 1 on the supply reference. */
QZ_API int qz_setExtTriggerLevel(float volts);
/* 0.0 while the DAC is powered down. A null pointer gives QZ_E_UNINIT_ARGUMENT
 * (11), like every null output of the library. */
QZ_API int qz_getExtTriggerLevel(float* volts);

#ifdef __cplusplus
}
#endif

#endif /* QZ_H */
