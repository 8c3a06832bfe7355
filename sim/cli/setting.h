// Keys of "qz-sim set DIR KEY VALUE...": each model registers the keys it
// understands from its own source file. Header-only, so models built into
// the preloaded library can register too (the registry is simply unused
// there).
#ifndef QZSIM_SETTING_H
#define QZSIM_SETTING_H

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "board.h"

namespace qzsim {

// Checks value and applies it to the board; on refusal returns false with a
// message in *error and changes nothing. index is the number a '#' of the
// pattern matched, -1 for patterns without one.
using SettingApply = bool (*)(const Board& board, int index, const std::string& value, std::string* error);

struct SettingKey {
    const char* pattern;  // e.g. "ai#.raw": '#' matches a decimal number
    const char* value;    // what VALUE is, for the key list, e.g. "0..4095"
    const char* summary;  // one line for the key list
    SettingApply apply;
};

inline std::vector<SettingKey>& setting_keys() {
    static std::vector<SettingKey> keys;
    return keys;
}

inline void register_setting(const SettingKey& key) { setting_keys().push_back(key); }

// True when key matches pattern; *index gets the number '#' matched (plain
// decimal: no sign, no leading zero, at most six digits).
inline bool setting_matches(const char* pattern, const std::string& key, int* index) {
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
            if (k - start == 6) return false;
            n = n * 10 + (key[k++] - '0');
        }
        if (k == start || (key[start] == '0' && k - start > 1)) return false;
        *index = n;
    }
    return k == key.size();
}

inline const SettingKey* find_setting(const std::string& key, int* index) {
    for (const SettingKey& s : setting_keys())
        if (setting_matches(s.pattern, key, index)) return &s;
    return nullptr;
}

// Whole-string parsers for setting values.
inline bool setting_parse_double(const std::string& text, double* value) {
    // strtod would skip leading blanks: a value is the whole argument.
    if (text.empty() || text[0] == ' ' || text[0] == '\t') return false;
    errno = 0;
    char* end = nullptr;
    double v = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size() || errno == ERANGE || !std::isfinite(v)) return false;
    *value = v;
    return true;
}

// Decimal or 0x-hex digits only, at most 0xFFFFFFFF.
inline bool setting_parse_u32(const std::string& text, uint32_t* value) {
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
        if (v > 0xFFFFFFFFull) return false;
    }
    *value = static_cast<uint32_t>(v);
    return true;
}

}  // namespace qzsim

#define QZSIM_REGISTER_SETTING(ident, ...)                                     \
    namespace {                                                                \
    struct ident##SettingRegistrar {                                           \
        ident##SettingRegistrar() { ::qzsim::register_setting(__VA_ARGS__); }  \
    } ident##_setting_registrar_instance;                                      \
    }

#endif
