/*
 * Turns key and value text into stored board settings and the device state parsed from them. A
 * change enters by apply_setting, which finds the key's descriptor, lets its callback check the
 * value and name what to store, and passes that to store_settings. Both that path and a whole
 * replacement end in write_settings, which expects the board lock to be held by its caller. The
 * parsers at the end accept or refuse a whole string, and the lookups fall back to a default.
 */
#include "settings.h"

#include <cctype>
#include <cmath>
#include <cstdlib>

#include "board.h"
#include "board_handle.h"
#include "persist.h"
#include "registry.h"
#include "state.h"

namespace qzsim {
namespace {

constexpr char kSettingsFile[] = "settings";
// A settings file is a few hundred lines at most; one far larger is not ours.
constexpr size_t kMaxSettingsBytes = 1 << 20;

// Every device parses the settings anew; what depends on them sees the count move.
void load_into_devices(const Board& board, const SettingsMap& settings) {
    for (const Device* d : devices())
        if (d->load_settings) d->load_settings(board, settings);
    ++board.handle().core()->settings_changes;
}

// The file goes first: when it cannot be replaced, the devices keep the state parsed from the
// earlier settings and the change count stays put.
bool write_settings(const Board& board, const SettingsMap& settings, std::string* error) {
    if (!replace_file(board.path(kSettingsFile), record_text(settings), 0644, error)) return false;
    load_into_devices(board, settings);
    return true;
}

}  // namespace

std::vector<const SettingKey*> setting_keys() {
    std::vector<const SettingKey*> keys;
    for (const Device* d : devices())
        for (size_t i = 0; i < d->key_count; ++i) keys.push_back(&d->keys[i]);
    return keys;
}

// Walks pattern and key together: "ai#.raw" against "ai12.raw" gives index 12. The index can be
// set even when a later character fails to match, so it means something only on true.
bool setting_matches(const char* pattern, const std::string& key, int* index) {
    *index = -1;
    size_t k = 0;
    for (const char* p = pattern; *p; ++p) {
        if (*p != '#') {
            if (k >= key.size() || key[k] != *p) return false;
            ++k;
            continue;
        }
        size_t start = k;
        int n = 0;
        while (k < key.size() && key[k] >= '0' && key[k] <= '9') {
            // Checked before a seventh digit is taken, so n stays at or below 999999 and cannot
            // overflow.
            if (k - start == 6) return false;
            n = n * 10 + (key[k++] - '0');
        }
        // One spelling per number: "0" passes, while "07" and a missing number are refused.
        if (k == start || (key[start] == '0' && k - start > 1)) return false;
        *index = n;
    }
    return k == key.size();
}

// The first match in registry order wins, so of two overlapping patterns the later one is not
// reached.
const SettingKey* find_setting(const std::string& key, int* index) {
    for (const SettingKey* s : setting_keys())
        if (setting_matches(s->pattern, key, index)) return s;
    return nullptr;
}

bool read_settings(const Board& board, SettingsMap* out, std::string* error) {
    std::string text;
    return read_file(board.path(kSettingsFile), kMaxSettingsBytes, &text, error) &&
           parse_record(text, out, error);
}

// The lock spans read, merge and write, so two processes changing different keys do not lose each
// other's change. Keys are added or overwritten here, not removed.
bool store_settings(const Board& board, const SettingsMap& changes, std::string* error) {
    BoardLock lock(board);
    SettingsMap settings;
    if (!read_settings(board, &settings, error)) return false;
    for (const auto& [key, value] : changes) settings[key] = value;
    return write_settings(board, settings, error);
}

bool reset_settings(const Board& board, const SettingsMap& settings, std::string* error) {
    BoardLock lock(board);
    return write_settings(board, settings, error);
}

// The lock is held from reading the current settings to the journal entry, and store_settings
// takes it again inside, so BoardLock has to nest. `error` must not be null.
bool apply_setting(const Board& board, const std::string& key, const std::string& value, std::string* error) {
    int index = -1;
    const SettingKey* setting = find_setting(key, &index);
    if (!setting) {
        *error = "unknown key '" + key + "' (qz-sim set --keys lists them)";
        return false;
    }
    BoardLock lock(board);
    SettingsMap current;
    if (!read_settings(board, &current, error)) return false;
    SettingChange change{board, index, value, current, {}};
    std::string why;
    if (!setting->apply(change, &why)) {
        *error = key + ": " + why;
        return false;
    }
    // An empty `stored` means the callback left nothing for the settings file; the devices are
    // then not reloaded, but the change is still journaled.
    if (!change.stored.empty() && !store_settings(board, change.stored, error)) return false;
    board.journal("set " + key + " " + value);
    return true;
}

// Reads the file at each call without taking the lock; a failed read gives the fallback, just as
// an absent key does.
std::string Board::setting(const std::string& key, const std::string& fallback) const {
    SettingsMap settings;
    if (!read_settings(*this, &settings, nullptr)) return fallback;
    return setting_text(settings, key, fallback);
}

bool Board::set_setting(const std::string& key, const std::string& value, std::string* error) const {
    return store_settings(*this, {{key, value}}, error);
}

// "1e400" and "inf" are refused as not finite, "5x" for its unread tail.
bool parse_setting_double(const std::string& text, double* value) {
    // strtod would skip leading blanks: a value is the whole argument.
    if (text.empty() || text[0] == ' ' || text[0] == '\t') return false;
    char* end = nullptr;
    double v = std::strtod(text.c_str(), &end);
    // Overflow gives infinity; an underflow's ERANGE comes with the nearest
    // number (subnormal or zero), which is the value asked for.
    if (end != text.c_str() + text.size() || !std::isfinite(v)) return false;
    *value = v;
    return true;
}

// A bare "0x" is too short to count as hex and fails at the 'x' as a decimal digit.
bool parse_setting_u32(const std::string& text, uint32_t* value) {
    bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    size_t first = hex ? 2 : 0;
    if (text.size() == first) return false;
    uint64_t v = 0;
    for (size_t i = first; i < text.size(); ++i) {
        char c = text[i];
        int digit;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (hex && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        else return false;
        v = v * (hex ? 16 : 10) + static_cast<uint64_t>(digit);
        // Tested after each digit, so v is at most 0xFFFFFFFF before the next multiplication and
        // the 64-bit sum cannot wrap.
        if (v > 0xFFFFFFFFull) return false;
    }
    *value = static_cast<uint32_t>(v);
    return true;
}

// The length limit of 18 is the prefix plus 16 digits, which fit 64 bits. Checking the digits
// first keeps strtoull from accepting a sign or blanks.
bool parse_setting_hex64(const std::string& text, uint64_t* value) {
    if (text.size() < 3 || text.size() > 18 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) return false;
    for (size_t i = 2; i < text.size(); ++i)
        if (!std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
    *value = std::strtoull(text.c_str() + 2, nullptr, 16);
    return true;
}

// Out of range means the fallback, not the nearest bound: with 0 to 10, "12" gives the fallback
// and "10" gives 10.
double setting_number(const SettingsMap& settings, const std::string& key, double lo, double hi, double fallback) {
    auto it = settings.find(key);
    double v;
    if (it == settings.end() || !parse_setting_double(it->second, &v) || v < lo || v > hi) return fallback;
    return v;
}

// A key stored with an empty value returns that empty text, not the fallback.
std::string setting_text(const SettingsMap& settings, const std::string& key, const std::string& fallback) {
    auto it = settings.find(key);
    return it == settings.end() ? fallback : it->second;
}

}  // namespace qzsim
