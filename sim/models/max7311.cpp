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

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "i2c_bus.h"
#include "report.h"

namespace qzsim {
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

    std::string text() const {
        char line[128];
        std::string out;
        std::snprintf(line, sizeof line, "registers %02x %02x %02x %02x %02x %02x %02x\npointer %02x\n", output[0],
                      output[1], polarity[0], polarity[1], config[0], config[1], timeout, pointer);
        out += line;
        for (int i = 0; i < kRelays; ++i) {
            std::snprintf(line, sizeof line, "relay %d %d %d %" PRIu64 "\n", i, relay[i].set ? 1 : 0,
                          relay[i].pulse, relay[i].since);
            out += line;
        }
        return out;
    }
    // Fields that don't parse keep their power-up values.
    void parse(const std::string& text) {
        std::istringstream in(text);
        std::string line;
        while (std::getline(in, line)) {
            unsigned v[7];
            int i, set, pulse;
            uint64_t since;
            if (std::sscanf(line.c_str(), "registers %x %x %x %x %x %x %x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5],
                            &v[6]) == 7) {
                uint8_t* dst[7] = {&output[0], &output[1], &polarity[0], &polarity[1], &config[0], &config[1], &timeout};
                for (int k = 0; k < 7; ++k) *dst[k] = static_cast<uint8_t>(v[k]);
                timeout &= 0x01;
            } else if (std::sscanf(line.c_str(), "pointer %x", &v[0]) == 1 && v[0] <= kLastCommand) {
                pointer = static_cast<uint8_t>(v[0]);
            } else if (std::sscanf(line.c_str(), "relay %d %d %d %" SCNu64, &i, &set, &pulse, &since) == 4 && i >= 0 &&
                       i < kRelays && pulse >= kNoCoil && pulse <= kSetCoil) {
                relay[i] = {set != 0, pulse, since};
            }
        }
    }
};

// The state file, locked against the other processes of the board while open.
class StateFile {
public:
    explicit StateFile(const Board& board) : board_(board), text_(board, kMax7311Bus, kMax7311Address, ".state") {}

    // Loads the state (power-up values when there is none yet), settled to now.
    int open(bool writable) {
        std::string text;
        int r = text_.open(writable, &text);
        if (r != 0) return r;
        state.parse(text);
        state.settle(board_.now_ns());
        return 0;
    }
    bool store() { return text_.store(state.text()); }
    void close() { text_.close(); }

    State state;

private:
    Board board_;
    I2cStateText text_;
};

class Max7311 : public I2cChip {
public:
    using I2cChip::I2cChip;
    const char* name() const override { return "MAX7311"; }

    int begin() override { return file_.open(true); }
    void end() override {
        file_.state.track(board().now_ns());
        file_.store();
        file_.close();
    }

    int i2c_write(const uint8_t* bytes, size_t count) override {
        if (count == 0) return 0;
        // Command bytes beyond the register file are not acknowledged.
        if (bytes[0] > kLastCommand) return -ENXIO;
        State& s = file_.state;
        s.pointer = bytes[0];
        for (size_t i = 1; i < count; ++i) {
            write_register(s.pointer, bytes[i]);
            s.pointer = next(s.pointer);
        }
        return 0;
    }

    int i2c_read(uint8_t* bytes, size_t count) override {
        State& s = file_.state;
        for (size_t i = 0; i < count; ++i) {
            bytes[i] = read_register(s.pointer);
            s.pointer = next(s.pointer);
        }
        return 0;
    }

private:
    static uint8_t next(uint8_t reg) { return reg < kLastCommand ? reg ^ 1 : reg; }

    uint8_t read_register(uint8_t reg) const {
        const State& s = file_.state;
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
        State& s = file_.state;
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

    StateFile file_{board()};
};

bool load(const Board& board, State* out) {
    StateFile f(board);
    if (f.open(false) != 0) return false;
    *out = f.state;
    return true;
}

bool init_state(const Board& board, std::string* error) { return max7311_init_state(board, error); }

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

using qzsim::Max7311;
QZSIM_REGISTER_I2C_CHIP(Max7311, kMax7311Bus, kMax7311Address)
QZSIM_REGISTER_INIT(Max7311, "max7311", 50, qzsim::init_state)
QZSIM_REGISTER_SHOW(Max7311, "front end", 60, qzsim::show)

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

bool max7311_init_state(const qzsim::Board& board, std::string* error) {
    qzsim::StateFile f(board);
    if (f.open(true) != 0) {
        if (error) *error = qzsim::i2c_state_file(board, kMax7311Bus, kMax7311Address, ".state") + ": " + std::strerror(errno);
        return false;
    }
    f.state.power_up();
    // The board's start-up makes every line an output driven low (what the
    // front-end initialisation does), so the switches work from the first call.
    f.state.output[0] = f.state.output[1] = 0x00;
    f.state.config[0] = f.state.config[1] = 0x00;
    if (!f.store()) {
        if (error) *error = qzsim::i2c_state_file(board, kMax7311Bus, kMax7311Address, ".state") + ": " + std::strerror(errno);
        return false;
    }
    return true;
}
