// What the page shows of the board and what its controls change, as JSON,
// over the board API. Owner thread only: every function here calls qz_.
#ifndef QZ_SERVER_BOARD_PANEL_H
#define QZ_SERVER_BOARD_PANEL_H

#include <string>

#include <nlohmann/json.hpp>

namespace qzweb {

// The board as the page shows it: identity, calibration and its check,
// housekeeping, acquisition, both generator outputs.
nlohmann::json board_state(const std::string& serial);

// One control: key such as "gen1.frequency", its value. Empty when the
// board took it, else why not (the board is unchanged then).
std::string apply_setting(const std::string& key, const nlohmann::json& value);

}  // namespace qzweb

#endif
