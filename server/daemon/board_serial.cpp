/*
 * Reads the first eight bytes of the calibration EEPROM, checks their magic and turns the last
 * three into decimal text, falling back to "0" at any failure.
 */
#include "board_serial.h"

#include <cstdio>
#include <cstring>

#include "calib_vinta.h"

namespace qzserver {

namespace {
constexpr char kHeaderMagic[] = "QZB1";
constexpr size_t kHeaderSize = 8;
constexpr size_t kSerialAt = 5;
}  // namespace

std::string board_serial() {
    unsigned char header[kHeaderSize];
    FILE* f = std::fopen(CALIB_EEPROM_DEVICE, "rb");
    if (!f) return "0";
    const size_t got = std::fread(header, 1, sizeof header, f);
    std::fclose(f);
    if (got != sizeof header || std::memcmp(header, kHeaderMagic, 4) != 0) return "0";
    unsigned long serial = 0;
    // Bytes 00 01 02 make 0x000102, answered as 258.
    for (size_t i = kSerialAt; i < kHeaderSize; ++i) serial = serial << 8 | header[i];
    return std::to_string(serial);
}

}  // namespace qzserver
