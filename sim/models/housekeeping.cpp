// The housekeeping window (window 0). Programs store into it freely; at
// every tick the FPGA's answer is put back: the identification words chosen
// at init, the levels seen on the expansion lines, the PLL lock.
//
// Level seen on expansion line n of one bank:
//   output line                           -> the level it drives
//   input, loop-back on, other bank's
//   line n an output                      -> the level that line drives
//   otherwise                             -> the external level (hk.exp.*)
#include "housekeeping.h"

#include <cinttypes>
#include <cstdio>
#include <string>

#include "housekeeping_map.h"
#include "registry.h"
#include "report.h"
#include "state_fields.h"

namespace qzsim {

// Puts the FPGA's answers back into window 0 and keeps the settings that decide them.
// load_settings() parses the stored text into HkState, power_up() fills the window from it, and
// tick() then reads what the program stored and rewrites the words that are the FPGA's. The
// setters change only setting text, never the window or HkState, so a new external level travels
// from setting to load_settings() to the next tick. show() reports the window as it stands and
// works nothing out again.
extern const Device kHousekeepingDevice;

namespace {

// Indexed by ExpBank, P first, the same order as HkState::external and the two-element register
// tables of hk_map.
const char* const kExternalKey[2] = {"hk.exp.p", "hk.exp.n"};
constexpr char kIdKey[] = "hk.id";
constexpr char kDnaKey[] = "hk.dna";

// What the settings say, parsed when they are stored.
struct HkState {
    // Meaningful only while have_id is nonzero; load_settings() leaves 0 here otherwise, and
    // power_up() relies on that.
    uint32_t id;
    uint32_t have_id;
    uint64_t dna;
    uint32_t have_dna;
    // Bit n is the level applied to line n from outside, one word per bank.
    uint32_t external[2];
};
}  // namespace
QZSIM_STATE_FIELDS(HkState, id, have_id, dna, have_dna, external)
namespace {

HkState& state(const Board& board) { return board.state<HkState>(kHousekeepingDevice); }

uint32_t seen(uint32_t dir, uint32_t out, uint32_t other_dir, uint32_t other_out, bool loop, uint32_t external) {
    const uint32_t joined = loop ? other_dir : 0;  // input lines fed by the other bank
    return (dir & out) | (~dir & joined & other_out) | (~dir & ~joined & external);
}

// Cheap enough to do in full at every tick: a handful of words. What the
// FPGA answers follows from the window and the settings alone, never from
// the time.
bool tick(const Board& board, TickScope) {
    volatile uint32_t* w = board.window(hk_map::kWindow);
    if (!w) return false;
    const HkState& s = state(board);
    // Without an id setting the word is left as the program stored it; the same holds for the DNA
    // words below.
    if (s.have_id) store_if_changed(w, hk_map::kId, s.id);
    if (s.have_dna) {
        store_if_changed(w, hk_map::kDnaLow, static_cast<uint32_t>(s.dna));
        store_if_changed(w, hk_map::kDnaHigh, static_cast<uint32_t>(s.dna >> 32));
    }
    // Both banks are read before either input word is worked out, so the two results rest on one
    // set of values even if the program stores in between.
    const uint32_t dir[2] = {reg(w, hk_map::kDirection[0]), reg(w, hk_map::kDirection[1])};
    const uint32_t out[2] = {reg(w, hk_map::kOutput[0]), reg(w, hk_map::kOutput[1])};
    const bool loop = (reg(w, hk_map::kLoop) & hk_map::kLoopOn) != 0;
    // 1 - bank is the other bank. A pair of lines that are both inputs feeds nothing across, so
    // each shows its own external level.
    for (int bank = 0; bank < 2; ++bank)
        store_if_changed(w, hk_map::kInput[bank],
                         seen(dir[bank], out[bank], dir[1 - bank], out[1 - bank], loop, s.external[bank]));
    // The lock bit follows the enable bit and the other bits go back as read: 0x001 becomes 0x101,
    // and 0x100, locked but no longer enabled, becomes 0x000.
    const uint32_t pll = reg(w, hk_map::kPll);
    store_if_changed(w, hk_map::kPll, (pll & ~hk_map::kPllLocked) | ((pll & hk_map::kPllEnable) ? hk_map::kPllLocked : 0u));
    return false;
}

void show(const Board& board, Report& report) {
    report.begin("housekeeping");
    const volatile uint32_t* w = board.window(hk_map::kWindow);
    if (!w) {
        report.field("window", "unreadable");
        report.end();
        return;
    }
    report.hex("id", reg(w, hk_map::kId));
    char dna[32];
    // High word first, both padded to eight digits, so the text reads as one 64-bit number.
    std::snprintf(dna, sizeof dna, "0x%08" PRIX32 "%08" PRIX32, reg(w, hk_map::kDnaHigh), reg(w, hk_map::kDnaLow));
    report.field("dna", dna);
    report.hex("leds", reg(w, hk_map::kLeds));
    const char* names[2] = {"P lines", "N lines"};
    for (int bank = 0; bank < 2; ++bank) {
        report.begin(names[bank]);
        report.hex("outputs", reg(w, hk_map::kDirection[bank]));
        report.hex("driven", reg(w, hk_map::kOutput[bank]));
        // The word as last written to the window, which can lag behind the other values shown here
        // until a tick has run.
        report.hex("seen", reg(w, hk_map::kInput[bank]));
        report.hex("external", state(board).external[bank]);
        report.end();
    }
    report.field("loop-back", (reg(w, hk_map::kLoop) & hk_map::kLoopOn) != 0);
    report.field("pll enabled", (reg(w, hk_map::kPll) & hk_map::kPllEnable) != 0);
    report.field("pll locked", (reg(w, hk_map::kPll) & hk_map::kPllLocked) != 0);
    report.end();
}

void load_settings(const Board& board, const SettingsMap& settings) {
    HkState& s = state(board);
    uint64_t v = 0;
    // A value that parses but needs more than 32 bits, such as 0x100000000, counts as no id rather
    // than being cut short.
    s.have_id = parse_setting_hex64(setting_text(settings, kIdKey), &v) && v <= 0xFFFFFFFFull;
    s.id = s.have_id ? static_cast<uint32_t>(v) : 0;
    s.have_dna = parse_setting_hex64(setting_text(settings, kDnaKey), &v);
    s.dna = s.have_dna ? v : 0;
    for (int bank = 0; bank < 2; ++bank) {
        const bool ok = parse_setting_hex64(setting_text(settings, kExternalKey[bank]), &v) && v <= 0xFFFFFFFFull;
        // A missing or unusable mask means every line of the bank is low from outside.
        s.external[bank] = ok ? static_cast<uint32_t>(v) : 0;
    }
}

// The identification words as init chose them; the rest zeros.
bool power_up(const Board& board, bool, std::string* error) {
    // Unset words need no test here, since load_settings() holds them at 0.
    const HkState& s = state(board);
    return reset_window(board, hk_map::kWindow, hk_map::kSize,
                        {{hk_map::kId, s.id},
                         {hk_map::kDnaLow, static_cast<uint32_t>(s.dna)},
                         {hk_map::kDnaHigh, static_cast<uint32_t>(s.dna >> 32)}},
                        error);
}

std::string mask_text(uint32_t levels) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08" PRIX32, levels);
    return text;
}

// The bank's mask as the settings have it now, for set_line() to change one bit of. Text that does
// not parse counts as all lines low.
uint32_t current_levels(const SettingChange& change, ExpBank bank) {
    uint64_t v = 0;
    const int b = static_cast<int>(bank);
    return parse_setting_hex64(setting_text(change.current, kExternalKey[b]), &v) ? static_cast<uint32_t>(v) : 0;
}

// exp.p / exp.n take a whole bank, exp.pN / exp.nN one line.
bool set_bank(SettingChange& change, ExpBank bank, std::string* error) {
    // Assigned only by a successful parse, so the failing path must return before it is used.
    uint32_t levels;
    if (!parse_setting_u32(change.value, &levels)) {
        *error = "not a 32-bit mask: " + change.value;
        return false;
    }
    change.stored[kExternalKey[static_cast<int>(bank)]] = mask_text(levels);
    return true;
}

bool set_line(SettingChange& change, ExpBank bank, std::string* error) {
    // This test has to come before the shift below, which is undefined for a 32-bit value from 32
    // up.
    if (change.index > 31) {
        *error = "no expansion line " + std::to_string(change.index) + " (0 to 31)";
        return false;
    }
    if (change.value != "0" && change.value != "1") {
        *error = "a line level is 0 or 1, not " + change.value;
        return false;
    }
    const uint32_t bit = 1u << change.index;
    const uint32_t levels = current_levels(change, bank);
    change.stored[kExternalKey[static_cast<int>(bank)]] = mask_text(change.value == "1" ? levels | bit : levels & ~bit);
    return true;
}

bool set_p(SettingChange& c, std::string* e) { return set_bank(c, ExpBank::P, e); }
bool set_n(SettingChange& c, std::string* e) { return set_bank(c, ExpBank::N, e); }
bool set_p_line(SettingChange& c, std::string* e) { return set_line(c, ExpBank::P, e); }
bool set_n_line(SettingChange& c, std::string* e) { return set_line(c, ExpBank::N, e); }

// A handler receives no bank, so each key needs its own small wrapper above to name one.
const SettingKey kKeys[] = {
    {"exp.p", "MASK", "external levels on expansion lines P (bit n: line n high)", set_p},
    {"exp.n", "MASK", "external levels on expansion lines N", set_n},
    {"exp.p#", "0|1", "external level on expansion line P#", set_p_line},
    {"exp.n#", "0|1", "external level on expansion line N#", set_n_line},
};

}  // namespace

uint32_t hk_external_levels(const Board& board, ExpBank bank) { return state(board).external[static_cast<int>(bank)]; }

// Goes through the settings rather than HkState::external, so the level is kept with the board and
// load_settings() stays the one place that fills the state.
bool hk_set_external_levels(const Board& board, ExpBank bank, uint32_t levels) {
    return board.set_setting(kExternalKey[static_cast<int>(bank)], mask_text(levels));
}

extern const Device kHousekeepingDevice = Device("housekeeping")
                                              .with_state<HkState>(power_up)
                                              .with_settings(kKeys, load_settings)
                                              .with_tick(tick, hk_map::kSize)
                                              .with_show(show)
                                              .with_window(hk_map::kWindow, "hk", hk_map::kSize);

}  // namespace qzsim
