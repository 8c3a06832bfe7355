// Emulated I2C buses: the chips that answer on them and the board's faults.
//
// A chip sees SMBus transactions as the adapter puts them on the wire. Each
// operation returns 0 or -errno: -ENXIO when the chip does not acknowledge,
// other kernel codes as an adapter would report them. The defaults compose
// every transaction from two raw messages, i2c_write and i2c_read (a repeated
// start between the command and the data of a read), so a chip either models
// raw messages or overrides the transactions it knows.
//
// A chip object is used with the board held, and is kept from one
// transaction to the next while the board's chips stay as they are
// (i2c_chip_at): begin() starts each transaction afresh and end() is the
// stop that ends it. Whatever must outlive a
// transaction (registers, relays) lives in the chip device's part of the
// board's state region or in a file of the board, never in the object.
#ifndef QZSIM_I2C_BUS_H
#define QZSIM_I2C_BUS_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "board.h"

namespace qzsim {

constexpr unsigned long kI2cMaxAddress = 0x7F;
constexpr unsigned long kI2cMaxTenBitAddress = 0x3FF;
// i2c-dev's limit on one message (a read, a write, a message of I2C_RDWR).
constexpr size_t kI2cMaxMessage = 8192;

class I2cChip {
public:
    I2cChip(const Board& board, int bus, uint16_t address)
        : board_(board), bus_(bus), address_(address) {}
    virtual ~I2cChip() = default;
    I2cChip(const I2cChip&) = delete;
    I2cChip& operator=(const I2cChip&) = delete;

    virtual const char* name() const = 0;

    // Around every transaction; a failing begin() ends it with that error.
    virtual int begin() { return 0; }
    virtual void end() {}

    // Raw messages: a write of count bytes, a read of count bytes.
    virtual int i2c_write(const uint8_t* bytes, size_t count);
    virtual int i2c_read(uint8_t* bytes, size_t count);

    // SMBus transactions.
    virtual int quick(bool read);
    virtual int read_byte(uint8_t* value);
    virtual int write_byte(uint8_t value);
    virtual int read_byte_data(uint8_t command, uint8_t* value);
    virtual int write_byte_data(uint8_t command, uint8_t value);
    virtual int read_word_data(uint8_t command, uint16_t* value);
    virtual int write_word_data(uint8_t command, uint16_t value);
    // The chip sends the count byte first; data holds 32 bytes. A count of 0
    // or above 32 is the bus's to refuse.
    virtual int read_block_data(uint8_t command, uint8_t* data, uint8_t* count);
    virtual int write_block_data(uint8_t command, const uint8_t* data, uint8_t count);
    virtual int read_i2c_block_data(uint8_t command, uint8_t* data, uint8_t length);
    virtual int write_i2c_block_data(uint8_t command, const uint8_t* data, uint8_t length);
    // Process calls: a write, then a read after a repeated start. *value is
    // the word sent and then the word received; data and *count the block
    // sent and then the block received (count byte first, as a block read).
    virtual int process_call(uint8_t command, uint16_t* value);
    virtual int block_process_call(uint8_t command, uint8_t* data, uint8_t* count);

    const Board& board() const { return board_; }
    int bus() const { return bus_; }
    uint16_t address() const { return address_; }

private:
    Board board_;
    int bus_;
    uint16_t address_;
};

// Chips that a program linking the library adds to every board it attaches
// (the board's own chips are devices of the registry): make() answers for
// one bus address (null: nothing there); buses() adds the buses it puts
// chips on.
struct I2cChipProvider {
    const char* name;
    std::unique_ptr<I2cChip> (*make)(const Board& board, int bus, uint16_t address);
    void (*buses)(const Board& board, std::vector<int>* out);
};
void register_i2c_provider(const I2cChipProvider& provider);

// The chip at a bus address of the board (faults not applied), or null.
std::unique_ptr<I2cChip> find_i2c_chip(const Board& board, int bus, uint16_t address);
// Which chips answer where changes only when the board's settings are
// stored (a chip attached) or this process adds a provider: what a chip or
// a bus list was found under stays good while this stays the same.
struct I2cChipsVersion {
    const void* handle = nullptr;  // the board's, as this process has it
    uint64_t settings = 0;
    size_t providers = 0;
    bool operator==(const I2cChipsVersion& o) const {
        return handle == o.handle && settings == o.settings && providers == o.providers;
    }
};
I2cChipsVersion i2c_chips_version(const Board& board);
// The chip at a bus address as this process keeps it (null: none there),
// found again when the version moved. Use it with the board held, before
// the next look-up (which may replace it).
I2cChip* i2c_chip_at(const Board& board, int bus, uint16_t address);
// Bus 0 and every bus a chip is on, sorted.
std::vector<int> i2c_buses(const Board& board);
bool i2c_bus_exists(const Board& board, int bus);
// Addresses a kernel driver holds (I2C_SLAVE answers EBUSY); 0x50 on bus 0.
bool i2c_address_held(int bus, uint16_t address);

// I2C_RDWR on a bus: the program's message list (arg as it passed it),
// checked as i2c-dev checks it and carried out as the board's controller
// does; the number of messages, or -errno. One journal line.
int i2c_rdwr(const Board& board, int bus, void* arg);

// Faults of a bus address, kept in the board settings (i2c.fault.B-AAAA).
enum class I2cFault { None, Absent, Read, Write };
I2cFault i2c_fault(const Board& board, int bus, uint16_t address);
// False with the reason when the fault cannot be stored.
bool set_i2c_fault(const Board& board, int bus, uint16_t address, I2cFault fault, std::string* error = nullptr);
const char* i2c_fault_name(I2cFault fault);
bool parse_i2c_fault(const std::string& text, I2cFault* fault);

// "B-AAAA": how the board names a bus address in settings and file names.
std::string i2c_address_text(int bus, uint16_t address);

}  // namespace qzsim

#endif
