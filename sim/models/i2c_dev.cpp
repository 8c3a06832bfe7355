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
#include <climits>
#include <cstdio>
#include <cstring>

#include "i2c_bus.h"
#include "journal.h"
#include "node.h"
#include "program_memory.h"
#include "registry.h"
#include "state.h"
#include "state_fields.h"

namespace qzsim {

// ---- Chip defaults: every transaction as raw messages ---------------------

int I2cChip::i2c_write(const uint8_t*, size_t) { return -ENXIO; }
// A chip that overrides neither raw message answers -ENXIO to every default transaction below, as
// if nothing acknowledged.
int I2cChip::i2c_read(uint8_t*, size_t) { return -ENXIO; }

// The direction is the whole content of a quick transaction, so an overriding chip must accept a
// null pointer together with a count of 0.
int I2cChip::quick(bool read) { return read ? i2c_read(nullptr, 0) : i2c_write(nullptr, 0); }
int I2cChip::read_byte(uint8_t* value) { return i2c_read(value, 1); }
int I2cChip::write_byte(uint8_t value) { return i2c_write(&value, 1); }

// A chip modelled on raw messages has to remember the command from the write until the read that
// follows; a failing write ends the transaction before the read.
int I2cChip::read_byte_data(uint8_t command, uint8_t* value) {
    int r = i2c_write(&command, 1);
    return r < 0 ? r : i2c_read(value, 1);
}

// Command and value travel in one message, so a raw chip must take the first byte as the command
// and the rest as data.
int I2cChip::write_byte_data(uint8_t command, uint8_t value) {
    const uint8_t msg[2] = {command, value};
    return i2c_write(msg, 2);
}

// *value is assigned only when both messages succeed. Bytes 0x34, 0x12 from the chip give 0x1234.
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

// A raw chip sees two i2c_read() calls for one block, the count and then the data, and must carry
// on where the first one stopped. A count of 0 or above 32 is handed back with r still 0 and no
// data read; smbus_data() turns it into -EPROTO.
int I2cChip::read_block_data(uint8_t command, uint8_t* data, uint8_t* count) {
    int r = i2c_write(&command, 1);
    if (r >= 0) r = i2c_read(count, 1);
    if (r < 0 || *count == 0 || *count > I2C_SMBUS_BLOCK_MAX) return r;
    // The chip goes on sending within the same read.
    return i2c_read(data, *count);
}

int I2cChip::write_block_data(uint8_t command, const uint8_t* data, uint8_t count) {
    // Room for the command, the count byte and 32 data bytes.
    uint8_t msg[I2C_SMBUS_BLOCK_MAX + 2] = {command, count};
    std::memcpy(msg + 2, data, std::min<size_t>(count, I2C_SMBUS_BLOCK_MAX));
    return i2c_write(msg, 2u + std::min<size_t>(count, I2C_SMBUS_BLOCK_MAX));
}

int I2cChip::read_i2c_block_data(uint8_t command, uint8_t* data, uint8_t length) {
    int r = i2c_write(&command, 1);
    return r < 0 ? r : i2c_read(data, length);
}

// Unlike write_block_data(), the length is not sent: the chip sees the command followed directly
// by the data.
int I2cChip::write_i2c_block_data(uint8_t command, const uint8_t* data, uint8_t length) {
    uint8_t msg[I2C_SMBUS_BLOCK_MAX + 1] = {command};
    std::memcpy(msg + 1, data, std::min<size_t>(length, I2C_SMBUS_BLOCK_MAX));
    return i2c_write(msg, 1u + std::min<size_t>(length, I2C_SMBUS_BLOCK_MAX));
}

// *value is both input and output: the word is packed into the message before the read, and it is
// replaced only after both messages succeed.
int I2cChip::process_call(uint8_t command, uint16_t* value) {
    const uint8_t msg[3] = {command, static_cast<uint8_t>(*value), static_cast<uint8_t>(*value >> 8)};
    uint8_t b[2];
    int r = i2c_write(msg, 3);
    if (r >= 0) r = i2c_read(b, 2);
    if (r < 0) return r;
    *value = static_cast<uint16_t>(b[0] | (b[1] << 8));
    return 0;
}

// The block sent is copied into msg first, because data and *count are then overwritten by the
// reply. The reply may be longer than what was sent, so data needs room for 32 bytes whatever
// *count is on entry.
int I2cChip::block_process_call(uint8_t command, uint8_t* data, uint8_t* count) {
    const size_t n = std::min<size_t>(*count, I2C_SMBUS_BLOCK_MAX);
    uint8_t msg[I2C_SMBUS_BLOCK_MAX + 2] = {command, *count};
    std::memcpy(msg + 2, data, n);
    int r = i2c_write(msg, 2 + n);
    if (r >= 0) r = i2c_read(count, 1);
    if (r < 0 || *count == 0 || *count > I2C_SMBUS_BLOCK_MAX) return r;
    return i2c_read(data, *count);
}

// ---- Buses and faults -------------------------------------------------------

extern const Device kI2cDevDevice;

namespace {

// Entries past this number are dropped when settings are loaded, so set_i2c_fault() refuses them
// beforehand.
constexpr int kMaxFaults = 64;
constexpr char kFaultPrefix[] = "i2c.fault.";

struct FaultEntry {
    uint16_t bus;
    uint16_t address;
    uint32_t fault;  // I2cFault
};
}  // namespace
QZSIM_STATE_FIELDS(FaultEntry, bus, address, fault)
namespace {

// The faults in force, parsed from the settings. Only the first `faults` entries of the array
// count; what lies behind them may be left from an earlier load.
struct BusState {
    uint32_t faults;
    FaultEntry fault[kMaxFaults];
};
}  // namespace
QZSIM_STATE_FIELDS(BusState, faults, fault)
namespace {

BusState& bus_state(const Board& board) { return board.state<BusState>(kI2cDevDevice); }

// Built at first use, so a provider can be registered from a static initialiser in another source
// file, and never destroyed, so look-ups still work while the process exits.
std::vector<I2cChipProvider>& providers() {
    static auto* v = new std::vector<I2cChipProvider>();
    return *v;
}

// The reverse of i2c_address_text(). The extra %c catches trailing text: "0-0050" converts two
// items and is taken as bus 0, address 0x50, while "0-0050x" converts three and is refused. The
// outputs are written only on success.
bool parse_address_text(const std::string& text, int* bus, uint16_t* address) {
    unsigned b, a;
    char tail;
    if (std::sscanf(text.c_str(), "%u-%4x%c", &b, &a, &tail) != 2 || b > 0xFFFF || a > 0x7F) return false;
    *bus = static_cast<int>(b);
    *address = static_cast<uint16_t>(a);
    return true;
}

void load_settings(const Board& board, const SettingsMap& settings) {
    BusState& s = bus_state(board);
    // The table is rebuilt from nothing, so a fault whose setting is gone or now says "none"
    // disappears.
    s.faults = 0;
    // The keys are sorted, so the faults lie together: the walk starts at the prefix and ends at
    // the first key without it.
    for (auto it = settings.lower_bound(kFaultPrefix); it != settings.end() && s.faults < kMaxFaults; ++it) {
        if (it->first.compare(0, sizeof kFaultPrefix - 1, kFaultPrefix) != 0) break;
        int bus;
        uint16_t address;
        I2cFault fault;
        // An entry that cannot be read, or that says "none", is passed over and takes no place in
        // the table.
        if (!parse_address_text(it->first.substr(sizeof kFaultPrefix - 1), &bus, &address) ||
            !parse_i2c_fault(it->second, &fault) || fault == I2cFault::None)
            continue;
        s.fault[s.faults++] = {static_cast<uint16_t>(bus), address, static_cast<uint32_t>(fault)};
    }
}

// Nothing to reset: the faults come from the settings, and a power cycle does not clear them.
bool power_up(const Board&, bool, std::string*) { return true; }

}  // namespace

void register_i2c_provider(const I2cChipProvider& provider) { providers().push_back(provider); }

// The first to answer wins, and the registry's devices are asked before the providers, so a
// provider cannot take an address where a board chip answers.
std::unique_ptr<I2cChip> find_i2c_chip(const Board& board, int bus, uint16_t address) {
    for (const Device* d : devices())
        if (d->i2c_chip)
            if (auto chip = d->i2c_chip(board, bus, address)) return chip;
    for (const auto& p : providers())
        if (auto chip = p.make(board, bus, address)) return chip;
    return nullptr;
}

// The provider count can stand for the provider list because providers are only ever added.
I2cChipsVersion i2c_chips_version(const Board& board) {
    return {&board.handle(), board.settings_changes(), providers().size()};
}

namespace {

std::vector<int> gather_buses(const Board& board) {
    // Bus 0 is there even when no chip is on it.
    std::vector<int> buses{0};
    for (const Device* d : devices())
        if (d->i2c_buses) d->i2c_buses(board, &buses);
    for (const auto& p : providers())
        if (p.buses) p.buses(board, &buses);
    // Several chips on one bus may each add its number. Sorting is needed before unique() can drop
    // the repeats, and i2c_bus_exists() depends on the order for its binary search.
    std::sort(buses.begin(), buses.end());
    buses.erase(std::unique(buses.begin(), buses.end()), buses.end());
    return buses;
}

// The buses of the board last asked about, gathered again only when its
// chips may have changed. The board is kept, so its handle (the version's
// key) is not another's.
struct BusList {
    Board board;
    I2cChipsVersion version;
    std::vector<int> buses;
};

// The reference is into a list shared by the whole process, which a call for another board or
// after a change replaces. Callers hold the board while they use it. The first call always
// gathers, since a new version has a null handle.
const std::vector<int>& current_buses(const Board& board) {
    static auto* list = new BusList();
    const I2cChipsVersion now = i2c_chips_version(board);
    if (!(list->version == now)) {
        list->buses = gather_buses(board);
        list->board = board;
        list->version = now;
    }
    return list->buses;
}

}  // namespace

namespace {

// A chip as this process found it at a bus address of a board.
struct KnownChip {
    Board board;  // kept, so its handle (the version's key) is not another's
    int bus;
    uint16_t address;
    I2cChipsVersion version;
    std::unique_ptr<I2cChip> chip;  // null: none there
};
// The chips of the last bus addresses asked about: a loader opens the bus
// for every register, and each transfer asks again.
constexpr size_t kKnownChips = 16;

}  // namespace

// Finds the chip once and hands out the same object until the version moves. "No chip here" is
// remembered too, as a null pointer, so an empty address is not searched for again at each
// transfer.
I2cChip* i2c_chip_at(const Board& board, int bus, uint16_t address) {
    BoardLock lock(board);
    static auto* known = new std::vector<KnownChip>();
    const I2cChipsVersion now = i2c_chips_version(board);
    for (KnownChip& k : *known) {
        // The handle is compared apart from the rest of the version: an entry of another board is
        // a different entry, while one of this board with older settings is brought up to date in
        // place.
        if (k.bus != bus || k.address != address || k.version.handle != now.handle) continue;
        if (!(k.version == now)) {
            k.chip = find_i2c_chip(board, bus, address);
            k.version = now;
        }
        return k.chip.get();
    }
    // The entry added first goes, however recently it was used, and its chip object is destroyed
    // with it. A chip pointer from an earlier call may therefore be gone after this.
    if (known->size() >= kKnownChips) known->erase(known->begin());
    known->push_back({board, bus, address, now, find_i2c_chip(board, bus, address)});
    return known->back().chip.get();
}

std::vector<int> i2c_buses(const Board& board) {
    BoardLock lock(board);
    // The copy for the caller is made before the lock is released.
    return current_buses(board);
}

bool i2c_bus_exists(const Board& board, int bus) {
    BoardLock lock(board);
    const std::vector<int>& buses = current_buses(board);
    return std::binary_search(buses.begin(), buses.end(), bus);
}

bool i2c_address_held(int bus, uint16_t address) {
    // The at24 driver owns the calibration EEPROM.
    return bus == 0 && address == 0x50;
}

std::string i2c_address_text(int bus, uint16_t address) {
    char text[32];
    std::snprintf(text, sizeof text, "%d-%04x", bus, address);
    return text;
}

// These words are what the settings store, so changing one makes faults already stored under the
// old word unreadable.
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
    // Compares against i2c_fault_name() itself, which keeps reading and writing of the words in
    // step. *fault is left alone when nothing matches.
    for (I2cFault f : {I2cFault::None, I2cFault::Absent, I2cFault::Read, I2cFault::Write}) {
        if (text == i2c_fault_name(f)) {
            *fault = f;
            return true;
        }
    }
    return false;
}

I2cFault i2c_fault(const Board& board, int bus, uint16_t address) {
    const BusState& s = bus_state(board);
    // The second bound keeps the scan inside the array whatever count the state region holds.
    for (uint32_t i = 0; i < s.faults && i < kMaxFaults; ++i)
        if (s.fault[i].bus == bus && s.fault[i].address == address) return static_cast<I2cFault>(s.fault[i].fault);
    return I2cFault::None;
}

bool set_i2c_fault(const Board& board, int bus, uint16_t address, I2cFault fault, std::string* error) {
    // Held from the count to the store, so that two callers cannot both take the last free place.
    BoardLock lock(board);
    const bool known = i2c_fault(board, bus, address) != I2cFault::None;
    // The limit applies only to an address that has no fault yet. With a full table a fault can
    // still be changed or removed; removal stores "none", which load_settings() skips.
    if (fault != I2cFault::None && !known && bus_state(board).faults >= kMaxFaults) {
        if (error) *error = "the board holds at most " + std::to_string(kMaxFaults) + " faults";
        return false;
    }
    return board.set_setting(kFaultPrefix + i2c_address_text(bus, address), i2c_fault_name(fault), error);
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

std::string hex(unsigned value, int digits) { return hex_text(value, digits); }

// The journal's name for a transaction size. Null marks a size that does not exist, which smbus()
// answers with -EINVAL, so a new kind has to be added here before it can be used.
const char* kind_name(uint32_t size) {
    switch (size) {
    case I2C_SMBUS_QUICK: return "quick";
    case I2C_SMBUS_BYTE: return "byte";
    case I2C_SMBUS_BYTE_DATA: return "byte_data";
    case I2C_SMBUS_WORD_DATA: return "word_data";
    case I2C_SMBUS_PROC_CALL: return "proc_call";
    case I2C_SMBUS_BLOCK_DATA: return "block_data";
    case I2C_SMBUS_I2C_BLOCK_BROKEN:
    case I2C_SMBUS_I2C_BLOCK_DATA: return "i2c_block_data";
    case I2C_SMBUS_BLOCK_PROC_CALL: return "block_proc_call";
    }
    return nullptr;
}

// Calls send and receive in one transaction, so the code treats them as both a read and a write,
// whatever direction the program gave.
bool is_call(uint32_t size) { return size == I2C_SMBUS_PROC_CALL || size == I2C_SMBUS_BLOCK_PROC_CALL; }

// The board's controller does plain I2C messages, 10-bit addresses, and
// every SMBus transaction over them, with packet error checking.
const unsigned long kFunctionality = I2C_FUNC_I2C | I2C_FUNC_10BIT_ADDR | I2C_FUNC_SMBUS_PEC |
                                     I2C_FUNC_SMBUS_QUICK | I2C_FUNC_SMBUS_BYTE | I2C_FUNC_SMBUS_BYTE_DATA |
                                     I2C_FUNC_SMBUS_WORD_DATA | I2C_FUNC_SMBUS_PROC_CALL |
                                     I2C_FUNC_SMBUS_BLOCK_DATA | I2C_FUNC_SMBUS_BLOCK_PROC_CALL |
                                     I2C_FUNC_SMBUS_I2C_BLOCK;

// The SMBus packet error code: CRC-8, polynomial x^8 + x^2 + x + 1.
uint8_t pec_of(uint8_t crc, const uint8_t* bytes, size_t n) {
    // Passing the previous result as crc continues the code over several pieces, which is how
    // smbus_pec() adds address and data in turn. From crc 0, the byte 0x01 shifts up to 0x80 in
    // seven steps, and the eighth gives 0x07.
    for (size_t i = 0; i < n; ++i) {
        crc ^= bytes[i];
        for (int bit = 0; bit < 8; ++bit) crc = static_cast<uint8_t>(crc & 0x80 ? (crc << 1) ^ 0x07 : crc << 1);
    }
    return crc;
}

// One open of a bus. The selected address and the 10-bit and PEC switches belong to this object,
// so two separate opens of the same bus do not disturb each other. Transactions pass through
// transfer(), except I2C_RDWR, which goes to i2c_rdwr().
class I2cDevNode : public Node {
public:
    I2cDevNode(Board board, int bus) : board_(std::move(board)), bus_(bus) {}

    // read() and write() below journal themselves, with the bus, address and bytes.
    bool journal_io() const override { return false; }

    int ioctl(unsigned long request, void* arg) override {
        switch (request) {
        case I2C_SLAVE:
        case I2C_SLAVE_FORCE: {
            const unsigned long a = reinterpret_cast<unsigned long>(arg);
            // The argument is the address itself, not a pointer. 0x80 is refused in 7-bit mode and
            // accepted after I2C_TENBIT, up to 0x3FF.
            if (a > kI2cMaxTenBitAddress || (!ten_bit_ && a > kI2cMaxAddress)) return -EINVAL;
            // i2c-dev compares the number alone with the drivers' addresses.
            if (request == I2C_SLAVE && i2c_address_held(bus_, static_cast<uint16_t>(a))) return -EBUSY;
            address_ = static_cast<uint16_t>(a);
            return 0;
        }
        case I2C_TENBIT:
            // Only the mode changes: an address selected earlier stays selected.
            ten_bit_ = arg != nullptr;
            return 0;
        case I2C_PEC:
            pec_ = arg != nullptr;
            return 0;
        // The adapter's retry count and timeout: a virtual bus never needs them.
        case I2C_RETRIES:
        case I2C_TIMEOUT:
            // The value is checked for range and then dropped.
            return reinterpret_cast<unsigned long>(arg) > static_cast<unsigned long>(INT_MAX) ? -EINVAL : 0;
        case I2C_FUNCS:
            return copy_out(arg, &kFunctionality, sizeof kFunctionality) ? 0 : -EFAULT;
        case I2C_RDWR:
            return i2c_rdwr(board_, bus_, arg);
        case I2C_SMBUS: {
            struct i2c_smbus_ioctl_data args;
            // This copies only the argument structure. Its data pointer still leads into the
            // program's memory, and smbus() copies that block separately.
            if (!copy_in(&args, arg, sizeof args)) return -EFAULT;
            return smbus(args);
        }
        }
        // The answer for a request this node does not know.
        return -ENOTTY;
    }

    // Plain read() and write() are single I2C messages to the selected address.
    ssize_t read(void* buf, size_t count) override {
        // A longer request is shortened rather than refused, and the program sees the smaller
        // count as the result: 10000 gives 8192.
        count = std::min(count, kI2cMaxMessage);
        std::vector<uint8_t> bytes(count);
        // The chip fills a local buffer, so a bad program pointer shows only afterwards: the read
        // has then happened on the bus and is in the journal, though the program gets -EFAULT.
        int r = transfer(true, false, [&](I2cChip& c) { return c.i2c_read(bytes.data(), count); });
        journal("read raw len=" + std::to_string(count) + (r == 0 ? " data=" + hex_bytes(bytes.data(), count) : ""), r);
        if (r < 0) return r;
        return copy_out(buf, bytes.data(), count) ? static_cast<ssize_t>(count) : -EFAULT;
    }

    ssize_t write(const void* buf, size_t count) override {
        count = std::min(count, kI2cMaxMessage);
        std::vector<uint8_t> bytes(count);
        // Done before the transfer, so with a bad pointer the chip sees nothing. A count of 0
        // needs no buffer and still goes out as an empty message.
        if (count && !copy_in(bytes.data(), buf, count)) return -EFAULT;
        int r = transfer(false, true, [&](I2cChip& c) { return c.i2c_write(bytes.data(), count); });
        journal("write raw len=" + std::to_string(count) + " data=" + hex_bytes(bytes.data(), count), r);
        return r < 0 ? r : static_cast<ssize_t>(count);
    }

private:
    // Bytes of the data block that a transaction of this size reads or writes.
    static size_t data_size(uint32_t size) {
        switch (size) {
        case I2C_SMBUS_BYTE:
        case I2C_SMBUS_BYTE_DATA: return sizeof(i2c_smbus_data::byte);
        case I2C_SMBUS_WORD_DATA:
        case I2C_SMBUS_PROC_CALL: return sizeof(i2c_smbus_data::word);
        default: return sizeof(i2c_smbus_data::block);
        }
    }

    // Carries out one I2C_SMBUS request: checks it, copies the block in, runs it through
    // transfer() with or without packet error checking, writes the journal line and copies the
    // result out.
    int smbus(const i2c_smbus_ioctl_data& args) {
        const char* kind = kind_name(args.size);
        if (!kind) return -EINVAL;
        if (args.read_write != I2C_SMBUS_READ && args.read_write != I2C_SMBUS_WRITE) return -EINVAL;
        const bool read = args.read_write == I2C_SMBUS_READ;
        // These two kinds have no data block and must leave before the null test below, since a
        // program may pass a null pointer with them.
        if (args.size == I2C_SMBUS_QUICK || (args.size == I2C_SMBUS_BYTE && !read)) return smbus_bare(args, kind);
        if (!args.data) return -EINVAL;
        union i2c_smbus_data data;
        // A plain read copies nothing in, so the block would otherwise hold stray stack bytes.
        std::memset(&data, 0, sizeof data);
        const bool call = is_call(args.size);
        // i2c-dev copies the block in for writes, calls and I2C block reads;
        // the old I2C block kind reads 32 bytes.
        if ((!read || call || args.size == I2C_SMBUS_I2C_BLOCK_DATA) &&
            !copy_in(&data, args.data, data_size(args.size)))
            return -EFAULT;
        // From here on the old I2C block kind is treated as the new one. The copy above had to
        // test args.size, because the old kind's read does not take its length from the program.
        uint32_t size = args.size;
        if (size == I2C_SMBUS_I2C_BLOCK_BROKEN) {
            size = I2C_SMBUS_I2C_BLOCK_DATA;
            if (read) data.block[0] = I2C_SMBUS_BLOCK_MAX;
        }
        // The first byte is a length the program chose, and the buffers further down hold 32 data
        // bytes. A block read is left out because its count comes from the chip and is checked on
        // arrival.
        if (((size == I2C_SMBUS_BLOCK_DATA && !read) || size == I2C_SMBUS_I2C_BLOCK_DATA ||
             size == I2C_SMBUS_BLOCK_PROC_CALL) &&
            data.block[0] > I2C_SMBUS_BLOCK_MAX)
            return -EINVAL;
        LineText line;
        begin_line(&line);
        if (!call) line += read ? "read " : "write ";
        line += kind;
        if (size != I2C_SMBUS_BYTE) {
            line += " cmd=";
            line.hex(args.command, 2);
        }
        // What is sent has to go into the line before the transfer, because a call's reply
        // overwrites the same block.
        if (!read || call) append_data(&line, size, data);
        const bool pec = uses_pec(size);
        // A call passes true for both directions, so either a read or a write fault makes it fail.
        // The command byte of a plain read does not count as a write.
        const int r = transfer(read || call, !read || call, [&](I2cChip& c) {
            return pec ? smbus_pec(c, size, read, args.command, &data) : smbus_data(c, size, read, args.command, &data);
        });
        if (pec) line += " pec";
        if (r == 0 && call) line += " reply";
        if (r == 0 && (read || call)) append_data(&line, size, data);
        end_line(&line, r);
        if (r < 0) return r;
        // After a failed transfer the program's block is left untouched. Here the data is copied
        // out for what was received only; a plain write returns 0 directly.
        return (read || call) && !copy_out(args.data, &data, data_size(size)) ? -EFAULT : 0;
    }

    // Quick, and a byte write: no data block.
    int smbus_bare(const i2c_smbus_ioctl_data& args, const char* kind) {
        const bool read = args.read_write == I2C_SMBUS_READ;
        const bool pec = uses_pec(args.size);
        i2c_smbus_data none{};  // a byte write carries no data block
        const int r = transfer(read, !read, [&](I2cChip& c) {
            // Quick is settled before the PEC choice, as it has no bytes that a code could follow.
            if (args.size == I2C_SMBUS_QUICK) return c.quick(read);
            return pec ? smbus_pec(c, args.size, false, args.command, &none) : c.write_byte(args.command);
        });
        journal(std::string(read ? "read " : "write ") + kind +
                    (args.size == I2C_SMBUS_BYTE ? " cmd=" + hex(args.command, 2) : "") + (pec ? " pec" : ""),
                r);
        return r;
    }

    // The SMBus core adds packet error checking to every kind but quick and
    // the I2C block.
    bool uses_pec(uint32_t size) const { return pec_ && size != I2C_SMBUS_QUICK && size != I2C_SMBUS_I2C_BLOCK_DATA; }

    // A transaction with packet error checking, made of I2C messages as the
    // SMBus core makes it: the code of everything on the wire (the address
    // bytes too) ends a write-only transaction, or is read after the data
    // and checked (EBADMSG when it differs).
    int smbus_pec(I2cChip& c, uint32_t size, bool read, uint8_t cmd, i2c_smbus_data* data) const {
        // The longest message is the command, the count byte, 32 data bytes and the code: 35
        // bytes.
        uint8_t out[I2C_SMBUS_BLOCK_MAX + 3] = {cmd};
        // A byte read sends no command, so n stays 0 and no write message goes out.
        size_t n = size == I2C_SMBUS_BYTE && read ? 0 : 1;
        if (!read || is_call(size)) {
            if (size == I2C_SMBUS_BYTE_DATA) out[n++] = data->byte;
            if (size == I2C_SMBUS_WORD_DATA || size == I2C_SMBUS_PROC_CALL) {
                out[n++] = static_cast<uint8_t>(data->word);
                out[n++] = static_cast<uint8_t>(data->word >> 8);
            }
            if (size == I2C_SMBUS_BLOCK_DATA || size == I2C_SMBUS_BLOCK_PROC_CALL) {
                // The count byte and the data lie together in the block, so one copy takes both.
                // The count was limited to 32 by smbus().
                std::memcpy(out + n, data->block, data->block[0] + 1u);
                n += data->block[0] + 1u;
            }
        }
        // On the wire the 7-bit address sits above the direction bit: 0x50 becomes 0xA0 for the
        // write and 0xA1 for the read.
        const uint8_t write_address = static_cast<uint8_t>(address_ << 1);
        // With nothing written first, the code starts from 0 and covers only the read.
        uint8_t pec = n ? pec_of(pec_of(0, &write_address, 1), out, n) : 0;
        if (!read && !is_call(size)) {
            out[n] = pec;
            return c.i2c_write(out, n + 1);
        }
        // In a transaction that also reads, the written part carries no code of its own; its bytes
        // go into the single code checked at the end.
        if (n) {
            const int r = c.i2c_write(out, n);
            if (r < 0) return r;
        }
        const uint8_t read_address = write_address | 1;
        pec = pec_of(pec, &read_address, 1);
        uint8_t in[I2C_SMBUS_BLOCK_MAX + 2];
        // Counts the data bytes without the code. For the block kinds it is replaced once the chip
        // has sent its count.
        size_t length = size == I2C_SMBUS_BYTE || size == I2C_SMBUS_BYTE_DATA ? 1 : 2;
        int r;
        if (size == I2C_SMBUS_BLOCK_DATA || size == I2C_SMBUS_BLOCK_PROC_CALL) {
            // The count has to be read alone, since it decides how much follows. With a count of
            // 4, length becomes 5 and the next read takes 5 bytes, four of data and the code,
            // which lands in in[5], that is in[length]. A count of 32 puts the code in in[33], the
            // last element.
            r = c.i2c_read(in, 1);
            if (r < 0) return r;
            if (in[0] == 0 || in[0] > I2C_SMBUS_BLOCK_MAX) return -EPROTO;
            length = in[0] + 1u;
            r = c.i2c_read(in + 1, length);  // the data, then the code
        } else {
            r = c.i2c_read(in, length + 1);
        }
        if (r < 0) return r;
        // Tested before data is written, so a reply with a wrong code leaves the block as it was.
        if (pec_of(pec, in, length) != in[length]) return -EBADMSG;
        // Length 1 can only be a byte kind: a block has at least its count and one data byte. A
        // block of one byte has length 2 like a word, which is why the next test goes by size.
        if (length == 1) data->byte = in[0];
        else if (size == I2C_SMBUS_WORD_DATA || size == I2C_SMBUS_PROC_CALL)
            data->word = static_cast<uint16_t>(in[0] | (in[1] << 8));
        else std::memcpy(data->block, in, length);
        return 0;
    }

    static int smbus_data(I2cChip& c, uint32_t size, bool read, uint8_t cmd, i2c_smbus_data* data) {
        switch (size) {
        // Always a read here, as smbus() sends byte writes to smbus_bare().
        case I2C_SMBUS_BYTE: return c.read_byte(&data->byte);
        case I2C_SMBUS_BYTE_DATA: return read ? c.read_byte_data(cmd, &data->byte) : c.write_byte_data(cmd, data->byte);
        case I2C_SMBUS_WORD_DATA: return read ? c.read_word_data(cmd, &data->word) : c.write_word_data(cmd, data->word);
        case I2C_SMBUS_PROC_CALL: return c.process_call(cmd, &data->word);
        case I2C_SMBUS_BLOCK_DATA:
        case I2C_SMBUS_BLOCK_PROC_CALL: {
            // block[0] is the count and the data starts at block[1], in the program's layout as in
            // the calls below.
            if (!read && size == I2C_SMBUS_BLOCK_DATA) return c.write_block_data(cmd, &data->block[1], data->block[0]);
            const int r = size == I2C_SMBUS_BLOCK_DATA ? c.read_block_data(cmd, &data->block[1], &data->block[0])
                                                       : c.block_process_call(cmd, &data->block[1], &data->block[0]);
            // The adapter refuses a count the SMBus does not allow.
            if (r == 0 && (data->block[0] == 0 || data->block[0] > I2C_SMBUS_BLOCK_MAX)) return -EPROTO;
            return r;
        }
        // The I2C block. Its length in block[0] comes from the program, or is 32 for a read of the
        // old kind, and the chip does not change it.
        default:
            return read ? c.read_i2c_block_data(cmd, &data->block[1], data->block[0])
                        : c.write_i2c_block_data(cmd, &data->block[1], data->block[0]);
        }
    }

    // What a journal line shows of the data block.
    static void append_data(LineText* out, uint32_t size, const i2c_smbus_data& data) {
        switch (size) {
        case I2C_SMBUS_BYTE:
        case I2C_SMBUS_BYTE_DATA:
            *out += " data=";
            out->hex(data.byte, 2);
            return;
        case I2C_SMBUS_WORD_DATA:
        case I2C_SMBUS_PROC_CALL:
            *out += " data=";
            out->hex(data.word, 4);
            return;
        default:
            *out += size == I2C_SMBUS_I2C_BLOCK_DATA ? " len=" : " count=";
            // At most 32 here: smbus() checks a count from the program, and one from the chip is
            // shown only after a successful transfer, which has checked it.
            out->decimal(data.block[0]);
            *out += " data=";
            out->hex_bytes(&data.block[1], data.block[0]);
        }
    }

    // One transaction with the chip at the selected address, faults applied
    // to what it reads and writes. No chip answers a 10-bit address.
    template <typename Op>
    int transfer(bool reads, bool writes, Op op) {
        if (ten_bit_) return -ENXIO;
        // The order of these tests decides the error: a missing or absent chip gives -ENXIO even
        // when a read or write fault is set for its address, and -EIO is left for a chip that is
        // there.
        I2cFault fault = i2c_fault(board_, bus_, address_);
        if (fault == I2cFault::Absent) return -ENXIO;
        I2cChip* chip = i2c_chip_at(board_, bus_, address_);
        if (!chip) return -ENXIO;
        // Returns before begin(), so the chip's state does not change when a fault is injected.
        if ((reads && fault == I2cFault::Read) || (writes && fault == I2cFault::Write)) return -EIO;
        int r = chip->begin();
        // A chip that refuses in begin() gets no end(). Once begin() has succeeded, end() follows
        // whether the operation worked or not.
        if (r < 0) return r;
        r = op(*chip);
        chip->end();
        // A positive result counts as success too, since callers test for exactly 0 before they
        // show data.
        return r < 0 ? r : 0;
    }

    // "i2c bus=N addr=0xAA ": how every line of the node begins.
    void begin_line(LineText* line) const {
        *line += "i2c bus=";
        line->decimal(static_cast<uint64_t>(bus_));
        *line += " addr=";
        line->hex(address_, 2);
        *line += ' ';
    }
    // " -> RESULT" ends the line, and it goes to the journal.
    void end_line(LineText* line, int r) const {
        *line += " -> ";
        *line += r < 0 ? strerrorname_np(-r) : "0";
        board_.journal({line->view()});
    }
    // For callers whose text is complete once the transfer is over. smbus() builds its line in
    // steps instead, because the data it sends must be recorded before the reply replaces it.
    void journal(std::string_view what, int r) const {
        LineText line;
        begin_line(&line);
        line += what;
        end_line(&line, r);
    }

    Board board_;
    int bus_;
    uint16_t address_ = 0;
    bool ten_bit_ = false;  // I2C_TENBIT: the address is a 10-bit one
    bool pec_ = false;      // I2C_PEC: SMBus transactions carry a packet error code
};

// "/dev/i2c-N", N a decimal bus number without leading zeros.
bool parse_bus(const std::string& path, int* bus) {
    static const char prefix[] = "/dev/i2c-";
    constexpr size_t kPrefix = sizeof prefix - 1;
    // Six digits stay far below what an int holds, so the sum in the loop cannot overflow.
    constexpr size_t kMostDigits = 6;
    if (path.compare(0, kPrefix, prefix) != 0) return false;
    const size_t digits = path.size() - kPrefix;
    // Refusing leading zeros gives each bus a single name: "/dev/i2c-1" is taken and "/dev/i2c-01"
    // is not.
    if (digits == 0 || digits > kMostDigits || (digits > 1 && path[kPrefix] == '0')) return false;
    int value = 0;
    for (size_t i = kPrefix; i < path.size(); ++i) {
        if (path[i] < '0' || path[i] > '9') return false;
        value = value * 10 + (path[i] - '0');
    }
    *bus = value;
    return true;
}

// Judges the form of the path alone. A well-formed name of a bus the board lacks is still claimed,
// and open_bus() then answers ENOENT.
bool serves(const std::string& path) {
    int bus;
    return parse_bus(path, &bus);
}

OpenResult open_bus(const Board& board, const std::string& path, int flags) {
    int bus = -1;
    parse_bus(path, &bus);
    // Comes before the directory test, so a missing bus gives ENOENT whatever the flags are.
    if (!i2c_bus_exists(board, bus)) return open_failure(ENOENT);
    if (flags & O_DIRECTORY) return open_failure(ENOTDIR);
    OpenResult r;
    r.fd = open_placeholder(flags);
    // A new node for each open starts with address 0 and both modes off. When no descriptor could
    // be had, the result goes back without a node.
    if (r.fd >= 0) r.node = std::make_shared<I2cDevNode>(board, bus);
    return r;
}

}  // namespace
}  // namespace qzsim

namespace qzsim {
// Declared near the top of the file as well, because bus_state() uses the device as the key to its
// part of the state region.
extern const Device kI2cDevDevice = Device("i2c-dev")
                                        .with_state<BusState>(power_up)
                                        .with_parsed_settings(load_settings)
                                        .with_paths(serves, open_bus);
}  // namespace qzsim
