/*
 * Carries out single register accesses on a spidev node. Each function lays out its bytes in a
 * local buffer and gives Transfer a receive buffer of the same size; reads then take the last byte
 * received. No state is kept between calls.
 */
#include "spi_bus.h"

#include <fcntl.h>
#include <linux/spi/spidev.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// One full-duplex transfer of count bytes; rx may alias nothing of tx.
int Transfer(const char* bus, const uint8_t* tx, uint8_t* rx, size_t count) {
    const int fd = open(bus, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        // Saved first, since printf may change errno.
        const int error = errno;
        std::printf("[qz_spi] Unable to open device node ERROR: %d: %s\n", error, std::strerror(error));
        return -1;
    }
    struct spi_ioc_transfer transfer;
    // Zero speed and word size make spidev use the node's own settings.
    std::memset(&transfer, 0, sizeof transfer);
    transfer.tx_buf = reinterpret_cast<uintptr_t>(tx);
    transfer.rx_buf = reinterpret_cast<uintptr_t>(rx);
    transfer.len = static_cast<uint32_t>(count);
    const int result = ioctl(fd, SPI_IOC_MESSAGE(1), &transfer);
    // Saved before close, which may overwrite it.
    const int error = errno;
    close(fd);
    // The ioctl returns the number of bytes transferred, so a smaller count is a failure too. It
    // sets no errno, hence the 0 printed for it.
    if (result < 0 || static_cast<size_t>(result) != count) {
        std::printf("[qz_spi] SPI transfer failed ERROR: %d: %s\n", result < 0 ? error : 0,
                    result < 0 ? std::strerror(error) : "short transfer");
        return -1;
    }
    return 0;
}

// Must pass before the copies below: length indexes three-byte buffers, and 0 would reach tx[-1].
bool ValidHeader(const char* bus, const char* header, int length) {
    return bus != nullptr && header != nullptr && (length == 1 || length == 2);
}

}  // namespace

int write_to_spi(const char* bus, char* header, int length, uint8_t value) {
    if (!ValidHeader(bus, header, length)) return -1;
    uint8_t tx[3] = {0, 0, 0};
    uint8_t rx[3] = {0, 0, 0};
    std::memcpy(tx, header, static_cast<size_t>(length));
    // Clears a direction bit the caller may have set: 0x92 is sent as 0x12.
    tx[length - 1] = static_cast<uint8_t>(tx[length - 1] & ~spi_bus::kReadFlag);
    tx[length] = value;
    return Transfer(bus, tx, rx, static_cast<size_t>(length) + 1);
}

int read_from_spi(const char* bus, char* header, int length, char& value) {
    if (!ValidHeader(bus, header, length)) return -1;
    uint8_t tx[3] = {0, 0, 0};
    uint8_t rx[3] = {0, 0, 0};
    std::memcpy(tx, header, static_cast<size_t>(length));
    // Set in the copy, so the caller's header stays as it was. Header 0x34, 0x12 goes out as 0x34,
    // 0x92, 0x00, and the value arrives in rx[2].
    tx[length - 1] = static_cast<uint8_t>(tx[length - 1] | spi_bus::kReadFlag);
    // On failure value keeps what the caller had in it.
    if (Transfer(bus, tx, rx, static_cast<size_t>(length) + 1) != 0) return -1;
    value = static_cast<char>(rx[length]);
    return 0;
}

int write_to_fpga_spi(const char* bus, uint16_t device, char reg, uint8_t value) {
    if (bus == nullptr) return -1;
    // Writing 0x7F to register 5 of device 0x1234 sends 0x00, 0x34, 0x12, 0x05, 0x7F.
    const uint8_t tx[spi_bus::kFpgaFrameLength] = {spi_bus::kFpgaWrite, static_cast<uint8_t>(device & 0xFF),
                                                   static_cast<uint8_t>(device >> 8),
                                                   static_cast<uint8_t>(reg), value};
    uint8_t rx[spi_bus::kFpgaFrameLength] = {};
    return Transfer(bus, tx, rx, sizeof tx);
}

int read_from_fpga_spi(const char* bus, uint16_t device, char reg, char& value) {
    if (bus == nullptr) return -1;
    // The trailing 0 only clocks the answer in; the value comes back in that position.
    const uint8_t tx[spi_bus::kFpgaFrameLength] = {spi_bus::kFpgaRead, static_cast<uint8_t>(device & 0xFF),
                                                   static_cast<uint8_t>(device >> 8),
                                                   static_cast<uint8_t>(reg), 0};
    uint8_t rx[spi_bus::kFpgaFrameLength] = {};
    if (Transfer(bus, tx, rx, sizeof tx) != 0) return -1;
    value = static_cast<char>(rx[spi_bus::kFpgaFrameLength - 1]);
    return 0;
}
