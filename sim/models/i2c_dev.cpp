// The kernel's i2c-dev interface: "/dev/i2c-N" for every bus of the board,
// with the chips of i2c_bus.h answering on it. Address selection, argument
// checks and error codes follow drivers/i2c/i2c-dev.c and the SMBus core.
#include <errno.h>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "i2c_bus.h"
#include "model.h"
#include "program_memory.h"
#include "real.h"

namespace qzsim {

// ---- Chip defaults: every transaction as raw messages ---------------------

int I2cChip::i2c_write(const uint8_t*, size_t) { return -ENXIO; }
int I2cChip::i2c_read(uint8_t*, size_t) { return -ENXIO; }

int I2cChip::quick(bool read) { return read ? i2c_read(nullptr, 0) : i2c_write(nullptr, 0); }
int I2cChip::read_byte(uint8_t* value) { return i2c_read(value, 1); }
int I2cChip::write_byte(uint8_t value) { return i2c_write(&value, 1); }

int I2cChip::read_byte_data(uint8_t command, uint8_t* value) {
    int r = i2c_write(&command, 1);
    return r < 0 ? r : i2c_read(value, 1);
}

int I2cChip::write_byte_data(uint8_t command, uint8_t value) {
    const uint8_t msg[2] = {command, value};
    return i2c_write(msg, 2);
}

int I2cChip::read_word_data(uint8_t command, uint16_t* value) {
    uint8_t b[2];
    int r = i2c_write(&command, 1);
    if (r >= 0) r = i2c_read(b, 2);
    if (r < 0) return r;
    *value = static_cast<uint16_t>(b[0] | (b[1] << 8));  // low byte first
    return 0;
}

int I2cChip::write_word_data(uint8_t command, uint16_t value) {
    const uint8_t msg[3] = {command, static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
    return i2c_write(msg, 3);
}

int I2cChip::read_block_data(uint8_t command, uint8_t* data, uint8_t* count) {
    int r = i2c_write(&command, 1);
    if (r >= 0) r = i2c_read(count, 1);
    if (r < 0 || *count == 0 || *count > I2C_SMBUS_BLOCK_MAX) return r;
    // The chip goes on sending within the same read.
    return i2c_read(data, *count);
}

int I2cChip::write_block_data(uint8_t command, const uint8_t* data, uint8_t count) {
    uint8_t msg[I2C_SMBUS_BLOCK_MAX + 2] = {command, count};
    std::memcpy(msg + 2, data, std::min<size_t>(count, I2C_SMBUS_BLOCK_MAX));
    return i2c_write(msg, 2u + std::min<size_t>(count, I2C_SMBUS_BLOCK_MAX));
}

int I2cChip::read_i2c_block_data(uint8_t command, uint8_t* data, uint8_t length) {
    int r = i2c_write(&command, 1);
    return r < 0 ? r : i2c_read(data, length);
}

int I2cChip::write_i2c_block_data(uint8_t command, const uint8_t* data, uint8_t length) {
    uint8_t msg[I2C_SMBUS_BLOCK_MAX + 1] = {command};
    std::memcpy(msg + 1, data, std::min<size_t>(length, I2C_SMBUS_BLOCK_MAX));
    return i2c_write(msg, 1u + std::min<size_t>(length, I2C_SMBUS_BLOCK_MAX));
}

// ---- Registry, buses and faults -------------------------------------------

namespace {

std::vector<I2cChipProvider>& providers() {
    static auto* v = new std::vector<I2cChipProvider>();
    return *v;
}

std::string bus_address_text(int bus, uint16_t address) {
    char text[32];
    std::snprintf(text, sizeof text, "%d-%04x", bus, address);
    return text;
}

}  // namespace

void register_i2c_provider(const I2cChipProvider& provider) { providers().push_back(provider); }

std::unique_ptr<I2cChip> find_i2c_chip(const Board& board, int bus, uint16_t address) {
    for (const auto& p : providers())
        if (auto chip = p.make(board, bus, address)) return chip;
    return nullptr;
}

std::vector<int> i2c_buses(const Board& board) {
    std::vector<int> buses{0};
    for (const auto& p : providers())
        if (p.buses) p.buses(board, &buses);
    std::sort(buses.begin(), buses.end());
    buses.erase(std::unique(buses.begin(), buses.end()), buses.end());
    return buses;
}

bool i2c_bus_exists(const Board& board, int bus) {
    auto buses = i2c_buses(board);
    return std::find(buses.begin(), buses.end(), bus) != buses.end();
}

bool i2c_address_held(int bus, uint16_t address) {
    // The at24 driver owns the calibration EEPROM.
    return bus == 0 && address == 0x50;
}

const char* i2c_fault_name(I2cFault fault) {
    switch (fault) {
    case I2cFault::Absent: return "absent";
    case I2cFault::Read: return "read";
    case I2cFault::Write: return "write";
    case I2cFault::None: break;
    }
    return "none";
}

bool parse_i2c_fault(const std::string& text, I2cFault* fault) {
    for (I2cFault f : {I2cFault::None, I2cFault::Absent, I2cFault::Read, I2cFault::Write}) {
        if (text == i2c_fault_name(f)) {
            *fault = f;
            return true;
        }
    }
    return false;
}

I2cFault i2c_fault(const Board& board, int bus, uint16_t address) {
    I2cFault f = I2cFault::None;
    parse_i2c_fault(board.setting("i2c.fault." + bus_address_text(bus, address), "none"), &f);
    return f;
}

void set_i2c_fault(const Board& board, int bus, uint16_t address, I2cFault fault) {
    board.set_setting("i2c.fault." + bus_address_text(bus, address), i2c_fault_name(fault));
}

std::string i2c_state_file(const Board& board, int bus, uint16_t address, const char* suffix) {
    return board.path("i2c/" + bus_address_text(bus, address) + suffix);
}

I2cStateText::I2cStateText(const Board& board, int bus, uint16_t address, const char* suffix)
    : board_(board), path_(i2c_state_file(board, bus, address, suffix)) {}

int I2cStateText::open(bool writable, std::string* text) {
    text->clear();
    if (writable) mkdir(board_.path("i2c").c_str(), 0755);
    fd_ = real::open(path_.c_str(), writable ? O_RDWR | O_CREAT | O_CLOEXEC : O_RDONLY | O_CLOEXEC, 0644);
    if (fd_ < 0) {
        if (!writable && errno == ENOENT) return 0;
        return -EIO;
    }
    flock(fd_, writable ? LOCK_EX : LOCK_SH);
    char buf[512];
    ssize_t n;
    off64_t at = 0;
    while ((n = real::pread(fd_, buf, sizeof buf, at)) > 0) {
        text->append(buf, static_cast<size_t>(n));
        at += n;
    }
    return 0;
}

bool I2cStateText::store(const std::string& text) {
    return fd_ >= 0 && ftruncate(fd_, 0) == 0 &&
           real::pwrite(fd_, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size());
}

void I2cStateText::close() {
    if (fd_ >= 0) real::close(fd_);
    fd_ = -1;
}

namespace {

// ---- The character device -------------------------------------------------

// The kernel copies arguments from and to the program with checks; so do we,
// so that a bad pointer gives EFAULT instead of a crash.
bool copy_in(void* to, const void* from, size_t n) {
    if (!from) return false;
    return read_program_memory(to, from, n);
}

bool copy_out(void* to, const void* from, size_t n) {
    if (!to) return false;
    return write_program_memory(to, from, n);
}

std::string hex_bytes(const uint8_t* bytes, size_t n) {
    std::string out;
    char b[4];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, i ? ":%02x" : "%02x", bytes[i]);
        out += b;
    }
    return out;
}

std::string hex(unsigned value, int digits) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%0*x", digits, value);
    return b;
}

const char* kind_name(uint32_t size) {
    switch (size) {
    case I2C_SMBUS_QUICK: return "quick";
    case I2C_SMBUS_BYTE: return "byte";
    case I2C_SMBUS_BYTE_DATA: return "byte_data";
    case I2C_SMBUS_WORD_DATA: return "word_data";
    case I2C_SMBUS_BLOCK_DATA: return "block_data";
    case I2C_SMBUS_I2C_BLOCK_DATA: return "i2c_block_data";
    }
    return nullptr;
}

const unsigned long kFunctionality = I2C_FUNC_I2C | I2C_FUNC_SMBUS_QUICK | I2C_FUNC_SMBUS_BYTE |
                                     I2C_FUNC_SMBUS_BYTE_DATA | I2C_FUNC_SMBUS_WORD_DATA |
                                     I2C_FUNC_SMBUS_BLOCK_DATA | I2C_FUNC_SMBUS_I2C_BLOCK;
const size_t kMaxRawTransfer = 8192;

class I2cDevNode : public Node {
public:
    I2cDevNode(Board board, int bus) : board_(std::move(board)), bus_(bus) {}

    bool journal_io() const override { return false; }

    int ioctl(unsigned long request, void* arg) override {
        switch (request) {
        case I2C_SLAVE:
        case I2C_SLAVE_FORCE: {
            unsigned long a = reinterpret_cast<unsigned long>(arg);
            if (a > 0x7F) return -EINVAL;
            if (request == I2C_SLAVE && i2c_address_held(bus_, static_cast<uint16_t>(a))) return -EBUSY;
            address_ = static_cast<uint16_t>(a);
            return 0;
        }
        case I2C_FUNCS:
            return copy_out(arg, &kFunctionality, sizeof kFunctionality) ? 0 : -EFAULT;
        case I2C_SMBUS: {
            struct i2c_smbus_ioctl_data args;
            if (!copy_in(&args, arg, sizeof args)) return -EFAULT;
            return smbus(args);
        }
        }
        return -ENOTTY;
    }

    // Plain read() and write() are single I2C messages to the selected address.
    ssize_t read(void* buf, size_t count) override {
        count = std::min(count, kMaxRawTransfer);
        std::vector<uint8_t> bytes(count);
        int r = transfer(true, [&](I2cChip& c) { return c.i2c_read(bytes.data(), count); });
        journal("read raw len=" + std::to_string(count) + (r == 0 ? " data=" + hex_bytes(bytes.data(), count) : ""), r);
        if (r < 0) return r;
        return copy_out(buf, bytes.data(), count) ? static_cast<ssize_t>(count) : -EFAULT;
    }

    ssize_t write(const void* buf, size_t count) override {
        count = std::min(count, kMaxRawTransfer);
        std::vector<uint8_t> bytes(count);
        if (count && !copy_in(bytes.data(), buf, count)) return -EFAULT;
        int r = transfer(false, [&](I2cChip& c) { return c.i2c_write(bytes.data(), count); });
        journal("write raw len=" + std::to_string(count) + " data=" + hex_bytes(bytes.data(), count), r);
        return r < 0 ? r : static_cast<ssize_t>(count);
    }

private:
    int smbus(const i2c_smbus_ioctl_data& args) {
        const char* kind = kind_name(args.size);
        if (!kind) return -EINVAL;
        if (args.read_write != I2C_SMBUS_READ && args.read_write != I2C_SMBUS_WRITE) return -EINVAL;
        const bool read = args.read_write == I2C_SMBUS_READ;
        const uint8_t cmd = args.command;

        if (args.size == I2C_SMBUS_QUICK || (args.size == I2C_SMBUS_BYTE && !read)) {
            int r = transfer(read, [&](I2cChip& c) {
                return args.size == I2C_SMBUS_QUICK ? c.quick(read) : c.write_byte(cmd);
            });
            journal(std::string(read ? "read " : "write ") + kind +
                        (args.size == I2C_SMBUS_BYTE ? " cmd=" + hex(cmd, 2) : ""),
                    r);
            return r;
        }

        if (!args.data) return -EINVAL;
        union i2c_smbus_data data;
        std::memset(&data, 0, sizeof data);
        size_t size = args.size == I2C_SMBUS_BYTE || args.size == I2C_SMBUS_BYTE_DATA ? sizeof data.byte
                      : args.size == I2C_SMBUS_WORD_DATA                                ? sizeof data.word
                                                                                        : sizeof data.block;
        if ((!read || args.size == I2C_SMBUS_I2C_BLOCK_DATA) && !copy_in(&data, args.data, size))
            return -EFAULT;
        if ((args.size == I2C_SMBUS_BLOCK_DATA && !read) || args.size == I2C_SMBUS_I2C_BLOCK_DATA) {
            if (data.block[0] > I2C_SMBUS_BLOCK_MAX) return -EINVAL;
        }

        std::string what = std::string(read ? "read " : "write ") + kind;
        if (args.size != I2C_SMBUS_BYTE) what += " cmd=" + hex(cmd, 2);
        int r = transfer(read, [&](I2cChip& c) {
            switch (args.size) {
            case I2C_SMBUS_BYTE: return c.read_byte(&data.byte);
            case I2C_SMBUS_BYTE_DATA:
                return read ? c.read_byte_data(cmd, &data.byte) : c.write_byte_data(cmd, data.byte);
            case I2C_SMBUS_WORD_DATA:
                return read ? c.read_word_data(cmd, &data.word) : c.write_word_data(cmd, data.word);
            case I2C_SMBUS_BLOCK_DATA: {
                if (!read) return c.write_block_data(cmd, &data.block[1], data.block[0]);
                int rr = c.read_block_data(cmd, &data.block[1], &data.block[0]);
                // The adapter refuses a count the SMBus does not allow.
                if (rr == 0 && (data.block[0] == 0 || data.block[0] > I2C_SMBUS_BLOCK_MAX)) return -EPROTO;
                return rr;
            }
            default:
                return read ? c.read_i2c_block_data(cmd, &data.block[1], data.block[0])
                            : c.write_i2c_block_data(cmd, &data.block[1], data.block[0]);
            }
        });

        const bool shown = !read || r == 0;
        if (shown) {
            switch (args.size) {
            case I2C_SMBUS_BYTE:
            case I2C_SMBUS_BYTE_DATA: what += " data=" + hex(data.byte, 2); break;
            case I2C_SMBUS_WORD_DATA: what += " data=" + hex(data.word, 4); break;
            case I2C_SMBUS_BLOCK_DATA:
                what += " count=" + std::to_string(data.block[0]) + " data=" + hex_bytes(&data.block[1], data.block[0]);
                break;
            default:
                what += " len=" + std::to_string(data.block[0]) + " data=" + hex_bytes(&data.block[1], data.block[0]);
            }
        }
        journal(what, r);
        if (r < 0) return r;
        if (read && !copy_out(args.data, &data, size)) return -EFAULT;
        return 0;
    }

    // One transaction with the chip at the selected address, faults applied.
    template <typename Op>
    int transfer(bool read, Op op) {
        I2cFault fault = i2c_fault(board_, bus_, address_);
        if (fault == I2cFault::Absent) return -ENXIO;
        auto chip = find_i2c_chip(board_, bus_, address_);
        if (!chip) return -ENXIO;
        if ((read && fault == I2cFault::Read) || (!read && fault == I2cFault::Write)) return -EIO;
        int r = chip->begin();
        if (r < 0) return r;
        r = op(*chip);
        chip->end();
        return r < 0 ? r : 0;
    }

    void journal(const std::string& what, int r) const {
        board_.journal("i2c bus=" + std::to_string(bus_) + " addr=" + hex(address_, 2) + " " + what + " -> " +
                       (r < 0 ? strerrorname_np(-r) : "0"));
    }

    Board board_;
    int bus_;
    uint16_t address_ = 0;
};

// "/dev/i2c-N", N a decimal bus number without leading zeros.
bool parse_bus(const std::string& path, int* bus) {
    static const char prefix[] = "/dev/i2c-";
    if (path.compare(0, sizeof prefix - 1, prefix) != 0) return false;
    std::string digits = path.substr(sizeof prefix - 1);
    if (digits.empty() || digits.size() > 6 || (digits.size() > 1 && digits[0] == '0')) return false;
    for (char c : digits)
        if (c < '0' || c > '9') return false;
    *bus = std::stoi(digits);
    return true;
}

class I2cDevModel : public Model {
public:
    const char* name() const override { return "i2c-dev"; }
    bool matches(const std::string& path) const override {
        int bus;
        return parse_bus(path, &bus);
    }
    OpenResult open(const Board& board, const std::string& path, int flags, mode_t) override {
        OpenResult r;
        int bus = -1;
        parse_bus(path, &bus);
        if (!i2c_bus_exists(board, bus)) {
            r.fd = -ENOENT;
            return r;
        }
        if (flags & O_DIRECTORY) {
            r.fd = -ENOTDIR;
            return r;
        }
        r.fd = open_placeholder(flags);
        if (r.fd >= 0) r.node.reset(new I2cDevNode(board, bus));
        return r;
    }
};

}  // namespace
}  // namespace qzsim

using qzsim::I2cDevModel;
QZSIM_REGISTER_MODEL(I2cDevModel)
