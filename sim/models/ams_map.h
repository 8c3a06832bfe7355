// The analog-mixed-signal window (window 4) as the FPGA design lays it out.
// The board API keeps its own definitions on purpose: the emulator is what
// checks the library, so the two are written apart.
#ifndef QZSIM_AMS_MAP_H
#define QZSIM_AMS_MAP_H

#include <cstdint>

#include "register_map.h"

namespace qzsim::ams_map {

constexpr int kWindow = 4;
constexpr uint32_t kSize = 0x30;

constexpr int kOutputs = 4;
constexpr uint32_t kOutput[kOutputs] = {0x20, 0x24, 0x28, 0x2C};
// The output level: raw 156 is 1.8 V.
constexpr BitField kLevel{16, 8};
constexpr uint32_t kRawAtFullScale = 156;
constexpr double kFullScaleVolts = 1.8;

}  // namespace qzsim::ams_map

#endif
