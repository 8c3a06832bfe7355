// The board's analog side at one moment: generator outputs through the DAC
// and the output stage, the wiring, and the input front end up to the
// converter codes. Everything is read at construction; evaluating a sample
// touches no file.
#include "signals.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "fpga_generator.h"
#include "max7311.h"
#include "mcp4716.h"
#include "report.h"
#include "tick.h"
#include "wiring.h"

namespace qzsim {

// Each time is computed from t0 and the index instead of by adding dt repeatedly, so rounding
// errors do not pile up over a long run. This version makes one virtual call per sample.
void Signals::adc_codes(int ch, double t0_ns, double dt_ns, size_t n, int32_t* out) const {
    for (size_t i = 0; i < n; ++i) out[i] = adc_code(ch, t0_ns + static_cast<double>(i) * dt_ns);
}

namespace {

// Noise streams, so that noise at different places is independent.
constexpr uint32_t kInputNoiseStream = 1;
// The channel number is added to the input and source bases, giving streams 1 and 2 for the
// inputs, 11 and 12 for their sources. A new base must leave room for both channels, or two noises
// would be identical.
constexpr uint32_t kSourceNoiseStream = 11;
constexpr uint32_t kExternalNoiseStream = 21;

class BoardSignals : public Signals {
public:
    // The order matters: the trigger threshold goes into the generator channels, and the inputs
    // need finished generators to work out what an AC-coupled loop-back has settled to.
    explicit BoardSignals(const Board& board) : now_(static_cast<double>(board.now_ns())) {
        AnalogSettings settings = analog_settings(board);
        Max7311FrontEnd fe{{true, true}, {true, true}, {false, false}};
        max7311_front_end(board, &fe);
        GenTriggerInput ext;
        ext.source = settings.external;
        // An unreadable DAC leaves a threshold of 0 V, so the generators and the report still have
        // a defined value.
        if (!mcp4716_ext_trigger_threshold_volts(board, &ext.threshold)) ext.threshold = 0.0;
        external_ = settings.external;
        threshold_ = ext.threshold;

        GenRun run[2];
        gen_run_state(board, run);
        const volatile uint32_t* w = window_words(board, kGeneratorWindow);
        // Stands in for the waveform table when the generator window is not mapped; the channel is
        // then built with kGenDisable. Being static, it stays valid after the constructor returns.
        static const uint32_t zeros[kGenTableEntries] = {};
        for (int ch = 0; ch < 2; ++ch) {
            Output& o = out_[ch];
            GenRegisters regs = w ? gen_registers(w, ch) : GenRegisters{kGenDisable, 0, 0, 0, 0, 0, 0};
            // w points to 32-bit words, hence the table offset divided by 4.
            o.gen.reset(new GeneratorChannel(regs, w ? w + kGenTableOffset[ch] / 4 : zeros, run[ch], ext));
            o.x5 = fe.x5[ch];
            const OutputStage& st = settings.out[ch];
            // Volts = scale * DAC code + offset volts.
            o.scale = (o.x5 ? st.gain_x5 : st.gain) / 8192.0;
            // Offsets are in DAC codes. With the x5 relay an offset of 8 gives 8 * 5 / 8192 = 4.9
            // mV, without it 1.0 mV. The factor 5 is applied to offset_x5 here, whereas gain_x5 is
            // used as it stands.
            o.offset = o.x5 ? st.offset_x5 * 5.0 / 8192.0 : st.offset / 8192.0;
            o.volts.resize(kGenTableEntries);
            // Converting the whole table once leaves output_volts with a mere lookup per sample.
            for (uint32_t i = 0; i < kGenTableEntries; ++i) o.volts[i] = code_volts(o, o.gen->entry_code(i));
            o.rest = code_volts(o, o.gen->rest_code());
        }
        for (int ch = 0; ch < 2; ++ch) {
            Input& in = in_[ch];
            in.source = settings.input[ch];
            in.dc = fe.dc[ch];
            in.lv = fe.lv[ch];
            const InputStage& st = settings.in[ch];
            // Index 0 of the gain and offset arrays belongs to the 1 V range, index 1 to the 20 V
            // range.
            in.gain = st.gain[in.lv ? 0 : 1];
            in.offset = st.offset[in.lv ? 0 : 1];
            in.noise = st.noise;
            // 8192 codes per volt in the 1 V range and 409.6 in the 20 V range: 0.5 V becomes code
            // 4096 or, rounded, 205.
            in.codes_per_volt = 8192.0 / (in.lv ? 1.0 : 20.0);
            // AC coupling takes away what the coupling capacitor has settled to.
            in.settled = 0.0;
            if (!in.dc) {
                // A source gives its mean; a looped-back output gives the settled level at the
                // snapshot's time. An output that is off stays at 0, matching the 0 V that
                // output_volts returns for it.
                if (in.source.kind != Source::Kind::Loopback) in.settled = source_mean(in.source);
                else if (!out_[ch].gen->off()) in.settled = code_volts(out_[ch], out_[ch].gen->settled_code(now_));
            }
        }
    }

    // An output that is off gives exactly 0 V, without the stage's offset. One that is on but not
    // playing has a negative index and gives its rest level, offset included.
    double output_volts(int ch, double t) const override {
        const Output& o = out_[ch & 1];
        if (o.gen->off()) return 0.0;
        int32_t i = o.gen->index_at(t);
        return i < 0 ? o.rest : o.volts[static_cast<uint32_t>(i)];
    }

    // Loop-back joins each input to the output of the same number. Coupling is not applied here;
    // adc_code subtracts the settled level.
    double input_volts(int ch, double t) const override {
        const Input& in = in_[ch & 1];
        if (in.source.kind == Source::Kind::Loopback) return output_volts(ch, t);
        return source_volts(in.source, t, kSourceNoiseStream + static_cast<uint32_t>(ch & 1));
    }

    double external_volts(double t) const override { return source_volts(external_, t, kExternalNoiseStream); }

    // Noise is added after the gain, so the gain does not scale it, and the offset is added in
    // codes before rounding. In the 1 V range with gain 1, offset 3 and no noise, 0.25 V gives
    // 2048 + 3 = 2051.
    int32_t adc_code(int ch, double t) const override {
        const Input& in = in_[ch & 1];
        double v = input_volts(ch, t) - in.settled;
        v *= in.gain;
        if (in.noise > 0.0)
            v += in.noise * gauss_noise(noise_sample(t), kInputNoiseStream + static_cast<uint32_t>(ch & 1));
        double code = std::round(v * in.codes_per_volt + in.offset);
        // Clipping comes before the cast, since casting a double outside the integer's range is
        // undefined. The negated comparison also sends NaN to -8192. Exactly 1 V in the 1 V range
        // would be 8192 and clips to 8191.
        return static_cast<int32_t>(!(code >= -8192.0) ? -8192.0 : code > 8191.0 ? 8191.0 : code);
    }

    // The qualified call bypasses virtual dispatch, and the time formula matches the base version,
    // so both give the same codes.
    void adc_codes(int ch, double t0, double dt, size_t n, int32_t* out) const override {
        for (size_t i = 0; i < n; ++i) out[i] = BoardSignals::adc_code(ch, t0 + static_cast<double>(i) * dt);
    }

    double input_period_ns(int ch) const override {
        const Input& in = in_[ch & 1];
        if (in.source.kind != Source::Kind::Loopback) return source_period_ns(in.source);
        const GeneratorChannel& g = *out_[ch & 1].gen;
        // A stopped generator, or one whose codes are all equal, counts as constant even though it
        // is switched on.
        if (g.off() || g.mode() == GeneratorChannel::Mode::Stopped || g.min_code() == g.max_code()) return 0.0;
        return g.period_ns();
    }

    // For the show section.
    struct Output {
        std::unique_ptr<GeneratorChannel> gen;
        bool x5 = false;
        double scale = 0.0, offset = 0.0;
        std::vector<double> volts;  // per table entry
        double rest = 0.0;
    };
    // The offset is in converter codes; noise and settled are in volts, with settled taken off
    // before the gain.
    struct Input {
        Source source;
        bool dc = true, lv = true;
        double gain = 1.0, offset = 0.0, noise = 0.0, codes_per_volt = 8192.0, settled = 0.0;
    };
    const Output& output(int ch) const { return out_[ch]; }
    const Input& input(int ch) const { return in_[ch]; }
    const Source& external() const { return external_; }
    double threshold() const { return threshold_; }
    double now() const { return now_; }
    // The code is a double so that a fractional mean or settled code keeps its fraction.
    static double code_volts(const Output& o, double code) { return o.scale * code + o.offset; }

private:
    double now_;
    Output out_[2];
    Input in_[2];
    Source external_;
    double threshold_ = 0.0;
};

// Volts to the 0.1 mV: finer digits only show rounding. Adding 0.0 turns -0 into 0.
double tidy(double v) { return std::round(v * 10000.0) / 10000.0 + 0.0; }

void show_output(Report& r, const BoardSignals& sig, int ch) {
    const BoardSignals::Output& o = sig.output(ch);
    const GeneratorChannel& g = *o.gen;
    r.begin("output " + std::to_string(ch + 1));
    r.field("relay", o.x5 ? "x5" : "x1");
    double start;
    bool in_sequence = g.sequence_start(sig.now(), &start);
    // Tested before in_sequence below: a sequence under way with no table entry playing now is
    // between bursts.
    bool playing = g.index_at(sig.now()) >= 0;
    const char* state;
    if (g.off()) state = "off";
    else if (playing) state = "playing";
    else if (in_sequence) state = "between bursts";
    else if (g.mode() == GeneratorChannel::Mode::Stopped) state = "stopped";
    else if (g.mode() == GeneratorChannel::Mode::Internal) state = "finished";
    else state = "waiting for trigger";
    r.field("state", state);
    r.field("enabled", !g.off());
    if (g.off() || !playing || g.min_code() == g.max_code()) {
        r.field("level", tidy(sig.output_volts(ch, sig.now())), "V");
    } else {
        // A negative gain would turn the lowest code into the highest voltage, so the two are
        // sorted after conversion.
        double a = BoardSignals::code_volts(o, g.min_code()), b = BoardSignals::code_volts(o, g.max_code());
        r.field("min", tidy(std::min(a, b)), "V");
        r.field("max", tidy(std::max(a, b)), "V");
        r.field("mean", tidy(BoardSignals::code_volts(o, g.period_mean_code())), "V");
        r.field("frequency", g.frequency_hz(), "Hz");
    }
    r.end();
}

void show_input(Report& r, const BoardSignals& sig, int ch) {
    const BoardSignals::Input& in = sig.input(ch);
    r.begin("input " + std::to_string(ch + 1));
    r.field("wiring", in.source.kind == Source::Kind::Loopback ? "output " + std::to_string(ch + 1)
                                                                : source_text(in.source));
    r.field("coupling", in.dc ? "DC" : "AC");
    r.field("range", in.lv ? "1 V" : "20 V");
    r.field("code now", static_cast<int64_t>(sig.adc_code(ch, sig.now())));
    r.end();
}

void show_physical(const Board& board, Report& r) {
    // One snapshot serves the whole section, so all its values belong to the same moment. The last
    // end() closes the outer section around the per-channel ones.
    BoardSignals sig(board);
    r.begin("physical outputs");
    for (int ch = 0; ch < 2; ++ch) show_output(r, sig, ch);
    for (int ch = 0; ch < 2; ++ch) show_input(r, sig, ch);
    r.begin("external trigger input");
    r.field("wiring", source_text(sig.external()));
    r.field("threshold", tidy(sig.threshold()), "V");
    r.field("high", source_level(sig.external(), sig.now()) > sig.threshold());
    r.end();
    r.end();
}

}  // namespace

std::shared_ptr<const Signals> signals_now(const Board& board) { return std::make_shared<BoardSignals>(board); }

}  // namespace qzsim

QZSIM_REGISTER_SHOW(PhysicalOutputs, "physical outputs", 41, qzsim::show_physical)
