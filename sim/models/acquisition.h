// The FPGA's acquisition engine behind the oscilloscope window (window 1):
// arming, decimation and averaging, the two circular buffers, the write
// pointers and the trigger. It advances in board time at every tick, from
// where it last stopped to now, and keeps its state in the board's state
// region, so every process of the board sees one engine.
#ifndef QZSIM_ACQUISITION_H
#define QZSIM_ACQUISITION_H

#include <cstdint>

#include "acquisition_map.h"
#include "board.h"

namespace qzsim {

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
    uint32_t write_pointer = osc_map::kPositionMask;  // newest sample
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
// false when the board's state cannot be read.
bool acquisition_status(const Board& board, AcqStatus* out);

}  // namespace qzsim

#endif
