/**
 * @file qz_i2c_bus.h
 * @brief Blocking exchanges with one device on a Linux i2c-dev bus node.
 *
 * The bus access the board library's front-end drivers use, for programs
 * that talk to other parts on an I2C bus. Every call opens the node (for
 * instance "/dev/i2c-0"), selects the 7-bit address, transfers and closes
 * again, holding one process-wide lock for the whole exchange, so calls from
 * several threads never interleave on the bus. Diagnostics go to standard
 * output, one line each, tagged "[qz_i2c]".
 *
 * `reg` is a register or command number: only its low 8 bits go to the bus.
 * A nonzero `force` claims the address even when a kernel driver holds it.
 * The writes first probe the register with a byte read and write nothing
 * when the device does not answer it.
 */
#ifndef QZ_I2C_BUS_H
#define QZ_I2C_BUS_H

#include <stdint.h>

#include "qz.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Bytes read_to_i2c_buffer() asks for; the caller's buffer must hold this many. */
#define I2C_READ_BUFFER_LEN 6
/** Longest block write_to_i2c_buffer() carries. */
#define I2C_BLOCK_MAX 32

/**
 * Writes one byte to a register (SMBus write byte data).
 * @param node    Bus node path.
 * @param address 7-bit device address.
 * @param reg     Register.
 * @param value   The byte.
 * @param force   Nonzero to claim an address a kernel driver holds.
 * @return 0 done, -1 failed (nothing written when the probe failed).
 */
QZ_API int write_to_i2c(const char* node, int address, int reg, uint8_t value, uint8_t force);

/**
 * Writes a 16-bit word to a register (SMBus write word data, low byte first).
 * @param node    Bus node path.
 * @param address 7-bit device address.
 * @param reg     Register.
 * @param value   The word.
 * @param force   Nonzero to claim an address a kernel driver holds.
 * @return 0 done, -1 failed.
 */
QZ_API int write_to_i2c_word(const char* node, int address, int reg, uint16_t value, uint8_t force);

/**
 * Reads one byte from a register (SMBus read byte data).
 * @param node    Bus node path.
 * @param address 7-bit device address.
 * @param reg     Register.
 * @param value   Receives the byte; untouched on failure.
 * @param force   Nonzero to claim an address a kernel driver holds.
 * @return 0 done, -1 failed.
 */
QZ_API int read_from_i2c(const char* node, int address, int reg, uint8_t* value, uint8_t force);

/**
 * Reads the byte a device answers to a plain read, no register sent (SMBus
 * read byte).
 * @param node    Bus node path.
 * @param address 7-bit device address.
 * @param value   Receives the byte; untouched on failure.
 * @param force   Nonzero to claim an address a kernel driver holds.
 * @return 0 done, -1 failed.
 */
QZ_API int read_from_i2c_command(const char* node, int address, uint8_t* value, uint8_t force);

/**
 * Sends one command byte alone (SMBus write byte), after probing it as a
 * register.
 * @param node    Bus node path.
 * @param address 7-bit device address.
 * @param command The byte.
 * @param force   Nonzero to claim an address a kernel driver holds.
 * @return 0 done, -1 failed.
 */
QZ_API int write_to_i2c_command(const char* node, int address, uint8_t command, uint8_t force);

/**
 * Writes a block to a register (SMBus block write: the count byte goes on the
 * bus), at most #I2C_BLOCK_MAX bytes; bytes beyond are not sent.
 * @param node    Bus node path.
 * @param address 7-bit device address.
 * @param reg     Register.
 * @param bytes   The bytes.
 * @param count   How many.
 * @param force   Nonzero to claim an address a kernel driver holds.
 * @return 0 done, -1 failed.
 */
QZ_API int write_to_i2c_buffer(const char* node, int address, int reg, const uint8_t* bytes, uint8_t count,
                               uint8_t force);

/**
 * Reads #I2C_READ_BUFFER_LEN bytes starting at a register (I2C block read,
 * no count byte on the bus, no probe).
 * @param node    Bus node path.
 * @param address 7-bit device address.
 * @param reg     First register.
 * @param buffer  Receives the bytes; at least #I2C_READ_BUFFER_LEN of them.
 * @param force   Nonzero to claim an address a kernel driver holds.
 * @return The number of bytes delivered, or -1.
 */
QZ_API int read_to_i2c_buffer(const char* node, int address, int reg, uint8_t* buffer, uint8_t force);

#ifdef __cplusplus
}
#endif

#endif /* QZ_I2C_BUS_H */
