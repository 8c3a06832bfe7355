// Register tables as the i2c and spi verbs print them.
#ifndef QZSIM_REGISTER_DUMP_H
#define QZSIM_REGISTER_DUMP_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace qzsim {

// Sixteen registers a row, "RR: vv vv ...", under a header of column numbers.
inline void print_register_table(const uint8_t* registers, size_t count) {
    const int width = count > 256 ? 4 : 2;
    std::printf("%*s", width + 1, "");
    for (int c = 0; c < 16; ++c) std::printf(" %2x", c);
    std::printf("\n");
    for (size_t row = 0; row < count; row += 16) {
        std::printf("%0*zx:", width, row);
        for (size_t c = 0; c < 16 && row + c < count; ++c) std::printf(" %02x", registers[row + c]);
        std::printf("\n");
    }
}

}  // namespace qzsim

#endif
