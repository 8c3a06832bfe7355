// The analog-mixed-signal window (window 4): plain memory from which the
// FPGA drives four slow analog outputs; "qz-sim show" tells their levels.
#include <cstdint>
#include <string>

#include "ams_map.h"
#include "registry.h"
#include "report.h"

namespace qzsim {
namespace {

void show(const Board& board, Report& report) {
    report.begin("analog outputs");
    const volatile uint32_t* w = board.window(ams_map::kWindow);
    for (int k = 0; k < ams_map::kOutputs; ++k) {
        const std::string key = "AO" + std::to_string(k);
        if (!w) {
            report.field(key, "missing");
            continue;
        }
        const uint32_t raw = ams_map::kLevel.get(reg(w, ams_map::kOutput[k]));
        // Raw values above full scale are driven as written, beyond the nominal 1.8 V.
        report.field(key, raw / static_cast<double>(ams_map::kRawAtFullScale) * ams_map::kFullScaleVolts, "V");
    }
    report.end();
}

bool power_up(const Board& board, bool, std::string* error) {
    return reset_window(board, ams_map::kWindow, ams_map::kSize, {}, error);
}

}  // namespace

extern const Device kAmsDevice =
    Device("analog outputs").with_window(ams_map::kWindow, "ams", ams_map::kSize).with_power_up(power_up).with_show(show);

}  // namespace qzsim
