// The kernel's spidev interface, "/dev/spidevB.C", for the nodes a board has
// devices on. Requests, argument checks and error codes follow
// drivers/spi/spidev.c: mode, bit order, word size and clock (kept per node,
// as on the SPI device), SPI_IOC_MESSAGE(n) full-duplex messages of up to
// 4096 bytes, half-duplex read() and write(). Chip select drops at the end
// of a message and after a transfer with cs_change set: each stretch between
// is one frame for the device.
//
// Devices (all idle-high on MISO, 0xFF, while they do not answer):
// - header1 chip: byte 0 is the header: bit 7 read, bits 6-5 a count code
//   (not checked), bits 4-0 the register. Each further byte reads or writes
//   the next register, wrapping within 32.
// - header2 chip: bytes 0-1 are the register (bits 12-0, little-endian);
//   bit 7 of byte 1 is read, bits 6-5 a count code. 8192 registers.
// - fpga master: frames of five bytes: operation 0x00 write or 0x80 read,
//   device address little-endian, register, data. A read answers the
//   register in the data byte. Other frames, and devices not attached, do
//   nothing (SPI has no acknowledge).
//
// Registers live in DIR/spi/<node>.regs (chips) or DIR/spi/<node>-DDDD.regs
// (FPGA devices), mapped by every process; what is attached is a board
// setting, and the node's mode and clock are kept in the board's state.
#include "spidev.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/spi/spidev.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>

#include "board_files.h"
#include "journal.h"
#include "node.h"
#include "persist.h"
#include "program_memory.h"
#include "registry.h"
#include "report.h"
#include "state.h"
#include "state_fields.h"

namespace qzsim {

// Turns spidev opens, reads, writes and ioctls into frames for simulated register devices.
// Attaching writes a register file and then adds a word to a settings string; load_settings parses
// those strings into SpiState, from which every lookup, open, listing and report is answered. An
// open node gathers the caller's bytes into one buffer, cuts it into frames, lets the chip or FPGA
// code fill the receive buffer from the mapped registers, and copies that back. Mode and clock sit
// in the shared state, so all opens of a node see the same values.
extern const Device kSpidevDevice;

namespace {

const char kNodesSetting[] = "spi.nodes";
constexpr size_t kBufSize = 4096;   // spidev's default bufsiz
constexpr uint8_t kIdle = 0xFF;
constexpr uint32_t kDefaultSpeed = 10000000;
// As a mask this is 0x7, so mode 3 (phase and polarity) is accepted and mode 8 (least significant
// bit first) is refused.
constexpr uint32_t kSupportedModes = SPI_CPHA | SPI_CPOL | SPI_CS_HIGH;
// Includes the terminating zero, so a name may have at most 31 characters. The longest that
// is_spidev_path accepts has 19: "spidev", six digits, a dot and six digits.
constexpr size_t kNameSize = 32;

// The node's mode, word size, bit order and clock, as the SPI device keeps them.
struct Config {
    uint32_t mode;
    uint32_t speed;
    // Stays 8: write_config accepts 0 and 8 but stores neither.
    uint8_t bits;
    // Stays 0, as a request to set any other bit order is refused.
    uint8_t lsb;
};
}  // namespace
QZSIM_STATE_FIELDS(Config, mode, speed, bits, lsb)
namespace {

// One attached node, parsed from the settings, and its configuration.
struct NodeEntry {
    char name[kNameSize];  // "spidevB.C"
    uint32_t kind;         // SpiKind
    // How many entries of device are in use; the rest are zero and must not be read as device
    // address 0.
    uint32_t devices;
    // Held for FPGA masters only; parse_node leaves the array empty for the chips.
    uint16_t device[kMaxSpiDevices];
    Config config;
};
}  // namespace
QZSIM_STATE_FIELDS(NodeEntry, name, kind, devices, device, config)
namespace {

// Entries from count on may hold leftovers of an earlier parse, so loops stop at count. They also
// stop at kMaxSpiNodes, which keeps them inside the array whatever count the state holds.
struct SpiState {
    uint32_t count;
    NodeEntry node[kMaxSpiNodes];
};
}  // namespace
QZSIM_STATE_FIELDS(SpiState, count, node)
namespace {

SpiState& spi_state(const Board& board) { return board.state<SpiState>(kSpidevDevice); }

constexpr Config kDefaultConfig = {0, kDefaultSpeed, 8, 0};

std::string node_name(const std::string& path) { return path.substr(std::strlen("/dev/")); }

// The FPGA suffix is the device address in four hex digits: device 0x10 on spidev1.0 gives
// "spi/spidev1.0-0010.regs". A chip ignores device, and its callers pass 0.
std::string regs_file(const std::string& path, SpiKind kind, uint16_t device) {
    std::string rel = "spi/" + node_name(path);
    if (kind == SpiKind::Fpga) {
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, "-%04x", device);
        rel += suffix;
    }
    return rel + ".regs";
}

std::string devices_setting(const std::string& path) { return "spi.fpga." + node_name(path); }

// A node's or FPGA device's registers, mapped; null when the file is gone
// or cut short.
uint8_t* registers(const Board& board, const std::string& path, SpiKind kind, uint16_t device) {
    return board.map_file(regs_file(path, kind, device), spi_register_count(kind));
}

// The file gets its full size at once, because registers() maps exactly that many bytes. Existing
// contents are overwritten with zeros, so callers first make sure that the device is not attached
// yet.
bool create_registers(const Board& board, const std::string& rel, size_t count, std::string* error) {
    std::vector<uint8_t> zeros(count, 0);
    return write_in_place(board.path(rel), zeros.data(), zeros.size(), error);
}

// A zero length succeeds even with a null pointer. Otherwise null fails here, and the program's
// memory is read through read_program_memory, so that a bad address can come back as false for the
// caller to report as EFAULT.
bool copy_in(void* to, const void* from, size_t n) {
    if (n == 0) return true;
    return from && read_program_memory(to, from, n);
}

bool copy_out(void* to, const void* from, size_t n) {
    if (n == 0) return true;
    return to && write_program_memory(to, from, n);
}

class SpidevNode : public Node {
public:
    SpidevNode(Board board, SpiNode spi) : board_(std::move(board)), spi_(std::move(spi)) {}

    // run_frames writes a journal line of its own for each frame, with the bytes sent and
    // received.
    bool journal_io() const override { return false; }

    int ioctl(unsigned long request, void* arg) override {
        if (_IOC_TYPE(request) != SPI_IOC_MAGIC) return -ENOTTY;
        // The size field of the request varies with the number of transfers, so a message is
        // recognised by number and direction alone. The configuration requests are compared whole,
        // size included, in the two functions below.
        if (_IOC_NR(request) == _IOC_NR(SPI_IOC_MESSAGE(0)) && _IOC_DIR(request) == _IOC_WRITE)
            return message(request, arg);
        // A reference into the shared state, not a copy, so a change shows on every open of the
        // node. The index found at the open keeps naming the same slot as nodes are attached,
        // because new ones go to the end of the list.
        Config& c = spi_state(board_).node[spi_.index].config;
        if (_IOC_DIR(request) == _IOC_READ) return read_config(c, request, arg);
        return write_config(&c, request, arg);
    }

    ssize_t write(const void* buf, size_t count) override {
        if (count > kBufSize) return -EMSGSIZE;
        std::vector<uint8_t> tx(count), rx(count, kIdle);
        if (!copy_in(tx.data(), buf, count)) return -EFAULT;
        // The whole buffer is one frame, and what the device answers in rx is dropped. A count of
        // 0 gives an empty frame, which run_frames skips.
        run_frames({{0, count}}, tx, rx);
        return static_cast<ssize_t>(count);
    }

    ssize_t read(void* buf, size_t count) override {
        if (count > kBufSize) return -EMSGSIZE;
        // Zeros go out while reading, and the device interprets them like any other bytes. On a
        // header1 chip, a read of 3 bytes is a write header for register 0 followed by two zero
        // data bytes: registers 0 and 1 become 0 and the caller gets 0xFF three times.
        std::vector<uint8_t> tx(count, 0), rx(count, kIdle);
        run_frames({{0, count}}, tx, rx);
        // The frame has already run, so EFAULT here does not take back what it did to the
        // registers.
        if (!copy_out(buf, rx.data(), count)) return -EFAULT;
        return static_cast<ssize_t>(count);
    }

private:
    // A stretch of the joined tx and rx buffers during which chip select stays active.
    struct Span {
        size_t start, length;
    };

    static int read_config(const Config& c, unsigned long request, void* arg) {
        // The older mode request carries a single byte, so the low byte of the 32-bit mode is
        // handed out.
        const uint8_t mode8 = static_cast<uint8_t>(c.mode);
        switch (request) {
        case SPI_IOC_RD_MODE: return copy_out(arg, &mode8, 1) ? 0 : -EFAULT;
        case SPI_IOC_RD_MODE32: return copy_out(arg, &c.mode, 4) ? 0 : -EFAULT;
        case SPI_IOC_RD_LSB_FIRST: return copy_out(arg, &c.lsb, 1) ? 0 : -EFAULT;
        case SPI_IOC_RD_BITS_PER_WORD: return copy_out(arg, &c.bits, 1) ? 0 : -EFAULT;
        case SPI_IOC_RD_MAX_SPEED_HZ: return copy_out(arg, &c.speed, 4) ? 0 : -EFAULT;
        }
        return -ENOTTY;
    }

    int write_config(Config* c, unsigned long request, void* arg) {
        // Zeroed first because a one-byte request fills only the first byte of v, which is the low
        // one on a little-endian host. The tests below then look at all 32 bits in either case.
        uint32_t v = 0;
        const size_t size = request == SPI_IOC_WR_MODE32 || request == SPI_IOC_WR_MAX_SPEED_HZ ? 4 : 1;
        // Unknown requests are turned away before the argument is touched, so they give ENOTTY
        // even with a bad pointer.
        switch (request) {
        case SPI_IOC_WR_MODE:
        case SPI_IOC_WR_MODE32:
        case SPI_IOC_WR_LSB_FIRST:
        case SPI_IOC_WR_BITS_PER_WORD:
        case SPI_IOC_WR_MAX_SPEED_HZ: break;
        default: return -ENOTTY;
        }
        if (!copy_in(&v, arg, size)) return -EFAULT;
        if (request == SPI_IOC_WR_MODE || request == SPI_IOC_WR_MODE32) {
            // The controller takes clock phase, polarity and chip-select sense only.
            if (v & ~kSupportedModes) return -EINVAL;
            c->mode = v;
        } else if (request == SPI_IOC_WR_LSB_FIRST) {
            // Only 0 passes, and that is what the configuration already holds, so there is nothing
            // to store. The word size below works the same way: 0 means the default of 8 bits.
            if (v) return -EINVAL;
        } else if (request == SPI_IOC_WR_BITS_PER_WORD) {
            if (v != 0 && v != 8) return -EINVAL;
        } else {
            if (v == 0) return -EINVAL;
            c->speed = v;
        }
        board_.note_change(kSpidevDevice);
        return 0;
    }

    // Works in three passes: check and copy in every transfer, run the frames, then copy the
    // answers out. Nothing reaches a device until all lengths, word sizes and send buffers have
    // been accepted. The result is the number of bytes clocked, for example 6 for a two-byte
    // header and a four-byte read.
    int message(unsigned long request, void* arg) {
        const size_t size = _IOC_SIZE(request);
        // The number of transfers is not passed separately; it follows from the argument size
        // encoded in the request.
        if (size % sizeof(spi_ioc_transfer) != 0) return -EINVAL;
        const size_t n = size / sizeof(spi_ioc_transfer);
        if (n == 0) return 0;
        std::vector<spi_ioc_transfer> transfers(n);
        if (!copy_in(transfers.data(), arg, size)) return -EFAULT;
        size_t total = 0;
        for (const auto& t : transfers) {
            total += t.len;
            // Tested inside the loop, before the buffers are allocated, so a huge length ends the
            // call without being used. Exactly 4096 bytes in total still pass.
            if (total > kBufSize) return -EMSGSIZE;
            if (t.bits_per_word != 0 && t.bits_per_word != 8) return -EINVAL;
        }
        // A transfer without tx_buf sends the zeros set here, and bytes that no device answers
        // stay 0xFF.
        std::vector<uint8_t> tx(total, 0), rx(total, kIdle);
        std::vector<Span> frames;
        if (!gather(transfers, &tx, &frames)) return -EFAULT;
        run_frames(frames, tx, rx);
        size_t at = 0;
        for (const auto& t : transfers) {
            // A null rx_buf means that the caller does not want these bytes, but they still count
            // in at. If a later copy fails, earlier buffers are already filled and register writes
            // stand.
            if (t.rx_buf && !copy_out(reinterpret_cast<void*>(static_cast<uintptr_t>(t.rx_buf)), rx.data() + at, t.len))
                return -EFAULT;
            at += t.len;
        }
        return static_cast<int>(total);
    }

    // The bytes a message sends, and its frames: chip select drops after a
    // transfer with cs_change (but the last) and at the end.
    static bool gather(const std::vector<spi_ioc_transfer>& transfers, std::vector<uint8_t>* tx,
                       std::vector<Span>* frames) {
        // at runs over the joined buffer, and frame_start marks where the open frame began. With
        // lengths 2, 3 and 4 and cs_change on the first, the frames are {0, 2} and {2, 7}; with no
        // cs_change there is one, {0, 9}.
        size_t at = 0, frame_start = 0;
        for (size_t i = 0; i < transfers.size(); ++i) {
            const auto& t = transfers[i];
            if (t.tx_buf && !copy_in(tx->data() + at, reinterpret_cast<const void*>(static_cast<uintptr_t>(t.tx_buf)), t.len))
                return false;
            at += t.len;
            // The last transfer is left out because the push after the loop closes its frame;
            // without the test an empty frame would follow.
            if (t.cs_change && i + 1 < transfers.size()) {
                frames->push_back({frame_start, at - frame_start});
                frame_start = at;
            }
        }
        frames->push_back({frame_start, at - frame_start});
        return true;
    }

    void run_frames(const std::vector<Span>& frames, const std::vector<uint8_t>& tx, std::vector<uint8_t>& rx) {
        for (const Span& f : frames) {
            // frame() looks at tx[0] without checking the length, so empty frames must stop here.
            if (f.length == 0) continue;
            frame(tx.data() + f.start, rx.data() + f.start, f.length);
            // Written after the frame has run, so that rx shows the device's answer.
            board_.journal("spi " + spi_.path + " tx=" + hex_bytes(tx.data() + f.start, f.length) +
                           " rx=" + hex_bytes(rx.data() + f.start, f.length));
        }
    }

    void frame(const uint8_t* tx, uint8_t* rx, size_t n) {
        switch (spi_.kind) {
        case SpiKind::Header1:
            // Header 0x85 reads from register 5: rx[1] gets register 5 and rx[2] register 6, while
            // rx[0] stays 0xFF.
            chip(tx, rx, n, 1, tx[0] & 0x1F, (tx[0] & 0x80) != 0);
            break;
        case SpiKind::Header2:
            // A frame that ends before the second header byte has no complete register number, so
            // it changes nothing.
            if (n < 2) return;
            // Bytes 0x34 0x92 give register 0x1234 with the read bit set: 0x92 & 0x1F is 0x12,
            // which becomes the high byte.
            chip(tx, rx, n, 2, static_cast<size_t>(tx[0] | (tx[1] & 0x1F) << 8), (tx[1] & 0x80) != 0);
            break;
        case SpiKind::Fpga: fpga(tx, rx, n); break;
        }
    }

    // reg must be below the register count on entry; the masks in frame() ensure that. Data starts
    // after the header, so a frame holding only the header touches no register.
    void chip(const uint8_t* tx, uint8_t* rx, size_t n, size_t header, size_t reg, bool read) {
        const size_t count = spi_register_count(spi_.kind);
        uint8_t* regs = registers(board_, spi_.path, spi_.kind, 0);
        // Without a mapping the device is silent: rx keeps its 0xFF and the call still succeeds.
        if (!regs) return;
        // The register steps once per data byte and wraps at the end: on a 32-register chip, two
        // data bytes from register 31 use 31 and then 0.
        for (size_t i = header; i < n; ++i, reg = (reg + 1) % count) {
            if (read)
                rx[i] = regs[reg];
            else
                regs[reg] = tx[i];
        }
    }

    void fpga(const uint8_t* tx, uint8_t* rx, size_t n) {
        // The length is tested first, which makes the fixed indexes up to tx[4] and rx[4] valid.
        if (n != 5 || (tx[0] != 0x00 && tx[0] != 0x80)) return;
        // Low byte first: the frame 80 10 00 05 00 reads register 5 of device 0x0010 into rx[4].
        const uint16_t device = static_cast<uint16_t>(tx[1] | tx[2] << 8);
        bool attached = false;
        for (uint16_t d : spi_.devices) attached = attached || d == device;
        if (!attached) return;
        uint8_t* regs = registers(board_, spi_.path, SpiKind::Fpga, device);
        if (!regs) return;
        // The register number is one byte, so it cannot go past the 256 registers of a device.
        if (tx[0] == 0x80)
            rx[4] = regs[tx[3]];
        else
            regs[tx[3]] = tx[4];
    }

    Board board_;
    // A copy taken at the open. An FPGA device attached later is not in its list, so it answers
    // only on nodes opened after that.
    SpiNode spi_;
};

OpenResult open_node(const Board& board, const std::string& path, int flags) {
    SpiNode node;
    // The path has the right form by now, but only attached nodes exist; the others fail with
    // ENOENT whatever the flags.
    if (!find_spi_node(board, path, &node)) return open_failure(ENOENT);
    if (flags & O_DIRECTORY) return open_failure(ENOTDIR);
    OpenResult r;
    // No file stands behind the node. The placeholder only supplies a descriptor number, and
    // SpidevNode handles the I/O.
    r.fd = open_placeholder(flags);
    if (r.fd >= 0) r.node = std::make_unique<SpidevNode>(board, node);
    return r;
}

void show(const Board& board, Report& report) {
    const auto nodes = spi_nodes(board);
    if (nodes.empty()) return;
    report.begin("spi");
    for (const auto& n : nodes) {
        std::string what = spi_kind_name(n.kind);
        for (uint16_t d : n.devices) {
            char text[16];
            std::snprintf(text, sizeof text, " 0x%04x", d);
            what += text;
        }
        report.field(n.path, what);
    }
    report.end();
}

bool digits_only(const std::string& s) {
    // "0" passes and "01" does not, so each bus or chip number has one spelling and paths can be
    // compared as text. An empty string fails, which rejects "spidev.0" and "spidev0.".
    if (s.empty() || s.size() > 6 || (s.size() > 1 && s[0] == '0')) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// A node of the settings, with the configuration it had if it was there before.
bool parse_node(const SettingsMap& settings, const std::string& word, const SpiState& before, NodeEntry* e) {
    // The word has the form name:kind, for example "spidev0.0:header1". If any part is wrong, the
    // function returns before it writes to e, and the caller can use the slot for the next word.
    const size_t colon = word.find(':');
    SpiKind kind;
    const std::string name = word.substr(0, colon);
    if (colon == std::string::npos || name.size() >= kNameSize || !is_spidev_path("/dev/" + name) ||
        !parse_spi_kind(word.substr(colon + 1), &kind))
        return false;
    *e = NodeEntry{};
    // The entry was zeroed just before and the name is shorter than the array, so a terminating
    // zero remains. The comparison with the earlier names below depends on it.
    std::memcpy(e->name, name.data(), name.size());
    e->kind = static_cast<uint32_t>(kind);
    e->config = kDefaultConfig;
    // Matched by name, not by position, so a node keeps its mode and clock even if its place in
    // the list has moved.
    for (uint32_t i = 0; i < before.count && i < kMaxSpiNodes; ++i)
        if (name == before.node[i].name) e->config = before.node[i].config;
    std::istringstream devices(setting_text(settings, devices_setting("/dev/" + name)));
    std::string d;
    while (kind == SpiKind::Fpga && devices >> d && e->devices < kMaxSpiDevices) {
        unsigned v;
        char tail;
        // The result is 1 only when nothing follows at most four hex digits. "0010" is taken as
        // 0x10; "00100" leaves a character for tail, gives 2 and is skipped.
        if (std::sscanf(d.c_str(), "%4x%c", &v, &tail) == 1) e->device[e->devices++] = static_cast<uint16_t>(v);
    }
    return true;
}

void load_settings(const Board& board, const SettingsMap& settings) {
    SpiState& s = spi_state(board);
    // The entries are rewritten in place below, so the old ones must be copied first for
    // parse_node to find their configurations.
    const SpiState before = s;
    s.count = 0;
    std::istringstream in(setting_text(settings, kNodesSetting));
    std::string word;
    while (in >> word && s.count < kMaxSpiNodes)
        if (parse_node(settings, word, before, &s.node[s.count])) ++s.count;
}

// Power-up: the nodes' configurations come back to their defaults.
bool power_up(const Board& board, bool, std::string*) {
    SpiState& s = spi_state(board);
    for (uint32_t i = 0; i < s.count && i < kMaxSpiNodes; ++i) s.node[i].config = kDefaultConfig;
    return true;
}

}  // namespace

const char* spi_kind_name(SpiKind kind) {
    switch (kind) {
    case SpiKind::Header1: return "header1";
    case SpiKind::Header2: return "header2";
    case SpiKind::Fpga: break;
    }
    // Also the answer for a number outside the enum, which is possible because kinds are cast back
    // from the stored state.
    return "fpga";
}

bool parse_spi_kind(const std::string& text, SpiKind* kind) {
    // Compares with the names that spi_kind_name gives, so what is written to the settings parses
    // back to the same kind. The match is exact, including case.
    for (SpiKind k : {SpiKind::Header1, SpiKind::Header2, SpiKind::Fpga}) {
        if (text == spi_kind_name(k)) {
            *kind = k;
            return true;
        }
    }
    return false;
}

// Sets the size of a new register file, the length mapped and the point where chip() wraps, so
// these three stay in agreement.
size_t spi_register_count(SpiKind kind) {
    switch (kind) {
    case SpiKind::Header1: return 32;
    case SpiKind::Header2: return 8192;
    case SpiKind::Fpga: break;
    }
    return 256;
}

bool is_spidev_path(const std::string& path) {
    static const char prefix[] = "/dev/spidev";
    if (path.compare(0, sizeof prefix - 1, prefix) != 0) return false;
    const std::string rest = path.substr(sizeof prefix - 1);
    const size_t dot = rest.find('.');
    // The split is at the first dot. In "/dev/spidev1.2.3" the second part is "2.3", which is not
    // all digits, so the path is refused.
    return dot != std::string::npos && digits_only(rest.substr(0, dot)) && digits_only(rest.substr(dot + 1));
}

std::vector<SpiNode> spi_nodes(const Board& board) {
    std::vector<SpiNode> out;
    const SpiState& s = spi_state(board);
    for (uint32_t i = 0; i < s.count && i < kMaxSpiNodes; ++i) {
        const NodeEntry& e = s.node[i];
        SpiNode node;
        node.path = "/dev/" + std::string(e.name, strnlen(e.name, kNameSize));
        node.kind = static_cast<SpiKind>(e.kind);
        node.devices.assign(e.device, e.device + std::min<uint32_t>(e.devices, kMaxSpiDevices));
        // The slot in SpiState, through which an open node reaches its configuration.
        node.index = i;
        out.push_back(node);
    }
    return out;
}

bool find_spi_node(const Board& board, const std::string& path, SpiNode* out) {
    for (const auto& n : spi_nodes(board)) {
        if (n.path == path) {
            *out = n;
            return true;
        }
    }
    return false;
}

bool attach_spi_chip(const Board& board, const std::string& path, SpiKind kind, std::string* error) {
    if (!is_spidev_path(path)) {
        if (error) *error = "not a spidev node: " + path;
        return false;
    }
    // Held from the lookup to the new setting, so that two processes attaching at once do not both
    // build on the same old list.
    BoardLock lock(board);
    SpiNode existing;
    if (find_spi_node(board, path, &existing)) {
        // Returns before create_registers, which would clear the registers of a device already
        // there.
        if (existing.kind == kind) return true;
        if (error) *error = path + " is already attached as " + spi_kind_name(existing.kind);
        return false;
    }
    if (spi_state(board).count >= kMaxSpiNodes || node_name(path).size() >= kNameSize) {
        if (error) *error = "the board holds at most " + std::to_string(kMaxSpiNodes) + " spidev nodes";
        return false;
    }
    make_board_dirs(board.path("spi"));
    // The file comes before the setting, so a node is not listed until its registers exist. An
    // FPGA master has none of its own; each device behind it gets a file when it is attached.
    if (kind != SpiKind::Fpga && !create_registers(board, regs_file(path, kind, 0), spi_register_count(kind), error))
        return false;
    std::string list = board.setting(kNodesSetting);
    list += (list.empty() ? "" : " ") + node_name(path) + ":" + spi_kind_name(kind);
    return board.set_setting(kNodesSetting, list, error);
}

bool attach_spi_fpga_device(const Board& board, const std::string& path, uint16_t device, std::string* error) {
    // attach_spi_chip takes the same lock again while this one is held, so BoardLock has to allow
    // nesting.
    BoardLock lock(board);
    if (!attach_spi_chip(board, path, SpiKind::Fpga, error)) return false;
    SpiNode node;
    // Looked up after attach_spi_chip, which may have just added the node. A node that was there
    // already brings the devices it has.
    find_spi_node(board, path, &node);
    for (uint16_t d : node.devices)
        if (d == device) return true;
    if (node.devices.size() >= static_cast<size_t>(kMaxSpiDevices)) {
        if (error) *error = "an fpga master holds at most " + std::to_string(kMaxSpiDevices) + " devices";
        return false;
    }
    if (!create_registers(board, regs_file(path, SpiKind::Fpga, device), spi_register_count(SpiKind::Fpga), error))
        return false;
    char text[8];
    // The same four digits as in the register file's name, and the form that parse_node reads
    // back.
    std::snprintf(text, sizeof text, "%04x", device);
    std::string list = board.setting(devices_setting(path));
    list += (list.empty() ? "" : " ") + std::string(text);
    return board.set_setting(devices_setting(path), list, error);
}

bool read_spi_registers(const Board& board, const std::string& path, uint16_t device,
                        std::vector<uint8_t>* out) {
    BoardLock lock(board);
    SpiNode node;
    if (!find_spi_node(board, path, &node)) return false;
    if (node.kind == SpiKind::Fpga) {
        bool attached = false;
        for (uint16_t d : node.devices) attached = attached || d == device;
        if (!attached) return false;
    }
    const uint8_t* regs = registers(board, path, node.kind, node.kind == SpiKind::Fpga ? device : 0);
    if (!regs) return false;
    // Copied while the lock is held. On every false return above, out is left untouched.
    out->assign(regs, regs + spi_register_count(node.kind));
    return true;
}

namespace {
// The attached nodes.
void list(const Board& board, const std::string& dir, std::vector<std::string>* names) {
    if (dir != "/dev") return;
    for (const auto& n : spi_nodes(board)) names->push_back(node_name(n.path));
}
}  // namespace

// Declared extern at the top because spi_state() uses it as the key to the state long before this
// definition, which needs the functions above.
extern const Device kSpidevDevice = Device("spidev")
                                        .with_state<SpiState>(power_up)
                                        .with_parsed_settings(load_settings)
                                        .with_show(show)
                                        .with_paths(is_spidev_path, open_node)
                                        .with_listing(list);

}  // namespace qzsim
