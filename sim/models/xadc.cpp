// The SoC's XADC: four slow analog inputs as IIO raw files of sysfs
// (0..4095 for 0..7 V), set from outside with "qz-sim set DIR aiK ...".
#include "xadc.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "board_files.h"
#include "libm.h"
#include "persist.h"
#include "real.h"
#include "registry.h"
#include "report.h"
#include "state.h"
#include "sysfs.h"

namespace qzsim {
namespace {

// The input values live only in the files under this directory: power-up, the setters and the
// report go through xadc_set_raw and xadc_get_raw, and no copy is kept in memory. The trailing
// slash lets xadc_raw_path append a file name directly.
const char* const kDir = "/sys/devices/soc0/amba_pl/83c00000.xadc_wiz/iio:device1/";
// The index is the input number, in the same order as kInitialRaw. Channel numbers do not rise
// with it (input 0 is channel 11, input 1 is channel 9), so sorting this list would swap inputs.
const char* const kFiles[kXadcInputs] = {"in_voltage11_vaux8_raw", "in_voltage9_vaux0_raw",
                                         "in_voltage10_vaux1_raw", "in_voltage12_vaux9_raw"};
// Start-up levels of the slow inputs (about 0.5, 1.2, 0 and 3.3 V).
const int32_t kInitialRaw[kXadcInputs] = {293, 702, 0, 1931};
// 0..7.0 V is raw 0..4095.
constexpr double kInputVolts = 7.0;
constexpr int32_t kRawMax = 4095;

// Stops at the first input that cannot be written; the inputs before it keep their new start-up
// values.
bool power_up(const Board& board, bool, std::string* error) {
    std::string dir = board.host_path(kDir);
    dir.pop_back();  // the trailing slash
    make_board_dirs(dir);
    for (int k = 0; k < kXadcInputs; ++k)
        if (!xadc_set_raw(board, k, kInitialRaw[k], error)) return false;
    return true;
}

// An unreadable or empty file is reported as "missing" and the other inputs still follow. Raw 702
// shows as 702 / 4095 * 7, or 1.2 V.
void show(const Board& board, Report& report) {
    report.begin("analog inputs");
    for (int k = 0; k < kXadcInputs; ++k) {
        int32_t raw;
        const std::string key = "AI" + std::to_string(k);
        if (xadc_get_raw(board, k, &raw))
            report.field(key, raw / static_cast<double>(kRawMax) * kInputVolts, "V");
        else
            report.field(key, "missing");
    }
    report.end();
}

// Has to run before store_raw, because xadc_set_raw rejects a bad index without filling in *error.
bool check_input(int index, std::string* error) {
    if (index >= 0 && index < kXadcInputs) return true;
    *error = "no analog input " + std::to_string(index) + " (0 to " + std::to_string(kXadcInputs - 1) + ")";
    return false;
}

bool store_raw(const SettingChange& change, int32_t raw, std::string* error) {
    return xadc_set_raw(change.board, change.index, raw, error);
}

bool set_volts(SettingChange& change, std::string* error) {
    if (!check_input(change.index, error)) return false;
    double volts;
    if (!parse_setting_double(change.value, &volts)) {
        *error = "not a number of volts: " + change.value;
        return false;
    }
    // Both ends are accepted: 7 V becomes 4095 and 1 V becomes 585. The limit is enforced here
    // since xadc_set_raw does not check the raw value.
    if (volts < 0.0 || volts > kInputVolts) {
        *error = change.value + " V is outside 0 to 7 V";
        return false;
    }
    // The nearest code, as the converter would give for a steady level.
    return store_raw(change, static_cast<int32_t>(libm::lround(volts / kInputVolts * kRawMax)), error);
}

bool set_raw(SettingChange& change, std::string* error) {
    if (!check_input(change.index, error)) return false;
    uint32_t raw;
    if (!parse_setting_u32(change.value, &raw) || raw > static_cast<uint32_t>(kRawMax)) {
        *error = "a raw value is 0 to 4095, not " + change.value;
        return false;
    }
    return store_raw(change, static_cast<int32_t>(raw), error);
}

// Both forms write the same file, so the later setting wins.
const SettingKey kKeys[] = {
    {"ai#", "VOLTS", "slow analog input # (0-3), 0 to 7 V", set_volts},
    {"ai#.raw", "0..4095", "slow analog input # as the XADC's raw value", set_raw},
};

}  // namespace

// Gives an empty string for an input out of range; the functions below check the index before they
// use the path.
std::string xadc_raw_path(int input) {
    return input >= 0 && input < kXadcInputs ? std::string(kDir) + kFiles[input] : std::string();
}

// On failure *raw is left untouched, so callers must test the result first.
bool xadc_get_raw(const Board& board, int input, int32_t* raw) {
    if (input < 0 || input >= kXadcInputs) return false;
    std::string text;
    if (!read_file(board.host_path(xadc_raw_path(input)), 64, &text, nullptr) || text.empty()) return false;
    *raw = static_cast<int32_t>(std::strtol(text.c_str(), nullptr, 10));
    return true;
}

// Mode 0444 has no owner write bit, so the sysfs model refuses to open the file for writing with
// EACCES.
bool xadc_set_raw(const Board& board, int input, int32_t raw, std::string* error) {
    if (input < 0 || input >= kXadcInputs) return false;
    // Readers see the old or the new value, never half of one.
    if (!replace_file(board.host_path(xadc_raw_path(input)), std::to_string(raw) + "\n", 0444, error)) return false;
    // Noted only after the file is replaced, so whoever sees the change finds the new value.
    BoardLock lock(board);
    board.note_change(kSysfsDevice);
    return true;
}

// No load function is given because the setters write the files directly and put nothing in
// change.stored.
extern const Device kXadcDevice =
    Device("xadc").with_power_up(power_up).surviving_reboot().with_settings(kKeys, nullptr).with_show(show);

}  // namespace qzsim
