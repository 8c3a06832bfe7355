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
float qz_cmn_CalibFullScaleToVoltage(uint32_t full_scale_code);
uint32_t qz_cmn_CalibFullScaleFromVoltage(float volts);
float qz_cmn_CnvCntToV(uint32_t bits, uint32_t code, uint32_t calib_scale,
                       int calib_offset, float full_scale, float user_offset);
float qz_CmnCnvCntToV(uint32_t bits, uint32_t code, uint32_t calib_scale,
                      int calib_offset, float full_scale, float user_offset);
int qz_cmn_CnvVToCnt(uint32_t bits, bool ratio_flag, uint32_t calib_scale,
                     int calib_offset, float voltage, float full_scale,
                     float user_offset);

/* ---- Calibration record ------------------------------------------------- */
int qz_CalibInit(void);
qz_calib_params_t qz_GetCalibrationSettings(void);
int qz_CalibrationReset(void);
/* Restores the record saved when the last calibration procedure started.
 * QZ_E_CALIB_FIND when no procedure has run in this process (nothing written). */
int qz_CalibrationSetCachedParams(void);
int qz_CalibrationWriteParams(qz_calib_params_t calib_params);

/* ---- Lifecycle and reset ------------------------------------------------ */

/* ---- Housekeeping and digital pins -------------------------------------- */

/* ---- Analog pins ---------------------------------------------------------- */

/* ---- Generator ------------------------------------------------------------ */

/* ---- Acquisition ---------------------------------------------------------- */

/* ---- Calibration procedures ---------------------------------------------- */

/* ---- Front end and external trigger level -------------------------------- */

#ifdef __cplusplus
}
#endif

#endif /* QZ_H */
