// What the analog side of the emulated board does: the generator outputs in
// volts, the wiring from outputs and sources to the inputs, and the input
// front end up to the converters' codes. The acquisition engine and
// `qz-sim plot` sample it; it holds no state of its own beyond what the
// generator engine keeps in the board directory.
#ifndef QZSIM_SIGNALS_H
#define QZSIM_SIGNALS_H

#include <cstddef>
#include <cstdint>
#include <memory>

#include "board.h"

namespace qzsim {

constexpr double kAdcRateHz = 250e6;   // both fast converters and the generator DAC
constexpr double kSampleNs = 4.0;

// A consistent view of the board's analog side at one moment: registers,
// relays, wiring and the board's error and noise settings, read once so
// that evaluating many samples is cheap. Valid until the program next
// changes a register or a setting; take a new one at every tick.
class Signals {
public:
    virtual ~Signals() = default;
    // Voltage at output connector ch (0, 1) at board time t_ns.
    virtual double output_volts(int ch, double t_ns) const = 0;
    // Voltage arriving at input connector ch, as wired (loop-back, a source
    // of its own, ground or open).
    virtual double input_volts(int ch, double t_ns) const = 0;
    // Voltage at the external trigger input.
    virtual double external_volts(double t_ns) const = 0;
    // Raw 14-bit two's-complement code (-8192..8191) that converter ch gives
    // for its input at t_ns: coupling, attenuator range, the channel's true
    // gain and offset, noise, clipping.
    virtual int32_t adc_code(int ch, double t_ns) const = 0;
    // n codes at t0, t0 + dt, ...; the same as adc_code, faster.
    virtual void adc_codes(int ch, double t0_ns, double dt_ns, size_t n, int32_t* out) const;
    // Shortest period of anything periodic on the way to input ch (0 when
    // all is constant): the acquisition engine bounds its trigger search by it.
    virtual double input_period_ns(int ch) const = 0;
};

// The snapshot of the board now. Never null.
std::shared_ptr<const Signals> signals_now(const Board& board);

}  // namespace qzsim

#endif
