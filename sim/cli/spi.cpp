// spi: print the registers of a device on a board's spidev node.
#include <cstdio>
#include <vector>

#include "../models/spidev.h"
#include "parse.h"
#include "register_dump.h"
#include "verb.h"

namespace qzsim {
namespace {

int run_spi(const std::vector<std::string>& args);

const Verb kSpi{"spi", "spi DIR NODE [DEVICE] [REG]",
                "print a spidev device's registers, or one (DEVICE: behind an fpga master)", run_spi};

int run_spi(const std::vector<std::string>& args) {
    if (args.size() < 2 || args.size() > 4) return usage_error(kSpi);
    Board board;
    if (!open_board(args[0], &board)) return 2;
    SpiNode node;
    if (!find_spi_node(board, args[1], &node)) return fail("no SPI device on " + args[1]);
    // Index of the first argument not yet used: REG sits at 2 on a plain node and at 3 once an
    // fpga master has taken DEVICE.
    size_t next = 2;
    uint32_t device = 0;
    if (node.kind == SpiKind::Fpga) {
        if (args.size() < 3) return fail(args[1] + " is an fpga master: give the DEVICE address");
        // The bound keeps the later cast to 16 bits from dropping digits: 0x10001 would otherwise
        // read device 0x0001.
        if (!parse_u32(args[2], &device) || device > 0xFFFF) return fail("not a 16-bit device address: " + args[2]);
        next = 3;
    }
    // The count can be settled only now that the node's kind is known. Four arguments pass the
    // first check, but on a plain node next is still 2, so the fourth is one too many.
    if (args.size() > next + 1) return usage_error(kSpi);
    std::vector<uint8_t> registers;
    if (!read_spi_registers(board, args[1], static_cast<uint16_t>(device), &registers)) {
        if (node.kind != SpiKind::Fpga) return fail("cannot read the registers behind " + args[1]);
        char text[32];
        std::snprintf(text, sizeof text, "0x%04x", device);
        return fail("no device " + std::string(text) + " behind " + args[1]);
    }
    if (args.size() == next + 1) {
        uint32_t reg;
        // REG counts from 0, so with 256 registers 255 is the last one accepted.
        if (!parse_u32(args[next], &reg) || reg >= registers.size())
            return fail("not a register of the device: " + args[next]);
        std::printf("0x%02x\n", registers[reg]);
    } else {
        print_register_table(registers.data(), registers.size());
    }
    return 0;
}

}  // namespace
}  // namespace qzsim

QZSIM_REGISTER_VERB(Spi, qzsim::kSpi)
