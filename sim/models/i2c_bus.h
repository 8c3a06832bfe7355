// Emulated I2C buses: the chips that answer on them and the board's faults.
//
// A chip sees SMBus transactions as the adapter puts them on the wire. Each
// operation returns 0 or -errno: -ENXIO when the chip does not acknowledge,
// other kernel codes as an adapter would report them. The defaults compose
// every transaction from two raw messages, i2c_write and i2c_read (a repeated
// start between the command and the data of a read), so a chip either models
// raw messages or overrides the transactions it knows.
//
// Chips are made afresh for each transfer; whatever must outlive one (register
// contents) lives in the board directory, loaded in begin() and stored in
// end(), which the bus calls around every transaction.
#ifndef QZSIM_I2C_BUS_H
#define QZSIM_I2C_BUS_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "board.h"

namespace qzsim {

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

    const Board& board() const { return board_; }
    int bus() const { return bus_; }
    uint16_t address() const { return address_; }

private:
    Board board_;
    int bus_;
    uint16_t address_;
};

// Puts chips on a board: make() answers for one bus address (null: nothing
// there); buses() adds the buses it puts chips on.
struct I2cChipProvider {
    const char* name;
    std::unique_ptr<I2cChip> (*make)(const Board& board, int bus, uint16_t address);
    void (*buses)(const Board& board, std::vector<int>* out);
};
void register_i2c_provider(const I2cChipProvider& provider);

// The chip at a bus address of the board (faults not applied), or null.
std::unique_ptr<I2cChip> find_i2c_chip(const Board& board, int bus, uint16_t address);
// Bus 0 and every bus a provider puts a chip on, sorted.
std::vector<int> i2c_buses(const Board& board);
bool i2c_bus_exists(const Board& board, int bus);
// Addresses a kernel driver holds (I2C_SLAVE answers EBUSY); 0x50 on bus 0.
bool i2c_address_held(int bus, uint16_t address);

// Faults of a bus address, kept in the board settings.
enum class I2cFault { None, Absent, Read, Write };
I2cFault i2c_fault(const Board& board, int bus, uint16_t address);
void set_i2c_fault(const Board& board, int bus, uint16_t address, I2cFault fault);
const char* i2c_fault_name(I2cFault fault);
bool parse_i2c_fault(const std::string& text, I2cFault* fault);

// The file of the board directory that holds a chip's state: DIR/i2c/B-AAAA<suffix>.
std::string i2c_state_file(const Board& board, int bus, uint16_t address, const char* suffix);

// A chip state kept as text in its state file, locked against the board's
// other processes from open() until close().
class I2cStateText {
public:
    I2cStateText(const Board& board, int bus, uint16_t address, const char* suffix);
    ~I2cStateText() { close(); }
    I2cStateText(const I2cStateText&) = delete;
    I2cStateText& operator=(const I2cStateText&) = delete;

    // The whole text; "" when a read-only open finds no file yet (the chip's
    // factory state). 0, or -EIO with errno from the failed open.
    int open(bool writable, std::string* text);
    bool store(const std::string& text);
    void close();

private:
    Board board_;
    std::string path_;
    int fd_ = -1;
};

}  // namespace qzsim

// A chip at a fixed bus address of every board.
#define QZSIM_REGISTER_I2C_CHIP(Type, bus_number, chip_address)                                   \
    namespace {                                                                                   \
    struct Type##I2cRegistrar {                                                                   \
        static std::unique_ptr<::qzsim::I2cChip> make(const ::qzsim::Board& b, int bus, uint16_t a) { \
            if (bus != (bus_number) || a != (chip_address)) return nullptr;                       \
            return std::unique_ptr<::qzsim::I2cChip>(new Type(b, bus, a));                        \
        }                                                                                         \
        static void buses(const ::qzsim::Board&, std::vector<int>* out) { out->push_back(bus_number); } \
        Type##I2cRegistrar() { ::qzsim::register_i2c_provider({#Type, &make, &buses}); }           \
    } Type##_i2c_registrar_instance;                                                              \
    }

#endif
