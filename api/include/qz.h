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
    QZ_E_BUS_WRITE = 22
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
const char* qz_GetVersion(void);
/* Static text of a status code; "Unknown error" for codes outside 0..22. */
const char* qz_GetError(int errorCode);

/* ---- Conversions --------------------------------------------------------- */
/* Codes are `bits`-bit two's complement in the low bits of a word (bits 1..31;
 * other widths give 0). A full-scale code encodes volts / 100 * 2^32. */
/* Code 0 reads as 1.0 V (an uncalibrated gain). */
float qz_cmn_CalibFullScaleToVoltage(uint32_t full_scale_code);
/* Truncating; negative volts and NaN give 0, 100 V or more 0xFFFFFFFF. */
uint32_t qz_cmn_CalibFullScaleFromVoltage(float volts);
/* Raw code to volts with the calibration applied. */
float qz_cmn_CnvCntToV(uint32_t bits, uint32_t code, uint32_t calib_scale,
                       int calib_offset, float full_scale, float user_offset);
float qz_CmnCnvCntToV(uint32_t bits, uint32_t code, uint32_t calib_scale,
                      int calib_offset, float full_scale, float user_offset);
/* Volts to a stored code 0..2^bits-1; volts beyond the full scale saturate,
 * NaN codes as 0 V. */
int qz_cmn_CnvVToCnt(uint32_t bits, bool ratio_flag, uint32_t calib_scale,
                     int calib_offset, float voltage, float full_scale,
                     float user_offset);

/* ---- Calibration record ------------------------------------------------- */
/* Re-reads the record from the EEPROM into the cache. Always QZ_OK: without a
 * readable EEPROM the cache keeps its contents (all zero at start). */
int qz_CalibInit(void);
/* A copy of the cached record. */
qz_calib_params_t qz_GetCalibrationSettings(void);
/* Writes the nominal record to the EEPROM and caches it; returns the status
 * of the write (QZ_E_EEPROM_OPEN without an EEPROM; the cache is then nominal). */
int qz_CalibrationReset(void);
/* Restores the record saved when the last calibration procedure started, into
 * the EEPROM and the cache; returns the status of the write.
 * QZ_E_CALIB_FIND when no procedure has run in this process (nothing written). */
int qz_CalibrationSetCachedParams(void);
/* Writes a record to the EEPROM only; the cache takes it at the next
 * qz_CalibInit. The EEPROM must exist: it is never created. */
int qz_CalibrationWriteParams(qz_calib_params_t calib_params);

/* ---- Lifecycle and reset ------------------------------------------------ */

/* ---- Housekeeping and digital pins -------------------------------------- */

/* ---- Analog pins ---------------------------------------------------------- */

/* ---- Generator ------------------------------------------------------------ */

/* ---- Acquisition ---------------------------------------------------------- */

/* ---- Calibration procedures ---------------------------------------------- */

/* ---- Front end and external trigger level -------------------------------- */
/* Front-end switches of the MAX7311 expander. These return 0 / -1, not status
 * codes. Channels are 1 and 2 here, not qz_channel_t. Each switch pulses its
 * relay for the pulse time (50 ms by default) and blocks the caller as long. */
/* 1 when every expander line was made a low output, else 0. */
int qz_initController_C(void);
/* Input coupling: state 1 DC, 0 AC. */
int qz_setAC_DC_C(int channel, int state);
/* Input attenuator: state 1 the 1 V range, 0 the 20 V range. */
int qz_setAttenuator_C(int channel, int state);
/* Output gain: state 1 x5, 0 x1. */
int qz_setGainOut_C(int channel, int state);
/* Pulse time in milliseconds, 0..2147483; -1 (pulse time unchanged) otherwise. */
int qz_setSleepTime_C(int milliseconds);

#ifdef __cplusplus
}
#endif

#endif /* QZ_H */
