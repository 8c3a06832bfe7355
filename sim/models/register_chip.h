// Generic register chips on any I2C bus address, attached per board.
#ifndef QZSIM_REGISTER_CHIP_H
#define QZSIM_REGISTER_CHIP_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "board.h"

namespace qzsim {

constexpr int kRegisterChipSize = 256;
// The most register chips one board holds.
constexpr int kMaxRegisterChips = 64;

// Puts a register chip (all registers 0) at a bus address; attaching where
// one already is keeps its registers. False with a reason when another chip
// answers there, a kernel driver holds the address or the board is full.
bool attach_register_chip(const Board& board, int bus, uint16_t address, std::string* error);
// (bus, address) of every register chip of the board, in attach order.
std::vector<std::pair<int, uint16_t>> register_chips(const Board& board);
bool is_register_chip(const Board& board, int bus, uint16_t address);
// The chip's registers as they stand; false when there is no such chip.
bool read_register_chip(const Board& board, int bus, uint16_t address, uint8_t* registers);

}  // namespace qzsim

#endif
