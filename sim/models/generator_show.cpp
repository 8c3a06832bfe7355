// "qz-sim show": what the two generator outputs play, decoded from the
// generator window, the calibration record and the output gain relays.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "board.h"
#include "eeprom.h"
#include "max7311.h"
#include "report.h"

namespace qzsim {
namespace {

// Reads the mapped generator window and turns it into a readable report for both outputs.
// show_generator maps the window, loads the calibration and the relay state once, then hands them
// to show_channel for each output. That decodes the registers into volts, hertz and trigger names,
// copies the waveform table and lets guess_shape put a name to it. Nothing is written to the
// board, and the window must stay mapped until both channels are done.
constexpr int kGenWindow = 2;
constexpr uint32_t kTableEntries = 16384;
// These offsets are in bytes, while the window is read through a pointer to 32-bit words, so users
// of them divide by 4 first.
constexpr uint32_t kTableOffset[2] = {0x10000, 0x20000};
constexpr uint32_t kBlockOffset[2] = {0x04, 0x24};
constexpr double kDacClockHz = 2.5e8;
constexpr double kPi = 3.141592653589793;

// Words of a channel block, relative to its start.
enum BlockWord { kAmpOffset = 0, kWrap = 1, kStep = 3, kBurstCount = 5, kBurstReps = 6, kBurstDelay = 7 };

// Sign-extends a 14-bit two's complement code and ignores higher bits, so callers may pass a whole
// register: 0x1FFF gives 8191, 0x2000 gives -8192 and 0x3FFF gives -1.
int32_t signed_code(uint32_t field) {
    field &= 0x3FFF;
    return field & 0x2000 ? static_cast<int32_t>(field) - 0x4000 : static_cast<int32_t>(field);
}

// The FPGA scales table entries by the amplitude code over 8192 of the
// output's full scale; the calibration of the gain the relay is in applies.
struct Calibration {
    double full_scale[2][2];  // [channel][x5]
    int32_t offset[2][2];
    bool from_eeprom;
};

Calibration load_calibration(const Board& board) {
    Calibration c{};
    CalibRecord r;
    c.from_eeprom = read_calibration(board, &r);
    for (int ch = 0; ch < 2; ++ch) {
        for (int x5 = 0; x5 < 2; ++x5) {
            // Words 0/1 full scale x1, 2/3 offset x1, 4-7 the same at x5.
            uint32_t fs = c.from_eeprom ? r.word[4 * x5 + ch] : 0;
            // For the second channel at x5 the full scale is word 5 and the offset word 7. Without
            // a record both count as 0, so no offset is subtracted later.
            uint32_t off = c.from_eeprom ? r.word[4 * x5 + 2 + ch] : 0;
            c.full_scale[ch][x5] = full_scale_volts(fs);
            c.offset[ch][x5] = static_cast<int32_t>(off);
        }
    }
    return c;
}

// Reference shapes, one period over the table, as codes.
int32_t to_code(double v) {
    double c = std::round(v * 8192.0);
    // Full scale 1.0 would be 8192, one more than 14 signed bits hold, so it is clamped to 8191;
    // -1.0 fits exactly as -8192.
    if (c > 8191) c = 8191;
    if (c < -8192) c = -8192;
    return static_cast<int32_t>(c);
}

struct Shape {
    const char* name;
    std::vector<int32_t> codes;
};

// The order matters, since guess_shape returns the first shape that fits. It also has to match the
// fixed indices in the loop below.
std::vector<Shape> reference_shapes() {
    std::vector<Shape> shapes = {{"sine", {}}, {"triangle", {}}, {"ramp up", {}}, {"ramp down", {}}};
    for (auto& s : shapes) s.codes.resize(kTableEntries);
    for (uint32_t i = 0; i < kTableEntries; ++i) {
        double x = static_cast<double>(i) / kTableEntries;
        shapes[0].codes[i] = to_code(std::sin(2 * kPi * x));
        // asin(sin) folds the angle into -pi/2 to pi/2, and the factor 2/pi stretches that to -1
        // to 1, a triangle that starts at 0 and rises like the sine.
        shapes[1].codes[i] = to_code(std::asin(std::sin(2 * kPi * x)) / kPi * 2);
        // Ramp up rises to 1.0 one entry before the end, then drops to 0.
        shapes[2].codes[i] = i == kTableEntries - 1 ? 0 : to_code((i + 2.0) / kTableEntries);
        shapes[3].codes[i] = to_code(1.0 - x);
    }
    return shapes;
}

// Phase of the first harmonic, for finding how far a table is rotated.
double first_harmonic_phase(const std::vector<int32_t>& t) {
    // Correlates the table with one cosine and one sine period. A table delayed by r entries has a
    // phase lower by 2 pi r / 16384, which is the relation guess_shape inverts.
    double re = 0, im = 0;
    for (uint32_t i = 0; i < kTableEntries; ++i) {
        double a = 2 * kPi * i / kTableEntries;
        re += t[i] * std::cos(a);
        im -= t[i] * std::sin(a);
    }
    return std::atan2(im, re);
}

struct Guess {
    std::string kind;
    int32_t rotation = -1;  // entries the shape is shifted by, -1 when it has none
};

// Tests run from cheap to costly: flat tables, then two-level ones, then a comparison with each
// reference shape. Flat tables must leave first, as they have no first harmonic to take a phase
// from.
Guess guess_shape(const std::vector<int32_t>& table) {
    int32_t lo = table[0], hi = table[0];
    uint32_t highs = 0;
    for (int32_t v : table) {
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    if (lo == hi) return {lo == 0 ? "zero" : lo == 8191 ? "dc" : "constant", -1};
    bool two_level = true;
    for (int32_t v : table) {
        if (v == 8191) ++highs;
        else if (v != -8192) two_level = false;
    }
    // lo and hi differ here, so both levels occur and the share of high entries lies strictly
    // between 0 and 100 percent.
    if (two_level) {
        // Square and PWM differ only in the share of high entries.
        char b[48];
        if (highs == kTableEntries / 2) return {"square", -1};
        std::snprintf(b, sizeof b, "pwm (%.1f%% high)", 100.0 * highs / kTableEntries);
        return {b, -1};
    }
    double phase = first_harmonic_phase(table);
    for (const Shape& s : reference_shapes()) {
        double d = first_harmonic_phase(s.codes) - phase;
        long r = std::lround(d / (2 * kPi) * kTableEntries);
        // Both phases lie between -pi and pi, so r can be negative or reach a full turn; the
        // double remainder folds it into 0 to 16383. For example -4096 becomes 12288.
        uint32_t rot = static_cast<uint32_t>(((r % 16384) + 16384) % 16384);
        int32_t worst = 0;
        // Compares with the rotation undone and stops once an entry is off by more than 4 codes.
        // The slack is needed because rot is rounded to whole entries and a full-scale sine
        // changes by up to about 3 codes per entry.
        for (uint32_t i = 0; i < kTableEntries && worst <= 4; ++i) {
            int32_t e = table[(i + rot) % kTableEntries] - s.codes[i];
            worst = std::max(worst, e < 0 ? -e : e);
        }
        if (worst <= 4) return {s.name, static_cast<int32_t>(rot)};
    }
    return {"arbitrary", -1};
}

// Volts to the millivolt: finer digits only show the code step. Adding 0.0
// turns -0 into 0.
double to_millivolt(double volts) { return std::round(volts * 1000.0) / 1000.0 + 0.0; }

std::string trigger_name(uint32_t config, int ch) {
    uint32_t bits = ch == 0 ? config : config >> 16;
    // The gated bit wins over the select field, whatever that holds.
    if (bits & (1u << 8)) return "gated burst";
    switch (bits & 0xF) {
    case 1: return "internal";
    case 2: return "external 2";
    case 3: return "external 3";
    default: return "none (" + std::to_string(bits & 0xF) + ")";
    }
}

void show_channel(Report& report, const volatile uint32_t* gen, const Calibration& cal,
                  const Max7311FrontEnd* fe, int ch) {
    const volatile uint32_t* block = gen + kBlockOffset[ch] / 4;
    uint32_t config = gen[0];
    uint32_t own = ch == 0 ? config : config >> 16;
    report.begin("output " + std::to_string(ch + 1));
    report.field("enabled", (own & (1u << 7)) == 0);

    // Without relay state x5 is false, so the voltages below use the x1 calibration even though
    // the gain is reported as unknown.
    bool x5 = fe && fe->x5[ch];
    report.field("gain", fe ? (x5 ? "x5" : "x1") : "unknown");
    uint32_t step = block[kStep];
    // The divisor is 2^30, which is 16384 entries times 65536 counter steps per entry. A step of
    // 4295 gives about 1000 Hz.
    report.field("frequency", step * kDacClockHz / 1073741824.0, "Hz");
    uint32_t amp_off = block[kAmpOffset];
    int32_t amp = signed_code(amp_off);
    // The register's offset includes the calibration offset, which is taken out before scaling. A
    // field of 100 with a stored offset of 20 leaves 80 codes, or 0.010 V at a full scale of 1 V.
    int32_t off = signed_code(amp_off >> 16) - cal.offset[ch][x5];
    double fs = cal.full_scale[ch][x5];
    report.field("amplitude", to_millivolt(amp / 8192.0 * fs), "V");
    report.field("offset", to_millivolt(off / 8192.0 * fs), "V");
    if (!cal.from_eeprom) report.field("calibration", "none (EEPROM missing or short)");

    uint32_t count = block[kBurstCount];
    report.field("mode", count != 0 ? "burst" : "continuous");
    report.field("trigger", trigger_name(config, ch));
    if (count != 0) {
        uint32_t reps = block[kBurstReps];
        report.field("burst periods", static_cast<int64_t>(count));
        // The register holds bursts less one, with the all-ones value meaning no end. Widening
        // before the addition keeps large counts from overflowing.
        if (reps == 0xFFFFFFFFu) report.field("bursts", "endless");
        else report.field("bursts", static_cast<int64_t>(reps) + 1);
        report.field("burst delay", static_cast<double>(block[kBurstDelay]), "us");
    }

    // Copies the table out once, so the extremes and the shape below are judged on the same values
    // even if the window changes meanwhile.
    std::vector<int32_t> table(kTableEntries);
    const volatile uint32_t* data = gen + kTableOffset[ch] / 4;
    for (uint32_t i = 0; i < kTableEntries; ++i) table[i] = signed_code(data[i]);
    report.begin("table");
    uint32_t wrap = block[kWrap];
    // Wrap holds (length << 16) - 1, so 0x3FFFFFFF gives 16384. The sum is done in 64 bits because
    // 0xFFFFFFFF plus 1 would become 0 in 32.
    report.field("length", static_cast<int64_t>((static_cast<uint64_t>(wrap) + 1) >> 16));
    int32_t lo = table[0], hi = table[0];
    for (int32_t v : table) {
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    report.field("min code", static_cast<int64_t>(lo));
    report.field("max code", static_cast<int64_t>(hi));
    Guess g = guess_shape(table);
    report.field("shape", g.kind);
    // Only shapes matched against a reference carry a rotation; 4096 entries of delay show as 90
    // degrees.
    if (g.rotation >= 0) report.field("phase", g.rotation * 360.0 / kTableEntries, "deg");
    report.end();
    report.end();
}

void show_generator(const Board& board, Report& report) {
    report.begin("generator");
    size_t len = 0;
    auto* gen = static_cast<const volatile uint32_t*>(map_window(board, kGenWindow, &len));
    if (!gen) {
        report.field("window", "unreadable");
        report.end();
        return;
    }
    Calibration cal = load_calibration(board);
    Max7311FrontEnd fe;
    // A failed relay read does not end the report: show_channel gets a null pointer and prints the
    // gain as unknown.
    bool have_fe = max7311_front_end(board, &fe);
    for (int ch = 0; ch < 2; ++ch) show_channel(report, gen, cal, have_fe ? &fe : nullptr, ch);
    unmap_window(const_cast<uint32_t*>(gen), len);
    report.end();
}

}  // namespace
}  // namespace qzsim

QZSIM_REGISTER_SHOW(Generator, "generator", 40, qzsim::show_generator)
