// Register access and code/volt conversions shared by every block of the API.
#ifndef QZ_COMMON_H
#define QZ_COMMON_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// UIO device holding every FPGA register window.
#define CMN_UIO_DEVICE "/dev/uio/api"
// Windows are selected by number << 20.
#define CMN_WINDOW_SHIFT 20

int cmn_Init(void);
int cmn_Release(void);
int cmn_Map(uint32_t size, uint32_t value, void** mapped);
int cmn_Unmap(uint32_t size, void** mapped);

int cmn_GetValue(volatile uint32_t* field, uint32_t* value, uint32_t mask);
int cmn_GetShiftedValue(volatile uint32_t* field, uint32_t* value, uint32_t mask, uint32_t shift);
int cmn_SetValue(volatile uint32_t* field, uint32_t value, uint32_t mask);
int cmn_SetShiftedValue(volatile uint32_t* field, uint32_t value, uint32_t mask, uint32_t shift);
int cmn_SetBits(volatile uint32_t* field, uint32_t bits, uint32_t mask);
int cmn_UnsetBits(volatile uint32_t* field, uint32_t bits, uint32_t mask);
int cmn_AreBitsSet(uint32_t value, uint32_t bits, uint32_t mask, bool* result);

float cmn_CalibFullScaleToVoltage(uint32_t full_scale_code);
uint32_t cmn_CalibFullScaleFromVoltage(float volts);
int32_t cmn_CalibCnts(uint32_t bits, uint32_t code, int calib_offset);
float cmn_CnvCalibCntToV(uint32_t bits, int32_t calibrated_code, float full_scale,
                         float calib_volts, float user_offset);
float cmn_CnvCntToV(uint32_t bits, uint32_t code, uint32_t calib_scale, int calib_offset,
                    float full_scale, float user_offset);
int cmn_CnvVToCnt(uint32_t bits, bool ratio_flag, uint32_t calib_scale, int calib_offset,
                  float voltage, float full_scale, float user_offset);

#ifdef __cplusplus
}
#endif

#endif
