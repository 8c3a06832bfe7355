// attach: put a generic register chip on an I2C bus address, or a device on
// a spidev node, of a board. The board keeps it until the next init.
#include "../models/register_chip.h"
#include "../models/spidev.h"
#include "parse.h"
#include "verb.h"

namespace qzsim {
namespace {

// Declared ahead because the two definitions need each other: kAttach stores the address of
// run_attach, and the attach functions print kAttach's usage text.
int run_attach(const std::vector<std::string>& args);

const Verb kAttach{"attach", "attach DIR i2c BUS ADDR | spi NODE KIND [DEVICE]",
                   "put a register chip on an I2C address, or a device (KIND header1, header2 or "
                   "fpga with DEVICE) on a spidev node",
                   run_attach};

// args still holds DIR and the bus word, so the four words are DIR, i2c, BUS and ADDR, and BUS is
// args[2].
int attach_i2c(const Board& board, const std::vector<std::string>& args) {
    if (args.size() != 4) return usage_error(kAttach);
    uint32_t bus, address;
    if (!parse_u32(args[2], &bus) || bus > 0xFFFF) return fail("not a bus number: " + args[2]);
    // Both numbers are range checked before the narrowing casts below, so no bits are lost: 0x7F
    // passes, 0x80 is refused.
    if (!parse_u32(args[3], &address) || address > 0x7F) return fail("not a 7-bit address: " + args[3]);
    std::string error;
    if (!attach_register_chip(board, static_cast<int>(bus), static_cast<uint16_t>(address), &error)) return fail(error);
    return 0;
}

// Lets four or five words through at first, since the right count depends on KIND and that is not
// parsed yet; each branch below then checks its own count.
int attach_spi(const Board& board, const std::vector<std::string>& args) {
    if (args.size() < 4 || args.size() > 5) return usage_error(kAttach);
    const std::string& node = args[2];
    if (!is_spidev_path(node)) return fail("not a spidev node (/dev/spidevB.C): " + node);
    SpiKind kind;
    if (!parse_spi_kind(args[3], &kind)) return fail("unknown device '" + args[3] + "' (header1, header2 or fpga)");
    std::string error;
    if (kind == SpiKind::Fpga) {
        if (args.size() != 5) return fail("an fpga node needs the DEVICE address behind its master");
        uint32_t device;
        if (!parse_u32(args[4], &device) || device > 0xFFFF) return fail("not a 16-bit device address: " + args[4]);
        if (!attach_spi_fpga_device(board, node, static_cast<uint16_t>(device), &error)) return fail(error);
        return 0;
    }
    // A fifth word after header1 or header2 is refused rather than ignored.
    if (args.size() != 4) return fail("only an fpga node takes a DEVICE");
    if (!attach_spi_chip(board, node, kind, &error)) return fail(error);
    return 0;
}

// Needs two words here because args[1] picks the handler, which checks the rest. The board is
// opened before the bus word is examined, so a bad DIR is reported first; open_board has then
// printed the reason, which is why this returns 2 without a message.
int run_attach(const std::vector<std::string>& args) {
    if (args.size() < 2) return usage_error(kAttach);
    Board board;
    if (!open_board(args[0], &board)) return 2;
    if (args[1] == "i2c") return attach_i2c(board, args);
    if (args[1] == "spi") return attach_spi(board, args);
    return fail("unknown bus '" + args[1] + "' (i2c or spi)");
}

}  // namespace
}  // namespace qzsim

QZSIM_REGISTER_VERB(Attach, qzsim::kAttach)
