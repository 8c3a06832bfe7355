/*
 * Turns the board into one JSON document, and a key with a JSON value into one board call.
 * board_state() gathers five sections, each from a helper that calls the qz_ getters and puts some
 * enum values into words. apply_setting() looks the key up in a table built once; the entry found
 * checks the value's kind, converts it to what the board call takes and passes back that call's
 * status. No board state is kept here between calls, so a state built after a setting shows what
 * the board then reports.
 */
#include "board_panel.h"

#include <cmath>
#include <cstdint>
#include <functional>
#include <map>

#include "qz.h"

namespace qzweb {

using nlohmann::json;

namespace {

constexpr int kChannels = 2;
// The position is the qz_waveform_t value, in both directions: generator() indexes by the shape
// read, and the shape control casts the position found back to the enum. Entries must therefore
// stay in the enum's order.
const char* const kShapes[] = {"sine", "square", "triangle", "ramp up", "ramp down", "dc", "pwm", "arbitrary"};
constexpr int kShapeCount = sizeof kShapes / sizeof kShapes[0];
// calibration() pairs these with the words of the calibration record by position alone, so a
// change to the record's field order has to be made here too.
const char* const kCalibWords[QZ_CALIB_WORD_COUNT] = {
    "gen_ch1_fs",    "gen_ch2_fs",    "gen_ch1_offs",  "gen_ch2_offs",  "gen_ch1_fs_x5", "gen_ch2_fs_x5",
    "gen_ch1_offs_x5", "gen_ch2_offs_x5", "fe_ch1_fs_1", "fe_ch2_fs_1", "fe_ch1_offs_1", "fe_ch2_offs_1",
    "fe_ch1_fs_2",   "fe_ch2_fs_2",   "fe_ch1_offs_2", "fe_ch2_offs_2", "fe_ch1_fs_3",   "fe_ch2_fs_3",
    "fe_ch1_offs_3", "fe_ch2_offs_3", "fe_ch1_fs_4",   "fe_ch2_fs_4",   "fe_ch1_offs_4", "fe_ch2_offs_4"};
// Indexed directly by the verdict of qz_CalibrationCheck, without a bounds check, so each verdict
// value needs its entry here.
const char* const kVerdicts[] = {"ok", "below", "above"};

// Every index but 0 gives channel 2, so callers keep to 0 and 1 themselves.
qz_channel_t channel_of(int index) { return index == 0 ? QZ_CH_1 : QZ_CH_2; }

// digits is the least width after the "0x", filled with zeros: hex(0x2A, 8) gives "0x0000002A". At
// 16 digits the text takes 19 bytes with its terminator, which fits the buffer.
std::string hex(uint64_t v, int digits) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%0*llX", digits, static_cast<unsigned long long>(v));
    return text;
}

// The two numbers go out as hex text because a JavaScript number holds integers exactly only up to
// 2^53, and the DNA is read as 64 bits. A failed read gives null, so the page can tell it from a
// value of zero.
json identity(const std::string& serial) {
    uint32_t id = 0;
    uint64_t dna = 0;
    json j;
    j["id"] = qz_IdGetID(&id) == QZ_OK ? json(hex(id, 8)) : json(nullptr);
    j["dna"] = qz_IdGetDNA(&dna) == QZ_OK ? json(hex(dna, 16)) : json(nullptr);
    j["serial"] = serial;
    j["version"] = qz_GetVersion();
    return j;
}

json calibration() {
    const qz_calib_params_t record = qz_GetCalibrationSettings();
    qz_calib_word_check_t checks[QZ_CALIB_WORD_COUNT];
    const int status = qz_CalibrationCheck(&record, checks);
    // Views the record as a plain row of 32-bit words to show them raw. This holds only while the
    // record is made of exactly QZ_CALIB_WORD_COUNT four-byte fields without padding.
    const auto* words = reinterpret_cast<const uint32_t*>(&record);
    json list = json::array();
    for (int i = 0; i < QZ_CALIB_WORD_COUNT; ++i) {
        // The list is an array, so these name and value pairs are appended as one object, not as
        // separate entries.
        list.push_back({{"name", kCalibWords[i]},
                        {"raw", words[i]},
                        {"value", checks[i].value},
                        {"low", checks[i].low},
                        {"high", checks[i].high},
                        {"verdict", kVerdicts[checks[i].verdict]}});
    }
    // "plausible" is the check's status for the whole record, while the verdicts tell which word
    // is out of its limits.
    return {{"plausible", status == QZ_OK}, {"words", list}};
}

// The statuses of the getters are not looked at, so a value that a getter does not write goes out
// as the zero it starts with.
json housekeeping() {
    uint32_t leds = 0, p_dir = 0, p_state = 0, n_dir = 0, n_state = 0;
    qz_LEDGetState(&leds);
    qz_GPIOpGetDirection(&p_dir);
    qz_GPIOpGetState(&p_state);
    qz_GPIOnGetDirection(&n_dir);
    qz_GPIOnGetState(&n_state);
    return {{"leds", leds}, {"p_direction", p_dir}, {"p_state", p_state}, {"n_direction", n_dir}, {"n_state", n_state}};
}

json acquisition() {
    // Starting values, shown if a getter does not write its result; the statuses are not looked at
    // here either.
    qz_acq_decimation_t decimation = QZ_DECIM_1;
    uint32_t factor = 1, source = 0;
    float rate = 0, levels[3] = {};
    bool averaging = false;
    int32_t delay = 0;
    qz_AcqGetDecimation(&decimation);
    qz_AcqGetDecimationFactor(&factor);
    qz_AcqGetSamplingRateHz(&rate);
    qz_AcqGetAveraging(&averaging);
    qz_AcqGetTriggerSrc(&source);
    qz_AcqGetTriggerDelay(&delay);
    // Counts on the three level sources being numbered 0 to 2. The page gets the levels in that
    // same order.
    for (int i = 0; i < 3; ++i) qz_AcqGetTriggerLevel(static_cast<qz_trig_level_src_t>(i), &levels[i]);
    json inputs = json::array();
    for (int c = 0; c < kChannels; ++c) {
        qz_acq_gain_t gain = QZ_GAIN_LV;
        int coupling = 1;
        float full_scale = 0;
        qz_AcqGetGain(channel_of(c), &gain);
        qz_AcqGetAC_DC(channel_of(c), &coupling);
        qz_AcqGetGainV(channel_of(c), &full_scale);
        // The words are those the "in1." and "in2." controls accept, so a value shown can be sent
        // back as it is. Any gain other than QZ_GAIN_HV shows as "lv", and any coupling other than
        // 0 as "dc".
        inputs.push_back({{"gain", gain == QZ_GAIN_HV ? "hv" : "lv"},
                          {"coupling", coupling ? "dc" : "ac"},
                          {"full_scale", full_scale}});
    }
    // The decimation goes out as the enum's number, the form "acq.decimation" takes back, with the
    // factor beside it. The three levels become an array because they are bare numbers, not pairs
    // starting with a string.
    return {{"decimation", decimation}, {"factor", factor},      {"rate", rate},
            {"averaging", averaging},   {"trigger_source", source}, {"trigger_delay", delay},
            {"trigger_levels", {levels[0], levels[1], levels[2]}}, {"inputs", inputs}};
}

// c counts from 0 but the control keys count from 1: generator(0) shows what the "gen1." controls
// change.
json generator(int c) {
    const qz_channel_t ch = channel_of(c);
    bool enabled = false;
    float frequency = 0, amplitude = 0, offset = 0, phase = 0, duty = 0;
    qz_waveform_t shape = QZ_WAVEFORM_SINE;
    qz_gen_mode_t mode = QZ_GEN_MODE_CONTINUOUS;
    int count = 0, repetitions = 0, gain = 0;
    uint32_t period = 0;
    qz_GenOutIsEnabled(ch, &enabled);
    qz_GenGetFreq(ch, &frequency);
    qz_GenGetAmp(ch, &amplitude);
    qz_GenGetOffset(ch, &offset);
    qz_GenGetPhase(ch, &phase);
    qz_GenGetDutyCycle(ch, &duty);
    qz_GenGetWaveform(ch, &shape);
    qz_GenGetMode(ch, &mode);
    qz_GenGetBurstCount(ch, &count);
    qz_GenGetBurstRepetitions(ch, &repetitions);
    qz_GenGetBurstPeriod(ch, &period);
    qz_GenGetGainOut(ch, &gain);
    // The shape is compared as an int before it indexes kShapes, so a value outside the table
    // shows as "?" instead of reading past its end.
    const int s = static_cast<int>(shape);
    return {{"enabled", enabled},
            {"shape", s >= 0 && s < kShapeCount ? kShapes[s] : "?"},
            {"frequency", frequency},
            {"amplitude", amplitude},
            {"offset", offset},
            {"phase", phase},
            {"duty", duty},
            {"burst", mode == QZ_GEN_MODE_BURST},
            {"burst_count", count},
            {"burst_repetitions", repetitions},
            {"burst_period", period},
            {"gain", gain == QZ_GEN_GAIN_X5 ? "x5" : "x1"}};
}

// A control's value, read as the kind it must be; false when it is not.
bool as_number(const json& v, double* out) {
    // Strings such as "5" and booleans are not numbers here. A value that is not finite is refused
    // too, though *out has been written by then, so callers use it only after true.
    if (!v.is_number()) return false;
    *out = v.get<double>();
    return std::isfinite(*out);
}
// Takes a whole number however it is written: 2 and 2.0 both give 2, while 2.5 is refused. The
// size is tested before the cast because converting a double that does not fit the integer type is
// undefined.
bool as_integer(const json& v, long long* out) {
    double d = 0;
    if (!as_number(v, &d) || d != std::floor(d) || std::fabs(d) > 4e9) return false;
    *out = static_cast<long long>(d);
    return true;
}
// Gives the position of the name in the list, which the callers pass on as the board's own number.
// The match is exact, case included: "sine" gives 0 from kShapes and "Sine" is refused.
bool as_choice(const json& v, const char* const* names, int count, int* out) {
    if (!v.is_string()) return false;
    const std::string s = v.get<std::string>();
    for (int i = 0; i < count; ++i)
        if (s == names[i]) return (*out = i), true;
    return false;
}

// A setter answers the board's status, or kNotThatKind when the value is
// not of the kind the control takes.
constexpr int kNotThatKind = -1;
using Setter = std::function<int(const json&)>;

// Checks only the kind; whether the number is in range is left to the board call, whose status
// comes back unchanged.
Setter number(std::function<int(float)> set) {
    return [set](const json& v) {
        double d = 0;
        return as_number(v, &d) ? set(static_cast<float>(d)) : kNotThatKind;
    };
}
// The kind is tested before the range, as the two are reported differently. With the limits 0 and
// 255, 1.5 gives kNotThatKind, 256 gives QZ_E_OUT_OF_RANGE and 255 reaches the board. The limits
// also keep the narrowing casts in the callers' lambdas from changing the value.
Setter integer(long long low, long long high, std::function<int(long long)> set) {
    return [=](const json& v) {
        long long n = 0;
        if (!as_integer(v, &n)) return kNotThatKind;
        return n < low || n > high ? static_cast<int>(QZ_E_OUT_OF_RANGE) : set(n);
    };
}
// Takes JSON true and false only; the numbers 0 and 1 are refused.
Setter boolean(std::function<int(bool)> set) {
    return [set](const json& v) { return v.is_boolean() ? set(v.get<bool>()) : kNotThatKind; };
}
// Keeps the pointer to the names, not a copy, so the array must outlive the setter. That is why
// the arrays passed in are all static.
Setter choice(const char* const* names, int count, std::function<int(int)> set) {
    return [=](const json& v) {
        int i = 0;
        return as_choice(v, names, count, &i) ? set(i) : kNotThatKind;
    };
}

// The level that belongs to a trigger source: input 2's for its edges,
// the external input's for its, else input 1's.
qz_trig_level_src_t level_of_source() {
    // Asked of the board each time, since the source can also be changed from outside the page. To
    // change both source and level, send the source first, or the level goes to the old source's
    // input.
    uint32_t source = 0;
    qz_AcqGetTriggerSrc(&source);
    if (source == QZ_TRIG_SRC_CH2_RISING || source == QZ_TRIG_SRC_CH2_FALLING) return QZ_TRIG_LEVEL_CH2;
    if (source == QZ_TRIG_SRC_EXT_RISING || source == QZ_TRIG_SRC_EXT_FALLING) return QZ_TRIG_LEVEL_EXT;
    return QZ_TRIG_LEVEL_CH1;
}

// The lambda runs once, on the first call, and later calls share the finished table, which is only
// read from then on.
const std::map<std::string, Setter>& setters() {
    static const std::map<std::string, Setter> table = [] {
        // In these three lists the position is the value handed to the board call, so the order
        // matters.
        static const char* const kGains[] = {"lv", "hv"};
        static const char* const kCouplings[] = {"ac", "dc"};
        static const char* const kOutputGains[] = {"x1", "x5"};
        constexpr uint32_t kMask32 = 0xFFFFFFFFu;
        std::map<std::string, Setter> t;
        // The number is cast to the enum, so the page sends the enum's value and not the factor it
        // stands for.
        t["acq.decimation"] = integer(QZ_DECIM_1, QZ_DECIM_65536, [](long long n) {
            return qz_AcqSetDecimation(static_cast<qz_acq_decimation_t>(n));
        });
        t["acq.averaging"] = boolean(qz_AcqSetAveraging);
        t["trig.source"] = integer(QZ_TRIG_SRC_DISABLED, QZ_TRIG_SRC_GEN2, [](long long n) {
            return qz_AcqSetTriggerSrc(static_cast<uint32_t>(n));
        });
        t["trig.level"] = number([](float v) { return qz_AcqSetTriggerLevel(level_of_source(), v); });
        // The limits are just the width of the type, so the cast cannot wrap; any narrower limit
        // is left to the board call.
        t["trig.delay"] = integer(INT32_MIN, INT32_MAX, [](long long n) {
            return qz_AcqSetTriggerDelay(static_cast<int32_t>(n));
        });
        // The number is passed on whole, not merged with the present state: sending 1 asks for 1,
        // whatever was lit before. The pin controls below work the same way.
        t["hk.leds"] = integer(0, 0xFF, [](long long n) { return qz_LEDSetState(static_cast<uint32_t>(n)); });
        t["hk.p_direction"] = integer(0, 0xFF, [](long long n) { return qz_GPIOpSetDirection(static_cast<uint32_t>(n)); });
        t["hk.p_state"] = integer(0, 0xFF, [](long long n) { return qz_GPIOpSetState(static_cast<uint32_t>(n)); });
        t["hk.n_direction"] = integer(0, kMask32, [](long long n) { return qz_GPIOnSetDirection(static_cast<uint32_t>(n)); });
        t["hk.n_state"] = integer(0, kMask32, [](long long n) { return qz_GPIOnSetState(static_cast<uint32_t>(n)); });
        // Makes the same controls for both channels: c = 0 gives the "in1." and "gen1." keys, c =
        // 1 the "in2." and "gen2." keys. The lambdas copy ch or c, as they run long after the loop
        // has ended.
        for (int c = 0; c < kChannels; ++c) {
            const qz_channel_t ch = channel_of(c);
            const std::string in = "in" + std::to_string(c + 1) + ".";
            t[in + "gain"] = choice(kGains, 2, [ch](int i) { return qz_AcqSetGain(ch, static_cast<qz_acq_gain_t>(i)); });
            t[in + "coupling"] = choice(kCouplings, 2, [ch](int i) { return qz_AcqSetAC_DC(ch, i); });
            const std::string gen = "gen" + std::to_string(c + 1) + ".";
            t[gen + "enabled"] = boolean([ch](bool on) { return on ? qz_GenOutEnable(ch) : qz_GenOutDisable(ch); });
            t[gen + "shape"] = choice(kShapes, kShapeCount, [ch](int i) {
                return qz_GenWaveform(ch, static_cast<qz_waveform_t>(i));
            });
            t[gen + "frequency"] = number([ch](float v) { return qz_GenFreq(ch, v); });
            t[gen + "amplitude"] = number([ch](float v) { return qz_GenAmp(ch, v); });
            t[gen + "offset"] = number([ch](float v) { return qz_GenOffset(ch, v); });
            t[gen + "phase"] = number([ch](float v) { return qz_GenPhase(ch, v); });
            t[gen + "duty"] = number([ch](float v) { return qz_GenDutyCycle(ch, v); });
            // generator() reports "burst" by the same rule: true for burst mode, false for any
            // other.
            t[gen + "burst"] = boolean([ch](bool on) {
                return qz_GenMode(ch, on ? QZ_GEN_MODE_BURST : QZ_GEN_MODE_CONTINUOUS);
            });
            t[gen + "burst_count"] = integer(INT32_MIN, INT32_MAX, [ch](long long n) {
                return qz_GenBurstCount(ch, static_cast<int>(n));
            });
            t[gen + "burst_repetitions"] = integer(INT32_MIN, INT32_MAX, [ch](long long n) {
                return qz_GenBurstRepetitions(ch, static_cast<int>(n));
            });
            t[gen + "burst_period"] = integer(0, kMask32, [ch](long long n) {
                return qz_GenBurstPeriod(ch, static_cast<uint32_t>(n));
            });
            t[gen + "gain"] = choice(kOutputGains, 2, [ch](int i) { return qz_GenSetGainOut(ch, i); });
            // An action, not a state: either boolean fires it, and generator() has no field for
            // it. The call takes the index from 0, not the channel.
            t[gen + "trigger"] = boolean([c](bool) { return qz_GenTrigger(static_cast<uint32_t>(c)); });
        }
        return t;
    }();
    return table;
}

}  // namespace

// The serial is handed in by the caller; everything else is read anew on each call.
json board_state(const std::string& serial) {
    json gen = json::array();
    for (int c = 0; c < kChannels; ++c) gen.push_back(generator(c));
    return {{"identity", identity(serial)},
            {"calibration", calibration()},
            {"housekeeping", housekeeping()},
            {"acquisition", acquisition()},
            {"generator", gen}};
}

// Three refusals in turn: an unknown key, a value of the wrong kind, a status from the board. For
// "gen1.shape", the number 3 is of the wrong kind, while "ramp up" becomes position 3 and goes to
// the board.
std::string apply_setting(const std::string& key, const json& value) {
    const auto& table = setters();
    const auto it = table.find(key);
    if (it == table.end()) return "no such control: " + key;
    const int status = it->second(value);
    // Tested before qz_GetError because this mark is not a board status. It relies on no board
    // call answering -1.
    if (status == kNotThatKind) return key + ": not a value of the kind it takes";
    if (status != QZ_OK) return key + ": " + qz_GetError(status);
    return {};
}

}  // namespace qzweb
