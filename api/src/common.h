// Register access and code/volt conversions shared by every block of the API.
#ifndef QZ_COMMON_H
#define QZ_COMMON_H

#include <stdbool.h>
#include <stdint.h>

#include "qz.h"

#ifdef __cplusplus
extern "C" {
#endif

// UIO device holding every FPGA register window.
#define CMN_UIO_DEVICE "/dev/uio/api"
// Windows are selected by number << 20.
#define CMN_WINDOW_SHIFT 20

// Sample codes of the converters and of the generator: two's complement in
// the low 14 bits of a word.
#define CMN_SAMPLE_BITS 14u
#define CMN_SAMPLE_MASK ((1u << CMN_SAMPLE_BITS) - 1u)
// Positions in a buffer or table wrap at its length, a power of two.
#define CMN_POSITION_MASK ((uint32_t)QZ_ACQ_BUFFER_SIZE - 1u)

// Opens the device once; a second call while open is QZ_OK and opens nothing.
int cmn_Init(void);
int cmn_Release(void);
// value = window number << CMN_WINDOW_SHIFT. A failed map leaves MAP_FAILED in
// *mapped, which cmn_Unmap refuses; a null holder gives QZ_E_MEM_MAP.
int cmn_Map(uint32_t size, uint32_t value, void** mapped);
int cmn_Unmap(uint32_t size, void** mapped);

// field points at a register in a mapped window. A null field or output
// pointer gives QZ_E_UNINIT_ARGUMENT, a shift above 31 or a value or bits
// outside the mask QZ_E_OUT_OF_RANGE; the register is then not touched.
int cmn_GetValue(volatile uint32_t* field, uint32_t* value, uint32_t mask);
int cmn_GetShiftedValue(volatile uint32_t* field, uint32_t* value, uint32_t mask, uint32_t shift);
int cmn_SetValue(volatile uint32_t* field, uint32_t value, uint32_t mask);
int cmn_SetShiftedValue(volatile uint32_t* field, uint32_t value, uint32_t mask, uint32_t shift);
int cmn_SetBits(volatile uint32_t* field, uint32_t bits, uint32_t mask);
int cmn_UnsetBits(volatile uint32_t* field, uint32_t bits, uint32_t mask);
int cmn_AreBitsSet(uint32_t value, uint32_t bits, uint32_t mask, bool* result);

// Conversions cannot fail. Widths (bits) of 1 to 31 are supported; any other
// width gives 0. Codes are the low `bits` bits of a word, two's complement.

// Full-scale code (volts / 100 * 2^32) to volts; code 0 reads as 1.0 V.
float cmn_CalibFullScaleToVoltage(uint32_t full_scale_code);
// Truncates; negative volts and NaN give 0, 100 V and more 0xFFFFFFFF.
uint32_t cmn_CalibFullScaleFromVoltage(float volts);
// Sign-extends a raw code, takes off the offset, clamps to -2^(bits-1)..+2^(bits-1).
int32_t cmn_CalibCnts(uint32_t bits, uint32_t code, int calib_offset);
float cmn_CnvCalibCntToV(uint32_t bits, int32_t calibrated_code, float full_scale,
                         float calib_volts, float user_offset);
float cmn_CnvCntToV(uint32_t bits, uint32_t code, uint32_t calib_scale, int calib_offset,
                    float full_scale, float user_offset);
// Volts to a stored code 0..2^bits-1; out-of-range volts saturate, NaN codes as 0 V.
int cmn_CnvVToCnt(uint32_t bits, bool ratio_flag, uint32_t calib_scale, int calib_offset,
                  float voltage, float full_scale, float user_offset);

#ifdef __cplusplus
}
#endif

#endif
