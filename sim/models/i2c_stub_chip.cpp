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
// DIR/i2c/B-AAAA.regs, locked while a transaction runs.
#include "i2c_stub_chip.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <sstream>

#include "i2c_bus.h"
#include "real.h"
#include "report.h"

namespace qzsim {
namespace {

const char kChipsSetting[] = "i2c.register_chips";
const char kStateSuffix[] = ".regs";
constexpr size_t kStateBytes = kRegisterChipSize + 1;   // registers, then the pointer

std::string chip_text(int bus, uint16_t address) {
    char text[32];
    std::snprintf(text, sizeof text, "%d-%04x", bus, address);
    return text;
}

bool parse_chip_text(const std::string& text, int* bus, uint16_t* address) {
    unsigned b, a;
    char tail;
    if (std::sscanf(text.c_str(), "%u-%4x%c", &b, &a, &tail) != 2 || b > 0xFFFF || a > 0x7F) return false;
    *bus = static_cast<int>(b);
    *address = static_cast<uint16_t>(a);
    return true;
}

// The state file of one chip, open and locked for one transaction.
class StateFile {
public:
    StateFile(const Board& board, int bus, uint16_t address)
        : path_(i2c_state_file(board, bus, address, kStateSuffix)) {
        std::memset(bytes, 0, sizeof bytes);
    }
    ~StateFile() { close(); }
    StateFile(const StateFile&) = delete;
    StateFile& operator=(const StateFile&) = delete;

    int open(bool writable) {
        fd_ = real::open(path_.c_str(), writable ? O_RDWR | O_CLOEXEC : O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) return -EIO;
        flock(fd_, writable ? LOCK_EX : LOCK_SH);
        // A short file reads as zeros beyond its end.
        ssize_t n = real::pread(fd_, bytes, sizeof bytes, 0);
        if (n < 0) return -EIO;
        return 0;
    }
    bool store() {
        return fd_ >= 0 && real::pwrite(fd_, bytes, sizeof bytes, 0) == static_cast<ssize_t>(sizeof bytes);
    }
    void close() {
        if (fd_ >= 0) real::close(fd_);
        fd_ = -1;
    }

    uint8_t bytes[kStateBytes];

private:
    std::string path_;
    int fd_ = -1;
};

class RegisterChip : public I2cChip {
public:
    RegisterChip(const Board& board, int bus, uint16_t address)
        : I2cChip(board, bus, address), file_(board, bus, address) {}
    const char* name() const override { return "register chip"; }

    int begin() override { return file_.open(true); }
    void end() override {
        file_.store();
        file_.close();
    }

    int i2c_write(const uint8_t* bytes, size_t count) override {
        if (count == 0) return 0;
        uint8_t& pointer = file_.bytes[kRegisterChipSize];
        pointer = bytes[0];
        for (size_t i = 1; i < count; ++i) {
            file_.bytes[pointer] = bytes[i];
            pointer = static_cast<uint8_t>(pointer + 1);
        }
        return 0;
    }

    int i2c_read(uint8_t* bytes, size_t count) override {
        uint8_t& pointer = file_.bytes[kRegisterChipSize];
        for (size_t i = 0; i < count; ++i) {
            bytes[i] = file_.bytes[pointer];
            pointer = static_cast<uint8_t>(pointer + 1);
        }
        return 0;
    }

private:
    StateFile file_;
};

std::unique_ptr<I2cChip> make(const Board& board, int bus, uint16_t address) {
    if (!is_register_chip(board, bus, address)) return nullptr;
    return std::unique_ptr<I2cChip>(new RegisterChip(board, bus, address));
}

void buses(const Board& board, std::vector<int>* out) {
    for (const auto& chip : register_chips(board)) out->push_back(chip.first);
}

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

struct ProviderRegistrar {
    ProviderRegistrar() { register_i2c_provider({"register chip", &make, &buses}); }
} provider_registrar_instance;

}  // namespace

std::vector<std::pair<int, uint16_t>> register_chips(const Board& board) {
    std::vector<std::pair<int, uint16_t>> out;
    std::istringstream in(board.setting(kChipsSetting));
    std::string word;
    while (in >> word) {
        int bus;
        uint16_t address;
        if (parse_chip_text(word, &bus, &address)) out.emplace_back(bus, address);
    }
    return out;
}

bool is_register_chip(const Board& board, int bus, uint16_t address) {
    for (const auto& chip : register_chips(board))
        if (chip.first == bus && chip.second == address) return true;
    return false;
}

bool attach_register_chip(const Board& board, int bus, uint16_t address, std::string* error) {
    char where[48];
    std::snprintf(where, sizeof where, "I2C bus %d address 0x%02x", bus, address);
    if (bus < 0 || bus > 0xFFFF || address > 0x7F) {
        if (error) *error = std::string("no such bus address: ") + where;
        return false;
    }
    if (is_register_chip(board, bus, address)) return true;
    if (i2c_address_held(bus, address)) {
        if (error) *error = std::string(where) + " is held by a kernel driver";
        return false;
    }
    if (auto other = find_i2c_chip(board, bus, address)) {
        if (error) *error = std::string(where) + " already has a " + other->name();
        return false;
    }
    mkdir(board.path("i2c").c_str(), 0755);
    const std::string path = i2c_state_file(board, bus, address, kStateSuffix);
    const int fd = real::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const uint8_t zeros[kStateBytes] = {};
    const bool written = fd >= 0 && real::pwrite(fd, zeros, sizeof zeros, 0) == static_cast<ssize_t>(sizeof zeros);
    const int saved = errno;
    if (fd >= 0) real::close(fd);
    if (!written) {
        if (error) *error = path + ": " + std::strerror(saved);
        return false;
    }
    std::string list = board.setting(kChipsSetting);
    list += (list.empty() ? "" : " ") + chip_text(bus, address);
    board.set_setting(kChipsSetting, list);
    return true;
}

bool read_register_chip(const Board& board, int bus, uint16_t address, uint8_t* registers) {
    if (!is_register_chip(board, bus, address)) return false;
    StateFile file(board, bus, address);
    if (file.open(false) != 0) return false;
    std::memcpy(registers, file.bytes, kRegisterChipSize);
    return true;
}

}  // namespace qzsim

QZSIM_REGISTER_SHOW(RegisterChips, "register chips", 70, qzsim::show)
