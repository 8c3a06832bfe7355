// The housekeeping window (window 0) as the FPGA design lays it out. The
// board API keeps its own definitions on purpose: the emulator is what
// checks the library, so the two are written apart.
#ifndef QZSIM_HOUSEKEEPING_MAP_H
#define QZSIM_HOUSEKEEPING_MAP_H

#include <cstdint>

#include "register_map.h"

namespace qzsim::hk_map {

constexpr int kWindow = 0;
constexpr uint32_t kSize = 0x44;

constexpr uint32_t kId = 0x00;
constexpr uint32_t kDnaLow = 0x04;
constexpr uint32_t kDnaHigh = 0x08;
constexpr uint32_t kLoop = 0x0C;            // bit 0: digital loop-back P <-> N
constexpr uint32_t kDirection[2] = {0x10, 0x14};  // P, N: bit n 1 = line n an output
constexpr uint32_t kOutput[2] = {0x18, 0x1C};     // levels driven
constexpr uint32_t kInput[2] = {0x20, 0x24};      // levels seen (the FPGA's)
constexpr uint32_t kLeds = 0x30;
constexpr uint32_t kPll = 0x40;

constexpr uint32_t kLoopOn = 1u << 0;
constexpr uint32_t kPllEnable = 1u << 0;
constexpr uint32_t kPllLocked = 1u << 8;

}  // namespace qzsim::hk_map

#endif
