/* Register-set loaders: write, compare or print the registers an XML file
 * describes, on an I2C device or an SPI device.
 *
 * Results: 0 done; 1 (compare) at least one register differs or could not
 * be read; -1 the file could not be read or lacks a required element or
 * attribute. Bus failures of single registers are reported and skipped:
 * load goes on with the next register, print lists only registers it read.
 * Messages go to standard output, tagged "[qz_i2c]" or "[qz_spi]".
 *
 * The file must be a regular file of at most QZ_LOADER_MAX_FILE_BYTES;
 * anything else is refused without being opened. A register-set file needs
 * no DTD beyond an internal one: an external DTD subset, a parameter entity
 * or an undeclared entity makes the file unreadable (-1).
 *
 * The loads answer 0 even when registers could not be written; their
 * _counted forms also give, in *failed (which may be NULL), the number of
 * registers the load was to write and did not (a failed write, or on SPI
 * no header for the address).
 */
#ifndef QZ_LOADER_H
#define QZ_LOADER_H

#include <stdint.h>

/* Marks what the shared library exports; everything else in it is hidden. */
#if defined(__GNUC__)
#define QZ_LOADER_API __attribute__((visibility("default")))
#else
#define QZ_LOADER_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Register-set files larger than this are refused unread. */
#define QZ_LOADER_MAX_FILE_BYTES (1024L * 1024L)

/* ---- I2C --------------------------------------------------------------- */
/* A nonzero force claims the device address even when a kernel driver holds it. */
QZ_LOADER_API int qz_i2c_load(const char* file, int force);
QZ_LOADER_API int qz_i2c_load_counted(const char* file, int force, int* failed);
QZ_LOADER_API int qz_i2c_compare(const char* file, int force);
QZ_LOADER_API int qz_i2c_print(const char* file, int force);
QZ_LOADER_API void qz_i2c_enable_verbous(void);
QZ_LOADER_API void qz_i2c_disable_verbous(void);
/* One register byte; value and force are cut to their low 8 bits. 0 / -1. */
QZ_LOADER_API int qz_write_to_i2c(const char* bus, int device, int reg, int value, int force);
QZ_LOADER_API int qz_read_from_i2c(const char* bus, int device, int reg, char* value, int force);

/* ---- SPI --------------------------------------------------------------- */
QZ_LOADER_API int qz_spi_load(const char* file);
QZ_LOADER_API int qz_spi_load_counted(const char* file, int* failed);
QZ_LOADER_API int qz_spi_compare(const char* file);
QZ_LOADER_API int qz_spi_print(const char* file);
/* Writes every register through the FPGA's SPI master, by device address. */
QZ_LOADER_API int qz_spi_load_via_fpga(const char* file);
QZ_LOADER_API int qz_spi_load_via_fpga_counted(const char* file, int* failed);
QZ_LOADER_API void qz_spi_enable_verbous(void);
QZ_LOADER_API void qz_spi_disable_verbous(void);
/* The register is cut to 8 bits. 0 / nonzero. */
QZ_LOADER_API int qz_write_to_spi_fpga(const char* bus, uint16_t device, int reg, uint8_t value);
#ifdef __cplusplus
QZ_LOADER_API int qz_read_from_spi_fpga(const char* bus, uint16_t device, int reg, char& value);
#else
/* The C++ declaration takes a reference; it is passed as this pointer. */
QZ_LOADER_API int qz_read_from_spi_fpga(const char* bus, uint16_t device, int reg, char* value);
#endif

#ifdef __cplusplus
}
#endif

#endif
