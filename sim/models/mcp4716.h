// The MCP4716 10-bit DAC at 0x60 on bus 0 that sets the external trigger
// threshold. Other models read its settings and output here.
#ifndef QZSIM_MCP4716_H
#define QZSIM_MCP4716_H

#include <cstdint>
#include <string>

#include "board.h"

constexpr int kMcp4716Bus = 0;
constexpr uint16_t kMcp4716Address = 0x60;
// The board runs the DAC from 3.3 V and ties its VREF pin to the same rail.
constexpr double kMcp4716SupplyVolts = 3.3;
// The trigger input reaches the comparator through a 1:3 divider, so the
// threshold at the input is three times the DAC output.
constexpr double kExtTriggerInputPerDacVolt = 3.0;
// An EEPROM write keeps the chip busy this long (the data sheet's typical value).
constexpr uint64_t kMcp4716EepromWriteNs = 25000000;  // 25 ms

// Configuration bits as the chip holds them: VREF1 VREF0 PD1 PD0 G (bits 4-0).
struct Mcp4716Settings {
    uint8_t config;
    uint16_t level;  // 0..1023
};

struct Mcp4716State {
    Mcp4716Settings volatile_copy;  // what drives the output
    Mcp4716Settings eeprom_copy;    // loaded into volatile_copy at power-up
    bool eeprom_busy;               // an EEPROM write is still in progress
};

namespace qzsim {
struct Device;
// Its change counter tells those who depend on the DAC that it changed.
extern const Device kMcp4716Device;
}  // namespace qzsim

// Now, in board time; false when the state can't be read.
bool mcp4716_state(const qzsim::Board& board, Mcp4716State* out);

// Output voltage of the given settings: 0 when powered down, else the
// reference times level / 1024, doubled by the gain bit only on the VREF pin
// reference, and never above the supply.
double mcp4716_output_volts(const Mcp4716Settings& settings);
// The output and the external trigger threshold now; false when unreadable.
bool mcp4716_output_volts(const qzsim::Board& board, double* volts);
bool mcp4716_ext_trigger_threshold_volts(const qzsim::Board& board, double* volts);

#endif
