// Board settings: what the world around the board does and what is attached
// to it. They are stored as text in DIR/settings ("key value" lines, the
// value as qz-sim normalised it), written atomically, and parsed into the
// devices' states only when they are stored, so a program never reads the
// file.
//
// The keys of "qz-sim set" are declared by the devices (registry.h); a key
// may store settings under other names (exp.p3 changes hk.exp.p) or act on
// a file of its own (ai0 writes the XADC's raw file).
#ifndef QZSIM_SETTINGS_H
#define QZSIM_SETTINGS_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qzsim {

class Board;

using SettingsMap = std::map<std::string, std::string>;

// One "qz-sim set" of a key: the value as given, the settings as they are;
// the key's apply puts what is to be stored into `stored`.
struct SettingChange {
    const Board& board;
    int index;  // the number a '#' of the pattern matched, -1 without one
    const std::string& value;
    const SettingsMap& current;
    SettingsMap stored;
};

struct SettingKey {
    const char* pattern;  // e.g. "ai#.raw": '#' matches a decimal number
    const char* value;    // what VALUE is, for the key list, e.g. "0..4095"
    const char* summary;  // one line for the key list
    // Checks the value; false with a message (and nothing stored) on refusal.
    bool (*apply)(SettingChange& change, std::string* error);
};

// Every key of the board's devices, in the registry's order.
std::vector<const SettingKey*> setting_keys();
const SettingKey* find_setting(const std::string& key, int* index);
// True when key matches pattern; *index gets the number '#' matched (plain
// decimal: no sign, no leading zero, at most six digits).
bool setting_matches(const char* pattern, const std::string& key, int* index);

// "qz-sim set DIR KEY VALUE": checks, stores, journals "set KEY VALUE".
bool apply_setting(const Board& board, const std::string& key, const std::string& value, std::string* error);

// The stored settings (checked), and storing changes to them: the file is
// rewritten atomically, then every device parses the settings anew.
bool read_settings(const Board& board, SettingsMap* out, std::string* error);
bool store_settings(const Board& board, const SettingsMap& changes, std::string* error);
// Replaces the settings as a whole (qz-sim init).
bool reset_settings(const Board& board, const SettingsMap& settings, std::string* error);

// Whole-string parsers for setting values.
bool parse_setting_double(const std::string& text, double* value);
// Decimal or 0x-hex digits only, at most 0xFFFFFFFF.
bool parse_setting_u32(const std::string& text, uint32_t* value);
// "0x" and 1 to 16 hex digits.
bool parse_setting_hex64(const std::string& text, uint64_t* value);
// A number from the settings in [lo, hi]; `fallback` when absent or not one.
double setting_number(const SettingsMap& settings, const std::string& key, double lo, double hi, double fallback);
std::string setting_text(const SettingsMap& settings, const std::string& key, const std::string& fallback = "");

}  // namespace qzsim

#endif
