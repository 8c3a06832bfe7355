// MCP4716 10-bit DAC, as its data sheet gives the commands (bits 7-5 of the
// first byte written):
//   00x  write volatile DAC register: 00 PD1 PD0 D9-D6, D5-D0 x x; further
//        byte pairs in the same message go on updating it
//   010  write volatile memory: 010 VREF1 VREF0 PD1 PD0 G, D9-D2, D1 D0 x...
//   011  write all memory: the same into the volatile copy and the EEPROM
//   100  write volatile configuration: 100 VREF1 VREF0 PD1 PD0 G
//   101-111 reserved: ignored
// A write takes effect at the stop that ends it. One cut short, by a stop
// before its last byte or by a repeated start (the command byte of a read),
// changes nothing. A read returns, from its first byte whatever was written
// before: the volatile status/configuration (RDY/BSY, POR, 0, VREF1, VREF0,
// PD1, PD0, G), D9-D2, D1 D0 000000, then the same three for the EEPROM, over
// and over. An EEPROM write keeps RDY/BSY at 0 for kMcp4716EepromWriteNs of
// board time; writes meanwhile are acknowledged and ignored.
#include "mcp4716.h"

#include <errno.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "i2c_bus.h"
#include "registry.h"
#include "report.h"
#include "state.h"
#include "state_fields.h"

namespace qzsim {

extern const Device kMcp4716Device;

namespace {

constexpr uint8_t kConfigMask = 0x1F;
constexpr uint8_t kReady = 0x80;
constexpr uint8_t kPowered = 0x40;
constexpr size_t kReadLength = 6;

struct State {
    Mcp4716Settings vol = {0, 0};
    Mcp4716Settings eeprom = {0, 0};
    uint64_t busy_until = 0;  // board ns; the EEPROM write in progress ends then

    bool busy(uint64_t now) const { return now < busy_until; }

    uint8_t read_byte(size_t index, uint64_t now) const {
        const Mcp4716Settings& s = index % kReadLength < 3 ? vol : eeprom;
        switch (index % 3) {
        case 0: return static_cast<uint8_t>((busy(now) ? 0 : kReady) | kPowered | s.config);
        case 1: return static_cast<uint8_t>(s.level >> 2);
        default: return static_cast<uint8_t>((s.level & 0x03) << 6);
        }
    }
};
}  // namespace
QZSIM_STATE_FIELDS(::Mcp4716Settings, config, level)
QZSIM_STATE_FIELDS(State, vol, eeprom, busy_until)
namespace {

State& chip_state(const Board& board) { return board.state<State>(kMcp4716Device); }

class Mcp4716 : public I2cChip {
public:
    using I2cChip::I2cChip;
    const char* name() const override { return "MCP4716"; }

    int begin() override {
        pending_.clear();
        return 0;
    }
    // The stop: the last message, if a write, now takes effect.
    void end() override {
        execute(pending_);
        pending_.clear();
        board().note_change(kMcp4716Device);
    }

    int i2c_write(const uint8_t* bytes, size_t count) override {
        // A message after a repeated start drops the one before it.
        if (count)
            pending_.assign(bytes, bytes + count);
        else
            pending_.clear();
        return 0;
    }

    int i2c_read(uint8_t* bytes, size_t count) override {
        pending_.clear();
        uint64_t now = board().now_ns();
        for (size_t i = 0; i < count; ++i) bytes[i] = chip_state(board()).read_byte(i, now);
        return 0;
    }

private:
    void execute(const std::vector<uint8_t>& m) {
        State& s = chip_state(board());
        if (m.empty() || s.busy(board().now_ns())) return;
        switch (m[0] >> 5) {
        case 0:
        case 1:
            // Every complete pair updates the register; a lone last byte is dropped.
            for (size_t i = 0; i + 1 < m.size(); i += 2) {
                s.vol.config = static_cast<uint8_t>((s.vol.config & ~0x06) | ((m[i] >> 3) & 0x06));
                s.vol.level = static_cast<uint16_t>(((m[i] & 0x0F) << 6) | (m[i + 1] >> 2));
            }
            break;
        case 2:
        case 3: {
            if (m.size() < 3) return;
            Mcp4716Settings w = {static_cast<uint8_t>(m[0] & kConfigMask),
                                 static_cast<uint16_t>((m[1] << 2) | (m[2] >> 6))};
            s.vol = w;
            if (m[0] >> 5 == 3) {
                s.eeprom = w;
                s.busy_until = board().now_ns() + kMcp4716EepromWriteNs;
            }
            break;
        }
        case 4: s.vol.config = m[0] & kConfigMask; break;
        default: break;
        }
    }

    std::vector<uint8_t> pending_;
};

bool load(const Board& board, State* out) {
    if (!board.has_state()) return false;
    BoardLock lock(board);
    *out = chip_state(board);
    return true;
}

// Power-up: the volatile settings from the EEPROM copy, which is kept (a
// new board's EEPROM holds 0: supply reference, powered up, gain 1, level
// 0); the board clock starts again, so no EEPROM write is in progress.
bool power_up(const Board& board, bool fresh, std::string*) {
    State& s = chip_state(board);
    if (fresh) s = State();
    s.vol = s.eeprom;
    s.busy_until = 0;
    return true;
}

std::unique_ptr<I2cChip> make_chip(const Board& board, int bus, uint16_t address) {
    if (bus != kMcp4716Bus || address != kMcp4716Address) return nullptr;
    return std::make_unique<Mcp4716>(board, bus, address);
}

void buses(const Board&, std::vector<int>* out) { out->push_back(kMcp4716Bus); }

const char* reference_name(uint8_t config) {
    switch (config & 0x18) {
    case 0x10: return "VREF pin, unbuffered";
    case 0x18: return "VREF pin, buffered";
    default: return "supply";
    }
}

const char* power_down_name(uint8_t config) {
    switch (config & 0x06) {
    case 0x02: return "1 kOhm to ground";
    case 0x04: return "100 kOhm to ground";
    case 0x06: return "500 kOhm to ground";
    default: return "no";
    }
}

void show_settings(Report& report, const char* name, const Mcp4716Settings& s) {
    report.begin(name);
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", s.config);
    report.field("configuration", text);
    report.field("level", static_cast<int64_t>(s.level));
    report.field("reference", reference_name(s.config));
    report.field("gain", (s.config & 0x01) ? "x2" : "x1");
    report.field("power-down", power_down_name(s.config));
    report.end();
}

void show(const Board& board, Report& report) {
    report.begin("external trigger");
    State s;
    if (!load(board, &s)) {
        report.field("DAC", "state unreadable");
        report.end();
        return;
    }
    double out = mcp4716_output_volts(s.vol);
    report.field("threshold", out * kExtTriggerInputPerDacVolt, "V");
    report.begin("MCP4716 0x60");
    report.field("output", out, "V");
    report.field("EEPROM write", s.busy(board.now_ns()) ? "in progress" : "done");
    show_settings(report, "volatile", s.vol);
    show_settings(report, "EEPROM", s.eeprom);
    report.end();
    report.end();
}

}  // namespace
}  // namespace qzsim

namespace qzsim {
extern const Device kMcp4716Device =
    Device("MCP4716").with_state<State>(power_up).with_show(show).with_i2c(make_chip, buses);
}  // namespace qzsim

bool mcp4716_state(const qzsim::Board& board, Mcp4716State* out) {
    qzsim::State s;
    if (!qzsim::load(board, &s)) return false;
    out->volatile_copy = s.vol;
    out->eeprom_copy = s.eeprom;
    out->eeprom_busy = s.busy(board.now_ns());
    return true;
}

double mcp4716_output_volts(const Mcp4716Settings& s) {
    if (s.config & 0x06) return 0.0;  // powered down: the output is pulled to ground
    // Both references are the 3.3 V rail on this board.
    double volts = kMcp4716SupplyVolts * (s.level & 0x3FF) / 1024.0;
    // The gain applies to the VREF pin only; the supply reference is always x1.
    if ((s.config & 0x10) && (s.config & 0x01)) volts *= 2.0;
    return volts > kMcp4716SupplyVolts ? kMcp4716SupplyVolts : volts;
}

bool mcp4716_output_volts(const qzsim::Board& board, double* volts) {
    Mcp4716State s;
    if (!mcp4716_state(board, &s)) return false;
    *volts = mcp4716_output_volts(s.volatile_copy);
    return true;
}

bool mcp4716_ext_trigger_threshold_volts(const qzsim::Board& board, double* volts) {
    double out;
    if (!mcp4716_output_volts(board, &out)) return false;
    *volts = out * kExtTriggerInputPerDacVolt;
    return true;
}

