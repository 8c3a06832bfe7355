// The calibration EEPROM at 0x50 on bus 0, exposed by the kernel's at24
// driver as an 8192-byte sysfs file; bytes 8-103 hold the calibration record.
#ifndef QZSIM_EEPROM_H
#define QZSIM_EEPROM_H

#include <cstdint>
#include <memory>
#include <string>

#include "board.h"
#include "state_fields.h"

namespace qzsim {

constexpr int kEepromBus = 0;
constexpr uint16_t kEepromAddress = 0x50;
constexpr const char* kEepromClientDir = "/sys/bus/i2c/devices/0-0050";
constexpr const char* kEepromPath = "/sys/bus/i2c/devices/0-0050/eeprom";
constexpr const char* kEepromChip = "24c64";  // 8 KiB, two address bytes, 32-byte pages
constexpr size_t kEepromSize = 8192;
constexpr size_t kCalibOffset = 8;
constexpr size_t kCalibWords = 24;

// The chip's own state on the bus (sim/models/eeprom_bus.cpp).
struct EepromBusState {
    uint32_t pointer;     // the address counter
    uint64_t busy_until;  // board ns: the write cycle in progress ends then
};
QZSIM_STATE_FIELDS(EepromBusState, pointer, busy_until)
class I2cChip;
std::unique_ptr<I2cChip> eeprom_chip(const Board& board, int bus, uint16_t address);

struct CalibRecord {
    uint32_t word[kCalibWords];
};

// Reads the record as it is stored now; false when the file is missing or short.
bool read_calibration(const Board& board, CalibRecord* record);
// Full-scale code to volts, as the board API decodes it (0 reads as 1.0 V).
double full_scale_volts(uint32_t code);
uint32_t full_scale_code(double volts);

// The record's front-end block serving a range and coupling, as the library
// chooses it: 1 = 20 V AC, 2 = 20 V DC, 3 = 1 V AC, 4 = 1 V DC.
int front_end_block(bool lv, bool dc);
struct InputCalibration {
    double full_scale;  // volts
    int32_t offset;     // codes
};
// Of a block for input ch; 1.0 V full scale and no offset without a record.
InputCalibration input_calibration(const CalibRecord* record, int ch, int block);

// Field names in storage order.
const char* calibration_field_name(size_t word);
bool calibration_field_is_offset(size_t word);

}  // namespace qzsim

#endif
