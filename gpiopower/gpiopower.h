/* Power-mode switch through one sysfs GPIO line, and the line primitives.
 * Every function opens, uses and closes its sysfs files; there is no state.
 * Results: 0 (or the value read) on success, -1 on failure, with a
 * "[qz_gpio]" line on standard error. Lines are kernel GPIO numbers,
 * 0 to 999999999.
 */
#ifndef QZ_GPIOPOWER_H
#define QZ_GPIOPOWER_H

#ifdef QZ_GPIOPOWER_BUILD
#define QZ_GPIO_API __attribute__((visibility("default")))
#else
#define QZ_GPIO_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

QZ_GPIO_API int gpio_export(int pin);
QZ_GPIO_API int gpio_unexport(int pin);
/* direction: 0 input, 1 output; any other value is reported and ignored (result 0). */
QZ_GPIO_API int gpio_pin_direction(int pin, int direction);
/* value: 0 or 1; any other value is reported and ignored (result 0). */
QZ_GPIO_API int gpio_write(int pin, int value);
QZ_GPIO_API int gpio_read(int pin);

/* Exports the line, makes it an output at `mode`, unexports it. */
QZ_GPIO_API int qz_set_power_mode(int pin, int mode);
/* Exports the line, reads its level as it stands, unexports it. */
QZ_GPIO_API int qz_get_power_mode(int pin);

#ifdef __cplusplus
}
#endif

#endif
