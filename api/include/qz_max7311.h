/**
 * @file qz_max7311.h
 * @brief The MAX7311 port expander that switches the analog front end.
 *
 * Sixteen output lines P0 to P15 on /dev/i2c-0 at address 0x20 (the `_EX`
 * functions take another node and address). A line mask has bit n for line
 * Pn and names lines of one port only (bits 0-7 or 8-15); a mask that spans
 * both ports or names lines above P15 is refused with -1 and no bus traffic.
 * Each front-end switch is a latching relay on a pair of lines, set by
 * driving one line of the pair high for the pulse time, then both low: the
 * front-end functions below, which number the channels 1 and 2 (not
 * #qz_channel_t), do that. The acquisition and generator functions of qz.h
 * switch the relays for you; use these to drive the expander alone.
 */
#ifndef QZ_MAX7311_H
#define QZ_MAX7311_H

#include <stdint.h>

#include "qz.h"

#ifdef __cplusplus
extern "C" {
#endif

/**
 * Drives every line of the expander high in alternate pairs (each relay to
 * its reset side) for the pulse time, then makes all sixteen lines low
 * outputs.
 * @param node    Bus node path.
 * @param address 7-bit device address.
 * @return 1 when every exchange succeeded and the output and configuration
 *         registers read back 0, else 0 (every step is tried).
 */
QZ_API int initController(const char* node, int address);

/**
 * initController() on /dev/i2c-0 at 0x20.
 * @return As initController().
 */
QZ_API int initControllerDefault(void);

/**
 * Sets or clears lines of one port (read, change, write).
 * @param node    Bus node path.
 * @param address 7-bit device address.
 * @param mask    The lines.
 * @param value   0 drives them low, any other value high.
 * @return 0 done, -1 when the read or the write failed or the mask is refused.
 */
QZ_API int setPIN_EX(const char* node, int address, uint32_t mask, int value);

/**
 * setPIN_EX() on /dev/i2c-0 at 0x20.
 * @param mask  The lines.
 * @param value 0 low, any other value high.
 * @return As setPIN_EX().
 */
QZ_API int setPIN(uint32_t mask, int value);

/**
 * Reads lines of one port from the output latch (what was last written, not
 * the pin itself).
 * @param node    Bus node path.
 * @param address 7-bit device address.
 * @param mask    The lines.
 * @return 1 when any of them is latched high, 0 when none is, -1 on a failed
 *         read or a refused mask.
 */
QZ_API int getPIN_EX(const char* node, int address, uint32_t mask);

/**
 * getPIN_EX() on /dev/i2c-0 at 0x20.
 * @param mask The lines.
 * @return As getPIN_EX().
 */
QZ_API int getPIN(uint32_t mask);

/**
 * Drives the line pairs of a group (read, change, write).
 * @param node    Bus node path.
 * @param address 7-bit device address.
 * @param mask    The pairs' lines.
 * @param state   1 the lower line of each pair high, 0 the higher one, any
 *                other state both low.
 * @return 0 done, -1 when the read or the write failed or the mask is refused.
 */
QZ_API int setPIN_GROUP_EX(const char* node, int address, uint32_t mask, int state);

/**
 * setPIN_GROUP_EX() on /dev/i2c-0 at 0x20.
 * @param mask  The pairs' lines.
 * @param state 1, 0 or any other state, as setPIN_GROUP_EX().
 * @return As setPIN_GROUP_EX().
 */
QZ_API int setPIN_GROUP(uint32_t mask, int state);

/**
 * Sets the relay pulse time for the whole process (50 ms at start).
 * @param milliseconds 0 to 2147483.
 * @return 0; -1, pulse time unchanged, outside the range.
 */
QZ_API int setSleepTime(int milliseconds);

/**
 * initControllerDefault(): makes every expander line a low output.
 * @return 1 when done, else 0.
 */
QZ_API int qz_initController(void);

/**
 * Switches an input's coupling relay: input 1 on P2 (DC) / P3 (AC), input 2
 * on P0 / P1.
 * @param channel 1 or 2; any other gives -1 without bus traffic.
 * @param state   1 DC, 0 AC.
 * @return 0 switched, -1 not switched (see qz_setAC_DC_C()).
 */
QZ_API int qz_setAC_DC(int channel, int state);

/**
 * Switches an input's attenuator relay: input 1 on P6 (1 V) / P7 (20 V),
 * input 2 on P4 / P5.
 * @param channel 1 or 2; any other gives -1 without bus traffic.
 * @param state   1 the 1 V range, 0 the 20 V range.
 * @return 0 switched, -1 not switched.
 */
QZ_API int qz_setAttenuator(int channel, int state);

/**
 * Switches an output's gain relay: output 1 on P10 (x5) / P11 (x1), output
 * 2 on P8 / P9.
 * @param channel 1 or 2; any other gives -1 without bus traffic.
 * @param state   1 x5, 0 x1.
 * @return 0 switched, -1 not switched.
 */
QZ_API int qz_setGainOut(int channel, int state);

/**
 * setSleepTime().
 * @param milliseconds 0 to 2147483.
 * @return As setSleepTime().
 */
QZ_API int qz_setSleepTime(int milliseconds);

#ifdef __cplusplus
}
#endif

#endif /* QZ_MAX7311_H */
