// Program data to values: numbers with units and SI prefixes, MINimum,
// MAXimum and DEFault, booleans, choices among mnemonics. A refused value
// throws CommandFailure with the standard error.
#ifndef QZ_SCPI_VALUES_H
#define QZ_SCPI_VALUES_H

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "scpi_parser.h"

namespace scpi {

// A number's range, default and unit ("" for none; "HZ", "V", "S", "DEG").
struct NumberRule {
    double min;
    double max;
    double def;
    const char* unit;
};

// One choice of a mnemonic parameter: its long form with the short form in
// capitals ("SINusoid"), and its value.
struct Choice {
    const char* name;
    int value;
};

// The multiplier of a unit suffix for a unit, case-insensitive: "kHz" for
// "HZ" is 1e3, "MHZ" 1e6 (SCPI's exception), "mV" 1e-3; false when the
// suffix is not the unit with an SI prefix.
bool unit_multiplier(std::string_view suffix, std::string_view unit, double* multiplier);

// Whether a given mnemonic is the short or the long form of a pattern's
// ("FREQuency": "FREQ" or "FREQUENCY", in any case).
bool mnemonic_matches(std::string_view given, std::string_view pattern);

double to_number(const Param& p, const NumberRule& rule);
// An integer: numbers are rounded to the nearest; MIN, MAX and DEF as in the rule.
int64_t to_integer(const Param& p, const NumberRule& rule);
bool to_bool(const Param& p);
int to_choice(const Param& p, const Choice* choices, size_t count);
std::string_view to_block(const Param& p);
// A string parameter, or character data taken as text.
std::string_view to_text(const Param& p);

}  // namespace scpi

#endif
