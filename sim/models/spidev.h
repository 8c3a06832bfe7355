// spidev nodes of the board and the SPI devices behind them.
#ifndef QZSIM_SPIDEV_H
#define QZSIM_SPIDEV_H

#include <cstdint>
#include <string>
#include <vector>

#include "board.h"

namespace qzsim {

// What answers on a node: a register chip addressed by a one-byte header
// (32 registers) or a two-byte header (8192 registers), or the FPGA's SPI
// master with 256-register devices behind it by 16-bit device address.
enum class SpiKind { Header1, Header2, Fpga };

const char* spi_kind_name(SpiKind kind);   // "header1", "header2", "fpga"
bool parse_spi_kind(const std::string& text, SpiKind* kind);
size_t spi_register_count(SpiKind kind);   // of the chip, or of one FPGA device

// The most nodes one board holds, and devices behind one FPGA master.
constexpr int kMaxSpiNodes = 32;
constexpr int kMaxSpiDevices = 64;

struct SpiNode {
    std::string path;                 // "/dev/spidevB.C"
    SpiKind kind;
    std::vector<uint16_t> devices;    // FPGA master only
    size_t index = 0;                 // in attach order
};

// True for "/dev/spidevB.C", B and C decimal without leading zeros.
bool is_spidev_path(const std::string& path);
std::vector<SpiNode> spi_nodes(const Board& board);
bool find_spi_node(const Board& board, const std::string& path, SpiNode* out);

// Puts a device on a node (registers 0); attaching what is already there
// keeps its registers. A master takes up to kMaxSpiDevices devices; a node
// keeps the kind it was first given.
bool attach_spi_chip(const Board& board, const std::string& path, SpiKind kind, std::string* error);
bool attach_spi_fpga_device(const Board& board, const std::string& path, uint16_t device, std::string* error);

// Registers of a chip (device ignored) or of an FPGA device; false when absent.
bool read_spi_registers(const Board& board, const std::string& path, uint16_t device,
                        std::vector<uint8_t>* registers);

}  // namespace qzsim

#endif
