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
// (FPGA devices), locked while a message runs.
#include "spidev.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/spi/spidev.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>

#include "model.h"
#include "program_memory.h"
#include "real.h"
#include "report.h"

namespace qzsim {
namespace {

const char kNodesSetting[] = "spi.nodes";
constexpr size_t kBufSize = 4096;   // spidev's default bufsiz
constexpr uint8_t kIdle = 0xFF;
constexpr uint32_t kDefaultSpeed = 10000000;
constexpr uint32_t kSupportedModes = SPI_CPHA | SPI_CPOL | SPI_CS_HIGH;

std::string node_name(const std::string& path) { return path.substr(std::strlen("/dev/")); }

std::string state_path(const Board& board, const std::string& path, SpiKind kind, uint16_t device) {
    std::string rel = "spi/" + node_name(path);
    if (kind == SpiKind::Fpga) {
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, "-%04x", device);
        rel += suffix;
    }
    return board.path(rel + ".regs");
}

std::string devices_setting(const std::string& path) { return "spi.fpga." + node_name(path); }
std::string config_setting(const std::string& path) { return "spi.config." + node_name(path); }

// The node's mode, word size, bit order and clock, as the SPI device keeps them.
struct Config {
    uint32_t mode = 0;
    uint8_t bits = 8;
    uint8_t lsb = 0;
    uint32_t speed = kDefaultSpeed;
};

Config load_config(const Board& board, const std::string& path) {
    Config c;
    unsigned mode, bits, lsb, speed;
    const std::string text = board.setting(config_setting(path));
    if (std::sscanf(text.c_str(), "%x %u %u %u", &mode, &bits, &lsb, &speed) == 4) {
        c.mode = mode & kSupportedModes;
        c.bits = 8;
        c.lsb = 0;
        c.speed = speed ? speed : kDefaultSpeed;
    }
    return c;
}

void store_config(const Board& board, const std::string& path, const Config& c) {
    char text[64];
    std::snprintf(text, sizeof text, "%x %u %u %u", c.mode, c.bits, c.lsb, c.speed);
    board.set_setting(config_setting(path), text);
}

bool copy_in(void* to, const void* from, size_t n) {
    if (n == 0) return true;
    if (!from) return false;
    return read_program_memory(to, from, n);
}

bool copy_out(void* to, const void* from, size_t n) {
    if (n == 0) return true;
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

// A register file, open and locked while one message runs.
class Registers {
public:
    Registers(std::string path, size_t count) : bytes(count, 0), path_(std::move(path)) {}
    ~Registers() {
        if (fd_ >= 0) real::close(fd_);
    }
    Registers(const Registers&) = delete;
    Registers& operator=(const Registers&) = delete;

    bool open(bool writable) {
        fd_ = real::open(path_.c_str(), writable ? O_RDWR | O_CLOEXEC : O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) return false;
        flock(fd_, writable ? LOCK_EX : LOCK_SH);
        return real::pread(fd_, bytes.data(), bytes.size(), 0) >= 0;
    }
    void store() {
        if (fd_ >= 0) real::pwrite(fd_, bytes.data(), bytes.size(), 0);
    }

    std::vector<uint8_t> bytes;

private:
    std::string path_;
    int fd_ = -1;
};

bool create_registers(const std::string& file, size_t count, std::string* error) {
    std::vector<uint8_t> zeros(count, 0);
    const int fd = real::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const bool ok = fd >= 0 && real::pwrite(fd, zeros.data(), zeros.size(), 0) == static_cast<ssize_t>(count);
    const int saved = errno;
    if (fd >= 0) real::close(fd);
    if (!ok && error) *error = file + ": " + std::strerror(saved);
    return ok;
}

class SpidevNode : public Node {
public:
    SpidevNode(Board board, SpiNode spi) : board_(std::move(board)), spi_(std::move(spi)) {}

    bool journal_io() const override { return false; }

    int ioctl(unsigned long request, void* arg) override {
        if (_IOC_TYPE(request) != SPI_IOC_MAGIC) return -ENOTTY;
        Config c = load_config(board_, spi_.path);
        switch (request) {
        case SPI_IOC_RD_MODE: {
            uint8_t m = static_cast<uint8_t>(c.mode);
            return copy_out(arg, &m, 1) ? 0 : -EFAULT;
        }
        case SPI_IOC_RD_MODE32: return copy_out(arg, &c.mode, 4) ? 0 : -EFAULT;
        case SPI_IOC_RD_LSB_FIRST: return copy_out(arg, &c.lsb, 1) ? 0 : -EFAULT;
        case SPI_IOC_RD_BITS_PER_WORD: return copy_out(arg, &c.bits, 1) ? 0 : -EFAULT;
        case SPI_IOC_RD_MAX_SPEED_HZ: return copy_out(arg, &c.speed, 4) ? 0 : -EFAULT;
        case SPI_IOC_WR_MODE:
        case SPI_IOC_WR_MODE32: {
            uint32_t m = 0;
            if (!copy_in(&m, arg, request == SPI_IOC_WR_MODE ? 1 : 4)) return -EFAULT;
            // The controller takes clock phase, polarity and chip-select sense only.
            if (m & ~kSupportedModes) return -EINVAL;
            c.mode = m;
            break;
        }
        case SPI_IOC_WR_LSB_FIRST: {
            uint8_t v;
            if (!copy_in(&v, arg, 1)) return -EFAULT;
            if (v) return -EINVAL;
            break;
        }
        case SPI_IOC_WR_BITS_PER_WORD: {
            uint8_t v;
            if (!copy_in(&v, arg, 1)) return -EFAULT;
            if (v != 0 && v != 8) return -EINVAL;
            break;
        }
        case SPI_IOC_WR_MAX_SPEED_HZ: {
            uint32_t v;
            if (!copy_in(&v, arg, 4)) return -EFAULT;
            if (v == 0) return -EINVAL;
            c.speed = v;
            break;
        }
        default: return message(request, arg);
        }
        store_config(board_, spi_.path, c);
        return 0;
    }

    ssize_t write(const void* buf, size_t count) override {
        if (count > kBufSize) return -EMSGSIZE;
        std::vector<uint8_t> tx(count), rx(count, kIdle);
        if (!copy_in(tx.data(), buf, count)) return -EFAULT;
        run_frames({{0, count}}, tx, rx);
        return static_cast<ssize_t>(count);
    }

    ssize_t read(void* buf, size_t count) override {
        if (count > kBufSize) return -EMSGSIZE;
        std::vector<uint8_t> tx(count, 0), rx(count, kIdle);
        run_frames({{0, count}}, tx, rx);
        if (!copy_out(buf, rx.data(), count)) return -EFAULT;
        return static_cast<ssize_t>(count);
    }

private:
    struct Span {
        size_t start, length;
    };

    int message(unsigned long request, void* arg) {
        if (_IOC_NR(request) != _IOC_NR(SPI_IOC_MESSAGE(0)) || _IOC_DIR(request) != _IOC_WRITE) return -ENOTTY;
        const size_t size = _IOC_SIZE(request);
        if (size % sizeof(spi_ioc_transfer) != 0) return -EINVAL;
        const size_t n = size / sizeof(spi_ioc_transfer);
        if (n == 0) return 0;
        std::vector<spi_ioc_transfer> transfers(n);
        if (!copy_in(transfers.data(), arg, size)) return -EFAULT;

        size_t total = 0;
        for (const auto& t : transfers) {
            total += t.len;
            if (total > kBufSize) return -EMSGSIZE;
            if (t.bits_per_word != 0 && t.bits_per_word != 8) return -EINVAL;
        }
        std::vector<uint8_t> tx(total, 0), rx(total, kIdle);
        std::vector<Span> frames;
        size_t at = 0, frame_start = 0;
        for (size_t i = 0; i < n; ++i) {
            const auto& t = transfers[i];
            if (t.tx_buf && !copy_in(tx.data() + at, reinterpret_cast<const void*>(static_cast<uintptr_t>(t.tx_buf)), t.len)) return -EFAULT;
            at += t.len;
            if (t.cs_change && i + 1 < n) {
                frames.push_back({frame_start, at - frame_start});
                frame_start = at;
            }
        }
        frames.push_back({frame_start, at - frame_start});
        run_frames(frames, tx, rx);
        at = 0;
        for (const auto& t : transfers) {
            if (t.rx_buf && !copy_out(reinterpret_cast<void*>(static_cast<uintptr_t>(t.rx_buf)), rx.data() + at, t.len)) return -EFAULT;
            at += t.len;
        }
        return static_cast<int>(total);
    }

    void run_frames(const std::vector<Span>& frames, const std::vector<uint8_t>& tx, std::vector<uint8_t>& rx) {
        for (const Span& f : frames) {
            if (f.length == 0) continue;
            frame(tx.data() + f.start, rx.data() + f.start, f.length);
            board_.journal("spi " + spi_.path + " tx=" + hex_bytes(tx.data() + f.start, f.length) +
                           " rx=" + hex_bytes(rx.data() + f.start, f.length));
        }
    }

    void frame(const uint8_t* tx, uint8_t* rx, size_t n) {
        switch (spi_.kind) {
        case SpiKind::Header1:
            chip(tx, rx, n, 1, tx[0] & 0x1F, (tx[0] & 0x80) != 0);
            break;
        case SpiKind::Header2:
            if (n < 2) return;
            chip(tx, rx, n, 2, static_cast<size_t>(tx[0] | (tx[1] & 0x1F) << 8), (tx[1] & 0x80) != 0);
            break;
        case SpiKind::Fpga: fpga(tx, rx, n); break;
        }
    }

    void chip(const uint8_t* tx, uint8_t* rx, size_t n, size_t header, size_t reg, bool read) {
        const size_t count = spi_register_count(spi_.kind);
        Registers regs(state_path(board_, spi_.path, spi_.kind, 0), count);
        if (!regs.open(true)) return;
        for (size_t i = header; i < n; ++i, reg = (reg + 1) % count) {
            if (read) {
                rx[i] = regs.bytes[reg];
            } else {
                regs.bytes[reg] = tx[i];
            }
        }
        if (!read) regs.store();
    }

    void fpga(const uint8_t* tx, uint8_t* rx, size_t n) {
        if (n != 5 || (tx[0] != 0x00 && tx[0] != 0x80)) return;
        const uint16_t device = static_cast<uint16_t>(tx[1] | tx[2] << 8);
        bool attached = false;
        for (uint16_t d : spi_.devices) attached = attached || d == device;
        if (!attached) return;
        Registers regs(state_path(board_, spi_.path, SpiKind::Fpga, device), spi_register_count(SpiKind::Fpga));
        if (!regs.open(true)) return;
        if (tx[0] == 0x80) {
            rx[4] = regs.bytes[tx[3]];
        } else {
            regs.bytes[tx[3]] = tx[4];
            regs.store();
        }
    }

    Board board_;
    SpiNode spi_;
};

class SpidevModel : public Model {
public:
    const char* name() const override { return "spidev"; }
    bool matches(const std::string& path) const override { return is_spidev_path(path); }
    OpenResult open(const Board& board, const std::string& path, int flags, mode_t) override {
        OpenResult r;
        SpiNode node;
        if (!find_spi_node(board, path, &node)) {
            r.fd = -ENOENT;
            return r;
        }
        if (flags & O_DIRECTORY) {
            r.fd = -ENOTDIR;
            return r;
        }
        r.fd = open_placeholder(flags);
        if (r.fd >= 0) r.node.reset(new SpidevNode(board, node));
        return r;
    }
};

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
    if (s.empty() || s.size() > 6 || (s.size() > 1 && s[0] == '0')) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace

const char* spi_kind_name(SpiKind kind) {
    switch (kind) {
    case SpiKind::Header1: return "header1";
    case SpiKind::Header2: return "header2";
    case SpiKind::Fpga: break;
    }
    return "fpga";
}

bool parse_spi_kind(const std::string& text, SpiKind* kind) {
    for (SpiKind k : {SpiKind::Header1, SpiKind::Header2, SpiKind::Fpga}) {
        if (text == spi_kind_name(k)) {
            *kind = k;
            return true;
        }
    }
    return false;
}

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
    return dot != std::string::npos && digits_only(rest.substr(0, dot)) && digits_only(rest.substr(dot + 1));
}

std::vector<SpiNode> spi_nodes(const Board& board) {
    std::vector<SpiNode> out;
    std::istringstream in(board.setting(kNodesSetting));
    std::string word;
    while (in >> word) {
        const size_t colon = word.find(':');
        SpiNode node;
        if (colon == std::string::npos || !parse_spi_kind(word.substr(colon + 1), &node.kind)) continue;
        node.path = "/dev/" + word.substr(0, colon);
        if (!is_spidev_path(node.path)) continue;
        if (node.kind == SpiKind::Fpga) {
            std::istringstream devices(board.setting(devices_setting(node.path)));
            std::string d;
            while (devices >> d) {
                unsigned v;
                char tail;
                if (std::sscanf(d.c_str(), "%4x%c", &v, &tail) == 1) node.devices.push_back(static_cast<uint16_t>(v));
            }
        }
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
    SpiNode existing;
    if (find_spi_node(board, path, &existing)) {
        if (existing.kind == kind) return true;
        if (error) *error = path + " is already attached as " + spi_kind_name(existing.kind);
        return false;
    }
    mkdir(board.path("spi").c_str(), 0755);
    if (kind != SpiKind::Fpga &&
        !create_registers(state_path(board, path, kind, 0), spi_register_count(kind), error)) {
        return false;
    }
    std::string list = board.setting(kNodesSetting);
    list += (list.empty() ? "" : " ") + node_name(path) + ":" + spi_kind_name(kind);
    board.set_setting(kNodesSetting, list);
    return true;
}

bool attach_spi_fpga_device(const Board& board, const std::string& path, uint16_t device, std::string* error) {
    if (!attach_spi_chip(board, path, SpiKind::Fpga, error)) return false;
    SpiNode node;
    find_spi_node(board, path, &node);
    for (uint16_t d : node.devices)
        if (d == device) return true;
    if (!create_registers(state_path(board, path, SpiKind::Fpga, device), spi_register_count(SpiKind::Fpga), error))
        return false;
    char text[8];
    std::snprintf(text, sizeof text, "%04x", device);
    std::string list = board.setting(devices_setting(path));
    list += (list.empty() ? "" : " ") + std::string(text);
    board.set_setting(devices_setting(path), list);
    return true;
}

bool read_spi_registers(const Board& board, const std::string& path, uint16_t device,
                        std::vector<uint8_t>* registers) {
    SpiNode node;
    if (!find_spi_node(board, path, &node)) return false;
    if (node.kind == SpiKind::Fpga) {
        bool attached = false;
        for (uint16_t d : node.devices) attached = attached || d == device;
        if (!attached) return false;
    }
    Registers regs(state_path(board, path, node.kind, node.kind == SpiKind::Fpga ? device : 0),
                   spi_register_count(node.kind));
    if (!regs.open(false)) return false;
    *registers = regs.bytes;
    return true;
}

}  // namespace qzsim

using qzsim::SpidevModel;
QZSIM_REGISTER_MODEL(SpidevModel)
QZSIM_REGISTER_SHOW(Spidev, "spi", 71, qzsim::show)
