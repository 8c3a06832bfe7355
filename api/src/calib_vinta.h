// Calibration record: EEPROM storage, the process-wide cache and its fail-safe copy.
#ifndef QZ_CALIB_VINTA_H
#define QZ_CALIB_VINTA_H

#include "qz.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CALIB_EEPROM_DEVICE "/sys/bus/i2c/devices/0-0050/eeprom"
#define CALIB_EEPROM_RECORD_OFFSET 8

// Re-reads the cache from the EEPROM; always QZ_OK (no EEPROM keeps the cache).
int calib_Init(void);
int calib_Release(void);
// A short read leaves the bytes read at the front of *params and the rest as it was.
int calib_ReadParams(qz_calib_params_t* params);
// Writes bytes 8-103 of an existing EEPROM file; the cache is not touched.
int calib_WriteParams(qz_calib_params_t params);
qz_calib_params_t calib_GetParams(void);
void calib_SetToZero(void);
// Nominal record into the cache and the EEPROM, then re-read; the write's status.
int calib_Reset(void);
// Fail-safe copy into the EEPROM and the cache; QZ_E_CALIB_FIND if none was saved.
int calib_setCachedParams(void);

// Plausibility of each word of a record (qz_CalibrationCheck).
int calib_CheckParams(const qz_calib_params_t* params, qz_calib_word_check_t* checks);

// Word look-ups into the cache; never fail. Channel 0 is channel 1, any other
// value channel 2 (plain int so that any caller's value is defined).
uint32_t calib_getGenScale(int channel, int gain);
int32_t calib_getGenOffset(int channel, int gain);
uint32_t calib_GetFrontEndScale(int channel, int gain, int coupling);
int32_t calib_getOffset(int channel, int gain, int coupling);

// For the calibration procedures: replace the cache with a working record, and
// save the record a procedure started from as the fail-safe copy.
void calib_SetCache(const qz_calib_params_t* params);
void calib_SaveFailsafe(const qz_calib_params_t* params);

// Calibration procedures (calib_procedures.cpp). Each captures one second
// per measurement, stores its result in the EEPROM (or, where given, only
// in *out) and reloads the cache. Channel 0 or 1, else QZ_E_PIN_NUMBER. An
// unreadable EEPROM record, a failed capture or a scale that a full-scale
// code can't hold stores nothing and is returned (QZ_E_OUT_OF_RANGE for the
// scale); a failed EEPROM write is returned too.
int calib_SetFrontEndOffset(int channel, int gain, qz_calib_params_t* out);
int calib_SetFrontEndScaleLV(int channel, float reference, qz_calib_params_t* out);
int calib_SetFrontEndScaleHV(int channel, float reference, qz_calib_params_t* out);
int calib_SetBackEndOffset(int channel);
int calib_SetBackEndScale(int channel);
int calib_CalibrateBackEnd(int channel, qz_calib_params_t* out);

#ifdef __cplusplus
}
#endif

#endif
