// "qz-sim show": the acquisition settings, decoded from the oscilloscope
// window, the calibration record, the front-end relays and the trigger DAC.
#include <cmath>
#include <cstdint>
#include <string>

#include "board.h"
#include "eeprom.h"
#include "max7311.h"
#include "mcp4716.h"
#include "report.h"

namespace qzsim {
namespace {

constexpr int kOscWindow = 1;

// Register words of the window.
enum Word {
    // Registers are addressed by byte offset but read through a uint32_t pointer, so each offset
    // is divided by 4: 0x2C becomes word 11.
    kConf = 0x00 / 4,
    kTrigSource = 0x04 / 4,
    kThreshold = 0x08 / 4,  // + channel
    kDelay = 0x10 / 4,
    kDecimation = 0x14 / 4,
    kWritePointer = 0x18 / 4,
    kWritePointerAtTrig = 0x1C / 4,
    kHysteresis = 0x20 / 4,  // + channel
    kAveraging = 0x28 / 4,
    kPreTrigger = 0x2C / 4,
    kEq = 0x30 / 4,  // + 4 * channel
};

// Only these factors get a sampling rate and a delay in nanoseconds; with any other value both are
// reported as NAN.
constexpr uint32_t kFactors[] = {1, 8, 64, 1024, 8192, 65536};
constexpr double kAdcHz = 250000000.0;
constexpr int32_t kDelayBias = 8192;

// Equalisation sets the library writes for each range.
constexpr uint32_t kEqLv[4] = {0x7D93, 0x437C7, 0xD9999A, 0x2666};
// Differs from the 1 V set in the first two words only, so those are what tell the ranges apart.
constexpr uint32_t kEqHv[4] = {0x4C5F, 0x2F38B, 0xD9999A, 0x2666};

bool known_factor(uint32_t f) {
    for (uint32_t k : kFactors)
        if (k == f) return true;
    return false;
}

// Sign-extends a 14-bit two's complement code after dropping the higher bits: 0x1FFF gives 8191,
// 0x2000 gives -8192 and 0x3FFF gives -1.
int32_t signed_code(uint32_t field) {
    field &= 0x3FFF;
    return field & 0x2000 ? static_cast<int32_t>(field) - 0x4000 : static_cast<int32_t>(field);
}

// Volts to 0.1 mV, finer than a 1 V range code step only by a little;
// adding 0.0 turns -0 into 0.
double rounded(double volts) { return std::round(volts * 10000.0) / 10000.0 + 0.0; }

// Front-end block of the record for a range and coupling, as the library
// chooses it: 1 = 20 V AC, 2 = 20 V DC, 3 = 1 V AC, 4 = 1 V DC.
int block_of(bool lv, bool dc) { return (lv ? 3 : 1) + (dc ? 1 : 0); }

struct InputCalibration {
    double full_scale;  // volts
    int32_t offset;     // codes
};

// Each block takes four words from word 8 on: two full scales, then two offsets, indexed by
// channel. Block 4 with ch 1 has base 20, so it reads words 21 and 23. Without a record, a full
// scale of 1.0 and a zero offset stand in.
InputCalibration input_calibration(const CalibRecord* record, int ch, int block) {
    if (!record) return {1.0, 0};
    size_t base = 8 + 4 * static_cast<size_t>(block - 1);
    return {full_scale_volts(record->word[base + ch]), static_cast<int32_t>(record->word[base + 2 + ch])};
}

// A 14-bit level field in volts: the calibrated code scaled by the range.
double level_volts(uint32_t field, const InputCalibration& cal, double range) {
    // The offset is a whole 32-bit word, so the subtraction is done in 64 bits and cannot overflow
    // before the clamp. With range 20, full scale 1.0 and offset 0, code 4096 gives 10 V.
    int64_t c = static_cast<int64_t>(signed_code(field)) - cal.offset;
    if (c < -8192) c = -8192;
    if (c > 8192) c = 8192;
    return cal.full_scale * range / 20.0 * (static_cast<double>(c) * range / 8192.0);
}

// All four words must match one set; a mixture of the two gives "other".
std::string equalisation_name(const volatile uint32_t* eq) {
    bool lv = true, hv = true;
    for (int i = 0; i < 4; ++i) {
        lv = lv && eq[i] == kEqLv[i];
        hv = hv && eq[i] == kEqHv[i];
    }
    if (lv) return "1 V range";
    if (hv) return "20 V range";
    return "other";
}

void show_input(Report& report, const volatile uint32_t* osc, const CalibRecord* record, const Max7311FrontEnd* fe,
                int ch) {
    report.begin("input " + std::to_string(ch + 1));
    const uint32_t threshold = osc[kThreshold + ch] & 0x3FFF;
    const uint32_t hysteresis = osc[kHysteresis + ch] & 0x3FFF;
    report.hex("level code", threshold);
    report.hex("hysteresis code", hysteresis);
    // Volts depend on the gain and coupling held by the front end, so without it only the raw
    // codes above and the equalisation below are shown.
    if (fe) {
        const bool lv = fe->lv[ch], dc = fe->dc[ch];
        const double range = lv ? 1.0 : 20.0;
        report.field("gain", lv ? "LV" : "HV");
        report.field("range", range, "V");
        report.field("coupling", dc ? "DC" : "AC");
        const int block = block_of(lv, dc);
        const InputCalibration cal = input_calibration(record, ch, block);
        report.field("calibration block", static_cast<int64_t>(block));
        report.field("trigger level", rounded(level_volts(threshold, cal, range)), "V");
        report.field("hysteresis", rounded(level_volts(hysteresis, cal, range)), "V");
    } else {
        report.field("gain", "unknown (front end unreadable)");
        report.field("coupling", "unknown (front end unreadable)");
    }
    // Channel 1's coefficients start four words on, at word 16 (byte 0x40).
    report.field("equalisation", equalisation_name(osc + kEq + 4 * ch));
    report.end();
}

void show_acquisition(const Board& board, Report& report) {
    report.begin("acquisition");
    size_t len = 0;
    auto* osc = static_cast<const volatile uint32_t*>(map_window(board, kOscWindow, &len));
    if (!osc) {
        report.field("window", "unreadable");
        report.end();
        return;
    }
    // Read once, so that the three flags below describe the same moment.
    const uint32_t conf = osc[kConf];
    report.field("armed", (conf & 0x1) != 0);
    report.field("arm keep", (conf & 0x8) != 0);
    report.field("triggered", (conf & 0x4) != 0);

    const uint32_t factor = osc[kDecimation] & 0x1FFFF;
    report.field("decimation", static_cast<int64_t>(factor));
    const bool known = known_factor(factor);
    // Zero is not a known factor, so this test also keeps the division from seeing it. Factor 8
    // gives 31.25 MHz.
    report.field("sampling rate", known ? kAdcHz / factor : NAN, "Hz");
    report.field("averaging", (osc[kAveraging] & 0x1) != 0);
    report.field("trigger source", static_cast<int64_t>(osc[kTrigSource] & 0xF));

    // Widened before the bias is removed, so a register below 8192 gives a negative delay: 0 reads
    // as -8192.
    const int64_t delay = static_cast<int64_t>(osc[kDelay]) - kDelayBias;
    report.field("trigger delay", delay);
    // One ADC sample lasts 4 ns at 250 MHz, so a delay of 100 at factor 8 is 3200 ns.
    report.field("trigger delay ns", known ? static_cast<double>(delay * 4 * factor) : NAN, "ns");
    report.field("write pointer", static_cast<int64_t>(osc[kWritePointer] & 0x3FFF));
    report.field("write pointer at trigger", static_cast<int64_t>(osc[kWritePointerAtTrig] & 0x3FFF));
    report.field("pre-trigger counter", static_cast<int64_t>(osc[kPreTrigger]));

    double ext = 0.0;
    if (mcp4716_ext_trigger_threshold_volts(board, &ext)) report.field("external trigger level", rounded(ext), "V");
    else report.field("external trigger level", "unknown (DAC unreadable)");

    CalibRecord record;
    const bool have_record = read_calibration(board, &record);
    if (!have_record) report.field("calibration", "none (EEPROM missing or short)");
    Max7311FrontEnd fe;
    const bool have_fe = max7311_front_end(board, &fe);
    // Null stands for a record or front end that could not be read, and show_input falls back
    // separately for each.
    for (int ch = 0; ch < 2; ++ch)
        show_input(report, osc, have_record ? &record : nullptr, have_fe ? &fe : nullptr, ch);
    // Has to follow the input sections, which still read registers through osc.
    unmap_window(const_cast<uint32_t*>(osc), len);
    report.end();
}

}  // namespace
}  // namespace qzsim

QZSIM_REGISTER_SHOW(Acquisition, "acquisition", 50, qzsim::show_acquisition)
