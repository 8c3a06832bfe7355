// Calibration record: EEPROM storage, the process-wide cache and its fail-safe copy.
#ifndef QZ_CALIB_VINTA_H
#define QZ_CALIB_VINTA_H

#include "qz.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CALIB_EEPROM_DEVICE "/sys/bus/i2c/devices/0-0050/eeprom"
#define CALIB_EEPROM_RECORD_OFFSET 8

int calib_Init(void);
int calib_Release(void);
int calib_ReadParams(qz_calib_params_t* params);
int calib_WriteParams(qz_calib_params_t params);
qz_calib_params_t calib_GetParams(void);
void calib_SetToZero(void);
int calib_Reset(void);
int calib_setCachedParams(void);

// Word look-ups into the cache; never fail.
uint32_t calib_getGenScale(qz_channel_t channel, int gain);
int32_t calib_getGenOffset(qz_channel_t channel, int gain);
uint32_t calib_GetFrontEndScale(qz_channel_t channel, int gain, int coupling);
int32_t calib_getOffset(qz_channel_t channel, int gain, int coupling);

// For the calibration procedures: replace the cache with a working record, and
// save the record a procedure started from as the fail-safe copy.
void calib_SetCache(const qz_calib_params_t* params);
void calib_SaveFailsafe(const qz_calib_params_t* params);

#ifdef __cplusplus
}
#endif

#endif
