// The FPGA's acquisition engine behind the oscilloscope window (window 1):
// arming, decimation and averaging, the two circular buffers, the write
// pointers and the trigger. It advances in board time at every tick, from
// where it last stopped to now, and keeps its state in
// DIR/fpga/acquisition.state so every process of the board sees one engine.
#ifndef QZSIM_FPGA_ACQUISITION_H
#define QZSIM_FPGA_ACQUISITION_H

#include <cstdint>

#include "board.h"

namespace qzsim {

constexpr int kAcqWindow = 1;
constexpr uint32_t kAcqSamples = 16384;
constexpr uint32_t kAcqPositionMask = kAcqSamples - 1;
constexpr uint32_t kAcqBufferOffset[2] = {0x10000, 0x20000};

// Register words of the window (byte offset / 4).
enum AcqRegister : uint32_t {
    kAcqConf = 0x00 / 4,
    kAcqSource = 0x04 / 4,
    kAcqThreshold1 = 0x08 / 4,
    kAcqThreshold2 = 0x0C / 4,
    kAcqDelay = 0x10 / 4,
    kAcqDecimation = 0x14 / 4,
    kAcqWritePointer = 0x18 / 4,
    kAcqTriggerPointer = 0x1C / 4,
    kAcqHysteresis1 = 0x20 / 4,
    kAcqHysteresis2 = 0x24 / 4,
    kAcqAveraging = 0x28 / 4,
    kAcqPreTrigger = 0x2C / 4,
};

// Bits of the configuration word.
constexpr uint32_t kAcqArmBit = 1u << 0;
constexpr uint32_t kAcqResetBit = 1u << 1;
constexpr uint32_t kAcqTriggeredBit = 1u << 2;
constexpr uint32_t kAcqArmKeepBit = 1u << 3;

// Trigger-source codes; 10 to 15 never trigger, like 0.
enum AcqSource : uint32_t {
    kAcqSourceNone = 0,
    kAcqSourceImmediate = 1,
    kAcqSourceCh1Rising = 2,
    kAcqSourceCh1Falling = 3,
    kAcqSourceCh2Rising = 4,
    kAcqSourceCh2Falling = 5,
    kAcqSourceExtRising = 6,
    kAcqSourceExtFalling = 7,
    kAcqSourceGen1 = 8,
    kAcqSourceGen2 = 9,
};
const char* acq_source_name(uint32_t code);

enum class AcqPhase : uint32_t {
    Idle = 0,       // not armed: nothing is written
    Recording = 1,  // armed, writing, waiting for the trigger
    Posting = 2,    // triggered, writing the samples after the trigger
    Stopped = 3,    // capture complete, the engine has disarmed itself
    Rolling = 4,    // capture complete, arm keep: writing goes on
};
const char* acq_phase_name(AcqPhase phase);

// What the engine has done, as of its last tick.
struct AcqStatus {
    AcqPhase phase = AcqPhase::Idle;
    uint32_t decimation = 1;      // factor in use
    bool averaging = false;
    uint32_t source = 0;
    uint32_t write_pointer = kAcqPositionMask;  // newest sample
    uint32_t trigger_pointer = 0;
    uint32_t pre_trigger = 0;
    bool triggered = false;       // the trigger-status bit
    bool trigger_seen = false;    // a trigger happened since the last arming or reset
    uint64_t trigger_ns = 0;      // board time of the trigger sample
    uint32_t filled = 0;          // buffer positions holding samples (0 to 16384)
    uint64_t newest_ns = 0;       // board time of the newest sample
    double sample_ns = 4.0;       // spacing of the newest samples
};

// The engine's state as of its last tick (run the ticks first for now);
// false when the board has none.
bool acquisition_status(const Board& board, AcqStatus* out);

}  // namespace qzsim

#endif
