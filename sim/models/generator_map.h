// The generator window (window 2) as the FPGA design lays it out. The board
// API keeps its own definitions on purpose: the emulator is what checks the
// library, so the two are written apart.
#ifndef QZSIM_GENERATOR_MAP_H
#define QZSIM_GENERATOR_MAP_H

#include <cstdint>

#include "register_map.h"

namespace qzsim::gen_map {

constexpr int kWindow = 2;
constexpr uint32_t kSize = 0x30000;
constexpr uint32_t kTableEntries = 16384;

// The configuration register: channel A in bits 0-15, channel B the same
// bits from 16 (ChannelBits shifts them).
constexpr uint32_t kConfig = 0x00;
constexpr uint32_t kChannelShift = 16;
constexpr BitField kSelect{0, 4};                 // trigger select
constexpr uint32_t kSelectInternal = 1;
constexpr uint32_t kSelectExternalRising = 2;
constexpr uint32_t kSelectExternalFalling = 3;
constexpr uint32_t kSoftwareTrigger = 1u << 0;    // lowest select bit
constexpr uint32_t kFrequencyWritten = 1u << 4;
constexpr uint32_t kSynchronise = 1u << 6;
constexpr uint32_t kOutputDisable = 1u << 7;
constexpr uint32_t kGated = 1u << 8;
constexpr uint32_t kTempProtect = 1u << 9;
constexpr uint32_t kTempLatch = 1u << 10;
constexpr uint32_t kTempAlarm = 1u << 11;         // the FPGA's: the driver's run-time alarm
// The design's reset: both channels internal, outputs held off.
constexpr uint32_t kConfigReset =
    (kOutputDisable | kSelectInternal) | ((kOutputDisable | kSelectInternal) << kChannelShift);

// One channel's 16 bits of the configuration register.
constexpr uint32_t channel_bits(uint32_t config, int ch) {
    return (config >> (kChannelShift * static_cast<uint32_t>(ch))) & 0xFFFFu;
}

// The channel register block: words at these offsets from kBlock[ch].
constexpr uint32_t kBlock[2] = {0x04, 0x24};
constexpr uint32_t kAmplitudeOffset = 0x00;  // bits 0-13 amplitude code, 16-29 offset code
constexpr BitField kAmplitude{0, 14};
constexpr BitField kOffset{16, 14};
constexpr uint32_t kCounterWrap = 0x04;      // (table length << 16) - 1
constexpr uint32_t kCounterStep = 0x0C;      // phase counter increment per DAC clock
constexpr uint32_t kBurstCount = 0x14;       // periods per burst; 0 continuous
constexpr uint32_t kBurstRepetitions = 0x18; // bursts - 1; 0xFFFFFFFF endless
constexpr uint32_t kBurstDelay = 0x1C;       // pause between bursts, microseconds
constexpr uint32_t kEndlessRepetitions = 0xFFFFFFFFu;

constexpr uint32_t block_reg(int ch, uint32_t word) { return kBlock[ch] + word; }
// The configuration register and both channel blocks.
constexpr uint32_t kRegisterBytes = kBlock[1] + kBurstDelay + 4;

// The waveform tables: one 14-bit code a word.
constexpr uint32_t kTable[2] = {0x10000, 0x20000};

}  // namespace qzsim::gen_map

#endif
