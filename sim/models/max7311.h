// The MAX7311 port expander at 0x20 on bus 0 and the six latching relays of
// the analog front end on its line pairs. Other models read the relay
// positions here.
#ifndef QZSIM_MAX7311_H
#define QZSIM_MAX7311_H

#include <cstdint>
#include <string>

#include "board.h"

constexpr int kMax7311Bus = 0;
constexpr uint16_t kMax7311Address = 0x20;
// A relay moves only when a coil line is driven at least this long.
constexpr uint64_t kMax7311MinPulseNs = 10000000;  // 10 ms

// Index 0 is channel 1 (input 1 / output 1), 1 is channel 2.
struct Max7311FrontEnd {
    bool dc[2];  // input coupling: DC (true) or AC
    bool lv[2];  // input attenuator: 1 V range (true) or 20 V range
    bool x5[2];  // output gain: x5 (true) or x1
};

struct Max7311Registers {
    uint8_t input[2];     // pin levels as the chip reports them (after polarity)
    uint8_t output[2];
    uint8_t polarity[2];
    uint8_t config[2];    // bit 1: input
    uint8_t timeout;
};

namespace qzsim {
struct Device;
// Its change counter tells those who depend on the expander that it changed.
extern const Device kMax7311Device;
}  // namespace qzsim

// Relay positions now: a coil pulse still being held counts once it is long
// enough. False when the board's state can't be read.
bool max7311_front_end(const qzsim::Board& board, Max7311FrontEnd* out);
bool max7311_registers(const qzsim::Board& board, Max7311Registers* out);

#endif
