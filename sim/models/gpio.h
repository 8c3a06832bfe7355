// The SoC's GPIO controller as the kernel's sysfs interface shows it under
// /sys/class/gpio: a Zynq-7000 "zynq_gpio" chip of 118 lines (54 MIO, 64
// EMIO) at base 906. Line state lives in the board's state region.
#ifndef QZSIM_GPIO_H
#define QZSIM_GPIO_H

#include <map>
#include <string>

#include "board.h"

constexpr int kGpioBase = 906;
constexpr int kGpioCount = 118;

struct GpioLine {
    bool exported = false;
    bool output = false;   // the controller comes out of reset with every line an input
    int out_value = 0;     // what the line drives as an output
    int in_level = 0;      // what the outside drives onto it
    std::string requested_by;  // the consumer of the character device's request that holds it, if one does
    int level() const { return output ? out_value : in_level; }
};

bool gpio_line_exists(int line);
// Lines that were ever touched (exported, set, driven), by number; false
// when the board's state cannot be read.
bool gpio_lines(const qzsim::Board& board, std::map<int, GpioLine>* out);
// Drives an input line from outside; refused (with a reason) for outputs.
bool gpio_drive(const qzsim::Board& board, int line, int level, std::string* error);

#endif
