// gpio: show a GPIO line of the board, or drive an input line from outside.
#include <cstdio>
#include <map>

#include "../models/gpio.h"
#include "parse.h"
#include "verb.h"

namespace qzsim {
namespace {

// Declared ahead for kGpio, which stores its address.
int run_gpio(const std::vector<std::string>& args);

const Verb kGpio{"gpio", "gpio DIR LINE [0|1]",
                 "show a GPIO line, or drive an input line to 0 or 1", run_gpio};

int run_gpio(const std::vector<std::string>& args) {
    if (args.size() != 2 && args.size() != 3) return usage_error(kGpio);
    Board board;
    if (!open_board(args[0], &board)) return 2;
    uint32_t line;
    // line is looked at only after parse_u32 has set it. The message gives the last line as base
    // plus count minus one, because the range is inclusive.
    if (!parse_u32(args[1], &line) || !gpio_line_exists(static_cast<int>(line)))
        return fail("not a GPIO line of the board: " + args[1] + " (lines " + std::to_string(kGpioBase) + "-" +
                    std::to_string(kGpioBase + kGpioCount - 1) + ")");
    int n = static_cast<int>(line);
    if (args.size() == 3) {
        // The level is compared as text, so "01" and "0x1" are refused, although LINE itself may
        // be written in hex.
        if (args[2] != "0" && args[2] != "1") return fail("a level is 0 or 1, not " + args[2]);
        std::string error;
        if (!gpio_drive(board, n, args[2] == "1", &error)) return fail(error);
        return 0;
    }
    std::map<int, GpioLine> lines;
    if (!gpio_lines(board, &lines)) return fail("the GPIO state of the board is unreadable");
    // operator[] adds a default GpioLine when the map has no entry for n, so a line of the board
    // without stored state is still printed.
    const GpioLine& l = lines[n];
    // One line of output, for example "gpio5 exported in 1" for an exported input line numbered 5
    // at level 1.
    std::printf("gpio%d %s %s %d\n", n, l.exported ? "exported" : "unexported", l.output ? "out" : "in", l.level());
    return 0;
}

}  // namespace
}  // namespace qzsim

QZSIM_REGISTER_VERB(Gpio, qzsim::kGpio)
