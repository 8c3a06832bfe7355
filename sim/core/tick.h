// The FPGA's side of the registers. Programs change the windows with plain
// stores; what the hardware does in answer (read-only words restored, input
// registers recomputed, engines advanced in board time) happens whenever a
// program next reaches the emulator: any interposed call concerning the
// board, a sleep, or a qz-sim command reading the board.
#ifndef QZSIM_TICK_H
#define QZSIM_TICK_H

#include <cstdint>

#include "board.h"

namespace qzsim {

// Called with the emulator's lock held, in order of `order`.
using TickFn = void (*)(const Board& board);
void register_tick(const char* name, int order, TickFn fn);
void run_ticks(const Board& board);

// Window N of the board mapped into this process for its lifetime (null if
// the board has no such window). Cheap to call repeatedly.
volatile uint32_t* window_words(const Board& board, int number);

}  // namespace qzsim

#define QZSIM_REGISTER_TICK(ident, name, order, fn)                               \
    namespace {                                                                   \
    struct ident##TickRegistrar {                                                 \
        ident##TickRegistrar() { ::qzsim::register_tick(name, order, fn); }       \
    } ident##_tick_registrar_instance;                                            \
    }

#endif
