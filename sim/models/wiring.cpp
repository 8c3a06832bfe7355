/*
 * Models the analog wiring around a board: what drives its inputs and external trigger, and the
 * true gains, offsets and noise of its channels. Values set through the registered keys are
 * checked and stored as text in the board's settings file, and analog_settings reads that text
 * back over a set of built-in defaults, caching the parsed result. The source functions then
 * compute voltage, extremes and threshold crossings from a Source and a time in nanoseconds. They
 * hold no state, and noise too is computed from the time, so the same moment gives the same
 * voltage whenever it is asked for.
 */
#include "wiring.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>
#include <sstream>
#include <vector>

#include "../cli/setting.h"
#include "eeprom.h"
#include "real.h"

namespace qzsim {
namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr double kMaxVolts = 1000.0;
constexpr double kMaxFrequency = 1e9;

// Both bounds are allowed values. On failure *out is left alone and *error says which quantity was
// wrong, so callers can pass a field that already holds a default.
bool parse_bounded(const std::string& word, double lo, double hi, const char* what, double* out,
                   std::string* error) {
    double v;
    if (!setting_parse_double(word, &v)) {
        *error = std::string("not a number for ") + what + ": " + word;
        return false;
    }
    if (v < lo || v > hi) {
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

// Nine significant digits at most, without trailing zeros: 0.5 gives "0.5" and 1000 gives "1000".
// Adding 0.0 turns a negative zero into a plain one, so "-0" is not written to the settings.
std::string number(double v) {
    char b[32];
    std::snprintf(b, sizeof b, "%.9g", v + 0.0);
    return b;
}

// Where in each period (0..1) the noise-free level passes the threshold.
bool crossing_fraction(const Source& s, double threshold, bool rising, double* q) {
    if (!source_periodic(s)) return false;
    if (s.kind == Source::Kind::Square) {
        double high = s.offset + s.amplitude, low = s.offset - s.amplitude;
        // The level counts as past the threshold only when strictly above it, hence the uneven
        // bounds: a low level equal to the threshold still crosses, a high level equal to it does
        // not. A square wave jumps up at the start of its period and down at the middle, whatever
        // the threshold.
        if (!(low <= threshold && threshold < high)) return false;
        *q = rising ? 0.0 : 0.5;
        return true;
    }
    double x = (threshold - s.offset) / s.amplitude;
    // A sine that merely touches the threshold at its peak does not cross it. The negated test
    // also turns away a NaN, which would compare false either way.
    if (!(x > -1.0 && x < 1.0)) return false;
    // With offset 0, amplitude 1 and threshold 0.5, asin gives 1/12 of a period: the sine rises
    // through it at 0.083 and falls through it at 0.5 - 0.083 = 0.417. For threshold -0.5 the
    // rising result is -0.083, which the wrap below moves to 0.917.
    double a = std::asin(x) / kTwoPi;  // -0.25 .. 0.25
    double f = rising ? a : 0.5 - a;
    *q = f < 0 ? f + 1.0 : f;
    return true;
}

// The splitmix64 mixing step: neighbouring inputs give unrelated outputs, and the unsigned
// arithmetic wraps by design.
uint64_t splitmix64(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// A settings file that cannot be opened reads as empty text, which leaves the defaults in force.
std::string settings_text(const Board& board) {
    std::string text;
    int fd = real::open(board.path("settings").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buf[4096];
    ssize_t n;
    while ((n = real::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    real::close(fd);
    return text;
}

// ---- settings keys -------------------------------------------------------

enum class ValueKind { Gain, Offset, Noise, InputSource, ExternalSource, Flag };

struct KeyDef {
    // A '#' stands for the channel number, 1 or 2; a pattern without one is a single key for the
    // whole board.
    const char* pattern;
    const char* value;
    const char* summary;
    ValueKind kind;
};

// The position of a row matters: apply_key<I> in kApply serves row I. A new row needs its own
// entry there.
const KeyDef kKeys[] = {
    {"out#.gain", "VOLTS", "true volts per DAC full scale of output # at x1", ValueKind::Gain},
    {"out#.offset", "CODES", "true offset of output # at x1, DAC codes (8192 = 1 V)", ValueKind::Offset},
    {"out#.gain_x5", "VOLTS", "true volts per DAC full scale of output # at x5", ValueKind::Gain},
    {"out#.offset_x5", "CODES", "true offset of output # at x5, x1 codes (V = CODES/8192*5)", ValueKind::Offset},
    {"out#.overheat", "0|1", "output # driver reports over-temperature", ValueKind::Flag},
    {"in#.gain.lv", "FACTOR", "true gain of input # in the 1 V range", ValueKind::Gain},
    {"in#.offset.lv", "CODES", "true offset of input # in the 1 V range, raw codes", ValueKind::Offset},
    {"in#.gain.hv", "FACTOR", "true gain of input # in the 20 V range", ValueKind::Gain},
    {"in#.offset.hv", "CODES", "true offset of input # in the 20 V range, raw codes", ValueKind::Offset},
    {"in#.noise", "VOLTS", "noise of input #, volts rms", ValueKind::Noise},
    {"in#.source", "SOURCE", "what drives input #: loopback|ground|open|dc V|sine|square ...",
     ValueKind::InputSource},
    {"ext.source", "SOURCE", "what drives the external trigger input: ground|open|dc V|sine|square ...",
     ValueKind::ExternalSource},
};
constexpr int kKeyCount = static_cast<int>(sizeof kKeys / sizeof kKeys[0]);

// Checks a value by its kind and gives the text to store. Numbers and flags are stored as typed,
// sources in the normal form of source_text. "default" is stored as that word; when read back it
// is no valid source and not the flag value "1", so the built-in default stands.
bool check_value(ValueKind kind, const std::string& value, std::string* stored, std::string* error) {
    if (value == "default") {
        *stored = value;
        return true;
    }
    double v;
    Source s;
    switch (kind) {
    case ValueKind::Gain:
        if (!parse_bounded(value, 0.0, 100.0, "gain", &v, error)) return false;
        // The range check lets 0 through, so it is refused here with a message of its own.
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
        if (value != "0" && value != "1") {
            *error = "0 or 1, not " + value;
            return false;
        }
        break;
    case ValueKind::InputSource:
    case ValueKind::ExternalSource:
        if (!parse_source(value, kind == ValueKind::InputSource, &s, error)) return false;
        *stored = source_text(s);
        return true;
    }
    *stored = value;
    return true;
}

// "in#.gain.lv" with index 2 becomes "in2.gain.lv".
std::string key_name(const char* pattern, int index) {
    std::string k;
    for (const char* p = pattern; *p; ++p) k += *p == '#' ? std::to_string(index) : std::string(1, *p);
    return k;
}

// The row is a template argument because the arguments of a setting function tell the channel and
// the value but not the key. Nothing is stored unless both channel and value pass.
template <int I>
bool apply_key(const Board& board, int index, const std::string& value, std::string* error) {
    const KeyDef& def = kKeys[I];
    bool numbered = std::string(def.pattern).find('#') != std::string::npos;
    if (numbered && index != 1 && index != 2) {
        *error = "channel " + std::to_string(index) + " does not exist (1 or 2)";
        return false;
    }
    std::string stored;
    if (!check_value(def.kind, value, &stored, error)) return false;
    board.set_setting(numbered ? key_name(def.pattern, index) : def.pattern, stored);
    return true;
}

const SettingApply kApply[kKeyCount] = {apply_key<0>, apply_key<1>, apply_key<2>, apply_key<3>,
                                        apply_key<4>, apply_key<5>, apply_key<6>, apply_key<7>,
                                        apply_key<8>, apply_key<9>, apply_key<10>, apply_key<11>};

// Registers the keys while static objects are initialised. It has to stay below kKeys and kApply,
// since its constructor reads both.
struct KeyRegistrar {
    KeyRegistrar() {
        for (int i = 0; i < kKeyCount; ++i)
            register_setting({kKeys[i].pattern, kKeys[i].value, kKeys[i].summary, kApply[i]});
    }
} key_registrar;

}  // namespace

// Reads a source such as "sine 1 1000 0.5 0.01": amplitude, frequency, offset, noise, the last two
// optional. The result is built in a local and copied to *out on success alone;
// parse_analog_settings relies on this to keep its default when a stored text is bad.
bool parse_source(const std::string& text, bool loopback_allowed, Source* out, std::string* error) {
    std::vector<std::string> w = words(text);
    Source s;
    if (w.empty()) {
        *error = "no source given";
        return false;
    }
    const std::string& kind = w[0];
    // Counts the words after the kind. The empty text was refused above, so the subtraction cannot
    // wrap.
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
        if (!arity(2, 4)) return false;
        s.kind = kind == "sine" ? Source::Kind::Sine : Source::Kind::Square;
        if (!parse_bounded(w[1], 0.0, kMaxVolts, "amplitude", &s.amplitude, error)) return false;
        if (!parse_bounded(w[2], 0.0, kMaxFrequency, "frequency", &s.frequency, error)) return false;
        if (s.frequency == 0.0) {
            *error = "a frequency of 0 Hz is a dc source";
            return false;
        }
        // The kind is word 0, so more than three words means an offset was given and more than
        // four a noise as well.
        if (w.size() > 3 && !parse_bounded(w[3], -kMaxVolts, kMaxVolts, "offset", &s.offset, error)) return false;
        if (w.size() > 4 && !parse_bounded(w[4], 0.0, kMaxVolts, "noise", &s.noise, error)) return false;
    } else {
        *error = "unknown source '" + kind + "' (loopback, ground, open, dc, sine, square)";
        return false;
    }
    *out = s;
    return true;
}

// Writes the form parse_source reads, with optional values left out when they are 0.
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
        // Values are told apart by position, so a noise needs an offset before it even when that
        // is 0: "sine 1 1000 0 0.1".
        if (s.offset != 0.0 || s.noise != 0.0) t += " " + number(s.offset);
        if (s.noise != 0.0) t += " " + number(s.noise);
        return t;
    }
    }
    return "ground";
}

// A sine or square of amplitude 0 is legal but flat, so it counts as not periodic: it has no
// crossings and its period is reported as 0.
bool source_periodic(const Source& s) {
    return (s.kind == Source::Kind::Sine || s.kind == Source::Kind::Square) && s.amplitude > 0.0 &&
           s.frequency > 0.0;
}

double source_period_ns(const Source& s) { return source_periodic(s) ? 1e9 / s.frequency : 0.0; }

// The level without noise. Loopback, ground and open give 0 here; a looped-back output is not
// known to this function.
double source_level(const Source& s, double t_ns) {
    switch (s.kind) {
    case Source::Kind::Dc: return s.offset;
    case Source::Kind::Sine:
    case Source::Kind::Square: {
        double cycles = t_ns * 1e-9 * s.frequency;
        // The floor keeps the fraction from 0 up to 1 for negative times too, and keeps the sine's
        // argument small at late times. At 1000 Hz, 250000 ns is 0.25 of a cycle: the peak of a
        // sine, the high half of a square.
        double frac = cycles - std::floor(cycles);
        if (s.kind == Source::Kind::Sine) return s.offset + s.amplitude * std::sin(kTwoPi * frac);
        return s.offset + (frac < 0.5 ? s.amplitude : -s.amplitude);
    }
    default: return 0.0;
    }
}

// Noise holds for 4 ns at a time: 9.5 ns falls in sample 2, -1 ns in sample -1. Values an int64_t
// could not hold, and NaN, become sample 0, because converting them would be undefined.
int64_t noise_sample(double t_ns) {
    double k = std::floor(t_ns / 4.0);
    return k > -9e18 && k < 9e18 ? static_cast<int64_t>(k) : 0;
}

double source_volts(const Source& s, double t_ns, uint32_t stream) {
    double v = source_level(s, t_ns);
    // An open input takes the fixed pickup level in place of the source's own noise.
    double rms = s.kind == Source::Kind::Open ? kOpenPickupVolts : s.noise;
    if (rms > 0.0) v += rms * gauss_noise(noise_sample(t_ns), stream);
    return v;
}

double source_mean(const Source& s) {
    return s.kind == Source::Kind::Dc || s.kind == Source::Kind::Sine || s.kind == Source::Kind::Square ? s.offset
                                                                                                         : 0.0;
}

// Noise is not counted, so source_volts can go below this, and likewise above source_max. A source
// that is not periodic has the same level at any time, so time 0 serves.
double source_min(const Source& s) {
    return source_periodic(s) ? s.offset - s.amplitude : source_level(s, 0.0);
}

double source_max(const Source& s) {
    return source_periodic(s) ? s.offset + s.amplitude : source_level(s, 0.0);
}

// Finds the first crossing at or after t_ns. A crossing exactly at t_ns is returned, so a search
// for the one after it must start later.
bool source_next_crossing(const Source& s, double threshold, bool rising, double t_ns, double* at_ns) {
    double q;
    if (!crossing_fraction(s, threshold, rising, &q)) return false;
    double cycles = t_ns * 1e-9 * s.frequency;
    double n = std::floor(cycles);
    // For a 1000 Hz sine rising through its offset q is 0. From 250000 ns, cycle 0.25, this
    // period's crossing is past, so the target is cycle 1 and the result 1000000 ns.
    double target = n + q >= cycles ? n + q : n + 1.0 + q;
    *at_ns = t_ns + (target - cycles) / s.frequency * 1e9;
    return true;
}

// The mirror of source_next_crossing: the latest crossing at or before t_ns. The result may be
// negative, as the wave is taken to run before time 0 as well.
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
    // The multiplication binds before the exclusive or. The stream is widened to 64 bits before
    // the shift, so its top bit is kept and different streams give different inputs for the same
    // sample.
    uint64_t h = splitmix64(static_cast<uint64_t>(sample) * 0x9E3779B97F4A7C15ull ^ (uint64_t{stream} << 1 | 1u));
    // The sum of four uniform variables: close to normal, within 3.46 sigma,
    // and several times cheaper than a logarithm and a cosine.
    double sum = static_cast<double>((h & 0xFFFF) + ((h >> 16) & 0xFFFF) + ((h >> 32) & 0xFFFF) + (h >> 48));
    // Four 16-bit parts average 131070 in sum; adding 2 and dividing by 65536 gives 2, so
    // subtracting 2 centres the result on 0. Four uniform variables have a variance of 4/12, and
    // the factor, the square root of 3, brings that to 1.
    return ((sum + 2.0) / 65536.0 - 2.0) * 1.7320508075688772;
}

AnalogSettings default_analog_settings() {
    // As the board API decodes the factory record's full-scale codes.
    auto fs = [](double volts) { return full_scale_volts(full_scale_code(volts)); };
    const double gen_fs[2] = {fs(0.9876), fs(1.0123)}, gen_fs_x5[2] = {fs(4.9512), fs(5.0437)};
    const int gen_offs[2] = {12, -7}, gen_offs_x5[2] = {31, -24};
    // Front-end blocks with DC coupling: block 4 (1 V range), block 2 (20 V range).
    const double lv_fs[2] = {fs(19.931), fs(20.058)}, hv_fs[2] = {fs(1.0064), fs(0.9952)};
    const int lv_offs[2] = {11, -13}, hv_offs[2] = {-9, 17};

    AnalogSettings a;
    // The offsets are in codes of 8192 = 1 V, not of the channel's own full scale, hence the
    // factor of its gain: output 1 gets about -12 * 0.9876 = -11.85. At x5 one such code is worth
    // five times as much, hence the division by 5.
    for (int ch = 0; ch < 2; ++ch) {
        // The API adds the calibration offset to every code; the true offset cancels it.
        a.out[ch] = {gen_fs[ch], -gen_offs[ch] * gen_fs[ch], gen_fs_x5[ch], -gen_offs_x5[ch] * gen_fs_x5[ch] / 5.0,
                     false};
        // The API reads volts = F * G / 20 * ((code - O) * G / 8192).
        a.in[ch].gain[0] = 20.0 / lv_fs[ch];
        // Index 0 is the 1 V range and index 1 the 20 V range, in gain and offset alike.
        a.in[ch].offset[0] = lv_offs[ch];
        a.in[ch].gain[1] = 1.0 / hv_fs[ch];
        a.in[ch].offset[1] = hv_offs[ch];
        a.in[ch].noise = 0.0;
        a.input[ch].kind = Source::Kind::Loopback;
    }
    a.external.kind = Source::Kind::Ground;
    return a;
}

namespace {
AnalogSettings parse_analog_settings(const Board& board);

// Every tick asks for the settings; they change only through set_setting,
// which replaces the file, so its identity tells whether to parse again.
struct SettingsCache {
    // Guards the fields below. There is one entry, so switching between boards parses again at
    // each change of directory.
    std::mutex mutex;
    std::string dir;
    struct stat st {};
    bool valid = false;
    AnalogSettings value;
};
SettingsCache& settings_cache() {
    // Not destroyed at exit, so code that still runs then finds a usable mutex.
    static auto* c = new SettingsCache();
    return *c;
}
// An inode number can be used again once a file is replaced, so size and modification time are
// compared too.
bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}
}  // namespace

AnalogSettings analog_settings(const Board& board) {
    struct stat st {};
    // The file is examined before it is parsed. If it is replaced in between, the new values are
    // cached under the old identity and the next call parses again; the other order could keep old
    // values under the new identity.
    bool have = stat(board.path("settings").c_str(), &st) == 0;
    SettingsCache& c = settings_cache();
    {
        std::lock_guard<std::mutex> lock(c.mutex);
        if (have && c.valid && c.dir == board.dir() && same_file(c.st, st)) return c.value;
    }
    // Parsed without the lock, so threads that miss together may each parse; the last to finish
    // fills the cache.
    AnalogSettings a = parse_analog_settings(board);
    std::lock_guard<std::mutex> lock(c.mutex);
    c.dir = board.dir();
    c.st = st;
    // Without a settings file there is no identity to compare, so the next call parses again.
    c.valid = have;
    c.value = a;
    return a;
}

namespace {
// Reads lines of a key, a space and a value, the value running to the end of the line so that
// sources keep their words. A key that occurs twice takes its last value.
AnalogSettings parse_analog_settings(const Board& board) {
    std::map<std::string, std::string> values;
    std::string text = settings_text(board);
    size_t pos = 0;
    while (pos < text.size()) {
        size_t eol = text.find('\n', pos);
        if (eol == std::string::npos) eol = text.size();
        size_t sp = text.find(' ', pos);
        if (sp != std::string::npos && sp < eol) {
            std::string key = text.substr(pos, sp - pos);
            if (key.compare(0, 3, "out") == 0 || key.compare(0, 2, "in") == 0 || key == "ext.source")
                values[key] = text.substr(sp + 1, eol - sp - 1);
        }
        pos = eol + 1;
    }
    AnalogSettings a = default_analog_settings();
    // Ranges are checked again on reading; a missing, unreadable or out-of-range value leaves the
    // default in *v.
    auto num = [&](const std::string& key, double lo, double hi, double* v) {
        auto it = values.find(key);
        double x;
        if (it != values.end() && setting_parse_double(it->second, &x) && x >= lo && x <= hi) *v = x;
    };
    auto src = [&](const std::string& key, bool loopback, Source* s) {
        auto it = values.find(key);
        std::string ignored;
        if (it != values.end()) parse_source(it->second, loopback, s, &ignored);
    };
    for (int ch = 0; ch < 2; ++ch) {
        std::string o = "out" + std::to_string(ch + 1), i = "in" + std::to_string(ch + 1);
        // The tiny lower bound shuts out zero and negative gains while letting through any
        // practical positive one.
        num(o + ".gain", 1e-300, 100.0, &a.out[ch].gain);
        num(o + ".offset", -8192.0, 8192.0, &a.out[ch].offset);
        num(o + ".gain_x5", 1e-300, 100.0, &a.out[ch].gain_x5);
        num(o + ".offset_x5", -8192.0, 8192.0, &a.out[ch].offset_x5);
        auto hot = values.find(o + ".overheat");
        a.out[ch].overheat = hot != values.end() && hot->second == "1";
        num(i + ".gain.lv", 1e-300, 100.0, &a.in[ch].gain[0]);
        num(i + ".offset.lv", -8192.0, 8192.0, &a.in[ch].offset[0]);
        num(i + ".gain.hv", 1e-300, 100.0, &a.in[ch].gain[1]);
        num(i + ".offset.hv", -8192.0, 8192.0, &a.in[ch].offset[1]);
        num(i + ".noise", 0.0, 100.0, &a.in[ch].noise);
        src(i + ".source", true, &a.input[ch]);
    }
    // A loopback is refused here, which leaves the external input at its default, ground.
    src("ext.source", false, &a.external);
    return a;
}
}  // namespace

}  // namespace qzsim
