// The oscilloscope window (window 1) as the FPGA design lays it out. The
// board API keeps its own definitions on purpose: the emulator is what
// checks the library, so the two are written apart.
#ifndef QZSIM_ACQUISITION_MAP_H
#define QZSIM_ACQUISITION_MAP_H

#include <cstdint>

#include "register_map.h"

namespace qzsim::osc_map {

constexpr int kWindow = 1;
constexpr uint32_t kSize = 0x30000;
constexpr uint32_t kSamples = 16384;
constexpr uint32_t kPositionMask = kSamples - 1;

constexpr uint32_t kConfig = 0x00;
constexpr uint32_t kArm = 1u << 0;
constexpr uint32_t kReset = 1u << 1;        // the write state machine; the FPGA clears it
constexpr uint32_t kTriggered = 1u << 2;    // the FPGA's: trigger status
constexpr uint32_t kArmKeep = 1u << 3;

constexpr uint32_t kTriggerSource = 0x04;
constexpr BitField kSource{0, 4};
constexpr uint32_t kThreshold[2] = {0x08, 0x0C};   // 14-bit codes
constexpr uint32_t kDelay = 0x10;                  // decimated samples + kDelayBias
constexpr uint32_t kDelayBias = 8192;
constexpr uint32_t kDecimation = 0x14;
constexpr BitField kFactor{0, 17};
constexpr uint32_t kWritePointer = 0x18;           // the FPGA's: newest sample
constexpr uint32_t kTriggerPointer = 0x1C;         // the FPGA's: the trigger sample
constexpr uint32_t kHysteresis[2] = {0x20, 0x24};  // 14-bit codes
constexpr uint32_t kAveraging = 0x28;
constexpr uint32_t kAverage = 1u << 0;
constexpr uint32_t kPreTrigger = 0x2C;             // the FPGA's: samples before the trigger
constexpr uint32_t kEqualisation[2] = {0x30, 0x40};  // four coefficients a channel
constexpr int kEqualisationWords = 4;

// The sample buffers: a 14-bit code in the low bits of each word.
constexpr uint32_t kBuffer[2] = {0x10000, 0x20000};

// Trigger-source codes; 10 to 15 never trigger, like 0.
enum Source : uint32_t {
    kSourceNone = 0,
    kSourceImmediate = 1,
    kSourceCh1Rising = 2,
    kSourceCh1Falling = 3,
    kSourceCh2Rising = 4,
    kSourceCh2Falling = 5,
    kSourceExtRising = 6,
    kSourceExtFalling = 7,
    kSourceGen1 = 8,
    kSourceGen2 = 9,
};

}  // namespace qzsim::osc_map

#endif
