// The calibration EEPROM on the bus: a 24C64 (8 KiB) at 0x50 of bus 0, as
// its data sheet gives it, over the cells its sysfs file holds. A write
// message loads the 13-bit address counter from its first two bytes (high
// byte first, the top three bits ignored), each as it is acknowledged; the
// data bytes after them go into the addressed 32-byte page, wrapping within
// it, and are written at the stop that ends the message (a repeated start
// instead drops them). The write cycle then takes kWriteCycleNs of board
// time, in which the chip acknowledges nothing. A read returns bytes from
// the counter on, wrapping at the end of the memory; the counter stays
// after the last byte read or written.
#include <errno.h>
#include <fcntl.h>

#include <vector>

#include "board_files.h"
#include "eeprom.h"
#include "i2c_bus.h"
#include "real.h"
#include "registry.h"

namespace qzsim {

extern const Device kEepromDevice;

namespace {

constexpr uint32_t kAddressMask = kEepromSize - 1;  // 13 bits
constexpr uint32_t kPageSize = 32;
constexpr uint64_t kWriteCycleNs = 5000000;  // tWR, the data sheet's maximum

class Eeprom24c64 : public I2cChip {
public:
    using I2cChip::I2cChip;
    const char* name() const override { return kEepromChip; }

    int begin() override {
        data_.clear();
        return board().now_ns() < state().busy_until ? -ENXIO : 0;
    }
    // The stop: a write message's data now goes into its page.
    void end() override {
        if (!data_.empty()) write_page();
        data_.clear();
    }

    int i2c_write(const uint8_t* bytes, size_t count) override {
        data_.clear();  // a repeated start drops what the message before it carried
        EepromBusState& s = state();
        if (count >= 1) s.pointer = ((bytes[0] << 8) | (s.pointer & 0xFF)) & kAddressMask;
        if (count >= 2) s.pointer = (s.pointer & 0xFF00) | bytes[1];
        if (count > 2) data_.assign(bytes + 2, bytes + count);
        return 0;
    }

    int i2c_read(uint8_t* bytes, size_t count) override {
        data_.clear();
        EepromBusState& s = state();
        std::vector<uint8_t> cells;
        if (count && !load(&cells)) return -EIO;
        for (size_t i = 0; i < count; ++i) {
            bytes[i] = cells[s.pointer];
            s.pointer = (s.pointer + 1) & kAddressMask;
        }
        return 0;
    }

private:
    EepromBusState& state() const { return board().state<EepromBusState>(kEepromDevice); }

    bool load(std::vector<uint8_t>* cells) const {
        cells->assign(kEepromSize, 0xFF);
        const int fd = open_board_file(board().host_path(kEepromPath), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        const ssize_t n = real::pread(fd, cells->data(), kEepromSize, 0);
        real::close(fd);
        return n == static_cast<ssize_t>(kEepromSize);
    }

    // More than a page of data: the last bytes overwrite the first.
    void write_page() {
        EepromBusState& s = state();
        const uint32_t page = s.pointer & ~(kPageSize - 1);
        uint32_t offset = s.pointer & (kPageSize - 1);
        const int fd = open_board_file(board().host_path(kEepromPath), O_WRONLY | O_CLOEXEC);
        for (uint8_t byte : data_) {
            if (fd >= 0) real::pwrite(fd, &byte, 1, page + offset);
            offset = (offset + 1) & (kPageSize - 1);
        }
        if (fd >= 0) real::close(fd);
        s.pointer = page + offset;
        s.busy_until = board().now_ns() + kWriteCycleNs;
    }

    std::vector<uint8_t> data_;  // of the write message in progress
};

}  // namespace

std::unique_ptr<I2cChip> eeprom_chip(const Board& board, int bus, uint16_t address) {
    if (bus != kEepromBus || address != kEepromAddress) return nullptr;
    return std::make_unique<Eeprom24c64>(board, bus, address);
}

}  // namespace qzsim
