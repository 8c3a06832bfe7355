// fault: make a chip on an I2C bus of the board absent, or fail its reads or
// its writes, until "none" (or the next init) clears it.
#include "../models/i2c_bus.h"
#include "parse.h"
#include "verb.h"

namespace qzsim {
namespace {

int run_fault(const std::vector<std::string>& args);

const Verb kFault{"fault", "fault DIR BUS ADDR absent|read|write|none",
                  "make an I2C chip absent, or fail its reads or writes", run_fault};

int run_fault(const std::vector<std::string>& args) {
    if (args.size() != 4) return usage_error(kFault);
    Board board;
    if (!open_board(args[0], &board)) return 2;
    uint32_t bus, address;
    if (!parse_u32(args[1], &bus) || bus > 0xFFFF) return fail("not a bus number: " + args[1]);
    if (!parse_u32(args[2], &address) || address > 0x7F) return fail("not a 7-bit address: " + args[2]);
    I2cFault fault;
    if (!parse_i2c_fault(args[3], &fault)) return fail("unknown fault '" + args[3] + "' (absent, read, write or none)");
    if (!i2c_bus_exists(board, static_cast<int>(bus))) return fail("the board has no I2C bus " + args[1]);
    std::string error;
    if (!set_i2c_fault(board, static_cast<int>(bus), static_cast<uint16_t>(address), fault, &error)) return fail(error);
    return 0;
}

}  // namespace
}  // namespace qzsim

QZSIM_REGISTER_VERB(Fault, qzsim::kFault)
