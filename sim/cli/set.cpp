// set: changes what the world outside the board does (levels on its inputs,
// its analog parts' errors, ...) through keys that the models register.
// The slow analog input keys live here, beside the XADC files they write.
#include <cmath>
#include <cstdio>

#include "../models/xadc.h"
#include "parse.h"
#include "setting.h"
#include "tick.h"
#include "verb.h"

namespace qzsim {
namespace {

int run_set(const std::vector<std::string>& args);

const Verb kSet{"set", "set DIR KEY VALUE... | set --keys",
                "change a board setting (set --keys lists them)", run_set};

int list_keys() {
    for (const SettingKey& k : setting_keys())
        std::printf("%-16s %-18s %s\n", k.pattern, k.value, k.summary);
    return 0;
}

int run_set(const std::vector<std::string>& args) {
    if (args.size() == 1 && args[0] == "--keys") return list_keys();
    if (args.size() < 3) return usage_error(kSet);
    Board board("");
    if (!open_board(args[0], &board)) return 2;
    const std::string& key = args[1];
    std::string value = args[2];
    for (size_t i = 3; i < args.size(); ++i) value += " " + args[i];
    int index = -1;
    const SettingKey* setting = find_setting(key, &index);
    if (!setting) return fail("unknown key '" + key + "' (qz-sim set --keys lists them)");
    std::string error;
    if (!setting->apply(board, index, value, &error)) return fail(key + ": " + error);
    board.journal("set " + key + " " + value);
    // What depends on the setting shows at once, as it would to a program.
    run_ticks(board);
    return 0;
}

// Slow analog inputs: 0..7.0 V is raw 0..4095.
constexpr double kInputVolts = 7.0;
constexpr int32_t kInputRawMax = 4095;

bool check_input(int index, std::string* error) {
    if (index >= 0 && index < kXadcInputs) return true;
    *error = "no analog input " + std::to_string(index) + " (0 to " + std::to_string(kXadcInputs - 1) + ")";
    return false;
}

bool store_raw(const Board& board, int index, int32_t raw, std::string* error) {
    if (xadc_set_raw(board, index, raw)) return true;
    *error = "cannot write the input's file";
    return false;
}

bool set_input_volts(const Board& board, int index, const std::string& value, std::string* error) {
    if (!check_input(index, error)) return false;
    double volts;
    if (!setting_parse_double(value, &volts)) {
        *error = "not a number of volts: " + value;
        return false;
    }
    if (volts < 0.0 || volts > kInputVolts) {
        *error = value + " V is outside 0 to 7 V";
        return false;
    }
    // The nearest code, as the converter would give for a steady level.
    return store_raw(board, index, static_cast<int32_t>(std::lround(volts / kInputVolts * kInputRawMax)), error);
}

bool set_input_raw(const Board& board, int index, const std::string& value, std::string* error) {
    if (!check_input(index, error)) return false;
    uint32_t raw;
    if (!setting_parse_u32(value, &raw) || raw > static_cast<uint32_t>(kInputRawMax)) {
        *error = "a raw value is 0 to 4095, not " + value;
        return false;
    }
    return store_raw(board, index, static_cast<int32_t>(raw), error);
}

}  // namespace
}  // namespace qzsim

QZSIM_REGISTER_VERB(Set, qzsim::kSet)
QZSIM_REGISTER_SETTING(AnalogInput, {"ai#", "VOLTS", "slow analog input # (0-3), 0 to 7 V", qzsim::set_input_volts})
QZSIM_REGISTER_SETTING(AnalogInputRaw, {"ai#.raw", "0..4095", "slow analog input # as the XADC's raw value",
                                        qzsim::set_input_raw})
