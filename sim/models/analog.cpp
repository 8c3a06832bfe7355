// The board's analog side: the wiring of sources and outputs to the inputs,
// the true behaviour of the output and input stages, and the snapshot of it
// all at one moment.
#include "analog.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "eeprom.h"
#include "generator.h"
#include "generator_map.h"
#include "libm.h"
#include "max7311.h"
#include "mcp4716.h"
#include "registry.h"
#include "report.h"
#include "settings.h"
#include "state.h"

namespace qzsim {

// Turns stored text settings into the true behaviour of the analog stages, and from that computes
// volts and converter codes for a given board time. Settings go through one key table, checked by
// apply_key when they are set and read by load_settings into the device's state. signals_now then
// takes the board lock and builds a BoardSignals, which copies the settings, relay states, trigger
// threshold and generator state in its constructor. Later calls are functions of time alone, noise
// included, so they need no lock and may come in any order. The batch methods are shortcuts that
// have to agree with adc_code, except drawn_means, which draws the noise of a mean directly.
extern const Device kAnalogDevice;

namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr double kMaxVolts = 1000.0;
constexpr double kMaxFrequency = 1e9;

// Both bounds are inclusive, so a caller that must refuse an end value tests for it afterwards.
// *out is written only on success, which lets a field's default survive a refused word.
bool parse_bounded(const std::string& word, double lo, double hi, const char* what, double* out,
                   std::string* error) {
    double v;
    if (!parse_setting_double(word, &v)) {
        *error = std::string("not a number for ") + what + ": " + word;
        return false;
    }
    if (v < lo || v > hi) {
        // snprintf cuts the message to 159 characters, so a very long word cannot overrun the
        // buffer.
        char b[160];
        std::snprintf(b, sizeof b, "%s %s is outside %g to %g", what, word.c_str(), lo, hi);
        *error = b;
        return false;
    }
    *out = v;
    return true;
}

std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> w;
    std::istringstream in(text);
    std::string s;
    while (in >> s) w.push_back(s);
    return w;
}

// Nine significant digits are kept, so 0.1234567891 is written as 0.123456789. Adding 0.0 turns -0
// into 0, which keeps a minus sign off a zero level.
std::string number(double v) {
    char b[32];
    std::snprintf(b, sizeof b, "%.9g", v + 0.0);
    return b;
}

// Where in each period (0..1) the noise-free level passes the threshold.
bool crossing_fraction(const Source& s, double threshold, bool rising, double* q) {
    // Tested first because the sine branch divides by the amplitude, which may be 0.
    if (!source_periodic(s)) return false;
    if (s.kind == Source::Kind::Square) {
        double high = s.offset + s.amplitude, low = s.offset - s.amplitude;
        // The bounds follow the rule that an input is high when its level is above the threshold.
        // A threshold equal to the low level is still crossed, while one equal to the high level
        // is never exceeded.
        if (!(low <= threshold && threshold < high)) return false;
        *q = rising ? 0.0 : 0.5;
        return true;
    }
    double x = (threshold - s.offset) / s.amplitude;
    // A threshold that only touches the peak is no crossing, and the form of the test also refuses
    // a NaN. With offset 0, amplitude 1 and threshold 0.5 the sine rises through it at 1/12 =
    // 0.083 of the period and falls through it at 0.5 - 0.083 = 0.417. At -0.5 the rising fraction
    // is -0.083, which wraps to 0.917.
    if (!(x > -1.0 && x < 1.0)) return false;
    double a = libm::asin(x) / kTwoPi;  // -0.25 .. 0.25
    double f = rising ? a : 0.5 - a;
    *q = f < 0 ? f + 1.0 : f;
    return true;
}

// Compares representation rather than value: 0 and -0 differ, and a NaN equals itself. A kept
// table is thus reused only for exactly the scale and offset it was made with.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// A stateless mixer: the same input gives the same output and neighbouring inputs give unrelated
// ones. Noise can therefore be computed for any sample in any order, and computed again with the
// same result.
uint64_t splitmix64(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// ---- settings keys -------------------------------------------------------

enum class ValueKind { Gain, Offset, Noise, InputSource, ExternalSource, Flag };

// Where a key's value lands in the parsed settings, for channel ch (0, 1).
struct Field {
    // A table row sets one of these three pointers. parse_value picks the pointer to write through
    // from the row's kind without testing it for null, so the kind and the lambda of a row must
    // agree.
    double* number = nullptr;
    bool* flag = nullptr;
    Source* source = nullptr;
};
using FieldOf = Field (*)(AnalogSettings& a, int ch);

// One declared table: what a key takes (kind and range) serves both the
// check of a value `qz-sim set` stores and the parse of what is stored.
struct KeyDef {
    // A '#' stands for the channel as the user counts it, 1 or 2. A pattern without one is a
    // single key for the whole board.
    const char* pattern;
    const char* value;
    const char* summary;
    ValueKind kind;
    // Takes the channel counted from 0, so the callers subtract one from the number in the key or
    // count from 0 themselves. The pointers it returns lead into the settings passed in and last
    // no longer than those.
    FieldOf field;
};

// Rows are reached by position through apply_key<I>, so a new row also needs its entry in
// kSettingKeys below.
const KeyDef kKeys[] = {
    {"out#.gain", "VOLTS", "true volts per DAC full scale of output # at x1", ValueKind::Gain,
     [](AnalogSettings& a, int ch) { return Field{&a.out[ch].gain}; }},
    {"out#.offset", "CODES", "true offset of output # at x1, DAC codes (8192 = 1 V)", ValueKind::Offset,
     [](AnalogSettings& a, int ch) { return Field{&a.out[ch].offset}; }},
    {"out#.gain_x5", "VOLTS", "true volts per DAC full scale of output # at x5", ValueKind::Gain,
     [](AnalogSettings& a, int ch) { return Field{&a.out[ch].gain_x5}; }},
    {"out#.offset_x5", "CODES", "true offset of output # at x5, x1 codes (V = CODES/8192*5)", ValueKind::Offset,
     [](AnalogSettings& a, int ch) { return Field{&a.out[ch].offset_x5}; }},
    {"out#.overheat", "0|1", "output # driver reports over-temperature", ValueKind::Flag,
     [](AnalogSettings& a, int ch) { return Field{nullptr, &a.out[ch].overheat}; }},
    {"in#.gain.lv", "FACTOR", "true gain of input # in the 1 V range", ValueKind::Gain,
     [](AnalogSettings& a, int ch) { return Field{&a.in[ch].gain[0]}; }},
    {"in#.offset.lv", "CODES", "true offset of input # in the 1 V range, raw codes", ValueKind::Offset,
     [](AnalogSettings& a, int ch) { return Field{&a.in[ch].offset[0]}; }},
    {"in#.gain.hv", "FACTOR", "true gain of input # in the 20 V range", ValueKind::Gain,
     [](AnalogSettings& a, int ch) { return Field{&a.in[ch].gain[1]}; }},
    {"in#.offset.hv", "CODES", "true offset of input # in the 20 V range, raw codes", ValueKind::Offset,
     [](AnalogSettings& a, int ch) { return Field{&a.in[ch].offset[1]}; }},
    {"in#.noise", "VOLTS", "noise of input #, volts rms", ValueKind::Noise,
     [](AnalogSettings& a, int ch) { return Field{&a.in[ch].noise}; }},
    {"in#.source", "SOURCE", "what drives input #: loopback|ground|open|dc V|sine|square ...", ValueKind::InputSource,
     [](AnalogSettings& a, int ch) { return Field{nullptr, nullptr, &a.input[ch]}; }},
    {"ext.source", "SOURCE", "what drives the external trigger input: ground|open|dc V|sine|square ...",
     ValueKind::ExternalSource, [](AnalogSettings& a, int) { return Field{nullptr, nullptr, &a.external}; }},
    {"noise.exact", "0|1", "averaged samples draw every conversion's noise (1), not the mean's (0)", ValueKind::Flag,
     [](AnalogSettings& a, int) { return Field{nullptr, &a.exact_averaged_noise}; }},
};
constexpr int kKeyCount = static_cast<int>(sizeof kKeys / sizeof kKeys[0]);

// A value of a kind: checked, stored into `to` (when given) and, in
// *stored, the text to keep. "default" is taken and leaves `to` alone.
bool parse_value(ValueKind kind, const std::string& value, const Field* to, std::string* stored, std::string* error) {
    *stored = value;
    // The word itself is what gets stored. load_settings starts from the defaults, so leaving the
    // target alone is what makes the default take effect.
    if (value == "default") return true;
    double v = 0.0;
    Source s;
    switch (kind) {
    case ValueKind::Gain:
        if (!parse_bounded(value, 0.0, 100.0, "gain", &v, error)) return false;
        // The range check lets 0 through because its ends are inclusive. Gains must stay positive:
        // code_bounds takes the lowest volts for the lowest code, which a negative gain would turn
        // round.
        if (v == 0.0) {
            *error = "a gain of 0 passes no signal";
            return false;
        }
        break;
    case ValueKind::Offset:
        if (!parse_bounded(value, -8192.0, 8192.0, "offset", &v, error)) return false;
        break;
    case ValueKind::Noise:
        if (!parse_bounded(value, 0.0, 100.0, "noise", &v, error)) return false;
        break;
    case ValueKind::Flag:
        // The text is compared exactly, so "01" or "true" is refused. Flags and sources return
        // from their own case, since the shared store after the switch writes a number.
        if (value != "0" && value != "1") {
            *error = "0 or 1, not " + value;
            return false;
        }
        if (to) *to->flag = value == "1";
        return true;
    case ValueKind::InputSource:
    case ValueKind::ExternalSource:
        // What is kept is the source written out again rather than the user's text, so "sine 1 1e3
        // 0 0" is stored as "sine 1 1000". The input kind decides whether loopback is allowed.
        if (!parse_source(value, kind == ValueKind::InputSource, &s, error)) return false;
        *stored = source_text(s);
        if (to) *to->source = s;
        return true;
    }
    // Gain, offset and noise arrive here, after their checks. A refused value has returned
    // already, so the target is never left with a rejected number.
    if (to) *to->number = v;
    return true;
}

bool numbered(const KeyDef& def) { return std::strchr(def.pattern, '#') != nullptr; }

// Puts the index in place of '#': "out#.gain_x5" with 2 gives "out2.gain_x5". The setter and the
// loader both build names here, so a key is stored and looked up under the same text.
std::string key_name(const char* pattern, int index) {
    std::string k;
    for (const char* p = pattern; *p; ++p) k += *p == '#' ? std::to_string(index) : std::string(1, *p);
    return k;
}

// The row is a template argument because a SettingKey takes a plain function that gets just the
// change and the error. One instance per row lets the function know which key it serves.
template <int I>
bool apply_key(SettingChange& change, std::string* error) {
    const KeyDef& def = kKeys[I];
    // The index is looked at only for patterns with a '#'; for board-wide keys it is ignored.
    if (numbered(def) && change.index != 1 && change.index != 2) {
        *error = "channel " + std::to_string(change.index) + " does not exist (1 or 2)";
        return false;
    }
    std::string stored;
    // With a null target the value is checked and put in its stored form but changes no settings.
    // They take effect when load_settings parses the stored map.
    if (!parse_value(def.kind, change.value, nullptr, &stored, error)) return false;
    change.stored[numbered(def) ? key_name(def.pattern, change.index) : def.pattern] = stored;
    return true;
}

// Every row number from 0 up must be listed once. The macro ties a row's texts to the apply_key
// instance of the same number, so the two cannot drift apart.
const SettingKey kSettingKeys[] = {
#define QZSIM_ANALOG_KEY(i) {kKeys[i].pattern, kKeys[i].value, kKeys[i].summary, apply_key<i>}
    QZSIM_ANALOG_KEY(0), QZSIM_ANALOG_KEY(1), QZSIM_ANALOG_KEY(2),  QZSIM_ANALOG_KEY(3),
    QZSIM_ANALOG_KEY(4), QZSIM_ANALOG_KEY(5), QZSIM_ANALOG_KEY(6),  QZSIM_ANALOG_KEY(7),
    QZSIM_ANALOG_KEY(8), QZSIM_ANALOG_KEY(9), QZSIM_ANALOG_KEY(10), QZSIM_ANALOG_KEY(11), QZSIM_ANALOG_KEY(12),
#undef QZSIM_ANALOG_KEY
};
// Compares the counts alone, 13 on both sides now. A number listed twice in place of another would
// still pass, so check the list itself when adding a row.
static_assert(sizeof kSettingKeys / sizeof kSettingKeys[0] == kKeyCount, "every analog key is a setting");

}  // namespace

// Reads a kind and its values, separated by white space. The result is built in a local and copied
// out at the end, so *out keeps its old value on failure.
bool parse_source(const std::string& text, bool loopback_allowed, Source* out, std::string* error) {
    std::vector<std::string> w = words(text);
    Source s;
    if (w.empty()) {
        *error = "no source given";
        return false;
    }
    const std::string& kind = w[0];
    // Counts the values after the kind. The empty case has returned above, so size() - 1 cannot
    // wrap round.
    auto arity = [&](size_t lo, size_t hi) {
        if (w.size() - 1 >= lo && w.size() - 1 <= hi) return true;
        *error = "'" + kind + "' takes " +
                 (lo == hi ? std::to_string(lo) : std::to_string(lo) + " to " + std::to_string(hi)) + " values";
        return false;
    };
    if (kind == "loopback") {
        if (!loopback_allowed) {
            *error = "the external trigger input has no output looped back to it";
            return false;
        }
        if (!arity(0, 0)) return false;
        s.kind = Source::Kind::Loopback;
    } else if (kind == "ground" || kind == "open") {
        if (!arity(0, 0)) return false;
        s.kind = kind == "ground" ? Source::Kind::Ground : Source::Kind::Open;
    } else if (kind == "dc") {
        if (!arity(1, 1) || !parse_bounded(w[1], -kMaxVolts, kMaxVolts, "level", &s.offset, error)) return false;
        s.kind = Source::Kind::Dc;
    } else if (kind == "sine" || kind == "square") {
        // Amplitude and frequency are required, offset and noise optional and in that order. The
        // word count includes the kind: "sine 1 1000 0.5" has four words, so the offset is read
        // and the noise stays at its default.
        if (!arity(2, 4)) return false;
        s.kind = kind == "sine" ? Source::Kind::Sine : Source::Kind::Square;
        if (!parse_bounded(w[1], 0.0, kMaxVolts, "amplitude", &s.amplitude, error)) return false;
        if (!parse_bounded(w[2], 0.0, kMaxFrequency, "frequency", &s.frequency, error)) return false;
        // Periods and crossing times divide by the frequency, so 0 is refused here. An amplitude
        // of 0 is accepted; source_periodic then treats the source as a constant level.
        if (s.frequency == 0.0) {
            *error = "a frequency of 0 Hz is a dc source";
            return false;
        }
        if (w.size() > 3 && !parse_bounded(w[3], -kMaxVolts, kMaxVolts, "offset", &s.offset, error)) return false;
        if (w.size() > 4 && !parse_bounded(w[4], 0.0, kMaxVolts, "noise", &s.noise, error)) return false;
    } else {
        *error = "unknown source '" + kind + "' (loopback, ground, open, dc, sine, square)";
        return false;
    }
    *out = s;
    return true;
}

// Writes text that parse_source reads back to the same source, within the nine digits of number().
std::string source_text(const Source& s) {
    switch (s.kind) {
    case Source::Kind::Loopback: return "loopback";
    case Source::Kind::Ground: return "ground";
    case Source::Kind::Open: return "open";
    case Source::Kind::Dc: return "dc " + number(s.offset);
    case Source::Kind::Sine:
    case Source::Kind::Square: {
        std::string t = std::string(s.kind == Source::Kind::Sine ? "sine " : "square ") + number(s.amplitude) + " " +
                        number(s.frequency);
        // Values are known by position, so a noise needs the offset before it even when that is 0:
        // noise 0.01 alone gives "sine 1 1000 0 0.01".
        if (s.offset != 0.0 || s.noise != 0.0) t += " " + number(s.offset);
        if (s.noise != 0.0) t += " " + number(s.noise);
        return t;
    }
    }
    return "ground";
}

// Also serves as the guard before dividing by amplitude or frequency. A sine or square of
// amplitude 0 does not count as periodic and is handled as its offset.
bool source_periodic(const Source& s) {
    return (s.kind == Source::Kind::Sine || s.kind == Source::Kind::Square) && s.amplitude > 0.0 &&
           s.frequency > 0.0;
}

// A result of 0 means there is no period.
double source_period_ns(const Source& s) { return source_periodic(s) ? 1e9 / s.frequency : 0.0; }

// The level without noise. Loopback comes out as 0 here because a source does not know the
// outputs; BoardSignals::input_volts handles that case before it asks.
double source_level(const Source& s, double t_ns) {
    switch (s.kind) {
    case Source::Kind::Dc: return s.offset;
    case Source::Kind::Sine:
    case Source::Kind::Square: {
        double cycles = t_ns * 1e-9 * s.frequency;
        // floor keeps the fraction in 0 to 1 for negative times too: -0.25 cycles gives 0.75. It
        // also keeps the sine's argument within one turn, however long the board has run.
        double frac = cycles - std::floor(cycles);
        if (s.kind == Source::Kind::Sine) return s.offset + s.amplitude * libm::sin(kTwoPi * frac);
        // The high half comes first, from 0 up to but not including 0.5. crossing_fraction and
        // square_flat rely on the same split.
        return s.offset + (frac < 0.5 ? s.amplitude : -s.amplitude);
    }
    default: return 0.0;
    }
}

// Times within the same 4 ns step share one noise draw. The step must equal kSampleNs, because the
// batch paths pass a clock index straight to the noise and have to draw what adc_code draws.
int64_t noise_sample(double t_ns) {
    double k = std::floor(t_ns / 4.0);
    // Converting a double outside the integer's range is undefined, so such times, and NaN, use
    // sample 0.
    return k > -9e18 && k < 9e18 ? static_cast<int64_t>(k) : 0;
}

namespace {
// A square source keeps its level from t_a to t_b: both in one half of one
// period, as source_level computes the phase (which only grows with t).
bool square_flat(const Source& s, double t_a, double t_b) {
    if (s.kind != Source::Kind::Square) return false;
    // The products are formed in the same order as in source_level. Another order could round
    // differently and put an end of the span on the other side of an edge.
    const double a = t_a * 1e-9 * s.frequency, b = t_b * 1e-9 * s.frequency;
    const double whole = std::floor(a);
    // At 1 MHz, 0 to 480 ns is phase 0 to 0.48 and flat, while 0 to 520 ns passes 0.5 and is not.
    // Comparing the whole periods catches two times that lie in the same half of different
    // periods.
    return whole == std::floor(b) && (a - whole < 0.5) == (b - whole < 0.5);
}
}  // namespace

// The noise depends on the sample and the stream alone, so asking twice for one time gives the
// same volts. An open input is nothing but pickup noise around 0 V.
double source_volts(const Source& s, double t_ns, uint32_t stream) {
    double v = source_level(s, t_ns);
    double rms = s.kind == Source::Kind::Open ? kOpenPickupVolts : s.noise;
    if (rms > 0.0) v += rms * gauss_noise(noise_sample(t_ns), stream);
    return v;
}

// The level that AC coupling removes. A sine and a square with equal halves both average to their
// offset. A looped-back input has no mean here; the BoardSignals constructor takes it from the
// generator instead.
double source_mean(const Source& s) {
    return s.kind == Source::Kind::Dc || s.kind == Source::Kind::Sine || s.kind == Source::Kind::Square ? s.offset
                                                                                                         : 0.0;
}

// Like source_max, this leaves noise out, and code_bounds adds room for it. For a source without a
// period the level is the same at all times, so time 0 will do.
double source_min(const Source& s) {
    return source_periodic(s) ? s.offset - s.amplitude : source_level(s, 0.0);
}

double source_max(const Source& s) {
    return source_periodic(s) ? s.offset + s.amplitude : source_level(s, 0.0);
}

// A crossing exactly at t_ns counts as the next one, and *at_ns is left alone when there is none.
// For a 1 kHz square from -1 to 1 V, threshold 0 and t = 250000 ns, cycles is 0.25: the falling
// edge at 0.5 gives 500000 ns, and the rising edge at 0 has passed, so period 1 gives 1000000 ns.
bool source_next_crossing(const Source& s, double threshold, bool rising, double t_ns, double* at_ns) {
    double q;
    if (!crossing_fraction(s, threshold, rising, &q)) return false;
    double cycles = t_ns * 1e-9 * s.frequency;
    double n = std::floor(cycles);
    double target = n + q >= cycles ? n + q : n + 1.0 + q;
    *at_ns = t_ns + (target - cycles) / s.frequency * 1e9;
    return true;
}

// The mirror of source_next_crossing, also counting a crossing exactly at t_ns. The result can lie
// before time 0: at 0.25 cycles of a 1 kHz square the last falling edge is at -0.5 cycles, which
// is -500000 ns.
bool source_last_crossing(const Source& s, double threshold, bool rising, double t_ns, double* at_ns) {
    double q;
    if (!crossing_fraction(s, threshold, rising, &q)) return false;
    double cycles = t_ns * 1e-9 * s.frequency;
    double n = std::floor(cycles);
    double target = n + q <= cycles ? n + q : n - 1.0 + q;
    *at_ns = t_ns - (cycles - target) / s.frequency * 1e9;
    return true;
}

double gauss_noise(int64_t sample, uint32_t stream) {
    // The stream is shifted and made odd before it is mixed in, so different streams give
    // different hash inputs for the same sample.
    uint64_t h = splitmix64(static_cast<uint64_t>(sample) * 0x9E3779B97F4A7C15ull ^ (uint64_t{stream} << 1 | 1u));
    // The sum of four uniform variables: close to normal, within 3.46 sigma,
    // and several times cheaper than a logarithm and a cosine.
    double sum = static_cast<double>((h & 0xFFFF) + ((h >> 16) & 0xFFFF) + ((h >> 32) & 0xFFFF) + (h >> 48));
    // Four 16-bit values average 131070 in sum, so adding 2 centres the result exactly on 0 after
    // the division. The sum of four uniform variables has a variance of 4/12, and the factor, the
    // square root of 3, brings that to 1.
    return ((sum + 2.0) / 65536.0 - 2.0) * 1.7320508075688772;
}

// The true stages are made the inverse of the calibration numbers below, so the defaults read back
// as calibrated volts. The full scales pass through their code and back to carry the same rounding
// as a decoded record.
AnalogSettings default_analog_settings() {
    // As the board API decodes the factory record's full-scale codes.
    auto fs = [](double volts) { return full_scale_volts(full_scale_code(volts)); };
    const double gen_fs[2] = {fs(0.9876), fs(1.0123)}, gen_fs_x5[2] = {fs(4.9512), fs(5.0437)};
    const int gen_offs[2] = {12, -7}, gen_offs_x5[2] = {31, -24};
    // Front-end blocks with DC coupling: block 4 (1 V range), block 2 (20 V range).
    const double lv_fs[2] = {fs(19.931), fs(20.058)}, hv_fs[2] = {fs(1.0064), fs(0.9952)};
    const int lv_offs[2] = {11, -13}, hv_offs[2] = {-9, 17};

    // For output 1 at x1 the API sends code + 12, the stage gives 0.9876 * (code + 12), and the
    // true offset of -12 * 0.9876 = -11.85 codes removes the surplus. At x5 offsets are kept in x1
    // codes, which the constructor multiplies by 5, hence the division by 5.
    AnalogSettings a;
    for (int ch = 0; ch < 2; ++ch) {
        // The API adds the calibration offset to every code; the true offset cancels it.
        a.out[ch] = {gen_fs[ch], -gen_offs[ch] * gen_fs[ch], gen_fs_x5[ch], -gen_offs_x5[ch] * gen_fs_x5[ch] / 5.0,
                     false};
        // The API reads volts = F * G / 20 * ((code - O) * G / 8192).
        a.in[ch].gain[0] = 20.0 / lv_fs[ch];
        a.in[ch].offset[0] = lv_offs[ch];
        // In the formula above, G = 1 for the 1 V range calls for a true gain of 20 / F. With G =
        // 20, and the 20 V range giving 8192 / 20 codes per volt, it becomes 1 / F.
        a.in[ch].gain[1] = 1.0 / hv_fs[ch];
        a.in[ch].offset[1] = hv_offs[ch];
        a.in[ch].noise = 0.0;
        a.input[ch].kind = Source::Kind::Loopback;
    }
    a.external.kind = Source::Kind::Ground;
    a.exact_averaged_noise = false;
    return a;
}

namespace {

// Every key of the table that the settings hold, through the same parse;
// what does not parse counts as absent (the default stays).
void load_settings(const Board& board, const SettingsMap& settings) {
    // Starting from the defaults on every load means that a key no longer in the map goes back to
    // its default.
    AnalogSettings a = default_analog_settings();
    for (const KeyDef& def : kKeys) {
        // A board-wide key is looked up once. Its field function ignores the channel.
        for (int ch = 0; ch < (numbered(def) ? 2 : 1); ++ch) {
            auto it = settings.find(numbered(def) ? key_name(def.pattern, ch + 1) : def.pattern);
            if (it == settings.end()) continue;
            const Field to = def.field(a, ch);
            std::string stored, ignored;
            // The result is dropped on purpose: a refused value has not touched the target. The
            // stored text and the error are needed only by the call.
            parse_value(def.kind, it->second, &to, &stored, &ignored);
        }
    }
    // Assigned in one step after all keys are read. Snapshots made earlier hold their own copy and
    // do not change.
    board.state<AnalogSettings>(kAnalogDevice) = a;
}

// The defaults, until the settings are parsed at init.
bool power_up(const Board&, bool, std::string*) { return true; }

}  // namespace

// Refers to the live state, which the next load_settings overwrites. Copy it to keep one version,
// as BoardSignals does.
const AnalogSettings& analog_settings(const Board& board) { return board.state<AnalogSettings>(kAnalogDevice); }

// ---- the snapshot -------------------------------------------------------
//
// Generator outputs through the DAC and the output stage, the wiring, and
// the input front end up to the converter codes. Everything is read at
// construction; evaluating a sample reads nothing of the board.

void Signals::adc_codes(int ch, double t0_ns, double dt_ns, size_t n, int32_t* out) const {
    // Each time is worked out from the start rather than by adding dt_ns repeatedly, so rounding
    // does not build up over a long run.
    for (size_t i = 0; i < n; ++i) out[i] = adc_code(ch, t0_ns + static_cast<double>(i) * dt_ns);
}

void Signals::clock_codes(int ch, uint64_t c0, uint64_t stride, size_t n, int32_t* out) const {
    for (size_t i = 0; i < n; ++i) out[i] = adc_code(ch, static_cast<double>(c0 + i * stride) * kSampleNs);
}

// The base class has no shortcut. False means that nothing is known and *code is not written, not
// that the code changes.
bool Signals::constant_code(int, uint64_t, uint64_t, int32_t*) const { return false; }

// False means no bounds are known, and neither output is written.
bool Signals::code_bounds(int, int32_t*, int32_t*) const { return false; }

bool Signals::holds_still(int) const { return true; }

// The conversions lie j * d / m clocks after the first, rounded down: d = 10 and m = 4 gives
// offsets 0, 2, 5 and 7. The shortcuts in BoardSignals must use the same rounding.
void Signals::spread_codes(int ch, uint64_t first, uint64_t d, uint32_t m, int32_t* out) const {
    for (uint32_t j = 0; j < m; ++j)
        out[j] = adc_code(ch, static_cast<double>((first + uint64_t{j} * d / m) * kSampleNs));
}

// False leaves out untouched, so the caller has to get the conversions and average them itself.
bool Signals::drawn_means(int, uint64_t, uint64_t, uint32_t, size_t, int32_t*) const { return false; }

namespace {

// The most conversions an averaged sample spreads over its clocks.
constexpr uint32_t kMaxSpread = 64;

// gauss_noise stays within this many times its rms.
constexpr double kNoiseBound = 3.47;

// The noise of an averaged sample hides its conversions' rounding once it
// is at least this many codes rms: the rounding then adds 1/12 code² of
// variance to each conversion, and is otherwise unbiased.
constexpr double kDitherCodes = 0.5;
// The variance of a rounding error spread evenly over one code, from -0.5 to 0.5.
constexpr double kRoundingVariance = 1.0 / 12.0;

// Noise streams, so that noise at different places is independent.
constexpr uint32_t kInputNoiseStream = 1;
// The channel index is added to the per-channel bases, so they must lie at least two apart: the
// inputs use 1 and 2, sources 11 and 12, and averages 31 and 32. The external input takes 21
// alone.
constexpr uint32_t kAveragedNoiseStream = 31;
constexpr uint32_t kSourceNoiseStream = 11;
constexpr uint32_t kExternalNoiseStream = 21;

// The analog side frozen at one moment. Nothing is changed after construction, so one object can
// serve several readers. Channels count from 0 here.
class BoardSignals : public Signals {
public:
    // The board must stay locked while this runs, so that registers, tables and settings belong to
    // one moment. Outputs are set up before inputs because an AC-coupled loopback takes its
    // settled level from its output.
    explicit BoardSignals(const Board& board) : now_(static_cast<double>(board.now_ns())) {
        AnalogSettings settings = analog_settings(board);
        Max7311FrontEnd fe{{true, true}, {true, true}, {false, false}};
        max7311_front_end(board, &fe);
        GenTriggerInput ext;
        ext.source = settings.external;
        // Without a threshold to read, the trigger input compares against 0 V.
        if (!mcp4716_ext_trigger_threshold_volts(board, &ext.threshold)) ext.threshold = 0.0;
        external_ = settings.external;
        threshold_ = ext.threshold;

        GenRun run[2];
        gen_run_state(board, run);
        const volatile uint32_t* w = board.window(gen_map::kWindow);
        static const uint32_t zeros[gen_map::kTableEntries] = {};
        for (int ch = 0; ch < 2; ++ch) {
            Output& o = out_[ch];
            GenRegisters regs = w ? gen_registers(w, ch) : GenRegisters{gen_map::kOutputDisable, 0, 0, 0, 0, 0, 0};
            // Built first without a table, which is enough to learn the rest code and whether the
            // output is off. A playing or resting output is built again below with its table; an
            // output that is off skips that work.
            o.gen.reset(new GeneratorChannel(regs, nullptr, run[ch], ext));
            o.x5 = fe.x5[ch];
            const OutputStage& st = settings.out[ch];
            // Volts = scale * DAC code + offset volts.
            o.scale = (o.x5 ? st.gain_x5 : st.gain) / 8192.0;
            // Offsets are in x1 codes, where 8192 codes make 1 V, so the x5 setting is multiplied
            // by 5. An offset of -11.85 codes at x1 comes to -1.45 mV.
            o.offset = o.x5 ? st.offset_x5 * 5.0 / 8192.0 : st.offset / 8192.0;
            o.rest = code_volts(o, o.gen->rest_code());
            // An output held at 0 V plays nothing of its table.
            if (o.gen->off()) continue;
            const volatile uint32_t* table = w ? w + gen_map::kTable[ch] / 4 : zeros;
            o.gen.reset(new GeneratorChannel(regs, dac_table(regs, table), run[ch], ext));
            o.volts = entry_volts(o);
        }
        exact_averaged_noise_ = settings.exact_averaged_noise;
        for (int ch = 0; ch < 2; ++ch) {
            Input& in = in_[ch];
            in.source = settings.input[ch];
            in.dc = fe.dc[ch];
            in.lv = fe.lv[ch];
            const InputStage& st = settings.in[ch];
            // Index 0 is the 1 V range and 1 the 20 V range, as the lv and hv rows of the key
            // table store them.
            in.gain = st.gain[in.lv ? 0 : 1];
            in.offset = st.offset[in.lv ? 0 : 1];
            in.noise = st.noise;
            // Full scale is 8192 codes either way: 8192 per volt in the 1 V range, 409.6 in the 20
            // V range.
            in.codes_per_volt = 8192.0 / (in.lv ? 1.0 : 20.0);
            // AC coupling takes away what the coupling capacitor has settled to.
            in.settled = 0.0;
            // The settled level is taken once, at the snapshot's time, and subtracted from all
            // later samples. An output that is off leaves it at 0.
            if (!in.dc) {
                if (in.source.kind != Source::Kind::Loopback) in.settled = source_mean(in.source);
                else if (!out_[ch].gen->off()) in.settled = code_volts(out_[ch], out_[ch].gen->settled_code(now_));
            }
        }
    }

    // The test for off must come first, as the volts table is null then. A negative index means
    // the output rests between or after its runs.
    double output_volts(int ch, double t) const override {
        const Output& o = out_[ch & 1];
        if (o.gen->off()) return 0.0;
        int32_t i = o.gen->index_at(t);
        return i < 0 ? o.rest : (*o.volts)[static_cast<uint32_t>(i)];
    }

    // The volts at the connector, before coupling, gain and the front end's own noise, which
    // input_code applies. Input n can loop back output n only.
    double input_volts(int ch, double t) const override {
        const Input& in = in_[ch & 1];
        if (in.source.kind == Source::Kind::Loopback) return output_volts(ch, t);
        return source_volts(in.source, t, kSourceNoiseStream + static_cast<uint32_t>(ch & 1));
    }

    double external_volts(double t) const override { return source_volts(external_, t, kExternalNoiseStream); }

    int32_t adc_code(int ch, double t) const override {
        // Without front-end noise input_code ignores the sample, so the division into samples is
        // skipped.
        return input_code(ch, input_volts(ch, t), in_[ch & 1].noise > 0.0 ? noise_sample(t) : 0);
    }

    void adc_codes(int ch, double t0, double dt, size_t n, int32_t* out) const override {
        // Naming the class makes this a direct call in place of a virtual one for each sample.
        for (size_t i = 0; i < n; ++i) out[i] = BoardSignals::adc_code(ch, t0 + static_cast<double>(i) * dt);
    }

    // A looped-back input walks the output's table by its phase counter; a
    // noise-free sine of its own turns by a rotation.
    void clock_codes(int ch, uint64_t c0, uint64_t stride, size_t n, int32_t* out) const override {
        // Three ways to the same codes: rotation for a noise-free sine, one adc_code per clock for
        // other sources, and table indices fetched in batches for a loopback.
        const Input& in = in_[ch & 1];
        if (noise_free_sine(ch)) {
            sine_codes(ch, c0, stride, n, out);
            return;
        }
        if (in.source.kind != Source::Kind::Loopback) {
            for (size_t i = 0; i < n; ++i)
                out[i] = BoardSignals::adc_code(ch, static_cast<double>(c0 + i * stride) * kSampleNs);
            return;
        }
        const Output& o = out_[ch & 1];
        const bool noisy = in.noise > 0.0;
        constexpr size_t kBatch = 512;
        constexpr int32_t kOff = -2;  // no entry, no rest: the connector at 0 V
        int32_t index[kBatch];
        // Starts at -3, which is neither a table index, nor rest, nor kOff, so the first
        // conversion is always computed. The pair is kept from batch to batch.
        int32_t last_index = kOff - 1, last_code = 0;
        for (size_t done = 0; done < n; done += kBatch) {
            const size_t m = std::min(kBatch, n - done);
            const uint64_t first = c0 + done * stride;
            if (o.gen->off()) std::fill(index, index + m, kOff);
            else o.gen->indices(first, stride, m, index);
            for (size_t i = 0; i < m; ++i) {
                // Without noise a code depends on the entry alone.
                if (!noisy && index[i] == last_index) {
                    out[done + i] = last_code;
                    continue;
                }
                const double volts = index[i] == kOff ? 0.0
                                     : index[i] < 0   ? o.rest
                                                      : (*o.volts)[static_cast<uint32_t>(index[i])];
                last_index = index[i];
                // The clock index serves as the noise sample, matching what adc_code derives from
                // the time as long as a clock lasts 4 ns.
                last_code = out[done + i] = input_code(ch, volts, static_cast<int64_t>(first + i * stride));
            }
        }
    }

    // True when one code holds from clock a to clock b, and *code is written only then. Noise of
    // either kind, and thus an open input, gives false.
    bool constant_code(int ch, uint64_t a, uint64_t b, int32_t* code) const override {
        const Input& in = in_[ch & 1];
        const Source& s = in.source;
        if (in.noise > 0.0) return false;
        const bool flat = s.kind == Source::Kind::Loopback
                              ? out_[ch & 1].gen->off() || out_[ch & 1].gen->code_constant(a, b)
                              : s.kind != Source::Kind::Open && s.noise == 0.0 &&
                                    (!source_periodic(s) || square_flat(s, static_cast<double>(a) * kSampleNs,
                                                                        static_cast<double>(b) * kSampleNs));
        if (flat) *code = BoardSignals::adc_code(ch, static_cast<double>(a) * kSampleNs);
        return flat;
    }

    bool holds_still(int ch) const override {
        const Input& in = in_[ch & 1];
        // Looks at the kind of source and the front end's noise, not at a span of time. Ground and
        // dc return false here although constant_code can find them constant, so this does not
        // replace asking about a span.
        return in.noise == 0.0 && (in.source.kind == Source::Kind::Loopback || in.source.kind == Source::Kind::Square);
    }

    // The bounds are cut to the converter's range. A lower bound of -8192 or an upper one of 8191
    // therefore tells the caller that conversions may clip, which drawn_means depends on.
    bool code_bounds(int ch, int32_t* lo, int32_t* hi) const override {
        const Input& in = in_[ch & 1];
        double v_lo = 0.0, v_hi = 0.0, source_rms = 0.0;
        if (in.source.kind == Source::Kind::Loopback) {
            const Output& o = out_[ch & 1];
            if (!o.gen->off()) {
                const double a = code_volts(o, o.gen->min_code()), b = code_volts(o, o.gen->max_code());
                // The rest level is included because it need not lie between the lowest and
                // highest volts of the table.
                v_lo = std::min({a, b, o.rest});
                v_hi = std::max({a, b, o.rest});
            }
        } else {
            v_lo = source_min(in.source);
            v_hi = source_max(in.source);
            source_rms = in.source.kind == Source::Kind::Open ? kOpenPickupVolts : in.source.noise;
        }
        // As input_code makes them (the gain is positive), and a code of room for its rounding.
        const double margin = kNoiseBound * (source_rms * in.gain + in.noise) * in.codes_per_volt + 1.0;
        const double x_lo = (v_lo - in.settled) * in.gain * in.codes_per_volt + in.offset - margin;
        const double x_hi = (v_hi - in.settled) * in.gain * in.codes_per_volt + in.offset + margin;
        // Written so that a NaN on either side also ends as unknown.
        if (!(x_lo <= x_hi)) return false;
        *lo = x_lo <= -8192.0 ? -8192 : x_lo >= 8191.0 ? 8191 : static_cast<int32_t>(std::floor(x_lo));
        *hi = x_hi >= 8191.0 ? 8191 : x_hi <= -8192.0 ? -8192 : static_cast<int32_t>(std::ceil(x_hi));
        return true;
    }

    double input_period_ns(int ch) const override {
        const Input& in = in_[ch & 1];
        if (in.source.kind != Source::Kind::Loopback) return source_period_ns(in.source);
        return output_period_ns(ch);
    }

    // Gives 0 when nothing repeats: off, stopped, or a table whose lowest and highest codes are
    // equal.
    double output_period_ns(int ch) const override {
        const GeneratorChannel& g = *out_[ch & 1].gen;
        if (g.off() || g.mode() == GeneratorChannel::Mode::Stopped || g.min_code() == g.max_code()) return 0.0;
        return g.period_ns();
    }

    // For the show section.
    struct Output {
        std::unique_ptr<GeneratorChannel> gen;
        bool x5 = false;
        double scale = 0.0, offset = 0.0;
        std::shared_ptr<const std::vector<double>> volts;  // per table entry; null while off
        double rest = 0.0;
    };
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
    // Takes a double because mean and settled codes fall between whole codes.
    static double code_volts(const Output& o, double code) { return o.scale * code + o.offset; }

private:
    // The volts of each table entry: kept, as the DAC table is, while the
    // table and the output stage stay (every caller holds the board).
    static std::shared_ptr<const std::vector<double>> entry_volts(const Output& o) {
        struct Kept {
            // Holding the table keeps it alive, so its address cannot be given to a different
            // table while the entry exists. That is what makes comparing pointers enough.
            std::shared_ptr<const DacTable> dac;
            double scale = 0.0, offset = 0.0;
            std::shared_ptr<const std::vector<double>> volts;
        };
        static auto* kept = new Kept[3];  // never destroyed: the FPGA's thread may tick at exit
        // Entries are replaced in turn. A replaced volts table lives on for as long as a snapshot
        // still points to it.
        static unsigned next = 0;
        const std::shared_ptr<const DacTable>& dac = o.gen->dac();
        for (int i = 0; i < 3; ++i) {
            const Kept& k = kept[i];
            if (k.volts && k.dac == dac && same_bits(k.scale, o.scale) && same_bits(k.offset, o.offset)) return k.volts;
        }
        auto volts = std::make_shared<std::vector<double>>(gen_map::kTableEntries);
        for (uint32_t i = 0; i < gen_map::kTableEntries; ++i) (*volts)[i] = code_volts(o, dac->codes[i]);
        kept[next++ % 3] = Kept{dac, o.scale, o.offset, volts};
        return volts;
    }

    // The converter's code for volts at its connector; sample is the clock
    // index its noise is drawn for.
    int32_t input_code(int ch, double volts, int64_t sample) const {
        const Input& in = in_[ch & 1];
        // The order matters: the settled level goes before the gain, and the noise comes after it,
        // so the noise setting is in volts behind the gain. For 0.5 V at gain 1.0035 and offset 11
        // in the 1 V range, the code is 0.5 * 1.0035 * 8192 + 11 = 4121.3, which rounds to 4121.
        double v = volts - in.settled;
        v *= in.gain;
        if (in.noise > 0.0) v += in.noise * gauss_noise(sample, kInputNoiseStream + static_cast<uint32_t>(ch & 1));
        const double code = v * in.codes_per_volt + in.offset;
        // Clipping comes before rounding, so a huge value never reaches the integer conversion.
        // The first test is negated so that a NaN ends at -8192.
        return !(code > -8192.5) ? -8192 : code >= 8191.5 ? 8191 : libm::round_int(code);
    }

    // The codes of a noise-free sine at clocks c0, c0 + stride, ...: each
    // phase is the one before turned by the step, from an exact sine and
    // cosine at the start of every batch. What the exact formula gives
    // differs from that by less than a bound (its phase's roundings grow
    // with board time); a code that close to a rounding boundary is
    // computed by the exact formula, so the codes are its own, to the bit.
    void sine_codes(int ch, uint64_t c0, uint64_t stride, size_t n, int32_t* out) const {
        constexpr size_t kBatch = 256;
        constexpr size_t kLanes = 4;  // turned side by side, each by kLanes steps
        constexpr double kUlp = 2.220446049250313e-16;
        const Input& in = in_[ch & 1];
        const Source& s = in.source;
        const double step = kTwoPi * (static_cast<double>(stride) * kSampleNs * 1e-9 * s.frequency);
        // One step fills the four lanes at the start of a batch; four steps at once then move each
        // lane on by itself.
        const double step_cos = libm::cos(step), step_sin = libm::sin(step);
        const double lanes_cos = libm::cos(kLanes * step), lanes_sin = libm::sin(kLanes * step);
        const double codes_per_unit = s.amplitude * in.gain * in.codes_per_volt;
        // Fresh sines for every batch keep the error of repeated rotation within what sine_error
        // allows for.
        for (size_t done = 0; done < n; done += kBatch) {
            const size_t m = std::min(kBatch, n - done);
            const uint64_t first = c0 + done * stride;
            const double cycles = static_cast<double>(first) * kSampleNs * 1e-9 * s.frequency;
            const double last_cycles = static_cast<double>(first + (m - 1) * stride) * kSampleNs * 1e-9 * s.frequency;
            const double phase = kTwoPi * (cycles - std::floor(cycles));
            // How far the exact formula's sine may be from this one's, and a code from its value.
            const double sine_error = kTwoPi * 8.0 * kUlp * (std::fabs(last_cycles) + 1.0) +
                                      static_cast<double>(m) * (8.0 * kUlp + std::fabs(step) * 4.0 * kUlp);
            const double margin = 4.0 * (codes_per_unit * sine_error + 1e-9);
            double sn[kLanes], cs[kLanes];
            sn[0] = libm::sin(phase);
            cs[0] = libm::cos(phase);
            for (size_t l = 1; l < kLanes; ++l) {
                // The angle-sum formulas: the sine and cosine of a sum from those of its parts.
                sn[l] = sn[l - 1] * step_cos + cs[l - 1] * step_sin;
                cs[l] = cs[l - 1] * step_cos - sn[l - 1] * step_sin;
            }
            double codes[kBatch];
            // The last round may fill up to three codes past m. They still fit, because kBatch is
            // a multiple of kLanes, and the loop below does not read them.
            for (size_t i = 0; i < m; i += kLanes) {
                for (size_t l = 0; l < kLanes; ++l) {
                    // The same operations in the same order as input_code, so that the sine is the
                    // one thing that differs from the exact formula.
                    double v = s.offset + s.amplitude * sn[l];
                    v -= in.settled;
                    v *= in.gain;
                    codes[i + l] = v * in.codes_per_volt + in.offset;
                    // Held aside because the cosine on the next line still needs the old sine.
                    const double next_sn = sn[l] * lanes_cos + cs[l] * lanes_sin;
                    cs[l] = cs[l] * lanes_cos - sn[l] * lanes_sin;
                    sn[l] = next_sn;
                }
            }
            for (size_t i = 0; i < m; ++i) {
                const double code = codes[i];
                // The distance to the nearest rounding boundary: 100.4999999 is 0.0000001 away.
                // The clipping limits -8192.5 and 8191.5 are such boundaries too, so the same test
                // covers them.
                const double from_half = std::fabs(code - std::floor(code) - 0.5);
                out[done + i] = from_half > margin
                                    ? (!(code > -8192.5) ? -8192 : code >= 8191.5 ? 8191 : libm::round_int(code))
                                    : BoardSignals::adc_code(ch, static_cast<double>(first + i * stride) * kSampleNs);
            }
        }
    }

    bool noise_free_sine(int ch) const {
        const Input& in = in_[ch & 1];
        return in.source.kind == Source::Kind::Sine && source_periodic(in.source) && in.source.noise == 0.0 &&
               in.noise == 0.0;
    }

    // The table entries an output plays at first + offset for each offset
    // (ascending, below span), -1 while it rests: from one run over the span
    // when it is short.
    static void spread_indices(const Output& o, uint64_t first, uint64_t span, const uint64_t* offsets, uint32_t m,
                               int32_t* out) {
        constexpr uint64_t kShortSpan = 256;
        if (span > kShortSpan) {
            // A long span is asked for one clock at a time, as filling all the clocks between
            // would cost more than it saves.
            for (uint32_t j = 0; j < m; ++j) o.gen->indices(first + offsets[j], 1, 1, &out[j]);
            return;
        }
        int32_t all[kShortSpan];
        o.gen->indices(first, 1, span, all);
        for (uint32_t j = 0; j < m; ++j) out[j] = all[offsets[j]];
    }

    // As clock_codes, for conversions that are d / m clocks apart rounded
    // down: a sine turned by a rotation, a looped-back input by the
    // output's phase counter.
    void spread_codes(int ch, uint64_t first, uint64_t d, uint32_t m, int32_t* out) const override {
        // When d divides evenly the offsets are a plain stride: d = 8 and m = 4 is every second
        // clock.
        if (d % m == 0) {
            clock_codes(ch, first, d / m, m, out);
            return;
        }
        const Input& in_ch = in_[ch & 1];
        if (in_ch.source.kind == Source::Kind::Loopback) {
            const Output& o = out_[ch & 1];
            uint64_t offsets[kMaxSpread];
            int32_t index[kMaxSpread];
            const uint32_t n = std::min(m, kMaxSpread);
            for (uint32_t j = 0; j < n; ++j) offsets[j] = uint64_t{j} * d / m;
            // The two local arrays hold 64 conversions, so a larger m takes the general path. So
            // does an output that is off, which has no volts table to index.
            if (n < m || o.gen->off()) {
                Signals::spread_codes(ch, first, d, m, out);
                return;
            }
            spread_indices(o, first, offsets[n - 1] + 1, offsets, n, index);
            for (uint32_t j = 0; j < n; ++j) {
                const double volts = index[j] < 0 ? o.rest : (*o.volts)[static_cast<uint32_t>(index[j])];
                out[j] = input_code(ch, volts, static_cast<int64_t>(first + offsets[j]));
            }
            return;
        }
        // A noisy sine, a square, dc, ground and open inputs are computed one conversion at a
        // time.
        if (!noise_free_sine(ch)) {
            Signals::spread_codes(ch, first, d, m, out);
            return;
        }
        constexpr double kUlp = 2.220446049250313e-16;
        const Input& in = in_[ch & 1];
        const Source& s = in.source;
        // The steps are q or q + 1 clocks: both turns, made once.
        const uint64_t q = d / m;
        const double clock_turn = kTwoPi * (kSampleNs * 1e-9 * s.frequency);
        const double turn_cos[2] = {libm::cos(clock_turn * q), libm::cos(clock_turn * (q + 1))};
        const double turn_sin[2] = {libm::sin(clock_turn * q), libm::sin(clock_turn * (q + 1))};
        const double cycles = static_cast<double>(first) * kSampleNs * 1e-9 * s.frequency;
        const double last_cycles = static_cast<double>(first + d) * kSampleNs * 1e-9 * s.frequency;
        const double sine_error = kTwoPi * 8.0 * kUlp * (std::fabs(last_cycles) + 1.0) +
                                  static_cast<double>(m) * (8.0 * kUlp + clock_turn * (q + 1) * 4.0 * kUlp);
        const double margin = 4.0 * (s.amplitude * in.gain * in.codes_per_volt * sine_error + 1e-9);
        const double phase = kTwoPi * (cycles - std::floor(cycles));
        double sn = libm::sin(phase), cs = libm::cos(phase);
        uint64_t at = 0;
        for (uint32_t j = 0; j < m; ++j) {
            const uint64_t offset = uint64_t{j} * d / m;
            // When d is less than m, q is 0 and neighbouring conversions can share a clock; the
            // phase must not turn then.
            if (offset != at) {
                const int k = offset - at == q ? 0 : 1;
                const double next_sn = sn * turn_cos[k] + cs * turn_sin[k];
                cs = cs * turn_cos[k] - sn * turn_sin[k];
                sn = next_sn;
                at = offset;
            }
            out[j] = sine_code(ch, sn, margin, first + offset);
        }
    }

    // The code of a sine value from a run, or the formula's near a boundary.
    int32_t sine_code(int ch, double sn, double margin, uint64_t clock) const {
        // The single-value form of the loop in sine_codes. The operations must stay in step with
        // input_code, or the margin no longer covers the difference.
        const Input& in = in_[ch & 1];
        double v = in.source.offset + in.source.amplitude * sn;
        v -= in.settled;
        v *= in.gain;
        const double code = v * in.codes_per_volt + in.offset;
        if (std::fabs(code - std::floor(code) - 0.5) <= margin)
            return BoardSignals::adc_code(ch, static_cast<double>(clock) * kSampleNs);
        return !(code > -8192.5) ? -8192 : code >= 8191.5 ? 8191 : libm::round_int(code);
    }

    // Where a sample's m conversions lie from its first clock (j d / m,
    // rounded down), and for a sine the sum of their turns from the first,
    // sum of e^(i w offset): the mean of the sine is then one product.
    struct Spread {
        // Offsets count from the sample's first clock, so one Spread serves all samples of the
        // same length. The turn sums stay 0 unless the source is a periodic sine.
        std::vector<uint64_t> offsets;
        double turns_re = 0.0, turns_im = 0.0;
    };
    Spread spread(const Source& s, uint64_t d, uint32_t m) const {
        Spread out;
        for (uint32_t j = 0; j < m; ++j) out.offsets.push_back(uint64_t{j} * d / m);
        if (s.kind == Source::Kind::Sine && source_periodic(s)) {
            const double clock_turn = kTwoPi * (kSampleNs * 1e-9 * s.frequency);
            for (uint64_t o : out.offsets) {
                out.turns_re += libm::cos(clock_turn * static_cast<double>(o));
                out.turns_im += libm::sin(clock_turn * static_cast<double>(o));
            }
        }
        return out;
    }

    // The mean, before rounding, of the codes of the m conversions of the
    // sample that ends at clock c, without noise.
    double mean_level(int ch, uint64_t c, uint64_t d, const Spread& at, int32_t* index) const {
        const Input& in = in_[ch & 1];
        const uint32_t m = static_cast<uint32_t>(at.offsets.size());
        // A sample ending at clock c covers d clocks including c: c = 9 and d = 10 starts at clock
        // 0. The clocks are unsigned, so c must be at least d - 1.
        const uint64_t first = c - (d - 1);
        double volts = 0.0;
        const Source& s = in.source;
        if (s.kind == Source::Kind::Loopback) {
            const Output& o = out_[ch & 1];
            if (!o.gen->off()) {
                if (d % m == 0) o.gen->indices(first, d / m, m, index);
                else spread_indices(o, first, at.offsets[m - 1] + 1, at.offsets.data(), m, index);
                for (uint32_t j = 0; j < m; ++j)
                    volts += index[j] < 0 ? o.rest : (*o.volts)[static_cast<uint32_t>(index[j])];
                volts /= m;
            }
        } else if (s.kind == Source::Kind::Sine && source_periodic(s)) {
            const double cycles = static_cast<double>(first) * kSampleNs * 1e-9 * s.frequency;
            const double phase = kTwoPi * (cycles - std::floor(cycles));
            // The sum of sin(phase + turn) is taken apart by the angle-sum formula. For phase 0
            // and two conversions a quarter turn apart both sums are 1, giving (0 * 1 + 1 * 1) / 2
            // = 0.5, the mean of sines 0 and 1.
            const double mean_sine = (libm::sin(phase) * at.turns_re + libm::cos(phase) * at.turns_im) / m;
            volts = s.offset + s.amplitude * mean_sine;
        } else if (s.kind == Source::Kind::Square && source_periodic(s)) {
            for (uint64_t o : at.offsets) volts += source_level(s, static_cast<double>(first + o) * kSampleNs);
            volts /= m;
        } else {
            // Dc, ground, open and zero-amplitude sources have the same level at all times.
            volts = source_level(s, 0.0);
        }
        // Not clipped or rounded here, which is why drawn_means first makes sure that no
        // conversion can clip.
        return (volts - in.settled) * in.gain * in.codes_per_volt + in.offset;
    }

    bool drawn_means(int ch, uint64_t c0, uint64_t d, uint32_t m, size_t n, int32_t* out) const override {
        const Input& in = in_[ch & 1];
        // With exact noise asked for, or a single conversion, there is no mean to draw and the
        // caller converts one by one.
        if (exact_averaged_noise_ || m < 2) return false;
        const double source_rms = in.source.kind == Source::Kind::Open       ? kOpenPickupVolts
                                  : in.source.kind == Source::Kind::Loopback ? 0.0
                                                                             : in.source.noise;
        const double a = source_rms * in.gain * in.codes_per_volt, b = in.noise * in.codes_per_volt;
        // Independent noises add by their squares. The result is in codes, so it can be compared
        // with kDitherCodes.
        const double rms = libm::sqrt(a * a + b * b);
        int32_t lo, hi;
        // No conversion may clip: the mean of clipped codes is not the clipped mean.
        if (rms < kDitherCodes || !code_bounds(ch, &lo, &hi) || lo <= -8192 || hi >= 8191) return false;
        // Averaging m independent conversions divides the variance by m: 1 code rms over 16
        // conversions gives the square root of (1 + 1/12) / 16, about 0.26 codes.
        const double mean_rms = libm::sqrt((rms * rms + kRoundingVariance) / m);
        std::vector<int32_t> index(m);
        const Spread at = spread(in.source, d, m);
        for (size_t i = 0; i < n; ++i) {
            // c0 is the last clock of the first sample. That clock also selects the noise, so a
            // sample asked for again gets the same value.
            const uint64_t c = c0 + i * d;
            const uint32_t stream = kAveragedNoiseStream + static_cast<uint32_t>(ch & 1);
            const double x =
                mean_level(ch, c, d, at, index.data()) + mean_rms * gauss_noise(static_cast<int64_t>(c), stream);
            const double code = std::floor(x + 0.5);
            out[i] = code < -8192.0 ? -8192 : code > 8191.0 ? 8191 : static_cast<int32_t>(code);
        }
        return true;
    }

    // The board time at construction, used for the settled level and the report. The methods
    // taking a time do not limit it to this moment.
    double now_;
    bool exact_averaged_noise_ = false;
    Output out_[2];
    Input in_[2];
    Source external_;
    double threshold_ = 0.0;
};

// Volts to the 0.1 mV: finer digits only show rounding. Adding 0.0 turns -0 into 0.
double tidy(double v) { return libm::round(v * 10000.0) / 10000.0 + 0.0; }

void show_output(Report& r, const BoardSignals& sig, int ch) {
    const BoardSignals::Output& o = sig.output(ch);
    const GeneratorChannel& g = *o.gen;
    r.begin("output " + std::to_string(ch + 1));
    r.field("relay", o.x5 ? "x5" : "x1");
    double start;
    bool in_sequence = g.sequence_start(sig.now(), &start);
    // Playing is tested before the sequence, since an output within a sequence may be resting
    // between two bursts.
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
    // Nothing varies in these cases, so one level is shown in place of a range and a frequency.
    if (g.off() || !playing || g.min_code() == g.max_code()) {
        r.field("level", tidy(sig.output_volts(ch, sig.now())), "V");
    } else {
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
    // One snapshot serves all sections, so the outputs, inputs and trigger in a report belong to
    // the same moment.
    BoardSignals sig(board);
    r.begin("physical outputs");
    for (int ch = 0; ch < 2; ++ch) show_output(r, sig, ch);
    for (int ch = 0; ch < 2; ++ch) show_input(r, sig, ch);
    r.begin("external trigger input");
    r.field("wiring", source_text(sig.external()));
    r.field("threshold", tidy(sig.threshold()), "V");
    // Strictly above counts as high, as in crossing_fraction. The level is taken without noise, so
    // this tells the nominal state.
    r.field("high", source_level(sig.external(), sig.now()) > sig.threshold());
    r.end();
    // Closes the outer "physical outputs" section, which holds the others.
    r.end();
}

}  // namespace

std::shared_ptr<const Signals> signals_now(const Board& board) {
    // Held only while the snapshot is built; using the result afterwards reads nothing of the
    // board.
    BoardLock lock(board);
    return std::make_shared<BoardSignals>(board);
}

// The state is looked up by this object, which is why it is declared ahead of its users. The
// extern gives it linkage outside this source, which a const at namespace scope would otherwise
// lack.
extern const Device kAnalogDevice = Device("analog")
                                        .with_state<AnalogSettings>(power_up)
                                        .with_settings(kSettingKeys, load_settings)
                                        .with_show(show_physical);

}  // namespace qzsim
