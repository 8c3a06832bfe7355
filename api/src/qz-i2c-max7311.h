// MAX7311 port expander that switches the analog front end. Each of the six
// front-end switches is a latching relay on a pair of expander lines, set by
// driving one line of the pair high for g_sleep_time and then both low.
#ifndef QZ_I2C_MAX7311_H
#define QZ_I2C_MAX7311_H

#include <stdint.h>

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

// 1 when all lines were made low outputs and read back so, else 0.
int initController(const char* node, int address);
int initControllerDefault(void);

// Single lines. A mask names lines of one port only (bits 0-7 or 8-15);
// a mask that spans both ports or names lines above P15 is refused with -1
// and no bus traffic. setPIN: value 0 drives the lines low, any other high.
int setPIN_EX(const char* node, int address, uint32_t mask, int value);
int setPIN(uint32_t mask, int value);
// 1 when a masked line is latched high (the output latch, not the pin), 0 when
// none is, -1 on a failed read or a refused mask.
int getPIN_EX(const char* node, int address, uint32_t mask);
int getPIN(uint32_t mask);
// Drives the pairs of a group: state 1 the lower line of each pair, state 0
// the higher, any other state neither. Same mask rule as above.
int setPIN_GROUP_EX(const char* node, int address, uint32_t mask, int state);
int setPIN_GROUP(uint32_t mask, int state);

// Pulse time in milliseconds, 0..2147483; other values leave the pulse time
// unchanged and return -1, else 0.
int setSleepTime(int milliseconds);

// Front end; channel 1 or 2 (not qz_channel_t). 0 when switched, -1 when
// not. A release that fails is tried twice more; a line that still can't be
// released is -1 as well (the relay has moved, its coil stays driven), and a
// "[qz_i2c]" line on standard output names it.
// The process's terminating signals wait until the pulse has ended.
// qz_initController answers as initController.
int qz_initController(void);
int qz_setAC_DC(int channel, int state);
int qz_setAttenuator(int channel, int state);
int qz_setGainOut(int channel, int state);
int qz_setSleepTime(int milliseconds);

#ifdef __cplusplus
}
#endif

#endif
