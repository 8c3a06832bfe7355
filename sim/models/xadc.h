// The SoC's XADC: four slow analog inputs as IIO raw files (0..4095 = 0..7 V).
#ifndef QZSIM_XADC_H
#define QZSIM_XADC_H

#include <cstdint>
#include <string>

#include "board.h"

namespace qzsim {

constexpr int kXadcInputs = 4;
// Board path of input k's raw file.
std::string xadc_raw_path(int input);
// Reads / sets the raw value; false when the input does not exist.
bool xadc_get_raw(const Board& board, int input, int32_t* raw);
bool xadc_set_raw(const Board& board, int input, int32_t raw, std::string* error = nullptr);

}  // namespace qzsim

#endif
