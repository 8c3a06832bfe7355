// MAX7311 port expander that switches the analog front end (qz_max7311.h),
// its address and registers, the line pairs of the six front-end switches
// and the pulse time. A front-end switch whose release fails is tried twice
// more; a line that still can't be released makes the switch fail (-1),
// although the relay has moved, and a "[qz_i2c]" line on standard output
// names it. The process's terminating signals wait until a pulse has ended.
#ifndef QZ_I2C_MAX7311_H
#define QZ_I2C_MAX7311_H

#include <stdint.h>

#include "qz_max7311.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MAX7311_NODE "/dev/i2c-0"
#define MAX7311_ADDRESS 0x20

#define MAX7311_OUTPUT_PORT1 0x02
#define MAX7311_OUTPUT_PORT2 0x03
#define MAX7311_CONFIG_PORT1 0x06
#define MAX7311_CONFIG_PORT2 0x07

// Line pairs of the front-end switches (bit n = line Pn).
#define MAX7311_AC_DC_CH1 0x000Cu
#define MAX7311_AC_DC_CH2 0x0003u
#define MAX7311_ATTENUATOR_CH1 0x00C0u
#define MAX7311_ATTENUATOR_CH2 0x0030u
#define MAX7311_GAIN_OUT_CH1 0x0C00u
#define MAX7311_GAIN_OUT_CH2 0x0300u

// Pulse length in microseconds; 50 ms until setSleepTime changes it.
extern int g_sleep_time;

#ifdef __cplusplus
}
#endif

#endif
