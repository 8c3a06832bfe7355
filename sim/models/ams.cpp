// Analog-mixed-signal window (window 4): the FPGA drives four slow analog
// outputs from bits 16-23 of the words at 0x20-0x2C (raw 156 = 1.8 V). The
// window itself is plain memory; "qz-sim show" tells the output levels.
#include <cstdint>
#include <string>

#include "report.h"
#include "tick.h"

namespace qzsim {
namespace {

constexpr int kWindow = 4;
constexpr int kFirstOutputWord = 0x20 / 4;
constexpr int kOutputs = 4;

void show_ams(const Board& board, Report& report) {
    report.begin("analog outputs");
    volatile uint32_t* w = window_words(board, kWindow);
    for (int k = 0; k < kOutputs; ++k) {
        std::string key = "AO" + std::to_string(k);
        if (!w) {
            report.field(key, "missing");
            continue;
        }
        uint32_t raw = (w[kFirstOutputWord + k] >> 16) & 0xFF;
        // Raw values above 156 are driven as written, beyond the nominal 1.8 V.
        report.field(key, raw / 156.0 * 1.8, "V");
    }
    report.end();
}

}  // namespace
}  // namespace qzsim

QZSIM_REGISTER_SHOW(Ams, "analog outputs", 79, qzsim::show_ams)
