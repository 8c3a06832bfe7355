/**
 * @file qz.h
 * @brief Board API of the Quazel measurement board.
 *
 * Plain C functions with the prefix `qz_`. Every function returns a status
 * code (#QZ_OK or one of the `QZ_E_` codes; qz_GetError() gives its text)
 * unless its description says otherwise; results travel through output
 * pointers the caller owns. A program calls qz_InitReset() once, then any of
 * the functions, then qz_Release(). Nothing runs in the background and
 * nothing is locked except the I2C bus during one exchange: call the library
 * from one thread.
 *
 * Channels are #qz_channel_t (#QZ_CH_1 is channel 1, also called channel A:
 * input 1 and output 1), except for the front-end switches, which number
 * them 1 and 2. Volts, hertz, degrees and fractions are single-precision
 * floats.
 */
#ifndef QZ_H
#define QZ_H

#include <stdbool.h>
#include <stdint.h>

/**
 * Marks a function the shared library exports; everything else in it is
 * hidden. Inside the library the functions are protected: its own calls stay
 * with its own functions even when a program defines one of the same name.
 */
#if defined(__GNUC__) && defined(QZ_BUILDING_LIBRARY)
#define QZ_API __attribute__((visibility("protected")))
#elif defined(__GNUC__)
#define QZ_API __attribute__((visibility("default")))
#else
#define QZ_API
#endif

/** Marks a variable the shared library exports. Variables stay default: a
 *  program's copy of one is the one the library uses too. */
#if defined(__GNUC__)
#define QZ_API_DATA __attribute__((visibility("default")))
#else
#define QZ_API_DATA
#endif

#ifdef __cplusplus
extern "C" {
#endif

/**
 * @defgroup qz_status Status codes and version
 * @brief What every function returns, its text, and the library's version.
 * @{
 */

/** Status codes. qz_GetError() gives the text of each. */
enum {
    QZ_OK = 0,                  /**< Success: "OK". */
    QZ_E_EEPROM_OPEN = 1,       /**< The calibration EEPROM (or an analog input's file) could not be opened. */
    QZ_E_MEM_OPEN = 2,          /**< The FPGA's UIO device could not be opened. */
    QZ_E_MEM_CLOSE = 3,         /**< The UIO device could not be closed. */
    QZ_E_MEM_MAP = 4,           /**< A register window could not be mapped, or the library is not initialised. */
    QZ_E_MEM_UNMAP = 5,         /**< A register window could not be unmapped. */
    QZ_E_OUT_OF_RANGE = 6,      /**< A value outside its range. */
    QZ_E_LED_DIRECTION = 7,     /**< An LED can only be an output. */
    QZ_E_READ_ONLY = 8,         /**< A read-only field cannot be changed. */
    QZ_E_WRITE_INPUT_PIN = 9,   /**< A digital pin that is an input cannot be driven. */
    QZ_E_PIN_NUMBER = 10,       /**< A pin or channel number that does not exist. */
    QZ_E_UNINIT_ARGUMENT = 11,  /**< A null pointer where a result is to be stored. */
    QZ_E_CALIB_FIND = 12,       /**< No saved calibration record to restore. */
    QZ_E_CALIB_READ = 13,       /**< The calibration record could not be read. */
    QZ_E_BUFFER_TOO_SMALL = 14, /**< The caller's buffer cannot take the samples asked for. */
    QZ_E_INVALID_PARAMETER = 15,/**< A value that is not one of the choices. */
    QZ_E_UNSUPPORTED = 16,      /**< A choice the board does not support. */
    QZ_E_NOT_NORMALIZED = 17,   /**< A waveform sample outside -1.0 to 1.0. */
    QZ_E_BUS_OPEN = 18,         /**< The I2C bus could not be opened. */
    QZ_E_BUS_CLOSE = 19,        /**< The I2C bus could not be closed. */
    QZ_E_BUS_ACCESS = 20,       /**< The I2C device could not be addressed. */
    QZ_E_BUS_READ = 21,         /**< An I2C read failed. */
    QZ_E_BUS_WRITE = 22         /**< An I2C write failed (also: a front-end relay did not switch). */
};

/**
 * The library's version: "<version> (<revision>)", for example
 * "1.0.0-0-abc1234 (abc1234)".
 * Needs no initialisation.
 * @return A buffer of the library's, rewritten on every call (50 bytes at most).
 */
QZ_API const char* qz_GetVersion(void);

/**
 * The text of a status code.
 * Needs no initialisation.
 * @param errorCode A status code.
 * @return A static string; "Unknown error" for codes outside 0 to 22.
 */
QZ_API const char* qz_GetError(int errorCode);

/** @} */

/** Channel of the board: input and output of the same number. */
typedef enum {
    QZ_CH_1 = 0, /**< Channel 1 (A): input 1, output 1. */
    QZ_CH_2 = 1  /**< Channel 2 (B): input 2, output 2. */
} qz_channel_t;

/**
 * @defgroup qz_conversions Conversions between codes and volts
 * @brief The conversions the library applies to every sample and setting.
 *
 * A code is a `bits`-bit two's-complement number in the low bits of a word
 * (bits 1 to 31; other widths give 0); the board's converters use 14 bits,
 * stored as 0 to 16383. A full-scale code encodes volts / 100 * 2^32: the
 * calibration record stores its gains so, and 0 stands for an uncalibrated
 * gain of 1.0 V. None of these functions can fail or needs initialisation.
 * @{
 */

/**
 * Full-scale code to volts.
 * @param full_scale_code A full-scale code.
 * @return Volts; a code of 0 gives 1.0.
 */
QZ_API float qz_cmn_CalibFullScaleToVoltage(uint32_t full_scale_code);

/**
 * Volts to a full-scale code, truncating.
 * @param volts Volts, 0 to just under 100.
 * @return The code; negative volts and NaN give 0, 100 V or more 0xFFFFFFFF.
 */
QZ_API uint32_t qz_cmn_CalibFullScaleFromVoltage(float volts);

/**
 * A raw converter code to volts, with the calibration applied.
 * @param bits         Width of the code (14 on this board).
 * @param code         The raw code in the low bits.
 * @param calib_scale  Full-scale code of the calibration gain.
 * @param calib_offset Calibration offset in codes, taken off the code.
 * @param full_scale   Range in volts that 2^(bits-1) stands for (1.0 or 20.0).
 * @param user_offset  Volts added to the result.
 * @return Volts. The calibrated code is limited to -2^(bits-1) .. 2^(bits-1).
 */
QZ_API float qz_cmn_CnvCntToV(uint32_t bits, uint32_t code, uint32_t calib_scale,
                              int calib_offset, float full_scale, float user_offset);

/**
 * The same conversion as qz_cmn_CnvCntToV(), under a second name.
 * @param bits         Width of the code.
 * @param code         The raw code.
 * @param calib_scale  Full-scale code of the calibration gain.
 * @param calib_offset Calibration offset in codes.
 * @param full_scale   Range in volts.
 * @param user_offset  Volts added to the result.
 * @return Volts.
 */
QZ_API float qz_CmnCnvCntToV(uint32_t bits, uint32_t code, uint32_t calib_scale,
                             int calib_offset, float full_scale, float user_offset);

/**
 * Volts to a stored code, with the calibration applied.
 * @param bits         Width of the code.
 * @param ratio_flag   Scale the calibration gain by 20 / full_scale (as the
 *                     acquisition does for its 1 V range).
 * @param calib_scale  Full-scale code of the calibration gain; 0 applies none.
 * @param calib_offset Calibration offset in codes, added to the code.
 * @param voltage      Volts; beyond ±full_scale they saturate, NaN codes as 0 V.
 * @param full_scale   Range in volts.
 * @param user_offset  Volts taken off before coding.
 * @return The stored code, 0 to 2^bits - 1 (negative codes in two's complement).
 */
QZ_API int qz_cmn_CnvVToCnt(uint32_t bits, bool ratio_flag, uint32_t calib_scale,
                            int calib_offset, float voltage, float full_scale,
                            float user_offset);

/** @} */

/**
 * @defgroup qz_calibration_record Calibration record
 * @brief The board's calibration, kept in its EEPROM and cached by the library.
 *
 * The record is 24 32-bit words at byte 8 of the EEPROM
 * (/sys/bus/i2c/devices/0-0050/eeprom). The library reads it into a cache at
 * qz_InitReset() and applies the cached words to every conversion of the
 * generator and the acquisition. Full-scale words are full-scale codes (see
 * @ref qz_conversions), offsets are in converter codes.
 * @{
 */

/**
 * Calibration record, stored as it is in the EEPROM.
 *
 * Front-end blocks: 1 the 20 V range AC coupled, 2 the 20 V range DC
 * coupled, 3 the 1 V range AC coupled, 4 the 1 V range DC coupled. The
 * front-end full-scale words of the 1 V range (blocks 3 and 4) hold about
 * 20 V, those of the 20 V range about 1 V.
 */
typedef struct {
    uint32_t gen_ch1_fs;      /**< Output 1, gain x1: full scale (about 1.0 V). */
    uint32_t gen_ch2_fs;      /**< Output 2, gain x1: full scale. */
    int32_t gen_ch1_offs;     /**< Output 1, gain x1: offset in codes. */
    int32_t gen_ch2_offs;     /**< Output 2, gain x1: offset in codes. */
    uint32_t gen_ch1_fs_x5;   /**< Output 1, gain x5: full scale (about 5.0 V). */
    uint32_t gen_ch2_fs_x5;   /**< Output 2, gain x5: full scale. */
    int32_t gen_ch1_offs_x5;  /**< Output 1, gain x5: offset in codes. */
    int32_t gen_ch2_offs_x5;  /**< Output 2, gain x5: offset in codes. */
    uint32_t fe_ch1_fs_1;     /**< Input 1, block 1 (20 V range, AC): full scale. */
    uint32_t fe_ch2_fs_1;     /**< Input 2, block 1: full scale. */
    int32_t fe_ch1_offs_1;    /**< Input 1, block 1: offset in codes. */
    int32_t fe_ch2_offs_1;    /**< Input 2, block 1: offset in codes. */
    uint32_t fe_ch1_fs_2;     /**< Input 1, block 2 (20 V range, DC): full scale. */
    uint32_t fe_ch2_fs_2;     /**< Input 2, block 2: full scale. */
    int32_t fe_ch1_offs_2;    /**< Input 1, block 2: offset in codes. */
    int32_t fe_ch2_offs_2;    /**< Input 2, block 2: offset in codes. */
    uint32_t fe_ch1_fs_3;     /**< Input 1, block 3 (1 V range, AC): full scale. */
    uint32_t fe_ch2_fs_3;     /**< Input 2, block 3: full scale. */
    int32_t fe_ch1_offs_3;    /**< Input 1, block 3: offset in codes. */
    int32_t fe_ch2_offs_3;    /**< Input 2, block 3: offset in codes. */
    uint32_t fe_ch1_fs_4;     /**< Input 1, block 4 (1 V range, DC): full scale. */
    uint32_t fe_ch2_fs_4;     /**< Input 2, block 4: full scale. */
    int32_t fe_ch1_offs_4;    /**< Input 1, block 4: offset in codes. */
    int32_t fe_ch2_offs_4;    /**< Input 2, block 4: offset in codes. */
} qz_calib_params_t;

/**
 * Reads the record from the EEPROM into the cache again.
 * @return Always #QZ_OK: without a readable EEPROM the cache keeps what it
 *         held (all zero at start).
 */
QZ_API int qz_CalibInit(void);

/**
 * A copy of the cached record, the one in effect.
 * @return The record.
 */
QZ_API qz_calib_params_t qz_GetCalibrationSettings(void);

/**
 * Writes the nominal record (every full scale its nominal volts, every
 * offset 0) to the EEPROM and caches it.
 * @return The status of the write: #QZ_E_EEPROM_OPEN without an EEPROM (the
 *         cache is nominal all the same).
 */
QZ_API int qz_CalibrationReset(void);

/**
 * Puts back the record saved when the last calibration procedure of this
 * process started, into the EEPROM and the cache.
 * @return The status of the write; #QZ_E_CALIB_FIND, nothing written, when
 *         no procedure has run in this process.
 */
QZ_API int qz_CalibrationSetCachedParams(void);

/**
 * Writes a record to the EEPROM only; the cache takes it at the next
 * qz_CalibInit() (or qz_InitReset()).
 * @param calib_params The record.
 * @return #QZ_OK; #QZ_E_EEPROM_OPEN when the EEPROM cannot be opened for
 *         writing (it is never created).
 */
QZ_API int qz_CalibrationWriteParams(qz_calib_params_t calib_params);

/**
 * Reads the record from the EEPROM only; the cache is not touched. Tells
 * what qz_InitReset() and qz_CalibInit() do not: whether the EEPROM could
 * be read at all.
 * @param calib_params Receives the record; left as it was on a failure.
 * @return #QZ_OK; #QZ_E_EEPROM_OPEN when the EEPROM cannot be opened;
 *         #QZ_E_CALIB_FIND or #QZ_E_CALIB_READ when it holds no whole
 *         record; #QZ_E_UNINIT_ARGUMENT for NULL.
 */
QZ_API int qz_CalibrationReadParams(qz_calib_params_t* calib_params);

/** Words of a record: qz_CalibrationCheck() reports this many checks. */
#define QZ_CALIB_WORD_COUNT 24
/** A full-scale word is plausible within this fraction (20 %) of its nominal volts. */
#define QZ_CALIB_FULL_SCALE_BAND 0.2
/** An offset word is plausible within this many codes of 0 (1/16 of the converters' range). */
#define QZ_CALIB_OFFSET_LIMIT 512

/** Verdict on one word of a record. */
typedef enum {
    QZ_CALIB_WORD_OK = 0,    /**< Within its band. */
    QZ_CALIB_WORD_BELOW = 1, /**< Below its band. */
    QZ_CALIB_WORD_ABOVE = 2  /**< Above its band. */
} qz_calib_verdict_t;

/** One word's check: its value, the band it is checked against (both ends
 *  included) and the verdict. Full-scale words are in volts, offsets in codes. */
typedef struct {
    qz_calib_verdict_t verdict; /**< The verdict. */
    float value;                /**< The word: volts of a full scale, codes of an offset. */
    float low;                  /**< Lowest plausible value. */
    float high;                 /**< Highest plausible value. */
} qz_calib_word_check_t;

/**
 * Tells whether each word of a record lies near what a working board holds.
 *
 * The library uses any record as it stands: a damaged one gives outputs and
 * readings far off with every status #QZ_OK. A full-scale word, read as volts
 * (0 reads as 1.0 V), must lie within #QZ_CALIB_FULL_SCALE_BAND of its
 * nominal full scale: 1.0 V for the generator at x1, 5.0 V at x5, 1.0 V for
 * front-end blocks 1 and 2, 20.0 V for blocks 3 and 4. An offset must lie
 * within #QZ_CALIB_OFFSET_LIMIT codes of 0. The record of
 * qz_CalibrationReset() holds 1.0 V in the x5 words and so fails there: with
 * it an output at x5 plays five times the amplitude asked. Check the record
 * in use with qz_GetCalibrationSettings(). Needs no initialisation.
 * @param params The record.
 * @param checks NULL, or #QZ_CALIB_WORD_COUNT entries: checks[i] receives the
 *               check of word i in storage order.
 * @return #QZ_OK when every word is plausible, #QZ_E_OUT_OF_RANGE when any is
 *         not, #QZ_E_UNINIT_ARGUMENT for a NULL record (checks untouched).
 */
QZ_API int qz_CalibrationCheck(const qz_calib_params_t* params, qz_calib_word_check_t* checks);

/** @} */

/**
 * @defgroup qz_lifecycle Lifecycle and reset
 * @brief Opening the board, putting it into its defaults, closing it.
 * @{
 */

/**
 * Opens the board: the UIO device /dev/uio/api, the calibration record, and
 * the housekeeping, analog, generator and oscilloscope register windows.
 * @param reset Non-zero: also clear the PLL enable bit and put every block
 *              into its defaults (qz_Reset()). 0: no register is written, so
 *              what the board plays goes on.
 * @return #QZ_OK; #QZ_E_MEM_OPEN without the device; #QZ_E_MEM_MAP when a
 *         window cannot be mapped (those mapped before stay mapped until
 *         qz_Release()). A missing or unreadable EEPROM is no failure: the
 *         cache keeps what it held.
 */
QZ_API int qz_InitReset(int reset);

/**
 * Unmaps the windows and closes the device. The FPGA keeps its settings: an
 * output goes on playing.
 * @return Always #QZ_OK.
 */
QZ_API int qz_Release(void);

/**
 * Puts every block into its defaults: digital pins (qz_DpinReset()), analog
 * outputs (qz_ApinReset()), generator (qz_GenReset()) and acquisition
 * (qz_AcqReset()). Needs an initialised library.
 * @return Always #QZ_OK.
 */
QZ_API int qz_Reset(void);

/**
 * Opens the board and resets it: qz_InitReset(1).
 * @return As qz_InitReset().
 */
QZ_API int qz_Init(void);

/** @} */

/**
 * @defgroup qz_housekeeping Housekeeping and digital pins
 * @brief Identification, LEDs, the two banks of expansion lines, the PLL.
 *
 * Before qz_InitReset(), and after qz_Release(), every function answers
 * #QZ_E_MEM_MAP; a null output pointer gives #QZ_E_UNINIT_ARGUMENT. A pin
 * number outside 0 to 47 gives #QZ_E_PIN_NUMBER and touches no register.
 * Checks come in this order: pin number, window, output pointer. A refused
 * call changes nothing.
 * @{
 */

/** Digital pins: 0-7 the LEDs (always outputs), 8-15 expansion P lines 0-7,
 *  16-47 expansion N lines 0-31 (pin 16 + n is bit n of the N registers). */
typedef enum {
    QZ_LED0 = 0, /**< LED 0. */
    QZ_LED1,     /**< LED 1. */
    QZ_LED2,     /**< LED 2. */
    QZ_LED3,     /**< LED 3. */
    QZ_LED4,     /**< LED 4. */
    QZ_LED5,     /**< LED 5. */
    QZ_LED6,     /**< LED 6. */
    QZ_LED7,     /**< LED 7. */
    QZ_DIO0_P = 8, /**< Expansion line P0. */
    QZ_DIO1_P,   /**< Expansion line P1. */
    QZ_DIO2_P,   /**< Expansion line P2. */
    QZ_DIO3_P,   /**< Expansion line P3. */
    QZ_DIO4_P,   /**< Expansion line P4. */
    QZ_DIO5_P,   /**< Expansion line P5. */
    QZ_DIO6_P,   /**< Expansion line P6. */
    QZ_DIO7_P,   /**< Expansion line P7. */
    QZ_DIO0_N = 16, /**< Expansion line N0 (N1 to N31 follow, up to pin 47). */
    QZ_DIO1_N,   /**< Expansion line N1. */
    QZ_DIO2_N,   /**< Expansion line N2. */
    QZ_DIO3_N,   /**< Expansion line N3. */
    QZ_DIO4_N,   /**< Expansion line N4. */
    QZ_DIO5_N,   /**< Expansion line N5. */
    QZ_DIO6_N,   /**< Expansion line N6. */
    QZ_DIO7_N,   /**< Expansion line N7. */
    QZ_DPIN_LAST = 47 /**< The last pin, expansion line N31. */
} qz_dpin_t;

/** Direction of a digital pin. */
typedef enum {
    QZ_PIN_DIR_IN = 0, /**< Input. */
    QZ_PIN_DIR_OUT = 1 /**< Output. */
} qz_pin_direction_t;

/** Level of a digital pin. */
typedef enum {
    QZ_PIN_LOW = 0, /**< Low. */
    QZ_PIN_HIGH = 1 /**< High. */
} qz_pin_state_t;

/**
 * The board's identification word.
 * @param id Receives the word.
 * @return #QZ_OK, or as the group says.
 */
QZ_API int qz_IdGetID(uint32_t* id);

/**
 * The 64-bit device DNA of the FPGA, unique per chip.
 * @param dna Receives the DNA.
 * @return #QZ_OK, or as the group says.
 */
QZ_API int qz_IdGetDNA(uint64_t* dna);

/**
 * Sets all eight LEDs at once: bit n lights LED n.
 * @param state The LED register.
 * @return #QZ_OK, or #QZ_E_MEM_MAP.
 */
QZ_API int qz_LEDSetState(uint32_t state);

/**
 * Reads the LED register.
 * @param state Receives it: bit n is LED n.
 * @return #QZ_OK, or as the group says.
 */
QZ_API int qz_LEDGetState(uint32_t* state);

/**
 * Sets the directions of expansion lines P0-P7 at once.
 * @param direction Bit n set: line Pn is an output.
 * @return #QZ_OK, or #QZ_E_MEM_MAP.
 */
QZ_API int qz_GPIOpSetDirection(uint32_t direction);

/**
 * Reads the directions of expansion lines P0-P7.
 * @param direction Receives them: bit n set, line Pn is an output.
 * @return #QZ_OK, or as the group says.
 */
QZ_API int qz_GPIOpGetDirection(uint32_t* direction);

/**
 * Sets the directions of expansion lines N0-N31 at once.
 * @param direction Bit n set: line Nn is an output.
 * @return #QZ_OK, or #QZ_E_MEM_MAP.
 */
QZ_API int qz_GPIOnSetDirection(uint32_t direction);

/**
 * Reads the directions of expansion lines N0-N31.
 * @param direction Receives them: bit n set, line Nn is an output.
 * @return #QZ_OK, or as the group says.
 */
QZ_API int qz_GPIOnGetDirection(uint32_t* direction);

/**
 * Sets the levels that expansion lines P0-P7 drive (where they are outputs).
 * @param state Bit n: the level line Pn drives.
 * @return #QZ_OK, or #QZ_E_MEM_MAP.
 */
QZ_API int qz_GPIOpSetState(uint32_t state);

/**
 * Reads the levels seen on expansion lines P0-P7, inputs included (not the
 * levels driven).
 * @param state Receives them: bit n is line Pn.
 * @return #QZ_OK, or as the group says.
 */
QZ_API int qz_GPIOpGetState(uint32_t* state);

/**
 * Sets the levels that expansion lines N0-N31 drive (where they are outputs).
 * @param state Bit n: the level line Nn drives.
 * @return #QZ_OK, or #QZ_E_MEM_MAP.
 */
QZ_API int qz_GPIOnSetState(uint32_t state);

/**
 * Reads the levels seen on expansion lines N0-N31, inputs included.
 * @param state Receives them: bit n is line Nn.
 * @return #QZ_OK, or as the group says.
 */
QZ_API int qz_GPIOnGetState(uint32_t* state);

/**
 * Digital pins to their defaults: every expansion line an input driving
 * low, the LEDs off, the digital loop-back off.
 * @return #QZ_OK, or #QZ_E_MEM_MAP.
 */
QZ_API int qz_DpinReset(void);

/**
 * Sets the direction of one digital pin.
 * @param pin       The pin, 0 to 47.
 * @param direction For an expansion line, bit 0 counts. An LED accepts only
 *                  #QZ_PIN_DIR_OUT.
 * @return #QZ_OK; #QZ_E_LED_DIRECTION for an LED made an input (nothing
 *         written); or as the group says.
 */
QZ_API int qz_DpinSetDirection(qz_dpin_t pin, qz_pin_direction_t direction);

/**
 * Reads the direction of one digital pin (LEDs are always outputs).
 * @param pin       The pin, 0 to 47.
 * @param direction Receives the direction.
 * @return #QZ_OK, or as the group says.
 */
QZ_API int qz_DpinGetDirection(qz_dpin_t pin, qz_pin_direction_t* direction);

/**
 * Drives one digital pin.
 * @param pin   The pin, 0 to 47.
 * @param state Bit 0 is the level driven.
 * @return #QZ_OK; #QZ_E_WRITE_INPUT_PIN, nothing written, when the pin is an
 *         input; or as the group says.
 */
QZ_API int qz_DpinSetState(qz_dpin_t pin, qz_pin_state_t state);

/**
 * Reads one digital pin: an LED's register bit, or the level seen on an
 * expansion line.
 * @param pin   The pin, 0 to 47.
 * @param state Receives the level.
 * @return #QZ_OK, or as the group says.
 */
QZ_API int qz_DpinGetState(qz_dpin_t pin, qz_pin_state_t* state);

/**
 * Switches the loop-back of the expansion lines (each P line to the N line
 * of the same number) on or off.
 * @param enable 1 on, 0 off; written to the register as given.
 * @return #QZ_OK, or #QZ_E_MEM_MAP.
 */
QZ_API int qz_EnableDigitalLoop(int enable);

/**
 * Reads whether the PLL control is enabled (bit 0 of the PLL register).
 * @param enabled Receives it.
 * @return #QZ_OK, or as the group says.
 */
QZ_API int qz_GetPllControlEnable(bool* enabled);

/**
 * Enables or disables the PLL control (bit 0, written with a 16-bit access
 * of the register's low half).
 * @param enable Enable it.
 * @return #QZ_OK, or #QZ_E_MEM_MAP.
 */
QZ_API int qz_SetPllControlEnable(bool enable);

/**
 * Reads whether the PLL is locked (bit 8 of the PLL register).
 * @param locked Receives it.
 * @return #QZ_OK, or as the group says.
 */
QZ_API int qz_GetPllControlLocked(bool* locked);

/** @} */

/**
 * @defgroup qz_analog Analog pins
 * @brief The four slow analog outputs and the four slow analog inputs.
 *
 * Outputs: raw 0 to 156 is 0 to 1.8 V, written to the analog-mixed-signal
 * window. Inputs: the XADC converter's raw 0 to 4095 is 0 to 7.0 V, read from
 * its sysfs file at every call. The output functions answer #QZ_E_MEM_MAP
 * before qz_InitReset() and after qz_Release(); inputs and ranges need no
 * initialisation. A null output pointer gives #QZ_E_UNINIT_ARGUMENT. Checks
 * come in this order: pin number, value, window, output pointer; a refused
 * call changes nothing and writes no output.
 * @{
 */

/** Combined numbering of the analog pins. */
typedef enum {
    QZ_AOUT0 = 0, /**< Analog output 0. */
    QZ_AOUT1,     /**< Analog output 1. */
    QZ_AOUT2,     /**< Analog output 2. */
    QZ_AOUT3,     /**< Analog output 3. */
    QZ_AIN0 = 4,  /**< Analog input 0. */
    QZ_AIN1,      /**< Analog input 1. */
    QZ_AIN2,      /**< Analog input 2. */
    QZ_AIN3       /**< Analog input 3. */
} qz_apin_t;

/**
 * Sets an analog output in raw units.
 * @param pin   Output 0 to 3 (else #QZ_E_PIN_NUMBER).
 * @param value 0 to 156 (0 to 1.8 V); above gives #QZ_E_OUT_OF_RANGE.
 * @return #QZ_OK, or as the group says.
 */
QZ_API int qz_AOpinSetValueRaw(int pin, uint32_t value);

/**
 * Sets an analog output in volts, truncated to raw units.
 * @param pin   Output 0 to 3 (else #QZ_E_PIN_NUMBER).
 * @param value 0 to 1.8 V; negative volts give 0; volts (NaN included) that
 *              convert to more than 156 give #QZ_E_OUT_OF_RANGE.
 * @return #QZ_OK, or as the group says.
 */
QZ_API int qz_AOpinSetValue(int pin, float value);

/**
 * Reads an analog output's setting in raw units.
 * @param pin   Output 0 to 3.
 * @param value Receives 0 to 156.
 * @return #QZ_OK, or as the group says.
 */
QZ_API int qz_AOpinGetValueRaw(int pin, uint32_t* value);

/**
 * Reads an analog output's setting in volts.
 * @param pin   Output 0 to 3.
 * @param value Receives 0 to 1.8 V.
 * @return #QZ_OK, or as the group says.
 */
QZ_API int qz_AOpinGetValue(int pin, float* value);

/**
 * All four analog outputs to 0 V.
 * @return #QZ_OK, or #QZ_E_MEM_MAP.
 */
QZ_API int qz_AOpinReset(void);

/**
 * The range of the analog outputs: 0.0 and 1.8 V for any pin number.
 * @param pin     Ignored.
 * @param min_val Receives 0.0.
 * @param max_val Receives 1.8.
 * @return #QZ_OK, or #QZ_E_UNINIT_ARGUMENT.
 */
QZ_API int qz_AOpinGetRange(int pin, float* min_val, float* max_val);

/**
 * Reads an analog input in raw units.
 * @param pin   Input 0 to 3 (else #QZ_E_PIN_NUMBER).
 * @param value Receives 0 to 4095; written only on #QZ_OK.
 * @return #QZ_OK; #QZ_E_EEPROM_OPEN when the input's file cannot be opened
 *         (no XADC driver) or holds no number; #QZ_E_OUT_OF_RANGE when it
 *         holds a number outside 0 to 4095; #QZ_E_UNINIT_ARGUMENT.
 */
QZ_API int qz_AIpinGetValueRaw(int pin, uint32_t* value);

/**
 * Reads an analog input in volts.
 * @param pin   Input 0 to 3 (else #QZ_E_PIN_NUMBER).
 * @param value Receives 0 to 7.0 V; written only on #QZ_OK.
 * @return As qz_AIpinGetValueRaw().
 */
QZ_API int qz_AIpinGetValue(int pin, float* value);

/**
 * Sets an analog output in raw units, by combined number.
 * @param pin   0 to 3; inputs (4 to 7) and other numbers give #QZ_E_PIN_NUMBER.
 * @param value As qz_AOpinSetValueRaw().
 * @return As qz_AOpinSetValueRaw().
 */
QZ_API int qz_ApinSetValueRaw(qz_apin_t pin, uint32_t value);

/**
 * Sets an analog output in volts, by combined number.
 * @param pin   0 to 3; inputs (4 to 7) and other numbers give #QZ_E_PIN_NUMBER.
 * @param value As qz_AOpinSetValue().
 * @return As qz_AOpinSetValue().
 */
QZ_API int qz_ApinSetValue(qz_apin_t pin, float value);

/**
 * Reads an analog pin in raw units: an output's setting or an input.
 * @param pin   0 to 7 (else #QZ_E_PIN_NUMBER).
 * @param value Receives the raw value.
 * @return As qz_AOpinGetValueRaw() or qz_AIpinGetValueRaw().
 */
QZ_API int qz_ApinGetValueRaw(qz_apin_t pin, uint32_t* value);

/**
 * Reads an analog pin in volts: an output's setting or an input.
 * @param pin   0 to 7 (else #QZ_E_PIN_NUMBER).
 * @param value Receives volts.
 * @return As qz_AOpinGetValue() or qz_AIpinGetValue().
 */
QZ_API int qz_ApinGetValue(qz_apin_t pin, float* value);

/**
 * The range of an analog pin: outputs 0.0 and 1.8 V, inputs 0.0 and 7.0 V.
 * @param pin     0 to 7 (else #QZ_E_PIN_NUMBER).
 * @param min_val Receives the low end.
 * @param max_val Receives the high end.
 * @return #QZ_OK, #QZ_E_PIN_NUMBER or #QZ_E_UNINIT_ARGUMENT.
 */
QZ_API int qz_ApinGetRange(qz_apin_t pin, float* min_val, float* max_val);

/**
 * All analog outputs to 0 V.
 * @return #QZ_OK, or #QZ_E_MEM_MAP.
 */
QZ_API int qz_ApinReset(void);

/** @} */

/**
 * @defgroup qz_generator Generator
 * @brief The two outputs: waveform, frequency, amplitude, bursts, gain.
 *
 * Each output plays a table of 16384 entries through a phase counter,
 * continuously or in bursts, through an output relay of gain x1 or x5.
 * The library caches each output's settings; a change of frequency, phase,
 * kind, duty cycle (or of the samples while the kind is arbitrary) rebuilds
 * the output's whole table from the cache. Opening the board without reset
 * leaves what it plays, while the cache holds the defaults.
 *
 * Channel arguments are #qz_channel_t; any other number gives
 * #QZ_E_PIN_NUMBER. A value check, where listed, comes before the channel
 * check. Rejected values (NaN included) change nothing. Before
 * qz_InitReset(), and after qz_Release(), every function answers
 * #QZ_E_MEM_MAP; a null output pointer gives #QZ_E_UNINIT_ARGUMENT.
 * @{
 */

/** Waveform kinds. */
typedef enum {
    QZ_WAVEFORM_SINE = 0,      /**< Sine. */
    QZ_WAVEFORM_SQUARE = 1,    /**< Square. */
    QZ_WAVEFORM_TRIANGLE = 2,  /**< Triangle. */
    QZ_WAVEFORM_RAMP_UP = 3,   /**< Rising ramp (sawtooth up). */
    QZ_WAVEFORM_RAMP_DOWN = 4, /**< Falling ramp (sawtooth down). */
    QZ_WAVEFORM_DC = 5,        /**< Constant level: the amplitude, plus the offset. */
    QZ_WAVEFORM_PWM = 6,       /**< Pulse of the duty cycle's fraction of the period. */
    QZ_WAVEFORM_ARBITRARY = 7  /**< The samples given to qz_GenArbWaveform(). */
} qz_waveform_t;

/** Generator modes. */
typedef enum {
    QZ_GEN_MODE_CONTINUOUS = 0, /**< Plays without end. */
    QZ_GEN_MODE_BURST = 1,      /**< Plays bursts of whole periods when triggered. */
    QZ_GEN_MODE_RESERVED = 2    /**< Not supported: answered with #QZ_E_UNSUPPORTED. */
} qz_gen_mode_t;

/** Generator trigger sources. */
typedef enum {
    QZ_GEN_TRIG_SRC_INTERNAL = 1,   /**< Continuous play, or a burst started by qz_GenTrigger(). */
    QZ_GEN_TRIG_SRC_EXT_2 = 2,      /**< Bursts started by the external trigger, select 2. */
    QZ_GEN_TRIG_SRC_EXT_3 = 3,      /**< Bursts started by the external trigger, select 3. */
    QZ_GEN_TRIG_SRC_GATED_BURST = 4 /**< Gated bursts: the gated-burst bit with external select 2. */
} qz_gen_trig_src_t;

/** Output gain. */
typedef enum {
    QZ_GEN_GAIN_X1 = 0, /**< Gain x1: up to 1 V. */
    QZ_GEN_GAIN_X5 = 1  /**< Gain x5: up to 5 V. */
} qz_gen_gain_t;

/**
 * Both outputs to their defaults: disabled, continuous 1000 Hz sine of
 * 1.0 V, offset 0, duty cycle 0.5, phase 0, internal trigger, burst count 1,
 * one repetition, gain x1.
 * @return Always #QZ_OK.
 */
QZ_API int qz_GenReset(void);

/**
 * Lets an output play (clears its output-disable bit).
 * @param channel The output.
 * @return #QZ_OK, or as the group says.
 */
QZ_API int qz_GenOutEnable(qz_channel_t channel);

/**
 * Holds an output at rest (sets its output-disable bit); its settings stay.
 * @param channel The output.
 * @return #QZ_OK, or as the group says.
 */
QZ_API int qz_GenOutDisable(qz_channel_t channel);

/**
 * Reads whether an output is enabled.
 * @param channel The output.
 * @param value   Receives true when it may play.
 * @return #QZ_OK, or as the group says.
 */
QZ_API int qz_GenOutIsEnabled(qz_channel_t channel, bool* value);

/**
 * Sets the amplitude: the output swings from -amplitude to +amplitude
 * around its offset.
 * @param channel   The output.
 * @param amplitude Volts, coded with the calibration of the gain in force;
 *                  beyond the full scale they clamp. NaN gives
 *                  #QZ_E_OUT_OF_RANGE.
 * @return #QZ_OK, or as the group says.
 */
QZ_API int qz_GenAmp(qz_channel_t channel, float amplitude);

/**
 * Reads the amplitude back from its register.
 * @param channel   The output.
 * @param amplitude Receives the volts the register codes under the current gain.
 * @return #QZ_OK, or as the group says.
 */
QZ_API int qz_GenGetAmp(qz_channel_t channel, float* amplitude);

/**
 * Sets the DC offset added to the signal.
 * @param channel The output.
 * @param offset  Volts, coded with the calibration of the gain in force;
 *                beyond the full scale they clamp. NaN gives
 *                #QZ_E_OUT_OF_RANGE.
 * @return #QZ_OK, or as the group says.
 */
QZ_API int qz_GenOffset(qz_channel_t channel, float offset);

/**
 * Reads the offset back from its register.
 * @param channel The output.
 * @param offset  Receives the volts the register codes under the current gain.
 * @return #QZ_OK, or as the group says.
 */
QZ_API int qz_GenGetOffset(qz_channel_t channel, float* offset);

/**
 * Sets the frequency at which the table (one period) is played.
 * @param channel   The output.
 * @param frequency 0 to 125000000 Hz, else #QZ_E_OUT_OF_RANGE.
 * @return #QZ_OK, or as the group says.
 */
QZ_API int qz_GenFreq(qz_channel_t channel, float frequency);

/**
 * Reads the frequency back from the phase counter's step.
 * @param channel   The output.
 * @param frequency Receives it in whole hertz.
 * @return #QZ_OK, or as the group says.
 */
QZ_API int qz_GenGetFreq(qz_channel_t channel, float* frequency);

/**
 * Sets the phase at which the period starts.
 * @param channel The output.
 * @param phase   -360 to 360 degrees, else #QZ_E_OUT_OF_RANGE; kept as 0
 *                to 360 (a negative phase has 360 added).
 * @return #QZ_OK, or as the group says.
 */
QZ_API int qz_GenPhase(qz_channel_t channel, float phase);

/**
 * Reads the phase from the cache.
 * @param channel The output.
 * @param phase   Receives 0 to 360 degrees.
 * @return #QZ_OK, or as the group says.
 */
QZ_API int qz_GenGetPhase(qz_channel_t channel, float* phase);

/**
 * Sets the waveform kind and rebuilds the table.
 * @param channel The output.
 * @param type    A #qz_waveform_t; any other gives #QZ_E_INVALID_PARAMETER
 *                (checked after the channel).
 * @return #QZ_OK, or as the group says.
 */
QZ_API int qz_GenWaveform(qz_channel_t channel, qz_waveform_t type);

/**
 * Reads the waveform kind from the cache.
 * @param channel The output.
 * @param type    Receives the kind.
 * @return #QZ_OK, or as the group says.
 */
QZ_API int qz_GenGetWaveform(qz_channel_t channel, qz_waveform_t* type);

/**
 * Stores one period of an arbitrary signal, played while the kind is
 * #QZ_WAVEFORM_ARBITRARY (the table is rebuilt at once when it is). The rest
 * of the 16384-entry table is zeroed.
 * @param channel The output.
 * @param data    The samples, each -1.0 to 1.0 (scaled by the amplitude).
 * @param length  Number of samples, at most 16384 (#QZ_ACQ_BUFFER_SIZE).
 * @return #QZ_OK; #QZ_E_OUT_OF_RANGE for a longer array;
 *         #QZ_E_NOT_NORMALIZED for a sample outside -1.0 to 1.0 or NaN; or
 *         as the group says. Nothing is stored on failure.
 */
QZ_API int qz_GenArbWaveform(qz_channel_t channel, const float* data, uint32_t length);

/**
 * Copies the stored arbitrary samples.
 * @param channel The output.
 * @param data    Receives the samples: room for 16384 floats (at least the
 *                length last given).
 * @param length  Receives the number of samples last given.
 * @return #QZ_OK, or as the group says.
 */
QZ_API int qz_GenGetArbWaveform(qz_channel_t channel, float* data, uint32_t* length);

/**
 * Sets the duty cycle of the PWM kind and rebuilds the table.
 * @param channel The output.
 * @param ratio   The high part of the period as a fraction, 0 to 100, else
 *                #QZ_E_OUT_OF_RANGE (1.0 and more is high throughout).
 * @return #QZ_OK, or as the group says.
 */
QZ_API int qz_GenDutyCycle(qz_channel_t channel, float ratio);

/**
 * Reads the duty cycle from the cache.
 * @param channel The output.
 * @param ratio   Receives the fraction.
 * @return #QZ_OK, or as the group says.
 */
QZ_API int qz_GenGetDutyCycle(qz_channel_t channel, float* ratio);

/**
 * Switches between continuous play and bursts.
 *
 * Continuous: the burst registers are cleared (the cached burst settings
 * stay, for the next switch to bursts) and the output restarts if its
 * trigger is internal. Burst: the cached burst count, repetitions and period
 * are written again.
 * @param channel The output.
 * @param mode    #QZ_GEN_MODE_CONTINUOUS or #QZ_GEN_MODE_BURST;
 *                #QZ_GEN_MODE_RESERVED gives #QZ_E_UNSUPPORTED, other values
 *                #QZ_E_INVALID_PARAMETER.
 * @return #QZ_OK, or as the group says.
 */
QZ_API int qz_GenMode(qz_channel_t channel, qz_gen_mode_t mode);

/**
 * Reads the mode: burst while the burst count register is not 0.
 * @param channel The output.
 * @param mode    Receives the mode.
 * @return #QZ_OK, or as the group says.
 */
QZ_API int qz_GenGetMode(qz_channel_t channel, qz_gen_mode_t* mode);

/**
 * Sets the number of periods per burst.
 * @param channel The output.
 * @param num     Periods; -1 writes 0, and the output then reads as continuous.
 * @return #QZ_OK, or as the group says.
 */
QZ_API int qz_GenBurstCount(qz_channel_t channel, int num);

/**
 * Reads the number of periods per burst from its register.
 * @param channel The output.
 * @param num     Receives it.
 * @return #QZ_OK, or as the group says.
 */
QZ_API int qz_GenGetBurstCount(qz_channel_t channel, int* num);

/**
 * Sets how many bursts a trigger starts.
 * @param channel     The output.
 * @param repetitions 1 to 50000, or -1 for endless; else #QZ_E_OUT_OF_RANGE.
 * @return #QZ_OK, or as the group says.
 */
QZ_API int qz_GenBurstRepetitions(qz_channel_t channel, int repetitions);

/**
 * Reads the number of bursts per trigger from its register.
 * @param channel     The output.
 * @param repetitions Receives it; endless reads as 0.
 * @return #QZ_OK, or as the group says.
 */
QZ_API int qz_GenGetBurstRepetitions(qz_channel_t channel, int* repetitions);

/**
 * Sets the time from the start of one burst to the start of the next; the
 * pause is what the burst's periods leave of it (at least 1 microsecond).
 * @param channel The output.
 * @param period  1 to 500000000 microseconds, else #QZ_E_OUT_OF_RANGE.
 * @return #QZ_OK, or as the group says.
 */
QZ_API int qz_GenBurstPeriod(qz_channel_t channel, uint32_t period);

/**
 * Reads the burst period, recomputed from the registers (pause, frequency
 * and count), so it can differ from what was set by a microsecond.
 * @param channel The output.
 * @param period  Receives microseconds; 0xFFFFFFFF for bursts at 0 Hz.
 * @return #QZ_OK, or as the group says.
 */
QZ_API int qz_GenGetBurstPeriod(qz_channel_t channel, uint32_t* period);

/**
 * Sets what starts the output: internal (continuous play) or the external
 * trigger (bursts).
 * @param channel The output.
 * @param src     A #qz_gen_trig_src_t; any other gives
 *                #QZ_E_INVALID_PARAMETER and changes nothing else but
 *                clearing the gated-burst bit.
 * @return #QZ_OK, or as the group says.
 */
QZ_API int qz_GenTriggerSource(qz_channel_t channel, qz_gen_trig_src_t src);

/**
 * Reads the trigger source from the registers.
 * @param channel The output.
 * @param src     Receives it (#QZ_GEN_TRIG_SRC_GATED_BURST while the
 *                gated-burst bit is set).
 * @return #QZ_OK, or as the group says.
 */
QZ_API int qz_GenGetTriggerSource(qz_channel_t channel, qz_gen_trig_src_t* src);

/**
 * Starts a burst now (software trigger), switching the output(s) to burst mode.
 * @param channel 0 output 1, 1 output 2, 2 or 3 both at the same instant;
 *                else #QZ_E_OUT_OF_RANGE.
 * @return #QZ_OK, or #QZ_E_MEM_MAP.
 */
QZ_API int qz_GenTrigger(uint32_t channel);

/**
 * Switches an output's temperature protection: while its driver's
 * temperature alarm is on, a protected output is held at 0 V.
 * @param channel The output.
 * @param enable  Protect it.
 * @return #QZ_OK, or as the group says.
 */
QZ_API int qz_SetEnableTempProtection(qz_channel_t channel, bool enable);

/**
 * Reads whether an output's temperature protection is on.
 * @param channel The output.
 * @param enable  Receives it.
 * @return #QZ_OK, or as the group says.
 */
QZ_API int qz_GetEnableTempProtection(qz_channel_t channel, bool* enable);

/**
 * Sets the temperature alarm latch: when set, an alarm once raised stays
 * raised until the latch is cleared.
 * @param channel The output.
 * @param status  Latch the alarm.
 * @return #QZ_OK, or as the group says.
 */
QZ_API int qz_SetLatchTempAlarm(qz_channel_t channel, bool status);

/**
 * Reads the temperature alarm latch bit.
 * @param channel The output.
 * @param status  Receives it.
 * @return #QZ_OK, or as the group says.
 */
QZ_API int qz_GetLatchTempAlarm(qz_channel_t channel, bool* status);

/**
 * Reads the temperature alarm of an output's driver as it is now (or as
 * latched).
 * @param channel The output.
 * @param status  Receives true while the alarm is raised.
 * @return #QZ_OK, or as the group says.
 */
QZ_API int qz_GetRuntimeTempAlarm(qz_channel_t channel, bool* status);

/**
 * Switches an output's gain relay, then rewrites the offset with the new
 * gain's calibration. The amplitude keeps its code, computed with the gain in
 * force when it was set: set the gain first, then the amplitude. Pulses the
 * relay for the front end's pulse time (50 ms by default).
 * @param channel The output.
 * @param gain    0 is x1, any other value x5 (kept as given).
 * @return #QZ_OK; the front end's own result (-1) when it does not switch,
 *         nothing changed; or as the group says.
 */
QZ_API int qz_GenSetGainOut(qz_channel_t channel, int gain);

/**
 * Reads the output gain from the cache.
 * @param channel The output.
 * @param gain    Receives the value last given to qz_GenSetGainOut().
 * @return #QZ_OK, or as the group says.
 */
QZ_API int qz_GenGetGainOut(qz_channel_t channel, int* gain);

/** @} */

/**
 * @defgroup qz_acquisition Acquisition
 * @brief The two inputs: sampling, range, coupling, triggering.
 *
 * Both inputs are sampled at 250 MS/s (divided by the decimation) into
 * circular buffers of 16384 samples. qz_AcqStart() arms the engine; it
 * writes samples and, once the trigger fires, writes as many more as the
 * trigger delay says (8192 + delay) and stops, with the trigger state
 * #QZ_TRIG_STATE_TRIGGERED. Poll the state, sleeping between looks to spare
 * the processor (on an emulated board whose clock is `exact`, board time
 * moves on only while the program sleeps).
 *
 * Channel arguments are #qz_channel_t: 0 is channel 1, every other number
 * channel 2. Before qz_InitReset(), and after qz_Release(), every function
 * that reaches the oscilloscope window answers #QZ_E_MEM_MAP; a null pointer
 * gives #QZ_E_UNINIT_ARGUMENT. Rejected values (NaN included) change nothing.
 * @{
 */

/** Input gain, which selects the input's range. */
typedef enum {
    QZ_GAIN_LV = 0, /**< The 1 V range. */
    QZ_GAIN_HV = 1  /**< The 20 V range. */
} qz_acq_gain_t;

/** Decimation: samples taken from the converters' 250 MS/s. */
typedef enum {
    QZ_DECIM_1 = 0,     /**< Every sample: 4 ns apart. */
    QZ_DECIM_8 = 1,     /**< One in 8: 32 ns. */
    QZ_DECIM_64 = 2,    /**< One in 64: 256 ns. */
    QZ_DECIM_1024 = 3,  /**< One in 1024: 4.096 us. */
    QZ_DECIM_8192 = 4,  /**< One in 8192: 32.768 us. */
    QZ_DECIM_65536 = 5  /**< One in 65536: 262.144 us. */
} qz_acq_decimation_t;

/** Sampling rates: the same six settings as #qz_acq_decimation_t, by rate. */
typedef enum {
    QZ_RATE_DIV1 = 0,     /**< 250 MS/s. */
    QZ_RATE_DIV8 = 1,     /**< 31.25 MS/s. */
    QZ_RATE_DIV64 = 2,    /**< 3.90625 MS/s. */
    QZ_RATE_DIV1024 = 3,  /**< 244140.625 S/s. */
    QZ_RATE_DIV8192 = 4,  /**< 30517.578125 S/s. */
    QZ_RATE_DIV65536 = 5  /**< 3814.697265625 S/s. */
} qz_acq_sampling_rate_t;

/** What a trigger level belongs to. */
typedef enum {
    QZ_TRIG_LEVEL_CH1 = 0, /**< Input 1's level trigger. */
    QZ_TRIG_LEVEL_CH2 = 1, /**< Input 2's level trigger. */
    QZ_TRIG_LEVEL_EXT = 2  /**< The external trigger input, 0 to 9.9 V. */
} qz_trig_level_src_t;

/** Trigger sources: the codes qz_AcqSetTriggerSrc() passes to the
 *  acquisition engine. Codes 10 to 15 never trigger. */
typedef enum {
    QZ_TRIG_SRC_DISABLED = 0,     /**< No trigger: the capture never completes. */
    QZ_TRIG_SRC_NOW = 1,          /**< Triggers as soon as the buffer may be. */
    QZ_TRIG_SRC_CH1_RISING = 2,   /**< Input 1 rises through its trigger level. */
    QZ_TRIG_SRC_CH1_FALLING = 3,  /**< Input 1 falls through its trigger level. */
    QZ_TRIG_SRC_CH2_RISING = 4,   /**< Input 2 rises through its trigger level. */
    QZ_TRIG_SRC_CH2_FALLING = 5,  /**< Input 2 falls through its trigger level. */
    QZ_TRIG_SRC_EXT_RISING = 6,   /**< The external trigger input rises through #QZ_TRIG_LEVEL_EXT's level. */
    QZ_TRIG_SRC_EXT_FALLING = 7,  /**< The external trigger input falls through it. */
    QZ_TRIG_SRC_GEN1 = 8,         /**< Generator output 1 starts a period or a burst. */
    QZ_TRIG_SRC_GEN2 = 9          /**< Generator output 2 starts a period or a burst. */
} qz_acq_trig_src_t;

/** Trigger state, from the engine's trigger-status bit. */
typedef enum {
    QZ_TRIG_STATE_BIT_SET = 0,   /**< The trigger-status bit reads 1. */
    QZ_TRIG_STATE_BIT_CLEAR = 1, /**< The trigger-status bit reads 0. */
    /** The trigger has fired and the samples after it are written. */
    QZ_TRIG_STATE_TRIGGERED = QZ_TRIG_STATE_BIT_SET,
    /** Not triggered (yet): armed and waiting, or not armed. */
    QZ_TRIG_STATE_WAITING = QZ_TRIG_STATE_BIT_CLEAR
} qz_acq_trig_state_t;

/** Answer of the trigger-level functions to a selector outside
 *  #qz_trig_level_src_t; qz_GetError() has no text for it. */
#define QZ_E_TRIG_LEVEL_SOURCE 24

/** Samples in each acquisition buffer, entries in each waveform table. */
#define QZ_ACQ_BUFFER_SIZE 16384

/** The last trigger-source code asked for with qz_AcqSetTriggerSrc(), even
 *  one refused as out of range; 0 at start. */
QZ_API_DATA extern int last_trig_src;

/**
 * Sets the decimation. A trigger delay last set in nanoseconds keeps its
 * duration; one set in samples keeps its count.
 * @param decimation A #qz_acq_decimation_t; above 5 gives #QZ_E_OUT_OF_RANGE.
 * @return #QZ_OK; #QZ_E_OUT_OF_RANGE, nothing changed, also when the delay
 *         in nanoseconds would then need more than 2^31-1 samples; or as the
 *         group says.
 */
QZ_API int qz_AcqSetDecimation(qz_acq_decimation_t decimation);

/**
 * Reads the decimation setting.
 * @param decimation Receives it.
 * @return #QZ_OK; #QZ_E_OUT_OF_RANGE while the register holds a factor not
 *         in the table; or as the group says.
 */
QZ_API int qz_AcqGetDecimation(qz_acq_decimation_t* decimation);

/**
 * Reads the decimation factor.
 * @param factor Receives 1, 8, 64, 1024, 8192 or 65536.
 * @return As qz_AcqGetDecimation().
 */
QZ_API int qz_AcqGetDecimationFactor(uint32_t* factor);

/**
 * Sets the sampling rate: the same setting as qz_AcqSetDecimation().
 * @param sampling_rate A #qz_acq_sampling_rate_t.
 * @return As qz_AcqSetDecimation().
 */
QZ_API int qz_AcqSetSamplingRate(qz_acq_sampling_rate_t sampling_rate);

/**
 * Reads the sampling-rate setting.
 * @param sampling_rate Receives it.
 * @return As qz_AcqGetDecimation().
 */
QZ_API int qz_AcqGetSamplingRate(qz_acq_sampling_rate_t* sampling_rate);

/**
 * Reads the sampling rate in samples per second.
 * @param sampling_rate Receives 250000000 divided by the factor.
 * @return As qz_AcqGetDecimation().
 */
QZ_API int qz_AcqGetSamplingRateHz(float* sampling_rate);

/**
 * Switches averaging: with it each decimated sample is the mean of the
 * converter samples it spans, without it one of them.
 * @param enable Average.
 * @return #QZ_OK, or #QZ_E_MEM_MAP.
 */
QZ_API int qz_AcqSetAveraging(bool enable);

/**
 * Reads whether averaging is on.
 * @param enable Receives it.
 * @return #QZ_OK, or as the group says.
 */
QZ_API int qz_AcqGetAveraging(bool* enable);

/**
 * Switches arm keep: with it the engine goes on writing after a complete
 * capture (the buffers roll, the trigger position stays) until
 * qz_AcqStop(); without it the engine stops.
 * @param enable Keep writing.
 * @return #QZ_OK, or #QZ_E_MEM_MAP.
 */
QZ_API int qz_AcqSetArmKeep(bool enable);

/**
 * Reads whether arm keep is on.
 * @param enable Receives it.
 * @return #QZ_OK, or as the group says.
 */
QZ_API int qz_AcqGetArmKeep(bool* enable);

/**
 * Sets the trigger source.
 * @param source A code 0 to 15 (#qz_acq_trig_src_t), passed to the engine
 *               unchanged; above 15 gives #QZ_E_OUT_OF_RANGE (and is still
 *               kept in #last_trig_src).
 * @return #QZ_OK, or as the group says.
 */
QZ_API int qz_AcqSetTriggerSrc(uint32_t source);

/**
 * Reads the trigger-source code from its register.
 * @param source Receives it.
 * @return #QZ_OK, or as the group says.
 */
QZ_API int qz_AcqGetTriggerSrc(uint32_t* source);

/**
 * Reads whether the trigger has fired and the capture is complete.
 * @param state Receives #QZ_TRIG_STATE_TRIGGERED or #QZ_TRIG_STATE_WAITING.
 * @return #QZ_OK, or as the group says.
 */
QZ_API int qz_AcqGetTriggerState(qz_acq_trig_state_t* state);

/**
 * Sets the trigger delay in decimated samples: the engine writes 8192 +
 * delay samples after the trigger sample, so 0 puts the trigger in the middle
 * of the buffer.
 * @param decimated_data_num Samples; below -8192 it is -8192.
 * @return #QZ_OK, or as the group says.
 */
QZ_API int qz_AcqSetTriggerDelay(int32_t decimated_data_num);

/**
 * Reads the trigger delay in decimated samples.
 * @param decimated_data_num Receives it.
 * @return #QZ_OK, or as the group says.
 */
QZ_API int qz_AcqGetTriggerDelay(int32_t* decimated_data_num);

/**
 * Sets the trigger delay in nanoseconds, rounded to whole samples at the
 * current decimation; it keeps its duration across decimation changes.
 * @param time_ns Nanoseconds.
 * @return #QZ_OK; #QZ_E_OUT_OF_RANGE, nothing written, when the decimation
 *         register holds a factor not in the table or the delay needs more
 *         than 2^31-1 samples; or as the group says.
 */
QZ_API int qz_AcqSetTriggerDelayNs(int64_t time_ns);

/**
 * Reads the trigger delay in nanoseconds at the current decimation.
 * @param time_ns Receives it.
 * @return #QZ_OK; #QZ_E_OUT_OF_RANGE while the decimation register holds a
 *         factor not in the table; or as the group says.
 */
QZ_API int qz_AcqGetTriggerDelayNs(int64_t* time_ns);

/**
 * Reads the engine's pre-trigger counter: samples written since arming
 * before the trigger sample (saturating).
 * @param value Receives it.
 * @return #QZ_OK, or as the group says.
 */
QZ_API int qz_AcqGetPreTriggerCounter(uint32_t* value);

/**
 * Sets an input's range: switches its attenuator relay (a pulse of the
 * front end's pulse time, 50 ms by default), keeps its trigger level and
 * hysteresis in volts and writes the range's equalisation filter.
 * @param channel The input.
 * @param gain    A #qz_acq_gain_t; any other gives #QZ_E_INVALID_PARAMETER.
 * @return #QZ_OK; #QZ_E_OUT_OF_RANGE when the level or hysteresis does not
 *         fit the new range, #QZ_E_BUS_WRITE when the relay does not switch,
 *         in both cases with nothing changed; or as the group says.
 */
QZ_API int qz_AcqSetGain(qz_channel_t channel, qz_acq_gain_t gain);

/**
 * Reads an input's gain as the library last set it.
 * @param channel The input.
 * @param gain    Receives it.
 * @return #QZ_OK, or #QZ_E_UNINIT_ARGUMENT.
 */
QZ_API int qz_AcqGetGain(qz_channel_t channel, qz_acq_gain_t* gain);

/**
 * Reads an input's range in volts.
 * @param channel The input.
 * @param voltage Receives 1.0 or 20.0.
 * @return #QZ_OK, or #QZ_E_UNINIT_ARGUMENT.
 */
QZ_API int qz_AcqGetGainV(qz_channel_t channel, float* voltage);

/**
 * Sets a trigger level.
 * @param channel What the level is for: an input (with the calibration of
 *                its range and coupling) or the external trigger input
 *                (through the MCP4716 DAC).
 * @param voltage Volts. For an input, within its range: more than 1e-5 V
 *                beyond it, or NaN, gives #QZ_E_OUT_OF_RANGE. For the
 *                external input the sign is ignored and levels beyond 9.9 V
 *                are limited.
 * @return #QZ_OK; #QZ_E_BUS_READ or #QZ_E_BUS_WRITE when the DAC cannot be
 *         reached; #QZ_E_TRIG_LEVEL_SOURCE for another selector; or as the
 *         group says.
 */
QZ_API int qz_AcqSetTriggerLevel(qz_trig_level_src_t channel, float voltage);

/**
 * Reads a trigger level in volts.
 * @param channel What the level is for.
 * @param voltage Receives it.
 * @return As qz_AcqSetTriggerLevel().
 */
QZ_API int qz_AcqGetTriggerLevel(qz_trig_level_src_t channel, float* voltage);

/**
 * Sets the trigger hysteresis of both inputs: a rising edge counts only after
 * the input was below level - hysteresis, a falling one after it was above
 * level + hysteresis.
 * @param voltage Volts; one that either input's range cannot hold gives
 *                #QZ_E_OUT_OF_RANGE and is written to neither.
 * @return #QZ_OK, or as the group says.
 */
QZ_API int qz_AcqSetTriggerHyst(float voltage);

/**
 * Reads the trigger hysteresis (of input 1) in volts.
 * @param voltage Receives it.
 * @return #QZ_OK, or as the group says.
 */
QZ_API int qz_AcqGetTriggerHyst(float* voltage);

/**
 * Sets an input's coupling, switching its coupling relay (a pulse of the
 * front end's pulse time). The trigger level and hysteresis keep their volts
 * under the new coupling's calibration.
 * @param channel The input.
 * @param mode    1 (any non-zero mode, kept as given) DC, 0 AC.
 * @return #QZ_OK; #QZ_E_OUT_OF_RANGE, nothing changed, when the level or
 *         hysteresis holds a code that no level of the range gives (a level
 *         set at the end of the range is kept, at that end); #QZ_E_BUS_WRITE,
 *         nothing changed, when the relay does not switch; or as the group
 *         says.
 */
QZ_API int qz_AcqSetAC_DC(qz_channel_t channel, int mode);

/**
 * Reads an input's coupling as the library last set it.
 * @param channel The input.
 * @param mode    Receives the mode last given (1 DC at start).
 * @return #QZ_OK, or #QZ_E_UNINIT_ARGUMENT.
 */
QZ_API int qz_AcqGetAC_DC(qz_channel_t channel, int* mode);

/**
 * Arms the engine: it starts writing samples and looking for the trigger.
 * @return #QZ_OK, or #QZ_E_MEM_MAP.
 */
QZ_API int qz_AcqStart(void);

/**
 * Disarms the engine: writing stops at once.
 * @return #QZ_OK, or #QZ_E_MEM_MAP.
 */
QZ_API int qz_AcqStop(void);

/**
 * The acquisition to its defaults: levels and hysteresis 0 V, gain
 * #QZ_GAIN_LV, decimation 1, averaging on, trigger source 0, delay 0 ns,
 * coupling 1 (DC) on both inputs; then the engine's write state machine is
 * reset.
 * @return #QZ_OK, or #QZ_E_MEM_MAP.
 */
QZ_API int qz_AcqReset(void);

/** @} */

/**
 * @defgroup qz_readout Acquisition buffer read-out
 * @brief Reading the captured samples as codes or volts.
 *
 * Positions are taken modulo 16384 and wrap around the buffer. `size` is in
 * and out: samples wanted (room in the caller's buffer), then samples
 * delivered; more than 16384 is cut to 16384. Raw read-outs give calibrated
 * codes, -8192 to 8192; volt read-outs use the channel's gain, coupling and
 * calibration. Channel arguments and failures are as in @ref qz_acquisition;
 * on failure the caller's buffer is not written.
 * @{
 */

/**
 * The buffer length.
 * @param size Receives 16384.
 * @return #QZ_OK, or #QZ_E_UNINIT_ARGUMENT.
 */
QZ_API int qz_AcqGetBufSize(uint32_t* size);

/**
 * The engine's write pointer: the position of the newest sample.
 * @param pos Receives 0 to 16383.
 * @return #QZ_OK, or as @ref qz_acquisition says.
 */
QZ_API int qz_AcqGetWritePointer(uint32_t* pos);

/**
 * The write pointer latched at the trigger: the position of the trigger sample.
 * @param pos Receives 0 to 16383.
 * @return #QZ_OK, or as @ref qz_acquisition says.
 */
QZ_API int qz_AcqGetWritePointerAtTrig(uint32_t* pos);

/**
 * A position modulo 16384.
 * @param pos Any position.
 * @return pos modulo 16384 (not a status).
 */
QZ_API uint32_t qz_AcqGetNormalizedDataPos(uint32_t pos);

/**
 * Reads samples of one input as calibrated codes, from a position on.
 * @param channel The input.
 * @param pos     First position.
 * @param size    In: samples wanted; out: samples delivered.
 * @param buffer  Receives them.
 * @return #QZ_OK, or as the group says.
 */
QZ_API int qz_AcqGetDataRaw(qz_channel_t channel, uint32_t pos, uint32_t* size, int16_t* buffer);

/**
 * Reads samples of one input in volts, from a position on.
 * @param channel The input.
 * @param pos     First position.
 * @param size    In: samples wanted; out: samples delivered.
 * @param buffer  Receives them.
 * @return #QZ_OK, or as the group says.
 */
QZ_API int qz_AcqGetDataV(qz_channel_t channel, uint32_t pos, uint32_t* size, float* buffer);

/**
 * Reads the samples of one input between two positions as calibrated codes.
 * @param channel   The input.
 * @param start_pos First position.
 * @param end_pos   Last position, included; wraps past 16383.
 * @param buffer    Receives them.
 * @param size      In: room in the buffer; out: samples delivered.
 * @return #QZ_OK; #QZ_E_BUFFER_TOO_SMALL, size unchanged, when the room is
 *         below the count; or as the group says.
 */
QZ_API int qz_AcqGetDataPosRaw(qz_channel_t channel, uint32_t start_pos, uint32_t end_pos, int16_t* buffer,
                               uint32_t* size);

/**
 * Reads the samples of one input between two positions in volts.
 * @param channel   The input.
 * @param start_pos First position.
 * @param end_pos   Last position, included; wraps past 16383.
 * @param buffer    Receives them.
 * @param size      In: room in the buffer; out: samples delivered.
 * @return As qz_AcqGetDataPosRaw().
 */
QZ_API int qz_AcqGetDataPosV(qz_channel_t channel, uint32_t start_pos, uint32_t end_pos, float* buffer,
                             uint32_t* size);

/**
 * Reads the oldest samples of one input as calibrated codes: from the sample
 * after the write pointer on.
 * @param channel The input.
 * @param size    In: samples wanted; out: samples delivered.
 * @param buffer  Receives them.
 * @return #QZ_OK, or as the group says.
 */
QZ_API int qz_AcqGetOldestDataRaw(qz_channel_t channel, uint32_t* size, int16_t* buffer);

/**
 * Reads the oldest samples of one input in volts.
 * @param channel The input.
 * @param size    In: samples wanted; out: samples delivered.
 * @param buffer  Receives them.
 * @return #QZ_OK, or as the group says.
 */
QZ_API int qz_AcqGetOldestDataV(qz_channel_t channel, uint32_t* size, float* buffer);

/**
 * Reads the newest samples of one input as calibrated codes, the last one
 * at the write pointer.
 * @param channel The input.
 * @param size    In: samples wanted; out: samples delivered.
 * @param buffer  Receives them.
 * @return #QZ_OK, or as the group says.
 */
QZ_API int qz_AcqGetLatestDataRaw(qz_channel_t channel, uint32_t* size, int16_t* buffer);

/**
 * Reads the newest samples of one input in volts.
 * @param channel The input.
 * @param size    In: samples wanted; out: samples delivered.
 * @param buffer  Receives them.
 * @return #QZ_OK, or as the group says.
 */
QZ_API int qz_AcqGetLatestDataV(qz_channel_t channel, uint32_t* size, float* buffer);

/**
 * Reads both inputs from a position on as the unconverted 14-bit fields,
 * 0 to 16383 (two's complement, no calibration).
 * @param pos     First position.
 * @param size    In: samples wanted per input; out: samples delivered.
 * @param buffer1 Receives input 1.
 * @param buffer2 Receives input 2.
 * @return #QZ_OK, or as the group says.
 */
QZ_API int qz_AcqGetDataRawV2(uint32_t pos, uint32_t* size, uint16_t* buffer1, uint16_t* buffer2);

/**
 * Reads both inputs from a position on in volts.
 * @param pos     First position.
 * @param size    In: samples wanted per input; out: samples delivered.
 * @param buffer1 Receives input 1.
 * @param buffer2 Receives input 2.
 * @return #QZ_OK, or as the group says.
 */
QZ_API int qz_AcqGetDataV2(uint32_t pos, uint32_t* size, float* buffer1, float* buffer2);

/**
 * Debugging aid: appends the text and a newline to /tmp/debug.log, created
 * with mode 0600. A symbolic link, a file that is not a regular file or one
 * of another user at that path is left alone and nothing is written. Nothing
 * in the library calls it.
 * @param message The text.
 */
QZ_API void PrintLogInFile(const char* message);

/** @} */

/**
 * @defgroup qz_calibration Calibration procedures
 * @brief Measuring the board against known levels and storing the result.
 *
 * Calibrate the inputs (front end) first, against levels applied to them:
 * for each range the offset with the input at 0 V, then the scale with a
 * known reference. Then the outputs (back end), each looped back to the
 * input of the same number, measured through the calibrated input.
 *
 * Each measurement is a one-second capture of a full buffer (decimation 64,
 * coupling DC), so a procedure blocks for one second (four for
 * qz_CalibrateBackEnd()) and reprograms the acquisition and, for the back
 * end, the generator, leaving them as its last measurement did.
 * Measurements are printed on standard error. Results go into the EEPROM
 * record; where an output record is accepted and given, only the measured
 * words are written into it and the EEPROM stays as it was. The cache is
 * reloaded from the EEPROM at the end, so results that went only to
 * `*out_params` are not in effect. All procedures except
 * qz_CalibrateBackEnd() first save the EEPROM record as the fail-safe copy
 * (qz_CalibrationSetCachedParams() puts it back).
 *
 * Failures, with nothing stored: #QZ_E_PIN_NUMBER for a channel other than 0
 * and 1 (the fail-safe copy is saved all the same); the EEPROM read's status
 * when the record can't be read (the fail-safe copy is then kept); the
 * read-out's status when no buffer could be read (library not initialised);
 * #QZ_E_OUT_OF_RANGE when the measured scale is not a full scale a record can
 * hold (above 0 and below 100 V: no signal, or a reference of the wrong
 * sign). A failed EEPROM write at the end is returned too. Only the DC-coupled
 * front-end blocks (2 and 4) and the x1 generator words are calibrated.
 * @{
 */

/**
 * Front-end offset of one range, with the input at 0 V. Stores the mean
 * code as the range's offset word and sets its full-scale word to 0 (read
 * as 1.0 V): run the scale procedure of the range next.
 * @param channel    The input.
 * @param gain       #QZ_GAIN_LV (the 1 V range, block 4) or any other value
 *                   (the 20 V range, block 2).
 * @param out_params NULL to store in the EEPROM, or a record to receive the words.
 * @return #QZ_OK, or as the group says.
 */
QZ_API int qz_CalibrateFrontEndOffset(qz_channel_t channel, qz_acq_gain_t gain, qz_calib_params_t* out_params);

/**
 * Front-end scale of the 1 V range, with a known reference at the input.
 * @param channel           The input.
 * @param reference_voltage The reference applied, in volts, inside the range;
 *                          0, NaN or infinity give #QZ_E_INVALID_PARAMETER.
 * @param out_params        NULL to store in the EEPROM, or a record to
 *                          receive the word.
 * @return #QZ_OK, or as the group says.
 */
QZ_API int qz_CalibrateFrontEndScaleLV(qz_channel_t channel, float reference_voltage, qz_calib_params_t* out_params);

/**
 * Front-end scale of the 20 V range, with a known reference at the input.
 * @param channel           The input.
 * @param reference_voltage The reference applied, in volts, inside the range;
 *                          0, NaN or infinity give #QZ_E_INVALID_PARAMETER.
 * @param out_params        NULL to store in the EEPROM, or a record to
 *                          receive the word.
 * @return #QZ_OK, or as the group says.
 */
QZ_API int qz_CalibrateFrontEndScaleHV(qz_channel_t channel, float reference_voltage, qz_calib_params_t* out_params);

/**
 * Back-end offset of an output at gain x1, from a 0 V level measured through
 * the looped-back, calibrated input. Always stored in the EEPROM.
 * @param channel The output (and its input).
 * @return #QZ_OK, or as the group says.
 */
QZ_API int qz_CalibrateBackEndOffset(qz_channel_t channel);

/**
 * Back-end full scale of an output at gain x1, from a 0.8 V level measured
 * through the looped-back, calibrated input. Always stored in the EEPROM.
 * @param channel The output (and its input).
 * @return #QZ_OK, or as the group says.
 */
QZ_API int qz_CalibrateBackEndScale(qz_channel_t channel);

/**
 * Back-end full scale and offset of an output at gain x1, from a 0.8 V sine
 * and DC levels of -0.8, 0 and 0.8 V measured through the looped-back,
 * calibrated input.
 * @param channel    The output (and its input).
 * @param out_params NULL to store in the EEPROM, or a record to receive the words.
 * @return #QZ_OK, or as the group says.
 */
QZ_API int qz_CalibrateBackEnd(qz_channel_t channel, qz_calib_params_t* out_params);

/** @} */

/**
 * @defgroup qz_frontend Front end and external trigger level
 * @brief The relays of the analog front end and the external trigger threshold.
 *
 * The relays hang on a MAX7311 expander on /dev/i2c-0. These functions
 * return 0 / -1 (or the values given), not status codes, and number the
 * channels 1 and 2, not #qz_channel_t. Each switch pulses its relay for the
 * pulse time (50 ms by default) and blocks the caller as long; SIGHUP,
 * SIGINT, SIGQUIT, SIGTERM, SIGALRM, SIGUSR1 and SIGUSR2 are held back on the
 * calling thread until the pulse has ended. A release that fails is tried
 * twice more; a line that still can't be released makes the switch fail
 * (-1) although the relay has moved, and a "[qz_i2c]" line on standard
 * output names the line left driven. The acquisition and generator functions
 * call these for you; use them directly only to switch a relay alone.
 * @{
 */

/**
 * Makes every expander line a low output.
 * @return 1 when done, else 0.
 */
QZ_API int qz_initController_C(void);

/**
 * Switches an input's coupling relay.
 * @param channel 1 or 2.
 * @param state   1 DC, 0 AC.
 * @return 0 switched, -1 not switched.
 */
QZ_API int qz_setAC_DC_C(int channel, int state);

/**
 * Switches an input's attenuator relay.
 * @param channel 1 or 2.
 * @param state   1 the 1 V range, 0 the 20 V range.
 * @return 0 switched, -1 not switched.
 */
QZ_API int qz_setAttenuator_C(int channel, int state);

/**
 * Switches an output's gain relay.
 * @param channel 1 or 2.
 * @param state   1 x5, 0 x1.
 * @return 0 switched, -1 not switched.
 */
QZ_API int qz_setGainOut_C(int channel, int state);

/**
 * Sets the relay pulse time for the whole process.
 * @param milliseconds 0 to 2147483.
 * @return 0; -1, pulse time unchanged, outside the range.
 */
QZ_API int qz_setSleepTime_C(int milliseconds);

/**
 * Sets the external trigger threshold, in volts at the trigger input, with
 * the MCP4716 DAC (0 to 9.9 V); also powers the DAC up with gain 1 on the
 * supply reference.
 * @param volts The threshold; the sign is ignored and levels beyond 9.9 V are
 *              limited; NaN is refused.
 * @return 0 done; 1 refused argument (nothing sent); 2 the DAC's settings
 *         could not be read (nothing written or stored); 3 the new setting
 *         could not be written.
 */
QZ_API int qz_setExtTriggerLevel(float volts);

/**
 * Reads the external trigger threshold in volts.
 * @param volts Receives it; 0.0 while the DAC is powered down.
 * @return 0 done; 2 the DAC's settings could not be read; #QZ_E_UNINIT_ARGUMENT
 *         (11) for a null pointer, like every null output of the library.
 */
QZ_API int qz_getExtTriggerLevel(float* volts);

/** @} */

#ifdef __cplusplus
}
#endif

#endif /* QZ_H */
