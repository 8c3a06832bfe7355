/**
 * @file qz_loader.h
 * @brief Register-set loader: write, compare or print the registers an XML
 * file describes, on an I2C device or an SPI device.
 *
 * The file format is described in qz-regset(5). Results: 0 done; 1
 * (compare) at least one register differs or could not be read; -1 the file
 * could not be read or lacks a required element or attribute. Bus failures
 * of single registers are reported and skipped: load goes on with the next
 * register, print lists only registers it read. Messages go to standard
 * output, tagged "[qz_i2c]" or "[qz_spi]".
 *
 * The file must be a regular file of at most #QZ_LOADER_MAX_FILE_BYTES;
 * anything else is refused without being opened. A register-set file needs
 * no DTD beyond an internal one: an external DTD subset, a parameter entity
 * or an undeclared entity makes the file unreadable (-1).
 *
 * The loads answer 0 even when registers could not be written, and the
 * prints when registers could not be read; their _counted forms also give,
 * in *failed (which may be NULL), the number of registers the load was to
 * write and did not, or the print was to read and did not (a failed
 * transfer, or on SPI no header for the address).
 */
#ifndef QZ_LOADER_H
#define QZ_LOADER_H

#include <stdint.h>

/** Marks what the shared library exports; everything else in it is hidden. */
#if defined(__GNUC__)
#define QZ_LOADER_API __attribute__((visibility("default")))
#else
#define QZ_LOADER_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/** Register-set files larger than this are refused unread. */
#define QZ_LOADER_MAX_FILE_BYTES (1024L * 1024L)

/**
 * @defgroup qz_loader_i2c Register sets on I2C devices
 * @brief The device at the file's `device_on_bus` address on the i2c-dev
 * node its `bus_name` names. A non-zero `force` claims the device address
 * even when a kernel driver holds it.
 * @{
 */

/**
 * Writes the chosen value (`value` or `default`) into every register.
 * @param file  The register-set file.
 * @param force Claim the address even when a kernel driver holds it.
 * @return 0 when every register element was handled; -1 on a file or
 *         structure error (registers before the faulty element stay written).
 */
QZ_LOADER_API int qz_i2c_load(const char* file, int force);

/**
 * qz_i2c_load(), also counting the registers not written.
 * @param file   The register-set file.
 * @param force  Claim the address even when a kernel driver holds it.
 * @param failed NULL, or receives the number of registers to write that
 *               were not written.
 * @return As qz_i2c_load().
 */
QZ_LOADER_API int qz_i2c_load_counted(const char* file, int force, int* failed);

/**
 * Reads back every register load would write and compares it with the file.
 * @param file  The register-set file.
 * @param force Claim the address even when a kernel driver holds it.
 * @return 0 all equal; 1 a register differs or could not be read; -1 on a
 *         file or structure error.
 */
QZ_LOADER_API int qz_i2c_compare(const char* file, int force);

/**
 * Reads and lists every register of the file, one line each.
 * @param file  The register-set file.
 * @param force Claim the address even when a kernel driver holds it.
 * @return 0 when every register element was handled; -1 on a file or
 *         structure error.
 */
QZ_LOADER_API int qz_i2c_print(const char* file, int force);

/**
 * qz_i2c_print(), also counting the registers not read.
 * @param file   The register-set file.
 * @param force  Claim the address even when a kernel driver holds it.
 * @param failed NULL, or receives the number of registers that were not read.
 * @return As qz_i2c_print().
 */
QZ_LOADER_API int qz_i2c_print_counted(const char* file, int force, int* failed);

/** Makes the I2C operations report every register and every error of the
 *  file (process-wide; the SPI operations have their own switch). */
QZ_LOADER_API void qz_i2c_enable_verbous(void);

/** Ends what qz_i2c_enable_verbous() started. */
QZ_LOADER_API void qz_i2c_disable_verbous(void);

/**
 * Writes one register byte.
 * @param bus    The i2c-dev node, such as "/dev/i2c-1".
 * @param device The device address.
 * @param reg    The register.
 * @param value  The value; its low 8 bits are written.
 * @param force  Claim the address even when a kernel driver holds it (low 8 bits).
 * @return 0 written, -1 not (with a "[qz_i2c]" message).
 */
QZ_LOADER_API int qz_write_to_i2c(const char* bus, int device, int reg, int value, int force);

/**
 * Reads one register byte.
 * @param bus    The i2c-dev node.
 * @param device The device address.
 * @param reg    The register.
 * @param value  Receives the byte.
 * @param force  Claim the address even when a kernel driver holds it (low 8 bits).
 * @return 0 read, -1 not (with a "[qz_i2c]" message).
 */
QZ_LOADER_API int qz_read_from_i2c(const char* bus, int device, int reg, char* value, int force);

/** @} */

/**
 * @defgroup qz_loader_spi Register sets on SPI devices
 * @brief The device on the spidev node the file's `bus_name` names: directly,
 * each register after a header of the file's `header` length (1 byte:
 * registers 0 to 31; 2 bytes: 0 to 8191), or through the FPGA's SPI master
 * by the `device_on_bus` address.
 * @{
 */

/**
 * Writes the chosen value into every register, directly.
 * @param file The register-set file.
 * @return 0 when every register element was handled (a register whose header
 *         cannot be made is reported and skipped); -1 on a file or structure
 *         error.
 */
QZ_LOADER_API int qz_spi_load(const char* file);

/**
 * qz_spi_load(), also counting the registers not written.
 * @param file   The register-set file.
 * @param failed NULL, or receives the number of registers to write that
 *               were not written (no header, or a failed write).
 * @return As qz_spi_load().
 */
QZ_LOADER_API int qz_spi_load_counted(const char* file, int* failed);

/**
 * Reads back every register load would write, directly, and compares.
 * @param file The register-set file.
 * @return 0 all equal; 1 a register differs or could not be read; -1 on a
 *         file or structure error.
 */
QZ_LOADER_API int qz_spi_compare(const char* file);

/**
 * Reads and lists every register of the file, directly.
 * @param file The register-set file.
 * @return 0 when every register element was handled; -1 on a file or
 *         structure error.
 */
QZ_LOADER_API int qz_spi_print(const char* file);

/**
 * qz_spi_print(), also counting the registers not read.
 * @param file   The register-set file.
 * @param failed NULL, or receives the number of registers that were not read
 *               (no header, or a failed read).
 * @return As qz_spi_print().
 */
QZ_LOADER_API int qz_spi_print_counted(const char* file, int* failed);

/**
 * Writes every register through the FPGA's SPI master, by device address
 * (the file's `header` is not needed).
 * @param file The register-set file.
 * @return 0 when every register element was handled; -1 on a file or
 *         structure error.
 */
QZ_LOADER_API int qz_spi_load_via_fpga(const char* file);

/**
 * qz_spi_load_via_fpga(), also counting the registers not written.
 * @param file   The register-set file.
 * @param failed NULL, or receives the number of registers to write that
 *               were not written.
 * @return As qz_spi_load_via_fpga().
 */
QZ_LOADER_API int qz_spi_load_via_fpga_counted(const char* file, int* failed);

/** Makes the SPI operations report every register and every error of the
 *  file (process-wide; the I2C operations have their own switch). */
QZ_LOADER_API void qz_spi_enable_verbous(void);

/** Ends what qz_spi_enable_verbous() started. */
QZ_LOADER_API void qz_spi_disable_verbous(void);

/**
 * Writes one register through the FPGA's SPI master.
 * @param bus    The spidev node of the master.
 * @param device The device address behind it.
 * @param reg    The register; its low 8 bits are sent.
 * @param value  The byte.
 * @return 0 written, non-zero not.
 */
QZ_LOADER_API int qz_write_to_spi_fpga(const char* bus, uint16_t device, int reg, uint8_t value);
#ifdef __cplusplus
QZ_LOADER_API int qz_read_from_spi_fpga(const char* bus, uint16_t device, int reg, char& value);
#else
/**
 * Reads one register through the FPGA's SPI master. In C++ the result is a
 * reference, passed the same way as this pointer.
 * @param bus    The spidev node of the master.
 * @param device The device address behind it.
 * @param reg    The register; its low 8 bits are sent.
 * @param value  Receives the byte.
 * @return 0 read, non-zero not.
 */
QZ_LOADER_API int qz_read_from_spi_fpga(const char* bus, uint16_t device, int reg, char* value);
#endif

/** @} */

#ifdef __cplusplus
}
#endif

#endif
