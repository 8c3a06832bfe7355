/**
 * @file gpiopower.h
 * @brief Power-mode switch through one sysfs GPIO line, and the line primitives.
 *
 * Every function opens, uses and closes its files under /sys/class/gpio;
 * there is no state. Results: 0 (or the value read) on success, -1 on
 * failure, with a "[qz_gpio]" line on standard error. Lines are kernel GPIO
 * numbers, 0 to 999999999.
 */
#ifndef QZ_GPIOPOWER_H
#define QZ_GPIOPOWER_H

/** Marks what the shared library exports; everything else in it is hidden. */
#ifdef QZ_GPIOPOWER_BUILD
#define QZ_GPIO_API __attribute__((visibility("default")))
#else
#define QZ_GPIO_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/**
 * Exports a line (writes its number to /sys/class/gpio/export).
 * @param pin The line.
 * @return 0, or -1 (also when the line is already exported).
 */
QZ_GPIO_API int gpio_export(int pin);

/**
 * Unexports a line.
 * @param pin The line.
 * @return 0, or -1.
 */
QZ_GPIO_API int gpio_unexport(int pin);

/**
 * Sets an exported line's direction.
 * @param pin       The line.
 * @param direction 0 input, 1 output; any other value is reported and
 *                  ignored (result 0).
 * @return 0, or -1.
 */
QZ_GPIO_API int gpio_pin_direction(int pin, int direction);

/**
 * Sets an exported output line's level.
 * @param pin   The line.
 * @param value 0 or 1; any other value is reported and ignored (result 0).
 * @return 0, or -1.
 */
QZ_GPIO_API int gpio_write(int pin, int value);

/**
 * Reads an exported line's level.
 * @param pin The line.
 * @return 0 or 1, or -1.
 */
QZ_GPIO_API int gpio_read(int pin);

/**
 * Sets the power mode: exports the line, makes it an output at `mode`,
 * unexports it (also when a step fails).
 * @param pin  The line.
 * @param mode 0 or 1.
 * @return 0, or -1.
 */
QZ_GPIO_API int qz_set_power_mode(int pin, int mode);

/**
 * Reads the power mode: exports the line, reads its level as it stands,
 * unexports it.
 * @param pin The line.
 * @return 0 or 1, or -1.
 */
QZ_GPIO_API int qz_get_power_mode(int pin);

#ifdef __cplusplus
}
#endif

#endif
