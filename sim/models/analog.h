// The board's analog side: what drives each input and the external trigger
// input (the wiring), the true gains, offsets and noise of the output and
// input stages (board settings, "qz-sim set"), and a snapshot of it all at
// one moment, from the generator outputs in volts through the wiring to the
// converters' codes, which the acquisition engine and "qz-sim plot" sample.
#ifndef QZSIM_ANALOG_H
#define QZSIM_ANALOG_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "board.h"
#include "state_fields.h"

namespace qzsim {

// What is connected to an input.
struct Source {
    enum class Kind { Loopback, Ground, Open, Dc, Sine, Square };
    Kind kind = Kind::Ground;
    double amplitude = 0.0;  // peak volts (sine, square)
    double frequency = 0.0;  // Hz (sine, square)
    double offset = 0.0;     // volts; the level of a dc source
    double noise = 0.0;      // volts rms added by the source
};
QZSIM_STATE_FIELDS(Source, kind, amplitude, frequency, offset, noise)

// "loopback", "ground", "open", "dc V", "sine AMP FREQ [OFFSET [NOISE]]",
// "square AMP FREQ [OFFSET [NOISE]]". False with a message on anything else.
bool parse_source(const std::string& text, bool loopback_allowed, Source* out, std::string* error);
std::string source_text(const Source& source);

// An open input floats: its termination holds it near 0 V and it picks up
// this much noise.
constexpr double kOpenPickupVolts = 0.001;

// Level without noise at board time t (0 for loopback: the caller
// substitutes the output). Phase 0 of periodic sources is board time 0;
// a square is high for the first half of each period.
double source_level(const Source& source, double t_ns);
// Level with the source's own noise; stream tells apart noise of different
// places at the same instant.
double source_volts(const Source& source, double t_ns, uint32_t stream);
double source_mean(const Source& source);
bool source_periodic(const Source& source);
double source_period_ns(const Source& source);  // 0 when constant
double source_min(const Source& source);
double source_max(const Source& source);

// Instants where the noise-free level passes a threshold ("above" means
// level > threshold): the first at or after t, or the last at or before t.
// False when the level never passes it that way.
bool source_next_crossing(const Source& source, double threshold, bool rising, double t_ns, double* at_ns);
bool source_last_crossing(const Source& source, double threshold, bool rising, double t_ns, double* at_ns);

// Noise of mean 0 and rms 1, nearly normal, the same for the same (sample,
// stream): runs are reproducible. sample is the 4 ns converter clock index.
double gauss_noise(int64_t sample, uint32_t stream);
// The sample index of board time t (0 for times no clock reaches).
int64_t noise_sample(double t_ns);

// The true behaviour of one output's analog stage.
struct OutputStage {
    double gain, offset;        // x1: volts per DAC full scale; offset in DAC codes (8192 = 1 V)
    double gain_x5, offset_x5;  // x5: volts per DAC full scale; offset in x1 codes, amplified by 5
    bool overheat;              // the output driver reports over-temperature
};
QZSIM_STATE_FIELDS(OutputStage, gain, offset, gain_x5, offset_x5, overheat)

// The true behaviour of one input: per range (0: 1 V, 1: 20 V) the gain on
// volts and the offset in raw codes, and the noise in volts rms.
struct InputStage {
    double gain[2], offset[2];
    double noise;
};
QZSIM_STATE_FIELDS(InputStage, gain, offset, noise)

struct AnalogSettings {
    OutputStage out[2];
    InputStage in[2];
    Source input[2];
    Source external;
    // An averaged sample of a noisy input draws each conversion's noise
    // (exact), not the mean's from its own distribution (the default).
    bool exact_averaged_noise;
};
QZSIM_STATE_FIELDS(AnalogSettings, out, in, input, external, exact_averaged_noise)

// Values of a board without settings: they agree with the factory
// calibration record that "qz-sim init" stores.
AnalogSettings default_analog_settings();
// As the settings were parsed when they were last stored; a malformed or
// "default" value counts as absent.
const AnalogSettings& analog_settings(const Board& board);



// Board times (ns) of clocks below this are exact as doubles, so counting
// clocks in integers gives what the time arithmetic gives.
constexpr uint64_t kExactClocks = uint64_t{1} << 50;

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
    // n codes at the converter clocks c0, c0 + stride, ... (4 ns each, below
    // kExactClocks): adc_code(ch, 4 c) for each, faster still.
    virtual void clock_codes(int ch, uint64_t c0, uint64_t stride, size_t n, int32_t* out) const;
    // True, with the code, when converter ch gives that code at every clock
    // from a to b (below kExactClocks); false also when that is not known cheaply.
    virtual bool constant_code(int ch, uint64_t a, uint64_t b, int32_t* code) const;
    // The codes of the m conversions first + j d / m (rounded down), j = 0
    // .. m - 1 (below kExactClocks): adc_code at each, faster.
    virtual void spread_codes(int ch, uint64_t first, uint64_t d, uint32_t m, int32_t* out) const;
    // n averaged samples of ch, ending at the clocks c0, c0 + d, ... (below
    // kExactClocks), each the mean of its m conversions (first + j d / m,
    // as spread_codes), rounded: with the noise of the mean drawn from its
    // own distribution, where the noise hides each conversion's rounding.
    // False when they must be computed conversion by conversion
    // (exact_averaged_noise, noise too small, a code that may clip).
    virtual bool drawn_means(int ch, uint64_t c0, uint64_t d, uint32_t m, size_t n, int32_t* out) const;
    // Whether constant_code may find ch's code constant over a sample's
    // clocks (else a caller asks it only once for a whole run).
    virtual bool holds_still(int ch) const;
    // Bounds that no code of converter ch leaves while the snapshot holds,
    // noise included; false when they are not known.
    virtual bool code_bounds(int ch, int32_t* lo, int32_t* hi) const;
    // Shortest period of anything periodic on the way to input ch (0 when
    // all is constant): the acquisition engine bounds its trigger search by it.
    virtual double input_period_ns(int ch) const = 0;
    // Period of the waveform output ch plays (0 when it is off, stopped or
    // constant).
    virtual double output_period_ns(int ch) const = 0;
};

// The snapshot of the board now (the board held while it is taken). Never null.
std::shared_ptr<const Signals> signals_now(const Board& board);

}  // namespace qzsim

#endif
