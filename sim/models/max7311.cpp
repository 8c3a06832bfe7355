// MAX7311 16-line I2C port expander, as the datasheet gives it: command byte
// 0x00-0x08 (input ports, output ports, polarity inversion, configuration,
// bus timeout); data bytes after the command go to that register and then
// alternate within its pair; reads alternate likewise. Power-up: outputs
// 0xFF, polarity 0x00, configuration 0xFF (all inputs), timeout 0x01. Only
// bit 0 of the timeout register exists. Input pins read high (pulled up on
// the board); output pins read their latch.
//
// Each front-end relay is latching with two coils, one per line of its pair:
// it moves when exactly one line of the pair is a high output for at least
// kMax7311MinPulseNs of board time.
#include "max7311.h"

#include <errno.h>

#include <cstdio>
#include <cstring>

#include "i2c_bus.h"
#include "registry.h"
#include "report.h"
#include "state.h"
#include "state_fields.h"

namespace qzsim {

extern const Device kMax7311Device;

namespace {

constexpr int kRelays = 6;
constexpr uint8_t kLastCommand = 0x08;

// Pulse on a relay's pair: which coil is driven, if any.
enum Coil { kNoCoil = -1, kResetCoil = 0, kSetCoil = 1 };

struct Relay {
    bool set;        // last moved by the lower line of its pair
    int pulse;       // Coil driven now
    uint64_t since;  // board time the pulse began
};
}  // namespace
QZSIM_STATE_FIELDS(Relay, set, pulse, since)
namespace {

struct State {
    uint8_t output[2] = {0xFF, 0xFF};
    uint8_t polarity[2] = {0x00, 0x00};
    uint8_t config[2] = {0xFF, 0xFF};
    uint8_t timeout = 0x01;
    uint8_t pointer = 0x00;
    // Pairs P0/P1 ... P10/P11: coupling 2, coupling 1, attenuator 2,
    // attenuator 1, gain 2, gain 1. Set is DC, 1 V range, x5.
    Relay relay[kRelays] = {{true, kNoCoil, 0}, {true, kNoCoil, 0},  {true, kNoCoil, 0},
                            {true, kNoCoil, 0}, {false, kNoCoil, 0}, {false, kNoCoil, 0}};

    bool line_driven_high(int line) const {
        int port = line / 8, bit = line % 8;
        return !(config[port] >> bit & 1) && (output[port] >> bit & 1);
    }
    uint8_t pins(int port) const {
        // Inputs float high; outputs show their latch.
        return static_cast<uint8_t>(output[port] | config[port]);
    }
    int coil(int pair) const {
        bool lo = line_driven_high(2 * pair), hi = line_driven_high(2 * pair + 1);
        return lo == hi ? kNoCoil : lo ? kSetCoil : kResetCoil;
    }
    // A pulse held long enough has moved its relay by now.
    void settle(uint64_t now) {
        for (Relay& r : relay)
            if (r.pulse != kNoCoil && now >= r.since && now - r.since >= kMax7311MinPulseNs)
                r.set = r.pulse == kSetCoil;
    }
    // After the lines changed: a pulse that ends has done its work, a new one starts now.
    void track(uint64_t now) {
        settle(now);
        for (int i = 0; i < kRelays; ++i) {
            int c = coil(i);
            if (c != relay[i].pulse) {
                relay[i].pulse = c;
                relay[i].since = now;
            }
        }
    }
    // Power-up: registers at reset, every line an input, relays stay put.
    void power_up() {
        Relay kept[kRelays];
        std::memcpy(kept, relay, sizeof kept);
        *this = State();
        for (int i = 0; i < kRelays; ++i) relay[i].set = kept[i].set;
    }

};
}  // namespace
QZSIM_STATE_FIELDS(State, output, polarity, config, timeout, pointer, relay)
namespace {

State& chip_state(const Board& board) { return board.state<State>(kMax7311Device); }

class Max7311 : public I2cChip {
public:
    using I2cChip::I2cChip;
    const char* name() const override { return "MAX7311"; }

    void end() override {
        chip_state(board()).track(board().now_ns());
        board().note_change(kMax7311Device);
    }

    int i2c_write(const uint8_t* bytes, size_t count) override {
        if (count == 0) return 0;
        // Command bytes beyond the register file are not acknowledged.
        if (bytes[0] > kLastCommand) return -ENXIO;
        State& s = chip_state(board());
        s.pointer = bytes[0];
        for (size_t i = 1; i < count; ++i) {
            write_register(s.pointer, bytes[i]);
            s.pointer = next(s.pointer);
        }
        return 0;
    }

    int i2c_read(uint8_t* bytes, size_t count) override {
        State& s = chip_state(board());
        for (size_t i = 0; i < count; ++i) {
            bytes[i] = read_register(s.pointer);
            s.pointer = next(s.pointer);
        }
        return 0;
    }

private:
    static uint8_t next(uint8_t reg) { return reg < kLastCommand ? reg ^ 1 : reg; }

    uint8_t read_register(uint8_t reg) const {
        const State& s = chip_state(board());
        switch (reg) {
        case 0x00:
        case 0x01: return static_cast<uint8_t>(s.pins(reg) ^ s.polarity[reg]);
        case 0x02:
        case 0x03: return s.output[reg - 0x02];
        case 0x04:
        case 0x05: return s.polarity[reg - 0x04];
        case 0x06:
        case 0x07: return s.config[reg - 0x06];
        default: return s.timeout;
        }
    }

    void write_register(uint8_t reg, uint8_t value) {
        State& s = chip_state(board());
        switch (reg) {
        case 0x00:
        case 0x01: break;  // input ports are read-only
        case 0x02:
        case 0x03: s.output[reg - 0x02] = value; break;
        case 0x04:
        case 0x05: s.polarity[reg - 0x04] = value; break;
        case 0x06:
        case 0x07: s.config[reg - 0x06] = value; break;
        default: s.timeout = value & 0x01;
        }
        // A pulse may begin or end with every byte, at this moment of board time.
        s.track(board().now_ns());
    }
};

// The state now: a coil pulse still held counts once it has lasted long enough.
bool load(const Board& board, State* out) {
    if (!board.has_state()) return false;
    BoardLock lock(board);
    *out = chip_state(board);
    out->settle(board.now_ns());
    return true;
}

// Power-up: registers at reset, the relays where they were; then what the
// board's start-up does, every line an output driven low, so the front-end
// switches work from a program's first call.
bool power_up(const Board& board, bool fresh, std::string*) {
    State& s = chip_state(board);
    if (fresh) s = State();
    s.power_up();
    s.output[0] = s.output[1] = 0x00;
    s.config[0] = s.config[1] = 0x00;
    return true;
}

std::unique_ptr<I2cChip> make_chip(const Board& board, int bus, uint16_t address) {
    if (bus != kMax7311Bus || address != kMax7311Address) return nullptr;
    return std::make_unique<Max7311>(board, bus, address);
}

void buses(const Board&, std::vector<int>* out) { out->push_back(kMax7311Bus); }

void show(const Board& board, Report& report) {
    report.begin("front end");
    State s;
    if (!load(board, &s)) {
        report.field("expander", "state unreadable");
        report.end();
        return;
    }
    Max7311FrontEnd fe;
    max7311_front_end(board, &fe);
    for (int ch = 0; ch < 2; ++ch) {
        std::string n = std::to_string(ch + 1);
        report.field("input " + n + " coupling", fe.dc[ch] ? "DC" : "AC");
        report.field("input " + n + " range", fe.lv[ch] ? "1 V" : "20 V");
        report.field("output " + n + " gain", fe.x5[ch] ? "x5" : "x1");
    }
    report.begin("MAX7311 0x20");
    auto reg = [&](const char* key, uint8_t v) {
        char text[8];
        std::snprintf(text, sizeof text, "0x%02X", v);
        report.field(key, text);
    };
    reg("output port 1", s.output[0]);
    reg("output port 2", s.output[1]);
    reg("polarity port 1", s.polarity[0]);
    reg("polarity port 2", s.polarity[1]);
    reg("configuration port 1", s.config[0]);
    reg("configuration port 2", s.config[1]);
    reg("timeout", s.timeout);
    std::string pulsing;
    for (int i = 0; i < kRelays; ++i)
        if (s.relay[i].pulse != kNoCoil) pulsing += (pulsing.empty() ? "P" : " P") + std::to_string(2 * i + (s.relay[i].pulse == kSetCoil ? 0 : 1));
    report.field("coil lines driven", pulsing.empty() ? std::string("none") : pulsing);
    report.end();
    report.end();
}

}  // namespace
}  // namespace qzsim

namespace qzsim {
extern const Device kMax7311Device =
    Device("MAX7311").with_state<State>(power_up).with_show(show).with_i2c(make_chip, buses);
}  // namespace qzsim

bool max7311_front_end(const qzsim::Board& board, Max7311FrontEnd* out) {
    qzsim::State s;
    if (!qzsim::load(board, &s)) return false;
    // Pairs in line order: coupling 2, coupling 1, attenuator 2, attenuator 1, gain 2, gain 1.
    out->dc[1] = s.relay[0].set;
    out->dc[0] = s.relay[1].set;
    out->lv[1] = s.relay[2].set;
    out->lv[0] = s.relay[3].set;
    out->x5[1] = s.relay[4].set;
    out->x5[0] = s.relay[5].set;
    return true;
}

bool max7311_registers(const qzsim::Board& board, Max7311Registers* out) {
    qzsim::State s;
    if (!qzsim::load(board, &s)) return false;
    for (int p = 0; p < 2; ++p) {
        out->input[p] = static_cast<uint8_t>(s.pins(p) ^ s.polarity[p]);
        out->output[p] = s.output[p];
        out->polarity[p] = s.polarity[p];
        out->config[p] = s.config[p];
    }
    out->timeout = s.timeout;
    return true;
}

