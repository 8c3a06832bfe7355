// SPI transfers under the register-set loader, over Linux spidev.
//
// Direct devices: the bus path names the spidev node ("/dev/spidevB.C").
// Each access is one full-duplex transfer of the header followed by one data
// byte. A read sets the direction bit: bit 7 of the last header byte (byte 0
// of a one-byte header, byte 1 of a two-byte one); the device answers the
// register's value in the data byte. A write leaves the bit clear and sends
// the value as the data byte. Header lengths other than 1 and 2 are refused.
//
// Through the FPGA's SPI master: the bus path names the spidev node of the
// master, and each access is one transfer of five bytes: an operation byte
// (0x00 write, 0x80 read), the 16-bit device address little-endian, the
// register, and the data byte (the value to write, or the value read).
//
// Mode and clock are the node's own settings. Every call opens and closes
// the node. Results: 0 done, -1 failed, with a "[qz_spi]" line on standard
// output.
#ifndef QZ_LOADER_SPI_BUS_H
#define QZ_LOADER_SPI_BUS_H

#include <cstdint>

int write_to_spi(const char* bus, char* header, int length, uint8_t value);
int read_from_spi(const char* bus, char* header, int length, char& value);
int write_to_fpga_spi(const char* bus, uint16_t device, char reg, uint8_t value);
int read_from_fpga_spi(const char* bus, uint16_t device, char reg, char& value);

namespace spi_bus {
constexpr uint8_t kReadFlag = 0x80;
constexpr uint8_t kFpgaWrite = 0x00;
constexpr uint8_t kFpgaRead = 0x80;
constexpr int kFpgaFrameLength = 5;
}  // namespace spi_bus

#endif
