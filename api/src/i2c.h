// Blocking exchanges with one device on a Linux i2c-dev bus node. Every call
// opens the node, selects the address, transfers and closes again, all under
// i2c_mutex. Results: 0 success, -1 failure (read_to_i2c_buffer: the number
// of bytes read). Diagnostics go to standard output, tagged "[qz_i2c]".
#ifndef QZ_I2C_H
#define QZ_I2C_H

#include <pthread.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Bytes read_to_i2c_buffer asks for; the caller's buffer must hold this many.
#define I2C_READ_BUFFER_LEN 6
// Longest block an SMBus block write carries.
#define I2C_BLOCK_MAX 32

// Held for each whole exchange of this module, from open to close.
extern pthread_mutex_t i2c_mutex;

// "reg" is a register or command number: only its low 8 bits go to the bus.
// A nonzero "force" claims the address even when a kernel driver holds it.
// The writes first probe the register with a byte read and write nothing
// when the device does not answer it.
int write_to_i2c(const char* node, int address, int reg, uint8_t value, uint8_t force);
int write_to_i2c_word(const char* node, int address, int reg, uint16_t value, uint8_t force);
int read_from_i2c(const char* node, int address, int reg, uint8_t* value, uint8_t force);
int read_from_i2c_command(const char* node, int address, uint8_t* value, uint8_t force);
int write_to_i2c_command(const char* node, int address, uint8_t command, uint8_t force);
// Sends at most I2C_BLOCK_MAX bytes; the count byte goes on the bus.
int write_to_i2c_buffer(const char* node, int address, int reg, const uint8_t* bytes,
                        uint8_t count, uint8_t force);
// I2C block read of I2C_READ_BUFFER_LEN bytes starting at reg.
int read_to_i2c_buffer(const char* node, int address, int reg, uint8_t* buffer, uint8_t force);

#ifdef __cplusplus
}
#endif

#endif
