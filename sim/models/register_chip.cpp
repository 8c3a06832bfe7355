// Register chips in the manner of the kernel's i2c-stub: 256 byte registers
// behind an 8-bit register pointer. A write message sets the pointer from
// its first byte and stores any further bytes at successive registers; a
// read message returns bytes from the pointer on. The pointer wraps at 256
// and survives between transactions. So byte, byte-data, word-data (low
// byte at the register, high byte at the next) and I2C block transfers
// work as on such a chip; an SMBus block transfer meets a chip that knows no
// count byte: the count is stored as data, and a block read returns the
// register as the count.
//
// The chip list is a board setting; registers and pointer live in
// DIR/i2c/B-AAAA.regs, mapped by every process of the board.
#include "register_chip.h"

#include <errno.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <tuple>

#include "board_files.h"
#include "i2c_bus.h"
#include "persist.h"
#include "registry.h"
#include "report.h"
#include "state.h"
#include "state_fields.h"

namespace qzsim {

extern const Device kRegisterChipDevice;

namespace {

const char kChipsSetting[] = "i2c.register_chips";
constexpr size_t kStateBytes = kRegisterChipSize + 1;  // registers, then the pointer

struct ChipEntry {
    uint16_t bus;
    uint16_t address;
};
}  // namespace
QZSIM_STATE_FIELDS(ChipEntry, bus, address)
namespace {

struct ChipList {
    uint32_t count;
    ChipEntry chip[kMaxRegisterChips];
};
}  // namespace
QZSIM_STATE_FIELDS(ChipList, count, chip)
namespace {

const ChipList& chip_list(const Board& board) { return board.state<ChipList>(kRegisterChipDevice); }

std::string regs_file(int bus, uint16_t address) { return "i2c/" + i2c_address_text(bus, address) + ".regs"; }

bool parse_chip_text(const std::string& text, int* bus, uint16_t* address) {
    unsigned b, a;
    char tail;
    if (std::sscanf(text.c_str(), "%u-%4x%c", &b, &a, &tail) != 2 || b > 0xFFFF || a > 0x7F) return false;
    *bus = static_cast<int>(b);
    *address = static_cast<uint16_t>(a);
    return true;
}

class RegisterChip : public I2cChip {
public:
    RegisterChip(const Board& board, int bus, uint16_t address, uint8_t* bytes)
        : I2cChip(board, bus, address), bytes_(bytes) {}
    const char* name() const override { return "register chip"; }

    int i2c_write(const uint8_t* bytes, size_t count) override {
        if (count == 0) return 0;
        uint8_t& pointer = bytes_[kRegisterChipSize];
        pointer = bytes[0];
        for (size_t i = 1; i < count; ++i) {
            bytes_[pointer] = bytes[i];
            pointer = static_cast<uint8_t>(pointer + 1);
        }
        return 0;
    }

    int i2c_read(uint8_t* bytes, size_t count) override {
        uint8_t& pointer = bytes_[kRegisterChipSize];
        for (size_t i = 0; i < count; ++i) {
            bytes[i] = bytes_[pointer];
            pointer = static_cast<uint8_t>(pointer + 1);
        }
        return 0;
    }

private:
    uint8_t* bytes_;  // the mapped state file: registers, then the pointer
};

// The chip's file as this process maps it, by board and bus address (kept
// here too: every transfer asks). Null when the file is gone or cut short.
uint8_t* chip_bytes(const Board& board, int bus, uint16_t address) {
    using Key = std::tuple<const BoardHandle*, int, uint16_t>;
    static auto* maps = new std::map<Key, uint8_t*>();
    const Key key{&board.handle(), bus, address};
    auto it = maps->find(key);
    if (it != maps->end()) return it->second;
    uint8_t* bytes = board.map_file(regs_file(bus, address), kStateBytes);
    if (bytes) (*maps)[key] = bytes;
    return bytes;
}

// A chip whose file is gone or cut short does not answer.
std::unique_ptr<I2cChip> make_chip(const Board& board, int bus, uint16_t address) {
    if (!is_register_chip(board, bus, address)) return nullptr;
    uint8_t* bytes = chip_bytes(board, bus, address);
    if (!bytes) return nullptr;
    return std::make_unique<RegisterChip>(board, bus, address, bytes);
}

void buses(const Board& board, std::vector<int>* out) {
    const ChipList& list = chip_list(board);
    for (uint32_t i = 0; i < list.count && i < kMaxRegisterChips; ++i) out->push_back(list.chip[i].bus);
}

void load_settings(const Board& board, const SettingsMap& settings) {
    ChipList& list = board.state<ChipList>(kRegisterChipDevice);
    list.count = 0;
    std::istringstream in(setting_text(settings, kChipsSetting));
    std::string word;
    int bus;
    uint16_t address;
    while (in >> word && list.count < kMaxRegisterChips)
        if (parse_chip_text(word, &bus, &address)) list.chip[list.count++] = {static_cast<uint16_t>(bus), address};
}

bool power_up(const Board&, bool, std::string*) { return true; }

void show(const Board& board, Report& report) {
    const auto chips = register_chips(board);
    if (chips.empty()) return;
    report.begin("register chips");
    for (const auto& chip : chips) {
        char key[48];
        std::snprintf(key, sizeof key, "i2c bus %d address 0x%02x", chip.first, chip.second);
        report.field(key, "256 registers");
    }
    report.end();
}

// Why a chip cannot be attached there, or "".
std::string refusal(const Board& board, int bus, uint16_t address) {
    char where[48];
    std::snprintf(where, sizeof where, "I2C bus %d address 0x%02x", bus, address);
    if (bus < 0 || bus > 0xFFFF || address > 0x7F) return std::string("no such bus address: ") + where;
    if (i2c_address_held(bus, address)) return std::string(where) + " is held by a kernel driver";
    if (auto other = find_i2c_chip(board, bus, address)) return std::string(where) + " already has a " + other->name();
    if (chip_list(board).count >= kMaxRegisterChips)
        return "the board holds at most " + std::to_string(kMaxRegisterChips) + " register chips";
    return "";
}

}  // namespace

std::vector<std::pair<int, uint16_t>> register_chips(const Board& board) {
    std::vector<std::pair<int, uint16_t>> out;
    const ChipList& list = chip_list(board);
    for (uint32_t i = 0; i < list.count && i < kMaxRegisterChips; ++i)
        out.emplace_back(list.chip[i].bus, list.chip[i].address);
    return out;
}

bool is_register_chip(const Board& board, int bus, uint16_t address) {
    const ChipList& list = chip_list(board);
    for (uint32_t i = 0; i < list.count && i < kMaxRegisterChips; ++i)
        if (list.chip[i].bus == bus && list.chip[i].address == address) return true;
    return false;
}

bool attach_register_chip(const Board& board, int bus, uint16_t address, std::string* error) {
    BoardLock lock(board);
    if (is_register_chip(board, bus, address)) return true;
    const std::string why = refusal(board, bus, address);
    if (!why.empty()) {
        if (error) *error = why;
        return false;
    }
    make_board_dirs(board.path("i2c"));
    const uint8_t zeros[kStateBytes] = {};
    if (!write_in_place(board.path(regs_file(bus, address)), zeros, sizeof zeros, error)) return false;
    std::string list = board.setting(kChipsSetting);
    list += (list.empty() ? "" : " ") + i2c_address_text(bus, address);
    return board.set_setting(kChipsSetting, list, error);
}

bool read_register_chip(const Board& board, int bus, uint16_t address, uint8_t* registers) {
    BoardLock lock(board);
    if (!is_register_chip(board, bus, address)) return false;
    const uint8_t* bytes = chip_bytes(board, bus, address);
    if (!bytes) return false;
    std::memcpy(registers, bytes, kRegisterChipSize);
    return true;
}

extern const Device kRegisterChipDevice = Device("register chips")
                                              .with_state<ChipList>(power_up)
                                              .with_parsed_settings(load_settings)
                                              .with_show(show)
                                              .with_i2c(make_chip, buses);

}  // namespace qzsim
