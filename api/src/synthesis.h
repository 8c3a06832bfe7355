// Waveform shapes: fill one waveform table normalised to -1.0..+1.0.
#ifndef QZ_SYNTHESIS_H
#define QZ_SYNTHESIS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Each fills all QZ_ACQ_BUFFER_SIZE entries of table for a period of N
// entries; N = 0 is taken as a period of the whole table. Always QZ_OK.
int synthesis_sin(float* table, uint32_t N);
int synthesis_triangle(float* table, uint32_t N);
int synthesis_rampUp(float* table, uint32_t N);
int synthesis_rampDown(float* table, uint32_t N);
int synthesis_DC(float* table, uint32_t N);
int synthesis_square_Z20_vinta(float* table, uint32_t N);
// High for 2h entries centred on the period boundary, h = N/2 * duty.
int synthesis_PWM(float* table, uint32_t N, float duty);

// The table codes generate_writeData writes for the shape of kind 0 to 6
// (sine to PWM, duty used by PWM only) over a period of the whole table:
// the same codes, the linear and two-level shapes in closed form.
// QZ_E_INVALID_PARAMETER for another kind.
int synthesis_codes(int kind, float duty, uint16_t* codes);

#ifdef __cplusplus
}
#endif

#endif
