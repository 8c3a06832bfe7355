// i2c: print the registers of a register chip on a board's I2C bus.
#include <cstdio>

#include "../models/register_chip.h"
#include "parse.h"
#include "register_dump.h"
#include "verb.h"

namespace qzsim {
namespace {

// Declared ahead for kI2c, which stores its address.
int run_i2c(const std::vector<std::string>& args);

const Verb kI2c{"i2c", "i2c DIR BUS ADDR [REG]", "print a register chip's registers, or one of them", run_i2c};

int run_i2c(const std::vector<std::string>& args) {
    if (args.size() != 3 && args.size() != 4) return usage_error(kI2c);
    Board board;
    if (!open_board(args[0], &board)) return 2;
    // reg needs its start value only to be defined; it is parsed, and used, when REG is given.
    uint32_t bus, address, reg = 0;
    if (!parse_u32(args[1], &bus) || bus > 0xFFFF) return fail("not a bus number: " + args[1]);
    if (!parse_u32(args[2], &address) || address > 0x7F) return fail("not a 7-bit address: " + args[2]);
    // Keeps reg inside the registers array, which is indexed with it further down.
    if (args.size() == 4 && (!parse_u32(args[3], &reg) || reg >= kRegisterChipSize))
        return fail("not a register of the chip (0-0xff): " + args[3]);
    // The whole chip is read even when one register is wanted; the choice is made when printing.
    uint8_t registers[kRegisterChipSize];
    if (!read_register_chip(board, static_cast<int>(bus), static_cast<uint16_t>(address), registers)) {
        // 64 bytes are enough because bus and address are already limited: the longest text, with
        // bus 65535 and address 0x7f, has 46 characters.
        char text[64];
        std::snprintf(text, sizeof text, "no register chip at I2C bus %u address 0x%02x", bus, address);
        return fail(text);
    }
    // With REG the output is that one value alone, without the table layout.
    if (args.size() == 4) {
        std::printf("0x%02x\n", registers[reg]);
    } else {
        print_register_table(registers, kRegisterChipSize);
    }
    return 0;
}

}  // namespace
}  // namespace qzsim

QZSIM_REGISTER_VERB(I2c, qzsim::kI2c)
