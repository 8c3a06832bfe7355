// Housekeeping window (window 0). Programs store into it freely; at every
// tick the FPGA's answer is put back: the identification words chosen at
// init, the levels seen on the expansion lines, the PLL lock.
//
// Level seen on expansion line n of one bank:
//   output line                           -> the level it drives
//   input, loop-back on, other bank's
//   line n an output                      -> the level that line drives
//   otherwise                             -> the external level (hk.exp.*)
#include "housekeeping.h"

#include <fcntl.h>

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "../cli/setting.h"
#include "real.h"
#include "report.h"
#include "tick.h"

namespace qzsim {
namespace {

constexpr int kWindow = 0;
enum Word {
    kId = 0x00 / 4,
    kDnaLow = 0x04 / 4,
    kDnaHigh = 0x08 / 4,
    kLoop = 0x0C / 4,
    kPDir = 0x10 / 4,
    kNDir = 0x14 / 4,
    kPOut = 0x18 / 4,
    kNOut = 0x1C / 4,
    kPIn = 0x20 / 4,
    kNIn = 0x24 / 4,
    kLed = 0x30 / 4,
    kPll = 0x40 / 4,
};
constexpr uint32_t kPllEnable = 1u << 0;
constexpr uint32_t kPllLocked = 1u << 8;

const char* const kExternalKey[2] = {"hk.exp.p", "hk.exp.n"};

bool parse_hex64(const std::string& text, uint64_t* value) {
    if (text.size() < 3 || text.size() > 18 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) return false;
    for (size_t i = 2; i < text.size(); ++i)
        if (!std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
    *value = std::strtoull(text.c_str() + 2, nullptr, 16);
    return true;
}

// What the settings say, read afresh at every tick: a qz-sim set from
// another process takes effect at the next reach of the emulator.
struct Fixed {
    bool have_id = false;
    uint32_t id = 0;
    bool have_dna = false;
    uint64_t dna = 0;
    uint32_t external[2] = {0, 0};
};

std::string settings_text(const Board& board) {
    std::string text;
    int fd = real::open(board.path("settings").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buf[4096];
    ssize_t n;
    while ((n = real::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    real::close(fd);
    return text;
}

// "key value" lines; a later line for a key wins, as Board::setting reads them.
Fixed parse_fixed(const std::string& text) {
    Fixed f;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t eol = text.find('\n', pos);
        if (eol == std::string::npos) eol = text.size();
        std::string line = text.substr(pos, eol - pos);
        pos = eol + 1;
        size_t sp = line.find(' ');
        if (sp == std::string::npos) continue;
        std::string key = line.substr(0, sp);
        uint64_t v;
        if (!parse_hex64(line.substr(sp + 1), &v)) continue;
        if (key == "hk.id" && v <= 0xFFFFFFFFull) {
            f.have_id = true;
            f.id = static_cast<uint32_t>(v);
        } else if (key == "hk.dna") {
            f.have_dna = true;
            f.dna = v;
        }
        for (int bank = 0; bank < 2; ++bank)
            if (key == kExternalKey[bank] && v <= 0xFFFFFFFFull) f.external[bank] = static_cast<uint32_t>(v);
    }
    return f;
}

Fixed fixed_settings(const Board& board) { return parse_fixed(settings_text(board)); }

uint32_t seen(uint32_t dir, uint32_t out, uint32_t other_dir, uint32_t other_out, bool loop, uint32_t external) {
    uint32_t joined = loop ? other_dir : 0;  // input lines fed by the other bank
    return (dir & out) | (~dir & joined & other_out) | (~dir & ~joined & external);
}

void store_if_changed(volatile uint32_t* w, int index, uint32_t value) {
    if (w[index] != value) w[index] = value;
}

void tick_housekeeping(const Board& board) {
    volatile uint32_t* w = window_words(board, kWindow);
    if (!w) return;
    Fixed f = fixed_settings(board);
    if (f.have_id) store_if_changed(w, kId, f.id);
    if (f.have_dna) {
        store_if_changed(w, kDnaLow, static_cast<uint32_t>(f.dna));
        store_if_changed(w, kDnaHigh, static_cast<uint32_t>(f.dna >> 32));
    }
    uint32_t pdir = w[kPDir], ndir = w[kNDir], pout = w[kPOut], nout = w[kNOut];
    bool loop = (w[kLoop] & 1u) != 0;
    store_if_changed(w, kPIn, seen(pdir, pout, ndir, nout, loop, f.external[0]));
    store_if_changed(w, kNIn, seen(ndir, nout, pdir, pout, loop, f.external[1]));
    uint32_t pll = w[kPll];
    store_if_changed(w, kPll, (pll & ~kPllLocked) | ((pll & kPllEnable) ? kPllLocked : 0u));
}

void show_housekeeping(const Board& board, Report& report) {
    report.begin("housekeeping");
    volatile uint32_t* w = window_words(board, kWindow);
    if (!w) {
        report.field("window", "unreadable");
        report.end();
        return;
    }
    report.hex("id", w[kId]);
    char dna[32];
    std::snprintf(dna, sizeof dna, "0x%08" PRIX32 "%08" PRIX32, w[kDnaHigh], w[kDnaLow]);
    report.field("dna", dna);
    report.hex("leds", w[kLed]);
    const char* names[2] = {"P lines", "N lines"};
    const int dir[2] = {kPDir, kNDir}, out[2] = {kPOut, kNOut}, in[2] = {kPIn, kNIn};
    for (int bank = 0; bank < 2; ++bank) {
        report.begin(names[bank]);
        report.hex("outputs", w[dir[bank]]);
        report.hex("driven", w[out[bank]]);
        report.hex("seen", w[in[bank]]);
        report.hex("external", hk_external_levels(board, static_cast<ExpBank>(bank)));
        report.end();
    }
    report.field("loop-back", (w[kLoop] & 1u) != 0);
    report.field("pll enabled", (w[kPll] & kPllEnable) != 0);
    report.field("pll locked", (w[kPll] & kPllLocked) != 0);
    report.end();
}

// qz-sim set keys: exp.p / exp.n take a whole bank, exp.pN / exp.nN one line.
bool set_bank(const Board& board, ExpBank bank, const std::string& value, std::string* error) {
    uint32_t levels;
    if (!setting_parse_u32(value, &levels)) {
        *error = "not a 32-bit mask: " + value;
        return false;
    }
    hk_set_external_levels(board, bank, levels);
    return true;
}

bool set_line(const Board& board, ExpBank bank, int line, const std::string& value, std::string* error) {
    if (line > 31) {
        *error = "no expansion line " + std::to_string(line) + " (0 to 31)";
        return false;
    }
    if (value != "0" && value != "1") {
        *error = "a line level is 0 or 1, not " + value;
        return false;
    }
    uint32_t bit = 1u << line;
    uint32_t levels = hk_external_levels(board, bank);
    hk_set_external_levels(board, bank, value == "1" ? levels | bit : levels & ~bit);
    return true;
}

bool set_p(const Board& b, int, const std::string& v, std::string* e) { return set_bank(b, ExpBank::P, v, e); }
bool set_n(const Board& b, int, const std::string& v, std::string* e) { return set_bank(b, ExpBank::N, v, e); }
bool set_p_line(const Board& b, int i, const std::string& v, std::string* e) { return set_line(b, ExpBank::P, i, v, e); }
bool set_n_line(const Board& b, int i, const std::string& v, std::string* e) { return set_line(b, ExpBank::N, i, v, e); }

}  // namespace

uint32_t hk_external_levels(const Board& board, ExpBank bank) {
    return fixed_settings(board).external[static_cast<int>(bank)];
}

void hk_set_external_levels(const Board& board, ExpBank bank, uint32_t levels) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08" PRIX32, levels);
    board.set_setting(kExternalKey[static_cast<int>(bank)], text);
}

}  // namespace qzsim

QZSIM_REGISTER_TICK(Housekeeping, "housekeeping", 10, qzsim::tick_housekeeping)
QZSIM_REGISTER_SHOW(Housekeeping, "housekeeping", 20, qzsim::show_housekeeping)
QZSIM_REGISTER_SETTING(ExpP, {"exp.p", "MASK", "external levels on expansion lines P (bit n: line n high)", qzsim::set_p})
QZSIM_REGISTER_SETTING(ExpN, {"exp.n", "MASK", "external levels on expansion lines N", qzsim::set_n})
QZSIM_REGISTER_SETTING(ExpPLine, {"exp.p#", "0|1", "external level on expansion line P#", qzsim::set_p_line})
QZSIM_REGISTER_SETTING(ExpNLine, {"exp.n#", "0|1", "external level on expansion line N#", qzsim::set_n_line})
