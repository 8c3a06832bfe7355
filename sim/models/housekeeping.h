// The housekeeping window's FPGA side: read-only identification, the
// expansion lines P and N with the levels applied to them from outside, the
// digital loop-back and the PLL lock.
#ifndef QZSIM_HOUSEKEEPING_H
#define QZSIM_HOUSEKEEPING_H

#include <cstdint>

#include "board.h"

namespace qzsim {

enum class ExpBank { P = 0, N = 1 };

// Levels driven onto a bank's lines from outside the board (bit n: line n
// high), seen by lines that are inputs. Kept in the board settings
// ("hk.exp.p", "hk.exp.n"); 0 when never set.
uint32_t hk_external_levels(const Board& board, ExpBank bank);
bool hk_set_external_levels(const Board& board, ExpBank bank, uint32_t levels);

}  // namespace qzsim

#endif
