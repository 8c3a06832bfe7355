// The FPGA's generator engine behind window 2: per channel a phase counter
// walking the 16384-entry table, amplitude and offset, continuous play or
// bursts started by the internal, software or external trigger, gated
// bursts, and the temperature alarm bits. Registers are seen as they stand
// at each tick; what the engine decided (when a sequence started, since
// when external edges count) is kept in the board's state for every process.
#ifndef QZSIM_GENERATOR_H
#define QZSIM_GENERATOR_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "analog.h"
#include "board.h"

namespace qzsim {

// One channel's registers (gen_map): its 16 bits of the configuration
// register, and the words of its block.
struct GenRegisters {
    uint32_t config;
    uint32_t amp_offset, wrap, step, burst_count, burst_reps, burst_delay;
};
GenRegisters gen_registers(const volatile uint32_t* window, int ch);

// What the engine decided at its last tick.
struct GenRun {
    int64_t start_ns = -1;  // start of the sequence a discrete trigger began; -1 none
    int64_t anchor_ns = 0;  // edges of a periodic trigger input count from here
};
// As the engine left it at its last tick.
bool gen_run_state(const Board& board, GenRun out[2]);

// The external trigger input as the generator's comparator sees it.
struct GenTriggerInput {
    Source source;
    double threshold = 0.0;
    bool high(double t_ns) const { return source_level(source, t_ns) > threshold; }
};

// What the DAC gets for each table entry (the table's code times the
// amplitude, plus the offset), and its extremes and mean over the entries
// one pass of the counter plays.
struct DacTable {
    std::vector<int32_t> codes;
    int32_t min = 0, max = 0;
    double mean = 0.0;
};
// The DAC table of a channel's registers and table. The last ones made are
// kept and given again while the table, the amplitude and offset and the
// length stay, so that a snapshot at every tick costs a compare of the
// table, not its making.
std::shared_ptr<const DacTable> dac_table(const GenRegisters& regs, const volatile uint32_t* table);

// One channel frozen at a tick: answers what the DAC gets at any moment
// until the registers change.
class GeneratorChannel {
public:
    enum class Mode { Stopped, Internal, Rising, Falling, Gated };

    // Without a DAC table it answers only timing questions (sequence_start).
    GeneratorChannel(const GenRegisters& regs, std::shared_ptr<const DacTable> dac, const GenRun& run,
                     const GenTriggerInput& ext);

    Mode mode() const { return mode_; }
    // Output held at 0 V: the disable bit, or protection with the alarm on.
    bool off() const { return off_; }
    // Table entry the DAC plays at t, or -1 while no sequence plays (the
    // output then rests at the offset alone).
    int32_t index_at(double t_ns) const;
    // True, with the start, while a sequence plays at t.
    bool sequence_start(double t_ns, double* start_ns) const;
    // DAC code of table entry i, and while resting.
    int32_t entry_code(uint32_t i) const { return dac_->codes[i]; }
    int32_t rest_code() const { return rest_; }
    int32_t dac_code(double t_ns) const {
        int32_t i = index_at(t_ns);
        return i < 0 ? rest_ : dac_->codes[static_cast<uint32_t>(i)];
    }
    // index_at(4 c) for the clocks c = c0, c0 + stride, ... (clocks below
    // kExactClocks), in counter arithmetic instead of per-sample time.
    void indices(uint64_t c0, uint64_t stride, size_t n, int32_t* out) const;
    // True when the DAC gets the same code at every clock from a to b
    // (below kExactClocks); false also when that is not known cheaply.
    bool code_constant(uint64_t a, uint64_t b) const;

    // Over one period of the waveform: entries the counter passes, their
    // extremes and mean DAC code.
    double period_ns() const;
    double frequency_hz() const;
    int32_t min_code() const { return dac_ ? dac_->min : 0; }
    int32_t max_code() const { return dac_ ? dac_->max : 0; }
    double period_mean_code() const { return dac_ ? dac_->mean : 0.0; }
    const std::shared_ptr<const DacTable>& dac() const { return dac_; }
    // The level a coupling capacitor settles to at t: the mean of what
    // plays without end, else the resting level.
    double settled_code(double t_ns) const;
    bool bursts() const { return regs_.burst_count != 0; }

private:
    int64_t sequence_clocks_at(uint64_t n) const;  // -1 while resting
    // The only sequence start there can be is the recorded one: internal
    // trigger, or edges of an input that has none.
    bool start_recorded() const;
    bool continuous() const { return regs_.burst_count == 0 || burst_clocks_ == 0; }
    // Clocks since the recorded start at clock c, -1 outside its sequence.
    int64_t clocks_into_sequence(uint64_t c, double length) const;
    double sequence_ns() const;                    // infinite when it never ends

    GenRegisters regs_;
    GenRun run_;
    GenTriggerInput ext_;
    Mode mode_ = Mode::Stopped;
    bool off_ = false;
    bool endless_reps_ = false;
    uint64_t modulus_ = 0;       // counter wrap + 1
    uint64_t burst_clocks_ = 0;  // 0: a burst never ends
    uint64_t cycle_clocks_ = 0;  // burst plus delay
    std::shared_ptr<const DacTable> dac_;  // null: timing only
    int32_t rest_ = 0;
};

}  // namespace qzsim

#endif
