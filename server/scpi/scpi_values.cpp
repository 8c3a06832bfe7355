/*
 * Converts one parsed parameter to a typed value or throws CommandFailure, so a caller never has
 * to test for a failed result. The two number conversions try MIN, MAX and DEF first, then check
 * the kind, the unit suffix and last the range. Mnemonic matching and unit scaling lie beneath
 * them, and both ignore case.
 */
#include "scpi_values.h"

#include <cctype>
#include <cmath>
#include <string>

#include "scpi_error.h"

namespace scpi {

namespace {

struct Prefix {
    const char* text;
    double multiplier;
};

// Longest first, so that "MA" (mega) is tried before "M" (milli).
const Prefix kPrefixes[] = {
    {"EX", 1e18}, {"PE", 1e15}, {"MA", 1e6}, {"T", 1e12}, {"G", 1e9}, {"K", 1e3},
    {"M", 1e-3},  {"U", 1e-6},  {"N", 1e-9}, {"P", 1e-12}, {"F", 1e-15}, {"A", 1e-18},
};

bool equal_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

[[noreturn]] void refuse(int code, const std::string& detail = {}) { throw CommandFailure{Error{code, detail}}; }

// MINimum, MAXimum, DEFault as a value of the rule; false for other data.
bool special_number(const Param& p, const NumberRule& rule, double* value) {
    // Other character data throws below instead of giving false, so after a false return the
    // callers' kind check deals only with numbers, strings and blocks.
    if (p.kind != ParamKind::kCharacter) return false;
    if (mnemonic_matches(p.text, "MINimum")) *value = rule.min;
    else if (mnemonic_matches(p.text, "MAXimum")) *value = rule.max;
    else if (mnemonic_matches(p.text, "DEFault")) *value = rule.def;
    else refuse(kIllegalParameterValue, "expected a number, MIN, MAX or DEF");
    return true;
}

}  // namespace

bool mnemonic_matches(std::string_view given, std::string_view pattern) {
    // The short form is the pattern's capitals and digits: "SINusoid" gives "SIN", so "sin" and
    // "SINUSOID" match but "SINUS" does not.
    std::string short_form;
    for (char c : pattern)
        if (std::isupper(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)))
            short_form.push_back(c);
    return equal_nocase(given, short_form) || equal_nocase(given, pattern);
}

bool unit_multiplier(std::string_view suffix, std::string_view unit, double* multiplier) {
    if (equal_nocase(suffix, unit)) {
        *multiplier = 1.0;
        return true;
    }
    // Must precede the prefix search, where the "M" of "MHZ" would be found as milli, 1e-3.
    if (equal_nocase(unit, "HZ") && equal_nocase(suffix, "MHZ")) {
        *multiplier = 1e6;
        return true;
    }
    // The length test also keeps the subtraction from wrapping. For "mV" and "V" the tail "V"
    // agrees and "m" is left to look up.
    if (suffix.size() <= unit.size() || !equal_nocase(suffix.substr(suffix.size() - unit.size()), unit))
        return false;
    const std::string_view prefix = suffix.substr(0, suffix.size() - unit.size());
    for (const Prefix& p : kPrefixes) {
        if (equal_nocase(prefix, p.text)) {
            *multiplier = p.multiplier;
            return true;
        }
    }
    return false;
}

double to_number(const Param& p, const NumberRule& rule) {
    double value = 0.0;
    // Returned as the rule holds it, with neither scaling nor a range check.
    if (special_number(p, rule, &value)) return value;
    if (p.kind != ParamKind::kNumeric) refuse(kDataTypeError, "expected a number");
    value = p.number;
    if (!p.text.empty()) {
        // The unit may be empty but not null, since its first character is read here.
        if (!rule.unit[0]) refuse(kSuffixNotAllowed);
        double multiplier = 1.0;
        if (!unit_multiplier(p.text, rule.unit, &multiplier))
            refuse(kInvalidSuffix, "the unit is " + std::string(rule.unit));
        // Scaled before the range check, as the limits are in the plain unit: 2 kHz becomes 2000
        // and is refused when the maximum is 1000.
        value *= multiplier;
    }
    // Written as a negation so that a NaN, which fails both comparisons, is refused too.
    if (!(value >= rule.min && value <= rule.max)) refuse(kDataOutOfRange);
    return value;
}

int64_t to_integer(const Param& p, const NumberRule& rule) {
    double value = 0.0;
    if (!special_number(p, rule, &value)) {
        if (p.kind != ParamKind::kNumeric) refuse(kDataTypeError, "expected a number");
        if (!p.text.empty()) refuse(kSuffixNotAllowed);
        // Rounding precedes the range check, so 10.4 passes a maximum of 10. In the default
        // rounding mode ties go to the even number: 2.5 gives 2, 3.5 gives 4.
        value = std::nearbyint(p.number);
    }
    // The rule's limits must themselves fit int64_t, or the cast below is undefined.
    if (!(value >= rule.min && value <= rule.max)) refuse(kDataOutOfRange);
    return static_cast<int64_t>(value);
}

bool to_bool(const Param& p) {
    // Rounded first, so 0.4 is false while 0.6 and -1 are true. A number with a unit falls through
    // to the refusal.
    if (p.kind == ParamKind::kNumeric && p.text.empty()) return std::nearbyint(p.number) != 0.0;
    if (p.kind == ParamKind::kCharacter) {
        if (equal_nocase(p.text, "ON")) return true;
        if (equal_nocase(p.text, "OFF")) return false;
    }
    refuse(kIllegalParameterValue, "expected ON, OFF, 1 or 0");
}

int to_choice(const Param& p, const Choice* choices, size_t count) {
    if (p.kind != ParamKind::kCharacter) refuse(kDataTypeError, "expected a mnemonic");
    // The first match in table order wins if two choices share a form.
    for (size_t i = 0; i < count; ++i)
        if (mnemonic_matches(p.text, choices[i].name)) return choices[i].value;
    std::string names;
    for (size_t i = 0; i < count; ++i) names += (i ? "|" : "") + std::string(choices[i].name);
    refuse(kIllegalParameterValue, "expected " + names);
}

std::string_view to_block(const Param& p) {
    if (p.kind != ParamKind::kBlock) refuse(kDataTypeError, "expected a block #<n><length><bytes>");
    return p.text;
}

std::string_view to_text(const Param& p) {
    // This view points into the Param itself, so it is valid only as long as p is; the character
    // data below lies in the message text.
    if (p.kind == ParamKind::kString) return p.string;
    if (p.kind == ParamKind::kCharacter) return p.text;
    refuse(kDataTypeError, "expected a string");
}

}  // namespace scpi
