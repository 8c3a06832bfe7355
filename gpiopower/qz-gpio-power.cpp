// Power mode: one export-use-unexport cycle of the line per call.
#include "gpiopower.h"

extern "C" {

int qz_set_power_mode(int pin, int mode) {
    if (gpio_export(pin) == -1) return -1;
    if (gpio_pin_direction(pin, 1) == -1 || gpio_write(pin, mode) == -1) {
        gpio_unexport(pin);
        return -1;
    }
    return gpio_unexport(pin) == -1 ? -1 : 0;
}

// The line is read as it stands. Making it an output first would drive it
// low (sysfs "out" means output at 0), switching the mode it is asked about.
int qz_get_power_mode(int pin) {
    if (gpio_export(pin) == -1) return -1;
    int value = gpio_read(pin);
    if (gpio_unexport(pin) == -1) return -1;
    return value;
}

}  // extern "C"
